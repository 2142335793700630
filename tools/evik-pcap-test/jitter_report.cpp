/* The report after a replay: the buffer's twenty counters, its accounting
 * of where every packet went, the reception record, and the figures an RTCP
 * report block would carry about the stream (jitter in milliseconds,
 * cumulative and fraction lost), as text or as one JSON object. */
#include <netinet/in.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "jitter.hpp"
#include "report.hpp"
#include "tools/common/kvjit_fields.hpp"
#include "tools/common/text.hpp"

namespace {

using evik::tools::accounting_balanced;
using evik::tools::kvjit_accounting_fields;
using evik::tools::kvjit_counter_fields;
using evik::tools::kvjit_rr_fields;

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

void print_report_text(FILE *out, const evik_kvjit *jb, const played_stream &s, const player &p)
{
	const evik_kvjit_stats &st = *evik_kvjit_get_stats(jb);
	const evik_kvjit_rr_info &rr = *evik_kvjit_get_rr_info(jb);
	const buffer_shape &b = s.shape;
	const reception r = reception_of(rr, b.clock_khz);
	fprintf(out, "jitter buffer: %u kHz, %u ms quanta (%" PRIu32 " timestamp units): %s\n",
		b.clock_khz, b.quantum_ms, uint32_t(b.clock_khz * b.quantum_ms),
		source_text(b.source));
	if (b.off_grid != 0) {
		fprintf(out,
			"warning: %" PRIu64 " of %" PRIu64
			" timestamp steps are off the %u ms grid; "
			"the stream's packets are %.3g ms apart",
			b.off_grid, b.steps, b.quantum_ms, s.fig.ptime_ms);
		const double whole = std::round(s.fig.ptime_ms);
		if (whole >= 1 && whole == s.fig.ptime_ms)
			fprintf(out, " (--quantum-ms %.0f)", whole);
		fputs("\n", out);
	}
	if (s.one_of_many)
		fprintf(out, "stream %u: %s, SSRC 0x%08" PRIx32 "\n", s.fig.index,
			flow_text(s.fig.key.flow).c_str(), s.fig.key.ssrc);
	else
		fprintf(out, "stream: %s\n", flow_text(s.fig.key.flow).c_str());
	fprintf(out, "packets in: %" PRIu64 ", output ticks: %" PRIu64 ", played: %" PRIu64 "\n",
		p.packets(), p.ticks(), p.played());
	if (p.drain_cut())
		fprintf(out, "playout after the capture stopped after %" PRIu64 " ticks\n",
			max_drain_ticks);
	fputs("counters:\n", out);
	for (const auto &c : kvjit_counter_fields)
		fprintf(out, "  %-18s %" PRIu32 "\n", c.name, st.*c.field);
	const evik_kvjit_accounting &acct = *evik_kvjit_get_accounting(jb);
	fprintf(out, "accounting: received %" PRIu32, acct.received);
	const char *op = "=";
	for (const auto &c : kvjit_accounting_fields) {
		if (c.field == &evik_kvjit_accounting::received)
			continue;
		fprintf(out, " %s %s %" PRIu32, op, c.name, acct.*c.field);
		op = "+";
	}
	fprintf(out, " (%s)\n", accounting_balanced(acct) ? "balanced" : "NOT balanced");
	fprintf(out, "reception report%s:\n", evik_kvjit_rr_info_valid(jb) ? "" : " (not valid)");
	for (const auto &c : kvjit_rr_fields)
		fprintf(out,
			c.field == &evik_kvjit_rr_info::ssrc ? "  %-18s 0x%08" PRIx32 "\n"
							     : "  %-18s %" PRIu32 "\n",
			c.name, rr.*c.field);
	fprintf(out, "interarrival jitter: %.3f ms (%" PRIu32 " timestamp units)\n", r.jitter_ms,
		r.jitter_units);
	fprintf(out, "cumulative lost: %" PRId32 "\n", r.cumulative_lost);
	fprintf(out, "fraction lost: %u/256 (%.1f %%)\n", r.fraction_lost,
		r.fraction_lost * 100.0 / 256.0);
	fputs(evik::tools::report_text(listener_report(s, p), text_form).c_str(), out);
}

std::string report_json(const evik_kvjit *jb, const played_stream &s, const player &p)
{
	const evik_kvjit_stats &st = *evik_kvjit_get_stats(jb);
	const evik_kvjit_rr_info &rr = *evik_kvjit_get_rr_info(jb);
	const buffer_shape &b = s.shape;
	const flow_key &f = s.fig.key.flow;
	const reception r = reception_of(rr, b.clock_khz);
	std::string o;
	appendf(o,
		"{\"index\": %u, \"clock_khz\": %u, \"quantum_ms\": %u, \"quantum_from\": \"%s\"",
		s.fig.index, b.clock_khz, b.quantum_ms, source_key(b.source));
	appendf(o, ", \"off_grid_steps\": %" PRIu64, b.off_grid);
	o += ", \"src\": " + evik::tools::json_quote(address_text(f.src));
	appendf(o, ", \"sport\": %u", f.sport);
	o += ", \"dst\": " + evik::tools::json_quote(address_text(f.dst));
	appendf(o,
		", \"dport\": %u, \"packets\": %" PRIu64 ", \"ticks\": %" PRIu64
		", \"played\": %" PRIu64 ", \"drain_cut\": %s, \"stats\": {",
		f.dport, p.packets(), p.ticks(), p.played(), p.drain_cut() ? "true" : "false");
	const char *sep = "";
	for (const auto &c : kvjit_counter_fields) {
		appendf(o, "%s\"%s\": %" PRIu32, sep, c.name, st.*c.field);
		sep = ", ";
	}
	const evik_kvjit_accounting &acct = *evik_kvjit_get_accounting(jb);
	o += "}, \"accounting\": {";
	sep = "";
	for (const auto &c : kvjit_accounting_fields) {
		appendf(o, "%s\"%s\": %" PRIu32, sep, c.name, acct.*c.field);
		sep = ", ";
	}
	appendf(o, ", \"balanced\": %s", accounting_balanced(acct) ? "true" : "false");
	appendf(o, "}, \"rr_info\": {\"valid\": %s",
		evik_kvjit_rr_info_valid(jb) ? "true" : "false");
	for (const auto &c : kvjit_rr_fields)
		appendf(o, ", \"%s\": %" PRIu32, c.name, rr.*c.field);
	appendf(o,
		"}, \"jitter\": %" PRIu32 ", \"jitter_ms\": %.3f, \"cumulative_lost\": %" PRId32
		", \"fraction_lost\": %u}",
		r.jitter_units, r.jitter_ms, r.cumulative_lost, r.fraction_lost);
	/* The listener's members go inside this object: the tree's JSON is
	 * "{...}\n", of which the braces and the newline are dropped. */
	const std::string more = evik::tools::report_json(listener_report(s, p), json_form);
	if (more.size() > 3) {
		o.pop_back();
		o += ", " + more.substr(1, more.size() - 3) + "}";
	}
	return o;
}

} // namespace evik::pcap::jitter
