// record-demo run as a user runs it: a separate process, with its standard
// streams, arguments and environment set up the way a shell could.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "text.h"

#ifndef RECORD_DEMO_PATH
#error "RECORD_DEMO_PATH must name the record-demo executable under test"
#endif

namespace {

enum class Sink {
	file,        // a regular file
	dev_full,    // every write fails with ENOSPC
	closed,      // no standard output at all
	broken_pipe, // a pipe whose reader has already gone
};

struct Launch {
	std::vector<std::string> args;
	Sink out = Sink::file;
	bool stdin_closed = false;
	bool stderr_closed = false;
	bool empty_environment = false;
	bool sigpipe_ignored = false;
};

struct Outcome {
	bool finished = false; // false: killed after hanging
	int status = 0;        // as waitpid reports it
	std::string out;
	std::string err;
};

// Waits up to ten seconds for the child, then kills it: a run that hangs
// fails its test instead of stalling the suite.
bool wait_with_deadline(pid_t pid, int *status)
{
	const timespec pause = {0, 1000000};
	for (int waited_ms = 0; waited_ms < 10000; ++waited_ms) {
		pid_t done = waitpid(pid, status, WNOHANG);
		if (done == pid)
			return true;
		if (done < 0 && errno != EINTR)
			return false;
		nanosleep(&pause, nullptr);
	}
	kill(pid, SIGKILL);
	waitpid(pid, status, 0);
	return false;
}

Outcome run(const Launch &launch)
{
	Outcome outcome;
	std::FILE *out = std::tmpfile();
	std::FILE *err = std::tmpfile();
	int dev_null = open("/dev/null", O_RDONLY | O_CLOEXEC);
	int dev_full = open("/dev/full", O_WRONLY | O_CLOEXEC);
	int pipe_ends[2] = {-1, -1};
	if (out == nullptr || err == nullptr || dev_null < 0 || dev_full < 0 ||
	    pipe2(pipe_ends, O_CLOEXEC) != 0) {
		ADD_FAILURE()
		    << "cannot set up the run: " << std::strerror(errno);
		return outcome;
	}
	close(pipe_ends[0]);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	if (launch.stdin_closed)
		posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
	else
		posix_spawn_file_actions_adddup2(
		    &actions, dev_null, STDIN_FILENO);
	switch (launch.out) {
	case Sink::file:
		posix_spawn_file_actions_adddup2(
		    &actions, fileno(out), STDOUT_FILENO);
		break;
	case Sink::dev_full:
		posix_spawn_file_actions_adddup2(
		    &actions, dev_full, STDOUT_FILENO);
		break;
	case Sink::closed:
		posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
		break;
	case Sink::broken_pipe:
		posix_spawn_file_actions_adddup2(
		    &actions, pipe_ends[1], STDOUT_FILENO);
		break;
	}
	if (launch.stderr_closed)
		posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
	else
		posix_spawn_file_actions_adddup2(
		    &actions, fileno(err), STDERR_FILENO);

	// An ignored signal stays ignored across exec, which is how a shell
	// hands one on; otherwise the child starts with the default action.
	posix_spawnattr_t attributes;
	posix_spawnattr_init(&attributes);
	sigset_t defaults;
	sigemptyset(&defaults);
	if (!launch.sigpipe_ignored)
		sigaddset(&defaults, SIGPIPE);
	posix_spawnattr_setsigdefault(&attributes, &defaults);
	posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
	struct sigaction ignore = {};
	struct sigaction previous = {};
	ignore.sa_handler = SIG_IGN;
	if (launch.sigpipe_ignored)
		sigaction(SIGPIPE, &ignore, &previous);

	std::vector<char *> argv;
	std::string program = RECORD_DEMO_PATH;
	argv.push_back(program.data());
	std::vector<std::string> args = launch.args;
	for (std::string &arg : args)
		argv.push_back(arg.data());
	argv.push_back(nullptr);
	char *no_environment[] = {nullptr};

	pid_t pid = -1;
	int spawn_error = posix_spawn(&pid, program.c_str(), &actions,
	    &attributes, argv.data(),
	    launch.empty_environment ? no_environment : environ);
	if (launch.sigpipe_ignored)
		sigaction(SIGPIPE, &previous, nullptr);
	posix_spawnattr_destroy(&attributes);
	posix_spawn_file_actions_destroy(&actions);
	close(pipe_ends[1]);
	close(dev_full);
	close(dev_null);

	if (spawn_error != 0)
		ADD_FAILURE() << "cannot start " << program << ": "
		              << std::strerror(spawn_error);
	else
		outcome.finished = wait_with_deadline(pid, &outcome.status);
	outcome.out = contents_of(out);
	outcome.err = contents_of(err);
	std::fclose(out);
	std::fclose(err);
	return outcome;
}

bool exited_with(const Outcome &outcome, int code)
{
	return outcome.finished && WIFEXITED(outcome.status) &&
	    WEXITSTATUS(outcome.status) == code;
}

// The output's fixed lines; nullptr marks an address line.
const char *const expected_lines[17] = {
    "a 2",
    "b 0",
    "2",
    nullptr,
    "",
    "a 0",
    "b 0",
    "0",
    nullptr,
    "",
    "a 0",
    "b 0",
    "0",
    nullptr,
    "",
    nullptr,
    nullptr,
};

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
	for (std::size_t i = 0; i < lines.size(); ++i) {
		if (expected_lines[i] != nullptr)
			EXPECT_EQ(lines[i], expected_lines[i])
			    << "line " << i + 1;
		else
			EXPECT_TRUE(is_address(lines[i]))
			    << "line " << i + 1 << ": " << lines[i];
	}
}

void expect_addresses_related(const std::vector<std::string> &lines)
{
	const std::string &third = lines[13];
	EXPECT_EQ(lines[15], third) << "fn shows another address";
	EXPECT_EQ(lines[16], third) << "the pointer holds another address";
	std::set<std::string> records = {lines[3], lines[8], lines[13]};
	EXPECT_EQ(records.size(), 3U) << "two records share an address";
}

// Checks one run's standard output against everything that must hold of it
// whatever the run: the report's exact layout and how its addresses relate.
void expect_well_formed(const std::string &out)
{
	ASSERT_FALSE(out.empty());
	ASSERT_EQ(out.back(), '\n') << "the last line has no newline";
	std::vector<std::string> lines = lines_of(out);
	ASSERT_EQ(lines.size(), 17U) << out;
	expect_fixed_lines(lines);
	expect_addresses_related(lines);
}

TEST(Run, WritesTheSeventeenLineReportAndSucceeds)
{
	Outcome outcome = run({});
	EXPECT_TRUE(exited_with(outcome, 0));
	EXPECT_EQ(outcome.err, "");
	expect_well_formed(outcome.out);
}

struct ArgumentsCase {
	const char *name;
	std::vector<std::string> args;
};

class ArgumentsTest : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(ArgumentsTest, ChangeNothing)
{
	Launch launch;
	launch.args = GetParam().args;
	Outcome outcome = run(launch);
	EXPECT_TRUE(exited_with(outcome, 0));
	EXPECT_EQ(outcome.err, "");
	expect_well_formed(outcome.out);
}

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case> &case_info)
{
	return case_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ArgumentsTest,
    testing::Values(ArgumentsCase{"Help", {"--help"}},
        ArgumentsCase{"Version", {"--version"}}, ArgumentsCase{"Dash", {"-"}},
        ArgumentsCase{"EmptySpacedAndFormatLike", {"", "two words", "%x%n%s"}},
        ArgumentsCase{"TenThousand", std::vector<std::string>(10000, "arg")}),
    case_name<ArgumentsCase>);

struct SetupCase {
	const char *name;
	Launch launch;
};

class SetupTest : public testing::TestWithParam<SetupCase> {};

TEST_P(SetupTest, LeavesTheReportAsItIs)
{
	Outcome outcome = run(GetParam().launch);
	EXPECT_TRUE(exited_with(outcome, 0));
	EXPECT_EQ(outcome.err, "");
	expect_well_formed(outcome.out);
}

// A plain run with one of its setup flags turned on.
Launch with(bool Launch::*flag)
{
	Launch launch;
	launch.*flag = true;
	return launch;
}

INSTANTIATE_TEST_SUITE_P(Streams, SetupTest,
    testing::Values(SetupCase{"StdinClosed", with(&Launch::stdin_closed)},
        SetupCase{"StderrClosed", with(&Launch::stderr_closed)},
        SetupCase{"EmptyEnvironment", with(&Launch::empty_environment)}),
    case_name<SetupCase>);

struct FailureCase {
	const char *name;
	Sink out;
	bool stderr_closed;
	bool sigpipe_ignored;
	int error; // the reason the diagnostic must give
};

class WriteFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(WriteFailureTest, ExitsOneWithOneDiagnosticLine)
{
	const FailureCase &c = GetParam();
	Launch launch;
	launch.out = c.out;
	launch.stderr_closed = c.stderr_closed;
	launch.sigpipe_ignored = c.sigpipe_ignored;
	Outcome outcome = run(launch);

	ASSERT_TRUE(outcome.finished) << "the run hung";
	EXPECT_TRUE(exited_with(outcome, 1))
	    << "wait status " << outcome.status;
	std::string diagnostic = c.stderr_closed
	    ? std::string()
	    : std::string("record-demo: write error: ") +
	        std::strerror(c.error) + "\n";
	EXPECT_EQ(outcome.err, diagnostic);
}

INSTANTIATE_TEST_SUITE_P(Outputs, WriteFailureTest,
    testing::Values(
        FailureCase{"DevFull", Sink::dev_full, false, false, ENOSPC},
        FailureCase{"StdoutClosed", Sink::closed, false, false, EBADF},
        FailureCase{"BrokenPipeWithSigpipeIgnored", Sink::broken_pipe, false,
            true, EPIPE},
        FailureCase{
            "DevFullWithStderrClosed", Sink::dev_full, true, false, ENOSPC}),
    case_name<FailureCase>);

TEST(BrokenPipe, EndsTheProcessBySigpipe)
{
	Launch launch;
	launch.out = Sink::broken_pipe;
	Outcome outcome = run(launch);

	ASSERT_TRUE(outcome.finished) << "the run hung";
	EXPECT_TRUE(
	    WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGPIPE)
	    << "wait status " << outcome.status;
	EXPECT_EQ(outcome.err, "");
}

TEST(Run, ThousandBackToBackRunsAreAllWellFormed)
{
	for (int i = 0; i < 1000; ++i) {
		Outcome outcome = run({});
		ASSERT_TRUE(exited_with(outcome, 0)) << "run " << i;
		ASSERT_EQ(outcome.err, "") << "run " << i;
		expect_well_formed(outcome.out);
		if (HasFailure())
			FAIL() << "run " << i;
	}
}

} // namespace
