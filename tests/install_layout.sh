#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs a built tree into a scratch prefix and checks what lands there:
# the program, which runs, succeeds and prints the well-formed report, and
# its manual page, which is this program's page for this version and
# renders cleanly.
#   usage: install_layout.sh CMAKE BUILD_DIR CONFIG PROGRAM MANUAL LINE_END
#                            VERSION DATE WELL_FORMED [EMULATOR...]
#
# CONFIG is the configuration to install: the one ctest -C chose in a
# multi-configuration build, the build type in a single-configuration one
# (where --config changes nothing).  PROGRAM and MANUAL are where the two
# must land, relative to the prefix; MANUAL is - where the platform has no
# manual pages.  LINE_END is lf, or crlf for a program whose text lines end
# in a carriage return and a newline.  VERSION and DATE are what the
# page's title line must say.  WELL_FORMED is the build's well_formed
# program.  A cross build's programs are run through EMULATOR.
#
# Exits 77, which CTest counts as a skip, when everything else held but
# groff is not there to render the page (under CI=true, 1).

# shellcheck source=/dev/null # skip.sh, which lies beside this script
. "$(dirname "$0")/skip.sh"
cmake=$1
build=$2
config=$3
program_path=$4
manual_path=$5
line_end=$6
version=$7
date=$8
well_formed=$9
shift 9
# Inside the build tree, where a runner that lets a program see only the
# directories it is given (WASI's) lets well_formed read the report.
prefix=$(mktemp -d "$build/install_layout.XXXXXX") || exit 1
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" --config "$config" \
	>/dev/null || exit 1

status=0
program=$prefix/$program_path
manual=$prefix/$manual_path
crlf=""
[ "$line_end" = crlf ] && crlf=--crlf
# A WebAssembly module is read by its runtime, not executed.
runnable=yes
case $program in
*.wasm) [ -f "$program" ] || runnable=no ;;
*) [ -x "$program" ] || runnable=no ;;
esac
if [ $runnable = no ]; then
	echo "install_layout: $program missing or not executable" >&2
	status=1
else
	"$@" "$program" >"$prefix/report"
	ran=$?
	# shellcheck disable=SC2086 # no option is no word
	if [ $ran -ne 0 ]; then
		echo "install_layout: the installed program exited $ran" >&2
		status=1
	elif ! "$@" "$well_formed" $crlf "$prefix/report"; then
		echo "install_layout: the installed program's report is not well-formed" >&2
		status=1
	fi
fi

[ "$manual_path" = - ] && exit $status
if [ ! -f "$manual" ]; then
	echo "install_layout: $manual missing" >&2
	exit 1
fi
title=".TH RECORD-DEMO 1 $date \"record-demo $version\" \"User Commands\""
if ! grep -qxF -- "$title" "$manual"; then
	echo "install_layout: $manual has no title line $title; it has:" \
		"$(grep '^\.TH' "$manual" || echo none)" >&2
	status=1
fi
name=$(sed -n '/^\.SH NAME$/{n;p;q;}' "$manual")
case $name in
'record-demo \- '?*) ;;
*)
	echo "install_layout: $manual has no NAME section naming" \
		"record-demo: '$name'" >&2
	status=1
	;;
esac
[ -e /usr/bin/groff ] || [ $status -eq 0 ] || exit $status
needs /usr/bin/groff "the manual page's rendering was not checked; everything else holds"
# groff warns on stderr about unknown macros and malformed requests.
warnings=$(groff -man -ww -z "$manual" 2>&1)
if [ -n "$warnings" ]; then
	echo "install_layout: the manual page does not render cleanly:" >&2
	echo "$warnings" >&2
	status=1
fi
exit $status
