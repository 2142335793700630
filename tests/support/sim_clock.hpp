/* Puts the monotonic and realtime clocks and the wall clock under the test's
 * hand for the life of the guard: all start at the given time and move only
 * when the test advances them. The tools' own guard, started at one time. */
#pragma once

#include <cstdint>
#include <ctime>

#include "tools/common/sim_clock.hpp"

namespace evik_test {

class sim_clock : public evik::tools::simulated_clock {
public:
	explicit sim_clock(time_t start_sec = 1000) : simulated_clock(start_sec, start_sec) {}

	void advance_ms(int64_t ms) { advance_ns(ms * 1000000); }
};

} // namespace evik_test
