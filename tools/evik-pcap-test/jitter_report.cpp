/* The report after a replay: the buffer's twenty counters, its accounting
 * of where every packet went, the reception record, and the figures an RTCP report block would carry about the stream
 * (jitter in milliseconds, cumulative and fraction lost), as text or as one
 * JSON object. */
#include <cinttypes>

#include "jitter.hpp"
#include "tools/common/kvjit_fields.hpp"

namespace {

using evik::pcap::jitter::flow;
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

std::string flow_text(const flow &f)
{
	return evik::pcap::address_text(f.src) + ":" + std::to_string(f.sport) + " -> " +
	       evik::pcap::address_text(f.dst) + ":" + std::to_string(f.dport);
}

} // namespace

namespace evik::pcap::jitter {

void print_report_text(FILE *out, const options &opts, const evik_kvjit *jb, const flow &f,
		       const player &p)
{
	const evik_kvjit_stats &st = *evik_kvjit_get_stats(jb);
	const evik_kvjit_rr_info &rr = *evik_kvjit_get_rr_info(jb);
	const reception r = reception_of(rr, opts.clock_khz);
	fprintf(out, "jitter buffer: %u kHz, %u ms quanta (%" PRIu32 " timestamp units)\n",
		opts.clock_khz, opts.quantum_ms, uint32_t(opts.clock_khz * opts.quantum_ms));
	fprintf(out, "stream: %s\n", flow_text(f).c_str());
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
}

void print_report_json(FILE *out, const options &opts, const evik_kvjit *jb, const flow &f,
		       const player &p)
{
	using evik::pcap::address_text;
	const evik_kvjit_stats &st = *evik_kvjit_get_stats(jb);
	const evik_kvjit_rr_info &rr = *evik_kvjit_get_rr_info(jb);
	const reception r = reception_of(rr, opts.clock_khz);
	fprintf(out,
		"{\"jitter_buffer\": {\"clock_khz\": %u, \"quantum_ms\": %u, \"src\": \"%s\", "
		"\"sport\": %u, \"dst\": \"%s\", \"dport\": %u, \"packets\": %" PRIu64
		", \"ticks\": %" PRIu64 ", \"played\": %" PRIu64
		", \"drain_cut\": %s, \"stats\": {",
		opts.clock_khz, opts.quantum_ms, address_text(f.src).c_str(), f.sport,
		address_text(f.dst).c_str(), f.dport, p.packets(), p.ticks(), p.played(),
		p.drain_cut() ? "true" : "false");
	const char *sep = "";
	for (const auto &c : kvjit_counter_fields) {
		fprintf(out, "%s\"%s\": %" PRIu32, sep, c.name, st.*c.field);
		sep = ", ";
	}
	const evik_kvjit_accounting &acct = *evik_kvjit_get_accounting(jb);
	fputs("}, \"accounting\": {", out);
	sep = "";
	for (const auto &c : kvjit_accounting_fields) {
		fprintf(out, "%s\"%s\": %" PRIu32, sep, c.name, acct.*c.field);
		sep = ", ";
	}
	fprintf(out, ", \"balanced\": %s", accounting_balanced(acct) ? "true" : "false");
	fprintf(out, "}, \"rr_info\": {\"valid\": %s",
		evik_kvjit_rr_info_valid(jb) ? "true" : "false");
	for (const auto &c : kvjit_rr_fields)
		fprintf(out, ", \"%s\": %" PRIu32, c.name, rr.*c.field);
	fprintf(out,
		"}, \"jitter\": %" PRIu32 ", \"jitter_ms\": %.3f, \"cumulative_lost\": %" PRId32
		", \"fraction_lost\": %u}}\n",
		r.jitter_units, r.jitter_ms, r.cumulative_lost, r.fraction_lost);
}

} // namespace evik::pcap::jitter
