#!/bin/sh
# Measures what one run of record-demo costs, beside /bin/true (a process
# that does nothing) measured in the same run: instructions (callgrind),
# system calls and write(2)s (strace), heap blocks (memcheck) and wall time
# over back-to-back runs (hyperfine).  Builds the default and the static
# executable first, in build/bench/ unless BENCH_BUILD_DIR says otherwise.
#
#   usage: bench/run.sh [RUNS]     RUNS back-to-back runs for wall time
#                                  (default 500)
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

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

instructions() {
	valgrind --tool=callgrind --callgrind-out-file="$scratch/callgrind" \
		"$1" >"$scratch/out" 2>"$scratch/log"
	awk '/Collected :/ { print $NF }' "$scratch/log"
}

# Every line strace writes is one system call, except the exit notice.
syscalls() {
	strace -o "$scratch/trace" "$1" >"$scratch/out"
	grep -vc '^+++' "$scratch/trace"
}

writes_to_file() {
	strace -e trace=write -o "$scratch/trace" "$1" >"$scratch/out"
	grep -c '^write(' "$scratch/trace" || true
}

writes_to_pipe() {
	strace -e trace=write -o "$scratch/trace" "$1" | cat >/dev/null
	grep -c '^write(' "$scratch/trace" || true
}

heap_blocks() {
	valgrind --tool=memcheck "$1" >"$scratch/out" 2>"$scratch/log"
	sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$scratch/log" |
		tr -d ,
}

baseline=/bin/true
default=$builds/default/record-demo
static=$builds/static/record-demo

hyperfine -N --style none --warmup 20 --runs "$runs" \
	--export-csv "$scratch/wall.csv" "$baseline" "$default" "$static" \
	>/dev/null

# hyperfine's CSV: command,mean,stddev,median,user,system,min,max
mean_seconds() {
	awk -F, -v cmd="$1" '$1 == cmd { print $2 }' "$scratch/wall.csv"
}

base_instructions=$(instructions "$baseline")
base_wall=$(mean_seconds "$baseline")

echo "record-demo, one run each; ratios are against $baseline measured in this run"
echo "wall time: mean of $runs back-to-back runs (hyperfine -N)"
echo
printf '| %-18s | %12s | %8s | %13s | %19s | %11s | %15s |\n' \
	what instructions "vs true" "system calls" "write(2) file/pipe" \
	"heap blocks" "wall vs true"
printf '|%s|%s|%s|%s|%s|%s|%s|\n' -------------------- -------------- \
	---------- --------------- --------------------- ------------- \
	-----------------
for row in "/bin/true:$baseline" "default build:$default" \
	"static-pie build:$static"; do
	name=${row%%:*}
	program=${row#*:}
	count=$(instructions "$program")
	wall=$(mean_seconds "$program")
	printf '| %-18s | %12s | %8s | %13s | %19s | %11s | %15s |\n' \
		"$name" "$count" \
		"$(awk -v a="$count" -v b="$base_instructions" 'BEGIN { printf "%.3f", a / b }')" \
		"$(syscalls "$program")" \
		"$(writes_to_file "$program")/$(writes_to_pipe "$program")" \
		"$(heap_blocks "$program")" \
		"$(awk -v a="$wall" -v b="$base_wall" 'BEGIN { printf "%.3f", a / b }')"
done
