// SPDX-License-Identifier: MIT
// record-demo run as a user runs it: a separate process, with its standard
// streams, arguments, environment and limits set up the way a shell could.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include "process.h"
#include "report.h"
#include "text.h"

#ifndef RECORD_DEMO_BACK_TO_BACK_RUNS
#define RECORD_DEMO_BACK_TO_BACK_RUNS 1000
#endif

namespace {

#define SKIP_IF_UNSUPPORTED(launch)                                            \
	do {                                                                   \
		if (const char *why = unsupported(launch))                     \
			GTEST_SKIP() << why;                                   \
	} while (false)

// Checks one run's standard output against everything that must hold of it
// whatever the run: the report's exact lines and how its addresses relate.
void expect_well_formed(const std::string &out)
{
	EXPECT_EQ(report::problem(out, newline), "") << out;
}

// Prints what this run found out about the platform, where what it
// checked held: the documents say it for each platform, and
// tools/generate --check reads each suite's findings off its results.
void found(const char *fact, const std::string &value)
{
	if (!testing::Test::HasFailure())
		std::printf("fact %s: %s\n", fact, value.c_str());
}

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case> &case_info)
{
	return case_info.param.name;
}

struct CompleteCase {
	const char *name;
	Launch launch;
};

std::ostream &operator<<(std::ostream &os, const CompleteCase &c)
{
	return os << c.name;
}

class CompleteRunTest : public testing::TestWithParam<CompleteCase> {};

TEST_P(CompleteRunTest, WritesTheWholeReportAndSucceeds)
{
	const Launch &launch = GetParam().launch;
	SKIP_IF_UNSUPPORTED(launch);
	Outcome outcome = run(launch);
	EXPECT_TRUE(outcome.exited && outcome.status == 0)
	    << "status " << outcome.status << ", signal " << outcome.signal;
	EXPECT_EQ(outcome.err, "");
	expect_well_formed(outcome.out);
	// Its lines ended the way the platform's text streams end them.
	if (std::string(GetParam().name) == "Plain")
		found("line-ends",
		    std::string(newline) == "\r\n" ? "CRLF" : "LF");
}

Launch with_args(std::vector<std::string> args)
{
	Launch launch;
	launch.args = std::move(args);
	return launch;
}

Launch with_input(Input in)
{
	Launch launch;
	launch.in = in;
	return launch;
}

// A plain run with one of its setup flags turned on.
Launch with(bool Launch::*flag)
{
	Launch launch;
	launch.*flag = true;
	return launch;
}

INSTANTIATE_TEST_SUITE_P(Launches, CompleteRunTest,
    testing::Values(CompleteCase{"Plain", Launch{}},
        CompleteCase{"Help", with_args({"--help"})},
        CompleteCase{"Version", with_args({"--version"})},
        CompleteCase{"Dash", with_args({"-"})},
        CompleteCase{
            "EmptySpacedAndFormatLike", with_args({"", "two words", "%x%n%s"})},
        CompleteCase{"TenThousandArguments",
            with_args(std::vector<std::string>(10000, "arg"))},
        CompleteCase{"StdinClosed", with_input(Input::closed)},
        // Never written and never closed: a program that read its input
        // would wait here for ever instead of finishing.
        CompleteCase{"StdinAnOpenPipe", with_input(Input::open_pipe)},
        CompleteCase{"StderrClosed", with(&Launch::stderr_closed)},
        CompleteCase{"EmptyEnvironment", with(&Launch::empty_environment)}),
    case_name<CompleteCase>);

// Windows fails a write to a pipe with no reader with ERROR_NO_DATA, which
// its C run time reports as EINVAL.
#ifdef _WIN32
constexpr int broken_pipe_error = EINVAL;
#else
constexpr int broken_pipe_error = EPIPE;
#endif

struct FailureCase {
	const char *name;
	Sink out;
	bool stderr_closed;
	bool sigpipe_ignored;
	int error; // the reason the diagnostic must give
};

std::ostream &operator<<(std::ostream &os, const FailureCase &c)
{
	return os << c.name;
}

// What did get written to a file with a size limit is the report's
// beginning, cut at the limit: record-demo itself ran, and wrote until it
// could not.
void expect_cut_report(const std::string &out)
{
	EXPECT_EQ(out.size(), static_cast<std::size_t>(file_size_limit));
	EXPECT_EQ(report::prefix_problem(out, newline), "") << out;
}

class WriteFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(WriteFailureTest, ExitsOneWithOneDiagnosticLine)
{
	const FailureCase &c = GetParam();
	Launch launch;
	launch.out = c.out;
	launch.stderr_closed = c.stderr_closed;
	launch.sigpipe_ignored = c.sigpipe_ignored;
	launch.sigxfsz_ignored = true;
	SKIP_IF_UNSUPPORTED(launch);
	Outcome outcome = run(launch);

	// With standard error closed too, the diagnostic has nowhere to go;
	// the status must still say that the report was lost.
	EXPECT_TRUE(outcome.exited && outcome.status == 1)
	    << "status " << outcome.status << ", signal " << outcome.signal;
	if (!c.stderr_closed) {
		EXPECT_EQ(outcome.err,
		    text_of({std::string("record-demo: write error: ") +
		        error_text(c.error)}));
	}
	if (c.out == Sink::size_limited_file)
		expect_cut_report(outcome.out);
	if (c.out == Sink::broken_pipe)
		found("broken-pipe-error", error_text(c.error));
}

INSTANTIATE_TEST_SUITE_P(Outputs, WriteFailureTest,
    testing::Values(
        FailureCase{"DevFull", Sink::dev_full, false, false, ENOSPC},
        FailureCase{
            "FileSizeLimit", Sink::size_limited_file, false, false, EFBIG},
        FailureCase{"StdoutClosed", Sink::closed, false, false, EBADF},
        FailureCase{"BrokenPipeWithSigpipeIgnored", Sink::broken_pipe, false,
            true, broken_pipe_error},
        FailureCase{
            "HungUpTerminal", Sink::hung_up_terminal, false, false, EIO},
        // The cut report shows that the program ran, which the status
        // alone cannot: an emulator that cannot start it exits 1 too.
        FailureCase{"FileSizeLimitWithStderrClosed", Sink::size_limited_file,
            true, false, EFBIG}),
    case_name<FailureCase>);

// A destination that ends the process with a signal, as a shell leaves it
// set up: the process must end by that signal, and the launcher must tell
// a death by a signal from an exit.
struct SignalCase {
	const char *name;
	Sink out;
	int signal;
};

std::ostream &operator<<(std::ostream &os, const SignalCase &c)
{
	return os << c.name;
}

class KilledBySignalTest : public testing::TestWithParam<SignalCase> {};

TEST_P(KilledBySignalTest, EndsTheProcessBySignal)
{
	if (target::why_no_death_by_signal != nullptr)
		GTEST_SKIP() << target::why_no_death_by_signal;
#ifdef _WIN32
	GTEST_SKIP() << "Windows has no signals that end a process; a write "
	                "to a broken pipe just fails, as "
	                "BrokenPipeWithSigpipeIgnored checks";
#else
	const SignalCase &c = GetParam();
	Launch launch;
	launch.out = c.out;
	Outcome outcome = run(launch);

	EXPECT_FALSE(outcome.exited)
	    << "a death by signal " << c.signal << " read as an exit with "
	    << "status " << outcome.status;
	EXPECT_EQ(outcome.signal, c.signal) << "status " << outcome.status;
	EXPECT_EQ(outcome.err, "");
	if (c.out == Sink::broken_pipe)
		found("broken-pipe", "SIGPIPE");
#endif
}

#ifndef _WIN32
INSTANTIATE_TEST_SUITE_P(Outputs, KilledBySignalTest,
    testing::Values(SignalCase{"BrokenPipe", Sink::broken_pipe, SIGPIPE},
        SignalCase{"FileSizeLimit", Sink::size_limited_file, SIGXFSZ}),
    case_name<SignalCase>);
#else
INSTANTIATE_TEST_SUITE_P(Outputs, KilledBySignalTest,
    testing::Values(SignalCase{"BrokenPipe", Sink::broken_pipe, 0}),
    case_name<SignalCase>);
#endif

// The distances from the first record to the others.
std::vector<std::uintptr_t> distances_of(
    const std::vector<std::uintptr_t> &records)
{
	std::vector<std::uintptr_t> distances;
	for (std::size_t i = 1; i < records.size(); ++i)
		distances.push_back(records[i] - records[0]);
	return distances;
}

// Each record's address in one run; a run that is not well-formed fails.
std::vector<std::uintptr_t> records_of(const Launch &launch)
{
	Outcome outcome = run(launch);
	std::vector<std::uintptr_t> records =
	    report::records(outcome.out, newline);
	EXPECT_EQ(records.size(), std::size_t{report::record_count})
	    << "not a well-formed report: " << outcome.out;
	return records;
}

constexpr std::size_t placement_runs = 5;

// The records are automatic objects of one function, so they lie at fixed
// distances from each other wherever its frame happens to be.  (Records in
// static storage would too; Records.LieOnTheStack tells the two apart.)
TEST(Records, KeepTheirDistances)
{
	std::set<std::vector<std::uintptr_t>> distances;
	for (std::size_t i = 0; i < placement_runs; ++i) {
		std::vector<std::uintptr_t> records = records_of({});
		ASSERT_FALSE(HasFailure());
		distances.insert(distances_of(records));
	}
	EXPECT_EQ(distances.size(), 1U)
	    << "the distances between the records changed between runs";
}

TEST(Records, MoveWithEachRun)
{
	if (const char *why = why_the_stack_stays())
		GTEST_SKIP() << why;
	std::set<std::uintptr_t> placements;
	for (std::size_t i = 0; i < placement_runs; ++i) {
		std::vector<std::uintptr_t> records = records_of({});
		ASSERT_FALSE(HasFailure());
		placements.insert(records[0]);
	}
	EXPECT_EQ(placements.size(), placement_runs)
	    << "the platform moves the stack on every run, but the records "
	       "stayed where they were";
}

// The arguments' text is stored at the far end of the stack, beyond
// main's frame, so arguments of another length move the frame, and the
// records in it, by another amount within a page.  Static storage keeps
// its place in the page, wherever the executable is loaded: its address
// modulo the page size is fixed when the program is linked.
TEST(Records, LieOnTheStack)
{
	if (const char *why = why_arguments_stay_off_the_stack())
		GTEST_SKIP() << why;
	const std::uintptr_t page = 4096;
	const std::size_t lengths[] = {0, 1024, 2048, 3072};
	std::vector<std::set<std::uintptr_t>> offsets(report::record_count);
	for (std::size_t length : lengths) {
		Launch launch;
		if (length > 0)
			launch.args = {std::string(length, 'x')};
		std::vector<std::uintptr_t> records = records_of(launch);
		ASSERT_FALSE(HasFailure());
		for (std::size_t i = 0; i < records.size(); ++i)
			offsets[i].insert(records[i] % page);
	}
	for (std::size_t i = 0; i < offsets.size(); ++i)
		EXPECT_GT(offsets[i].size(), 1U)
		    << "record " << i + 1 << " keeps its place in the page "
		    << "whatever the arguments, as static storage does";
}

// Whether this machine's stack grows towards lower addresses, found out
// from two frames of this very process, which runs where record-demo runs:
// a called function's frame lies below its caller's where the stack grows
// down, as on most machines, and above it where it grows up, as on hppa.
[[gnu::noinline]] bool lies_below(std::uintptr_t caller_local)
{
	volatile char here = 0;
	return reinterpret_cast<std::uintptr_t>(&here) < caller_local;
}

bool stack_grows_down()
{
	volatile char here = 0;
	return lies_below(reinterpret_cast<std::uintptr_t>(&here));
}

// Every address moved the way the stack grows by at least pushed bytes,
// and by less than a page more.
void expect_moved_by(const std::vector<std::uintptr_t> &before,
    const std::vector<std::uintptr_t> &after, std::uintptr_t pushed)
{
	const bool down = stack_grows_down();
	const char *way = down ? "down" : "up";
	for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
		std::uintptr_t moved =
		    down ? before[i] - after[i] : after[i] - before[i];
		EXPECT_GE(moved, pushed) << "address line " << i + 1
		                         << ", on a stack that grows " << way;
		EXPECT_LT(moved, pushed + 4096)
		    << "address line " << i + 1 << ", on a stack that grows "
		    << way;
	}
}

// The records move with the stack.  Where arguments are stored on it,
// beyond the first stack frame, longer ones push the frame, and every
// record in it, along by their length, the way the stack grows; records
// that were not on the stack would stay put.  Where the platform keeps
// arguments off the stack, no argument moves the records, which shows
// where the stack itself keeps its place from run to run.
TEST(Records, MoveWithTheStack)
{
	const char *off_stack = why_arguments_stay_off_the_stack();
	Launch same_layout;
	if (off_stack == nullptr)
		same_layout.fixed_layout = true;
	else if (why_the_stack_stays() == nullptr)
		GTEST_SKIP()
		    << off_stack
		    << "; but here the stack moves from run to run, "
		       "which hides whether arguments move the records";
	SKIP_IF_UNSUPPORTED(same_layout);
	Launch long_args = same_layout;
	// Within the 32,767 characters of a Windows command line.
	const std::size_t pushed = off_stack != nullptr ? 16384 : 65536;
	long_args.args = {std::string(pushed, 'x')};

	std::vector<std::uintptr_t> before =
	    report::addresses(run(same_layout).out, newline);
	std::vector<std::uintptr_t> again =
	    report::addresses(run(same_layout).out, newline);
	std::vector<std::uintptr_t> after =
	    report::addresses(run(long_args).out, newline);
	ASSERT_EQ(before.size(), report::address_lines().size());
	ASSERT_EQ(after.size(), report::address_lines().size());
	if (again != before)
		GTEST_SKIP() << "the stack moves even with address-space "
		                "randomisation turned off";
	if (off_stack != nullptr) {
		EXPECT_EQ(after, before)
		    << off_stack << ", yet an argument of " << pushed
		    << " characters moved the records";
		found("arguments", "stay");
		return;
	}
	expect_moved_by(before, after, pushed);
	found("arguments", stack_grows_down() ? "move down" : "move up");
}

#ifndef _WIN32
// With SIGCHLD ignored, the system reaps every child as it ends, so no wait
// can return it and nothing is known of how it ended.
Outcome run_with_sigchld_ignored()
{
	struct sigaction ignored = {};
	ignored.sa_handler = SIG_IGN;
	struct sigaction saved = {};
	sigaction(SIGCHLD, &ignored, &saved);
	Outcome outcome = run({});
	sigaction(SIGCHLD, &saved, nullptr);
	return outcome;
}
#endif

TEST(Launcher, FailsTheRunWhenTheWaitCannotReturnTheChild)
{
#ifdef _WIN32
	GTEST_SKIP() << "Windows has no SIGCHLD, and its wait is on the "
	                "process handle itself";
#else
	static Outcome outcome;
	EXPECT_NONFATAL_FAILURE(
	    outcome = run_with_sigchld_ignored(), "cannot wait for");
	EXPECT_FALSE(outcome.exited)
	    << "an unknown end read as an exit with status " << outcome.status;
#endif
}

// Each byte of an argument as two hexadecimal digits, as print_args
// writes it.
std::string hex_of(const std::string &arg)
{
	static const char digits[] = "0123456789abcdef";
	std::string hex;
	for (char c : arg) {
		auto byte = static_cast<unsigned char>(c);
		hex.push_back(digits[byte / 16]);
		hex.push_back(digits[byte % 16]);
	}
	return hex;
}

// The launchers must hand over every argument as it is: on Windows that
// takes quoting a command line, which the child's C run time then splits.
TEST(Launcher, HandsOverEveryArgumentExactly)
{
	const std::vector<std::string> args = {"plain", "", "two words",
	    "tab\there", "\"quoted\"", "in\"side", "back\\slash", "trailing\\",
	    "\\\"", "two\\\\\"", "trailing space ", "%x%n%s", "-", "--help"};
	Launch launch;
	launch.program = RECORD_DEMO_PRINT_ARGS_PATH;
	launch.args = args;
	Outcome outcome = run(launch);

	EXPECT_TRUE(outcome.exited && outcome.status == 0)
	    << "status " << outcome.status << ", signal " << outcome.signal;
	std::vector<std::string> expected;
	expected.reserve(args.size());
	for (const std::string &arg : args)
		expected.push_back(hex_of(arg));
	EXPECT_EQ(outcome.out, text_of(expected));
}

TEST(Run, BackToBackRunsAreAllWellFormed)
{
	for (int i = 0; i < RECORD_DEMO_BACK_TO_BACK_RUNS; ++i) {
		Outcome outcome = run({});
		ASSERT_TRUE(outcome.exited && outcome.status == 0)
		    << "run " << i;
		ASSERT_EQ(outcome.err, "") << "run " << i;
		expect_well_formed(outcome.out);
		if (HasFailure())
			FAIL() << "run " << i;
	}
}

} // namespace
