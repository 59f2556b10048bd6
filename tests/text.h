// Reading back what record-demo wrote, for the tests.

#ifndef RECORD_DEMO_TESTS_TEXT_H
#define RECORD_DEMO_TESTS_TEXT_H

#include <cstdio>
#include <string>
#include <vector>

// Everything in a file, from its start.
inline std::string contents_of(std::FILE *file)
{
	std::string text;
	std::rewind(file);
	for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
		text.push_back(static_cast<char>(c));
	return text;
}

// The newline-terminated lines of a text, without their newlines; anything
// after the last newline is not a line and is left out.
inline std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::string::size_type start = 0;
	for (auto end = text.find('\n'); end != std::string::npos;
	     end = text.find('\n', start)) {
		lines.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	return lines;
}

#endif
