/* SPDX-License-Identifier: MIT */
/*
 * The reference point for the benchmark: the same seventeen lines from a
 * plain C program, built with the same hardening and the same end of
 * output as record-demo (flush, check, close, report), so that
 * record-demo's cost can be read against what C itself costs.
 */
#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

struct record {
	int32_t a;
	int32_t b;
};

static void report(const struct record *r)
{
	printf("a %" PRId32 "\n", r->a);
	printf("b %" PRId32 "\n", r->b);
	printf("%" PRIx32 "\n", (uint32_t)r->a);
	printf("%" PRIxPTR "\n", (uintptr_t)r);
	printf("\n");
}

static int finish_output(FILE *stream)
{
	int failed = fflush(stream) != 0 || ferror(stream) != 0;
	int reason = errno;

	if (fclose(stream) != 0 && !failed) {
		failed = 1;
		reason = errno;
	}
	if (!failed)
		return 0;
	if (reason != 0)
		fprintf(stderr, "plain-c: write error: %s\n", strerror(reason));
	else
		fprintf(stderr, "plain-c: write error\n");
	return 1;
}

int main(void)
{
	struct record first = {0, 0}, second = {10, 20}, third = {10, 20};

	first.a = 2;
	report(&first);
	memset(&second, 0, sizeof second);
	report(&second);
	memset(&third, 0, sizeof third);
	report(&third);
	printf("%" PRIxPTR "\n", (uintptr_t)&third);
	printf("%" PRIxPTR "\n", (uintptr_t)&third);
	return finish_output(stdout);
}
