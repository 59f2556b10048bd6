// SPDX-License-Identifier: MIT
// error_text: writes the C library's message for the errno value named as
// its one argument (ENOSPC, ...), for tests that run on another machine
// than the one that runs record-demo and must expect record-demo's own
// wording.

#include <cstdio>
#include <cstring>

#include "error_names.h"

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	for (const ErrorName &error : error_names)
		if (std::strcmp(argv[1], error.name) == 0) {
			std::printf("%s\n", std::strerror(error.value));
			return std::fflush(stdout) == 0 ? 0 : 1;
		}
	return 2;
}
