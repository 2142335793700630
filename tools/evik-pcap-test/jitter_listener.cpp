/* The part of the report about what a listener met: the delay the jitter
 * buffer added, the packets missed and their longest run, the sender's
 * clock skew and the quality score with its inputs, as one report tree
 * that the text and the JSON report both print. */
#include <optional>

#include "jitter.hpp"
#include "quality.hpp"
#include "report.hpp"

namespace evik::pcap::jitter {

listener_view listen(const played_stream &s, const player &p)
{
	const options &opts = p.opts();
	listener_view v;
	v.playout = p.playout().summary();
	if (opts.network_delay_ms) {
		v.network_delay_ms = *opts.network_delay_ms;
		v.network_delay_from = "option";
	} else if (s.round_trip_ms) {
		v.network_delay_ms = *s.round_trip_ms / 2;
		v.network_delay_from = "rtcp";
	}
	const playout_summary &pl = v.playout;
	v.in.one_way_delay_ms = pl.mean_delay_ms + double(s.shape.quantum_ms) + v.network_delay_ms;
	/* A stream that came but never played was lost whole to the listener. */
	const bool none_played = pl.played == 0 && p.packets() != 0;
	v.missed = none_played ? p.packets() : pl.gaps;
	v.in.loss_pct = none_played ? 100.0 : pl.effective_loss_pct();
	v.in.burst_r = burst_ratio(pl.played, pl.gaps, pl.gap_runs);
	v.in.ie = g711_ie;
	v.in.bpl = opts.plc ? g711_bpl_plc : g711_bpl;
	v.score = emodel(v.in);
	return v;
}

report_node listener_report(const played_stream &s, const player &p)
{
	const listener_view v = listen(s, p);
	const playout_summary &pl = v.playout;
	const emodel_inputs &in = v.in;
	const emodel_score &score = v.score;
	report_node root;
	report_node &delay = root.section("added_delay_ms").label("added delay (ms):");
	delay.add("mean", pl.mean_delay_ms, 3)
		.add("p95", pl.p95_delay_ms, 3)
		.add("max", pl.max_delay_ms, 3);
	root.add("effective_loss", int64_t(v.missed)).last().label("effective loss (pkts):");
	root.add("effective_loss_pct", in.loss_pct, 2).last().label("effective loss (%):");
	root.add("longest_gap_run", int64_t(pl.longest_run)).last().label("longest gap run:");
	const std::optional<double> skew = p.skew().ppm();
	root.add("skew_ppm", skew.value_or(0), 1).last().label("clock skew (ppm):");
	if (!skew)
		root.last().json_only();

	root.add("r_factor", score.r, 1).last().label("R factor:");
	root.add("mos", score.mos, 2).last().label("MOS:");
	report_node &q = root.section("quality_inputs").label("E-model inputs:");
	q.add("one_way_delay_ms", in.one_way_delay_ms, 3).last().label("one-way delay (ms):");
	q.add("packet_interval_ms", int64_t(s.shape.quantum_ms))
		.last()
		.label("packet interval (ms):");
	q.add("network_delay_ms", v.network_delay_ms, 3).last().label("network delay (ms):");
	q.add("network_delay_from", v.network_delay_from).last().label("network delay from:");
	if (s.round_trip_ms)
		q.add("round_trip_ms", *s.round_trip_ms, 3).last().label("RTCP round trip (ms):");
	q.add("id", score.id, 2).last().label("Id:");
	q.add("ppl_pct", in.loss_pct, 2).last().label("Ppl (%):");
	q.add("burst_r", in.burst_r, 2).last().label("BurstR:");
	q.add("ie", in.ie, 1).last().label("Ie (G.711):");
	q.add("bpl", in.bpl, 1).last().label(p.opts().plc ? "Bpl (with PLC):" : "Bpl (no PLC):");
	q.add("ie_eff", score.ie_eff, 2).last().label("Ie,eff:");
	return root;
}

} // namespace evik::pcap::jitter
