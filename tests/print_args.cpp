// SPDX-License-Identifier: MIT
// print_args: a stand-in for record-demo in the launchers' own test.  It
// writes each of its arguments on a line of its own, every byte as two
// hexadecimal digits, so that the test sees exactly which arguments
// arrived, blanks, quotes and backslashes included.

#include <cstdio>

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; ++i) {
		for (const char *byte = argv[i]; *byte != '\0'; ++byte)
			std::printf("%02x",
			    static_cast<unsigned int>(
			        static_cast<unsigned char>(*byte)));
		std::printf("\n");
	}
	return std::fflush(stdout) == 0 ? 0 : 1;
}
