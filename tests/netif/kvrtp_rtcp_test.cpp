/* RTCP through the endpoint: what reception accepts and keeps from the
 * peer's reports, the bytes of the SDES, SR and RR it sends, the report
 * block's loss, LSR and DLSR, and the automatic SR interval. */
#include "netif/kvrtp_fixture.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace kvrtp_test {
namespace {

constexpr uint32_t peer_ssrc = 0x5eed0001;

/* One endpoint (IPv4, with a jitter buffer and RTCP) and a plain peer at its
 * remote address. */
class KvrtpRtcp : public KvrtpTest {
protected:
	void SetUp() override
	{
		KvrtpTest::SetUp();
		e_ = make();
	}
	void TearDown() override
	{
		e_.reset();
		KvrtpTest::TearDown();
	}
	endpoint make(bool with_kvjit = true)
	{
		endpoint e = bound(AF_INET, true, with_kvjit);
		EXPECT_EQ(0, evik_kvrtp_set_remote(e.get(), &peer_.addr()));
		if (with_kvjit)
			evik_kvrtp_kvjit_rx_ctrl(e.get(), true);
		EXPECT_EQ(0, evik_kvrtp_set_sdes(e.get(), "abc", nullptr, nullptr, nullptr, nullptr,
						 nullptr, nullptr));
		return e;
	}
	/* Sends RTCP from the peer's RTCP port and waits until it is counted. */
	void rtcp_from_peer(const endpoint &e, const bytes &b)
	{
		const uint32_t n = e->stats.rx_rtcp_pkt;
		peer_.rtcp().send_to(rtcp_addr_of(e.get(), AF_INET), b);
		ASSERT_TRUE(pump_until({e.get()}, [&] { return e->stats.rx_rtcp_pkt == n + 1; }));
	}
	/* RTP packets seq first..last from the peer (skipping those in lost),
	 * waited for until the endpoint has counted them. */
	void rtp_from_peer(const endpoint &e, uint16_t first, uint16_t last,
			   std::initializer_list<uint16_t> lost = {})
	{
		const uint32_t n = e->stats.rx_rtp_pkt;
		uint32_t sent = 0;
		for (uint16_t seq = first; seq != uint16_t(last + 1); seq++) {
			if (std::find(lost.begin(), lost.end(), seq) != lost.end())
				continue;
			peer_.rtp().send_to(rtp_addr_of(e.get(), AF_INET),
					    rtp_packet(peer_ssrc, seq, 0x10000 + 160u * seq));
			sent++;
		}
		ASSERT_TRUE(pump_until({e.get()}, [&] { return e->stats.rx_rtp_pkt == n + sent; }));
	}
	bytes rtcp_at_peer()
	{
		bytes got;
		EXPECT_TRUE(peer_.rtcp().recv(got));
		return got;
	}

	plain_peer peer_{AF_INET};
	endpoint e_;
};

/* Reception of the first RTCP packet of a datagram: each row is sent to a
 * fresh endpoint and checked for its verdict and what it stored. */
TEST_F(KvrtpRtcp, ReceptionVerdicts)
{
	struct row {
		const char *what;
		bytes (*build)(uint32_t ours);
		uint32_t invalid, wrong_ssrc;
		bool got_sr, got_rr;
	};
	const std::array rows{
		row{"seven bytes", [](uint32_t) { return bytes{0x80, 201, 0, 1, 0, 0, 0}; }, 1, 0,
		    false, false},
		row{"an RR without blocks",
		    [](uint32_t) { return rtcp_report(false, peer_ssrc, {}); }, 0, 0, false, false},
		row{"version 1",
		    [](uint32_t ours) {
			    bytes b = rtcp_report(false, peer_ssrc, {{ours, 7, 40}});
			    b[0] = 0x41;
			    return b;
		    },
		    1, 0, false, false},
		row{"version 3",
		    [](uint32_t ours) {
			    bytes b = rtcp_report(false, peer_ssrc, {{ours, 7, 40}});
			    b[0] = 0xc1;
			    return b;
		    },
		    1, 0, false, false},
		row{"an SDES first",
		    [](uint32_t ours) {
			    bytes b = rtcp_report(false, peer_ssrc, {{ours, 7, 40}});
			    b[1] = 202;
			    return b;
		    },
		    1, 0, false, false},
		row{"a BYE first",
		    [](uint32_t) {
			    bytes b{0x81, 203, 0, 1};
			    put_be32(b, peer_ssrc);
			    return b;
		    },
		    1, 0, false, false},
		row{"an SR cut inside its sender info",
		    [](uint32_t) {
			    bytes b = rtcp_report(true, peer_ssrc, {});
			    b.resize(27);
			    return b;
		    },
		    1, 0, false, false},
		row{"an SR announcing two blocks and holding one",
		    [](uint32_t ours) {
			    bytes b = rtcp_report(true, peer_ssrc, {{ours, 7, 40}});
			    b[0] = 0x82;
			    return b;
		    },
		    1, 0, true, false},
		row{"an RR about us, then about another",
		    [](uint32_t ours) {
			    return rtcp_report(false, peer_ssrc,
					       {{ours, 7, 40}, {ours + 1, 9, 90}});
		    },
		    0, 1, false, true},
		row{"an RR about another, then about us",
		    [](uint32_t ours) {
			    return rtcp_report(false, peer_ssrc,
					       {{ours ^ 1, 9, 90}, {ours, 7, 40}});
		    },
		    0, 1, false, true},
		row{"an SR whose length field disagrees with the datagram",
		    [](uint32_t ours) {
			    bytes b = rtcp_report(true, peer_ssrc, {{ours, 7, 40}}, 1, 2);
			    b[3] = 1;
			    b.insert(b.end(), 12, 0); /* trailing bytes nobody reads */
			    return b;
		    },
		    0, 0, true, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		endpoint e = make();
		rtcp_from_peer(e, r.build(e->tx.ssrc));
		EXPECT_EQ(r.invalid, e->stats.rx_rtcp_invalid);
		EXPECT_EQ(r.wrong_ssrc, e->stats.rx_rtcp_wrong_ssrc);
		EXPECT_EQ(r.got_sr, e->rtcp_rx.got_sr);
		EXPECT_EQ(r.got_rr, evik_kvrtp_got_rtcp_rr(e.get()));
		EXPECT_EQ(r.got_rr ? 7u : 0u, evik_kvrtp_rr_lost_word(e.get()));
		EXPECT_EQ(r.got_rr ? 40u : 0u, evik_kvrtp_rr_jitter_last(e.get()));
		if (r.got_sr) {
			EXPECT_EQ(peer_ssrc, e->rtcp_rx.sr_ssrc);
		}
	}
}

/* RTCP from elsewhere is counted as a bad source; before a remote is set
 * nothing is counted at all. */
TEST_F(KvrtpRtcp, SourceFiltering)
{
	plain_socket beside(AF_INET, 0);
	const evik_sockaddr to = rtcp_addr_of(e_.get(), AF_INET);
	beside.send_to(to, rtcp_report(false, peer_ssrc, {{e_->tx.ssrc, 7, 40}}));
	peer_.rtp().send_to(to, rtcp_report(false, peer_ssrc, {{e_->tx.ssrc, 7, 40}}));
	ASSERT_TRUE(pump_until({e_.get()}, [&] { return e_->stats.rx_rtcp_badsrc == 2; }));
	EXPECT_EQ(0u, e_->stats.rx_rtcp_pkt);
	EXPECT_FALSE(evik_kvrtp_got_rtcp_rr(e_.get()));

	endpoint no_remote = bound(AF_INET);
	peer_.rtcp().send_to(rtcp_addr_of(no_remote.get(), AF_INET), rtcp_report(false, 1, {}));
	pump_idle({no_remote.get()});
	EXPECT_EQ(0u, no_remote->stats.rx_rtcp_pkt + no_remote->stats.rx_rtcp_badsrc);
}

/* The peer's view of our stream: the last block's values, the highest
 * jitter, and the loss word's cumulative count as a signed 24-bit number. */
TEST_F(KvrtpRtcp, ReportBlockGetters)
{
	const uint32_t ours = e_->tx.ssrc;
	for (uint32_t jitter : {40u, 100u, 30u})
		rtcp_from_peer(e_, rtcp_report(false, peer_ssrc, {{ours, 0, jitter}}));
	EXPECT_EQ(30u, evik_kvrtp_rr_jitter_last(e_.get()));
	EXPECT_EQ(100u, evik_kvrtp_rr_jitter_max(e_.get()));

	struct row {
		const char *what;
		uint32_t word;
		int32_t cumulative;
	};
	constexpr std::array rows{
		row{"all ones below the fraction", 0x00ffffff, -1},
		row{"only bit 23 clear", 0x007fffff, 8388607},
		row{"fraction 25, five lost", 25u << 24 | 5, 5},
		row{"the most negative", 0xff800000, -8388608},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		rtcp_from_peer(e_, rtcp_report(false, peer_ssrc, {{ours, r.word, 1}}));
		EXPECT_EQ(r.word, evik_kvrtp_rr_lost_word(e_.get()));
		EXPECT_EQ(r.cumulative, evik_kvrtp_rr_lost_cumulative(e_.get()));
		EXPECT_EQ(r.cumulative, evik_kvrtp_loss_cumulative(r.word));
	}
}

bytes sdes_header(uint32_t ssrc, uint16_t length)
{
	bytes b{0x81, 202};
	put_be16(b, length);
	put_be32(b, ssrc);
	return b;
}

/* The SDES packet is built once: items in their fixed order, then one to four
 * zero bytes to the next word. A refused call keeps the packet there was. */
TEST_F(KvrtpRtcp, SdesBytes)
{
	const uint32_t ssrc = e_->tx.ssrc;
	struct row {
		const char *what;
		const char *cname, *tool;
		bytes tail; /* after header and SSRC */
	};
	const std::array rows{
		row{"three-byte CNAME", "abc", nullptr, {1, 3, 'a', 'b', 'c', 0, 0, 0}},
		row{"two-byte CNAME", "ab", nullptr, {1, 2, 'a', 'b', 0, 0, 0, 0}},
		row{"CNAME and TOOL", "abc", "xy", {1, 3, 'a', 'b', 'c', 6, 2, 'x', 'y', 0, 0, 0}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_EQ(0, evik_kvrtp_set_sdes(e_.get(), r.cname, nullptr, nullptr, nullptr,
						 nullptr, r.tool, nullptr));
		bytes want = sdes_header(ssrc, uint16_t((8 + r.tail.size()) / 4 - 1));
		want.insert(want.end(), r.tail.begin(), r.tail.end());
		EXPECT_EQ(want, bytes(e_->sdes_buf, e_->sdes_buf + e_->sdes_len));
	}

	ASSERT_EQ(0, evik_kvrtp_set_sdes(e_.get(), "c", "n", "e", "p", "l", "t", "o"));
	bytes all = sdes_header(ssrc, 7);
	all.insert(all.end(), {1, 1, 'c', 2, 1, 'n', 3, 1, 'e', 4, 1, 'p',
			       5, 1, 'l', 6, 1, 't', 7, 1, 'o', 0, 0, 0});
	EXPECT_EQ(all, bytes(e_->sdes_buf, e_->sdes_buf + e_->sdes_len));

	const std::string longest(255, 'x'), too_long(256, 'x');
	EXPECT_EQ(-EINVAL, evik_kvrtp_set_sdes(e_.get(), nullptr, "n", nullptr, nullptr, nullptr,
					       nullptr, nullptr));
	EXPECT_EQ(-EINVAL, evik_kvrtp_set_sdes(e_.get(), "c", nullptr, nullptr, nullptr, nullptr,
					       nullptr, too_long.c_str()));
	EXPECT_EQ(-EINVAL, evik_kvrtp_set_sdes(e_.get(), too_long.c_str(), nullptr, nullptr,
					       nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(all, bytes(e_->sdes_buf, e_->sdes_buf + e_->sdes_len));

	ASSERT_EQ(0, evik_kvrtp_set_sdes(e_.get(), longest.c_str(), longest.c_str(), nullptr,
					 nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(8u + 2 * 257 + 2, e_->sdes_len);
	EXPECT_EQ(255, e_->sdes_buf[9]);
	EXPECT_EQ(2, e_->sdes_buf[8 + 257]);
	EXPECT_EQ(255, e_->sdes_buf[8 + 257 + 1]);
}

/* An SR from an endpoint without a jitter buffer carries no block; its sender
 * info holds the wall-clock time in NTP form, the timestamp of the packet
 * just sent and the transmit counters; the SDES follows. */
TEST_F(KvrtpRtcp, SenderReportWithoutBlock)
{
	endpoint e = make(false);
	*evik_clock_override_gettimespec(CLOCK_REALTIME) = {0, 500000000};
	const uint8_t payload[] = {1, 2, 3};
	ASSERT_EQ(0, evik_kvrtp_tx_quantum(e.get(), payload, 3, 8, false, false, false));
	ASSERT_EQ(0, evik_kvrtp_tx_quantum(e.get(), payload, 2, 8, false, false, true));
	bytes rtp;
	ASSERT_TRUE(peer_.rtp().recv(rtp));
	ASSERT_TRUE(peer_.rtp().recv(rtp));

	const bytes sr = rtcp_at_peer();
	ASSERT_EQ(28u + e->sdes_len, sr.size());
	bytes want{0x80, 200, 0, 6};
	put_be32(want, e->tx.ssrc);
	put_be32(want, 2208988800u);
	put_be32(want, 2147483648u);
	put_be32(want, be32_at(rtp, 4));
	put_be32(want, 2); /* packets */
	put_be32(want, 5); /* octets */
	want.insert(want.end(), e->sdes_buf, e->sdes_buf + e->sdes_len);
	EXPECT_EQ(want, sr);
	EXPECT_EQ(4000u + 160, be32_at(rtp, 4));
	EXPECT_EQ(1u, e->stats.tx_rtcp_pkt);
}

/* With reception data the SR and the RR carry one block about the peer's
 * stream; without it an RR is never sent. */
TEST_F(KvrtpRtcp, ReportsWithBlockAndRefusals)
{
	EXPECT_EQ(-ENODATA, evik_kvrtp_send_rtcp_rr(e_.get()));
	endpoint no_kvjit = make(false);
	EXPECT_EQ(-ENODATA, evik_kvrtp_send_rtcp_rr(no_kvjit.get()));
	endpoint no_sdes = bound(AF_INET);
	ASSERT_EQ(0, evik_kvrtp_set_remote(no_sdes.get(), &peer_.addr()));
	EXPECT_EQ(-EINVAL, evik_kvrtp_send_rtcp_rr(no_sdes.get()));
	endpoint no_rtcp = bound(AF_INET, false);
	ASSERT_EQ(0, evik_kvrtp_set_remote(no_rtcp.get(), &peer_.addr()));
	ASSERT_EQ(0, evik_kvrtp_set_sdes(no_rtcp.get(), "abc", nullptr, nullptr, nullptr, nullptr,
					 nullptr, nullptr));
	EXPECT_EQ(-EINVAL, evik_kvrtp_send_rtcp_rr(no_rtcp.get()));
	const uint8_t one = 1;
	EXPECT_EQ(0, evik_kvrtp_tx_quantum(no_rtcp.get(), &one, 1, 8, false, false, true));
	bytes rtp;
	ASSERT_TRUE(peer_.rtp().recv(rtp));
	EXPECT_TRUE(peer_.rtcp().quiet());

	rtp_from_peer(e_, 1000, 1004);
	ASSERT_EQ(0, evik_kvrtp_send_rtcp_rr(e_.get()));
	const bytes rr = rtcp_at_peer();
	ASSERT_EQ(32u + e_->sdes_len, rr.size());
	EXPECT_EQ((bytes{0x81, 201, 0, 7}), bytes(rr.begin(), rr.begin() + 4));
	EXPECT_EQ(e_->tx.ssrc, be32_at(rr, 4));
	EXPECT_EQ(peer_ssrc, be32_at(rr, 8));
	EXPECT_EQ(1004u, be32_at(rr, 16));
	EXPECT_EQ(evik_kvjit_get_rr_info(e_->kvjit)->jitter_accum >> 4, be32_at(rr, 20));
	EXPECT_EQ(0u, be32_at(rr, 24));
	EXPECT_EQ(0u, be32_at(rr, 28));
	EXPECT_EQ(bytes(e_->sdes_buf, e_->sdes_buf + e_->sdes_len),
		  bytes(rr.begin() + 32, rr.end()));

	ASSERT_EQ(0, evik_kvrtp_tx_quantum(e_.get(), &one, 1, 8, false, false, true));
	ASSERT_TRUE(peer_.rtp().recv(rtp));
	const bytes sr = rtcp_at_peer();
	ASSERT_EQ(52u + e_->sdes_len, sr.size());
	EXPECT_EQ((bytes{0x81, 200, 0, 12}), bytes(sr.begin(), sr.begin() + 4));
	EXPECT_EQ(peer_ssrc, be32_at(sr, 28));
	EXPECT_EQ(2u, e_->stats.tx_rtcp_pkt);
}

/* A report that cannot be allocated builds nothing: the next block still
 * covers the interval since the last block that was built. */
TEST_F(KvrtpRtcp, AllocationFailureBuildsNoBlock)
{
	rtp_from_peer(e_, 1, 10, {5});
	cap_talloc(e_.get(), talloc_total_size(e_.get()));
	EXPECT_EQ(-ENOMEM, evik_kvrtp_send_rtcp_rr(e_.get()));
	cap_talloc(e_.get(), 0);
	EXPECT_EQ(0u, e_->rtcp_tx.last_expected);
	EXPECT_EQ(0u, e_->stats.tx_rtcp_pkt);
	EXPECT_TRUE(peer_.rtcp().quiet());

	ASSERT_EQ(0, evik_kvrtp_send_rtcp_rr(e_.get()));
	EXPECT_EQ(25u << 24 | 1, be32_at(rtcp_at_peer(), 12));
}

/* An SR with 31 report blocks, the most its count can announce, and an SR
 * with an SDES behind it that together pass the small receive buffer are read
 * whole; a datagram over the receive limit counts as oversize only. */
TEST_F(KvrtpRtcp, CompoundsOfAnyRealSizeAreRead)
{
	const uint32_t ours = e_->tx.ssrc;
	std::vector<report_block> blocks(31, report_block{ours ^ 1, 9, 90});
	blocks.back() = {ours, 7, 40};
	const bytes sr = rtcp_report(true, peer_ssrc, blocks);
	ASSERT_EQ(772u, sr.size());
	rtcp_from_peer(e_, sr);
	EXPECT_EQ(0u, e_->stats.rx_rtcp_invalid);
	EXPECT_EQ(30u, e_->stats.rx_rtcp_wrong_ssrc);
	EXPECT_EQ(40u, evik_kvrtp_rr_jitter_last(e_.get()));
	EXPECT_TRUE(e_->rtcp_rx.got_sr);

	/* SR with one block about us, then an SDES chunk of long items: CNAME,
	 * then NOTE items, the end byte and one byte of padding. */
	bytes compound = rtcp_report(true, peer_ssrc, {{ours, 3, 55}}, 7, 9);
	const size_t sdes_len = 872 - compound.size();
	bytes sdes{0x81, 202};
	put_be16(sdes, uint16_t(sdes_len / 4 - 1));
	put_be32(sdes, peer_ssrc);
	for (uint8_t type = 1; sdes.size() < sdes_len - 2; type = 7) {
		const size_t text_len = std::min<size_t>(255, sdes_len - 2 - sdes.size() - 2);
		sdes.push_back(type);
		sdes.push_back(uint8_t(text_len));
		sdes.insert(sdes.end(), text_len, 'c');
	}
	sdes.insert(sdes.end(), {0, 0});
	ASSERT_EQ(sdes_len, sdes.size());
	compound.insert(compound.end(), sdes.begin(), sdes.end());
	ASSERT_EQ(872u, compound.size());
	rtcp_from_peer(e_, compound);
	EXPECT_EQ(0u, e_->stats.rx_rtcp_invalid);
	EXPECT_EQ(55u, evik_kvrtp_rr_jitter_last(e_.get()));
	EXPECT_EQ(0u, evik_kvrtp_get_ext_stats(e_.get())->rx_rtcp_oversize);

	bytes longer = compound;
	longer.resize(EVIK_KVRTP_DEFAULT_RX_MAX + 1, 0);
	peer_.rtcp().send_to(rtcp_addr_of(e_.get(), AF_INET), longer);
	ASSERT_TRUE(pump_until({e_.get()}, [&] {
		return evik_kvrtp_get_ext_stats(e_.get())->rx_rtcp_oversize == 1;
	}));
	EXPECT_EQ(2u, e_->stats.rx_rtcp_pkt);
	EXPECT_EQ(0u, e_->stats.rx_rtcp_invalid);
}

/* A report block echoes the last SR of the stream it reports on: the middle
 * of its NTP time and how long ago it arrived. An SR from another source
 * gives no echo. */
TEST_F(KvrtpRtcp, LsrAndDlsrAfterReceivedSr)
{
	rtp_from_peer(e_, 1, 3);
	rtcp_from_peer(e_, rtcp_report(true, peer_ssrc, {}, 0xaabbccdd, 0x11223344));
	clock_.advance_ms(1500);
	ASSERT_EQ(0, evik_kvrtp_send_rtcp_rr(e_.get()));
	bytes rr = rtcp_at_peer();
	EXPECT_EQ(0xccdd1122u, be32_at(rr, 24));
	EXPECT_EQ(0x00018000u, be32_at(rr, 28));

	rtcp_from_peer(e_, rtcp_report(true, peer_ssrc + 1, {}, 0xaabbccdd, 0x11223344));
	ASSERT_EQ(0, evik_kvrtp_send_rtcp_rr(e_.get()));
	rr = rtcp_at_peer();
	EXPECT_EQ(0u, be32_at(rr, 24));
	EXPECT_EQ(0u, be32_at(rr, 28));
}

/* DLSR is the time since the echoed SR arrived, in 1/65536 s below whole
 * seconds that keep their low 16 bits: the fraction never wraps to 0 however
 * close to the next second, and each new SR restarts the count. */
TEST_F(KvrtpRtcp, DlsrFromTheTimeSinceTheLastSr)
{
	struct row {
		const char *what;
		int64_t elapsed_ns;
		uint32_t dlsr;
	};
	constexpr std::array rows{
		row{"at once", 0, 0},
		row{"a quarter second", 250000000, 0x4000},
		row{"a nanosecond short of two seconds", 1999999999, 0x0001ffff},
		row{"past 65536 seconds", 70000 * 1000000000LL + 500000000, 0x11708000},
	};
	rtp_from_peer(e_, 1, 3);
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		rtcp_from_peer(e_, rtcp_report(true, peer_ssrc, {}, 0x0102a0b0, 0xc0d00304));
		clock_.advance_ns(r.elapsed_ns);
		ASSERT_EQ(0, evik_kvrtp_send_rtcp_rr(e_.get()));
		const bytes rr = rtcp_at_peer();
		EXPECT_EQ(0xa0b0c0d0u, be32_at(rr, 24));
		EXPECT_EQ(r.dlsr, be32_at(rr, 28));
	}
}

/* Ten of a hundred packets go missing: the next block says 25/256 lost and ten
 * in all; a clean interval after it says none lost and still ten in all. */
TEST_F(KvrtpRtcp, FractionAndCumulativeLossAfterInducedLoss)
{
	rtp_from_peer(e_, 1, 100, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
	ASSERT_EQ(0, evik_kvrtp_send_rtcp_rr(e_.get()));
	bytes rr = rtcp_at_peer();
	EXPECT_EQ(25u << 24 | 10, be32_at(rr, 12));
	EXPECT_EQ(100u, be32_at(rr, 16));

	rtp_from_peer(e_, 101, 200);
	ASSERT_EQ(0, evik_kvrtp_send_rtcp_rr(e_.get()));
	rr = rtcp_at_peer();
	EXPECT_EQ(10u, be32_at(rr, 12));
	EXPECT_EQ(200u, be32_at(rr, 16));
}

/* The loss arithmetic on its own, where the wire cannot reach: a whole
 * interval lost, counts whose loss times 256 leaves 32 bits, and cumulative
 * counts beyond 24 bits either way. */
/* The round-trip time from the peer's blocks about our SSRC: arrival (the
 * realtime clock as NTP's middle 32 bits) - LSR - DLSR, exactly, also across
 * the wrap of those 32 bits; a block without an echoed SR or with a negative
 * result gives no sample but is counted, and a block about another SSRC is
 * no concern of ours. */
TEST_F(KvrtpRtcp, RoundTripTimeFromReportBlocks)
{
	constexpr uint64_t ntp_unix = 2208988800u;
	/* A wall-clock second at which NTP's seconds have low 16 bits 0: the
	 * middle 32 bits are then 0x0000 and the fraction's top 16 bits. */
	constexpr uint64_t wrap_sec = (1766275200u + ntp_unix + 65535) / 65536 * 65536 - ntp_unix;
	const uint32_t ours = e_->tx.ssrc;
	const evik_kvrtp_ext_stats *ext = evik_kvrtp_get_ext_stats(e_.get());

	evik_kvrtp_rtt rtt{};
	rtt.samples = 7;
	EXPECT_EQ(-ENODATA, evik_kvrtp_get_rtt(e_.get(), &rtt));
	EXPECT_EQ(0u, rtt.samples);

	struct row {
		const char *what;
		time_t sec; /* wall clock at arrival, with half a second on top */
		uint32_t block_ssrc, lsr, dlsr;
		bool sample;
		uint32_t rtt, lsr_zero, negative;
	};
	/* At sec + 0.5 s the middle 32 bits read (NTP seconds & 0xffff) << 16 |
	 * 0x8000. */
	constexpr time_t s0 = 1766275200;
	constexpr auto mid0 = uint32_t((s0 + ntp_unix) << 16 | 0x8000);
	const std::array rows{
		row{"sent 2 s ago, held 1.5 s", s0, ours, mid0 - 0x20000, 0x18000, true, 0x8000, 0,
		    0},
		row{"across the wrap", time_t(wrap_sec), ours, 0xffff8000, 0x4000, true, 0xc000, 0,
		    0},
		row{"no SR echoed", s0, ours, 0, 0x4000, false, 0, 1, 0},
		row{"held longer than it was away", s0, ours, mid0 - 0x100, 0x200, false, 0, 1, 1},
		row{"about someone else", s0, ours ^ 1, mid0 - 0x20000, 0, false, 0, 1, 1},
		row{"a short one", s0, ours, mid0 - 0x3000, 0x1000, true, 0x2000, 1, 1},
	};
	uint32_t samples = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		*evik_clock_override_gettimespec(CLOCK_REALTIME) = {r.sec, 500000000};
		rtcp_from_peer(
			e_, rtcp_report(false, peer_ssrc, {{r.block_ssrc, 0, 0, r.lsr, r.dlsr}}));
		samples += r.sample ? 1 : 0;
		ASSERT_EQ(samples != 0 ? 0 : -ENODATA, evik_kvrtp_get_rtt(e_.get(), &rtt));
		EXPECT_EQ(samples, rtt.samples);
		if (r.sample) {
			EXPECT_EQ(r.rtt, rtt.last);
		}
		EXPECT_EQ(r.lsr_zero, ext->rtt_lsr_zero);
		EXPECT_EQ(r.negative, ext->rtt_negative);
	}
	EXPECT_EQ(0x2000u, rtt.min);
	EXPECT_EQ(0xc000u, rtt.max);
	EXPECT_EQ((0x8000u + 0xc000u + 0x2000u) / 3, rtt.mean);
}

/* An SDES packet with one chunk per (SSRC, items) pair, items as (type,
 * text), each chunk ended and padded as RFC 3550 6.5 has it. */
bytes sdes_packet(
	const std::vector<std::pair<uint32_t, std::vector<std::pair<uint8_t, std::string>>>>
		&chunks)
{
	bytes body;
	for (const auto &[ssrc, items] : chunks) {
		put_be32(body, ssrc);
		size_t used = 4;
		for (const auto &[type, text] : items) {
			body.push_back(type);
			body.push_back(uint8_t(text.size()));
			body.insert(body.end(), text.begin(), text.end());
			used += 2 + text.size();
		}
		do {
			body.push_back(0);
			used++;
		} while (used % 4 != 0);
	}
	bytes b{uint8_t(0x80 | chunks.size()), 202};
	put_be16(b, uint16_t(body.size() / 4));
	b.insert(b.end(), body.begin(), body.end());
	return b;
}

bytes bye_packet(const std::vector<uint32_t> &ssrcs, const std::string &reason)
{
	bytes body;
	for (uint32_t ssrc : ssrcs)
		put_be32(body, ssrc);
	if (!reason.empty()) {
		body.push_back(uint8_t(reason.size()));
		body.insert(body.end(), reason.begin(), reason.end());
		while (body.size() % 4 != 0)
			body.push_back(0);
	}
	bytes b{uint8_t(0x80 | ssrcs.size()), 203};
	put_be16(b, uint16_t(body.size() / 4));
	b.insert(b.end(), body.begin(), body.end());
	return b;
}

bytes concat(std::initializer_list<bytes> parts)
{
	bytes b;
	for (const bytes &p : parts)
		b.insert(b.end(), p.begin(), p.end());
	return b;
}

/* What the RTCP callback was given, copied out during the call. */
struct rtcp_seen {
	int calls = 0;
	evik_kvrtp_rtcp_info info{};
	std::string cname, bye_reason;
	std::vector<std::pair<uint8_t, std::string>> items;
	bool destroy = false;

	static void cb(evik_kvrtp *endp, void *data, const evik_kvrtp_rtcp_info *info)
	{
		auto *seen = static_cast<rtcp_seen *>(data);
		seen->calls++;
		seen->info = *info;
		auto text = [](const uint8_t *p, size_t n) {
			return p != nullptr ? std::string(reinterpret_cast<const char *>(p), n)
					    : std::string("(none)");
		};
		seen->cname = text(info->cname, info->cname_len);
		seen->bye_reason = text(info->bye_reason, info->bye_reason_len);
		seen->items.clear();
		for (uint8_t i = 0; i < info->sdes_count; i++)
			seen->items.emplace_back(info->sdes[i].type,
						 text(info->sdes[i].text, info->sdes[i].len));
		if (seen->destroy)
			evik_kvrtp_destroy(endp);
	}
};

/* A whole compound from the peer: its SR's sender info, every block (one
 * about us, one about someone else), the SDES items of the peer's own chunk
 * (not those of another), and the BYE with its reason. The counters move as
 * they do without a callback. */
TEST_F(KvrtpRtcp, CallbackDescribesTheWholeCompound)
{
	rtcp_seen seen;
	evik_kvrtp_set_rtcp_rx_cb(e_.get(), rtcp_seen::cb, &seen);
	const uint32_t ours = e_->tx.ssrc;
	bytes sr =
		rtcp_report(true, peer_ssrc,
			    {{0x777, 0x19000005, 40}, {ours, 0x02fffffe, 90, 0x12345678, 0x10000}},
			    0xe0000001, 0x80000000);
	const bytes compound = concat({sr,
				       sdes_packet({{0x999, {{1, "someone@else"}}},
						    {peer_ssrc,
						     {{1, "peer@host"},
						      {6, "tool 1"},
						      {8, std::string("\x03"
								      "abcxyz",
								      7)}}}}),
				       bye_packet({peer_ssrc, 0x999}, "shutting down")});
	const evik_kvrtp_stats before = e_->stats;
	rtcp_from_peer(e_, compound);

	ASSERT_EQ(1, seen.calls);
	const evik_kvrtp_rtcp_info &i = seen.info;
	EXPECT_EQ(peer_ssrc, i.ssrc);
	ASSERT_TRUE(i.has_sr);
	EXPECT_EQ(0xe0000001u, i.sr.ntp_sec);
	EXPECT_EQ(0x80000000u, i.sr.ntp_fract);
	EXPECT_EQ(0x1000u, i.sr.rtp_ts);
	EXPECT_EQ(10u, i.sr.pkt_count);
	EXPECT_EQ(1600u, i.sr.octet_count);
	ASSERT_EQ(2, i.block_count);
	EXPECT_EQ(0x777u, i.blocks[0].ssrc);
	EXPECT_EQ(0x19, i.blocks[0].fraction_lost);
	EXPECT_EQ(5, i.blocks[0].cumulative_lost);
	EXPECT_EQ(ours, i.blocks[1].ssrc);
	EXPECT_EQ(2, i.blocks[1].fraction_lost);
	EXPECT_EQ(-2, i.blocks[1].cumulative_lost);
	EXPECT_EQ(0x10064u, i.blocks[1].ext_highest_seq);
	EXPECT_EQ(90u, i.blocks[1].jitter);
	EXPECT_EQ(0x12345678u, i.blocks[1].lsr);
	EXPECT_EQ(0x10000u, i.blocks[1].dlsr);
	EXPECT_EQ("peer@host", seen.cname);
	EXPECT_EQ((std::vector<std::pair<uint8_t, std::string>>{{1, "peer@host"},
								{6, "tool 1"},
								{8, std::string("\x03"
										"abcxyz",
										7)}}),
		  seen.items);
	EXPECT_TRUE(i.has_bye);
	ASSERT_EQ(2, i.bye_count);
	EXPECT_EQ(peer_ssrc, i.bye_ssrcs[0]);
	EXPECT_EQ(0x999u, i.bye_ssrcs[1]);
	EXPECT_EQ("shutting down", seen.bye_reason);
	EXPECT_TRUE(i.complete);

	EXPECT_EQ(before.rx_rtcp_pkt + 1, e_->stats.rx_rtcp_pkt);
	EXPECT_EQ(before.rx_rtcp_invalid, e_->stats.rx_rtcp_invalid);
	EXPECT_EQ(before.rx_rtcp_wrong_ssrc + 1, e_->stats.rx_rtcp_wrong_ssrc);
	EXPECT_EQ(90u, evik_kvrtp_rr_jitter_last(e_.get()));
}

/* Compounds whose later packets break the framing are still described as
 * far as they are whole; one whose first packet is refused is not described
 * at all. */
TEST_F(KvrtpRtcp, CallbackOnBrokenCompounds)
{
	rtcp_seen seen;
	evik_kvrtp_set_rtcp_rx_cb(e_.get(), rtcp_seen::cb, &seen);
	const bytes rr = rtcp_report(false, peer_ssrc, {});
	const bytes sdes = sdes_packet({{peer_ssrc, {{1, "cn"}}}});
	struct row {
		const char *what;
		bytes datagram;
		int calls;
		bool complete;
		const char *cname, *reason;
		bool bye;
	};
	bytes long_sdes = sdes;
	long_sdes[3] += 1; /* one word more than there is */
	bytes item_past_end = sdes;
	item_past_end[9] = 40; /* the CNAME's length runs past its packet */
	bytes reason_past_end = bye_packet({peer_ssrc}, "bye");
	reason_past_end[8] = 9;
	bytes not_v2 = sdes;
	not_v2[0] = 0x41;
	bytes bad_first = rr;
	bad_first[1] = 202;
	const std::array rows{
		row{"RR alone", rr, 1, true, "(none)", "(none)", false},
		row{"RR, SDES", concat({rr, sdes}), 1, true, "cn", "(none)", false},
		row{"SDES longer than the datagram", concat({rr, long_sdes}), 1, false, "(none)",
		    "(none)", false},
		row{"an item past its packet", concat({rr, item_past_end}), 1, false, "(none)",
		    "(none)", false},
		row{"a BYE reason past its packet", concat({rr, sdes, reason_past_end}), 1, false,
		    "cn", "(none)", true},
		row{"a second packet not version 2", concat({rr, not_v2}), 1, false, "(none)",
		    "(none)", false},
		row{"a stray byte at the end", concat({rr, sdes, bytes{0}}), 1, false, "cn",
		    "(none)", false},
		row{"SDES first", concat({bad_first, sdes}), 0, false, "", "", false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		seen = {};
		rtcp_from_peer(e_, r.datagram);
		ASSERT_EQ(r.calls, seen.calls);
		if (r.calls == 0)
			continue;
		EXPECT_EQ(r.complete, seen.info.complete);
		EXPECT_EQ(r.cname, seen.cname);
		EXPECT_EQ(r.reason, seen.bye_reason);
		EXPECT_EQ(r.bye, seen.info.has_bye);
	}
}

/* The fullest report (31 blocks) and the fullest BYE (31 sources) are
 * described whole; of a chunk with more SDES items than the description
 * holds, the first ones are kept and the CNAME is found even when it comes
 * last. */
TEST_F(KvrtpRtcp, CallbackStaysWithinItsLimits)
{
	rtcp_seen seen;
	evik_kvrtp_set_rtcp_rx_cb(e_.get(), rtcp_seen::cb, &seen);
	std::vector<report_block> blocks;
	for (uint32_t i = 0; i < 31; i++)
		blocks.push_back({0x1000 + i, i, i});
	std::vector<std::pair<uint8_t, std::string>> items;
	for (int i = 0; i < 20; i++)
		items.emplace_back(uint8_t(2 + i % 6), std::string(1, char('a' + i)));
	items.emplace_back(1, "late@cname");
	std::vector<uint32_t> leaving(31, peer_ssrc);
	rtcp_from_peer(e_, concat({rtcp_report(false, peer_ssrc, blocks),
				   sdes_packet({{peer_ssrc, items}}), bye_packet(leaving, "")}));
	ASSERT_EQ(1, seen.calls);
	EXPECT_TRUE(seen.info.complete);
	ASSERT_EQ(31, seen.info.block_count);
	EXPECT_EQ(0x1000u + 30, seen.info.blocks[30].ssrc);
	EXPECT_EQ(30u, seen.info.blocks[30].jitter);
	ASSERT_EQ(EVIK_KVRTP_MAX_SDES_ITEMS, seen.info.sdes_count);
	EXPECT_EQ("a", seen.items.front().second);
	EXPECT_EQ("late@cname", seen.cname);
	EXPECT_EQ(31, seen.info.bye_count);
	EXPECT_EQ("(none)", seen.bye_reason);
}

/* The RTCP callback may destroy the endpoint it was called for. */
TEST_F(KvrtpRtcp, CallbackMayDestroyTheEndpoint)
{
	rtcp_seen seen;
	seen.destroy = true;
	evik_kvrtp_set_rtcp_rx_cb(e_.get(), rtcp_seen::cb, &seen);
	peer_.rtcp().send_to(rtcp_addr_of(e_.get(), AF_INET), rtcp_report(false, peer_ssrc, {}));
	peer_.rtcp().send_to(rtcp_addr_of(e_.get(), AF_INET), rtcp_report(false, peer_ssrc, {}));
	std::vector<pollfd> fds = endpoint_pollfds({e_.get()});
	e_.release();
	for (int pass = 0; pass < 3 && seen.calls == 0; pass++) {
		poll(fds.data(), fds.size(), 100);
		evik_select_main(0);
	}
	EXPECT_EQ(1, seen.calls);
}

/* The BYE closes the compound after the SDES: header with one source, our
 * SSRC, and the reason's length byte and text padded with zeros to 32 bits
 * (none at all without a reason). Too long a reason sends nothing. */
TEST_F(KvrtpRtcp, ByeCarriesItsReason)
{
	struct row {
		const char *what;
		std::string reason;
		bool null_reason;
		size_t bye_len;
	};
	const std::array rows{
		row{"no reason", "", true, 8},
		row{"an empty reason", "", false, 8},
		row{"3 bytes fill the word", "abc", false, 12},
		row{"4 bytes need another", "abcd", false, 16},
		row{"the longest", std::string(255, 'r'), false, 8 + 256},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const uint32_t sent = e_->stats.tx_rtcp_pkt;
		ASSERT_EQ(0, evik_kvrtp_send_bye(e_.get(),
						 r.null_reason ? nullptr : r.reason.c_str()));
		EXPECT_EQ(sent + 1, e_->stats.tx_rtcp_pkt);
		const bytes got = rtcp_at_peer();
		/* Nothing received and nothing sent: an RR without blocks. */
		ASSERT_EQ(8u + e_->sdes_len + r.bye_len, got.size());
		EXPECT_EQ(0x80, got[0]);
		EXPECT_EQ(201, got[1]);
		const size_t at = 8 + e_->sdes_len;
		bytes want{0x81, 203};
		put_be16(want, uint16_t(r.bye_len / 4 - 1));
		put_be32(want, e_->tx.ssrc);
		if (!r.reason.empty()) {
			want.push_back(uint8_t(r.reason.size()));
			want.insert(want.end(), r.reason.begin(), r.reason.end());
			want.resize(r.bye_len, 0);
		}
		EXPECT_EQ(want, bytes(got.begin() + long(at), got.end()));
	}
	const std::string too_long(256, 'r');
	EXPECT_EQ(-EINVAL, evik_kvrtp_send_bye(e_.get(), too_long.c_str()));
	EXPECT_TRUE(peer_.rtcp().quiet());
}

/* After media the goodbye opens with an SR for the last quantum sent (its
 * timestamp, the wall-clock time it went out, the counts); after that SR,
 * or on the receiving side, with an RR and the block about what we receive. */
TEST_F(KvrtpRtcp, ByeOpensWithAnSrAfterMedia)
{
	*evik_clock_override_gettimespec(CLOCK_REALTIME) = {0, 500000000};
	const uint8_t payload[] = {1, 2, 3};
	ASSERT_EQ(0, evik_kvrtp_tx_quantum(e_.get(), payload, 3, 8, false, false, false));
	bytes rtp;
	ASSERT_TRUE(peer_.rtp().recv(rtp));
	clock_.advance_ms(700);
	rtp_from_peer(e_, 1, 3);

	ASSERT_EQ(0, evik_kvrtp_send_bye(e_.get(), "x"));
	const bytes sr = rtcp_at_peer();
	ASSERT_EQ(52u + e_->sdes_len + 12, sr.size());
	EXPECT_EQ(0x81, sr[0]);
	EXPECT_EQ(200, sr[1]);
	EXPECT_EQ(2208988800u, be32_at(sr, 8));
	EXPECT_EQ(2147483648u, be32_at(sr, 12));
	EXPECT_EQ(be32_at(rtp, 4), be32_at(sr, 16));
	EXPECT_EQ(1u, be32_at(sr, 20));
	EXPECT_EQ(3u, be32_at(sr, 24));
	EXPECT_EQ(peer_ssrc, be32_at(sr, 28));
	EXPECT_EQ(203, sr.at(52 + e_->sdes_len + 1));

	ASSERT_EQ(0, evik_kvrtp_send_bye(e_.get(), nullptr));
	const bytes rr = rtcp_at_peer();
	ASSERT_EQ(32u + e_->sdes_len + 8, rr.size());
	EXPECT_EQ(0x81, rr[0]);
	EXPECT_EQ(201, rr[1]);
	EXPECT_EQ(peer_ssrc, be32_at(rr, 8));

	endpoint no_sdes = bound(AF_INET);
	ASSERT_EQ(0, evik_kvrtp_set_remote(no_sdes.get(), &peer_.addr()));
	EXPECT_EQ(-EINVAL, evik_kvrtp_send_bye(no_sdes.get(), nullptr));
}

TEST(KvrtpLossWord, FractionAndCumulative)
{
	struct row {
		const char *what;
		evik_kvrtp_rtcp_tx baseline;
		uint32_t expected, received;
		uint32_t word;
	};
	constexpr std::array rows{
		row{"100 expected, 90 received", {0, 0}, 100, 90, 25u << 24 | 10},
		row{"a whole interval lost", {50, 50}, 150, 50, 255u << 24 | 100},
		row{"nothing expected since the last block", {90, 100}, 100, 95, 5},
		row{"duplicates: more received than expected", {0, 0}, 10, 15, 0x00fffffb},
		row{"loss times 256 beyond 32 bits",
		    {0, 0},
		    33554432,
		    16777216,
		    128u << 24 | 0x7fffff},
		row{"9 000 000 lost in all", {0, 8000000}, 9000000, 0, 0xff000000 | 0x7fffff},
		row{"9 000 000 duplicates in all", {0, 0}, 0, 9000000, 0x800000},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		evik_kvrtp_rtcp_tx baseline = r.baseline;
		EXPECT_EQ(r.word, evik_kvrtp_loss_word(&baseline, r.expected, r.received));
		EXPECT_EQ(r.expected, baseline.last_expected);
		EXPECT_EQ(r.received, baseline.last_received);
	}
}

/* An SR follows every third quantum that was sent; failed sends do not count,
 * a lowered interval takes effect on the next quantum, and with the interval
 * off only an explicit request sends one. */
TEST_F(KvrtpRtcp, AutomaticInterval)
{
	endpoint e = make(false);
	const uint8_t one = 1;
	auto send = [&](bool send_rtcp = false) {
		EXPECT_EQ(0, evik_kvrtp_tx_quantum(e.get(), &one, 1, 8, false, false, send_rtcp));
	};
	evik_kvrtp_set_auto_rtcp_interval(e.get(), 3);
	for (int i = 0; i < 4; i++)
		send();
	const evik_sockaddr broadcast = broadcast_addr(); /* every send refused */
	ASSERT_EQ(0, evik_kvrtp_set_remote(e.get(), &broadcast));
	for (int i = 0; i < 2; i++)
		EXPECT_LT(evik_kvrtp_tx_quantum(e.get(), &one, 1, 8, false, false, false), 0);
	ASSERT_EQ(0, evik_kvrtp_set_remote(e.get(), &peer_.addr()));
	for (int i = 0; i < 7; i++) /* quanta 5 to 11 */
		send();
	evik_kvrtp_set_auto_rtcp_interval(e.get(), 1);
	send(); /* 12 */
	evik_kvrtp_set_auto_rtcp_interval(e.get(), 0);
	send();
	send();
	send(true); /* 15 */

	std::vector<uint32_t> sr_packet_counts;
	bytes got;
	while (peer_.rtcp().recv(got, 50)) {
		ASSERT_EQ(200, got.at(1));
		sr_packet_counts.push_back(be32_at(got, 20));
	}
	EXPECT_EQ((std::vector<uint32_t>{3, 6, 9, 12, 15}), sr_packet_counts);
}

} // namespace
} // namespace kvrtp_test
