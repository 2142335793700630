/* Arithmetic on timespec values: results always normalised, negative times
 * included, and durations as nanoseconds and as RTP units. */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "core/time_math.hpp"

namespace {

using evik::ts_add;
using evik::ts_add_ns;
using evik::ts_before;
using evik::ts_from_ns;
using evik::ts_sub;
using evik::ts_to_ns;
using evik::ts_to_rtp_units;

bool same(const timespec &a, const timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

TEST(TimeMath, AddAndSubtractCarryAndBorrowTheSecond)
{
	struct row {
		const char *what;
		timespec a, b, sum, diff;
	};
	constexpr std::array rows{
		row{"no carry", {5, 100}, {3, 200}, {8, 300}, {1, 999999900}},
		row{"carry", {1, 600000000}, {0, 700000000}, {2, 300000000}, {0, 900000000}},
		row{"equal", {7, 5}, {7, 5}, {14, 10}, {0, 0}},
		row{"earlier minus later", {1, 0}, {2, 1}, {3, 1}, {-2, 999999999}},
		row{"negative operand", {-1, 500000000}, {0, 500000000}, {0, 0}, {-1, 0}},
		row{"largest nanoseconds", {0, 999999999}, {0, 999999999}, {1, 999999998}, {0, 0}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_TRUE(same(r.sum, ts_add(r.a, r.b)));
		EXPECT_TRUE(same(r.diff, ts_sub(r.a, r.b)));
		EXPECT_TRUE(same(r.a, ts_add(ts_sub(r.a, r.b), r.b)));
	}
}

TEST(TimeMath, NanosecondsBothWays)
{
	struct row {
		int64_t ns;
		timespec t;
	};
	constexpr std::array rows{
		row{0, {0, 0}},
		row{1, {0, 1}},
		row{-1, {-1, 999999999}},
		row{-500000000, {-1, 500000000}},
		row{-1000000000, {-1, 0}},
		row{1999999999, {1, 999999999}},
		row{int64_t(86400) * 365 * 200 * 1000000000, {time_t(86400) * 365 * 200, 0}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.ns);
		EXPECT_TRUE(same(r.t, ts_from_ns(r.ns)));
		EXPECT_EQ(r.ns, ts_to_ns(r.t));
		EXPECT_TRUE(same(ts_from_ns(r.ns + 1500000000), ts_add_ns(r.t, 1500000000)));
		EXPECT_TRUE(same(ts_from_ns(r.ns - 2000000001), ts_add_ns(r.t, -2000000001)));
	}
}

TEST(TimeMath, BeforeOrdersBySecondThenNanosecond)
{
	EXPECT_TRUE(ts_before({1, 999999999}, {2, 0}));
	EXPECT_TRUE(ts_before({-1, 0}, {0, 0}));
	EXPECT_TRUE(ts_before({3, 1}, {3, 2}));
	EXPECT_FALSE(ts_before({3, 2}, {3, 2}));
	EXPECT_FALSE(ts_before({4, 0}, {3, 999999999}));
}

/* Whole seconds at the clock rate, the rest in units of ns_per_unit; past
 * 2^32 units the count wraps as RTP timestamps do. */
TEST(TimeMath, RtpUnitsOfADuration)
{
	struct row {
		const char *what;
		timespec t;
		uint32_t units_per_sec, ns_per_unit, want;
	};
	constexpr std::array rows{
		row{"20 ms at 8 kHz", {0, 20000000}, 8000, 125000, 160},
		row{"a part of a unit", {0, 124999}, 8000, 125000, 0},
		row{"seconds and a rest", {2, 20000000}, 8000, 125000, 16160},
		row{"48 kHz", {1, 1000000}, 48000, 20833, 48048},
		row{"wraps past 2^32", {600000, 0}, 8000, 125000, uint32_t(600000ull * 8000)},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(r.want, ts_to_rtp_units(r.t, r.units_per_sec, r.ns_per_unit));
	}
}

} // namespace
