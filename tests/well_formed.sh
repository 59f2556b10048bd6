#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks that a file holds exactly one well-formed record-demo report: the
# seventeen lines with their fixed text, five addresses in bare lowercase
# hexadecimal, lines 14, 16 and 17 the same address and lines 4, 9 and 14
# three different ones.  Prints what is wrong and fails.
#   usage: well_formed.sh [--crlf] FILE
#
# With --crlf every line must end in a carriage return and a newline, as
# a Windows text stream writes it; without, in a newline alone.

cr=""
if [ "${1:-}" = --crlf ]; then
	cr=$(printf '\r')
	shift
fi
file=$1
[ -f "$file" ] || { echo "well_formed: no such file: $file" >&2; exit 1; }
if [ -s "$file" ] && [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" != '\n' ]; then
	echo "well_formed: $file: the last line has no line end" >&2
	exit 1
fi

awk -v cr="$cr" -v file="$file" '
function bad(why) {
	print "well_formed: " file ": line " NR ": " why > "/dev/stderr"
	failed = 1
	exit 1
}
BEGIN {
	split("a 2|b 0|2|@||a 0|b 0|0|@||a 0|b 0|0|@||@|@", fixed, "|")
}
{
	if (cr != "") {
		if (substr($0, length($0)) != cr)
			bad("no carriage return before the newline")
		$0 = substr($0, 1, length($0) - 1)
	}
	if (index($0, "\r"))
		bad("a stray carriage return")
	if (NR > 17)
		bad("more than seventeen lines")
	if (fixed[NR] == "@") {
		if ($0 !~ /^(0|[1-9a-f][0-9a-f]*)$/ || length($0) > 16)
			bad("not an address in bare lowercase hexadecimal: " $0)
		address[NR] = $0
	} else if ($0 != fixed[NR]) {
		bad("\"" $0 "\" where \"" fixed[NR] "\" belongs")
	}
}
END {
	if (failed)
		exit 1
	if (NR != 17)
		wrong(NR " lines, not 17")
	if (address[16] != address[14] || address[17] != address[14])
		wrong("lines 14, 16 and 17 name different addresses")
	if (address[4] == address[9] || address[4] == address[14] ||
	    address[9] == address[14])
		wrong("two records share an address")
}
function wrong(why) {
	print "well_formed: " file ": " why > "/dev/stderr"
	exit 1
}' "$file"
