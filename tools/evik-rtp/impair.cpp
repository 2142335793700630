/* The impairment stage's decisions for one datagram: lost, delayed, held
 * back or sent twice. Every datagram draws the same numbers whatever its
 * fate, so that one rate changed leaves the other choices as they were. */
#include "impair.hpp"

#include <algorithm>

namespace evik::rtptool {

uint32_t impairment_model::delay_us()
{
	const double jitter_us = rng_.uniform() * settings_.jitter_ms * 1000.0;
	return settings_.delay_ms * 1000u + uint32_t(jitter_us);
}

impairment_fate impairment_model::judge()
{
	impairment_fate fate;
	counts_.received++;
	/* Every decision draws the same numbers whatever the outcome, so that
	 * changing one rate does not reshuffle the others' choices. */
	const bool lost = rng_.chance(settings_.loss_pct);
	const bool held = rng_.chance(settings_.reorder_pct);
	const bool twice = rng_.chance(settings_.dup_pct);
	const uint32_t first = delay_us() + (held ? settings_.reorder_ms * 1000u : 0u);
	const uint32_t second = delay_us();
	if (lost) {
		counts_.dropped++;
		return fate;
	}
	if (held)
		counts_.reordered++;
	fate.delay_us[fate.copies++] = first;
	if (twice) {
		counts_.duplicated++;
		fate.delay_us[fate.copies++] = second;
	}
	for (unsigned int i = 0; i < fate.copies; i++)
		counts_.max_delay_us = std::max(counts_.max_delay_us, fate.delay_us[i]);
	return fate;
}

} // namespace evik::rtptool
