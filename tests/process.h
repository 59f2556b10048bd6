// SPDX-License-Identifier: MIT
// Starts record-demo as a separate process, with its standard streams,
// arguments, environment and limits set up the way a shell or another
// program could, and collects what it wrote and how it ended.

#ifndef RECORD_DEMO_TESTS_PROCESS_H
#define RECORD_DEMO_TESTS_PROCESS_H

#include <string>
#include <vector>

enum class Input {
	dev_null,  // reads give end-of-file at once
	closed,    // no standard input at all
	open_pipe, // a pipe that is never written to and never closed
};

enum class Sink {
	file,              // a regular file
	size_limited_file, // a file that may not grow past file_size_limit
	dev_full,          // every write fails with ENOSPC
	closed,            // no standard output at all
	broken_pipe,       // a pipe whose reader has already gone
	hung_up_terminal,  // a terminal whose other side has been closed
};

// Small enough that the report cannot fit, large enough for the one
// diagnostic line, which the same limit applies to.
constexpr long file_size_limit = 48;

struct Launch {
	const char *program = nullptr; // what to run; nullptr: record-demo
	std::vector<std::string> args;
	Input in = Input::dev_null;
	Sink out = Sink::file;
	bool stderr_closed = false;
	bool empty_environment = false;
	bool sigpipe_ignored = false;
	bool sigxfsz_ignored = false; // a write past the size limit then fails
	bool fixed_layout = false;    // address-space randomisation turned off
};

struct Outcome {
	bool exited = false; // false: ended by a signal, or not started
	int status = -1;     // the exit status, when it exited
	int signal = 0;      // the signal that ended it, if one did
	std::string out;     // what it wrote to standard output, if captured
	std::string err;     // what it wrote to standard error, if captured
};

// Why this platform cannot set up the launch, or nullptr when it can.
const char *unsupported(const Launch &launch);

// Why this platform starts every process with its stack at one and the
// same place, or nullptr when it places it anew for every run, so that the
// records' addresses change from run to run.
const char *why_the_stack_stays();

// Why arguments do not move record-demo's stack frame on this platform, or
// nullptr when longer arguments push it along.
const char *why_arguments_stay_off_the_stack();

// The C library's message for an errno value, as record-demo's platform
// words it.
std::string error_text(int error);

// Runs record-demo once as the launch says and waits for it to end.  A
// setup that fails is reported as a test failure.
Outcome run(const Launch &launch);

#endif
