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

#ifdef __GLIBC__
// A stream destination that fails on demand.
ssize_t failing_write(void *cookie, const char * /*data*/, size_t size)
{
	const auto *c = static_cast<const StreamCase *>(cookie);
	if (c->write_error == 0)
		return static_cast<ssize_t>(size);
	errno = c->write_error;
	return 0;
}

int failing_close(void *cookie)
{
	const auto *c = static_cast<const StreamCase *>(cookie);
	if (c->close_error == 0)
		return 0;
	errno = c->close_error;
	return EOF;
}
#endif

std::string case_name(const testing::TestParamInfo<StreamCase> &case_info)
{
	return case_info.param.name;
}

class FinishOutputTest : public testing::TestWithParam<StreamCase> {};

TEST_P(FinishOutputTest, ReportsEveryFailureOnceAndClosesTheStream)
{
#ifndef __GLIBC__
	GTEST_SKIP() << "a stream that fails on demand needs glibc's "
	                "fopencookie";
#else
	StreamCase c = GetParam();
	cookie_io_functions_t io = {};
	io.write = failing_write;
	io.close = failing_close;
	std::FILE *stream = fopencookie(&c, "w", io);
	ASSERT_NE(stream, nullptr);
	if (c.line_buffered)
		std::setvbuf(stream, nullptr, _IOLBF, 0);
	std::fputs("a 2\n", stream);

	CapturedOutput diagnostics(stderr);
	int status = finish_output(stream);
	std::string err = diagnostics.text();

	if (c.reason == 0) {
		EXPECT_EQ(status, 0);
		EXPECT_EQ(err, "");
	} else {
		EXPECT_EQ(status, 1);
		EXPECT_EQ(err, text_of({std::string("record-demo: write error: ") +
		                   std::strerror(c.reason)}));
	}
#endif
}

INSTANTIATE_TEST_SUITE_P(Streams, FinishOutputTest,
    testing::Values(StreamCase{"AllWritten", 0, 0, false, 0},
        StreamCase{"FailsAtFlush", ENOSPC, 0, false, ENOSPC},
        StreamCase{"FailedLineAlreadyWritten", EIO, 0, true, EIO},
        StreamCase{"FailsOnlyAtClose", 0, EIO, false, EIO}),
    case_name);

} // namespace
