#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs record-demo under strace, standard output first a regular file and
# then a pipe, and fails unless the whole report goes out in one write(2)
# to standard output and nothing is written to standard error.  To a file
# or a pipe, standard output is fully buffered and flushed once, at the
# end; a stream made line buffered or unbuffered would cost a system call
# per line, and every other test would still pass.  Exits 77, which CTest
# counts as skipped, with the reason printed, when the program cannot be
# traced here.
#   usage: single_write.sh EXECUTABLE [REASON_TO_SKIP]

# shellcheck source=/dev/null # skip.sh, which lies beside this script
. "$(dirname "$0")/skip.sh"
program=$1
[ -z "$2" ] || skip "$2"
needs /usr/bin/strace
[ -f "$program" ] || {
	echo "single_write: no such file: $program" >&2
	exit 1
}
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT

# A container may deny ptrace, and then nothing at all can be traced: that
# says nothing about the program.
strace -o /dev/null true 2>"$scratch/probe" ||
	skip "strace cannot trace here: $(head -n 1 "$scratch/probe")"

# -f, so that a write from any process the program started counts too.
traced() {
	strace -f -s 0 -e trace=write -o "$1" "$program"
}
traced "$scratch/file.trace" >"$scratch/file.out"
echo $? >"$scratch/file.status"
{
	traced "$scratch/pipe.trace"
	echo $? >"$scratch/pipe.status"
} | cat >"$scratch/pipe.out"

failures=0
for how in file pipe; do
	case $how in
	file) where="standard output a regular file" ;;
	pipe) where="standard output a pipe" ;;
	esac
	status=$(cat "$scratch/$how.status")
	if [ "$status" -ne 0 ]; then
		echo "single_write: $program, $where: exited $status" >&2
		failures=$((failures + 1))
		continue
	fi
	# With -f every line of the trace starts with the process's id.
	writes=$(grep -c '^[0-9]* *write(1,' "$scratch/$how.trace")
	errors=$(grep -c '^[0-9]* *write(2,' "$scratch/$how.trace")
	size=$(wc -c <"$scratch/$how.out" | tr -d ' ')
	if [ "$writes" -ne 1 ]; then
		echo "single_write: $program, $where: write(2)s to" \
			"standard output: $writes, where one must carry the" \
			"whole $size-byte report" >&2
		failures=$((failures + 1))
	else
		written=$(sed -n 's/^[0-9]* *write(1,.*= *\([0-9-]*\).*/\1/p' \
			"$scratch/$how.trace")
		if [ "$written" != "$size" ]; then
			echo "single_write: $program, $where: its one write(2)" \
				"wrote $written bytes of the $size-byte report" >&2
			failures=$((failures + 1))
		fi
	fi
	if [ "$errors" -ne 0 ]; then
		echo "single_write: $program, $where: write(2)s to" \
			"standard error: $errors, where there must be none" >&2
		failures=$((failures + 1))
	fi
done
[ "$failures" -eq 0 ] || exit 1
echo "single_write: $program: one write(2) of the whole report, to a file and to a pipe"
