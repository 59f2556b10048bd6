/* SPDX-License-Identifier: MIT */
/* A whole program with no start files and no C library, so that every
 * object it is linked from is compiled here, and the linker marks it
 * for control-flow protection when the compiler marked this one.  It is
 * read, never run. */

void _start(void)
{
	for (;;) {
	}
}
