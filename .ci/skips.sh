#!/bin/sh
# SPDX-License-Identifier: MIT
# Reads the JUnit file that CTest wrote for one test preset's run and
# prints, one line each, tab-separated:
#   tests     N                 how many test cases the run holds
#   skipped   NAME   REASON     a test that did not run, with the reason it
#                               printed (a disabled test: that it is disabled)
#   left out  NAME   REASON     a protection that the hardening check was
#                               not to find in this build, and why
#   usage: .ci/skips.sh JUNIT_FILE
#
# A skip whose reason cannot be found reads "no reason given".  A
# parameterised GoogleTest case is named Fixture/Case.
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
function attribute(line, key,   value) {
	value = line
	if (!sub(".*" key "=\"", "", value))
		return ""
	sub(/".*/, "", value)
	return value
}
/^[ \t]*<testcase name="/ {
	tests++
	name = attribute($0, "name")
	status = attribute($0, "status")
	skipped = status == "notrun" || status == "disabled"
	reason = status == "disabled" ? "disabled: its name begins with DISABLED_, so it never runs" : ""
	previous = ""
	next
}
/^[ \t]*<\/testcase>/ {
	if (skipped)
		printf "skipped\t%s\t%s\n", short(name), reason == "" ? "no reason given" : reason
	next
}
{
	line = text($0)
	if (skipped && previous ~ /: Skipped$/ && reason == "")
		reason = line
	if (skipped && index(line, name ": skipped: ") == 1)
		reason = substr(line, length(name ": skipped: ") + 1)
	if (line ~ /^(elf|pe)_hardening: leaves out [^:]*: /) {
		protection = line
		sub(/^[a-z]*_hardening: leaves out /, "", protection)
		why = protection
		sub(/: .*/, "", protection)
		sub(/^[^:]*: /, "", why)
		printf "left out\t%s\t%s\n", protection, why
	}
	previous = line
}
END { printf "tests\t%d\n", tests }' "$1"
