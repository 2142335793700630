/* The invariants of a jitter buffer's settings, in one place: the setters
 * refuse a value that breaks them, and an instance refuses a record that
 * does, since its internal assertions hold only while they are true.
 * Private to the library. */
#pragma once

#include <evikworks/netif/kvjit.h>

#include <cstdint>

namespace evik::kvjit {

/* A start fill of at least one quantum, and a high-water mark not below it. */
constexpr bool depths_valid(uint16_t bd_start, uint16_t bd_hiwat)
{
	return bd_start >= 1 && bd_hiwat >= bd_start;
}

/* A dropping tick consumes two quanta, so the interval is at least two. */
constexpr bool thinning_int_valid(uint16_t thinning_int)
{
	return thinning_int >= 2;
}

constexpr bool max_future_sec_valid(uint16_t max_future_sec)
{
	return max_future_sec >= 1;
}

constexpr bool config_valid(const evik_kvjit_config &cfg)
{
	return depths_valid(cfg.bd_start, cfg.bd_hiwat) && thinning_int_valid(cfg.thinning_int) &&
	       max_future_sec_valid(cfg.max_future_sec);
}

} // namespace evik::kvjit
