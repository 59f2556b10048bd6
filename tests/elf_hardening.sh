#!/bin/sh
# Reads the protections of a built record-demo off its ELF headers and fails
# naming every one that is missing.
#   usage: elf_hardening.sh EXECUTABLE dynamic|static [printf-unchecked]
#
# printf-unchecked is for compilers that the C library gives no checked
# printf to (clang, which lacks __va_arg_pack); everything else still holds.

program=$1
linkage=$2
printf_checks=yes
[ "$3" = printf-unchecked ] && printf_checks=no
failures=0

fail() {
	echo "elf_hardening: $program: $*" >&2
	failures=$((failures + 1))
}

command -v readelf >/dev/null 2>&1 ||
	{ echo "elf_hardening: readelf not found (Debian package binutils)" >&2; exit 1; }
[ -f "$program" ] || { echo "elf_hardening: no such file: $program" >&2; exit 1; }

header=$(readelf -hW "$program") || exit 1
dynamic=$(readelf -dW "$program") || exit 1
segments=$(readelf -lW "$program") || exit 1
symbols=$(readelf -sW "$program") || exit 1

echo "$header" | grep -q 'Type:[[:space:]]*DYN' ||
	fail "not position-independent (ELF type is not DYN)"
echo "$dynamic" | grep -q 'FLAGS_1.*PIE' ||
	fail "not marked as a PIE (no PIE in FLAGS_1)"
echo "$segments" | grep -q 'GNU_RELRO' ||
	fail "no read-only relocations (no GNU_RELRO segment)"
echo "$dynamic" | grep -Eq 'BIND_NOW|FLAGS_1.* NOW' ||
	fail "symbols are bound lazily (no BIND_NOW), so RELRO is partial"
stack=$(echo "$segments" | grep 'GNU_STACK')
if [ -z "$stack" ]; then
	fail "no GNU_STACK segment, so the stack may be executable"
elif echo "$stack" | grep -q 'RWE'; then
	fail "the stack is executable"
fi
if [ "$printf_checks" = yes ]; then
	echo "$symbols" | grep -Eq ' __printf_chk(@|$)' ||
		fail "printf is not fortified (no __printf_chk)"
	echo "$symbols" | grep -Eq 'UND (printf|fprintf|vprintf)(@|$)' &&
		fail "unchecked printf calls remain"
fi
echo "$symbols" | grep -Eq ' __stack_chk_fail(@|$)' ||
	fail "no stack protector (no __stack_chk_fail)"

needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
case $linkage in
dynamic)
	[ "$needed" = "libc.so.6 " ] ||
		fail "needs more than libc: $needed"
	;;
static)
	[ -z "$needed" ] || fail "a static build needs shared libraries: $needed"
	echo "$segments" | grep -q 'INTERP' &&
		fail "a static build asks for a dynamic loader"
	;;
*)
	echo "elf_hardening: linkage must be dynamic or static, not '$linkage'" >&2
	exit 1
	;;
esac

[ "$failures" -eq 0 ] || exit 1
fortified="fortified printf"
[ "$printf_checks" = yes ] || fortified="printf left unchecked as asked"
echo "elf_hardening: $program: PIE, full RELRO, non-executable stack," \
	"$fortified, stack protector, $linkage linkage as expected"
