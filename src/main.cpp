// SPDX-License-Identifier: MIT
// record-demo: builds three ST_ABC records in fixed ways and shows each
// one's fields and address, then shows the third record's address as fn
// sees it and as a pointer variable holds it.
//
// It takes no input: the command line, the environment and standard input
// are never looked at.

#include <cstdio>
#include <cstring>

#include "output.h"
#include "record.h"

int main()
{
	ST_ABC first = {};
	first.a = 2;
	report(&first);

	ST_ABC second = {10, 20};
	std::memset(&second, 0, sizeof second);
	report(&second);

	ST_ABC third = {10, 20};
	std::memset(&third, 0, sizeof third);
	report(&third);

	fn(&third);

	ST_ABC *pointer = &third;
	print_address(pointer);

	return finish_output(stdout);
}
