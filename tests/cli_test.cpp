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

// The output, line by line: its fixed text, or for an address line
// (text nullptr) the record whose address it shows, 1 to 3.
struct Line {
	const char *text;
	int record;
};

const Line layout[] = {
    {"a 2", 0},   // 1
    {"b 0", 0},   // 2
    {"2", 0},     // 3
    {nullptr, 1}, // 4
    {"", 0},      // 5
    {"a 0", 0},   // 6
    {"b 0", 0},   // 7
    {"0", 0},     // 8
    {nullptr, 2}, // 9
    {"", 0},      // 10
    {"a 0", 0},   // 11
    {"b 0", 0},   // 12
    {"0", 0},     // 13
    {nullptr, 3}, // 14
    {"", 0},      // 15
    {nullptr, 3}, // 16, fn's, from a pointer
    {nullptr, 3}, // 17, the pointer variable's
};

constexpr std::size_t line_count = sizeof layout / sizeof layout[0];
constexpr int record_count = 3;

// Where the address lines are, counted from 0.
std::vector<std::size_t> address_lines()
{
	std::vector<std::size_t> found;
	for (std::size_t i = 0; i < line_count; ++i)
		if (layout[i].text == nullptr)
			found.push_back(i);
	return found;
}

bool is_address(const std::string &line)
{
	if (line.empty() || line.size() > 2 * sizeof(void *))
		return false;
	if (line[0] == '0')
		return line == "0";
	return line.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void expect_fixed_lines(const std::vector<std::string> &lines)
{
	ASSERT_LE(lines.size(), line_count);
	for (std::size_t i = 0; i < lines.size(); ++i) {
		if (layout[i].text != nullptr)
			EXPECT_EQ(lines[i], layout[i].text) << "line " << i + 1;
		else
			EXPECT_TRUE(is_address(lines[i]))
			    << "line " << i + 1 << ": " << lines[i];
	}
}

// Every line about one record shows the same address, and no two records
// share one.
void expect_addresses_related(const std::vector<std::string> &lines)
{
	std::vector<std::size_t> where = address_lines();
	for (std::size_t i : where) {
		for (std::size_t j : where) {
			if (j <= i)
				continue;
			if (layout[i].record == layout[j].record)
				EXPECT_EQ(lines[j], lines[i])
				    << "lines " << i + 1 << " and " << j + 1
				    << " show record " << layout[i].record
				    << " at different addresses";
			else
				EXPECT_NE(lines[j], lines[i])
				    << "lines " << i + 1 << " and " << j + 1
				    << " show two records at one address";
		}
	}
}

// Checks one run's standard output against everything that must hold of it
// whatever the run: the report's exact layout and how its addresses relate.
void expect_well_formed(const std::string &out)
{
	std::vector<std::string> lines = lines_of(out);
	ASSERT_EQ(text_of(lines), out) << "a line is not ended as it should be";
	ASSERT_EQ(lines.size(), line_count) << out;
	expect_fixed_lines(lines);
	expect_addresses_related(lines);
}

// The address lines of a well-formed run, as numbers, in their order;
// empty if the run was not well-formed.
std::vector<std::uintptr_t> addresses_of(const Outcome &outcome)
{
	std::vector<std::uintptr_t> addresses;
	std::vector<std::string> lines = lines_of(outcome.out);
	if (lines.size() != line_count)
		return addresses;
	for (std::size_t line : address_lines())
		addresses.push_back(static_cast<std::uintptr_t>(
		    std::strtoull(lines[line].c_str(), nullptr, 16)));
	return addresses;
}

// Each record's address, record 1 first; empty if the run was not
// well-formed.
std::vector<std::uintptr_t> records_of(const Outcome &outcome)
{
	std::vector<std::uintptr_t> addresses = addresses_of(outcome);
	std::vector<std::uintptr_t> records;
	if (addresses.empty())
		return records;
	std::vector<std::size_t> where = address_lines();
	for (int record = 1; record <= record_count; ++record) {
		for (std::size_t i = 0; i < where.size(); ++i) {
			if (layout[where[i]].record == record) {
				records.push_back(addresses[i]);
				break;
			}
		}
	}
	return records;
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

class WriteFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(WriteFailureTest, ExitsOneWithOneDiagnosticLine)
{
	const FailureCase &c = GetParam();
	Launch launch;
	launch.out = c.out;
	launch.stderr_closed = c.stderr_closed;
	launch.sigpipe_ignored = c.sigpipe_ignored;
	SKIP_IF_UNSUPPORTED(launch);
	Outcome outcome = run(launch);

	// With standard error closed too, the diagnostic has nowhere to go;
	// the status must still say that the report was lost.
	EXPECT_TRUE(outcome.exited && outcome.status == 1)
	    << "status " << outcome.status << ", signal " << outcome.signal;
	if (!c.stderr_closed) {
		EXPECT_EQ(outcome.err,
		    text_of({std::string("record-demo: write error: ") +
		        std::strerror(c.error)}));
	}
	if (c.out == Sink::size_limited_file) {
		// What did get written is the report's beginning, cut at the
		// limit.
		EXPECT_EQ(outcome.out.size(),
		    static_cast<std::size_t>(file_size_limit));
		expect_fixed_lines(lines_of(outcome.out));
	}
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
        FailureCase{
            "DevFullWithStderrClosed", Sink::dev_full, true, false, ENOSPC}),
    case_name<FailureCase>);

TEST(BrokenPipe, EndsTheProcessBySigpipe)
{
#ifdef _WIN32
	GTEST_SKIP() << "Windows has no SIGPIPE: a write to a broken pipe just "
	                "fails, as BrokenPipeWithSigpipeIgnored checks";
#else
	Launch launch;
	launch.out = Sink::broken_pipe;
	Outcome outcome = run(launch);

	EXPECT_EQ(outcome.signal, SIGPIPE) << "status " << outcome.status;
	EXPECT_EQ(outcome.err, "");
#endif
}

// The distances from the first record to the others.
std::vector<std::uintptr_t> distances_of(
    const std::vector<std::uintptr_t> &records)
{
	std::vector<std::uintptr_t> distances;
	for (std::size_t i = 1; i < records.size(); ++i)
		distances.push_back(records[i] - records[0]);
	return distances;
}

// The records are automatic objects of one function, so they lie at fixed
// distances from each other wherever its frame happens to be.  (Records in
// static storage would too; Records.LieOnTheStack tells the two apart.)
TEST(Records, KeepTheirDistancesAndMoveWithEachRun)
{
	const std::size_t runs = 5;
	std::set<std::vector<std::uintptr_t>> distances;
	std::set<std::uintptr_t> placements;
	for (std::size_t i = 0; i < runs; ++i) {
		Outcome outcome = run({});
		std::vector<std::uintptr_t> records = records_of(outcome);
		ASSERT_EQ(records.size(), std::size_t{record_count})
		    << outcome.out;
		distances.insert(distances_of(records));
		placements.insert(records[0]);
	}
	EXPECT_EQ(distances.size(), 1U)
	    << "the distances between the records changed between runs";
	if (stack_moves_between_runs()) {
		EXPECT_EQ(placements.size(), runs)
		    << "the platform moves the stack on every run, but the "
		       "records stayed where they were";
	} else {
		std::printf("This platform keeps the stack in one place, so "
		            "only the distances were compared.\n");
	}
}

// The arguments' text is stored at the top of the stack, above main's
// frame, so arguments of another length move the frame, and the records in
// it, by another amount within a page.  Static storage keeps its place in
// the page, wherever the executable is loaded: its address modulo the page
// size is fixed when the program is linked.
TEST(Records, LieOnTheStack)
{
#ifdef _WIN32
	GTEST_SKIP() << "Windows keeps the command line off the stack, so "
	                "no argument moves main's frame";
#else
	const std::uintptr_t page = 4096;
	const std::size_t lengths[] = {0, 1024, 2048, 3072};
	std::vector<std::set<std::uintptr_t>> offsets(record_count);
	for (std::size_t length : lengths) {
		Launch launch;
		if (length > 0)
			launch.args = {std::string(length, 'x')};
		Outcome outcome = run(launch);
		std::vector<std::uintptr_t> records = records_of(outcome);
		ASSERT_EQ(records.size(), std::size_t{record_count})
		    << outcome.out;
		for (std::size_t i = 0; i < records.size(); ++i)
			offsets[i].insert(records[i] % page);
	}
	for (std::size_t i = 0; i < offsets.size(); ++i)
		EXPECT_GT(offsets[i].size(), 1U)
		    << "record " << i + 1 << " keeps its place in the page "
		    << "whatever the arguments, as static storage does";
#endif
}

// Arguments are stored above the first stack frame, so longer ones push
// the frame, and every record in it, down by their length; records that
// were not on the stack would stay put.
TEST(Records, MoveWithTheStack)
{
	Launch same_layout;
	same_layout.fixed_layout = true;
	SKIP_IF_UNSUPPORTED(same_layout);
	Launch long_args = same_layout;
	const std::size_t pushed = 65536;
	long_args.args = {std::string(pushed, 'x')};

	std::vector<std::uintptr_t> before = addresses_of(run(same_layout));
	std::vector<std::uintptr_t> again = addresses_of(run(same_layout));
	std::vector<std::uintptr_t> after = addresses_of(run(long_args));
	ASSERT_EQ(before.size(), address_lines().size());
	ASSERT_EQ(after.size(), address_lines().size());
	if (again != before)
		GTEST_SKIP() << "the stack moves even with address-space "
		                "randomisation turned off";
	for (std::size_t i = 0; i < before.size(); ++i) {
		std::uintptr_t moved = before[i] - after[i];
		EXPECT_GE(moved, pushed) << "address line " << i + 1;
		EXPECT_LT(moved, pushed + 4096) << "address line " << i + 1;
	}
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
