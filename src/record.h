// SPDX-License-Identifier: MIT
// The record that record-demo is about, and the lines that show it.
//
// Everything here writes to standard output, one printf call per line, and
// leaves the stream's error flag for finish_output to check at the end.

#ifndef RECORD_DEMO_RECORD_H
#define RECORD_DEMO_RECORD_H

#include <cinttypes>
#include <cstdint>
#include <cstdio>

// A plain record: its storage is the two fields and nothing else, so
// clearing every byte of it sets both to zero.
struct ST_ABC {
	std::int32_t a;
	std::int32_t b;
};

static_assert(sizeof(ST_ABC) == 2 * sizeof(std::int32_t),
    "clearing a record's bytes must clear its fields and nothing else");

// Writes an address as its full numeric value in lowercase hexadecimal,
// without prefix or padding.  Going through uintptr_t keeps every bit of
// the address, whatever the pointer's width; "%p" would not do, because its
// form is the C library's own choice (glibc writes "0x..." and "(nil)").
inline void print_address(const void *address)
{
	std::printf(
	    "%" PRIxPTR "\n", reinterpret_cast<std::uintptr_t>(address));
}

// Writes the five-line report of one record: its fields in decimal, the
// first field's bits in hexadecimal, where the record lies, an empty line.
inline void report(const ST_ABC *record)
{
	std::printf("a %" PRId32 "\n", record->a);
	std::printf("b %" PRId32 "\n", record->b);
	std::printf("%" PRIx32 "\n", static_cast<std::uint32_t>(record->a));
	print_address(record);
	std::printf("\n");
}

// Shows where a record lies when all one has is a pointer to it.  It never
// looks at the fields.
inline void fn(ST_ABC *record)
{
	print_address(record);
}

#endif
