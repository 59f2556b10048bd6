#!/bin/sh
# Installs a built tree into a scratch prefix and checks what lands there:
# the program in bin/, runnable, and its manual page in share/man/man1/.
#   usage: install_layout.sh CMAKE BUILD_DIR CONFIG PROGRAM [EMULATOR...]
#
# CONFIG is the configuration to install (empty for a single-configuration
# build); a cross build's program is run through EMULATOR.

cmake=$1
build=$2
config=$3
name=$4
shift 4
prefix=$(mktemp -d) || exit 1
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" ${config:+--config "$config"} \
	>/dev/null || exit 1

status=0
program=$prefix/bin/$name
manual=$prefix/share/man/man1/record-demo.1
if [ ! -x "$program" ]; then
	echo "install_layout: $program missing or not executable" >&2
	status=1
elif [ "$("$@" "$program" | wc -l)" -ne 17 ]; then
	echo "install_layout: the installed program does not print 17 lines" >&2
	status=1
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
