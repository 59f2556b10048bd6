#!/bin/sh
# SPDX-License-Identifier: MIT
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
valgrind -q --error-exitcode=1 --track-origins=yes --leak-check=full \
	--show-leak-kinds=all --errors-for-leak-kinds=all "$program" >/dev/null
