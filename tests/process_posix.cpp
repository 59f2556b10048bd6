// SPDX-License-Identifier: MIT
// record-demo started by posix_spawn.  What posix_spawn cannot give the
// child directly (an ignored signal, a file-size limit, a fixed address
// layout) this process takes on itself for the moment of the spawn, and
// the child inherits it.  (fork would be simpler, but under qemu-i386 the
// child of a fork hangs.)

#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/personality.h>
#endif

#include "error_names.h"
#include "target.h"
#include "temporary_file.h"
#include "text.h"

#ifndef RECORD_DEMO_PATH
#error "RECORD_DEMO_PATH must name the record-demo executable under test"
#endif

// For a cross build, the emulator command that runs a target executable
// here, as a list of string literals each followed by a comma.
#ifndef RECORD_DEMO_EMULATOR
#define RECORD_DEMO_EMULATOR
#endif

namespace {

// There is no binfmt_misc to start a foreign executable directly, so a
// cross build starts it through its emulator.
const char *const emulator[] = {RECORD_DEMO_EMULATOR nullptr};

// Descriptors that the child is given as its standard streams; -1 leaves
// the stream closed.  Everything that run opens is close-on-exec, the
// capture files included, so the child keeps only what dup2 hands it.
struct Streams {
	int in = -1;
	int out = -1;
	int err = -1;
	int writer = -1; // the write end of an input pipe, held open
	std::vector<int> opened;

	Streams() = default;
	Streams(const Streams &) = delete;
	Streams &operator=(const Streams &) = delete;

	~Streams()
	{
		for (int fd : opened)
			close(fd);
	}

	int keep(int fd)
	{
		if (fd >= 0)
			opened.push_back(fd);
		return fd;
	}
};

// A terminal whose master side is already closed: every write to it fails
// with EIO, as when the terminal window of a running command goes away.
int hung_up_terminal()
{
	int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (master < 0)
		return -1;
	int slave = -1;
	const char *name = nullptr;
	if (grantpt(master) == 0 && unlockpt(master) == 0 &&
	    (name = ptsname(master)) != nullptr)
		slave = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
	close(master);
	return slave;
}

// Why no pseudo-terminal can be had here, or nullptr where one can: a
// container or a chroot often has /dev/ptmx but no devpts mounted on
// /dev/pts behind it.
const char *why_no_terminal()
{
	int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (master >= 0) {
		close(master);
		return nullptr;
	}
	const int error = errno;
	static std::string why;
	why = "this system gives no pseudo-terminal (posix_openpt: ";
	why += std::strerror(error);
	why += "), as in a container or chroot without devpts on /dev/pts";
	return why.c_str();
}

bool set_up(
    const Launch &launch, std::FILE *out, std::FILE *err, Streams &streams)
{
	int pipe_ends[2] = {-1, -1};
	switch (launch.in) {
	case Input::dev_null:
		streams.in =
		    streams.keep(open("/dev/null", O_RDONLY | O_CLOEXEC));
		if (streams.in < 0)
			return false;
		break;
	case Input::closed:
		break;
	case Input::open_pipe:
		if (pipe2(pipe_ends, O_CLOEXEC) != 0)
			return false;
		streams.in = streams.keep(pipe_ends[0]);
		streams.writer = streams.keep(pipe_ends[1]);
		break;
	}

	switch (launch.out) {
	case Sink::file:
	case Sink::size_limited_file:
		streams.out = fileno(out);
		break;
	case Sink::dev_full:
		streams.out =
		    streams.keep(open("/dev/full", O_WRONLY | O_CLOEXEC));
		break;
	case Sink::closed:
		break;
	case Sink::broken_pipe:
		if (pipe2(pipe_ends, O_CLOEXEC) != 0)
			return false;
		close(pipe_ends[0]);
		streams.out = streams.keep(pipe_ends[1]);
		break;
	case Sink::hung_up_terminal:
		streams.out = streams.keep(hung_up_terminal());
		break;
	}
	if (streams.out < 0 && launch.out != Sink::closed)
		return false;
	if (!launch.stderr_closed)
		streams.err = fileno(err);
	return true;
}

// The settings a child inherits, taken on by this process from its
// construction to its destruction, which must span the spawn.
class InheritedSettings {
public:
	explicit InheritedSettings(const Launch &launch)
	{
		// An ignored signal stays ignored across exec, which is how a
		// shell hands one on.
		if (launch.sigpipe_ignored)
			ignore(SIGPIPE, &saved_sigpipe_);
		// Ignored, SIGXFSZ lets a write past the size limit fail
		// with EFBIG instead of ending the process.
		if (launch.sigxfsz_ignored)
			ignore(SIGXFSZ, &saved_sigxfsz_);
		if (launch.out == Sink::size_limited_file) {
			getrlimit(RLIMIT_FSIZE, &saved_limit_);
			rlimit limit = saved_limit_;
			limit.rlim_cur = static_cast<rlim_t>(file_size_limit);
			limited_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
		}
#ifdef __linux__
		if (launch.fixed_layout) {
			saved_personality_ = personality(0xffffffff);
			personality(
			    static_cast<unsigned long>(saved_personality_) |
			    ADDR_NO_RANDOMIZE);
		}
#endif
	}

	InheritedSettings(const InheritedSettings &) = delete;
	InheritedSettings &operator=(const InheritedSettings &) = delete;

	~InheritedSettings()
	{
#ifdef __linux__
		if (saved_personality_ != -1)
			personality(
			    static_cast<unsigned long>(saved_personality_));
#endif
		if (limited_)
			setrlimit(RLIMIT_FSIZE, &saved_limit_);
		restore(SIGXFSZ, saved_sigxfsz_);
		restore(SIGPIPE, saved_sigpipe_);
	}

private:
	struct Saved {
		bool taken = false;
		struct sigaction action = {};
	};

	static void ignore(int signal_number, Saved *saved)
	{
		struct sigaction ignored = {};
		ignored.sa_handler = SIG_IGN;
		saved->taken =
		    sigaction(signal_number, &ignored, &saved->action) == 0;
	}

	static void restore(int signal_number, const Saved &saved)
	{
		if (saved.taken)
			sigaction(signal_number, &saved.action, nullptr);
	}

	Saved saved_sigpipe_;
	Saved saved_sigxfsz_;
	rlimit saved_limit_ = {};
	bool limited_ = false;
	int saved_personality_ = -1;
};

// Hands the child its standard streams; -1 leaves a stream closed.
void give_streams(posix_spawn_file_actions_t *actions, const Streams &streams)
{
	const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
	const int sources[] = {streams.in, streams.out, streams.err};
	for (int i = 0; i < 3; ++i) {
		if (sources[i] < 0)
			posix_spawn_file_actions_addclose(actions, targets[i]);
		else
			posix_spawn_file_actions_adddup2(
			    actions, sources[i], targets[i]);
	}
}

} // namespace

const char *unsupported(const Launch &launch)
{
#ifndef __linux__
	if (launch.fixed_layout)
		return "turning off address-space randomisation for one "
		       "process needs Linux's personality(2)";
#endif
	if (launch.out == Sink::closed &&
	    target::why_no_closed_stdout != nullptr)
		return target::why_no_closed_stdout;
	if (launch.out == Sink::hung_up_terminal)
		return why_no_terminal();
	return nullptr;
}

const char *why_the_stack_stays()
{
	if (target::why_stack_stays != nullptr)
		return target::why_stack_stays;
#ifdef __linux__
	if (emulator[0] != nullptr)
		return "the emulator places the stack of the program it runs "
		       "itself, at the same address in every run";
	if ((personality(0xffffffff) & ADDR_NO_RANDOMIZE) != 0)
		return "address-space randomisation is turned off for this "
		       "process and its children (personality "
		       "ADDR_NO_RANDOMIZE)";
	std::ifstream setting("/proc/sys/kernel/randomize_va_space");
	int level = 0;
	if (!(setting >> level))
		return "/proc/sys/kernel/randomize_va_space cannot be read, so "
		       "it is not known whether the stack moves";
	if (level == 0)
		return "address-space randomisation is turned off "
		       "(/proc/sys/kernel/randomize_va_space is 0)";
	return nullptr;
#else
	return "only Linux is known to place the stack anew for every run";
#endif
}

std::string error_text(int error)
{
#ifdef RECORD_DEMO_ERROR_TEXT_PATH
	// The harness's own C library may number and word it otherwise.
	for (const ErrorName &known : error_names) {
		if (known.value != error)
			continue;
		Launch launch;
		launch.program = RECORD_DEMO_ERROR_TEXT_PATH;
		launch.args = {known.name};
		std::vector<std::string> lines = lines_of(run(launch).out);
		if (lines.size() == 1)
			return lines[0];
	}
	return "(error_text knows no message for " + std::to_string(error) +
	    ")";
#else
	return std::strerror(error);
#endif
}

const char *why_arguments_stay_off_the_stack()
{
	return target::why_arguments_off_stack;
}

Outcome run(const Launch &launch)
{
	Outcome outcome;
	std::FILE *out = temporary_file();
	std::FILE *err = temporary_file();
	Streams streams;
	if (out == nullptr || err == nullptr ||
	    !set_up(launch, out, err, streams)) {
		ADD_FAILURE()
		    << "cannot set up the run: " << std::strerror(errno);
		if (out != nullptr)
			std::fclose(out);
		if (err != nullptr)
			std::fclose(err);
		return outcome;
	}

	std::vector<std::string> words;
	for (const char *const *word = emulator; *word != nullptr; ++word)
		words.emplace_back(*word);
	words.emplace_back(
	    launch.program != nullptr ? launch.program : RECORD_DEMO_PATH);
	words.insert(words.end(), launch.args.begin(), launch.args.end());
	std::vector<char *> argv;
	argv.reserve(words.size() + 1);
	for (std::string &word : words)
		argv.push_back(word.data());
	argv.push_back(nullptr);
	char *no_environment[] = {nullptr};
	char *const *envp = launch.empty_environment ? no_environment : environ;

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	give_streams(&actions, streams);
	// Every signal that is not ignored here starts with its default
	// action in the child.
	posix_spawnattr_t attributes;
	posix_spawnattr_init(&attributes);
	sigset_t defaults;
	sigemptyset(&defaults);
	if (!launch.sigpipe_ignored)
		sigaddset(&defaults, SIGPIPE);
	posix_spawnattr_setsigdefault(&attributes, &defaults);
	posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

	pid_t pid = -1;
	int spawn_error = 0;
	{
		InheritedSettings settings(launch);
		spawn_error = posix_spawn(
		    &pid, argv[0], &actions, &attributes, argv.data(), envp);
	}
	posix_spawnattr_destroy(&attributes);
	posix_spawn_file_actions_destroy(&actions);

	if (spawn_error != 0) {
		ADD_FAILURE() << "cannot start " << words[0] << ": "
		              << std::strerror(spawn_error);
	} else {
		// Only a wait that returned the child tells how it ended.
		int status = 0;
		pid_t waited = -1;
		do {
			waited = waitpid(pid, &status, 0);
		} while (waited < 0 && errno == EINTR);
		if (waited != pid) {
			ADD_FAILURE() << "cannot wait for " << words[0] << ": "
			              << std::strerror(errno);
		} else {
			outcome.exited = WIFEXITED(status);
			outcome.status =
			    outcome.exited ? WEXITSTATUS(status) : -1;
			outcome.signal =
			    WIFSIGNALED(status) ? WTERMSIG(status) : 0;
		}
	}
	outcome.out = contents_of(out);
	outcome.err = contents_of(err);
	std::fclose(out);
	std::fclose(err);
	return outcome;
}
