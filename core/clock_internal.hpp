/* What the timers and the event loop ask of the clocks beyond the public
 * interface. */
#pragma once

#include <ctime>

namespace evik_core {

/* True while CLOCK_MONOTONIC serves its override value: simulated time moves
 * only when the program moves it, so the loop must never wait for it. */
bool monotonic_overridden();

/* Adds secs and nsecs (either sign, any magnitude) to ts, leaving tv_nsec in
 * [0, 1e9). */
void timespec_add(struct timespec &ts, time_t secs, long nsecs);

} // namespace evik_core
