#!/bin/sh
# Lists the tests of the last CTest run in a build tree that were skipped,
# each with the reason it printed.
#   usage: .ci/skipped.sh BUILD_DIR
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
/^\[ RUN      \] / { test = $4 }
/: Skipped$/ { getline reason; print "  skipped " test ": " reason }
/^[a-z_]*: skipped: / { sub(": skipped: ", ": "); print "  skipped " $0 }
' "$log"
