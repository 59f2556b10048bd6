// record-demo started by CreateProcess, with inheritable handles for its
// standard streams.

#include "process.h"

#include <cstdio>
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

std::string command_line(const Launch &launch)
{
	std::string line = quoted(RECORD_DEMO_PATH);
	for (const std::string &arg : launch.args)
		line += " " + quoted(arg);
	return line;
}

HANDLE inheritable(std::FILE *file)
{
	auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fileno(file)));
	SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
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

bool stack_moves_between_runs()
{
	// Windows places every process's stack anew; Wine, which runs this
	// suite on Linux, keeps it in one place.
	HMODULE ntdll = GetModuleHandleA("ntdll.dll");
	return ntdll == nullptr ||
	    GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

Outcome run(const Launch &launch)
{
	Outcome outcome;
	std::FILE *out = temporary_file();
	std::FILE *err = temporary_file();
	if (out == nullptr || err == nullptr) {
		ADD_FAILURE() << "cannot make the temporary files";
		return outcome;
	}

	SECURITY_ATTRIBUTES inherit = {};
	inherit.nLength = sizeof inherit;
	inherit.bInheritHandle = TRUE;
	Handles handles;
	STARTUPINFOA startup = {};
	startup.cb = sizeof startup;
	startup.dwFlags = STARTF_USESTDHANDLES;

	HANDLE reader = nullptr;
	HANDLE writer = nullptr;
	switch (launch.in) {
	case Input::dev_null:
		startup.hStdInput = handles.keep(CreateFileA("NUL",
		    GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
		    OPEN_EXISTING, 0, nullptr));
		break;
	case Input::closed:
		break;
	case Input::open_pipe:
		if (CreatePipe(&reader, &writer, &inherit, 0)) {
			startup.hStdInput = handles.keep(reader);
			handles.keep(writer);
		}
		break;
	}
	switch (launch.out) {
	case Sink::broken_pipe:
		if (CreatePipe(&reader, &writer, &inherit, 0)) {
			CloseHandle(reader);
			startup.hStdOutput = handles.keep(writer);
		}
		break;
	case Sink::closed:
		break;
	default:
		startup.hStdOutput = inheritable(out);
		break;
	}
	if (!launch.stderr_closed)
		startup.hStdError = inheritable(err);

	std::string line = command_line(launch);
	// An environment block is a list of strings ended by an empty one.
	char no_environment[] = {'\0', '\0'};
	PROCESS_INFORMATION process = {};
	if (!CreateProcessA(RECORD_DEMO_PATH, line.data(), nullptr, nullptr,
	        TRUE, 0, launch.empty_environment ? no_environment : nullptr,
	        nullptr, &startup, &process)) {
		ADD_FAILURE() << "cannot start " << RECORD_DEMO_PATH
		              << ": Windows error " << GetLastError();
	} else {
		WaitForSingleObject(process.hProcess, INFINITE);
		DWORD code = 0;
		GetExitCodeProcess(process.hProcess, &code);
		outcome.exited = true;
		outcome.status = static_cast<int>(code);
		CloseHandle(process.hThread);
		CloseHandle(process.hProcess);
	}
	outcome.out = contents_of(out);
	outcome.err = contents_of(err);
	std::fclose(out);
	std::fclose(err);
	return outcome;
}
