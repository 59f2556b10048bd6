#!/bin/sh
# SPDX-License-Identifier: MIT
# Reads the protections of a built record-demo off its ELF headers and fails
# naming every promised one that is missing.
#   usage: elf_hardening.sh EXECUTABLE OBJECTS PROMISE...
#
# The build names what it promises, because that depends on the toolchain
# and the configuration: pie, relro, now, noexecstack, canary, fortify
# (checked printf: glibc, GCC and the optimiser), static (no loader and no
# shared library) or libc-only (no shared library but the C library and its
# loader).  What is not promised is named as left out.
#
# OBJECTS, a ;-separated list, are the program's own object files.  The
# protections that the compiler puts in (canary, fortify) are read off
# them: a static executable carries the C library's own stack-protector
# and printf code whatever the program was compiled with.

# shellcheck source=tests/promises.sh
. "$(dirname "$0")/promises.sh"
executable=$1
objects=$2
shift 2
start_checks elf_hardening \
	"pie relro now noexecstack canary fortify static libc-only" \
	"$executable" "$@"

command -v readelf >/dev/null 2>&1 ||
	{ echo "elf_hardening: readelf not found (Debian package binutils)" >&2; exit 1; }
[ -f "$program" ] || { echo "elf_hardening: no such file: $program" >&2; exit 1; }

header=$(readelf -hW "$program") || exit 1
dynamic=$(readelf -dW "$program") || exit 1
segments=$(readelf -lW "$program") || exit 1
compiled=$(object_symbols "$objects" readelf -sW) || exit 1

if promised pie; then
	echo "$header" | grep -q 'Type:[[:space:]]*DYN' ||
		fail "not position-independent (ELF type is not DYN)"
	echo "$dynamic" | grep -q 'FLAGS_1.*PIE' ||
		fail "not marked as a PIE (no PIE in FLAGS_1)"
fi
if promised relro; then
	echo "$segments" | grep -q 'GNU_RELRO' ||
		fail "no read-only relocations (no GNU_RELRO segment)"
fi
if promised now; then
	echo "$dynamic" | grep -Eq 'BIND_NOW|FLAGS_1.* NOW' ||
		fail "symbols are bound lazily (no BIND_NOW), so RELRO is partial"
fi
if promised noexecstack; then
	stack=$(echo "$segments" | grep 'GNU_STACK')
	if [ -z "$stack" ]; then
		fail "no GNU_STACK segment, so the stack may be executable"
	elif echo "$stack" | grep -q 'RWE'; then
		fail "the stack is executable"
	fi
fi
# i386 position-independent code calls __stack_chk_fail_local.
if promised canary; then
	echo "$compiled" | grep -Eq 'UND __stack_chk_fail(_local)?$' ||
		fail "not compiled with a stack protector (no call of __stack_chk_fail)"
fi
if promised fortify; then
	echo "$compiled" | grep -Eq 'UND __printf_chk$' ||
		fail "printf is not fortified (no call of __printf_chk)"
	echo "$compiled" | grep -Eq 'UND (printf|fprintf|vprintf)$' &&
		fail "unchecked printf calls remain"
fi
needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
# A build is linked one of two ways, and the way it was not linked is not
# a protection that it left out.
case $promises in
*" static "*) linkage=static ;;
*) linkage=libc-only ;;
esac
if [ $linkage = static ] && promised static; then
	[ -z "$needed" ] || fail "a static build needs shared libraries: $needed"
	echo "$segments" | grep -q 'INTERP' &&
		fail "a static build asks for a dynamic loader"
fi
if [ $linkage = libc-only ] && promised libc-only; then
	# Some targets keep the stack guard in the dynamic loader, which the
	# program then names beside libc.
	for library in $needed; do
		case $library in
		libc.so.6 | ld-linux*.so.* | ld*.so.1) ;;
		*) fail "needs a library besides libc: $library" ;;
		esac
	done
	case " $needed" in
	*" libc.so.6 "*) ;;
	*) fail "does not name libc.so.6: $needed" ;;
	esac
fi

end_checks
