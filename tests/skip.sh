# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# How a test script ends when it cannot run here, sourced by each; the
# test is named after its script, as CTest knows it:
#   skip REASON    ends it as skipped (exit 77, which CTest counts as a
#                  skip), saying why;
#   needs FILE [WHAT_IS_LEFT_UNCHECKED]
#                  goes on only if FILE, which tools/packages.txt names
#                  with the Debian package that installs it, is there;
#                  otherwise a skip that names the package, and under
#                  CI=true, where every package must be installed, a
#                  failure.

test=$(basename "$0" .sh)

skip() {
	echo "$test: skipped: $1"
	exit 77
}

needs() {
	[ -e "$1" ] && return 0
	package=$(awk -v file="$1" '!/^#/ && $2 == file { print $3 }' \
		"$(dirname "$0")/../tools/packages.txt")
	reason="$1 is missing: apt-get install ${package:-the package that installs it}"
	if [ "$CI" = true ]; then
		echo "$test: $reason" >&2
		exit 1
	fi
	skip "$reason${2:+; $2}"
}
