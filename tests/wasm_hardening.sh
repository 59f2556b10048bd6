#!/bin/sh
# SPDX-License-Identifier: MIT
# Reads the protections of a built record-demo.wasm off its sections and
# fails naming every one that the build must have or promised and lacks.
#   usage: wasm_hardening.sh WASM_OBJDUMP MODULE EXPECTATIONS
#
# WASM_OBJDUMP is wabt's wasm-objdump; EXPECTATIONS is the build's
# hardening-<config>.txt (see promises.sh).  The protections that the
# format offers: w-xor-x (the format keeps the module's code, its code
# section, out of the memory that it can write; the check requires
# besides that it import neither its memory nor a table of functions,
# which its host could change under it), canary (a stack protector) and
# wasi-only (it imports from WASI's module alone, so any WASI runtime
# runs it; the release check holds each import to WASI preview 1's list
# of functions).  No build can have canary yet (cmake/protections.txt
# says why), so no check of it is written, and one that must have it
# fails for want of one.

# shellcheck source=tests/promises.sh
. "$(dirname "$0")/promises.sh"
objdump=$1
start_checks wasm_hardening "$3" "$2"

details=$("$objdump" -x "$program") || exit 1
imports=$(echo "$details" | sed -n '/^Import\[/,/^[A-Z]/s/^ - //p')

check_w_xor_x() {
	echo "$details" | grep -q '^Code\[' ||
		fail "has no code section"
	shared=$(echo "$imports" | grep -E '^(memory|table)\[' | tr '\n' ' ')
	[ -z "$shared" ] || fail "imports memory or a table its host can write: $shared"
}

check_wasi_only() {
	others=$(echo "$imports" | sed -n 's/.* <- //p' |
		grep -v '^wasi_snapshot_preview1\.' | tr '\n' ' ')
	[ -z "$others" ] || fail "imports more than WASI's functions: $others"
}

run_checks "w-xor-x canary wasi-only"
