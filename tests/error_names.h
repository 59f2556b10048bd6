// SPDX-License-Identifier: MIT
// The errno values that the process tests expect record-demo to report,
// by name: a harness that runs on another machine than record-demo asks
// the target's C library for the message by name, since the numbers differ
// between systems (ENOSPC is 28 on Linux, 51 under WASI).

#ifndef RECORD_DEMO_TESTS_ERROR_NAMES_H
#define RECORD_DEMO_TESTS_ERROR_NAMES_H

#include <cerrno>

struct ErrorName {
	int value;
	const char *name;
};

constexpr ErrorName error_names[] = {
    {EINVAL, "EINVAL"},
    {EIO, "EIO"},
    {ENOSPC, "ENOSPC"},
    {EFBIG, "EFBIG"},
    {EPIPE, "EPIPE"},
};

#endif
