/* The clocks as the tools read and simulate them: the monotonic time in
 * nanoseconds, and a guard that puts the monotonic and realtime clocks and
 * the wall clock under the program's hand for its life. Simulated, they
 * start at the times given and move only when the program advances them,
 * all three alike. */
#pragma once

#include <evikworks/core/clock.h>

#include <cstdint>
#include <ctime>

#include "core/time_math.hpp"

namespace evik::tools {

/* The monotonic clock, simulated or not, in nanoseconds. */
inline int64_t monotonic_ns()
{
	timespec now{};
	evik_clock_gettime(CLOCK_MONOTONIC, &now);
	return evik::ts_to_ns(now);
}

class simulated_clock {
public:
	simulated_clock(time_t monotonic_start_sec, time_t realtime_start_sec)
	{
		*evik_clock_override_gettimespec(CLOCK_MONOTONIC) = {monotonic_start_sec, 0};
		*evik_clock_override_gettimespec(CLOCK_REALTIME) = {realtime_start_sec, 0};
		evik_gettimeofday_override_time = {realtime_start_sec, 0};
		evik_clock_override_enable(CLOCK_MONOTONIC, true);
		evik_clock_override_enable(CLOCK_REALTIME, true);
		evik_gettimeofday_override = true;
	}
	~simulated_clock()
	{
		evik_clock_override_enable(CLOCK_MONOTONIC, false);
		evik_clock_override_enable(CLOCK_REALTIME, false);
		evik_gettimeofday_override = false;
	}
	simulated_clock(const simulated_clock &) = delete;
	simulated_clock &operator=(const simulated_clock &) = delete;

	/* Moves every clock forward by the time in by. */
	void advance(const timespec &by)
	{
		evik_clock_override_add(CLOCK_MONOTONIC, by.tv_sec, by.tv_nsec);
		evik_clock_override_add(CLOCK_REALTIME, by.tv_sec, by.tv_nsec);
		evik_gettimeofday_override_add(by.tv_sec, by.tv_nsec / 1000);
	}
	void advance_ns(int64_t ns) { advance(evik::ts_from_ns(ns)); }
};

} // namespace evik::tools
