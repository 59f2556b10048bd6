// SPDX-License-Identifier: MIT
// How record-demo ends its output, against streams that fail in each of
// the ways a real destination can: when the buffer is flushed, line by line
// as on a terminal, or only when the stream is closed.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "capture.h"
#include "output.h"
#include "text.h"

namespace {

struct StreamCase {
	const char *name;
	int write_error;    // 0: every write succeeds
	int close_error;    // 0: closing succeeds
	bool line_buffered; // each line is written at once, as on a terminal
	int reason;         // the reason the diagnostic must give; 0: success
};

std::ostream &operator<<(std::ostream &os, const StreamCase &c)
{
	return os << c.name;
}

#if defined(__GLIBC__) || defined(__wasi__)
// What finish_output must write for a reason; 0 means success.
std::string diagnostic_for(int reason)
{
	if (reason == 0)
		return "";
	return text_of({std::string("record-demo: write error: ") +
	    std::strerror(reason)});
}

// A stream destination that fails on demand and notes that it was closed.
struct Destination {
	StreamCase behaviour;
	bool closed = false;
};

ssize_t failing_write(void *cookie, const char * /*data*/, size_t size)
{
	const auto *destination = static_cast<const Destination *>(cookie);
	if (destination->behaviour.write_error == 0)
		return static_cast<ssize_t>(size);
	// glibc takes any count short of size for a failed write, and musl's
	// kind (wasi-libc) only a negative one: -1 is a failure to both.
	errno = destination->behaviour.write_error;
	return -1;
}

int failing_close(void *cookie)
{
	auto *destination = static_cast<Destination *>(cookie);
	destination->closed = true;
	if (destination->behaviour.close_error == 0)
		return 0;
	errno = destination->behaviour.close_error;
	return EOF;
}

std::FILE *open_stream(Destination *destination)
{
	cookie_io_functions_t io = {};
	io.write = failing_write;
	io.close = failing_close;
	std::FILE *stream = fopencookie(destination, "w", io);
	if (stream != nullptr && destination->behaviour.line_buffered)
		std::setvbuf(stream, nullptr, _IOLBF, 0);
	return stream;
}
#endif

std::string case_name(const testing::TestParamInfo<StreamCase> &case_info)
{
	return case_info.param.name;
}

class FinishOutputTest : public testing::TestWithParam<StreamCase> {};

TEST_P(FinishOutputTest, ReportsEveryFailureOnceAndClosesTheStream)
{
#if !defined(__GLIBC__) && !defined(__wasi__)
	GTEST_SKIP() << "a stream that fails on demand needs fopencookie, "
	                "which this C library lacks";
#else
	Destination destination = {GetParam()};
	std::FILE *stream = open_stream(&destination);
	ASSERT_NE(stream, nullptr);
	std::fputs("a 2\n", stream);

	CapturedOutput diagnostics(stderr);
	int status = finish_output(stream);
	std::string err = diagnostics.text();

	EXPECT_EQ(status, destination.behaviour.reason == 0 ? 0 : 1);
	EXPECT_EQ(err, diagnostic_for(destination.behaviour.reason));
	EXPECT_TRUE(destination.closed);
#endif
}

INSTANTIATE_TEST_SUITE_P(Streams, FinishOutputTest,
    testing::Values(StreamCase{"AllWritten", 0, 0, false, 0},
        StreamCase{"FailsAtFlush", ENOSPC, 0, false, ENOSPC},
        StreamCase{"FailedLineAlreadyWritten", EIO, 0, true, EIO},
        StreamCase{"FailsOnlyAtClose", 0, EIO, false, EIO}),
    case_name);

} // namespace
