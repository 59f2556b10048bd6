// SPDX-License-Identifier: MIT
// Points a standard stream at a temporary file for the life of the object,
// so that what the code under test writes can be compared byte for byte.

#ifndef RECORD_DEMO_TESTS_CAPTURE_H
#define RECORD_DEMO_TESTS_CAPTURE_H

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif
#ifdef __wasi__
#include <fcntl.h>
#include <wasi/api.h>
#endif

#include "temporary_file.h"
#include "text.h"

class CapturedOutput {
public:
	explicit CapturedOutput(std::FILE *stream)
	    : stream_(stream), fd_(fileno(stream))
	{
		std::fflush(stream_);
#ifdef __wasi__
		// WASI has no dup.  The stream's descriptor is moved aside
		// onto a second descriptor of the scratch file, and a third
		// one takes its number: a new descriptor gets the lowest free
		// number.  The first one reads back what was written.
		int reader = -1;
		std::string path = new_scratch_file(reader);
		if (path.empty())
			std::abort();
		file_ = fdopen(reader, "r");
		saved_ = open(path.c_str(), O_RDONLY);
		if (file_ == nullptr || saved_ < 0 ||
		    __wasi_fd_renumber(static_cast<__wasi_fd_t>(fd_),
		        static_cast<__wasi_fd_t>(saved_)) != 0 ||
		    open(path.c_str(), O_WRONLY) != fd_)
			std::abort();
		unlink(path.c_str());
#else
		saved_ = dup(fd_);
		file_ = temporary_file();
		if (saved_ < 0 || file_ == nullptr ||
		    dup2(fileno(file_), fd_) < 0)
			std::abort();
#endif
#ifdef _WIN32
		// The descriptor takes the temporary file's binary mode with
		// it; a standard stream writes text, with the platform's line
		// ends.
		_setmode(fd_, _O_TEXT);
#endif
	}

	CapturedOutput(const CapturedOutput &) = delete;
	CapturedOutput &operator=(const CapturedOutput &) = delete;

	~CapturedOutput()
	{
		restore();
		if (file_ != nullptr)
			std::fclose(file_);
	}

	// Everything written since the capture began; ends the capture.
	std::string text()
	{
		restore();
		return contents_of(file_);
	}

private:
	void restore()
	{
		if (saved_ < 0)
			return;
		std::fflush(stream_);
#ifdef __wasi__
		// Puts the stream's own descriptor back, closing the writer.
		if (__wasi_fd_renumber(static_cast<__wasi_fd_t>(saved_),
		        static_cast<__wasi_fd_t>(fd_)) != 0)
			std::abort();
#else
		dup2(saved_, fd_);
		close(saved_);
#endif
		saved_ = -1;
	}

	std::FILE *stream_;
	int fd_;
	int saved_ = -1;
	std::FILE *file_ = nullptr;
};

#endif
