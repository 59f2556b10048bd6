#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs record-demo under valgrind's memcheck: a leaked block or a read of
# uninitialised memory fails the test.  Exits 77, which CTest counts as
# skipped, with the reason printed, when memcheck cannot run here.
#   usage: memcheck.sh EXECUTABLE [REASON_TO_SKIP]

# shellcheck source=/dev/null # skip.sh, which lies beside this script
. "$(dirname "$0")/skip.sh"
program=$1
[ -z "$2" ] || skip "$2"
needs /usr/bin/valgrind
valgrind -q --error-exitcode=1 --track-origins=yes --leak-check=full \
	--show-leak-kinds=all --errors-for-leak-kinds=all "$program" >/dev/null
