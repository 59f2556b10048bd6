// SPDX-License-Identifier: MIT
// well_formed: checks that a file holds exactly one well-formed record-demo
// report, as report.h defines it, and says what is wrong when it does not.
//
//   usage: well_formed [--crlf] [--address-bits 32|64] [--stack-above HEX] FILE
//
// With --crlf every line must end in a carriage return and a newline, as a
// Windows text stream writes it; without, in a newline alone.  Addresses
// may be as wide as this build's pointers, or as --address-bits says, and
// with --stack-above none may lie below HEX, where the platform under test
// keeps its stack.
// Exits 0 when the report is well-formed, 1 when it is not, 2 when the
// file cannot be read or the usage is wrong.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report.h"

namespace {

int usage()
{
	std::fprintf(stderr,
	    "usage: well_formed [--crlf] [--address-bits 32|64] "
	    "[--stack-above HEX] FILE\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	std::string newline = "\n";
	std::size_t digits = report::address_digits;
	unsigned long long lowest = 0;
	int i = 1;
	for (; i < argc && argv[i][0] == '-'; ++i) {
		if (std::strcmp(argv[i], "--crlf") == 0) {
			newline = "\r\n";
		} else if (std::strcmp(argv[i], "--address-bits") == 0 &&
		    i + 1 < argc) {
			++i;
			if (std::strcmp(argv[i], "32") == 0)
				digits = 8;
			else if (std::strcmp(argv[i], "64") == 0)
				digits = 16;
			else
				return usage();
		} else if (std::strcmp(argv[i], "--stack-above") == 0 &&
		    i + 1 < argc) {
			++i;
			char *end = nullptr;
			errno = 0;
			lowest = std::strtoull(argv[i], &end, 16);
			if (errno != 0 || end == argv[i] || *end != '\0')
				return usage();
		} else {
			return usage();
		}
	}
	if (i + 1 != argc)
		return usage();
	const char *path = argv[i];

	std::FILE *file = std::fopen(path, "rb");
	if (file == nullptr) {
		std::fprintf(stderr, "well_formed: %s: %s\n", path,
		    std::strerror(errno));
		return 2;
	}
	std::string text;
	char buffer[4096];
	std::size_t got = 0;
	while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
		text.append(buffer, got);
	bool failed = std::ferror(file) != 0;
	std::fclose(file);
	if (failed) {
		std::fprintf(stderr, "well_formed: %s: cannot be read\n", path);
		return 2;
	}

	std::string why = report::problem(text, newline, digits);
	if (why.empty())
		why = report::stack_problem(text, newline, lowest);
	if (why.empty())
		return 0;
	std::fprintf(stderr, "well_formed: %s: %s\n", path, why.c_str());
	return 1;
}
