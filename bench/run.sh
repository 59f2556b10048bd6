#!/bin/sh
# Measures what one run of record-demo costs, beside /bin/true (a process
# that does nothing) and a plain C program printing the same lines, all
# measured in the same run: instructions (callgrind), system calls and
# write(2)s (strace), heap blocks (memcheck) and wall time over back-to-back
# runs (hyperfine).  Builds what it measures first, in build/bench/ unless
# BENCH_BUILD_DIR says otherwise.
#
#   usage: bench/run.sh [RUNS]     RUNS back-to-back runs of each program
#                                  for wall time (default 500)
set -eu

runs=${1:-500}
root=$(cd "$(dirname "$0")/.." && pwd)
builds=${BENCH_BUILD_DIR:-$root/build/bench}

missing=""
need() {
	command -v "$1" >/dev/null 2>&1 || missing="$missing $2"
}
need cmake cmake
need c++ g++
need cc gcc
need valgrind valgrind
need strace strace
need hyperfine hyperfine
if [ -n "$missing" ]; then
	echo "bench: missing tools; install the Debian packages:$missing" >&2
	exit 1
fi
case $runs in
'' | *[!0-9]*)
	echo "bench: RUNS must be a whole number, not '$runs'" >&2
	exit 1
	;;
esac

build() {
	cmake -S "$root" -B "$builds/$1" -DCMAKE_BUILD_TYPE=Release "$2" \
		>"$builds/$1.log" 2>&1 &&
		cmake --build "$builds/$1" --target record-demo \
			>>"$builds/$1.log" 2>&1 ||
		{ echo "bench: building $1 failed; see $builds/$1.log" >&2; exit 1; }
}
mkdir -p "$builds"
build default -DRECORD_DEMO_STATIC=OFF
build static -DRECORD_DEMO_STATIC=ON
cc -std=c99 -O2 -fPIE -pie -fstack-protector-strong -D_FORTIFY_SOURCE=2 \
	-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack \
	-o "$builds/plain-c" "$root/bench/plain.c" ||
	{ echo "bench: building the plain C reference failed" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

instructions() {
	valgrind --tool=callgrind --callgrind-out-file="$scratch/callgrind" \
		"$1" >"$scratch/out" 2>"$scratch/log"
	awk '/Collected :/ { print $NF }' "$scratch/log"
}

# Traces one run with standard output a file, and one with it a pipe.
trace() {
	strace -o "$scratch/file-trace" "$1" >"$scratch/out"
	strace -e trace=write -o "$scratch/pipe-trace" "$1" | cat >/dev/null
}

# Every line strace writes is one system call, except the exit notice.
syscalls_in() {
	grep -vc '^+++' "$1"
}

writes_in() {
	grep -c '^write(' "$1" || true
}

ratio() {
	awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'
}

heap_blocks() {
	valgrind --tool=memcheck "$1" >"$scratch/out" 2>"$scratch/log"
	sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$scratch/log" |
		tr -d ,
}

baseline=/bin/true
plain_c=$builds/plain-c
default=$builds/default/record-demo
static=$builds/static/record-demo

# Wall time drifts with whatever else the machine is doing, so the runs are
# taken in ten interleaved rounds: a drift then falls on every program alike
# instead of on whichever happened to be timed during it.
rounds=10
[ "$runs" -ge "$rounds" ] || rounds=1
: >"$scratch/wall.csv"
round=0
while [ "$round" -lt "$rounds" ]; do
	hyperfine -N --style none --warmup 5 --runs $((runs / rounds)) \
		--export-csv "$scratch/round.csv" \
		"$baseline" "$plain_c" "$default" "$static" \
		>/dev/null 2>>"$scratch/hyperfine.log"
	tail -n +2 "$scratch/round.csv" >>"$scratch/wall.csv"
	round=$((round + 1))
done

# hyperfine's CSV: command,mean,stddev,median,user,system,min,max
mean_seconds() {
	awk -F, -v cmd="$1" '$1 == cmd { sum += $2; n++ } END { print sum / n }' \
		"$scratch/wall.csv"
}

outlier_rounds=$(grep -c 'outliers were detected' "$scratch/hyperfine.log" || true)

base_wall=$(mean_seconds "$baseline")

echo "record-demo, one run each; ratios are against $baseline measured in this run"
echo "wall time: mean of $((runs / rounds * rounds)) back-to-back runs each, in $rounds interleaved rounds (hyperfine -N);"
echo "hyperfine flagged timing outliers $outlier_rounds times (other load on the machine)"
echo
printf '| %-20s | %12s | %8s | %13s | %19s | %11s | %15s |\n' \
	what instructions "vs true" "system calls" "write(2) file/pipe" \
	"heap blocks" "wall vs true"
printf '|%s|%s|%s|%s|%s|%s|%s|\n' ---------------------- -------------- \
	---------- --------------- --------------------- ------------- \
	-----------------
base_instructions=""
for row in "/bin/true:$baseline" "plain C, same lines:$plain_c" \
	"default build:$default" "static-pie build:$static"; do
	name=${row%%:*}
	program=${row#*:}
	count=$(instructions "$program")
	# /bin/true is the first row, and every row's count is read against it.
	base_instructions=${base_instructions:-$count}
	trace "$program"
	printf '| %-20s | %12s | %8s | %13s | %19s | %11s | %15s |\n' \
		"$name" "$count" "$(ratio "$count" "$base_instructions")" \
		"$(syscalls_in "$scratch/file-trace")" \
		"$(writes_in "$scratch/file-trace")/$(writes_in "$scratch/pipe-trace")" \
		"$(heap_blocks "$program")" \
		"$(ratio "$(mean_seconds "$program")" "$base_wall")"
done
