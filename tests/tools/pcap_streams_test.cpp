/* The stream table over datagrams handed in directly: which UDP payloads
 * make an RTP stream, how RTCP is counted, and the figures of each stream,
 * checked against an RFC 3550 reference computation written out here. */
#include <netinet/in.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "streams.hpp"
#include "tools/pcap_frames.hpp"

namespace {

using evik::pcap::flow_key;
using evik::pcap::stream_figures;
using evik::pcap::stream_table;
using pcap_test::bytes;

constexpr int64_t ns_per_ms = 1000000;

flow_key flow(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport)
{
	return {evik::pcap::ipv4_address(src), evik::pcap::ipv4_address(dst), sport, dport};
}

const flow_key a_to_b = flow(0x0a000001, 40000, 0x0a000002, 40000);
const flow_key b_to_a = flow(0x0a000002, 40000, 0x0a000001, 40000);

/* Feeds datagrams to a table as decoded UDP frames; the payloads live as
 * long as the feeder. */
class feeder {
public:
	explicit feeder(unsigned int default_clock_hz = 8000) : table(default_clock_hz) {}

	void add(const flow_key &f, bytes payload, int64_t ns)
	{
		payloads_.push_back(std::move(payload));
		evik::pcap::frame_walk w;
		w.decoded = w.has_net = w.has_trans = true;
		w.trans_proto = IPPROTO_UDP;
		w.src = f.src;
		w.dst = f.dst;
		w.sport = f.sport;
		w.dport = f.dport;
		w.payload = payloads_.back();
		table.add(w, ns);
	}

	stream_table table;

private:
	std::deque<bytes> payloads_;
};

bytes rtp_pt(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc)
{
	bytes p = pcap_test::rtp(seq, ts, ssrc);
	p[1] = pt;
	return p;
}

/* One packet of a stream as sent and as captured. */
struct sent_packet {
	uint16_t seq;
	uint32_t ts;
	double arrival_ms;
};

/* RFC 3550 straight from the text, for a stream without restarts: expected
 * from the extended highest and the first sequence number (A.3), jitter by
 * A.8 over the packets in arrival order, at a clock of hz. */
struct reference {
	int64_t expected = 0, lost = 0;
	double mean_jitter_ms = 0, max_jitter_ms = 0, max_delta_ms = 0;
};

reference rfc3550(const std::vector<sent_packet> &pkts, double hz)
{
	reference r;
	int64_t base = pkts[0].seq, highest = pkts[0].seq, cycles = 0;
	uint16_t max_seq = pkts[0].seq;
	double j = 0, sum = 0;
	for (size_t i = 1; i < pkts.size(); i++) {
		const uint16_t delta = uint16_t(pkts[i].seq - max_seq);
		if (delta < 3000) {
			if (pkts[i].seq < max_seq)
				cycles += 65536;
			max_seq = pkts[i].seq;
			highest = cycles + max_seq;
		}
		const double r_diff = (pkts[i].arrival_ms - pkts[i - 1].arrival_ms) * hz / 1000.0;
		const double s_diff = double(int32_t(pkts[i].ts - pkts[i - 1].ts));
		j += (std::fabs(r_diff - s_diff) - j) / 16.0;
		sum += j;
		r.max_jitter_ms = std::max(r.max_jitter_ms, j * 1000.0 / hz);
		r.max_delta_ms =
			std::max(r.max_delta_ms, pkts[i].arrival_ms - pkts[i - 1].arrival_ms);
	}
	r.expected = highest - base + 1;
	r.lost = r.expected - int64_t(pkts.size());
	r.mean_jitter_ms = sum / double(pkts.size() - 1) * 1000.0 / hz;
	return r;
}

void expect_figures(const stream_figures &got, const reference &want, size_t packets)
{
	EXPECT_EQ(int64_t(packets), int64_t(got.packets));
	EXPECT_EQ(want.expected, got.expected);
	EXPECT_EQ(want.lost, got.lost);
	EXPECT_NEAR(want.mean_jitter_ms, got.mean_jitter_ms, 1e-9);
	EXPECT_NEAR(want.max_jitter_ms, got.max_jitter_ms, 1e-9);
	EXPECT_NEAR(want.max_delta_ms, got.max_delta_ms, 1e-9);
}

/* Streams with loss, jitter, reordering, a duplicate and a wrap of the
 * sequence number, at 8 kHz (PCMA) and at 16 kHz (DVI4, payload type 6)
 * and at the default clock of a dynamic payload type: every figure is what
 * the reference computation says. */
TEST(PcapStreams, FiguresAgreeWithTheRfc3550Reference)
{
	struct row {
		const char *what;
		uint8_t pt;
		unsigned int hz;
		unsigned int step;
	};
	constexpr row rows[] = {
		{"PCMA, 20 ms", 8, 8000, 160},
		{"DVI4 16 kHz, 20 ms", 6, 16000, 320},
		{"dynamic at the default 48 kHz, 10 ms", 111, 48000, 480},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		std::vector<sent_packet> pkts;
		const uint16_t first_seq = 65500; /* wraps after 36 packets */
		for (int k = 0; k < 100; k++) {
			if (k == 10 || k == 11 || k == 50)
				continue;                          /* lost */
			const double wobble = (k * 37 % 11) - 5.0; /* up to 5 ms either way */
			pkts.push_back({uint16_t(first_seq + k), 1000 + uint32_t(k) * r.step,
					k * 20.0 + 100.0 + wobble});
		}
		std::swap(pkts[20], pkts[21]); /* reordered */
		pkts.insert(pkts.begin() + 30,
			    {pkts[29].seq, pkts[29].ts, pkts[29].arrival_ms + 1}); /* duplicate */
		for (size_t i = 1; i < pkts.size(); i++)
			pkts[i].arrival_ms = std::max(pkts[i].arrival_ms, pkts[i - 1].arrival_ms);

		feeder f(48000);
		for (const sent_packet &p : pkts)
			f.add(a_to_b, rtp_pt(r.pt, p.seq, p.ts, 0x5eed),
			      int64_t(std::llround(p.arrival_ms * 1e6)));
		const auto streams = f.table.streams();
		ASSERT_EQ(1u, streams.size());
		const stream_figures &s = streams[0];
		EXPECT_EQ(1u, s.index);
		EXPECT_EQ(0x5eedu, s.key.ssrc);
		EXPECT_EQ(r.pt, s.pt);
		EXPECT_EQ(r.hz, s.clock_hz);
		EXPECT_EQ(r.step, s.ts_step);
		EXPECT_DOUBLE_EQ(r.step * 1000.0 / r.hz, s.ptime_ms);
		EXPECT_EQ(0u, evik::pcap::steps_off_grid(s, r.step))
			<< "steps over a loss are not in sequence";
		/* The nanosecond arrival times are what the table saw. */
		std::vector<sent_packet> seen = pkts;
		for (sent_packet &p : seen)
			p.arrival_ms = double(std::llround(p.arrival_ms * 1e6)) / 1e6;
		expect_figures(s, rfc3550(seen, r.hz), pkts.size());
		/* Three lost; the duplicate counts as received, as in A.3. */
		EXPECT_EQ(2, s.lost);
		EXPECT_NEAR(2.0, s.lost_percent(), 1e-9);
		/* Errors: after each of the two gaps, the reordered pair (twice:
		 * the jump ahead and the one behind it) and the duplicate. */
		EXPECT_EQ(5u, s.seq_errors);
	}
}

/* What is not RTP never makes a stream: one DNS query, a stray datagram,
 * version 1, payload types 72-76, a header cut inside its CSRC list, and two
 * packets out of sequence. Two in sequence do. */
TEST(PcapStreams, OnlyPacketsThatPassRtpsChecksInSequenceMakeAStream)
{
	bytes dns = {0x1c, 0x3c, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
		     0x00, 0x03, 'w',  'w',  'w',  0x00, 0x00, 0x01, 0x00, 0x01};
	bytes dns_like_rtp = dns;
	dns_like_rtp[0] = 0x80; /* a query ID whose first bits read as version 2 */
	struct row {
		const char *what;
		std::vector<bytes> datagrams;
		size_t streams;
	};
	auto v1 = [](uint16_t seq) {
		bytes p = pcap_test::rtp(seq, seq * 160u);
		p[0] = 0x40;
		return p;
	};
	auto cut_csrc = [](uint16_t seq) {
		bytes p = pcap_test::rtp(seq, seq * 160u, 0x1234, false, 0);
		p[0] = 0x82; /* two CSRCs, none there */
		return p;
	};
	const row rows[] = {
		{"a DNS query", {dns}, 0},
		{"a DNS query whose first byte reads as version 2", {dns_like_rtp}, 0},
		{"one stray RTP packet", {pcap_test::rtp(7, 1120)}, 0},
		{"version 1", {v1(1), v1(2), v1(3)}, 0},
		{"payload type 72", {rtp_pt(72, 1, 160, 9), rtp_pt(72, 2, 320, 9)}, 0},
		{"payload type 76", {rtp_pt(76, 1, 160, 9), rtp_pt(76, 2, 320, 9)}, 0},
		{"CSRC list cut", {cut_csrc(1), cut_csrc(2)}, 0},
		{"out of sequence", {pcap_test::rtp(1, 160), pcap_test::rtp(5, 800)}, 0},
		{"two in sequence", {pcap_test::rtp(1, 160), pcap_test::rtp(2, 320)}, 1},
		{"payload type 77 is RTP", {rtp_pt(77, 1, 160, 9), rtp_pt(77, 2, 320, 9)}, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		feeder f;
		int64_t ns = 0;
		for (const bytes &d : r.datagrams)
			f.add(a_to_b, d, ns += 20 * ns_per_ms);
		EXPECT_EQ(r.streams, f.table.streams().size());
	}
}

bytes rtcp(uint8_t pt, size_t words)
{
	bytes p = {0x80, pt};
	pcap_test::put16(p, uint16_t(words));
	pcap_test::put32(p, 0x5eed);
	p.resize(4 + words * 4, 0);
	return p;
}

bytes join(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

/* A call seen from the middle: both directions on the same ports, with
 * reports multiplexed on the RTP ports (SR+SDES one way, RR+SDES and at the
 * end a BYE the other), and an SSRC change on one leg (the audio, then
 * telephone events from a new source). Each direction and each SSRC is its
 * own stream, in the order of their first packets; the reports are counted
 * per flow and never taken for RTP. */
TEST(PcapStreams, DirectionsSsrcsAndMultiplexedRtcpAreToldApart)
{
	feeder f;
	int64_t ns = 0;
	for (int k = 0; k < 50; k++) {
		ns += 20 * ns_per_ms;
		f.add(a_to_b, pcap_test::rtp(uint16_t(100 + k), 160u * k, 0xaaaa), ns);
		if (k < 30)
			f.add(b_to_a, pcap_test::rtp(uint16_t(900 + k), 160u * k, 0xbbbb), ns + 1);
		else
			f.add(b_to_a, rtp_pt(101, uint16_t(5 + k), 8000 + 160u * k, 0xcccc),
			      ns + 1);
		if (k % 10 == 9) {
			f.add(a_to_b, join({rtcp(200, 6), rtcp(202, 3)}), ns + 2);
			f.add(b_to_a, join({rtcp(201, 7), rtcp(202, 3)}), ns + 3);
		}
	}
	f.add(b_to_a, join({rtcp(201, 1), rtcp(203, 1)}), ns + 4);
	/* A compound whose second packet claims more than is there: only the
	 * whole first one counts. */
	bytes cut = join({rtcp(200, 6), rtcp(202, 9)});
	cut.resize(cut.size() - 8);
	f.add(a_to_b, cut, ns + 5);

	const auto streams = f.table.streams();
	ASSERT_EQ(3u, streams.size());
	EXPECT_EQ(0xaaaau, streams[0].key.ssrc);
	EXPECT_EQ(a_to_b, streams[0].key.flow);
	EXPECT_EQ(0xbbbbu, streams[1].key.ssrc);
	EXPECT_EQ(b_to_a, streams[1].key.flow);
	EXPECT_EQ(0xccccu, streams[2].key.ssrc);
	EXPECT_EQ(101u, streams[2].pt);
	const uint64_t packets[] = {50, 30, 20};
	for (size_t i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(i + 1, streams[i].index);
		EXPECT_EQ(packets[i], streams[i].packets);
		EXPECT_EQ(int64_t(packets[i]), streams[i].expected);
		EXPECT_EQ(0, streams[i].lost);
		EXPECT_EQ(0u, streams[i].seq_errors);
	}

	const auto &rtcp_flows = f.table.rtcp();
	ASSERT_EQ(2u, rtcp_flows.size());
	const evik::pcap::rtcp_counts &ab = rtcp_flows.at(a_to_b);
	EXPECT_EQ(6u, ab.datagrams);
	EXPECT_EQ(6u, ab.sr);
	EXPECT_EQ(5u, ab.sdes);
	EXPECT_EQ(0u, ab.rr);
	const evik::pcap::rtcp_counts &ba = rtcp_flows.at(b_to_a);
	EXPECT_EQ(6u, ba.datagrams);
	EXPECT_EQ(6u, ba.rr);
	EXPECT_EQ(5u, ba.sdes);
	EXPECT_EQ(1u, ba.bye);
}

/* RFC 3550 A.1 on jumps: a restart of the sequence space 20000 ahead or
 * behind, confirmed by the next packet, loses nothing; one stray packet
 * 10000 ahead changes nothing but the error count. */
TEST(PcapStreams, LargeSequenceJumpsRestartWithoutPhantomLoss)
{
	struct row {
		const char *what;
		int jump;
		int after; /* packets after the jump */
		int64_t expected;
		uint64_t seq_errors;
	};
	constexpr row rows[] = {
		{"forward 20000", 20000, 20, 20 + 20 - 1, 2},
		{"back 20000", -20000, 20, 20 + 20 - 1, 2},
		{"one stray 10000 ahead", 10000, 1, 20 + 20, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		feeder f;
		int64_t ns = 0;
		uint32_t ts = 0;
		for (int k = 0; k < 20; k++)
			f.add(a_to_b, pcap_test::rtp(uint16_t(30000 + k), ts += 160),
			      ns += 20 * ns_per_ms);
		for (int k = 0; k < r.after; k++)
			f.add(a_to_b, pcap_test::rtp(uint16_t(30000 + 20 + r.jump + k), ts += 160),
			      ns += 20 * ns_per_ms);
		if (r.after == 1) {
			/* The stream goes on where it was. */
			for (int k = 0; k < 20; k++)
				f.add(a_to_b, pcap_test::rtp(uint16_t(30020 + k), ts += 160),
				      ns += 20 * ns_per_ms);
		}
		const auto streams = f.table.streams();
		ASSERT_EQ(1u, streams.size());
		EXPECT_EQ(r.expected, streams[0].expected);
		EXPECT_EQ(0, streams[0].lost);
		EXPECT_EQ(r.seq_errors, streams[0].seq_errors);
	}
}

/* The packet interval is the most common timestamp step in sequence: 30 ms
 * and 40 ms G.711; a step that is no multiple of it counts as off the grid. */
TEST(PcapStreams, PacketIntervalIsTheMostCommonStep)
{
	struct row {
		const char *what;
		uint32_t step;
		uint32_t odd_step; /* 0 for none */
		double ptime_ms;
		uint64_t off_grid;
	};
	constexpr row rows[] = {
		{"30 ms", 240, 0, 30, 0},
		{"40 ms", 320, 0, 40, 0},
		{"20 ms with two 30 ms steps", 160, 240, 20, 2},
		{"30 ms with a skipped packet's double step", 240, 480, 30, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		feeder f;
		uint32_t ts = 0;
		for (int k = 0; k < 40; k++) {
			ts += (r.odd_step != 0 && (k == 10 || k == 20)) ? r.odd_step : r.step;
			f.add(a_to_b, pcap_test::rtp(uint16_t(k), ts),
			      k * int64_t(r.ptime_ms) * ns_per_ms);
		}
		const auto streams = f.table.streams();
		ASSERT_EQ(1u, streams.size());
		EXPECT_EQ(r.step, streams[0].ts_step);
		EXPECT_DOUBLE_EQ(r.ptime_ms, streams[0].ptime_ms);
		EXPECT_EQ(r.off_grid, evik::pcap::steps_off_grid(streams[0], r.step));
	}
}

TEST(PcapStreams, StaticPayloadTypesHaveTheirClockRates)
{
	struct row {
		unsigned int pt;
		unsigned int hz;
	};
	constexpr row rows[] = {{0, 8000},   {8, 8000},   {9, 8000},  {6, 16000},  {10, 44100},
				{16, 11025}, {17, 22050}, {18, 8000}, {26, 90000}, {34, 90000},
				{19, 0},     {35, 0},     {96, 0},    {127, 0}};
	for (const row &r : rows)
		EXPECT_EQ(r.hz, evik::pcap::static_clock_hz(r.pt)) << r.pt;
}

/* Thousands of one-off datagrams that pass for RTP (a resolver's queries)
 * are let go once silent, and a stream that started among them keeps its
 * place and its figures. */
TEST(PcapStreams, OneOffDatagramsAreForgottenStreamsKept)
{
	feeder f;
	int64_t ns = 0;
	for (uint32_t k = 0; k < 20000; k++) {
		ns += 2 * ns_per_ms;
		f.add(flow(0x0a000009, uint16_t(20000 + k % 30000), 0x08080808, 53),
		      pcap_test::rtp(uint16_t(k * 7919), k, 0x70000000 + k), ns);
		if (k % 10 == 0)
			f.add(a_to_b, pcap_test::rtp(uint16_t(k / 10), 160 * (k / 10)), ns);
	}
	const auto streams = f.table.streams();
	ASSERT_EQ(1u, streams.size());
	EXPECT_EQ(1u, streams[0].index);
	EXPECT_EQ(2000u, streams[0].packets);
	EXPECT_EQ(2000, streams[0].expected);
}

/* --src and --dst take an address with or without a port; an IPv6 address
 * with a port stands in brackets. */
TEST(PcapStreams, EndpointsAreAnAddressAndMaybeAPort)
{
	struct row {
		const char *text;
		bool ok;
		const char *addr;
		int port;
	};
	constexpr row rows[] = {
		{"192.0.2.1", true, "192.0.2.1", -1},
		{"192.0.2.1:5004", true, "192.0.2.1", 5004},
		{"192.0.2.1:0", true, "192.0.2.1", 0},
		{"2001:db8::1", true, "2001:db8::1", -1},
		{"::1", true, "::1", -1},
		{"[2001:db8::1]", true, "2001:db8::1", -1},
		{"[2001:db8::1]:65535", true, "2001:db8::1", 65535},
		{"", false, "", 0},
		{"host", false, "", 0},
		{"host:5004", false, "", 0},
		{"192.0.2.1:", false, "", 0},
		{"192.0.2.1:65536", false, "", 0},
		{"192.0.2.1:-1", false, "", 0},
		{"192.0.2.1:50x", false, "", 0},
		{"192.0.2.256", false, "", 0},
		{"[2001:db8::1", false, "", 0},
		{"[2001:db8::1]:", false, "", 0},
		{"[2001:db8::1]5004", false, "", 0},
		{"[192.0.2.1]:5004x", false, "", 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.text);
		const std::optional<evik::pcap::endpoint> e = evik::pcap::parse_endpoint(r.text);
		ASSERT_EQ(r.ok, e.has_value());
		if (!r.ok)
			continue;
		EXPECT_EQ(r.addr, evik::pcap::address_text(e->addr));
		EXPECT_EQ(r.port, e->port);
	}
}

} // namespace
