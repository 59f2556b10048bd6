// SPDX-License-Identifier: MIT
// Reading back what record-demo wrote, for the tests.

#ifndef RECORD_DEMO_TESTS_TEXT_H
#define RECORD_DEMO_TESTS_TEXT_H

#include <cstdio>
#include <string>
#include <vector>

// How a text stream ends a line on this platform: Windows writes a
// carriage return before each newline.
#ifdef _WIN32
constexpr const char *newline = "\r\n";
#else
constexpr const char *newline = "\n";
#endif

// Everything in a file, from its start.
inline std::string contents_of(std::FILE *file)
{
	std::string text;
	std::rewind(file);
	for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
		text.push_back(static_cast<char>(c));
	return text;
}

// The lines of a text, without their line ends; anything after the last
// line end is not a line and is left out.
inline std::vector<std::string> lines_of(const std::string &text)
{
	const std::string end_of_line = newline;
	std::vector<std::string> lines;
	std::string::size_type start = 0;
	for (auto end = text.find(end_of_line); end != std::string::npos;
	     end = text.find(end_of_line, start)) {
		lines.push_back(text.substr(start, end - start));
		start = end + end_of_line.size();
	}
	return lines;
}

// The same lines joined as a text stream on this platform writes them.
inline std::string text_of(const std::vector<std::string> &lines)
{
	std::string text;
	for (const std::string &line : lines)
		text += line + newline;
	return text;
}

#endif
