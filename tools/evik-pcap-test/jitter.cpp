/* --jitter-buffer: the RTP streams of the capture (every one, or those
 * selected), each played through its own jitter buffer offline. The
 * capture times drive the simulated monotonic clock, so a jitter buffer
 * sees every packet arrive when it was captured, and its output ticks once
 * per quantum from the first packet of its stream on. At equal times a
 * packet goes in before the tick. When the capture ends the output keeps
 * ticking until the buffer has played out what it holds. The same capture
 * and settings always give the same output: no real clock is read. A first
 * reading of the capture makes its stream table; a second one plays every
 * chosen stream. This file chooses the streams and their buffers' shape;
 * the replay, the trace, the report and the configuration file have files
 * of their own. */
#include <evikworks/core/msgb.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/rtp.h>

#include <talloc.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "jitter.hpp"
#include "report.hpp"
#include "round_trip.hpp"
#include "tool.hpp"
#include "tools/common/talloc_context.hpp"

namespace {

using evik::pcap::decoded_frame;
using evik::pcap::options;
using evik::pcap::report_node;
using evik::pcap::stream_figures;
using evik::pcap::time_ns;
using evik::pcap::jitter::buffer_shape;
using evik::pcap::jitter::played_stream;

constexpr unsigned int default_clock_khz = 8;
constexpr unsigned int default_quantum_ms = 20;
constexpr unsigned int max_quantum_ms = 1000;

/* What the run says when it finds nothing to play. */
std::string no_stream_text(const options &opts)
{
	std::string t = opts.capture + ": no RTP stream";
	if (opts.sel.port >= 0)
		t += " on port " + std::to_string(opts.sel.port);
	if (opts.streams.active())
		t += " of the selection";
	return t + " in the capture";
}

/* One stream's replay: its buffer and the player that feeds and ticks it. */
struct lane {
	played_stream ps;
	evik_kvjit *jb = nullptr;
	std::unique_ptr<evik::pcap::jitter::player> p;
	std::unique_ptr<evik::pcap::wav_out> wav;      /* with --wav, for a G.711 stream */
	std::unique_ptr<evik::pcap::plot_series> plot; /* with --plot */
};

std::string ssrc_text(uint32_t ssrc)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "0x%08" PRIx32, ssrc);
	return buf;
}

/* Draws every lane's panel into the file of --plot; false with the reason
 * printed when it cannot be written. */
bool write_lanes_plot(const options &opts, const std::deque<lane> &lanes, FILE *err)
{
	std::vector<const evik::pcap::plot_series *> panels;
	int64_t origin_ns = INT64_MAX;
	for (const lane &l : lanes) {
		panels.push_back(l.plot.get());
		origin_ns = std::min(origin_ns, l.ps.fig.first_ns);
	}
	std::string error;
	if (!evik::pcap::write_plot(opts.plot_path, panels, origin_ns, error)) {
		evik::pcap::print_error(err, error);
		return false;
	}
	return true;
}

/* The audio file of a lane, when --wav asks for one: false with the
 * reason printed when the stream is no G.711 or the file cannot be made. */
bool open_wav(const options &opts, lane &l, FILE *err)
{
	using namespace evik::pcap;
	const std::string path = per_stream_path(opts.wav_path, l.ps.fig.index, l.ps.one_of_many);
	const std::optional<evik::tools::codec> law =
		evik::tools::codec_from_payload_type(uint8_t(l.ps.fig.pt));
	if (!law) {
		print_error(err, "--wav: stream " + std::to_string(l.ps.fig.index) +
					 " has payload type " + std::to_string(l.ps.fig.pt) +
					 ", not G.711 (PCMU 0 or PCMA 8); " + path +
					 " not written");
		return false;
	}
	try {
		l.wav = std::make_unique<wav_out>(path, *law, l.ps.shape.quantum_ms);
	} catch (const evik::tools::audio_error &e) {
		print_error(err, e.what());
		return false;
	}
	l.p->set_wav(l.wav.get());
	return true;
}

/* Prints the report of every lane as text, or as one JSON line: one
 * object for a single stream, a list of them for several. */
void print_reports(const options &opts, const std::deque<lane> &lanes, FILE *out)
{
	using namespace evik::pcap;
	const bool many = lanes.size() > 1;
	report_node rep;
	report_node &list = many ? rep.section("jitter_buffers").as_list() : rep;
	for (const lane &l : lanes)
		list.section(many ? "" : "jitter_buffer")
			.append(jitter::stream_report(l.jb, l.ps, *l.p));
	if (opts.json) {
		fputs(report_json(rep, json_form).c_str(), out);
		return;
	}
	for (const report_node &one : list.children()) {
		if (&one != &list.children().front())
			fputs("\n", out);
		fputs(report_text(one, text_form).c_str(), out);
	}
}

/* Plays every chosen stream through a jitter buffer of its own made from
 * cfg, all in one more reading of the capture; prints the traces as they
 * go (marked with the stream when there are several), and hands the lanes
 * to done once every buffer has played out. exit_ok or the status of a
 * failure it printed. */
int play(const options &opts, evik::pcap::capture &first, const evik_kvjit_config *cfg,
	 const std::vector<stream_figures> &chosen, const evik::pcap::round_trip_finder &rtt,
	 int64_t origin_ns, FILE *out, FILE *err,
	 const std::function<void(std::deque<lane> &)> &done)
{
	using namespace evik::pcap;
	capture cap;
	std::string error;
	if (!first.reopen(cap, error)) {
		print_error(err, error);
		return exit_failure;
	}
	const evik::tools::talloc_context root(talloc_named_const(nullptr, 0, "evik-pcap-test"));
	const bool many = chosen.size() > 1;
	std::deque<lane> lanes;
	std::map<stream_key, lane *> lane_of;
	bool made = true;
	bool wav_refused = false;
	for (const stream_figures &s : chosen) {
		lane &l = lanes.emplace_back(
			lane{{s, jitter::shape_for(opts, s), many, rtt.round_trip_ms(s.key.ssrc)},
			     nullptr,
			     nullptr,
			     nullptr,
			     nullptr});
		l.jb = evik_kvjit_create(root.get(), uint16_t(l.ps.shape.clock_khz),
					 uint16_t(l.ps.shape.quantum_ms), cfg);
		if (l.jb == nullptr) {
			made = false;
			break;
		}
		l.p = std::make_unique<jitter::player>(l.jb, opts, out, l.ps.shape, origin_ns,
						       many ? s.index : 0);
		lane_of[s.key] = &l;
		if (!opts.wav_path.empty() && !open_wav(opts, l, err))
			wav_refused = true;
		if (!opts.plot_path.empty()) {
			l.plot = std::make_unique<plot_series>(
				"stream " + std::to_string(s.index) + ": " +
					jitter::flow_text(s.key.flow) + ", SSRC " +
					ssrc_text(s.key.ssrc),
				l.ps.shape.clock_khz * 1000);
			l.p->set_plot(l.plot.get());
		}
	}

	selection sel = opts.sel;
	sel.proto = IPPROTO_UDP;
	bool alloc_failed = false;
	capture_counts counts;
	bool ok = false;
	if (made) {
		auto on_frame = [&](const decoded_frame &f) {
			const std::optional<stream_key> key = rtp_stream_of(f.walk);
			const auto it = key ? lane_of.find(*key) : lane_of.end();
			if (it == lane_of.end())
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
			it->second->p->input(msg, time_ns(f.ts));
		};
		ok = scan(cap, sel, counts, on_frame, error);
		for (lane &l : lanes) {
			l.p->drain();
			if (l.wav && !l.wav->close()) {
				print_error(err, l.wav->path() + ": " + l.wav->error());
				wav_refused = true;
			}
		}
		done(lanes);
	}
	for (lane &l : lanes) {
		l.p.reset();
		evik_kvjit_destroy(l.jb);
	}

	if (!made) {
		print_error(err, "cannot create a jitter buffer");
		return exit_failure;
	}
	if (!ok) {
		print_error(err, opts.capture + ": " + error);
		return exit_failure;
	}
	if (alloc_failed) {
		print_error(err, "out of memory: packets were left out");
		return exit_failure;
	}
	if (made && ok && !opts.plot_path.empty() && !write_lanes_plot(opts, lanes, err))
		return exit_failure;
	if (wav_refused)
		return exit_failure;
	return exit_ok;
}

/* Packets that came but never played because the playout had passed
 * them, or because a buffer starting again kept newer ones. */
uint32_t late_of(const evik_kvjit *jb)
{
	const evik_kvjit_accounting &a = *evik_kvjit_get_accounting(jb);
	return a.too_old + a.trimmed;
}

/* Plays the chosen streams once per buffer depth of the sweep and prints
 * one row for each stream and depth. The high-water mark is twice the
 * start, or keeps the margin above it that the configuration gave. */
int sweep(const options &opts, evik::pcap::capture &first, const evik_kvjit_config *base,
	  const std::vector<stream_figures> &chosen, const evik::pcap::round_trip_finder &rtt,
	  FILE *out, FILE *err)
{
	using namespace evik::pcap;
	const evik::tools::talloc_context root(talloc_named_const(nullptr, 0, "evik-pcap-test"));
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root.get());
	if (cfg == nullptr) {
		print_error(err, "out of memory");
		return exit_failure;
	}
	const evik_kvjit_config *defaults = evik_kvjit_config_alloc(root.get());
	if (defaults == nullptr) {
		print_error(err, "out of memory");
		return exit_failure;
	}
	const bool depth_configured =
		base->bd_start != defaults->bd_start || base->bd_hiwat != defaults->bd_hiwat;
	const unsigned int margin = base->bd_hiwat - base->bd_start;
	options quiet = opts;
	quiet.trace = false;
	std::vector<jitter::sweep_row> rows;
	for (unsigned int start = opts.sweep_start; start <= opts.sweep_end; start++) {
		*cfg = *base;
		const unsigned int hiwat = depth_configured ? start + margin : 2 * start;
		if (hiwat > UINT16_MAX || evik_kvjit_config_set_buffer_depth(
						  cfg, uint16_t(start), uint16_t(hiwat)) != 0) {
			print_error(err, "buffer-depth " + std::to_string(start) + " " +
						 std::to_string(hiwat) + " is refused");
			return exit_failure;
		}
		const int status = play(
			quiet, first, cfg, chosen, rtt, 0, out, err, [&](std::deque<lane> &lanes) {
				for (const lane &l : lanes)
					rows.push_back({l.ps.fig.index, start, hiwat,
							jitter::listen(l.ps, *l.p), late_of(l.jb)});
			});
		if (status != exit_ok)
			return status;
	}
	const evik::tools::report_node rep = jitter::sweep_report(rows);
	if (opts.json)
		fputs(report_json(rep, json_form).c_str(), out);
	else
		fputs(report_text(rep, text_form).c_str(), out);
	return exit_ok;
}

} // namespace

namespace evik::pcap {

namespace jitter {

buffer_shape shape_for(const options &opts, const stream_figures &s)
{
	buffer_shape b;
	const unsigned int hz = static_clock_hz(s.pt);
	if (opts.clock_khz != 0)
		b.clock_khz = opts.clock_khz;
	else
		b.clock_khz = hz != 0 && hz % 1000 == 0 ? hz / 1000 : default_clock_khz;
	if (opts.quantum_ms != 0) {
		b.quantum_ms = opts.quantum_ms;
		b.source = quantum_source::option;
	} else if (s.ts_step % b.clock_khz == 0 && s.ts_step / b.clock_khz >= 1 &&
		   s.ts_step / b.clock_khz <= max_quantum_ms) {
		b.quantum_ms = s.ts_step / b.clock_khz;
		b.source = quantum_source::stream;
	} else {
		b.quantum_ms = default_quantum_ms;
		b.source = quantum_source::fallback;
	}
	for (const auto &[step, n] : s.steps)
		b.steps += n;
	b.off_grid = steps_off_grid(s, b.clock_khz * b.quantum_ms);
	return b;
}

} // namespace jitter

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

	/* The first reading: the stream table. */
	if (!cap.keep_for_rereading(error)) {
		print_error(err, error);
		return exit_failure;
	}
	selection sel = opts.sel;
	sel.proto = IPPROTO_UDP;
	stream_table table((opts.clock_khz != 0 ? opts.clock_khz : default_clock_khz) * 1000);
	capture_counts counts;
	round_trip_finder rtt;
	auto on_frame = [&](const decoded_frame &f) {
		table.add(f.walk, time_ns(f.ts));
		if (f.walk.decoded && f.walk.trans_proto == IPPROTO_UDP &&
		    classify(f.walk.payload) == datagram_kind::rtcp)
			rtt.add(f.walk.payload, time_ns(f.ts));
	};
	if (!scan(cap, sel, counts, on_frame, error)) {
		print_error(err, opts.capture + ": " + error);
		return exit_failure;
	}
	std::vector<stream_figures> chosen;
	for (const stream_figures &s : table.streams()) {
		if (opts.streams.keeps(s))
			chosen.push_back(s);
	}
	if (chosen.empty()) {
		print_error(err, no_stream_text(opts));
		return exit_failure;
	}

	const int64_t origin_ns = opts.absolute_time ? 0 : counts.first_ns;
	if (opts.sweep_start == 0)
		return play(opts, cap, cfg, chosen, rtt, origin_ns, out, err,
			    [&](std::deque<lane> &lanes) { print_reports(opts, lanes, out); });
	return sweep(opts, cap, cfg, chosen, rtt, out, err);
}

} // namespace evik::pcap
