/* A whole day of one call on the simulated clock: endpoint A sends 20 ms of
 * G.711 every quantum with an SR every second, endpoint B plays it through its
 * jitter buffer and sends an RR every second, over real loopback sockets and
 * the real event loop. 4.32 M packets: the 16-bit sequence number wraps 65
 * times and the timestamp, started an hour below 2^32, wraps once. Every
 * simulated minute the talloc blocks and the process's resident memory are
 * sampled and the jitter buffer's accounting checked; after the first minute
 * neither may grow, and at the end every packet sent is accounted for on both
 * sides. */
#include "netif/kvrtp_fixture.hpp"

#include <unistd.h>

#include <cstdio>

namespace kvrtp_test {
namespace {

constexpr uint32_t quanta_per_day = 86400u * 1000 / 20;
constexpr uint32_t quanta_per_minute = 60u * 1000 / 20;
constexpr uint16_t report_every = 50;
constexpr uint32_t ts_quantum = 160;
/* The clock-derived timestamp of the first packet is put an hour of
 * timestamp units below the wrap. */
constexpr uint32_t hour_ts = 3600u * 8000;

/* Every packet handed to the jitter buffer is in exactly one place. */
bool balanced(const evik_kvjit_accounting &a)
{
	return a.received == a.played + a.bad + a.too_old + a.duplicates + a.thinned + a.trimmed +
				     a.flushed + a.queued;
}

long resident_kib()
{
	long pages = 0, resident = 0;
	FILE *f = fopen("/proc/self/statm", "r");
	if (f == nullptr)
		return -1;
	const int n = fscanf(f, "%ld %ld", &pages, &resident);
	fclose(f);
	return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

/* The clock-derived RTP timestamp at 8 kHz for a realtime clock at whole
 * seconds sec, as the endpoint forms it. */
constexpr uint32_t clock_ts(uint64_t sec)
{
	return uint32_t(sec * 8000);
}

class DayCall : public KvrtpTest {
protected:
	/* Runs passes of the loop until done() holds: first without waiting,
	 * since loopback delivers at the send, then with bounded real waits. */
	bool settle(const std::function<bool()> &done)
	{
		evik_select_main(0);
		return done() || pump_until({a_.get(), b_.get()}, done);
	}

	endpoint a_, b_;
};

TEST_F(DayCall, MemoryStaysFlatCountersAddUpAndSequenceAndTimestampWrap)
{
	a_ = bound(AF_INET);
	b_ = bound(AF_INET);
	ASSERT_NE(nullptr, a_);
	ASSERT_NE(nullptr, b_);
	const evik_sockaddr a_addr = rtp_addr_of(a_.get(), AF_INET);
	const evik_sockaddr b_addr = rtp_addr_of(b_.get(), AF_INET);
	ASSERT_EQ(0, evik_kvrtp_set_remote(a_.get(), &b_addr));
	ASSERT_EQ(0, evik_kvrtp_set_remote(b_.get(), &a_addr));
	for (evik_kvrtp *e : {a_.get(), b_.get()})
		ASSERT_EQ(0, evik_kvrtp_set_sdes(e, "day@127.0.0.1", nullptr, nullptr, nullptr,
						 nullptr, nullptr, nullptr));
	timespec now{};
	evik_clock_gettime(CLOCK_REALTIME, &now);
	const uint32_t ts_add = 0u - hour_ts - clock_ts(uint64_t(now.tv_sec));
	ASSERT_EQ(0, evik_kvrtp_set_tx_start(a_.get(), 0x0da7ca11, 0, ts_add));
	evik_kvrtp_set_auto_rtcp_interval(a_.get(), report_every);
	evik_kvrtp_kvjit_rx_ctrl(b_.get(), true);

	const uint8_t payload[ts_quantum] = {0xff};
	uint32_t played = 0, sent_rr = 0;
	size_t blocks_after_minute = 0, blocks_max = 0;
	long rss_after_minute = 0, rss_max = 0;
	const evik_kvrtp_stats &as = a_->stats;
	const evik_kvrtp_stats &bs = b_->stats;
	for (uint32_t q = 0; q < quanta_per_day; q++) {
		const uint32_t b_rtcp = bs.rx_rtcp_pkt;
		ASSERT_EQ(0, evik_kvrtp_tx_quantum(a_.get(), payload, sizeof(payload), 0, false,
						   true, false))
			<< "quantum " << q;
		const bool sr_due = (q + 1) % report_every == 0;
		ASSERT_TRUE(settle([&] {
			return bs.rx_rtp_pkt == q + 1 &&
			       bs.rx_rtcp_pkt == b_rtcp + (sr_due ? 1 : 0);
		})) << "quantum "
		    << q << ": B did not receive what A sent";
		if (msgb *m = evik_kvrtp_kvjit_rx_poll(b_.get())) {
			played++;
			msgb_free(m);
		}
		if (sr_due) {
			const uint32_t a_rtcp = as.rx_rtcp_pkt;
			ASSERT_EQ(0, evik_kvrtp_send_rtcp_rr(b_.get()));
			sent_rr++;
			ASSERT_TRUE(settle([&] { return as.rx_rtcp_pkt == a_rtcp + 1; }))
				<< "quantum " << q << ": A did not receive B's RR";
		}
		clock_.advance_ms(20);
		if ((q + 1) % quanta_per_minute == 0) {
			ASSERT_TRUE(balanced(
				*evik_kvjit_get_accounting(evik_kvrtp_get_kvjit(b_.get()))))
				<< "minute " << (q + 1) / quanta_per_minute;
			const size_t blocks = root_.blocks();
			const long rss = resident_kib();
			if (q + 1 == quanta_per_minute) {
				blocks_after_minute = blocks;
				rss_after_minute = rss;
			}
			blocks_max = std::max(blocks_max, blocks);
			rss_max = std::max(rss_max, rss);
		}
	}

	/* Flat: at most the jitter buffer's depth of queued packets more than
	 * after the first minute, and no resident growth beyond page noise. */
	const evik_kvjit_config *cfg = cfg_;
	EXPECT_LE(blocks_max, blocks_after_minute + cfg->bd_hiwat)
		<< "talloc blocks grew over the day\n"
		<< root_.report();
	EXPECT_GT(rss_after_minute, 0);
	EXPECT_LE(rss_max, rss_after_minute + 256) << "resident memory grew over the day (KiB)";

	/* Everything A sent arrived and was counted once on each side. */
	EXPECT_EQ(quanta_per_day, as.tx_rtp_pkt);
	EXPECT_EQ(quanta_per_day * ts_quantum, as.tx_rtp_bytes);
	EXPECT_EQ(quanta_per_day, bs.rx_rtp_pkt);
	EXPECT_EQ(0u, bs.rx_rtp_badsrc);
	EXPECT_EQ(quanta_per_day / report_every, as.tx_rtcp_pkt);
	EXPECT_EQ(quanta_per_day / report_every, bs.rx_rtcp_pkt);
	EXPECT_EQ(sent_rr, bs.tx_rtcp_pkt);
	EXPECT_EQ(sent_rr, as.rx_rtcp_pkt);
	for (const evik_kvrtp_stats *s : {&as, &bs}) {
		EXPECT_EQ(0u, s->rx_rtcp_invalid);
		EXPECT_EQ(0u, s->rx_rtcp_wrong_ssrc);
		EXPECT_EQ(0u, s->rx_rtcp_badsrc);
	}

	/* B's jitter buffer took every packet in order and played all but the
	 * few still queued at the end. */
	const evik_kvjit *jb = evik_kvrtp_get_kvjit(b_.get());
	const evik_kvjit_stats &js = *evik_kvjit_get_stats(jb);
	EXPECT_EQ(quanta_per_day, js.rx_packets);
	EXPECT_EQ(played, js.output_pkt);
	EXPECT_LE(js.rx_packets - js.output_pkt, uint32_t(cfg->bd_hiwat));
	for (uint32_t c : {js.too_old, js.duplicate_ts, js.bad_packets, js.seq_skips,
			   js.seq_backwards, js.seq_repeats, js.ts_resets, js.intentional_gaps,
			   js.ssrc_changes, js.handover_in, js.output_gaps, js.underruns})
		EXPECT_EQ(0u, c);

	const evik_kvjit_accounting &acc = *evik_kvjit_get_accounting(jb);
	EXPECT_EQ(quanta_per_day, acc.received);
	EXPECT_EQ(played, acc.played);
	EXPECT_EQ(acc.received - acc.played, acc.queued);
	EXPECT_TRUE(balanced(acc));

	/* The wraps: 65 of the sequence number, and the timestamp passed 2^32
	 * an hour into the call. */
	const evik_kvjit_rr_info &rr = *evik_kvjit_get_rr_info(jb);
	EXPECT_EQ(0x0da7ca11u, rr.ssrc);
	EXPECT_EQ(0u, rr.base_seq);
	EXPECT_EQ(quanta_per_day - 1, rr.max_seq_ext);
	EXPECT_EQ(65u, rr.max_seq_ext >> 16);
	EXPECT_EQ(quanta_per_day, rr.expected_pkt);
	EXPECT_EQ(uint32_t(0u - hour_ts + quanta_per_day * ts_quantum), a_->tx.ts);
	EXPECT_LT(a_->tx.ts, 0u - hour_ts) << "the timestamp did not wrap";

	/* A's view from B's last report: nothing lost. */
	EXPECT_TRUE(evik_kvrtp_got_rtcp_rr(a_.get()));
	EXPECT_EQ(0, evik_kvrtp_rr_lost_cumulative(a_.get()));

	a_.reset();
	b_.reset();
}

} // namespace
} // namespace kvrtp_test
