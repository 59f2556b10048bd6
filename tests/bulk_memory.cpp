// SPDX-License-Identifier: MIT
// A module that fills memory in bulk: built with -mbulk-memory, clang
// makes this memset one memory.fill instruction.
#include <cstring>

int main()
{
	char buffer[64];
	volatile int count = 40;
	std::memset(buffer, 1, static_cast<std::size_t>(count));
	return buffer[count - 1] - 1;
}
