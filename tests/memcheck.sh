#!/bin/sh
# Runs record-demo under valgrind's memcheck: a leaked block or a read of
# uninitialised memory fails the test.  Exits 77, which CTest counts as
# skipped, with the reason printed, when memcheck cannot run here.
#   usage: memcheck.sh EXECUTABLE [REASON_TO_SKIP]

program=$1
if [ -n "$2" ]; then
	echo "memcheck: skipped: $2"
	exit 77
fi
if ! command -v valgrind >/dev/null 2>&1; then
	echo "memcheck: skipped: valgrind is not installed (Debian package valgrind)"
	exit 77
fi
# In a static executable memcheck cannot see malloc and free, so only the
# reads are checked there.
if readelf -lW "$program" 2>/dev/null | grep -q INTERP; then
	leaks="--leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all"
else
	echo "memcheck: a static executable: its heap is not visible, so only reads are checked"
	leaks="--leak-check=no"
fi
# shellcheck disable=SC2086 # $leaks is a list of options
valgrind -q --error-exitcode=1 --track-origins=yes $leaks \
	"$program" >/dev/null
