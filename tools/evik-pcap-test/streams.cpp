/* The stream table: RFC 3550 A.1's sequence bookkeeping and A.8's jitter for
 * every candidate stream, RTCP packet counts for every flow. */
#include "streams.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>

#include "core/byte_reader.hpp"
#include "core/rtp_math.hpp"
#include "rtcp_compound.hpp"

namespace {

using evik::pcap::datagram_kind;

constexpr uint8_t rtp_version = 2;
constexpr size_t rtp_fixed_hdr_len = 12;
constexpr size_t rtcp_min_len = 8; /* an RR without report blocks */

/* RTCP packet types (RFC 3550 6.4-6.7, 12.1) as the second byte of a
 * datagram; an RTP packet with its marker set and payload type 72-76 would
 * have the same byte, which is why those payload types are not RTP's. */
constexpr uint8_t rtcp_sr = 200;
constexpr uint8_t rtcp_rr = 201;
constexpr uint8_t rtcp_sdes = 202;
constexpr uint8_t rtcp_bye = 203;
constexpr uint8_t rtcp_app = 204;
constexpr unsigned int pt_rtcp_conflict_first = 72;
constexpr unsigned int pt_rtcp_conflict_last = 76;

/* RFC 3550 A.1: a new source is valid after this many packets in sequence;
 * a forward jump beyond max_dropout or a step back beyond max_misorder
 * starts the sequence space over once the next packet confirms it. */
constexpr unsigned int min_sequential = 2;
constexpr uint16_t max_dropout = 3000;
constexpr uint16_t max_misorder = 100;
constexpr uint32_t seq_mod = 1u << 16;

/* A header that the datagram holds whole: the CSRC list, the extension and
 * the padding as declared. */
bool rtp_header_fits(std::span<const uint8_t> p)
{
	evik::byte_reader rd(p);
	const uint8_t b0 = rd.u8();
	rd.skip(rtp_fixed_hdr_len - 1);
	rd.skip(size_t(b0 & 0x0f) * 4);
	if (b0 & 0x10) {
		rd.skip(2);
		rd.skip(size_t(rd.be16()) * 4);
	}
	if (!rd.ok())
		return false;
	if (b0 & 0x20) {
		const size_t padding = p.back();
		return padding >= 1 && padding <= rd.left();
	}
	return true;
}

/* The stream of an RTP datagram: its flow and the SSRC in bytes 8-11. */
evik::pcap::stream_key stream_of(const evik::pcap::frame_walk &w)
{
	evik::byte_reader rd(w.payload);
	rd.skip(8);
	return evik::pcap::stream_key{evik::pcap::flow_of(w), rd.be32()};
}

} // namespace

namespace evik::pcap {

unsigned int static_clock_hz(unsigned int pt)
{
	switch (pt) {
	case 0:  /* PCMU */
	case 3:  /* GSM */
	case 4:  /* G723 */
	case 5:  /* DVI4 */
	case 7:  /* LPC */
	case 8:  /* PCMA */
	case 9:  /* G722, whose RTP clock is 8000 by RFC 3551 4.5.2 */
	case 12: /* QCELP */
	case 13: /* CN */
	case 15: /* G728 */
	case 18: /* G729 */
		return 8000;
	case 6: /* DVI4 */
		return 16000;
	case 10: /* L16 stereo */
	case 11: /* L16 mono */
		return 44100;
	case 16: /* DVI4 */
		return 11025;
	case 17: /* DVI4 */
		return 22050;
	case 14: /* MPA */
	case 25: /* CelB */
	case 26: /* JPEG */
	case 28: /* nv */
	case 31: /* H261 */
	case 32: /* MPV */
	case 33: /* MP2T */
	case 34: /* H263 */
		return 90000;
	default:
		return 0;
	}
}

flow_key flow_of(const frame_walk &w)
{
	return {w.src, w.dst, w.sport, w.dport};
}

datagram_kind classify(std::span<const uint8_t> p)
{
	if (p.size() < 2 || (p[0] >> 6) != rtp_version)
		return datagram_kind::other;
	if (p[1] >= rtcp_sr && p[1] <= rtcp_app)
		return p.size() >= rtcp_min_len ? datagram_kind::rtcp : datagram_kind::other;
	const unsigned int pt = p[1] & 0x7f;
	if (pt >= pt_rtcp_conflict_first && pt <= pt_rtcp_conflict_last)
		return datagram_kind::other;
	return rtp_header_fits(p) ? datagram_kind::rtp : datagram_kind::other;
}

std::optional<stream_key> rtp_stream_of(const frame_walk &w)
{
	if (!w.decoded || w.trans_proto != IPPROTO_UDP || classify(w.payload) != datagram_kind::rtp)
		return std::nullopt;
	return stream_of(w);
}

void stream_table::add(const frame_walk &w, int64_t ns)
{
	if (!w.decoded || w.trans_proto != IPPROTO_UDP)
		return;
	switch (classify(w.payload)) {
	case datagram_kind::rtp:
		add_rtp(stream_of(w), w.payload, ns);
		break;
	case datagram_kind::rtcp:
		add_rtcp(flow_of(w), w.payload);
		break;
	case datagram_kind::other:
		break;
	}
}

void stream_table::add_rtcp(const flow_key &flow, std::span<const uint8_t> payload)
{
	rtcp_counts &c = rtcp_[flow];
	c.datagrams++;
	/* Each packet of the compound says its length; count what is whole. */
	rtcp_walk walk(payload);
	rtcp_packet p;
	while (walk.next(p)) {
		switch (p.pt) {
		case rtcp_sr:
			c.sr++;
			break;
		case rtcp_rr:
			c.rr++;
			break;
		case rtcp_sdes:
			c.sdes++;
			break;
		case rtcp_bye:
			c.bye++;
			break;
		case rtcp_app:
			c.app++;
			break;
		default:
			break;
		}
	}
}

void stream_table::add_rtp(const stream_key &key, std::span<const uint8_t> payload, int64_t ns)
{
	evik::byte_reader rd(payload);
	rd.skip(1);
	const unsigned int pt = rd.u8() & 0x7f;
	const uint16_t seq = rd.be16();
	const uint32_t ts = rd.be32();

	auto it = sources_.find(key);
	const bool fresh = it == sources_.end();
	if (fresh) {
		if (++fresh_since_sweep_ >= sweep_every) {
			fresh_since_sweep_ = 0;
			forget_strays(ns);
		}
		it = sources_.try_emplace(key).first;
	}
	source &s = it->second;
	s.packets++;
	if (fresh) {
		s.order = next_order_++;
		s.pt = pt;
		s.first_ns = ns;
		s.probation = min_sequential - 1;
		s.probe_seq = seq;
		s.base_seq = seq;
		s.max_seq = seq;
		s.bad_seq = seq_mod + 1;
		s.received = 1;
		s.last_seq = seq;
		s.last_ts = ts;
		s.last_ns = ns;
		return;
	}

	if (!s.valid) {
		if (seq == uint16_t(s.probe_seq + 1)) {
			if (--s.probation == 0)
				s.valid = true;
		} else {
			s.probation = min_sequential - 1;
		}
		s.probe_seq = seq;
	}

	/* RFC 3550 A.1 update_seq(). */
	const uint16_t udelta = uint16_t(seq - s.max_seq);
	if (udelta != 1)
		s.seq_errors++;
	if (udelta < max_dropout) {
		if (seq < s.max_seq)
			s.cycles += seq_mod;
		s.max_seq = seq;
		s.received++;
	} else if (udelta <= seq_mod - max_misorder) {
		if (seq == s.bad_seq) {
			/* Two in sequence after the jump: the sender restarted. */
			s.prior_expected += int64_t(s.cycles) + s.max_seq - s.base_seq + 1;
			s.prior_received += s.received;
			s.base_seq = seq;
			s.max_seq = seq;
			s.cycles = 0;
			s.bad_seq = seq_mod + 1;
			s.received = 1;
		} else {
			s.bad_seq = (seq + 1u) & (seq_mod - 1);
		}
	} else {
		s.received++; /* a duplicate or a packet out of order */
	}

	if (seq == uint16_t(s.last_seq + 1) && evik::ts_diff(ts, s.last_ts) > 0)
		s.steps[ts - s.last_ts]++;

	/* RFC 3550 A.8, with the arrival time in timestamp units. */
	const unsigned int hz =
		static_clock_hz(s.pt) != 0 ? static_clock_hz(s.pt) : default_clock_hz_;
	const int64_t delta_ns = ns - s.last_ns;
	const double d = double(delta_ns) * hz / 1e9 - double(evik::ts_diff(ts, s.last_ts));
	s.jitter += (std::fabs(d) - s.jitter) / 16.0;
	s.jitter_sum += s.jitter;
	s.jitter_max = std::max(s.jitter_max, s.jitter);
	s.max_delta_ns = std::max(s.max_delta_ns, delta_ns);
	s.last_seq = seq;
	s.last_ts = ts;
	s.last_ns = ns;
}

std::optional<endpoint> parse_endpoint(const std::string &text)
{
	std::string host = text;
	std::string port;
	if (!host.empty() && host.front() == '[') {
		const size_t close = host.find(']');
		if (close == std::string::npos)
			return std::nullopt;
		if (close + 1 < host.size()) {
			if (host[close + 1] != ':')
				return std::nullopt;
			port = host.substr(close + 2);
			if (port.empty())
				return std::nullopt;
		}
		host = host.substr(1, close - 1);
	} else if (std::count(host.begin(), host.end(), ':') == 1) {
		port = host.substr(host.find(':') + 1);
		host.erase(host.find(':'));
		if (port.empty())
			return std::nullopt;
	}
	endpoint e;
	if (inet_pton(AF_INET, host.c_str(), e.addr.bytes.data()) == 1)
		e.addr.family = AF_INET;
	else if (inet_pton(AF_INET6, host.c_str(), e.addr.bytes.data()) == 1)
		e.addr.family = AF_INET6;
	else
		return std::nullopt;
	if (!port.empty()) {
		if (port.size() > 5 || !std::all_of(port.begin(), port.end(),
						    [](char c) { return c >= '0' && c <= '9'; }))
			return std::nullopt;
		e.port = std::stoi(port);
		if (e.port > 65535)
			return std::nullopt;
	}
	return e;
}

bool stream_selection::keeps(const stream_figures &s) const
{
	if (index != 0 && s.index != index)
		return false;
	if (ssrc && s.key.ssrc != *ssrc)
		return false;
	if (src && !src->matches(s.key.flow.src, s.key.flow.sport))
		return false;
	return !dst || dst->matches(s.key.flow.dst, s.key.flow.dport);
}

uint64_t steps_off_grid(const stream_figures &s, uint32_t ts_quantum)
{
	uint64_t n = 0;
	for (const auto &[step, count] : s.steps) {
		if (ts_quantum == 0 || step % ts_quantum != 0)
			n += count;
	}
	return n;
}

/* A capture full of datagrams that pass for RTP once (DNS queries, say)
 * would keep one candidate per datagram; those that have not become a
 * stream and have been silent for a while are let go. */
void stream_table::forget_strays(int64_t now_ns)
{
	std::erase_if(sources_, [&](const auto &entry) {
		return !entry.second.valid && now_ns - entry.second.last_ns > stray_silence_ns;
	});
}

std::vector<stream_figures> stream_table::streams() const
{
	std::vector<std::pair<uint64_t, const std::pair<const stream_key, source> *>> valid;
	for (const auto &entry : sources_) {
		if (entry.second.valid)
			valid.emplace_back(entry.second.order, &entry);
	}
	std::sort(valid.begin(), valid.end());

	std::vector<stream_figures> out;
	for (const auto &[order, entry] : valid) {
		const source &s = entry->second;
		stream_figures f;
		f.index = unsigned(out.size() + 1);
		f.key = entry->first;
		f.pt = s.pt;
		f.clock_hz = static_clock_hz(s.pt) != 0 ? static_clock_hz(s.pt) : default_clock_hz_;
		f.packets = s.packets;
		f.expected = s.prior_expected + int64_t(s.cycles) + s.max_seq - s.base_seq + 1;
		f.lost = f.expected - int64_t(s.prior_received + s.received);
		f.seq_errors = s.seq_errors;
		uint64_t best = 0;
		for (const auto &[step, n] : s.steps) {
			if (n > best) {
				best = n;
				f.ts_step = step;
			}
		}
		f.steps = s.steps;
		const double ms_per_unit = 1000.0 / f.clock_hz;
		f.ptime_ms = f.ts_step * ms_per_unit;
		f.mean_jitter_ms =
			s.packets > 1 ? s.jitter_sum / double(s.packets - 1) * ms_per_unit : 0;
		f.max_jitter_ms = s.jitter_max * ms_per_unit;
		f.max_delta_ms = double(s.max_delta_ns) / 1e6;
		f.first_ns = s.first_ns;
		f.last_ns = s.last_ns;
		out.push_back(f);
	}
	return out;
}

} // namespace evik::pcap
