/* Puts the monotonic and realtime clocks and the wall clock under the test's
 * hand for the life of the guard: all start at the given time and move only
 * when the test advances them. */
#pragma once

#include <evikworks/core/clock.h>

#include <cstdint>
#include <ctime>
#include <initializer_list>

namespace evik_test {

class sim_clock {
public:
	explicit sim_clock(time_t start_sec = 1000)
	{
		for (clockid_t id : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
			*evik_clock_override_gettimespec(id) = {start_sec, 0};
			evik_clock_override_enable(id, true);
		}
		evik_gettimeofday_override_time = {start_sec, 0};
		evik_gettimeofday_override = true;
	}
	~sim_clock()
	{
		evik_clock_override_enable(CLOCK_MONOTONIC, false);
		evik_clock_override_enable(CLOCK_REALTIME, false);
		evik_gettimeofday_override = false;
	}
	sim_clock(const sim_clock &) = delete;
	sim_clock &operator=(const sim_clock &) = delete;

	/* Moves every clock forward by ns nanoseconds. */
	void advance_ns(int64_t ns)
	{
		const time_t sec = ns / 1000000000;
		const long nsec = ns % 1000000000;
		evik_clock_override_add(CLOCK_MONOTONIC, sec, nsec);
		evik_clock_override_add(CLOCK_REALTIME, sec, nsec);
		evik_gettimeofday_override_add(sec, nsec / 1000);
	}
	void advance_ms(int64_t ms) { advance_ns(ms * 1000000); }
};

} // namespace evik_test
