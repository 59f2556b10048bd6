# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# What the hardening checks share.  Sourced by elf_hardening.sh and
# pe_hardening.sh, each of which defines one function check_NAME per
# protection NAME it can read off a program (a - in NAME is a _ in the
# function's name) and then calls run_checks with the protections that its
# format offers.
#
# The build's expectations file (hardening-<config>.txt) has one line per
# fact:
#   must NAME          a build for this CPU and configuration must have it
#   promised NAME      the build's flags turned it on
#   left-out NAME WHY  this build need not have it, and why
#   c-library SONAME   a shared library that counts as the C library
# Every protection that is either a must or promised is checked, by its
# own function; one that no function checks fails the test, so a
# misspelt name cannot turn a check off.  A must that the flags did not
# promise fails too: the toolchain did not take them.
#
# Each protection that the format offers must be in the file as a must or
# left out with a reason.  The list of them is the check script's own, not
# the file's nor the build's that writes it: a build that wrote a file
# short of a line, or an empty one, would otherwise have its program
# checked for less, or for nothing, and pass.

# start_checks NAME EXPECTATIONS PROGRAM
start_checks() {
	check=$1
	expectations=$2
	program=$3
	failures=0
	[ -f "$expectations" ] || {
		echo "$check: no such expectations file: $expectations" >&2
		exit 1
	}
	[ -f "$program" ] || {
		echo "$check: no such file: $program" >&2
		exit 1
	}
	must=$(sed -n 's/^must //p' "$expectations" | tr '\n' ' ')
	promised=$(sed -n 's/^promised //p' "$expectations" | tr '\n' ' ')
	# shellcheck disable=SC2034 # for the checks of libc-only
	c_library=$(sed -n 's/^c-library //p' "$expectations" | tr '\n' ' ')
}

fail() {
	echo "$check: $program: $*" >&2
	failures=$((failures + 1))
}

# is_in WORD LIST: whether WORD is one of LIST's words.
is_in() {
	case " $2 " in
	*" $1 "*) return 0 ;;
	esac
	return 1
}

# run_checks OFFERED: fails for each protection of OFFERED that the
# expectations neither require nor leave out with a reason, runs the
# check of every protection that is a must or promised, once each,
# reports what holds and what is left out, and exits.
run_checks() {
	offered=$1
	left_out=$(sed -n 's/^left-out \([^ ]*\) .*[^ ].*/\1/p' "$expectations" |
		tr '\n' ' ')
	for name in $offered; do
		is_in "$name" "$must" || is_in "$name" "$left_out" ||
			fail "$expectations has neither 'must $name' nor" \
				"'left-out $name WHY': it does not say whether" \
				"this build must have $name"
	done
	checked=""
	for name in $must; do
		is_in "$name" "$promised" ||
			fail "must have $name for this CPU and configuration," \
				"but the build's flags do not turn it on: the" \
				"toolchain did not take them"
	done
	for name in $must $promised; do
		is_in "$name" "$checked" && continue
		checked="$checked $name"
		function=check_$(echo "$name" | tr - _)
		if command -v "$function" >/dev/null 2>&1; then
			"$function"
		else
			fail "no check knows the protection '$name'"
		fi
	done
	sed -n 's/^left-out \([^ ]*\) \(.*\)/\1 \2/p' "$expectations" |
		while read -r name why; do
			is_in "$name" "$checked" ||
				echo "$check: leaves out $name: $why"
		done
	[ "$failures" -eq 0 ] || exit 1
	echo "$check: $program: holds$checked"
}

# object_symbols OBJECTS COMMAND...: prints the symbol table that COMMAND
# prints for each of the program's own object files, OBJECTS being a
# ;-separated list; fails when one is missing or there are none.
object_symbols() {
	objects=$1
	shift
	found=no
	old_ifs=$IFS
	IFS=';'
	for object in $objects; do
		IFS=$old_ifs
		if [ ! -f "$object" ]; then
			echo "$check: no such object file: $object" >&2
			return 1
		fi
		"$@" "$object" || return 1
		found=yes
	done
	IFS=$old_ifs
	if [ $found = no ]; then
		echo "$check: no object files given" >&2
		return 1
	fi
}
