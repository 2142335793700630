/* The clocks every module reads, each of which a program can replace by a
 * value it moves itself (the simulated clock). While an override is on, the
 * clock returns exactly the override value; nothing else moves it.
 * Threads: every override, its value and its switch belong to the calling
 * thread; another thread's clocks are not affected. */
#pragma once

#include <stdbool.h>
#include <sys/time.h>

#include <evikworks/core/export.h>
#include <evikworks/core/posix.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CLOCK_MONOTONIC and CLOCK_REALTIME honour their override; other clock ids
 * go to the system. 0, or -1 with errno set. */
EVIK_EXPORT int evik_clock_gettime(clockid_t clk_id, struct timespec *tp);
/* Switches the override of CLOCK_MONOTONIC or CLOCK_REALTIME on or off. The
 * override value is kept across switching; it starts at zero. */
EVIK_EXPORT void evik_clock_override_enable(clockid_t clk_id, bool enable);
/* The writable override value of CLOCK_MONOTONIC or CLOCK_REALTIME; null for
 * any other clock id. */
EVIK_EXPORT struct timespec *evik_clock_override_gettimespec(clockid_t clk_id);
/* Advances the override value by secs and nsecs (normalised). */
EVIK_EXPORT void evik_clock_override_add(clockid_t clk_id, time_t secs, long nsecs);

/* Wall clock of gettimeofday(): while evik_gettimeofday_override is true,
 * evik_gettimeofday() returns evik_gettimeofday_override_time. Both are the
 * calling thread's own. */
EVIK_EXPORT extern __thread bool evik_gettimeofday_override;
EVIK_EXPORT extern __thread struct timeval evik_gettimeofday_override_time;
/* Advances evik_gettimeofday_override_time by secs and usecs (normalised). */
EVIK_EXPORT void evik_gettimeofday_override_add(time_t secs, long usecs);
/* gettimeofday() with the override; tz is passed to the system when the
 * override is off and ignored otherwise. */
EVIK_EXPORT int evik_gettimeofday(struct timeval *tv, void *tz);

#ifdef __cplusplus
}
#endif
