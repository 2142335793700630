/* The trace of a replay: one line per output tick (what was played, a gap,
 * or nothing, and what thinning dropped), one per change of the buffer's
 * state, and one for a long idle run of ticks; as text or as JSON lines,
 * each stamped with the capture time it happened at. */
#include <evikworks/netif/rtp.h>

#include <cinttypes>

#include "jitter.hpp"
#include "report.hpp"
#include "tools/common/kvjit_fields.hpp"

namespace {

std::string ns_text(int64_t ns)
{
	using evik::pcap::ns_per_sec;
	const timeval tv{time_t(ns / ns_per_sec), suseconds_t(ns % ns_per_sec / 1000)};
	return evik::pcap::time_text(tv);
}

} // namespace

namespace evik::pcap::jitter {

/* A JSON line opens its object; when the traces of several streams run
 * together, each line says whose it is. */
void player::line_start()
{
	if (opts_.json)
		fputs("{", out_);
	if (trace_stream_ == 0)
		return;
	if (opts_.json)
		fprintf(out_, "\"stream\": %u, ", trace_stream_);
	else
		fprintf(out_, "[%u] ", trace_stream_);
}

void player::trace_tick(const msgb *msg, bool gap, uint32_t thinned)
{
	const std::string t = ns_text(now_ns_ - origin_ns_);
	const rtp_hdr *h = msg != nullptr ? evik_rtp_get_hdr(msg) : nullptr;
	const unsigned seq = h != nullptr ? evik_rtp_hdr_seq(h) : 0;
	const unsigned long ts = msg != nullptr ? msg->cb[0] & 0xffffffffUL : 0;
	if (opts_.json) {
		line_start();
		fprintf(out_, "\"tick\": %" PRIu64 ", \"time\": %s, ", ticks_, t.c_str());
		if (msg != nullptr)
			fprintf(out_, "\"event\": \"play\", \"seq\": %u, \"ts\": %lu", seq, ts);
		else
			fprintf(out_, "\"event\": \"%s\"", gap ? "gap" : "nothing");
		if (thinned != 0)
			fprintf(out_, ", \"thinned\": %u", thinned);
		fputs("}\n", out_);
		return;
	}
	line_start();
	fprintf(out_, "%s tick %" PRIu64, t.c_str(), ticks_);
	if (msg != nullptr)
		fprintf(out_, " play seq %u ts %lu", seq, ts);
	else
		fputs(gap ? " gap" : " nothing", out_);
	if (thinned != 0)
		fprintf(out_, " (thinning dropped %u)", thinned);
	fputs("\n", out_);
}

void player::trace_idle_run(uint64_t first, int64_t first_ns)
{
	const std::string t = ns_text(first_ns - origin_ns_);
	line_start();
	if (opts_.json)
		fprintf(out_,
			"\"ticks\": [%" PRIu64 ", %" PRIu64 "], \"time\": %s, "
			"\"event\": \"nothing\"}\n",
			first, ticks_, t.c_str());
	else
		fprintf(out_, "%s ticks %" PRIu64 "-%" PRIu64 " nothing\n", t.c_str(), first,
			ticks_);
}

void player::trace_state(evik_kvjit_state before)
{
	const evik_kvjit_state now = evik_kvjit_get_state(jb_);
	if (!opts_.trace || now == before)
		return;
	const std::string t = ns_text(now_ns_ - origin_ns_);
	line_start();
	if (opts_.json)
		fprintf(out_, "\"time\": %s, \"state\": \"%s\", \"from\": \"%s\"}\n", t.c_str(),
			evik::tools::kvjit_state_name(now), evik::tools::kvjit_state_name(before));
	else
		fprintf(out_, "%s state %s -> %s\n", t.c_str(),
			evik::tools::kvjit_state_name(before), evik::tools::kvjit_state_name(now));
}

} // namespace evik::pcap::jitter
