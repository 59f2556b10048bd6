#!/bin/sh
# Installs a built tree into a scratch prefix and checks what lands there:
# the program in bin/, which runs, succeeds and prints the well-formed
# report, and its manual page in share/man/man1/.
#   usage: install_layout.sh CMAKE BUILD_DIR CONFIG PROGRAM LINE_END [EMULATOR...]
#
# CONFIG is the configuration to install: the one ctest -C chose in a
# multi-configuration build, the build type in a single-configuration one
# (where --config changes nothing).  LINE_END is lf, or crlf for a program
# whose text lines end in a carriage return and a newline.  A cross
# build's program is run through EMULATOR.

cmake=$1
build=$2
config=$3
name=$4
line_end=$5
shift 5
here=$(dirname "$0")
prefix=$(mktemp -d) || exit 1
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" --config "$config" \
	>/dev/null || exit 1

status=0
program=$prefix/bin/$name
manual=$prefix/share/man/man1/record-demo.1
crlf=""
[ "$line_end" = crlf ] && crlf=--crlf
if [ ! -x "$program" ]; then
	echo "install_layout: $program missing or not executable" >&2
	status=1
else
	"$@" "$program" >"$prefix/report"
	ran=$?
	if [ $ran -ne 0 ]; then
		echo "install_layout: the installed program exited $ran" >&2
		status=1
	elif ! sh "$here/well_formed.sh" $crlf "$prefix/report"; then
		echo "install_layout: the installed program's report is not well-formed" >&2
		status=1
	fi
fi
if [ ! -f "$manual" ]; then
	echo "install_layout: $manual missing" >&2
	status=1
elif command -v groff >/dev/null 2>&1; then
	# groff warns on stderr about unknown macros and malformed requests.
	warnings=$(groff -man -ww -z "$manual" 2>&1)
	if [ -n "$warnings" ]; then
		echo "install_layout: the manual page does not render cleanly:" >&2
		echo "$warnings" >&2
		status=1
	fi
fi
exit $status
