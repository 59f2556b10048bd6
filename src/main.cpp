// record-demo: builds three ST_ABC records in fixed ways and shows each
// one's fields and address, then shows the third record's address as fn
// sees it and as a pointer variable holds it.
//
// It takes no input: the command line, the environment and standard input
// are never looked at.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "record.h"

// Output is buffered, so a write that fails may only show when the buffer
// is flushed.  Flush it now, while a failure can still change the exit
// status, and say why it failed.
static int finish_output()
{
	if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
		return 0;
	if (errno != 0)
		std::fprintf(stderr, "record-demo: write error: %s\n",
		    std::strerror(errno));
	else
		std::fprintf(stderr, "record-demo: write error\n");
	return 1;
}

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

	return finish_output();
}
