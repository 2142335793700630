/* A quality score for a played stream: the E-model of ITU-T G.107 reduced
 * as VoIP monitoring does, with no echo, noise or loudness terms:
 *
 *   R = 93.2 - Id - Ie,eff
 *   Id = 0.024 d + 0.11 (d - 177.3) H(d - 177.3)      d: one-way delay, ms
 *   Ie,eff = Ie + (95 - Ie) Ppl / (Ppl / BurstR + Bpl) Ppl: loss, %
 *   MOS = 1 + 0.035 R + 7e-6 R (R - 60) (100 - R)     for 0 < R < 100
 *
 * H is the step function; R is kept to 0..100, and MOS to 1..4.5 (the
 * cubic dips below 1 for R under about 6.5). BurstR is the mean length of the loss runs against
 * that of random loss at the same rate; loss spread more evenly than at random counts as random
 * (1). The codec's Ie and Bpl are those of ITU-T G.113 for G.711. */
#pragma once

#include <cstdint>

namespace evik::pcap {

/* G.711's equipment impairment and packet-loss robustness. */
inline constexpr double g711_ie = 0;
inline constexpr double g711_bpl = 4.3;      /* without loss concealment */
inline constexpr double g711_bpl_plc = 25.1; /* with it */

struct emodel_inputs {
	double one_way_delay_ms = 0;
	double loss_pct = 0; /* Ppl */
	double burst_r = 1;
	double ie = g711_ie;
	double bpl = g711_bpl;
};

struct emodel_score {
	double id = 0;
	double ie_eff = 0;
	double r = 0;
	double mos = 0;
};

/* The delay impairment Id of a one-way delay in ms. */
double delay_impairment(double one_way_delay_ms);
/* MOS from R, G.107's mapping. */
double mos_of(double r);
emodel_score emodel(const emodel_inputs &in);

/* BurstR from the playout: gaps in runs among played packets. 1 when there
 * is no loss or nothing played. */
double burst_ratio(uint64_t played, uint64_t gaps, uint64_t gap_runs);

} // namespace evik::pcap
