/* Arithmetic on struct timespec: a time is tv_sec whole seconds plus tv_nsec
 * nanoseconds in [0, 1e9), and every result here is brought back to that
 * form, negative times included (-0.5 s is tv_sec -1, tv_nsec 500000000).
 * Durations go to nanoseconds in 64 bits, which covers 292 years either way,
 * or to RTP timestamp units at a clock rate given as units per second and
 * nanoseconds per unit. */
#pragma once

#include <cstdint>
#include <ctime>

namespace evik {

constexpr int64_t ns_per_sec = 1000000000;

/* t with tv_nsec brought into [0, 1e9), the carry moved into tv_sec. */
constexpr timespec ts_normalised(time_t sec, int64_t nsec) noexcept
{
	sec += static_cast<time_t>(nsec / ns_per_sec);
	nsec %= ns_per_sec;
	if (nsec < 0) {
		sec -= 1;
		nsec += ns_per_sec;
	}
	timespec t{};
	t.tv_sec = sec;
	t.tv_nsec = static_cast<long>(nsec);
	return t;
}

/* a + b, for normalised a and b: a carry of one second at most, no
 * division on the per-packet paths that use these. */
constexpr timespec ts_add(const timespec &a, const timespec &b) noexcept
{
	timespec t{};
	t.tv_sec = a.tv_sec + b.tv_sec;
	t.tv_nsec = a.tv_nsec + b.tv_nsec;
	if (t.tv_nsec >= ns_per_sec) {
		t.tv_sec += 1;
		t.tv_nsec -= ns_per_sec;
	}
	return t;
}

/* t moved by ns nanoseconds, either way. */
constexpr timespec ts_add_ns(const timespec &t, int64_t ns) noexcept
{
	time_t sec = t.tv_sec + static_cast<time_t>(ns / ns_per_sec);
	int64_t nsec = t.tv_nsec + ns % ns_per_sec; /* within (-1 s, 2 s) */
	if (nsec >= ns_per_sec) {
		sec += 1;
		nsec -= ns_per_sec;
	} else if (nsec < 0) {
		sec -= 1;
		nsec += ns_per_sec;
	}
	timespec r{};
	r.tv_sec = sec;
	r.tv_nsec = static_cast<long>(nsec);
	return r;
}

/* a - b, for normalised a and b: a borrow of one second at most. */
constexpr timespec ts_sub(const timespec &a, const timespec &b) noexcept
{
	timespec t{};
	t.tv_sec = a.tv_sec - b.tv_sec;
	t.tv_nsec = a.tv_nsec - b.tv_nsec;
	if (t.tv_nsec < 0) {
		t.tv_sec -= 1;
		t.tv_nsec += ns_per_sec;
	}
	return t;
}

/* a < b, for normalised times. */
constexpr bool ts_before(const timespec &a, const timespec &b) noexcept
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

constexpr int64_t ts_to_ns(const timespec &t) noexcept
{
	return int64_t(t.tv_sec) * ns_per_sec + t.tv_nsec;
}

constexpr timespec ts_from_ns(int64_t ns) noexcept
{
	return ts_normalised(static_cast<time_t>(ns / ns_per_sec), ns % ns_per_sec);
}

/* A duration of 0 or more as RTP timestamp units, modulo 2^32 as timestamps
 * are: whole seconds at units_per_sec, the rest at ns_per_unit. */
constexpr uint32_t ts_to_rtp_units(const timespec &t, uint32_t units_per_sec,
				   uint32_t ns_per_unit) noexcept
{
	return static_cast<uint32_t>(t.tv_sec) * units_per_sec +
	       static_cast<uint32_t>(t.tv_nsec) / ns_per_unit;
}

static_assert(ts_sub({5, 100}, {3, 200}).tv_sec == 1 &&
	      ts_sub({5, 100}, {3, 200}).tv_nsec == 999999900);
static_assert(ts_add({1, 600000000}, {0, 700000000}).tv_sec == 2 &&
	      ts_add({1, 600000000}, {0, 700000000}).tv_nsec == 300000000);
static_assert(ts_from_ns(-500000000).tv_sec == -1 && ts_from_ns(-500000000).tv_nsec == 500000000);
static_assert(ts_to_ns(ts_from_ns(-1)) == -1 && ts_to_ns({-1, 999999999}) == -1);
static_assert(ts_before({1, 999999999}, {2, 0}) && !ts_before({2, 0}, {2, 0}));
static_assert(ts_to_rtp_units({2, 20000000}, 8000, 125000) == 16160);

} // namespace evik
