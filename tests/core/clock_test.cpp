/* Clocks with overrides: the override value is returned exactly while on, is
 * kept across switching, and moves only by normalised additions. */
#include <evikworks/core/clock.h>

#include "support/sim_clock.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

namespace {

/* Off again for the next test whatever this one did. */
class ClockOverride : public testing::Test {
protected:
	void TearDown() override
	{
		evik_clock_override_enable(CLOCK_MONOTONIC, false);
		evik_clock_override_enable(CLOCK_REALTIME, false);
		evik_gettimeofday_override = false;
	}
};

/* Exits 0 when every override still holds its start value, zero. */
void exit_zero_when_overrides_are_fresh()
{
	bool zero = evik_gettimeofday_override_time.tv_sec == 0 &&
		    evik_gettimeofday_override_time.tv_usec == 0 && !evik_gettimeofday_override;
	for (clockid_t id : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
		evik_clock_override_enable(id, true);
		struct timespec ts = {1, 1};
		zero = zero && evik_clock_gettime(id, &ts) == 0 && ts.tv_sec == 0 &&
		       ts.tv_nsec == 0;
	}
	exit(zero ? 0 : 1);
}

/* The start values are seen only by a fresh process: the child of a
 * "threadsafe" death test runs this test alone from the start. */
TEST_F(ClockOverride, OverridesStartAtZero)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(exit_zero_when_overrides_are_fresh(), testing::ExitedWithCode(0), "");
}

TEST_F(ClockOverride, ReturnsTheOverrideOnlyWhileOn)
{
	for (clockid_t id : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
		SCOPED_TRACE(id);
		*evik_clock_override_gettimespec(id) = {5, 123456789};
		evik_clock_override_enable(id, true);
		struct timespec ts = {};
		ASSERT_EQ(0, evik_clock_gettime(id, &ts));
		EXPECT_EQ(5, ts.tv_sec);
		EXPECT_EQ(123456789, ts.tv_nsec);

		/* Off: the system clock, which has long passed 5 s (the realtime
		 * clock is past 2020, the monotonic one counts from boot). */
		evik_clock_override_enable(id, false);
		struct timespec sys = {};
		struct timespec ref = {};
		ASSERT_EQ(0, clock_gettime(id, &ref));
		ASSERT_EQ(0, evik_clock_gettime(id, &sys));
		EXPECT_GE(sys.tv_sec, ref.tv_sec);

		/* The value survives switching. */
		evik_clock_override_enable(id, true);
		ASSERT_EQ(0, evik_clock_gettime(id, &ts));
		EXPECT_EQ(5, ts.tv_sec);
	}

	/* Other clocks are the system's and have no override. */
	EXPECT_EQ(nullptr, evik_clock_override_gettimespec(CLOCK_BOOTTIME));
	evik_clock_override_enable(CLOCK_BOOTTIME, true);
	struct timespec boot = {};
	EXPECT_EQ(0, evik_clock_gettime(CLOCK_BOOTTIME, &boot));
	EXPECT_EQ(-1, evik_clock_gettime(clockid_t(-12345), &boot));
}

TEST_F(ClockOverride, AddNormalisesAnySignAndMagnitude)
{
	struct row {
		const char *what;
		time_t sec;
		long nsec;
		time_t add_sec;
		long add_nsec;
		time_t want_sec;
		long want_nsec;
	};
	/* Multiples of 1000 ns, so that each row also holds for the wall clock
	 * in microseconds. */
	constexpr std::array<row, 7> rows{{
		{"20 ms", 0, 0, 0, 20000000, 0, 20000000},
		{"carry into seconds", 0, 999999000, 0, 1000, 1, 0},
		{"nsec of more than a second", 1, 500000000, 0, 2700000000, 4, 200000000},
		{"whole seconds keep nsec", 3, 999000, 1, 0, 4, 999000},
		{"negative nsec borrows", 2, 100000, 0, -200000, 1, 999900000},
		{"negative seconds and nsec", 10, 0, -3, -1500000000, 5, 500000000},
		{"back to zero exactly", 1, 250000, -1, -250000, 0, 0},
	}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		struct timespec *ov = evik_clock_override_gettimespec(CLOCK_MONOTONIC);
		*ov = {r.sec, r.nsec};
		evik_clock_override_add(CLOCK_MONOTONIC, r.add_sec, r.add_nsec);
		EXPECT_EQ(r.want_sec, ov->tv_sec);
		EXPECT_EQ(r.want_nsec, ov->tv_nsec);

		/* The wall clock normalises the same way in microseconds. */
		evik_gettimeofday_override_time = {r.sec, r.nsec / 1000};
		evik_gettimeofday_override_add(r.add_sec, r.add_nsec / 1000);
		EXPECT_EQ(r.want_sec, evik_gettimeofday_override_time.tv_sec);
		EXPECT_EQ(r.want_nsec / 1000, evik_gettimeofday_override_time.tv_usec);
	}
}

TEST_F(ClockOverride, GettimeofdayFollowsItsOverride)
{
	evik_gettimeofday_override_time = {77, 5};
	evik_gettimeofday_override = true;
	struct timeval tv = {};
	ASSERT_EQ(0, evik_gettimeofday(&tv, nullptr));
	EXPECT_EQ(77, tv.tv_sec);
	EXPECT_EQ(5, tv.tv_usec);

	evik_gettimeofday_override = false;
	ASSERT_EQ(0, evik_gettimeofday(&tv, nullptr));
	EXPECT_GT(tv.tv_sec, 1600000000);
}

/* The test guard moves all three clocks together. */
TEST_F(ClockOverride, SimClockAdvancesEveryClockAlike)
{
	evik_test::sim_clock clock(0);
	clock.advance_ms(20);
	clock.advance_ns(1000000999);
	struct timespec mono = {};
	struct timespec real = {};
	struct timeval wall = {};
	evik_clock_gettime(CLOCK_MONOTONIC, &mono);
	evik_clock_gettime(CLOCK_REALTIME, &real);
	evik_gettimeofday(&wall, nullptr);
	EXPECT_EQ(1, mono.tv_sec);
	EXPECT_EQ(20000999, mono.tv_nsec);
	EXPECT_EQ(mono.tv_sec, real.tv_sec);
	EXPECT_EQ(mono.tv_nsec, real.tv_nsec);
	EXPECT_EQ(1, wall.tv_sec);
	EXPECT_EQ(20000, wall.tv_usec);
}

} // namespace
