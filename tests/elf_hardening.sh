#!/bin/sh
# SPDX-License-Identifier: MIT
# Reads the protections of a built record-demo off its ELF headers and
# fails naming every one that the build must have or promised and lacks.
#   usage: elf_hardening.sh EXECUTABLE OBJECTS EXPECTATIONS [PROBED UNPROBED]
#
# EXPECTATIONS is the build's hardening-<config>.txt (see promises.sh).
# The protections: pie, relro, now, noexecstack, canary, fortify (checked
# printf), stack-clash (a frame larger than a page is probed page by
# page), cfi (the program carries control-flow marks), w-xor-x (no loaded
# segment both writable and executable), static (no loader and no shared
# library) and libc-only (no shared library but the C library and its
# loader).  All of them are offered but one of the last two, which follows
# from the program itself.
#
# The program has no frame as large as a page, so nothing in it shows the
# stack-clash probes: PROBED and UNPROBED are one function's object file
# whose frame is larger than a page, built with the hardening flags, and
# built with them and -fno-stack-clash-protection.  The probes are what
# tells the two apart.
#
# OBJECTS, a ;-separated list, are the program's own object files.  The
# protections that the compiler puts in (canary, fortify) are read off
# them: a static executable carries the C library's own stack-protector
# and printf code whatever the program was compiled with.

# shellcheck source=tests/promises.sh
. "$(dirname "$0")/promises.sh"
start_checks elf_hardening "$3" "$1"
probed=${4:-}
unprobed=${5:-}

command -v readelf >/dev/null 2>&1 ||
	{ echo "elf_hardening: readelf not found (Debian package binutils)" >&2; exit 1; }
header=$(readelf -hW "$program") || exit 1
dynamic=$(readelf -dW "$program") || exit 1
segments=$(readelf -lW "$program") || exit 1
compiled=$(object_symbols "$2" readelf -sW) || exit 1
needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')

check_pie() {
	echo "$header" | grep -q 'Type:[[:space:]]*DYN' ||
		fail "not position-independent (ELF type is not DYN)"
	echo "$dynamic" | grep -q 'FLAGS_1.*PIE' ||
		fail "not marked as a PIE (no PIE in FLAGS_1)"
}

check_relro() {
	echo "$segments" | grep -q 'GNU_RELRO' ||
		fail "no read-only relocations (no GNU_RELRO segment)"
}

check_now() {
	echo "$dynamic" | grep -Eq 'BIND_NOW|FLAGS_1.* NOW' ||
		fail "symbols are bound lazily (no BIND_NOW), so RELRO is partial"
}

check_noexecstack() {
	stack=$(echo "$segments" | grep 'GNU_STACK')
	if [ -z "$stack" ]; then
		fail "no GNU_STACK segment, so the stack may be executable"
	elif echo "$stack" | grep -q 'RWE'; then
		fail "the stack is executable"
	fi
}

# i386 position-independent code calls __stack_chk_fail_local.
check_canary() {
	echo "$compiled" | grep -Eq 'UND __stack_chk_fail(_local)?$' ||
		fail "not compiled with a stack protector (no call of __stack_chk_fail)"
}

check_fortify() {
	echo "$compiled" | grep -Eq 'UND __printf_chk$' ||
		fail "printf is not fortified (no call of __printf_chk)"
	echo "$compiled" | grep -Eq 'UND (printf|fprintf|vprintf)$' &&
		fail "unchecked printf calls remain"
}

check_static() {
	[ -z "$needed" ] || fail "a static build needs shared libraries: $needed"
	echo "$segments" | grep -q 'INTERP' &&
		fail "a static build asks for a dynamic loader"
}

check_libc_only() {
	if [ -z "$c_library" ]; then
		fail "the build does not say which libraries are the C library"
		return
	fi
	for library in $needed; do
		is_in "$library" "$c_library" ||
			fail "needs a library besides the C library ($c_library): $library"
	done
	found=no
	for library in $c_library; do
		case $library in
		libc.*) is_in "$library" "$needed" && found=yes ;;
		esac
	done
	[ $found = yes ] || fail "does not name the C library ($c_library): $needed"
}

check_stack_clash() {
	if [ -z "$probed" ] || [ ! -f "$probed" ] || [ ! -f "$unprobed" ]; then
		fail "the function with a frame larger than a page was not built, so the stack-clash probes cannot be looked for"
		return
	fi
	if [ "$(readelf -x .text "$probed")" = "$(readelf -x .text "$unprobed")" ]; then
		fail "no stack-clash probes: a frame larger than a page is built the same with -fstack-clash-protection as without"
	fi
}

# x86 marks a program for IBT and a shadow stack, ARM for BTI, in a GNU
# property note that the linker keeps only when every object has it.
check_cfi() {
	readelf -nW "$program" | grep -Eq 'x86 feature: IBT, SHSTK|AArch64 feature: BTI' ||
		fail "carries no control-flow marks (no IBT and SHSTK or BTI property)"
}

check_w_xor_x() {
	wx=$(echo "$segments" | grep -E '^[[:space:]]*LOAD[[:space:]].* RWE ')
	[ -z "$wx" ] ||
		fail "a loaded segment is both writable and executable: $wx"
}

# Which of static and libc-only is offered is read off the program, never
# the expectations.  A static executable asks for no loader (no PT_INTERP
# segment) and names no shared library (no NEEDED entry); anything else is
# dynamic.  Having a dynamic section does not tell: a static PIE has one,
# for its own relocations.
offered="pie relro now noexecstack canary fortify stack-clash cfi w-xor-x"
if [ -z "$needed" ] &&
	! echo "$segments" | grep -Eq '^[[:space:]]*INTERP[[:space:]]'; then
	offered="$offered static"
else
	offered="$offered libc-only"
fi

run_checks "$offered"
