#!/bin/sh
# SPDX-License-Identifier: MIT
# Prints the Debian packages that record-demo needs for what it is asked
# for, one per line, from tools/packages.txt and, for cross, from the
# toolchain files (which takes cmake).  With --missing, only those that
# are not installed.
#   usage: tools/packages.sh [--missing] PURPOSE...
#   PURPOSE: build test cross emulate ci bench release reproduce, or all
#
#   sudo apt-get install $(tools/packages.sh build test)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
missing=no
if [ "${1:-}" = --missing ]; then
	missing=yes
	shift
fi
[ $# -gt 0 ] || {
	echo "usage: tools/packages.sh [--missing] PURPOSE..." >&2
	exit 2
}
purposes=" $* "
case $purposes in *" all "*) purposes=" build test cross emulate ci bench release reproduce " ;; esac
for purpose in $purposes; do
	case $purpose in
	build | test | cross | emulate | ci | bench | release | reproduce) ;;
	*)
		echo "packages: no such purpose: $purpose" >&2
		exit 2
		;;
	esac
done

targets=""
case $purposes in *" cross "*)
	targets=$(cmake -P "$root/tools/targets.cmake") || {
		echo "packages: cannot list the cross targets (cmake -P tools/targets.cmake)" >&2
		exit 1
	}
	;;
esac
{
	grep -v -e '^#' -e '^$' "$root/tools/packages.txt" | while read -r uses file package; do
		for use in $(echo "$uses" | tr , ' '); do
			case $purposes in *" $use "*)
				echo "$file $package"
				break
				;;
			esac
		done
	done
	[ -z "$targets" ] || echo "$targets" |
		while IFS="	" read -r _ _ compiler package _; do
			echo "/usr/bin/$compiler $package"
		done
} | while read -r file package; do
	[ $missing = yes ] && [ -e "$file" ] && continue
	echo "$package"
done | awk '!seen[$0]++'
