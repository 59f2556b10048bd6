// SPDX-License-Identifier: MIT
// How record-demo ends its output: a report that did not reach its
// destination must not pass as success.

#ifndef RECORD_DEMO_OUTPUT_H
#define RECORD_DEMO_OUTPUT_H

#include <cerrno>
#include <cstdio>
#include <cstring>

// Flushes and closes the stream, and returns the exit status: 0 when all
// of the output was written, else 1 after one line on standard error that
// says why.  The buffer may hold a failure until it is flushed; on a
// terminal every line was written at once, and only the stream's error
// flag remembers a failure; some file systems report one only at close.
inline int finish_output(std::FILE *stream)
{
	bool failed = std::fflush(stream) != 0 || std::ferror(stream) != 0;
	int reason = errno;
	if (std::fclose(stream) != 0 && !failed) {
		failed = true;
		reason = errno;
	}
	if (!failed)
		return 0;
	if (reason != 0)
		std::fprintf(stderr, "record-demo: write error: %s\n",
		    std::strerror(reason));
	else
		std::fprintf(stderr, "record-demo: write error\n");
	return 1;
}

#endif
