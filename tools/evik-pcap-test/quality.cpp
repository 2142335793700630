/* The reduced E-model. */
#include "quality.hpp"

#include <algorithm>

namespace evik::pcap {

namespace {

/* Above this one-way delay (ms) conversation suffers faster: G.107's bend. */
constexpr double delay_bend_ms = 177.3;
/* R of a connection without impairments (G.107's default Ro - Is). */
constexpr double r_base = 93.2;

} // namespace

double delay_impairment(double d)
{
	d = std::max(d, 0.0);
	return 0.024 * d + (d > delay_bend_ms ? 0.11 * (d - delay_bend_ms) : 0.0);
}

double mos_of(double r)
{
	if (r <= 0)
		return 1;
	if (r >= 100)
		return 4.5;
	/* The cubic dips just below 1 for R under about 6.5; the scale ends
	 * at 1. */
	return std::max(1.0, 1 + 0.035 * r + 7e-6 * r * (r - 60) * (100 - r));
}

emodel_score emodel(const emodel_inputs &in)
{
	emodel_score s;
	s.id = delay_impairment(in.one_way_delay_ms);
	const double ppl = std::clamp(in.loss_pct, 0.0, 100.0);
	const double burst_r = std::max(in.burst_r, 1.0);
	s.ie_eff = in.ie + (95 - in.ie) * ppl / (ppl / burst_r + in.bpl);
	s.r = std::clamp(r_base - s.id - s.ie_eff, 0.0, 100.0);
	s.mos = mos_of(s.r);
	return s;
}

double burst_ratio(uint64_t played, uint64_t gaps, uint64_t gap_runs)
{
	if (played == 0 || gaps == 0 || gap_runs == 0)
		return 1;
	/* A two-state model of the playout: p the chance that a played
	 * packet is followed by a gap, q that a gap is followed by a played
	 * packet. Random loss has p + q = 1; BurstR = 1 / (p + q). */
	const double p = double(gap_runs) / double(played);
	const double q = double(gap_runs) / double(gaps);
	return std::max(1.0, 1.0 / (p + q));
}

} // namespace evik::pcap
