#!/bin/sh
# SPDX-License-Identifier: MIT
# Reads the protections of a built record-demo.exe off its PE headers and
# fails naming every promised one that is missing.
#   usage: pe_hardening.sh OBJDUMP EXECUTABLE OBJECTS PROMISE...
#
# Promises: dynamicbase (ASLR), high-entropy-va (ASLR over the whole 64-bit
# address space), nxcompat (DEP), canary (stack protector) and
# system-dlls-only (no DLL of the toolchain's, so the program runs on a
# Windows without MinGW).  What is not promised is named as left out.
#
# OBJECTS, a ;-separated list, are the program's own object files; the
# canary is read off them, because the statically linked run time brings
# its own stack-protector code whatever the program was compiled with.

# shellcheck source=tests/promises.sh
. "$(dirname "$0")/promises.sh"
objdump=$1
executable=$2
objects=$3
shift 3
start_checks pe_hardening \
	"dynamicbase high-entropy-va nxcompat canary system-dlls-only" \
	"$executable" "$@"

[ -f "$program" ] || { echo "pe_hardening: no such file: $program" >&2; exit 1; }
headers=$("$objdump" -p "$program") || exit 1
compiled=$(object_symbols "$objects" "$objdump" -t) || exit 1

if promised dynamicbase; then
	echo "$headers" | grep -qw DYNAMIC_BASE ||
		fail "no ASLR (DYNAMIC_BASE is not set)"
fi
if promised high-entropy-va; then
	echo "$headers" | grep -qw HIGH_ENTROPY_VA ||
		fail "ASLR without high entropy (HIGH_ENTROPY_VA is not set)"
fi
if promised nxcompat; then
	echo "$headers" | grep -qw NX_COMPAT ||
		fail "no DEP (NX_COMPAT is not set)"
fi
if promised canary; then
	echo "$compiled" | grep -Eq '\(sec +0\).* __stack_chk_fail$' ||
		fail "not compiled with a stack protector (no call of __stack_chk_fail)"
fi
if promised system-dlls-only; then
	dlls=$(echo "$headers" | sed -n 's/.*DLL Name: *//p' | tr '\n' ' ')
	for dll in $dlls; do
		case $dll in
		KERNEL32.dll | ADVAPI32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*) ;;
		*) fail "needs a DLL that Windows does not ship: $dll" ;;
		esac
	done
fi

end_checks
