/* The parts of --jitter-buffer that its files share: the stream's flow, the
 * player that replays the stream's packets through a jitter buffer on the
 * simulated clock (jitter_replay.cpp) and prints the trace of what the
 * buffer did (jitter_trace.cpp), the final report (jitter_report.cpp) and
 * the configuration file (jitter_config.cpp). The mode itself, which
 * chooses the stream and ties these together, is jitter.cpp. */
#pragma once

#include <evikworks/core/clock.h>
#include <evikworks/core/msgb.h>
#include <evikworks/netif/kvjit.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture.hpp"
#include "playout.hpp"
#include "plot.hpp"
#include "quality.hpp"
#include "skew.hpp"
#include "tool.hpp"
#include "tools/common/report.hpp"
#include "wav_out.hpp"

namespace evik::pcap::jitter {

inline constexpr int64_t ns_per_ms = 1000000;
/* Playing out what is left after the capture ends stops here, whatever the
 * buffer still holds (a packet far in the future could hold it open for
 * minutes of holes). */
inline constexpr uint64_t max_drain_ticks = 1000000;
/* The trace shows an idle run of ticks tick by tick up to this long, and a
 * longer one as one line. */
inline constexpr int64_t max_idle_trace_ns = 60 * ns_per_sec;

/* The jitter buffer's clock rate and quantum for a stream, and where the
 * quantum came from. */
enum class quantum_source { option, stream, fallback };

struct buffer_shape {
	unsigned int clock_khz = 0;
	unsigned int quantum_ms = 0;
	quantum_source source = quantum_source::fallback;
	uint64_t steps = 0;    /* timestamp steps between packets in sequence */
	uint64_t off_grid = 0; /* of those, the ones that are no multiple of the quantum */
};

/* The rate and quantum a stream gets: the options' where given, else the
 * payload type's clock and the stream's most common timestamp step. */
buffer_shape shape_for(const options &opts, const stream_figures &s);

/* One stream of the table as played: which, and through what. */
struct played_stream {
	const stream_figures &fig;
	buffer_shape shape;
	bool one_of_many; /* the run plays more than one stream */
	/* Between the stream's ends, as the capture's RTCP shows it. */
	std::optional<double> round_trip_ms;
};

/* The simulated monotonic clock for the life of a replay. Replays that run
 * together share it: each sets it before it calls its buffer, and the last
 * one to end hands the clock back. */
class sim_monotonic {
public:
	sim_monotonic()
	{
		if (users()++ == 0)
			evik_clock_override_enable(CLOCK_MONOTONIC, true);
	}
	~sim_monotonic()
	{
		if (--users() == 0)
			evik_clock_override_enable(CLOCK_MONOTONIC, false);
	}
	sim_monotonic(const sim_monotonic &) = delete;
	sim_monotonic &operator=(const sim_monotonic &) = delete;

	void set(int64_t ns)
	{
		*evik_clock_override_gettimespec(CLOCK_MONOTONIC) = {time_t(ns / ns_per_sec),
								     long(ns % ns_per_sec)};
	}

private:
	static unsigned int &users()
	{
		static unsigned int n = 0;
		return n;
	}
};

/* One replay: the jitter buffer, the tick schedule and the trace. */
class player {
public:
	/* Ticks every quantum of shape; the trace gives times from origin_ns
	 * on, each line marked with trace_stream unless that is 0. */
	player(evik_kvjit *jb, const options &opts, FILE *out, const buffer_shape &shape,
	       int64_t origin_ns, unsigned int trace_stream)
	    : jb_(jb), opts_(opts), out_(out), tick_ns_(int64_t(shape.quantum_ms) * ns_per_ms),
	      origin_ns_(origin_ns), trace_stream_(trace_stream), skew_(shape.clock_khz * 1000)
	{}

	/* A packet of the stream captured at ns; the ticks due before it run
	 * first. The clock never goes back, even where capture times do. */
	void input(msgb *msg, int64_t ns);

	/* After the last packet: ticks until the buffer is empty, or is
	 * starting and no tick will make it ready without further input. */
	void drain();

	uint64_t packets() const { return packets_; }
	uint64_t ticks() const { return ticks_; }
	uint64_t played() const { return played_; }
	bool drain_cut() const { return drain_cut_; }
	/* What a listener met: added delay and gaps. */
	const playout_figures &playout() const { return playout_; }
	/* The sender's clock against the capture's. */
	const skew_fit &skew() const { return skew_; }
	const options &opts() const { return opts_; }
	/* Where the audio a listener would have heard goes; null for nowhere. */
	void set_wav(wav_out *w) { wav_ = w; }
	/* Where the picture's data of this replay go; null for nowhere. */
	void set_plot(plot_series *p) { plot_ = p; }

private:
	void tick();
	void skip_idle(int64_t ns);

	/* The trace lines (jitter_trace.cpp). */
	void trace_tick(const msgb *msg, bool gap, uint32_t thinned);
	void trace_idle_run(uint64_t first, int64_t first_ns);
	void trace_state(evik_kvjit_state before);
	void line_start();

	evik_kvjit *jb_;
	const options &opts_;
	FILE *out_;
	sim_monotonic clock_;
	const int64_t tick_ns_;
	const int64_t origin_ns_;
	const unsigned int trace_stream_;
	bool started_ = false;
	int64_t now_ns_ = 0;
	int64_t next_tick_ns_ = 0;
	uint64_t packets_ = 0, ticks_ = 0, played_ = 0;
	bool drain_cut_ = false;
	bool idle_ = false; /* the last tick found the buffer idle */
	playout_figures playout_;
	skew_fit skew_;
	/* Capture time of each buffer the jitter buffer holds. A buffer it
	 * freed itself (a duplicate, a packet too late) stays here until its
	 * storage comes back for a new packet, which replaces the entry. */
	std::unordered_map<const msgb *, int64_t> arrival_ns_;
	wav_out *wav_ = nullptr;
	plot_series *plot_ = nullptr;
};

/* "10.0.0.1:4000 -> 10.0.0.2:5004" ("[2001:db8::1]:4000 -> ..."). */
std::string flow_text(const flow_key &f);

/* The report of one stream after its replay: the members of its JSON
 * object, which the text prints as the stream's report. */
evik::tools::report_node stream_report(const evik_kvjit *jb, const played_stream &s,
				       const player &p);

/* What a listener met of a replay, and its quality score. */
struct listener_view {
	playout_summary playout;
	uint64_t missed = 0; /* the playout's gaps, or every packet when none played */
	emodel_inputs in;    /* loss_pct: the effective loss */
	emodel_score score;
	double network_delay_ms = 0;
	const char *network_delay_from = "none"; /* "option", "rtcp" or "none" */
};
listener_view listen(const played_stream &s, const player &p);

/* The same as a report tree whose members stand beside the report's others. */
evik::tools::report_node listener_report(const played_stream &s, const player &p);

/* One row of --sweep: a stream played with one buffer depth. */
struct sweep_row {
	unsigned int stream;
	unsigned int start, hiwat; /* quanta */
	listener_view view;
	uint32_t late; /* packets behind the playout point or trimmed on a restart */
};
/* The rows as {"sweep": [...]}, each stream's best MOS marked (the
 * shallowest of equals). */
evik::tools::report_node sweep_report(const std::vector<sweep_row> &rows);

/* Runs the configuration commands of path on cfg; false with a message that
 * names the line that was refused and why. */
bool configure(const std::string &path, evik_kvjit_config *cfg, std::string &error);

} // namespace evik::pcap::jitter
