# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# What the hardening checks share: the protections a build promised, a
# check that runs only for a promised one, and one report at the end.
# Sourced by elf_hardening.sh and pe_hardening.sh.

# start_checks NAME "KNOWN..." EXECUTABLE PROMISE...: KNOWN lists every
# protection that the caller can check; a promise outside it fails, since
# nothing would ever look at it.
start_checks() {
	check=$1
	known=" $2 "
	program=$3
	shift 3
	promises=" $* "
	failures=0
	left_out=""
	for promise in "$@"; do
		# A promise the build did not make may reach here as an
		# empty word.
		[ -n "$promise" ] || continue
		case $known in
		*" $promise "*) ;;
		*) fail "no check knows the promise '$promise'" ;;
		esac
	done
}

fail() {
	echo "$check: $program: $*" >&2
	failures=$((failures + 1))
}

# True when the build promises the protection, so that its check runs;
# otherwise notes it as left out.
promised() {
	case $promises in
	*" $1 "*) return 0 ;;
	esac
	left_out="$left_out $1"
	return 1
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

# Fails if any check failed, and says what held and what was left out.
end_checks() {
	[ "$failures" -eq 0 ] || exit 1
	echo "$check: $program: holds$promises"
	[ -z "$left_out" ] ||
		echo "$check: left out, as this build does not promise them:$left_out"
}
