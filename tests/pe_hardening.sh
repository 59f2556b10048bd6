#!/bin/sh
# SPDX-License-Identifier: MIT
# Reads the protections of a built record-demo.exe off its PE headers and
# fails naming every one that the build must have or promised and lacks.
#   usage: pe_hardening.sh OBJDUMP EXECUTABLE OBJECTS EXPECTATIONS
#
# EXPECTATIONS is the build's hardening-<config>.txt (see promises.sh).
# The protections: dynamicbase (ASLR), high-entropy-va (ASLR over the
# whole 64-bit address space), nxcompat (DEP), canary (stack protector),
# system-dlls-only (no DLL of the toolchain's, so the program runs on a
# Windows without MinGW), w-xor-x (no section both writable and
# executable) and safeseh (a table of the exception handlers that 32-bit
# x86 Windows may call), all of which the format offers; no
# build has safeseh yet (cmake/protections.txt says why), so no check of
# it is written, and one that must have it fails for want of one.
#
# OBJECTS, a ;-separated list, are the program's own object files; the
# canary is read off them, because the statically linked run time brings
# its own stack-protector code whatever the program was compiled with.

# shellcheck source=tests/promises.sh
. "$(dirname "$0")/promises.sh"
objdump=$1
start_checks pe_hardening "$4" "$2"

headers=$("$objdump" -p "$program") || exit 1
compiled=$(object_symbols "$3" "$objdump" -t) || exit 1

check_dynamicbase() {
	echo "$headers" | grep -qw DYNAMIC_BASE ||
		fail "no ASLR (DYNAMIC_BASE is not set)"
}

check_high_entropy_va() {
	echo "$headers" | grep -qw HIGH_ENTROPY_VA ||
		fail "ASLR without high entropy (HIGH_ENTROPY_VA is not set)"
}

check_nxcompat() {
	echo "$headers" | grep -qw NX_COMPAT ||
		fail "no DEP (NX_COMPAT is not set)"
}

# On 32-bit x86 Windows a C name carries a leading underscore, so there
# the call is of ___stack_chk_fail.
check_canary() {
	echo "$compiled" | grep -Eq '\(sec +0\).* _?__stack_chk_fail$' ||
		fail "not compiled with a stack protector (no call of __stack_chk_fail)"
}

check_system_dlls_only() {
	dlls=$(echo "$headers" | sed -n 's/.*DLL Name: *//p' | tr '\n' ' ')
	for dll in $dlls; do
		case $dll in
		KERNEL32.dll | ADVAPI32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*) ;;
		*) fail "needs a DLL that Windows does not ship: $dll" ;;
		esac
	done
}

# objdump shows a section's flags on the line after its name: code that is
# not READONLY is writable and executable.
check_w_xor_x() {
	wx=$("$objdump" -h "$program" | awk '
		$1 ~ /^[0-9]+$/ { name = $2; next }
		/CODE/ && !/READONLY/ { print name }' | tr '\n' ' ')
	[ -z "$wx" ] || fail "sections both writable and executable: $wx"
}

run_checks "dynamicbase high-entropy-va nxcompat canary system-dlls-only safeseh w-xor-x"
