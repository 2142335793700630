/* --jitter-buffer: one RTP stream of the capture played through a jitter
 * buffer offline. The capture times drive the simulated monotonic clock, so
 * the jitter buffer sees every packet arrive when it was captured, and the
 * output ticks once per quantum from the first packet of the stream on. At
 * equal times a packet goes in before the tick. When the capture ends the
 * output keeps ticking until the buffer has played out what it holds. The
 * same capture and settings always give the same output: no real clock is
 * read. This file chooses the stream and runs the replay; the replay, the
 * trace, the report and the configuration file have files of their own. */
#include <evikworks/core/msgb.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/rtp.h>

#include <talloc.h>

#include <cstring>

#include "jitter.hpp"
#include "tool.hpp"
#include "tools/common/talloc_context.hpp"

namespace {

using evik::pcap::decoded_frame;
using evik::pcap::time_ns;

/* RTCP packet types 192 to 223 sit where an RTP packet has its marker bit and
 * payload type; a stream is not chosen by such a packet. */
constexpr uint8_t rtcp_pt_first = 192;
constexpr uint8_t rtcp_pt_last = 223;

/* A well-formed RTP packet that an RTCP packet cannot be mistaken for. */
bool starts_stream(const msgb *msg)
{
	const rtp_hdr *h = evik_rtp_get_hdr(msg);
	if (h == nullptr)
		return false;
	return h->octets[1] < rtcp_pt_first || h->octets[1] > rtcp_pt_last;
}

} // namespace

namespace evik::pcap {

int run_jitter_buffer(const options &opts, capture &cap, FILE *out, FILE *err)
{
	const evik::tools::talloc_context root(talloc_named_const(nullptr, 0, "evik-pcap-test"));
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root.get());
	if (cfg == nullptr) {
		print_error(err, "out of memory");
		return exit_failure;
	}
	std::string error;
	if (!opts.config_path.empty() && !jitter::configure(opts.config_path, cfg, error)) {
		print_error(err, error);
		return exit_failure;
	}
	evik_kvjit *jb = evik_kvjit_create(root.get(), uint16_t(opts.clock_khz),
					   uint16_t(opts.quantum_ms), cfg);
	if (jb == nullptr) {
		print_error(err, "cannot create a jitter buffer");
		return exit_failure;
	}

	selection sel = opts.sel;
	sel.proto = IPPROTO_UDP;
	bool have_flow = false;
	jitter::flow stream{};
	bool alloc_failed = false;
	capture_counts counts;
	bool ok;
	{
		jitter::player p(jb, opts, out);
		auto on_frame = [&](const decoded_frame &f) {
			if (have_flow && !stream.matches(f.walk))
				return;
			const std::span<const uint8_t> payload = f.walk.payload;
			msgb *msg = msgb_alloc_c(root.get(), uint16_t(payload.size()),
						 "pcap rtp packet");
			if (msg == nullptr) {
				alloc_failed = true;
				return;
			}
			memcpy(msgb_put(msg, unsigned(payload.size())), payload.data(),
			       payload.size());
			if (!have_flow) {
				if (!starts_stream(msg)) {
					msgb_free(msg);
					return;
				}
				have_flow = true;
				stream = {f.walk.src, f.walk.dst, f.walk.sport, f.walk.dport};
			}
			p.input(msg, time_ns(f.ts));
		};
		ok = scan(cap, sel, counts, on_frame, error);
		if (have_flow) {
			p.drain();
			if (opts.json)
				jitter::print_report_json(out, opts, jb, stream, p);
			else
				jitter::print_report_text(out, opts, jb, stream, p);
		}
	}
	evik_kvjit_destroy(jb);

	if (!ok) {
		print_error(err, opts.capture + ": " + error);
		return exit_failure;
	}
	if (alloc_failed) {
		print_error(err, "out of memory: packets were left out");
		return exit_failure;
	}
	if (!have_flow) {
		print_error(err, opts.capture + ": no RTP stream" +
					 (opts.sel.port >= 0
						  ? " on port " + std::to_string(opts.sel.port)
						  : std::string()) +
					 " in the capture");
		return exit_failure;
	}
	return exit_ok;
}

} // namespace evik::pcap
