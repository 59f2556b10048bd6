// SPDX-License-Identifier: MIT
// record-demo started by CreateProcess, with inheritable handles for its
// standard streams.

#include "process.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include "temporary_file.h"
#include "text.h"

#ifndef RECORD_DEMO_PATH
#error "RECORD_DEMO_PATH must name the record-demo executable under test"
#endif

namespace {

// The longest command line that CreateProcess takes, in characters.
constexpr std::size_t command_line_limit = 32767;

// One argument as the C run time's command-line parser will read it back:
// quoted when it is empty or holds blanks or quotes, with the backslashes
// before a quote doubled.
std::string quoted(const std::string &arg)
{
	if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
		return arg;
	std::string result = "\"";
	std::size_t backslashes = 0;
	for (char c : arg) {
		if (c == '\\') {
			++backslashes;
			continue;
		}
		if (c == '"')
			result.append(2 * backslashes + 1, '\\');
		else
			result.append(backslashes, '\\');
		backslashes = 0;
		result.push_back(c);
	}
	result.append(2 * backslashes, '\\');
	result.push_back('"');
	return result;
}

const char *program_of(const Launch &launch)
{
	return launch.program != nullptr ? launch.program : RECORD_DEMO_PATH;
}

std::string command_line(const Launch &launch)
{
	std::string line = quoted(program_of(launch));
	for (const std::string &arg : launch.args)
		line += " " + quoted(arg);
	return line;
}

// The Windows handle under a C stream, made inheritable; nullptr on failure.
HANDLE inheritable(std::FILE *file)
{
	auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fileno(file)));
	if (handle == INVALID_HANDLE_VALUE ||
	    !SetHandleInformation(
	        handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
		return nullptr;
	return handle;
}

// Handles this side opened for the child, closed when the run is over.
struct Handles {
	std::vector<HANDLE> opened;

	Handles() = default;
	Handles(const Handles &) = delete;
	Handles &operator=(const Handles &) = delete;

	~Handles()
	{
		for (HANDLE handle : opened)
			CloseHandle(handle);
	}

	HANDLE keep(HANDLE handle)
	{
		if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
			opened.push_back(handle);
		return handle;
	}
};

// Opens what the child is given as its standard streams.  A stream left
// null is closed for the child.  Returns what failed, or nullptr.
const char *set_up(const Launch &launch, std::FILE *out, std::FILE *err,
    Handles &handles, STARTUPINFOA &startup)
{
	SECURITY_ATTRIBUTES inherit = {};
	inherit.nLength = sizeof inherit;
	inherit.bInheritHandle = TRUE;
	HANDLE reader = nullptr;
	HANDLE writer = nullptr;
	switch (launch.in) {
	case Input::dev_null:
		startup.hStdInput = CreateFileA("NUL", GENERIC_READ,
		    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
		    0, nullptr);
		if (startup.hStdInput == INVALID_HANDLE_VALUE)
			return "CreateFile of NUL";
		handles.keep(startup.hStdInput);
		break;
	case Input::closed:
		break;
	case Input::open_pipe:
		if (!CreatePipe(&reader, &writer, &inherit, 0))
			return "CreatePipe for standard input";
		startup.hStdInput = handles.keep(reader);
		handles.keep(writer);
		break;
	}
	switch (launch.out) {
	case Sink::broken_pipe:
		if (!CreatePipe(&reader, &writer, &inherit, 0))
			return "CreatePipe for standard output";
		CloseHandle(reader);
		startup.hStdOutput = handles.keep(writer);
		break;
	case Sink::closed:
		break;
	default:
		startup.hStdOutput = inheritable(out);
		if (startup.hStdOutput == nullptr)
			return "SetHandleInformation of the output file";
		break;
	}
	if (!launch.stderr_closed) {
		startup.hStdError = inheritable(err);
		if (startup.hStdError == nullptr)
			return "SetHandleInformation of the error file";
	}
	return nullptr;
}

// Waits for the process and reads how it ended; returns what failed, or
// nullptr.
const char *wait_for(HANDLE process, Outcome &outcome)
{
	if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0)
		return "WaitForSingleObject";
	DWORD code = 0;
	if (!GetExitCodeProcess(process, &code))
		return "GetExitCodeProcess";
	outcome.exited = true;
	outcome.status = static_cast<int>(code);
	return nullptr;
}

} // namespace

const char *unsupported(const Launch &launch)
{
	switch (launch.out) {
	case Sink::size_limited_file:
		return "Windows has no limit on the size of the files that a "
		       "process writes";
	case Sink::dev_full:
		return "Windows has no device on which every write fails";
	case Sink::hung_up_terminal:
		return "Windows has no pseudo-terminal whose other side can be "
		       "closed";
	default:
		break;
	}
	if (launch.fixed_layout)
		return "Windows cannot turn off address-space randomisation "
		       "for "
		       "one process";
	if (command_line(launch).size() >= command_line_limit)
		return "a Windows command line holds at most 32,767 characters";
	return nullptr;
}

// Wine, which runs this suite on Linux, shows itself by an export of its
// own.
bool under_wine()
{
	HMODULE ntdll = GetModuleHandleA("ntdll.dll");
	return ntdll != nullptr &&
	    GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

const char *why_the_stack_stays()
{
	// Windows places every process's stack anew; Wine keeps it in one
	// place.
	if (under_wine())
		return "Wine places the stack of every process at the same "
		       "address";
	return nullptr;
}

std::string error_text(int error)
{
	return std::strerror(error);
}

const char *why_arguments_stay_off_the_stack()
{
	return "Windows keeps the command line off the stack, so no argument "
	       "moves main's frame";
}

// Now and then Wine's loader cannot set up a new process's address space,
// and CreateProcess fails with ERROR_INTERNAL_ERROR before any of the
// program has run.  Such a start is tried again, a few times; any other
// failure, and any run that did start, counts as it is.
bool start(const Launch &launch, std::string &line, char *environment,
    STARTUPINFOA &startup, PROCESS_INFORMATION &process)
{
	constexpr int attempts = 3;
	for (int attempt = 1;; ++attempt) {
		if (CreateProcessA(program_of(launch), line.data(), nullptr,
		        nullptr, TRUE, 0, environment, nullptr, &startup,
		        &process))
			return true;
		if (attempt == attempts ||
		    GetLastError() != ERROR_INTERNAL_ERROR || !under_wine())
			return false;
	}
}

Outcome run(const Launch &launch)
{
	Outcome outcome;
	std::FILE *out = temporary_file();
	std::FILE *err = temporary_file();
	Handles handles;
	STARTUPINFOA startup = {};
	startup.cb = sizeof startup;
	startup.dwFlags = STARTF_USESTDHANDLES;
	const char *failed = "creating the temporary files";
	if (out != nullptr && err != nullptr)
		failed = set_up(launch, out, err, handles, startup);
	if (failed != nullptr) {
		ADD_FAILURE() << "cannot set up the run: " << failed
		              << " failed, Windows error " << GetLastError();
		if (out != nullptr)
			std::fclose(out);
		if (err != nullptr)
			std::fclose(err);
		return outcome;
	}

	std::string line = command_line(launch);
	// An environment block is a list of strings ended by an empty one.
	char no_environment[] = {'\0', '\0'};
	PROCESS_INFORMATION process = {};
	if (!start(launch, line,
	        launch.empty_environment ? no_environment : nullptr, startup,
	        process)) {
		ADD_FAILURE() << "cannot start " << program_of(launch)
		              << ": Windows error " << GetLastError();
	} else {
		if (const char *wait_failed =
		        wait_for(process.hProcess, outcome))
			ADD_FAILURE()
			    << "cannot wait for " << program_of(launch) << ": "
			    << wait_failed << " failed, Windows error "
			    << GetLastError();
		CloseHandle(process.hThread);
		CloseHandle(process.hProcess);
	}
	outcome.out = contents_of(out);
	outcome.err = contents_of(err);
	std::fclose(out);
	std::fclose(err);
	return outcome;
}
