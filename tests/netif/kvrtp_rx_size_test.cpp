/* Datagrams of every real size through the endpoint: longer packet intervals,
 * large payloads and headers with CSRCs and an extension reach the jitter
 * buffer whole in buffers of about their own size, and the receive limit can
 * be moved either way. */
#include "netif/kvrtp_fixture.hpp"

#include <array>

namespace kvrtp_test {
namespace {

using KvrtpRxSize = KvrtpTest;

/* An RTP packet whose header carries csrc_count CSRCs and, with ext_words
 * above 0, a header extension of that many 32-bit words. */
bytes rtp_packet_with(uint16_t seq, uint32_t ts, unsigned csrc_count, unsigned ext_words,
		      const bytes &payload)
{
	bytes b{uint8_t(0x80 | (ext_words > 0 ? 0x10 : 0) | csrc_count), 8};
	put_be16(b, seq);
	put_be32(b, ts);
	put_be32(b, 0x5eed0002);
	for (unsigned i = 0; i < csrc_count; i++)
		put_be32(b, 0xc5c00000 + i);
	if (ext_words > 0) {
		put_be16(b, 0xbede);
		put_be16(b, uint16_t(ext_words));
		for (unsigned i = 0; i < ext_words; i++)
			put_be32(b, 0x10000000 + i);
	}
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

/* A stream from a plain peer, one packet per quantum, polled once per
 * quantum: every packet is played, whole and in order, from a buffer that
 * holds little more than the packet. */
TEST_F(KvrtpRxSize, StreamsOfEveryPacketSizeArePlayedWhole)
{
	struct row {
		const char *what;
		uint16_t quantum_ms;
		size_t payload;
		unsigned csrcs, ext_words;
		size_t datagram; /* expected size on the wire */
	};
	constexpr std::array rows{
		row{"20 ms G.711", 20, 160, 0, 0, 172},
		row{"30 ms G.711", 30, 240, 0, 0, 252},
		row{"40 ms G.711", 40, 320, 0, 0, 332},
		row{"20 ms with two CSRCs and an extension", 20, 160, 2, 3, 196},
		row{"1400-byte datagrams", 20, 1388, 0, 0, 1400},
		row{"as long as the default limit", 20, 1460, 0, 0, 1472},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		endpoint e(evik_kvrtp_create(root_, 8, r.quantum_ms, false, cfg_));
		ASSERT_NE(nullptr, e);
		const evik_sockaddr local = loopback_addr(AF_INET);
		ASSERT_EQ(0, evik_kvrtp_bind_local(e.get(), &local, false));
		plain_peer peer(AF_INET);
		ASSERT_EQ(0, evik_kvrtp_set_remote(e.get(), &peer.addr()));
		evik_kvrtp_kvjit_rx_ctrl(e.get(), true);
		const evik_sockaddr to = rtp_addr_of(e.get(), AF_INET);

		constexpr int packets = 12;
		const uint32_t ts_step = 8u * r.quantum_ms;
		std::vector<uint8_t> played;
		for (int i = 0; i < packets + 4; i++) {
			if (i < packets) {
				bytes payload(r.payload, uint8_t(i));
				const bytes pkt = rtp_packet_with(
					uint16_t(0xfff8 + i), 0xfffff000u + ts_step * uint32_t(i),
					r.csrcs, r.ext_words, payload);
				ASSERT_EQ(r.datagram, pkt.size());
				peer.rtp().send_to(to, pkt);
				ASSERT_TRUE(pump_until({e.get()}, [&] {
					return e->stats.rx_rtp_pkt == uint32_t(i + 1);
				}));
			}
			if (msgb *m = evik_kvrtp_kvjit_rx_poll(e.get())) {
				EXPECT_EQ(r.datagram, msgb_length(m));
				EXPECT_LT(m->data_len, std::max<size_t>(r.datagram, 172) + 64)
					<< "a queued packet holds no more than it needs";
				played.push_back(m->data[r.datagram - 1]);
				msgb_free(m);
			}
			clock_.advance_ms(r.quantum_ms);
		}
		ASSERT_EQ(size_t(packets), played.size());
		for (int i = 0; i < packets; i++)
			EXPECT_EQ(uint8_t(i), played[size_t(i)]);
		const evik_kvjit_stats *st = evik_kvjit_get_stats(e->kvjit);
		EXPECT_EQ(0u, st->bad_packets);
		EXPECT_EQ(0u, evik_kvrtp_get_ext_stats(e.get())->rx_rtp_oversize);
	}
}

/* The limit moves both ways, for the sockets attached and for those attached
 * later; a datagram over it is counted and never handed on, one within it is
 * handed on whole. Limits outside 1..65507 are refused and change nothing. */
TEST_F(KvrtpRxSize, TheLimitMovesBothWays)
{
	endpoint unbound(evik_kvrtp_create(root_, 8, 20, false, nullptr));
	ASSERT_NE(nullptr, unbound);
	EXPECT_EQ(EVIK_KVRTP_DEFAULT_RX_MAX, unbound->rx_max_size);
	for (unsigned bad : {0u, EVIK_KVRTP_MAX_RX_MAX + 1})
		EXPECT_EQ(-EINVAL, evik_kvrtp_set_rx_max_size(unbound.get(), uint16_t(bad)));
	EXPECT_EQ(EVIK_KVRTP_DEFAULT_RX_MAX, unbound->rx_max_size);
	ASSERT_EQ(0, evik_kvrtp_set_rx_max_size(unbound.get(), 200));
	const evik_sockaddr local = loopback_addr(AF_INET);
	ASSERT_EQ(0, evik_kvrtp_bind_local(unbound.get(), &local, false));
	endpoint later = bound(AF_INET, true, false);

	std::vector<size_t> seen;
	const auto log_cb = [](evik_kvrtp *, void *user_data, msgb *msg) {
		static_cast<std::vector<size_t> *>(user_data)->push_back(msgb_length(msg));
		msgb_free(msg);
		return true;
	};
	struct row {
		const char *what;
		bool after_sockets; /* set on `later`, whose sockets are attached */
		uint16_t limit;
		size_t size;
		bool delivered;
	};
	constexpr std::array rows{
		row{"set before the sockets: at the limit", false, 200, 200, true},
		row{"set before the sockets: over it", false, 200, 201, false},
		row{"lowered below the buffer", true, 100, 101, false},
		row{"lowered below the buffer: at it", true, 100, 100, true},
		row{"raised to the highest", true, 65507, 65507, true},
		row{"raised: a jumbo frame", true, 65507, 9000, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		evik_kvrtp *e = r.after_sockets ? later.get() : unbound.get();
		if (r.after_sockets) {
			ASSERT_EQ(0, evik_kvrtp_set_rx_max_size(e, r.limit));
		}
		plain_peer peer(AF_INET);
		ASSERT_EQ(0, evik_kvrtp_set_remote(e, &peer.addr()));
		evik_kvrtp_set_raw_rx_cb(e, log_cb, &seen);
		seen.clear();
		const uint32_t over = evik_kvrtp_get_ext_stats(e)->rx_rtp_oversize;
		peer.rtp().send_to(rtp_addr_of(e, AF_INET), bytes(r.size, 0x80));
		peer.rtp().send_to(rtp_addr_of(e, AF_INET), {0x80});
		ASSERT_TRUE(pump_until({e}, [&] { return !seen.empty() && seen.back() == 1; }));
		const std::vector<size_t> want =
			r.delivered ? std::vector<size_t>{r.size, 1} : std::vector<size_t>{1};
		EXPECT_EQ(want, seen);
		EXPECT_EQ(over + (r.delivered ? 0 : 1),
			  evik_kvrtp_get_ext_stats(e)->rx_rtp_oversize);
	}
}

} // namespace
} // namespace kvrtp_test
