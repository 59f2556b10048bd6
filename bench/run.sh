#!/bin/sh
# SPDX-License-Identifier: MIT
# Measures what one run of record-demo costs, beside /bin/true (a process
# that does nothing) and a plain C program printing the same lines, all
# measured in the same run: instructions (callgrind), system calls,
# write(2)s and heap growth (strace), heap blocks (memcheck) and wall time
# over back-to-back runs (hyperfine).  Builds what it measures first, in
# build/bench/ unless BENCH_BUILD_DIR says otherwise, and checks that each
# program prints the well-formed report before anything is measured.
#
# Every program runs with an empty environment (env -i): the C library's
# start-up reads the environment, so its size would change the counts.
#
#   usage: bench/run.sh [RUNS]     RUNS back-to-back runs of each program
#                                  for wall time, a positive multiple of
#                                  the number of rounds, 8 (default 480)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
builds=${BENCH_BUILD_DIR:-$root/build/bench}

baseline=/bin/true
plain_c=$builds/default/plain-c
default=$builds/default/record-demo
static=$builds/static/record-demo
programs="$baseline $plain_c $default $static"
program_count=4
# Each program goes first in the same number of rounds.
rounds=$((2 * program_count))
runs=${1:-480}

case $runs in
'' | *[!0-9]*) runs=-1 ;;
esac
if [ "$runs" -le 0 ] || [ $((runs % rounds)) -ne 0 ]; then
	echo "bench: RUNS must be a positive multiple of $rounds (the runs" \
		"are taken in $rounds rounds), not '${1:-}'" >&2
	exit 1
fi

missing=$("$root/tools/packages.sh" --missing build bench | tr '\n' ' ')
if [ -n "$missing" ]; then
	echo "bench: missing tools; install the Debian packages: $missing" >&2
	exit 1
fi
valgrind=$(command -v valgrind)
strace=$(command -v strace)
hyperfine=$(command -v hyperfine)

# The plain C reference is a target of the default build, linked with the
# same hardening interface as record-demo, so the two get the same flags.
#   build TREE TARGETS OPTION: TARGETS is a list of words.
build() {
	echo "bench: building $2 in $builds/$1" >&2
	# shellcheck disable=SC2086
	if ! { cmake -S "$root" -B "$builds/$1" -DCMAKE_BUILD_TYPE=Release \
		"$3" -DRECORD_DEMO_BENCH=ON &&
		cmake --build "$builds/$1" --target $2; } \
		>"$builds/$1.log" 2>&1; then
		echo "bench: building $1 failed; see $builds/$1.log" >&2
		exit 1
	fi
}
mkdir -p "$builds"
build default "record-demo plain-c well_formed" -DRECORD_DEMO_STATIC=OFF
build static record-demo -DRECORD_DEMO_STATIC=ON

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A program that does not print the report would not be measuring the
# same work.
for program in "$plain_c" "$default" "$static"; do
	if ! env -i "$program" >"$scratch/out" ||
		! "$builds/default/well_formed" "$scratch/out"; then
		echo "bench: $program does not print the well-formed report" >&2
		exit 1
	fi
done

# Wall time drifts with whatever else the machine is doing, so the runs are
# taken in interleaved rounds, each starting with the next program in turn:
# a drift, or an advantage in going first, then falls on every program
# alike.  Each round gives every program its median over the baseline's.
echo "bench: timing $runs runs of each program in $rounds rounds" >&2
: >"$scratch/ratios"
round=0
while [ "$round" -lt "$rounds" ]; do
	# shellcheck disable=SC2086 # the programs are one word each
	set -- $programs
	turn=0
	while [ "$turn" -lt $((round % program_count)) ]; do
		first=$1
		shift
		set -- "$@" "$first"
		turn=$((turn + 1))
	done
	env -i "$hyperfine" -N --style none --warmup 5 \
		--runs $((runs / rounds)) --export-csv "$scratch/round.csv" "$@" \
		>/dev/null 2>>"$scratch/hyperfine.log"
	# hyperfine's CSV: command,mean,stddev,median,user,system,min,max
	awk -F, -v base="$baseline" '
		NR > 1 { median[$1] = $4 }
		END { for (c in median) print c, median[c] / median[base] }
	' "$scratch/round.csv" >>"$scratch/ratios"
	round=$((round + 1))
done

# The median of one program's round ratios, with the interquartile range,
# to as many decimals as that range supports.
wall_ratio() {
	awk -v cmd="$1" '$1 == cmd { print $2 }' "$scratch/ratios" | sort -g |
		awk '
		{ v[NR] = $1 }
		function q(p,   h, l) {
			h = (NR - 1) * p + 1
			l = int(h)
			return l >= NR ? v[NR] : v[l] + (h - l) * (v[l + 1] - v[l])
		}
		END {
			lo = q(0.25); mid = q(0.5); hi = q(0.75)
			d = 3
			if (hi - lo > 0) {
				x = -log(hi - lo) / log(10)
				d = int(x)
				if (x > d)
					d++
				d = d < 0 ? 0 : d > 3 ? 3 : d
			}
			printf "%.*f (%.*f-%.*f)", d, mid, d, lo, d, hi
		}'
}

instructions() {
	env -i "$valgrind" --tool=callgrind \
		--callgrind-out-file="$scratch/callgrind" "$1" \
		>"$scratch/out" 2>"$scratch/log"
	awk '/Collected :/ { print $NF }' "$scratch/log"
}

# Traces one run with standard output a file, and one with it a pipe.
trace() {
	env -i "$strace" -o "$scratch/file-trace" "$1" >"$scratch/out"
	env -i "$strace" -e trace=write -o "$scratch/pipe-trace" "$1" |
		cat >/dev/null
}

# Every line strace writes is one system call, except the exit notice.
syscalls_in() {
	grep -vc '^+++' "$1"
}

writes_in() {
	grep -c '^write(' "$1" || true
}

# How far the program moved its break: the heap it asked the kernel for,
# in bytes, whether or not memcheck can see the allocations in it.
heap_growth_in() {
	sed -n 's/^brk(.*= \(0x[0-9a-f]*\)$/\1/p' "$1" >"$scratch/breaks"
	first=$(head -n 1 "$scratch/breaks")
	last=$(tail -n 1 "$scratch/breaks")
	echo $((${last:-0} - ${first:-0}))
}

ratio() {
	awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'
}

# memcheck cannot see malloc inside a static executable; there it has no
# figure to give.
heap_blocks() {
	if ! readelf -lW "$1" | grep -q INTERP; then
		echo n/a
		return
	fi
	env -i "$valgrind" --tool=memcheck "$1" >"$scratch/out" 2>"$scratch/log"
	sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$scratch/log" |
		tr -d ,
}

outlier_warnings=$(grep -c 'outliers were detected' "$scratch/hyperfine.log" || true)

echo "record-demo, one run each; ratios are against $baseline measured in this run;"
echo "every program runs with an empty environment (env -i)"
echo "instructions: callgrind, exact, and the same on every run of one executable,"
echo "at one path, in that environment"
echo "wall time: median over $rounds interleaved rounds of $((runs / rounds)) runs each, every"
echo "program going first in $((rounds / program_count)) of them (hyperfine -N), of each round's"
echo "median over /bin/true's, with the interquartile range; hyperfine flagged"
echo "timing outliers $outlier_warnings times (other load on the machine)"
echo
printf '| %-20s | %12s | %8s | %12s | %18s | %11s | %11s | %22s |\n' \
	what instructions "vs true" "system calls" "write(2) file/pipe" \
	"heap blocks" "brk growth" "wall vs true (IQR)"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|\n' ---------------------- -------------- \
	---------- -------------- -------------------- ------------- \
	------------- ------------------------
base_instructions=""
c_instructions=""
for row in "/bin/true:$baseline" "plain C, same lines:$plain_c" \
	"default build:$default" "static-pie build:$static"; do
	name=${row%%:*}
	program=${row#*:}
	count=$(instructions "$program")
	# /bin/true is the first row, and every row's count is read against it.
	base_instructions=${base_instructions:-$count}
	[ "$program" != "$plain_c" ] || c_instructions=$count
	[ "$program" != "$default" ] || default_instructions=$count
	trace "$program"
	printf '| %-20s | %12s | %8s | %12s | %18s | %11s | %11s | %22s |\n' \
		"$name" "$count" "$(ratio "$count" "$base_instructions")" \
		"$(syscalls_in "$scratch/file-trace")" \
		"$(writes_in "$scratch/file-trace")/$(writes_in "$scratch/pipe-trace")" \
		"$(heap_blocks "$program")" \
		"$(heap_growth_in "$scratch/file-trace")" \
		"$(wall_ratio "$program")"
done
echo
echo "default build against the plain C program: $(ratio "$default_instructions" "$c_instructions")x its instructions"
