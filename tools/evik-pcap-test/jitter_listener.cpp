/* The part of the report about what a listener met: the delay the jitter
 * buffer added, the playout's gaps and their longest run, the sender's clock
 * skew, as one report tree that the text and the JSON report both print. */
#include <cmath>
#include <optional>

#include "jitter.hpp"
#include "report.hpp"

namespace evik::pcap::jitter {

report_node listener_report(const played_stream &s, const player &p)
{
	(void)s;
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
	return root;
}

} // namespace evik::pcap::jitter
