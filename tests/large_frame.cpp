// SPDX-License-Identifier: MIT
// A function whose frame is larger than a page, which the program has
// none of: built with the hardening flags, its code must show the
// stack-clash probes, which the hardening test looks for by building it a
// second time without them.

void fill(char *buffer, unsigned long size);

void large_frame()
{
	char buffer[100000];
	fill(buffer, sizeof buffer);
}
