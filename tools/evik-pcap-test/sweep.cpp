/* The table of --sweep: one row per stream and buffer depth, with what a
 * listener would have met at that depth. */
#include <map>

#include "jitter.hpp"
#include "report.hpp"

namespace evik::pcap::jitter {

report_node sweep_report(const std::vector<sweep_row> &rows)
{
	/* The best of each stream: highest MOS, the shallowest of equals. */
	std::map<unsigned int, size_t> best;
	for (size_t i = 0; i < rows.size(); i++) {
		const auto it = best.find(rows[i].stream);
		if (it == best.end() || rows[i].view.score.mos > rows[it->second].view.score.mos)
			best[rows[i].stream] = i;
	}
	report_node root;
	report_node &list = root.section("sweep").label("sweep of buffer depths:").as_list();
	for (size_t i = 0; i < rows.size(); i++) {
		const sweep_row &r = rows[i];
		const playout_summary &pl = r.view.playout;
		report_node &m = list.section("row");
		auto col = [&m](const char *label) { m.last().label(label); };
		m.add("stream", int64_t(r.stream));
		m.add("start", int64_t(r.start));
		m.add("hiwat", int64_t(r.hiwat));
		m.add("delay_mean_ms", pl.mean_delay_ms, 1);
		col("delay mean (ms)");
		m.add("delay_p95_ms", pl.p95_delay_ms, 1);
		col("p95 (ms)");
		m.add("late", int64_t(r.late));
		m.add("effective_loss_pct", r.view.in.loss_pct, 2);
		col("loss (%)");
		m.add("r_factor", r.view.score.r, 1);
		col("R");
		m.add("mos", r.view.score.mos, 2);
		col("MOS");
		m.add("best", best[r.stream] == i ? "best" : "");
	}
	return root;
}

} // namespace evik::pcap::jitter
