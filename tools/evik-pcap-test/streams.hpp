/* The RTP streams and RTCP flows of a capture. Every decoded UDP datagram is
 * told RTCP from RTP by its second byte (packet types 200-204 where RTP has
 * its marker and payload type). An RTP stream is one source address and
 * port, destination address and port and SSRC; it counts as a stream only
 * once its packets pass RTP's validity checks in sequence (version 2, a
 * payload type outside 72-76, two sequence numbers in a row, as RFC 3550
 * A.1's probation), so a DNS query or a stray datagram never is one. The
 * figures of each stream are those of RFC 3550: expected and lost by A.1
 * (a jump beyond 3000 restarts the sequence space once the next packet
 * confirms it), interarrival jitter by A.8 at the payload type's clock. */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decode.hpp"

namespace evik::pcap {

/* The RTP clock rate of a static payload type (RFC 3551 table 4 and 5), in
 * Hz; 0 for a dynamic or unassigned one. */
unsigned int static_clock_hz(unsigned int pt);

/* Source and destination of a UDP datagram. */
struct flow_key {
	ip_address src, dst;
	uint16_t sport = 0, dport = 0;

	auto operator<=>(const flow_key &) const = default;
};
flow_key flow_of(const frame_walk &w);

/* One RTP stream: a flow and an SSRC. */
struct stream_key {
	flow_key flow;
	uint32_t ssrc = 0;

	auto operator<=>(const stream_key &) const = default;
};

/* What the second byte and the header make of a UDP payload. */
enum class datagram_kind { rtp, rtcp, other };
datagram_kind classify(std::span<const uint8_t> payload);
/* The stream an RTP datagram of w belongs to; nothing for anything else. */
std::optional<stream_key> rtp_stream_of(const frame_walk &w);

/* RTCP packets of one flow, counted in every compound datagram. */
struct rtcp_counts {
	uint64_t datagrams = 0;
	uint64_t sr = 0, rr = 0, sdes = 0, bye = 0, app = 0;
};

/* The figures of one stream. */
struct stream_figures {
	unsigned int index = 0; /* 1-based, in the order of the streams' first packets */
	stream_key key;
	unsigned int pt = 0;       /* payload type of the first packet */
	unsigned int clock_hz = 0; /* the payload type's, or the default for a dynamic one */
	uint64_t packets = 0;      /* every datagram of the stream */
	int64_t expected = 0;      /* RFC 3550 A.3, over every span of the sequence space */
	int64_t lost = 0;          /* expected less received; negative with duplicates */
	uint64_t seq_errors = 0;   /* packets not numbered one after the highest so far */
	std::map<uint32_t, uint64_t> steps; /* timestamp steps between packets in sequence */
	uint32_t ts_step = 0;               /* the most common of them; 0 when there was none */
	double ptime_ms = 0;                /* ts_step at clock_hz */
	double mean_jitter_ms = 0; /* RFC 3550 A.8, mean over the packets after the first */
	double max_jitter_ms = 0;
	double max_delta_ms = 0;           /* longest capture time between two packets in a row */
	int64_t first_ns = 0, last_ns = 0; /* capture times */

	double lost_percent() const
	{
		return expected > 0 ? 100.0 * double(lost) / double(expected) : 0;
	}
};

/* An address with or without a port, as --src and --dst give it. */
struct endpoint {
	ip_address addr;
	int port = -1; /* -1 for any */

	bool matches(const ip_address &a, uint16_t p) const
	{
		return a == addr && (port < 0 || port == p);
	}
};

/* "192.0.2.1", "192.0.2.1:5004", "2001:db8::1", "[2001:db8::1]" or
 * "[2001:db8::1]:5004"; nothing for anything else. */
std::optional<endpoint> parse_endpoint(const std::string &text);

/* Which streams of the table a mode takes; by default every one. */
struct stream_selection {
	unsigned int index = 0; /* the table's index; 0 for any */
	std::optional<uint32_t> ssrc;
	std::optional<endpoint> src, dst;

	bool active() const { return index != 0 || ssrc || src || dst; }
	bool keeps(const stream_figures &s) const;
};

/* How many of a stream's timestamp steps in sequence are no multiple of
 * ts_quantum: packets off the grid of a jitter buffer with that quantum. */
uint64_t steps_off_grid(const stream_figures &s, uint32_t ts_quantum);

class stream_table {
public:
	/* default_clock_hz: the clock of streams with a dynamic payload type. */
	explicit stream_table(unsigned int default_clock_hz) : default_clock_hz_(default_clock_hz)
	{}

	/* A decoded UDP datagram captured at ns, in capture order. */
	void add(const frame_walk &w, int64_t ns);

	/* The streams that passed the validity checks, by index. */
	std::vector<stream_figures> streams() const;
	/* RTCP by flow. */
	const std::map<flow_key, rtcp_counts> &rtcp() const { return rtcp_; }

private:
	/* A candidate stream: RFC 3550 A.1's source state and the rest of the
	 * figures as they accumulate. */
	struct source {
		uint64_t order = 0; /* when its first packet came */
		bool valid = false;
		unsigned int probation = 0;
		uint16_t probe_seq = 0;
		unsigned int pt = 0;
		uint64_t packets = 0;
		/* A.1 */
		uint16_t max_seq = 0;
		uint32_t cycles = 0;
		uint32_t base_seq = 0;
		uint32_t bad_seq = 0;
		uint64_t received = 0;
		int64_t prior_expected = 0; /* of spans before a restart */
		uint64_t prior_received = 0;
		uint64_t seq_errors = 0;
		/* timestamp steps */
		uint32_t last_ts = 0;
		uint16_t last_seq = 0;
		std::map<uint32_t, uint64_t> steps;
		/* A.8 */
		int64_t last_ns = 0;
		double jitter = 0; /* in timestamp units */
		double jitter_sum = 0;
		double jitter_max = 0;
		int64_t max_delta_ns = 0;
		int64_t first_ns = 0;
	};

	void add_rtp(const stream_key &key, std::span<const uint8_t> payload, int64_t ns);
	void forget_strays(int64_t now_ns);

	/* Every this many new candidates, those that are no stream after this
	 * long without a packet are dropped. */
	static constexpr unsigned int sweep_every = 4096;
	static constexpr int64_t stray_silence_ns = 10 * int64_t(1000000000);
	void add_rtcp(const flow_key &flow, std::span<const uint8_t> payload);

	unsigned int default_clock_hz_;
	uint64_t next_order_ = 0;
	unsigned int fresh_since_sweep_ = 0;
	std::map<stream_key, source> sources_;
	std::map<flow_key, rtcp_counts> rtcp_;
};

} // namespace evik::pcap
