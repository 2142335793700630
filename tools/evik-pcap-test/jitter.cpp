/* --jitter-buffer: one RTP stream of the capture played through a jitter
 * buffer offline. The capture times drive the simulated monotonic clock, so
 * the jitter buffer sees every packet arrive when it was captured, and the
 * output ticks once per quantum from the first packet of the stream on. At
 * equal times a packet goes in before the tick. When the capture ends the
 * output keeps ticking until the buffer has played out what it holds. The
 * same capture and settings always give the same output: no real clock is
 * read. */
#include <evikworks/core/clock.h>
#include <evikworks/core/msgb.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/rtp.h>

#include <talloc.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "report.hpp"
#include "tool.hpp"
#include "tools/common/kvjit_commands.hpp"
#include "tools/common/kvjit_fields.hpp"
#include "tools/common/talloc_context.hpp"
#include "tools/common/text.hpp"

namespace {

using evik::pcap::decoded_frame;
using evik::pcap::frame_walk;
using evik::tools::kvjit_counter_fields;
using evik::tools::kvjit_rr_fields;

using evik::pcap::ns_per_sec;
using evik::pcap::time_ns;
constexpr int64_t ns_per_ms = 1000000;
/* Playing out what is left after the capture ends stops here, whatever the
 * buffer still holds (a packet far in the future could hold it open for
 * minutes of holes). */
constexpr uint64_t max_drain_ticks = 1000000;
/* The trace shows an idle run of ticks tick by tick up to this long, and a
 * longer one as one line. */
constexpr int64_t max_idle_trace_ns = 60 * ns_per_sec;

/* RTCP packet types 192 to 223 sit where an RTP packet has its marker bit and
 * payload type; a stream is not chosen by such a packet. */
constexpr uint8_t rtcp_pt_first = 192;
constexpr uint8_t rtcp_pt_last = 223;

const char *state_name(evik_kvjit_state s)
{
	switch (s) {
	case KVJIT_STATE_EMPTY:
		return "EMPTY";
	case KVJIT_STATE_STARTING:
		return "STARTING";
	case KVJIT_STATE_FLOWING:
		return "FLOWING";
	case KVJIT_STATE_UNDERRUN_EXT:
		return "UNDERRUN_EXT";
	case KVJIT_STATE_HANDOVER:
		return "HANDOVER";
	}
	return "?";
}

std::string ns_text(int64_t ns)
{
	const timeval tv{time_t(ns / ns_per_sec), suseconds_t(ns % ns_per_sec / 1000)};
	return evik::pcap::time_text(tv);
}

/* The UDP flow of the stream: addresses and ports of the first RTP packet. */
struct flow {
	evik::pcap::ip_address src, dst;
	uint16_t sport, dport;

	bool matches(const frame_walk &w) const
	{
		return w.src == src && w.dst == dst && w.sport == sport && w.dport == dport;
	}
};

/* The simulated monotonic clock for the life of a replay. */
class sim_monotonic {
public:
	sim_monotonic() { evik_clock_override_enable(CLOCK_MONOTONIC, true); }
	~sim_monotonic() { evik_clock_override_enable(CLOCK_MONOTONIC, false); }
	sim_monotonic(const sim_monotonic &) = delete;
	sim_monotonic &operator=(const sim_monotonic &) = delete;

	void set(int64_t ns)
	{
		*evik_clock_override_gettimespec(CLOCK_MONOTONIC) = {time_t(ns / ns_per_sec),
								     long(ns % ns_per_sec)};
	}
};

/* One replay: the jitter buffer, the tick schedule and the trace. */
class player {
public:
	player(evik_kvjit *jb, const evik::pcap::options &opts, FILE *out)
	    : jb_(jb), opts_(opts), out_(out), tick_ns_(int64_t(opts.quantum_ms) * ns_per_ms)
	{}

	/* A packet of the stream captured at ns; the ticks due before it run
	 * first. The clock never goes back, even where capture times do. */
	void input(msgb *msg, int64_t ns)
	{
		if (!started_) {
			started_ = true;
			now_ns_ = ns;
			next_tick_ns_ = ns;
		}
		while (next_tick_ns_ < ns) {
			if (idle_) {
				skip_idle(ns);
				break;
			}
			tick();
		}
		if (ns > now_ns_)
			now_ns_ = ns;
		clock_.set(now_ns_);
		const evik_kvjit_state before = evik_kvjit_get_state(jb_);
		evik_kvjit_input(jb_, msg);
		idle_ = false;
		packets_++;
		trace_state(before);
	}

	/* After the last packet: ticks until the buffer is empty, or is
	 * starting and no tick will make it ready without further input. */
	void drain()
	{
		for (uint64_t n = 0; n < max_drain_ticks; n++) {
			const evik_kvjit_state before = evik_kvjit_get_state(jb_);
			if (before == KVJIT_STATE_EMPTY)
				return;
			tick();
			if (before == KVJIT_STATE_STARTING &&
			    evik_kvjit_get_state(jb_) == KVJIT_STATE_STARTING)
				return;
		}
		drain_cut_ = true;
	}

	uint64_t packets() const { return packets_; }
	uint64_t ticks() const { return ticks_; }
	uint64_t played() const { return played_; }
	bool drain_cut() const { return drain_cut_; }

private:
	void tick()
	{
		now_ns_ = next_tick_ns_;
		next_tick_ns_ += tick_ns_;
		clock_.set(now_ns_);
		ticks_++;
		const evik_kvjit_state before = evik_kvjit_get_state(jb_);
		const evik_kvjit_stats &st = *evik_kvjit_get_stats(jb_); /* a live view */
		const uint32_t gaps = st.output_gaps;
		const uint32_t thinned = st.thinning_drops;
		msgb *msg = evik_kvjit_output(jb_);
		if (msg != nullptr)
			played_++;
		/* Empty, or starting and not ready: until the next packet every
		 * tick gives nothing and changes nothing. */
		idle_ = msg == nullptr && evik_kvjit_get_state(jb_) == before &&
			(before == KVJIT_STATE_EMPTY || before == KVJIT_STATE_STARTING);
		if (opts_.trace)
			trace_tick(msg, st.output_gaps != gaps, st.thinning_drops - thinned);
		msgb_free(msg);
		trace_state(before);
	}

	/* The ticks of an idle buffer before the packet captured at ns are
	 * counted rather than run, so that a pause of days in a capture (two
	 * recordings in one file) does not tick for hours. */
	void skip_idle(int64_t ns)
	{
		const int64_t n = (ns - next_tick_ns_ + tick_ns_ - 1) / tick_ns_;
		if (opts_.trace && n * tick_ns_ <= max_idle_trace_ns) {
			for (int64_t k = 0; k < n; k++) {
				now_ns_ = next_tick_ns_;
				next_tick_ns_ += tick_ns_;
				ticks_++;
				trace_tick(nullptr, false, 0);
			}
			return;
		}
		const uint64_t first = ticks_ + 1;
		const std::string t = ns_text(next_tick_ns_);
		ticks_ += uint64_t(n);
		next_tick_ns_ += n * tick_ns_;
		now_ns_ = next_tick_ns_ - tick_ns_;
		if (!opts_.trace)
			return;
		if (opts_.json)
			fprintf(out_,
				"{\"ticks\": [%" PRIu64 ", %" PRIu64 "], \"time\": %s, "
				"\"event\": \"nothing\"}\n",
				first, ticks_, t.c_str());
		else
			fprintf(out_, "%s ticks %" PRIu64 "-%" PRIu64 " nothing\n", t.c_str(),
				first, ticks_);
	}

	void trace_tick(const msgb *msg, bool gap, uint32_t thinned)
	{
		const std::string t = ns_text(now_ns_);
		const rtp_hdr *h = msg != nullptr ? evik_rtp_get_hdr(msg) : nullptr;
		const unsigned seq = h != nullptr ? evik_rtp_hdr_seq(h) : 0;
		const unsigned long ts = msg != nullptr ? msg->cb[0] & 0xffffffffUL : 0;
		if (opts_.json) {
			fprintf(out_, "{\"tick\": %" PRIu64 ", \"time\": %s, ", ticks_, t.c_str());
			if (msg != nullptr)
				fprintf(out_, "\"event\": \"play\", \"seq\": %u, \"ts\": %lu", seq,
					ts);
			else
				fprintf(out_, "\"event\": \"%s\"", gap ? "gap" : "nothing");
			if (thinned != 0)
				fprintf(out_, ", \"thinned\": %u", thinned);
			fputs("}\n", out_);
			return;
		}
		fprintf(out_, "%s tick %" PRIu64, t.c_str(), ticks_);
		if (msg != nullptr)
			fprintf(out_, " play seq %u ts %lu", seq, ts);
		else
			fputs(gap ? " gap" : " nothing", out_);
		if (thinned != 0)
			fprintf(out_, " (thinning dropped %u)", thinned);
		fputs("\n", out_);
	}

	void trace_state(evik_kvjit_state before)
	{
		const evik_kvjit_state now = evik_kvjit_get_state(jb_);
		if (!opts_.trace || now == before)
			return;
		const std::string t = ns_text(now_ns_);
		if (opts_.json)
			fprintf(out_, "{\"time\": %s, \"state\": \"%s\", \"from\": \"%s\"}\n",
				t.c_str(), state_name(now), state_name(before));
		else
			fprintf(out_, "%s state %s -> %s\n", t.c_str(), state_name(before),
				state_name(now));
	}

	evik_kvjit *jb_;
	const evik::pcap::options &opts_;
	FILE *out_;
	sim_monotonic clock_;
	const int64_t tick_ns_;
	bool started_ = false;
	int64_t now_ns_ = 0;
	int64_t next_tick_ns_ = 0;
	uint64_t packets_ = 0, ticks_ = 0, played_ = 0;
	bool drain_cut_ = false;
	bool idle_ = false; /* the last tick found the buffer idle */
};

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

void print_report_text(FILE *out, const evik::pcap::options &opts, const evik_kvjit *jb,
		       const flow &f, const player &p)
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

void print_report_json(FILE *out, const evik::pcap::options &opts, const evik_kvjit *jb,
		       const flow &f, const player &p)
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
	fprintf(out, "}, \"rr_info\": {\"valid\": %s",
		evik_kvjit_rr_info_valid(jb) ? "true" : "false");
	for (const auto &c : kvjit_rr_fields)
		fprintf(out, ", \"%s\": %" PRIu32, c.name, rr.*c.field);
	fprintf(out,
		"}, \"jitter\": %" PRIu32 ", \"jitter_ms\": %.3f, \"cumulative_lost\": %" PRId32
		", \"fraction_lost\": %u}}\n",
		r.jitter_units, r.jitter_ms, r.cumulative_lost, r.fraction_lost);
}

/* A well-formed RTP packet that an RTCP packet cannot be mistaken for. */
bool starts_stream(const msgb *msg)
{
	const rtp_hdr *h = evik_rtp_get_hdr(msg);
	if (h == nullptr)
		return false;
	return h->octets[1] < rtcp_pt_first || h->octets[1] > rtcp_pt_last;
}

/* Runs the configuration commands of path on cfg; false with a message that
 * names the line that was refused and why. */
bool configure(const std::string &path, evik_kvjit_config *cfg, std::string &error)
{
	std::string text;
	if (!evik::tools::read_file(path, text)) {
		error = path + ": cannot read: " + strerror(errno);
		return false;
	}
	const evik::tools::kvjit_commands_outcome r = evik::tools::run_kvjit_commands(cfg, text);
	switch (r.status) {
	case evik::tools::kvjit_commands_status::ok:
		return true;
	case evik::tools::kvjit_commands_status::no_memory:
		error = "out of memory";
		return false;
	case evik::tools::kvjit_commands_status::refused:
		break;
	}
	/* The vty's own "% ..." lines say what was wrong; keep them on one line. */
	std::string why = r.output;
	while (!why.empty() && why.back() == '\n')
		why.pop_back();
	for (char &c : why) {
		if (c == '\n')
			c = ' ';
	}
	error = path + ":" + std::to_string(r.failed_line) + ": " + why;
	return false;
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
	if (!opts.config_path.empty() && !configure(opts.config_path, cfg, error)) {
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
	flow stream{};
	bool alloc_failed = false;
	capture_counts counts;
	bool ok;
	{
		player p(jb, opts, out);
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
				print_report_json(out, opts, jb, stream, p);
			else
				print_report_text(out, opts, jb, stream, p);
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
