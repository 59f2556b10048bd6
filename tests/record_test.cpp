// SPDX-License-Identifier: MIT
// The pieces of record-demo on their own: each is handed a record or an
// address and what it writes to standard output is read back exactly.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "record.h"
#include "text.h"

namespace {

// The address as the program must show it, worked out without the program's
// own code: the full value in lowercase hexadecimal, no prefix, no padding.
std::string hex_of(const void *address)
{
	char digits[2 * sizeof(std::uintptr_t) + 1];
	auto result = std::to_chars(digits, digits + sizeof digits,
	    reinterpret_cast<std::uintptr_t>(address), 16);
	return std::string(digits, result.ptr);
}

std::string captured_report(const ST_ABC &record)
{
	CapturedOutput capture(stdout);
	report(&record);
	return capture.text();
}

std::string captured_fn(ST_ABC &record)
{
	CapturedOutput capture(stdout);
	fn(&record);
	return capture.text();
}

struct ReportCase {
	std::int32_t a;
	std::int32_t b;
	const char *decimal_a;
	const char *decimal_b;
	const char *hex_a;
};

std::ostream &operator<<(std::ostream &os, const ReportCase &c)
{
	return os << "{" << c.a << ", " << c.b << "}";
}

class ReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportTest, WritesFieldsBitsAddressAndBlankLine)
{
	const ReportCase &c = GetParam();
	ST_ABC record = {c.a, c.b};

	std::string expected = text_of({std::string("a ") + c.decimal_a,
	    std::string("b ") + c.decimal_b, c.hex_a, hex_of(&record), ""});
	EXPECT_EQ(captured_report(record), expected);
}

INSTANTIATE_TEST_SUITE_P(Records, ReportTest,
    testing::Values(ReportCase{2, 0, "2", "0", "2"},
        ReportCase{0, 0, "0", "0", "0"},
        ReportCase{-1, 7, "-1", "7", "ffffffff"},
        ReportCase{
            INT32_MIN, INT32_MAX, "-2147483648", "2147483647", "80000000"},
        ReportCase{
            INT32_MAX, INT32_MIN, "2147483647", "-2147483648", "7fffffff"},
        ReportCase{0xabcdef, -42, "11259375", "-42", "abcdef"}));

struct AddressCase {
	std::uintptr_t value;
	const char *line;
};

std::ostream &operator<<(std::ostream &os, const AddressCase &c)
{
	return os << c.line;
}

class AddressLineTest : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressLineTest, WritesFullValueInBareLowercaseHex)
{
	const AddressCase &c = GetParam();
	CapturedOutput capture(stdout);
	// The line is made from the number alone; nothing is read through it.
	// NOLINTNEXTLINE(performance-no-int-to-ptr)
	print_address(reinterpret_cast<const void *>(c.value));
	EXPECT_EQ(capture.text(), text_of({c.line}));
}

constexpr bool wide = sizeof(void *) == 8;

// The top bit and the all-ones value show an address cut to its low half.
INSTANTIATE_TEST_SUITE_P(Values, AddressLineTest,
    testing::Values(AddressCase{0, "0"}, AddressCase{0x1, "1"},
        AddressCase{0x10, "10"}, AddressCase{0xdeadbeef, "deadbeef"},
        AddressCase{UINTPTR_MAX, wide ? "ffffffffffffffff" : "ffffffff"},
        AddressCase{
            UINTPTR_MAX / 2 + 1, wide ? "8000000000000000" : "80000000"}));

TEST(Fn, WritesTheSameLineAsTheReportAddressLine)
{
	ST_ABC record = {2, 0};
	std::vector<std::string> report_lines =
	    lines_of(captured_report(record));
	ASSERT_EQ(report_lines.size(), 5U);

	std::string fn_line = captured_fn(record);
	EXPECT_EQ(fn_line, text_of({report_lines[3]}));
	EXPECT_EQ(fn_line, text_of({hex_of(&record)}));
}

TEST(Fn, DependsOnTheAddressAloneNeverTheFields)
{
	ST_ABC record = {10, 20};
	std::string before = captured_fn(record);
	record = ST_ABC{-1, INT32_MIN};
	EXPECT_EQ(captured_fn(record), before);

	ST_ABC other = {10, 20};
	EXPECT_NE(captured_fn(other), before);
}

} // namespace
