/* The report after a replay: the buffer's twenty counters, its accounting
 * of where every packet went, the reception record, and the figures an RTCP
 * report block would carry about the stream (jitter in milliseconds,
 * cumulative and fraction lost), as one report tree for the text and the
 * JSON. */
#include <netinet/in.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "jitter.hpp"
#include "report.hpp"
#include "tools/common/kvjit_fields.hpp"

namespace {

using evik::tools::accounting_balanced;
using evik::tools::kvjit_accounting_fields;
using evik::tools::kvjit_counter_fields;
using evik::tools::kvjit_rr_fields;
using evik::tools::report_node;

/* The reception figures an RTCP report block would carry about the stream:
 * interarrival jitter, cumulative lost, and the fraction lost since the
 * stream began (the first block's interval). */
struct reception {
	uint32_t jitter_units;
	double jitter_ms;
	int32_t cumulative_lost;
	uint8_t fraction_lost; /* in 1/256 */
};

reception reception_of(const evik_kvjit_rr_info &rr, unsigned int clock_khz)
{
	const evik::tools::kvjit_loss loss = evik::tools::loss_since_start(rr);
	reception r{};
	r.jitter_units = evik::tools::jitter_ts(rr);
	r.jitter_ms = double(r.jitter_units) / double(clock_khz);
	r.cumulative_lost = loss.cumulative;
	r.fraction_lost = loss.fraction;
	return r;
}

/* printf into a string. */
template <typename... Args> void appendf(std::string &out, const char *fmt, Args... args)
{
	char buf[256];
	const int n = snprintf(buf, sizeof(buf), fmt, args...);
	out.append(buf, size_t(std::clamp(n, 0, int(sizeof(buf) - 1))));
}

const char *source_text(evik::pcap::jitter::quantum_source s)
{
	using evik::pcap::jitter::quantum_source;
	switch (s) {
	case quantum_source::option:
		return "as given";
	case quantum_source::stream:
		return "the stream's packet interval";
	case quantum_source::fallback:
		return "the default, as the stream shows no packet interval of whole milliseconds";
	}
	return "?";
}

const char *source_key(evik::pcap::jitter::quantum_source s)
{
	using evik::pcap::jitter::quantum_source;
	switch (s) {
	case quantum_source::option:
		return "option";
	case quantum_source::stream:
		return "stream";
	case quantum_source::fallback:
		return "default";
	}
	return "?";
}

} // namespace

namespace evik::pcap::jitter {

std::string flow_text(const flow_key &f)
{
	auto side = [](const ip_address &a, uint16_t port) {
		const std::string addr = address_text(a);
		return (a.family == AF_INET6 ? "[" + addr + "]" : addr) + ":" +
		       std::to_string(port);
	};
	return side(f.src, f.sport) + " -> " + side(f.dst, f.dport);
}

report_node stream_report(const evik_kvjit *jb, const played_stream &s, const player &p)
{
	const evik_kvjit_stats &st = *evik_kvjit_get_stats(jb);
	const evik_kvjit_rr_info &rr = *evik_kvjit_get_rr_info(jb);
	const evik_kvjit_accounting &acct = *evik_kvjit_get_accounting(jb);
	const buffer_shape &b = s.shape;
	const flow_key &f = s.fig.key.flow;
	const reception r = reception_of(rr, b.clock_khz);
	/* The lines above the counters and below the reception record are
	 * sentences, "label: value" with one blank. */
	constexpr size_t sentence = 1;
	report_node n;
	n.add("index", int64_t(s.fig.index)).last().json_only();
	n.add("clock_khz", int64_t(b.clock_khz)).last().json_only();
	n.add("quantum_ms", int64_t(b.quantum_ms)).last().json_only();
	std::string t;
	appendf(t, "%u kHz, %u ms quanta (%" PRIu32 " timestamp units): %s", b.clock_khz,
		b.quantum_ms, uint32_t(b.clock_khz * b.quantum_ms), source_text(b.source));
	n.add("quantum_from", source_key(b.source))
		.last()
		.label("jitter buffer:")
		.text_value(t)
		.text_column(sentence);

	t.clear();
	appendf(t,
		"%" PRIu64 " of %" PRIu64 " timestamp steps are off the %u ms grid; "
		"the stream's packets are %.3g ms apart",
		b.off_grid, b.steps, b.quantum_ms, s.fig.ptime_ms);
	const double whole = std::round(s.fig.ptime_ms);
	if (whole >= 1 && whole == s.fig.ptime_ms)
		appendf(t, " (--quantum-ms %.0f)", whole);
	n.add("off_grid_steps", int64_t(b.off_grid))
		.last()
		.label("warning:")
		.text_value(t)
		.text_column(sentence)
		.text_hides_empty();

	n.add("src", address_text(f.src)).last().json_only();
	n.add("sport", int64_t(f.sport)).last().json_only();
	n.add("dst", address_text(f.dst)).last().json_only();
	n.add("dport", int64_t(f.dport)).last().json_only();
	t = flow_text(f);
	if (s.one_of_many)
		appendf(t, ", SSRC 0x%08" PRIx32, s.fig.key.ssrc);
	n.add("stream", t)
		.last()
		.label(s.one_of_many ? "stream " + std::to_string(s.fig.index) + ":" : "stream:")
		.text_only()
		.text_column(sentence);

	t.clear();
	appendf(t, "%" PRIu64 ", output ticks: %" PRIu64 ", played: %" PRIu64, p.packets(),
		p.ticks(), p.played());
	n.add("packets_in", t).last().label("packets in:").text_only().text_column(sentence);
	n.add("packets", int64_t(p.packets())).last().json_only();
	n.add("ticks", int64_t(p.ticks())).last().json_only();
	n.add("played", int64_t(p.played())).last().json_only();
	n.add_flag("drain_cut", p.drain_cut())
		.last()
		.label("playout after the capture stopped after " +
		       std::to_string(max_drain_ticks) + " ticks")
		.text_value("")
		.text_hides_empty();

	/* The counters and the reception record in a column of their own. */
	constexpr size_t record_column = 21;
	report_node &stats = n.section("stats").label("counters:").text_column(record_column);
	for (const auto &c : kvjit_counter_fields)
		stats.add(c.name, int64_t(st.*c.field));

	/* "received 3 = played 3 + bad 0 + ... (balanced)" */
	report_node &places = n.section("accounting").label("accounting:").text_column(sentence);
	t.clear();
	const char *op = "";
	for (const auto &c : kvjit_accounting_fields) {
		places.add(c.name, int64_t(acct.*c.field));
		appendf(t, "%s%s %" PRIu32, op, c.name, acct.*c.field);
		op = c.field == &evik_kvjit_accounting::received ? " = " : " + ";
	}
	const bool balanced = accounting_balanced(acct);
	places.add_flag("balanced", balanced);
	places.text_value(t + (balanced ? " (balanced)" : " (NOT balanced)"));

	const bool valid = evik_kvjit_rr_info_valid(jb);
	report_node &rec =
		n.section("rr_info")
			.label(valid ? "reception report:" : "reception report (not valid):")
			.text_column(record_column);
	rec.add_flag("valid", valid).last().json_only();
	for (const auto &c : kvjit_rr_fields) {
		rec.add(c.name, int64_t(rr.*c.field));
		if (c.field == &evik_kvjit_rr_info::ssrc) {
			t.clear();
			appendf(t, "0x%08" PRIx32, rr.*c.field);
			rec.last().text_value(t);
		}
	}

	n.add("jitter", int64_t(r.jitter_units))
		.last()
		.label("interarrival jitter:")
		.text_column(sentence);
	report_node &units = n.last();
	n.add("jitter_ms", r.jitter_ms, 3).last().json_only();
	units.text_value(n.last().value_text() + " ms (" + units.value_text() +
			 " timestamp units)");
	n.add("cumulative_lost", int64_t(r.cumulative_lost))
		.last()
		.label("cumulative lost:")
		.text_column(sentence);
	t.clear();
	appendf(t, "%u/256 (%.1f %%)", r.fraction_lost, r.fraction_lost * 100.0 / 256.0);
	n.add("fraction_lost", int64_t(r.fraction_lost))
		.last()
		.label("fraction lost:")
		.text_value(t)
		.text_column(sentence);

	n.append(listener_report(s, p));
	return n;
}

} // namespace evik::pcap::jitter
