// SPDX-License-Identifier: MIT
// A temporary file that is deleted when it is closed, opened for reading
// and writing in binary mode, and not inherited by child processes.

#ifndef RECORD_DEMO_TESTS_TEMPORARY_FILE_H
#define RECORD_DEMO_TESTS_TEMPORARY_FILE_H

#include <cstdio>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

inline std::FILE *temporary_file()
{
#ifdef _WIN32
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
