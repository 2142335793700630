/* The part of the report about what a listener met: the delay the jitter
 * buffer added, the packets missed and their longest run, the sender's
 * clock skew and the quality score with its inputs, as one report tree
 * that the text and the JSON report both print. */
#include <optional>

#include "jitter.hpp"
#include "quality.hpp"
#include "report.hpp"

namespace {

using evik::pcap::jitter::played_stream;

/* The one-way delay of the network for the score, and where it came from:
 * --network-delay-ms, half the RTCP round trip, or none (0). */
struct network_delay {
	double ms = 0;
	const char *from = "none";
};

network_delay network_delay_of(const evik::pcap::options &opts, const played_stream &s)
{
	network_delay d;
	if (opts.network_delay_ms) {
		d.ms = *opts.network_delay_ms;
		d.from = "option";
	} else if (s.round_trip_ms) {
		d.ms = *s.round_trip_ms / 2;
		d.from = "rtcp";
	}
	return d;
}

} // namespace

namespace evik::pcap::jitter {

report_node listener_report(const played_stream &s, const player &p)
{
	const playout_summary pl = p.playout().summary();
	report_node root;
	report_node &delay = root.section("added_delay_ms").label("added delay (ms):");
	delay.add("mean", pl.mean_delay_ms, 3)
		.add("p95", pl.p95_delay_ms, 3)
		.add("max", pl.max_delay_ms, 3);
	root.add("effective_loss", int64_t(pl.gaps)).last().label("effective loss (pkts):");
	root.add("effective_loss_pct", pl.effective_loss_pct(), 2)
		.last()
		.label("effective loss (%):");
	root.add("longest_gap_run", int64_t(pl.longest_run)).last().label("longest gap run:");
	const std::optional<double> skew = p.skew().ppm();
	root.add("skew_ppm", skew.value_or(0), 1).last().label("clock skew (ppm):");
	if (!skew)
		root.last().json_only();

	const options &opts = p.opts();
	const network_delay net = network_delay_of(opts, s);
	emodel_inputs in;
	in.one_way_delay_ms = pl.mean_delay_ms + double(s.shape.quantum_ms) + net.ms;
	in.loss_pct = pl.effective_loss_pct();
	in.burst_r = burst_ratio(pl.played, pl.gaps, pl.gap_runs);
	in.ie = g711_ie;
	in.bpl = opts.plc ? g711_bpl_plc : g711_bpl;
	const emodel_score score = emodel(in);
	root.add("r_factor", score.r, 1).last().label("R factor:");
	root.add("mos", score.mos, 2).last().label("MOS:");
	report_node &q = root.section("quality_inputs").label("E-model inputs:");
	q.add("one_way_delay_ms", in.one_way_delay_ms, 3).last().label("one-way delay (ms):");
	q.add("packet_interval_ms", int64_t(s.shape.quantum_ms)).last().label("packet interval (ms):");
	q.add("network_delay_ms", net.ms, 3).last().label("network delay (ms):");
	q.add("network_delay_from", net.from).last().label("network delay from:");
	if (s.round_trip_ms)
		q.add("round_trip_ms", *s.round_trip_ms, 3).last().label("RTCP round trip (ms):");
	q.add("id", score.id, 2).last().label("Id:");
	q.add("ppl_pct", in.loss_pct, 2).last().label("Ppl (%):");
	q.add("burst_r", in.burst_r, 2).last().label("BurstR:");
	q.add("ie", in.ie, 1).last().label("Ie (G.711):");
	q.add("bpl", in.bpl, 1).last().label(opts.plc ? "Bpl (with PLC):" : "Bpl (no PLC):");
	q.add("ie_eff", score.ie_eff, 2).last().label("Ie,eff:");
	return root;
}

} // namespace evik::pcap::jitter
