/* Clocks with overrides. CLOCK_MONOTONIC and CLOCK_REALTIME each have an
 * override value, zero at start-up, that a program switches on and moves
 * itself; while it is on the clock returns exactly that value. The wall clock
 * of gettimeofday() has its own override in two exported variables. Every
 * override belongs to the thread that sets it, so that each thread's loop can
 * run on a simulated clock of its own. */
#include <evikworks/core/clock.h>

#include "core/clock_internal.hpp"
#include "core/thread_local.hpp"

#include <cerrno>
#include <cstdint>

namespace {

struct clock_override {
	bool enabled;
	struct timespec value;
};

EVIK_THREAD_LOCAL clock_override monotonic_override{};
EVIK_THREAD_LOCAL clock_override realtime_override{};

clock_override *override_of(clockid_t clk_id)
{
	switch (clk_id) {
	case CLOCK_MONOTONIC:
		return &monotonic_override;
	case CLOCK_REALTIME:
		return &realtime_override;
	default:
		return nullptr;
	}
}

constexpr long nsec_per_sec = 1000000000L;
constexpr long usec_per_sec = 1000000L;

/* Adds secs and a sub-unit count of any sign (and any magnitude) to a
 * (seconds, sub-units) pair, leaving the sub-units in [0, per_sec). The
 * unit is fixed at compile time, so the divisions are multiplications. */
template <long per_sec, typename Sec, typename Sub>
void add_normalised(Sec &sec, Sub &sub, time_t add_sec, long add_sub)
{
	int64_t s = int64_t(sec) + int64_t(add_sec) + add_sub / per_sec;
	int64_t f = int64_t(sub) + add_sub % per_sec;
	s += f / per_sec;
	f %= per_sec;
	if (f < 0) {
		f += per_sec;
		s -= 1;
	}
	sec = Sec(s);
	sub = Sub(f);
}

} // namespace

/* Reached from the thread pointer, as the rest of the clock state is. */
__attribute__((tls_model("initial-exec"))) __thread bool evik_gettimeofday_override = false;
__attribute__((tls_model(
	"initial-exec"))) __thread struct timeval evik_gettimeofday_override_time = {0, 0};

namespace evik_core {

bool monotonic_overridden()
{
	return monotonic_override.enabled;
}

void timespec_add(struct timespec &ts, time_t secs, long nsecs)
{
	add_normalised<nsec_per_sec>(ts.tv_sec, ts.tv_nsec, secs, nsecs);
}

} // namespace evik_core

int evik_clock_gettime(clockid_t clk_id, struct timespec *tp)
{
	const clock_override *ov = override_of(clk_id);
	if (ov == nullptr || !ov->enabled)
		return clock_gettime(clk_id, tp);
	if (tp == nullptr) {
		errno = EFAULT;
		return -1;
	}
	*tp = ov->value;
	return 0;
}

void evik_clock_override_enable(clockid_t clk_id, bool enable)
{
	if (clock_override *ov = override_of(clk_id))
		ov->enabled = enable;
}

struct timespec *evik_clock_override_gettimespec(clockid_t clk_id)
{
	clock_override *ov = override_of(clk_id);
	return ov != nullptr ? &ov->value : nullptr;
}

void evik_clock_override_add(clockid_t clk_id, time_t secs, long nsecs)
{
	if (clock_override *ov = override_of(clk_id))
		evik_core::timespec_add(ov->value, secs, nsecs);
}

void evik_gettimeofday_override_add(time_t secs, long usecs)
{
	add_normalised<usec_per_sec>(evik_gettimeofday_override_time.tv_sec,
				     evik_gettimeofday_override_time.tv_usec, secs, usecs);
}

int evik_gettimeofday(struct timeval *tv, void *tz)
{
	if (!evik_gettimeofday_override)
		return gettimeofday(tv, static_cast<struct timezone *>(tz));
	if (tv == nullptr) {
		errno = EFAULT;
		return -1;
	}
	*tv = evik_gettimeofday_override_time;
	return 0;
}
