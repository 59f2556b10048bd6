// SPDX-License-Identifier: MIT
// A temporary file that is deleted when it is closed, opened for reading
// and writing in binary mode, and not inherited by child processes.

#ifndef RECORD_DEMO_TESTS_TEMPORARY_FILE_H
#define RECORD_DEMO_TESTS_TEMPORARY_FILE_H

#include <cstdio>
#include <string>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif
#ifdef __wasi__
#include <unistd.h>
#endif

#ifdef __wasi__
#ifndef RECORD_DEMO_SCRATCH_DIR
#error "RECORD_DEMO_SCRATCH_DIR must name the directory the runner preopens"
#endif
// WASI has no tmpfile: a file is made in the directory that the runner
// preopens for the tests, under a name that no other file has (O_EXCL),
// so that tests running at once never share one.  Returns its path and
// sets fd to a descriptor open for reading and writing, or returns an
// empty path.
inline std::string new_scratch_file(int &fd)
{
	for (unsigned number = 0; number < 100000; ++number) {
		std::string path = std::string(RECORD_DEMO_SCRATCH_DIR) +
		    "/scratch-" + std::to_string(number);
		fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
		if (fd >= 0)
			return path;
	}
	return "";
}
#endif

inline std::FILE *temporary_file()
{
#ifdef __wasi__
	int fd = -1;
	std::string path = new_scratch_file(fd);
	if (path.empty())
		return nullptr;
	// The open descriptor keeps the file for as long as it is needed.
	unlink(path.c_str());
	return fdopen(fd, "w+");
#elif defined(_WIN32)
	// The C run time's tmpfile picks names that two processes running at
	// once can both pick; GetTempFileName creates a file of its own.
	char folder[MAX_PATH + 1];
	char path[MAX_PATH + 1];
	if (GetTempPathA(sizeof folder, folder) == 0 ||
	    GetTempFileNameA(folder, "rd", 0, path) == 0)
		return nullptr;
	HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
	    CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
	    nullptr);
	if (handle == INVALID_HANDLE_VALUE)
		return nullptr;
	int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
	if (fd < 0) {
		CloseHandle(handle);
		return nullptr;
	}
	return _fdopen(fd, "w+b");
#else
	// A child started while the file is open must not inherit it.
	std::FILE *file = std::tmpfile();
	if (file != nullptr && fcntl(fileno(file), F_SETFD, FD_CLOEXEC) != 0) {
		std::fclose(file);
		return nullptr;
	}
	return file;
#endif
}

#endif
