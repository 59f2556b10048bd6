#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs a built tree into a scratch prefix and checks what lands there:
# the program, which runs, succeeds and prints the well-formed report, and
# its manual page, which renders cleanly.
#   usage: install_layout.sh CMAKE BUILD_DIR CONFIG PROGRAM MANUAL LINE_END [EMULATOR...]
#
# CONFIG is the configuration to install: the one ctest -C chose in a
# multi-configuration build, the build type in a single-configuration one
# (where --config changes nothing).  PROGRAM and MANUAL are where the two
# must land, relative to the prefix; MANUAL is - where the platform has no
# manual pages.  LINE_END is lf, or crlf for a program whose text lines end
# in a carriage return and a newline.  A cross build's program is run
# through EMULATOR.

cmake=$1
build=$2
config=$3
program_path=$4
manual_path=$5
line_end=$6
shift 6
here=$(dirname "$0")
prefix=$(mktemp -d) || exit 1
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" --config "$config" \
	>/dev/null || exit 1

status=0
program=$prefix/$program_path
manual=$prefix/$manual_path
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
if [ "$manual_path" = - ]; then
	:
elif [ ! -f "$manual" ]; then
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
