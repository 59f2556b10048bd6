#!/bin/sh
# SPDX-License-Identifier: MIT
# Lists what one test preset's run skipped, from the JUnit file that CTest
# wrote for it: one line per skipped test, NAME, a tab and the reason the
# test printed, and one line "left out", a tab and the protections that
# the hardening check was not asked to check.
#   usage: .ci/skips.sh JUNIT_FILE
#
# A parameterised GoogleTest case is named Fixture/Case.
set -eu
[ -f "$1" ] || { echo "skips: no test results: $1" >&2; exit 1; }
awk '
function text(s) {
	sub(/^[ \t]*<system-out>/, "", s)
	sub(/<\/system-out>$/, "", s)
	gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
	gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
	return s
}
function short(name,   part, n) {
	n = split(name, part, "/")
	if (n == 3) {
		sub(/\..*/, "", part[2])
		return part[2] "/" part[3]
	}
	return name
}
/^[ \t]*<testcase name="/ {
	name = $0
	sub(/^[ \t]*<testcase name="/, "", name)
	sub(/".*/, "", name)
	skipped = 0; reason = ""; previous = ""
	next
}
/^[ \t]*<skipped / { skipped = 1; next }
/^[ \t]*<\/testcase>/ {
	if (skipped)
		printf "%s\t%s\n", short(name), reason
	next
}
{
	line = text($0)
	if (skipped && previous ~ /: Skipped$/ && reason == "")
		reason = line
	if (skipped && index(line, name ": skipped: ") == 1)
		reason = substr(line, length(name ": skipped: ") + 1)
	if (line ~ /_hardening: left out, as this build does not promise them: /) {
		sub(/.*does not promise them: /, "", line)
		printf "left out\t%s\n", line
	}
	previous = line
}' "$1"
