/* The fatal end of the process: evik_panic() prints and aborts; EVIK_ASSERT is
 * an assertion that is always on (NDEBUG does not remove it). */
#pragma once

#include <evikworks/core/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the message on standard error and aborts. Does not return. */
EVIK_EXPORT void evik_panic(const char *fmt, ...) __attribute__((noreturn, format(printf, 1, 2)));

/* Stops the process with "Assert failed <expr> <source>:<line>". file is the
 * source's __FILE__ as the build maps it (its path below its source folder);
 * the extension is dropped before printing. */
EVIK_EXPORT void evik_assert_failed(const char *expr, const char *file, int line)
	__attribute__((noreturn));

#define EVIK_ASSERT(exp)                                                                           \
	do {                                                                                       \
		if (__builtin_expect(!(exp), 0))                                                   \
			evik_assert_failed(#exp, __FILE__, __LINE__);                              \
	} while (0)

#ifdef __cplusplus
}
#endif
