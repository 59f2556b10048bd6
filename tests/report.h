// SPDX-License-Identifier: MIT
// What a well-formed record-demo report is, written once.  Every check that
// judges what the program printed goes through here: the suites link it,
// and the install test, the benchmark and the release check run it as the
// well_formed program.  Every line is compared exactly, as text.

#ifndef RECORD_DEMO_TESTS_REPORT_H
#define RECORD_DEMO_TESTS_REPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "target.h"

namespace report {

// The output, line by line: its fixed text, or for an address line (text
// nullptr) the record whose address it shows, 1 to 3.
struct Line {
	const char *text;
	int record;
};

constexpr Line layout[] = {
    {"a 2", 0},   // 1
    {"b 0", 0},   // 2
    {"2", 0},     // 3
    {nullptr, 1}, // 4
    {"", 0},      // 5
    {"a 0", 0},   // 6
    {"b 0", 0},   // 7
    {"0", 0},     // 8
    {nullptr, 2}, // 9
    {"", 0},      // 10
    {"a 0", 0},   // 11
    {"b 0", 0},   // 12
    {"0", 0},     // 13
    {nullptr, 3}, // 14
    {"", 0},      // 15
    {nullptr, 3}, // 16, fn's, from a pointer
    {nullptr, 3}, // 17, the pointer variable's
};

constexpr std::size_t line_count = sizeof layout / sizeof layout[0];
constexpr int record_count = 3;

// As many hexadecimal digits as an address of the platform under test can
// have.
constexpr std::size_t address_digits = 2 * target::pointer_bytes;

// The lines of a text, each without the line end that closed it, and what
// follows the last line end (empty when the text ends with one).
struct Lines {
	std::vector<std::string> lines;
	std::string rest;
};

inline Lines split(const std::string &text, const std::string &newline)
{
	Lines result;
	std::string::size_type start = 0;
	for (auto end = text.find(newline); end != std::string::npos;
	     end = text.find(newline, start)) {
		result.lines.push_back(text.substr(start, end - start));
		start = end + newline.size();
	}
	result.rest = text.substr(start);
	return result;
}

// A piece of text as a message shows it: in quotes, with its line ends
// and other control characters spelt out, and cut after 40 characters.
inline std::string shown(const std::string &text)
{
	static const char digits[] = "0123456789abcdef";
	std::string result = "\"";
	for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
		auto c = static_cast<unsigned char>(text[i]);
		if (c == '\r')
			result += "\\r";
		else if (c == '\n')
			result += "\\n";
		else if (c < 0x20 || c >= 0x7f)
			result += std::string("\\x") + digits[c / 16] +
			    digits[c % 16];
		else
			result += static_cast<char>(c);
	}
	if (text.size() > 40)
		result += "...";
	return result + "\"";
}

// An address as record-demo writes it: lowercase hexadecimal digits with
// no prefix and no leading zero (0 itself is the one digit 0), and no
// wider than an address can be.
inline bool is_address(const std::string &line, std::size_t digits)
{
	if (line.empty() || line.size() > digits)
		return false;
	if (line[0] == '0')
		return line == "0";
	return line.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Why one complete line does not belong at its place (counted from 0), or
// "" when it does.
inline std::string line_problem(
    std::size_t at, const std::string &line, std::size_t digits)
{
	const std::string where = "line " + std::to_string(at + 1) + ": ";
	if (layout[at].text == nullptr) {
		if (!is_address(line, digits))
			return where + shown(line) +
			    " is not an address in bare lowercase "
			    "hexadecimal of at most " +
			    std::to_string(digits) + " digits";
	} else if (line != layout[at].text) {
		return where + shown(line) + " where " +
		    shown(layout[at].text) + " belongs";
	}
	return "";
}

// The value of an address line, as wide as the widest address can be.
inline unsigned long long address_value(const std::string &line)
{
	unsigned long long value = 0;
	for (char c : line) {
		int digit = c <= '9' ? c - '0' : c - 'a' + 10;
		value = value * 16 + static_cast<unsigned long long>(digit);
	}
	return value;
}

// A value as an address line writes it.
inline std::string hex(unsigned long long value)
{
	std::string digits;
	do {
		digits.insert(digits.begin(), "0123456789abcdef"[value % 16]);
		value /= 16;
	} while (value != 0);
	return digits;
}

// How many bytes a record takes: two 32-bit fields and nothing else.
constexpr unsigned long long record_size = 8;

// Why the lines of a whole report do not name the records as they must
// (every line about one record the same address, no two records at one),
// or "" when they do.
inline std::string naming_problem(const std::vector<std::string> &lines)
{
	for (std::size_t i = 0; i < line_count; ++i) {
		for (std::size_t j = i + 1; j < line_count; ++j) {
			if (layout[i].text != nullptr ||
			    layout[j].text != nullptr)
				continue;
			bool same = lines[i] == lines[j];
			bool one_record = layout[i].record == layout[j].record;
			if (same == one_record)
				continue;
			return "lines " + std::to_string(i + 1) + " and " +
			    std::to_string(j + 1) +
			    (one_record ? " show one record at two addresses"
			                : " show two records at one address");
		}
	}
	return "";
}

// Why the records that a whole report names cannot be three objects of
// record_size bytes each (one at address 0, or two that overlap), or ""
// when they can.
inline std::string placement_problem(const std::vector<std::string> &lines)
{
	for (std::size_t i = 0; i < line_count; ++i) {
		if (layout[i].text != nullptr)
			continue;
		unsigned long long here = address_value(lines[i]);
		if (here == 0)
			return "line " + std::to_string(i + 1) +
			    ": a record at address 0";
		for (std::size_t j = i + 1; j < line_count; ++j) {
			if (layout[j].text != nullptr ||
			    layout[j].record == layout[i].record)
				continue;
			unsigned long long there = address_value(lines[j]);
			unsigned long long apart =
			    here > there ? here - there : there - here;
			if (apart < record_size)
				return "lines " + std::to_string(i + 1) +
				    " and " + std::to_string(j + 1) +
				    " show two records that overlap, " +
				    std::to_string(apart) + " bytes apart";
		}
	}
	return "";
}

// Why text is not exactly one well-formed report, with every line ended
// by newline, or "" when it is.
inline std::string problem(const std::string &text, const std::string &newline,
    std::size_t digits = address_digits)
{
	Lines split_text = split(text, newline);
	const std::vector<std::string> &lines = split_text.lines;
	for (std::size_t i = 0; i < lines.size() && i < line_count; ++i) {
		std::string why = line_problem(i, lines[i], digits);
		if (!why.empty())
			return why;
	}
	if (!split_text.rest.empty())
		return "the text after the last line end is not a whole "
		       "line: " +
		    shown(split_text.rest);
	if (lines.size() != line_count)
		return std::to_string(lines.size()) + " lines, not " +
		    std::to_string(line_count);
	std::string why = naming_problem(lines);
	return why.empty() ? placement_problem(lines) : why;
}

// Why text is not the beginning of a well-formed report, cut anywhere
// (for a destination that took only so many bytes), or "" when it is.
inline std::string prefix_problem(const std::string &text,
    const std::string &newline, std::size_t digits = address_digits)
{
	Lines split_text = split(text, newline);
	const std::vector<std::string> &lines = split_text.lines;
	if (lines.size() > line_count ||
	    (lines.size() == line_count && !split_text.rest.empty()))
		return "longer than a whole report";
	for (std::size_t i = 0; i < lines.size(); ++i) {
		std::string why = line_problem(i, lines[i], digits);
		if (!why.empty())
			return why;
	}
	// The cut line: the start of its fixed text or of an address, or the
	// whole line with the first half of a two-character line end.
	std::string cut = split_text.rest;
	if (cut.empty())
		return "";
	const std::string where = "line " + std::to_string(lines.size() + 1) +
	    ", cut short: " + shown(cut) + " ";
	bool whole = newline.size() > 1 && cut.back() == newline[0];
	if (whole)
		cut.pop_back();
	const Line &next = layout[lines.size()];
	if (next.text == nullptr) {
		if (!is_address(cut, digits))
			return where + "does not begin an address";
	} else if (whole
	        ? cut != next.text
	        : std::string(next.text).compare(0, cut.size(), cut) != 0) {
		return where + "does not begin " + shown(next.text);
	}
	return "";
}

// Where the address lines are, counted from 0.
inline std::vector<std::size_t> address_lines()
{
	std::vector<std::size_t> found;
	for (std::size_t i = 0; i < line_count; ++i)
		if (layout[i].text == nullptr)
			found.push_back(i);
	return found;
}

// The address lines of a well-formed report, as numbers, in their order;
// empty when the report is not well-formed.
inline std::vector<std::uintptr_t> addresses(
    const std::string &text, const std::string &newline)
{
	std::vector<std::uintptr_t> values;
	if (!problem(text, newline).empty())
		return values;
	std::vector<std::string> lines = split(text, newline).lines;
	for (std::size_t at : address_lines())
		values.push_back(
		    static_cast<std::uintptr_t>(address_value(lines[at])));
	return values;
}

// Why the address lines of a well-formed report do not all lie at or
// above lowest, where the platform keeps the records' stack, or "" when
// they do.  A 64-bit Linux stack lies above 4 GiB, so an address there of
// 8 digits or fewer has lost its upper half on the way to the output.
inline std::string stack_problem(const std::string &text,
    const std::string &newline, unsigned long long lowest)
{
	std::vector<std::string> lines = split(text, newline).lines;
	for (std::size_t at : address_lines()) {
		if (at < lines.size() && address_value(lines[at]) < lowest)
			return "line " + std::to_string(at + 1) + ": " +
			    shown(lines[at]) +
			    " lies below the platform's stack, which is "
			    "above " +
			    hex(lowest) + ": the address is cut";
	}
	return "";
}

// Each record's address, record 1 first; empty when the report is not
// well-formed.
inline std::vector<std::uintptr_t> records(
    const std::string &text, const std::string &newline)
{
	std::vector<std::uintptr_t> found;
	std::vector<std::uintptr_t> values = addresses(text, newline);
	if (values.empty())
		return found;
	std::vector<std::size_t> where = address_lines();
	for (int record = 1; record <= record_count; ++record) {
		for (std::size_t i = 0; i < where.size(); ++i) {
			if (layout[where[i]].record == record) {
				found.push_back(values[i]);
				break;
			}
		}
	}
	return found;
}

} // namespace report

#endif
