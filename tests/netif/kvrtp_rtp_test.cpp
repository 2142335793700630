/* RTP through the endpoint: two endpoints exchanging media through their
 * jitter buffers, the bytes of what is sent, how timestamps run across skips
 * and restarts, and what reception accepts, counts and drops. */
#include "netif/kvrtp_fixture.hpp"

#include <sys/wait.h>

#include <evikworks/netif/rtp.h>

#include <array>
#include <cstring>
#include <optional>

namespace kvrtp_test {
namespace {

constexpr size_t quantum_bytes = 160; /* 20 ms of 8 kHz G.711 */

bytes quantum_payload(uint8_t tick, uint8_t who)
{
	bytes p(quantum_bytes, who);
	p[0] = tick;
	return p;
}

/* Records what the raw receive callback saw; keeps the buffers when asked. */
struct raw_rx_log {
	bool keep = false;
	std::vector<size_t> lengths;
	std::vector<msgb *> kept;

	static bool cb(evik_kvrtp *, void *user_data, msgb *msg)
	{
		auto *log = static_cast<raw_rx_log *>(user_data);
		log->lengths.push_back(msgb_length(msg));
		if (log->keep)
			log->kept.push_back(msg);
		return log->keep;
	}
	~raw_rx_log()
	{
		for (msgb *m : kept)
			msgb_free(m);
	}
};

/* Two endpoints on loopback, each the other's remote. */
class KvrtpExchange : public KvrtpTest {
protected:
	void connect(int family, endpoint &a, endpoint &b)
	{
		a = bound(family);
		b = bound(family);
		const evik_sockaddr a_addr = rtp_addr_of(a.get(), family);
		const evik_sockaddr b_addr = rtp_addr_of(b.get(), family);
		ASSERT_EQ(0, evik_kvrtp_set_remote(a.get(), &b_addr));
		ASSERT_EQ(0, evik_kvrtp_set_remote(b.get(), &a_addr));
	}
};

/* Two endpoints send each other one quantum per 20 ms tick and poll their
 * jitter buffers on the same tick: once the start-up fill is reached, every
 * tick plays the peer's next quantum, in order, nothing lost. Afterwards each
 * reports on what it received and the other learns it lost nothing. */
TEST_F(KvrtpExchange, MediaBothWaysThroughTheJitterBuffers)
{
	for (int family : {AF_INET, AF_INET6}) {
		SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
		endpoint a, b;
		connect(family, a, b);
		evik_kvrtp_kvjit_rx_ctrl(a.get(), true);
		evik_kvrtp_kvjit_rx_ctrl(b.get(), true);

		constexpr int ticks = 30;
		std::vector<int> a_played, b_played;
		for (int tick = 0; tick < ticks; tick++) {
			const bytes pa = quantum_payload(uint8_t(tick), 'a');
			const bytes pb = quantum_payload(uint8_t(tick), 'b');
			ASSERT_EQ(0, evik_kvrtp_tx_quantum(a.get(), pa.data(), quantum_bytes, 8,
							   false, true, false));
			ASSERT_EQ(0, evik_kvrtp_tx_quantum(b.get(), pb.data(), quantum_bytes, 8,
							   false, true, false));
			ASSERT_TRUE(pump_until({a.get(), b.get()}, [&] {
				return a->stats.rx_rtp_pkt == uint32_t(tick + 1) &&
				       b->stats.rx_rtp_pkt == uint32_t(tick + 1);
			}));
			for (auto [e, played, from] : {std::tuple{a.get(), &a_played, 'b'},
						       std::tuple{b.get(), &b_played, 'a'}}) {
				msgb *m = evik_kvrtp_kvjit_rx_poll(e);
				if (m == nullptr)
					continue;
				EXPECT_EQ(12 + quantum_bytes, msgb_length(m));
				EXPECT_EQ(uint8_t(from), m->data[12 + 1]);
				played->push_back(m->data[12]);
				msgb_free(m);
			}
			clock_.advance_ms(20);
		}
		for (const auto *played : {&a_played, &b_played}) {
			ASSERT_GE(played->size(), size_t(ticks - 3));
			for (size_t i = 0; i < played->size(); i++)
				EXPECT_EQ(int(i), (*played)[i]) << "quantum " << i;
		}
		EXPECT_EQ(uint32_t(ticks), evik_kvjit_get_stats(a->kvjit)->rx_packets);
		EXPECT_EQ(uint32_t(ticks), b->stats.tx_rtp_pkt);
		EXPECT_EQ(uint32_t(ticks * quantum_bytes), b->stats.tx_rtp_bytes);

		ASSERT_EQ(0, evik_kvrtp_set_sdes(a.get(), "a@loopback", nullptr, nullptr, nullptr,
						 nullptr, nullptr, nullptr));
		ASSERT_EQ(0, evik_kvrtp_set_sdes(b.get(), "b@loopback", nullptr, nullptr, nullptr,
						 nullptr, nullptr, nullptr));
		ASSERT_EQ(0, evik_kvrtp_send_rtcp_rr(a.get()));
		ASSERT_EQ(0, evik_kvrtp_send_rtcp_rr(b.get()));
		ASSERT_TRUE(pump_until({a.get(), b.get()}, [&] {
			return evik_kvrtp_got_rtcp_rr(a.get()) && evik_kvrtp_got_rtcp_rr(b.get());
		}));
		EXPECT_EQ(0u, evik_kvrtp_rr_lost_word(a.get()));
		EXPECT_EQ(0u, evik_kvrtp_rr_lost_word(b.get()));
		EXPECT_EQ(0u, a->stats.rx_rtcp_invalid + b->stats.rx_rtcp_invalid);
	}
}

/* A's SR reaches B at once; B answers 300 ms later, and its RR spends
 * 120 ms on the way: A's round-trip time is those 120 ms, within the
 * 1/65536 s that the truncations of LSR, DLSR and arrival may take. */
TEST_F(KvrtpExchange, RoundTripTimeOfAnSrAndItsAnswer)
{
	endpoint a, b;
	connect(AF_INET, a, b);
	for (evik_kvrtp *e : {a.get(), b.get()})
		ASSERT_EQ(0, evik_kvrtp_set_sdes(e, "x", nullptr, nullptr, nullptr, nullptr,
						 nullptr, nullptr));
	evik_kvrtp_kvjit_rx_ctrl(b.get(), true);
	clock_.advance_ns(123456789);

	const bytes pa = quantum_payload(0, 'a');
	ASSERT_EQ(0,
		  evik_kvrtp_tx_quantum(a.get(), pa.data(), quantum_bytes, 8, false, true, true));
	ASSERT_TRUE(
		pump_until({b.get()}, [&] { return b->rtcp_rx.got_sr && b->stats.rx_rtp_pkt; }));
	clock_.advance_ms(300);
	ASSERT_EQ(0, evik_kvrtp_send_rtcp_rr(b.get()));
	clock_.advance_ms(120);
	ASSERT_TRUE(pump_until({a.get()}, [&] { return evik_kvrtp_got_rtcp_rr(a.get()); }));

	evik_kvrtp_rtt rtt{};
	ASSERT_EQ(0, evik_kvrtp_get_rtt(a.get(), &rtt));
	EXPECT_EQ(1u, rtt.samples);
	EXPECT_NEAR(120.0 * 65536 / 1000, double(rtt.last), 2.0);
	EXPECT_EQ(rtt.last, rtt.min);
	EXPECT_EQ(rtt.last, rtt.mean);
	EXPECT_EQ(-ENODATA, evik_kvrtp_get_rtt(b.get(), &rtt)) << "B's SR-less peer gives none";
}

/* What an endpoint received: the header of each RTP packet (seen by the
 * raw callback, which leaves the buffer to the endpoint) and the sender
 * info of the last SR. */
struct rx_seen {
	struct header {
		uint16_t seq;
		uint32_t ts;
		uint8_t pt;
		bool marker;
		bool operator==(const header &) const = default;
	};
	std::vector<header> pkts;
	std::optional<evik_kvrtp_sender_info> sr;

	static bool on_rtp(evik_kvrtp *, void *user_data, msgb *msg)
	{
		auto *seen = static_cast<rx_seen *>(user_data);
		if (const rtp_hdr *h = evik_rtp_get_hdr(msg))
			seen->pkts.push_back({evik_rtp_hdr_seq(h), evik_rtp_hdr_timestamp(h),
					      evik_rtp_hdr_payload_type(h),
					      evik_rtp_hdr_marker(h)});
		return false;
	}
	static void on_rtcp(evik_kvrtp *, void *user_data, const evik_kvrtp_rtcp_info *info)
	{
		if (info->has_sr)
			static_cast<rx_seen *>(user_data)->sr = info->sr;
	}
};

/* A sends a quantum, then a telephone event of three packets in place of
 * the next three quanta, all with the timestamp the first of those quanta
 * would have had, then a quantum with an SR. B sees one run of sequence
 * numbers, the media after the event moved on by the quanta it replaced,
 * and an SR that counts every packet and payload byte. */
TEST_F(KvrtpExchange, PacketsBesideTheQuantaShareTheRunAndCountInTheSr)
{
	endpoint a, b;
	connect(AF_INET, a, b);
	ASSERT_EQ(0, evik_kvrtp_set_sdes(a.get(), "a", nullptr, nullptr, nullptr, nullptr, nullptr,
					 nullptr));
	rx_seen seen;
	evik_kvrtp_set_raw_rx_cb(b.get(), rx_seen::on_rtp, &seen);
	evik_kvrtp_set_rtcp_rx_cb(b.get(), rx_seen::on_rtcp, &seen);

	uint32_t next_ts = 0;
	EXPECT_EQ(-ENODATA, evik_kvrtp_tx_next_ts(a.get(), &next_ts));
	const bytes media = quantum_payload(0, 'a');
	ASSERT_EQ(0, evik_kvrtp_tx_quantum(a.get(), media.data(), quantum_bytes, 8, false, true,
					   false));
	ASSERT_EQ(0, evik_kvrtp_tx_next_ts(a.get(), &next_ts));
	const uint8_t event[4] = {5, 0x0a, 0x00, 0xa0};
	for (int k = 0; k < 3; k++) {
		ASSERT_EQ(0, evik_kvrtp_tx_packet(a.get(), event, sizeof(event), 101, k == 0,
						  next_ts));
		evik_kvrtp_tx_skip(a.get());
	}
	clock_.advance_ms(80);
	ASSERT_EQ(0, evik_kvrtp_tx_quantum(a.get(), media.data(), quantum_bytes, 8, false, true,
					   true));
	ASSERT_TRUE(pump_until({b.get()}, [&] { return seen.pkts.size() == 5 && seen.sr; }));

	const uint16_t s = seen.pkts.at(0).seq;
	const uint32_t t = seen.pkts.at(0).ts;
	EXPECT_EQ(t + 160, next_ts);
	const std::vector<rx_seen::header> want{
		{s, t, 8, true},
		{uint16_t(s + 1), t + 160, 101, true},
		{uint16_t(s + 2), t + 160, 101, false},
		{uint16_t(s + 3), t + 160, 101, false},
		{uint16_t(s + 4), t + 4 * 160, 8, false},
	};
	EXPECT_EQ(want, seen.pkts);
	EXPECT_EQ(5u, a->stats.tx_rtp_pkt);
	EXPECT_EQ(2 * quantum_bytes + 3 * sizeof(event), a->stats.tx_rtp_bytes);
	EXPECT_EQ(5u, seen.sr->pkt_count);
	EXPECT_EQ(2 * quantum_bytes + 3 * sizeof(event), seen.sr->octet_count);
	EXPECT_EQ(t + 4 * 160, seen.sr->rtp_ts) << "the SR keeps to the last quantum's timestamp";
}

/* The sender side of one endpoint, watched by a plain socket at its remote. */
class KvrtpTransmit : public KvrtpTest {
protected:
	void SetUp() override
	{
		KvrtpTest::SetUp();
		e_ = bound(AF_INET, true, false);
		ASSERT_EQ(0, evik_kvrtp_set_remote(e_.get(), &peer_.addr()));
	}
	void TearDown() override
	{
		e_.reset();
		KvrtpTest::TearDown();
	}

	/* Sets the realtime clock so that the clock-derived timestamp is t
	 * (8 kHz, no offset). */
	void clock_at_timestamp(uint32_t t)
	{
		*evik_clock_override_gettimespec(CLOCK_REALTIME) = {time_t(t / 8000),
								    long(t % 8000) * 125000};
	}
	bytes send(const bytes &payload, uint8_t pt = 8, bool marker = false,
		   bool auto_marker = false)
	{
		EXPECT_EQ(0,
			  evik_kvrtp_tx_quantum(e_.get(), payload.data(), uint32_t(payload.size()),
						pt, marker, auto_marker, false));
		bytes got;
		EXPECT_TRUE(peer_.rtp().recv(got));
		return got;
	}

	plain_peer peer_{AF_INET};
	endpoint e_;
};

/* The header is byte for byte the fixed RTP header; the first packet takes
 * its timestamp from the realtime clock, and later ones move by one quantum
 * per call or skip whatever the clock does. */
TEST_F(KvrtpTransmit, HeaderBytesAndTimestampRun)
{
	*evik_clock_override_gettimespec(CLOCK_REALTIME) = {1234, 987654321};
	const uint32_t t0 = 1234u * 8000 + 987654321 / 125000;
	const uint32_t ssrc = e_->tx.ssrc;

	const bytes first = send({1, 2, 3}, 200, false, true);
	bytes want{0x80, 0x80 | 72, 0, 0};
	put_be32(want, t0);
	put_be32(want, ssrc);
	want.insert(want.end(), {1, 2, 3});
	EXPECT_EQ(want, first);

	clock_.advance_ms(7);
	const bytes second = send({4}, 8, false, true);
	EXPECT_EQ(0x08, second.at(1)) << "only the first packet takes the automatic marker";
	EXPECT_EQ(1, be16_at(second, 2));
	EXPECT_EQ(t0 + 160, be32_at(second, 4));

	evik_kvrtp_tx_skip(e_.get());
	const bytes third = send({}, 8, true);
	EXPECT_EQ(12u, third.size());
	EXPECT_EQ(0x88, third.at(1));
	EXPECT_EQ(2, be16_at(third, 2));
	EXPECT_EQ(t0 + 480, be32_at(third, 4));
	EXPECT_EQ(3u, e_->stats.tx_rtp_pkt);
	EXPECT_EQ(4u, e_->stats.tx_rtp_bytes);

	e_->tx.seq = 65535;
	EXPECT_EQ(65535, be16_at(send({5}), 2));
	EXPECT_EQ(0, be16_at(send({6}), 2));
}

/* After a restart the new run lies after the old run's next timestamp and off
 * its grid; skips while the restart is pending do not move it. */
TEST_F(KvrtpTransmit, RestartLeavesTheOldGrid)
{
	struct row {
		const char *what;
		int32_t clock_ahead; /* clock-derived timestamp minus the running one */
		int32_t sent_ahead;  /* the restarted packet's timestamp minus the running one */
	};
	constexpr std::array rows{
		row{"exactly three quanta ahead", 480, 481},
		row{"three quanta and five units ahead", 485, 485},
		row{"level with the running timestamp", 0, 1},
		row{"behind the running timestamp", -1000, 1},
	};
	send({0});
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const uint32_t running = e_->tx.ts;
		clock_at_timestamp(running + uint32_t(r.clock_ahead));
		evik_kvrtp_tx_restart(e_.get());
		evik_kvrtp_tx_skip(e_.get());
		const bytes got = send({1}, 8, false, true);
		EXPECT_EQ(running + uint32_t(r.sent_ahead), be32_at(got, 4));
		EXPECT_EQ(0x88, got.at(1)) << "a restart marks its first packet";
		EXPECT_EQ(0x08, send({2}, 8, false, true).at(1));
	}
}

/* What a call that cannot send leaves behind: nothing before sockets and a
 * remote or for an oversized payload; a failed send still moves the run. */
TEST_F(KvrtpTransmit, RefusedAndFailedSends)
{
	endpoint fresh(evik_kvrtp_create(root_, 8, 20, false, nullptr));
	const uint8_t one = 1;
	EXPECT_EQ(-EINVAL, evik_kvrtp_tx_quantum(fresh.get(), &one, 1, 8, false, false, false));
	evik_kvrtp_tx_skip(fresh.get());
	EXPECT_FALSE(fresh->tx.started);
	EXPECT_EQ(0u, fresh->tx.ts);

	send({0});
	const evik_kvrtp_tx before = e_->tx;
	const bytes huge(EVIK_KVRTP_MAX_PAYLOAD + 1, 0);
	EXPECT_EQ(-EINVAL, evik_kvrtp_tx_quantum(e_.get(), huge.data(), uint32_t(huge.size()), 8,
						 false, false, false));
	EXPECT_EQ(-EINVAL, evik_kvrtp_tx_quantum(e_.get(), nullptr, 1, 8, false, false, false));
	EXPECT_EQ(before.seq, e_->tx.seq);
	EXPECT_EQ(before.ts, e_->tx.ts);

	/* A remote that the kernel refuses every send to. */
	const evik_sockaddr broadcast = broadcast_addr();
	ASSERT_EQ(0, evik_kvrtp_set_remote(e_.get(), &broadcast));
	EXPECT_LT(evik_kvrtp_tx_quantum(e_.get(), &one, 1, 8, false, false, false), 0);
	EXPECT_EQ(uint16_t(before.seq + 1), e_->tx.seq);
	EXPECT_EQ(before.ts + 160, e_->tx.ts);
	EXPECT_EQ(1u, e_->stats.tx_rtp_pkt);
	EXPECT_EQ(1u, e_->stats.tx_rtp_bytes);
}

/* With random_ts_seq the first timestamp is the clock-derived one plus the
 * drawn offset and the first sequence number is the drawn one; at a
 * present-day date the seconds times the rate wrap modulo 2^32. The draw does
 * not come from random(): seeding it the same way changes nothing. */
TEST_F(KvrtpTransmit, RandomStartAtAPresentDayClock)
{
	srandom(7);
	endpoint e(evik_kvrtp_create(root_, 8, 20, true, nullptr));
	srandom(7);
	endpoint twin(evik_kvrtp_create(root_, 8, 20, true, nullptr));
	ASSERT_NE(nullptr, e);
	ASSERT_NE(nullptr, twin);
	EXPECT_NE(e->tx.ssrc, twin->tx.ssrc);
	const uint32_t ssrc = e->tx.ssrc;
	const uint32_t ts_add = e->tx.ts_add;
	const uint16_t seq = e->tx.seq;
	const evik_sockaddr local = loopback_addr(AF_INET);
	ASSERT_EQ(0, evik_kvrtp_bind_local(e.get(), &local, false));
	ASSERT_EQ(0, evik_kvrtp_set_remote(e.get(), &peer_.addr()));

	constexpr time_t sec = 1766275200;
	*evik_clock_override_gettimespec(CLOCK_REALTIME) = {sec, 123456789};
	const uint32_t t0 = uint32_t(uint64_t(sec) * 8000 + 123456789 / 125000) + ts_add;
	const uint8_t one = 1;
	bytes got;
	for (uint32_t i = 0; i < 2; i++) {
		ASSERT_EQ(0, evik_kvrtp_tx_quantum(e.get(), &one, 1, 8, false, false, false));
		ASSERT_TRUE(peer_.rtp().recv(got));
		EXPECT_EQ(uint16_t(seq + i), be16_at(got, 2));
		EXPECT_EQ(t0 + 160 * i, be32_at(got, 4));
		EXPECT_EQ(ssrc, be32_at(got, 8));
	}
}

/* Two processes that start from the same state of random() (as two runs of
 * a program that never seeds it do) still send different SSRCs. */
TEST_F(KvrtpTransmit, TwoProcessesDrawDifferentSsrcs)
{
	srandom(1);
	std::array<uint32_t, 2> ssrcs{};
	for (uint32_t &ssrc : ssrcs) {
		int fds[2];
		ASSERT_EQ(0, pipe(fds));
		const pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			evik_kvrtp *child = evik_kvrtp_create(nullptr, 8, 20, false, nullptr);
			const uint32_t drawn = child != nullptr ? child->tx.ssrc : 0;
			const bool written = write(fds[1], &drawn, sizeof(drawn)) == sizeof(drawn);
			_exit(child != nullptr && written ? 0 : 1);
		}
		close(fds[1]);
		EXPECT_EQ(ssize_t(sizeof(ssrc)), read(fds[0], &ssrc, sizeof(ssrc)));
		close(fds[0]);
		int status = 0;
		ASSERT_EQ(pid, waitpid(pid, &status, 0));
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	EXPECT_NE(ssrcs[0], ssrcs[1]);
}

/* A seeded run can put its own start in place of the drawn one, SDES
 * included, until the first quantum goes out. */
TEST_F(KvrtpTransmit, GivenStartReplacesTheDrawnOne)
{
	ASSERT_EQ(0, evik_kvrtp_set_sdes(e_.get(), "abc", nullptr, nullptr, nullptr, nullptr,
					 nullptr, nullptr));
	ASSERT_EQ(0, evik_kvrtp_set_tx_start(e_.get(), 0x11223344, 65535, 7));
	EXPECT_EQ(0x11223344u, be32_at(bytes(e_->sdes_buf, e_->sdes_buf + e_->sdes_len), 4));
	*evik_clock_override_gettimespec(CLOCK_REALTIME) = {0, 0};
	const bytes first = send({0});
	EXPECT_EQ(65535, be16_at(first, 2));
	EXPECT_EQ(7u, be32_at(first, 4));
	EXPECT_EQ(0x11223344u, be32_at(first, 8));
	EXPECT_EQ(-EBUSY, evik_kvrtp_set_tx_start(e_.get(), 1, 2, 3));
	EXPECT_EQ(0x11223344u, e_->tx.ssrc);
}

/* Steady sending fills the thread's send buffer again, whatever the
 * payload's length next to the last one's, and every packet is whole on the
 * wire; the buffer is not the endpoint's, so the endpoint holds no more
 * after sending than before, and one that sent and is gone leaves it to the
 * others. */
TEST_F(KvrtpTransmit, EveryPacketFromTheThreadsSendBuffer)
{
	const size_t blocks = talloc_total_blocks(e_.get());
	for (const bytes &payload : {bytes{1, 2, 3}, bytes(200, 0x5a), bytes{4}, bytes{}}) {
		const bytes got = send(payload);
		EXPECT_EQ(payload, bytes(got.begin() + 12, got.end()));
	}
	EXPECT_EQ(blocks, talloc_total_blocks(e_.get()));

	endpoint other = bound(AF_INET, true, false);
	ASSERT_EQ(0, evik_kvrtp_set_remote(other.get(), &peer_.addr()));
	const bytes longest(300, 7);
	ASSERT_EQ(0, evik_kvrtp_tx_quantum(other.get(), longest.data(), uint32_t(longest.size()), 8,
					   false, false, false));
	bytes got;
	ASSERT_TRUE(peer_.rtp().recv(got));
	other.reset();
	const bytes last = send({9});
	EXPECT_EQ(bytes{9}, bytes(last.begin() + 12, last.end()));
}

/* A quantum whose buffer cannot be allocated is not sent and counts as a
 * skip: the timestamp moves on, the sequence number does not. */
TEST_F(KvrtpTransmit, AllocationFailureIsASkip)
{
	send({0});
	const evik_kvrtp_tx before = e_->tx;
	cap_talloc(e_.get(), talloc_total_size(e_.get()));
	const uint8_t one = 1;
	EXPECT_EQ(-ENOMEM, evik_kvrtp_tx_quantum(e_.get(), &one, 1, 8, false, false, false));
	cap_talloc(e_.get(), 0);
	EXPECT_EQ(before.seq, e_->tx.seq);
	EXPECT_EQ(before.ts + 160, e_->tx.ts);
	EXPECT_EQ(1u, e_->stats.tx_rtp_pkt);
	EXPECT_TRUE(peer_.rtp().quiet());

	const bytes next = send({2});
	EXPECT_EQ(before.seq, be16_at(next, 2));
	EXPECT_EQ(before.ts + 160, be32_at(next, 4));
}

/* A packet beside the quanta needs what a quantum needs and a timestamp run
 * begun: without them, with a bad payload or without a buffer nothing moves
 * and nothing goes out; a failed send moves the sequence number only. */
TEST_F(KvrtpTransmit, PacketsBesideTheQuantaAreRefusedAsQuantaAre)
{
	const uint8_t ev[4] = {1, 0x0a, 0x00, 0xa0};
	EXPECT_EQ(-EINVAL, evik_kvrtp_tx_packet(e_.get(), ev, 4, 101, true, 1000))
		<< "before the first quantum";
	endpoint fresh(evik_kvrtp_create(root_, 8, 20, false, nullptr));
	EXPECT_EQ(-EINVAL, evik_kvrtp_tx_packet(fresh.get(), ev, 4, 101, true, 1000))
		<< "without a socket or a remote";

	send({0});
	const evik_kvrtp_tx before = e_->tx;
	const bytes huge(EVIK_KVRTP_MAX_PAYLOAD + 1, 0);
	EXPECT_EQ(-EINVAL, evik_kvrtp_tx_packet(e_.get(), huge.data(), uint32_t(huge.size()), 101,
						false, before.ts));
	EXPECT_EQ(-EINVAL, evik_kvrtp_tx_packet(e_.get(), nullptr, 4, 101, false, before.ts));
	cap_talloc(e_.get(), talloc_total_size(e_.get()));
	EXPECT_EQ(-ENOMEM, evik_kvrtp_tx_packet(e_.get(), ev, 4, 101, false, before.ts));
	cap_talloc(e_.get(), 0);
	EXPECT_EQ(before.seq, e_->tx.seq);
	EXPECT_EQ(before.ts, e_->tx.ts);
	EXPECT_EQ(1u, e_->stats.tx_rtp_pkt);
	EXPECT_TRUE(peer_.rtp().quiet());

	const evik_sockaddr broadcast = broadcast_addr();
	ASSERT_EQ(0, evik_kvrtp_set_remote(e_.get(), &broadcast));
	EXPECT_LT(evik_kvrtp_tx_packet(e_.get(), ev, 4, 101, false, before.ts), 0);
	EXPECT_EQ(uint16_t(before.seq + 1), e_->tx.seq);
	EXPECT_EQ(before.ts, e_->tx.ts);
	EXPECT_EQ(1u, e_->stats.tx_rtp_pkt);
	EXPECT_EQ(1u, e_->stats.tx_rtp_bytes);
}

/* A forwarded packet goes out unchanged and moves nothing of the endpoint's
 * own stream; without a remote it is freed. */
TEST_F(KvrtpTransmit, ForwardSendsUnchanged)
{
	const bytes pkt = rtp_packet(0xcafe0001, 777, 0x12345678, {9, 8, 7}, 0, true);
	msgb *m = msgb_alloc_c(root_, uint16_t(pkt.size()), "forwarded");
	memcpy(msgb_put(m, unsigned(pkt.size())), pkt.data(), pkt.size());
	EXPECT_GE(evik_kvrtp_tx_forward(e_.get(), m), 0);
	bytes got;
	ASSERT_TRUE(peer_.rtp().recv(got));
	EXPECT_EQ(pkt, got);
	EXPECT_EQ(0u, e_->stats.tx_rtp_pkt);
	EXPECT_FALSE(e_->tx.started);

	endpoint fresh(evik_kvrtp_create(root_, 8, 20, false, nullptr));
	m = msgb_alloc_c(root_, 12, "forwarded");
	EXPECT_EQ(-EINVAL, evik_kvrtp_tx_forward(fresh.get(), m));
}

/* One endpoint receiving from a plain socket at its remote address and from
 * one beside it (same host, another port). */
class KvrtpReceive : public KvrtpTest {
protected:
	void SetUp() override
	{
		KvrtpTest::SetUp();
		e_ = bound(AF_INET);
		to_ = rtp_addr_of(e_.get(), AF_INET);
	}
	void TearDown() override
	{
		e_.reset();
		KvrtpTest::TearDown();
	}
	/* Sends a one-byte datagram from the remote and waits until it is
	 * counted after the pending ones: then everything sent to the endpoint
	 * before it has been handled. */
	void settle(uint32_t pending)
	{
		const uint32_t n = e_->stats.rx_rtp_pkt + pending + 1;
		peer_.rtp().send_to(to_, {0});
		ASSERT_TRUE(pump_until({e_.get()}, [&] { return e_->stats.rx_rtp_pkt >= n; }));
	}

	plain_peer peer_{AF_INET};
	plain_socket beside_{AF_INET, 0};
	endpoint e_;
	evik_sockaddr to_{};
};

TEST_F(KvrtpReceive, SourceAndSizeDecideWhatIsCounted)
{
	raw_rx_log log;
	evik_kvrtp_set_raw_rx_cb(e_.get(), raw_rx_log::cb, &log);

	/* Before a remote is set nothing is counted however much arrives. */
	peer_.rtp().send_to(to_, {1, 2, 3});
	beside_.send_to(to_, {1, 2, 3});
	pump_idle({e_.get()});
	EXPECT_EQ(0u, e_->stats.rx_rtp_pkt);
	EXPECT_EQ(0u, e_->stats.rx_rtp_badsrc);
	EXPECT_TRUE(log.lengths.empty());
	ASSERT_EQ(0, evik_kvrtp_set_remote(e_.get(), &peer_.addr()));

	struct row {
		const char *what;
		bool from_remote;
		size_t size;
		uint32_t accepted, badsrc, oversize; /* counter steps */
	};
	constexpr std::array rows{
		row{"one byte from the remote", true, 1, 1, 0, 0},
		row{"a full small buffer from the remote", true, 172, 1, 0, 0},
		row{"one byte more than the small buffer", true, 173, 1, 0, 0},
		row{"a large datagram", true, 1400, 1, 0, 0},
		row{"as long as the default limit", true, 1472, 1, 0, 0},
		row{"one byte over the limit", true, 1473, 0, 0, 1},
		row{"the longest UDP payload", true, 65507, 0, 0, 1},
		row{"from another port of the remote host", false, 20, 0, 1, 0},
		row{"over the limit from another port", false, 1500, 0, 1, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const evik_kvrtp_stats before = e_->stats;
		const evik_kvrtp_ext_stats ext_before = *evik_kvrtp_get_ext_stats(e_.get());
		log.lengths.clear();
		(r.from_remote ? peer_.rtp() : beside_).send_to(to_, bytes(r.size, 0x80));
		settle(r.accepted);
		EXPECT_EQ(before.rx_rtp_pkt + r.accepted + 1, e_->stats.rx_rtp_pkt);
		EXPECT_EQ(before.rx_rtp_badsrc + r.badsrc, e_->stats.rx_rtp_badsrc);
		EXPECT_EQ(ext_before.rx_rtp_oversize + r.oversize,
			  evik_kvrtp_get_ext_stats(e_.get())->rx_rtp_oversize);
		ASSERT_EQ(r.accepted + 1, log.lengths.size());
		if (r.accepted != 0) {
			EXPECT_EQ(r.size, log.lengths.front()) << "handed on whole, never cut";
		}
	}

	/* Once the remote moves, the old address is a bad source. */
	plain_peer next(AF_INET);
	ASSERT_EQ(0, evik_kvrtp_set_remote(e_.get(), &next.addr()));
	const uint32_t badsrc = e_->stats.rx_rtp_badsrc;
	peer_.rtp().send_to(to_, {1});
	ASSERT_TRUE(pump_until({e_.get()}, [&] { return e_->stats.rx_rtp_badsrc == badsrc + 1; }));
}

/* The raw callback sees every accepted datagram first; what it keeps never
 * reaches the jitter buffer, what it declines does, and with feeding off and
 * no taker the buffer is freed. */
TEST_F(KvrtpReceive, RawCallbackAndFeedingShareTheBuffers)
{
	ASSERT_EQ(0, evik_kvrtp_set_remote(e_.get(), &peer_.addr()));
	const evik_kvjit_stats *jb = evik_kvjit_get_stats(e_->kvjit);
	raw_rx_log log;
	evik_kvrtp_set_raw_rx_cb(e_.get(), raw_rx_log::cb, &log);
	evik_kvrtp_kvjit_rx_ctrl(e_.get(), true);

	struct row {
		const char *what;
		bool keep;
		bool feed;
		bool with_cb;
		uint32_t into_jitter_buffer;
	};
	constexpr std::array rows{
		row{"callback keeps, feeding on", true, true, true, 0},
		row{"callback declines, feeding on", false, true, true, 3},
		row{"no callback, feeding on", false, true, false, 3},
		row{"callback declines, feeding off", false, false, true, 0},
		row{"no callback, feeding off", false, false, false, 0},
	};
	uint16_t seq = 65533;
	uint32_t ts = 0xfffffe00;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		log.keep = r.keep;
		evik_kvrtp_set_raw_rx_cb(e_.get(), r.with_cb ? raw_rx_log::cb : nullptr, &log);
		evik_kvrtp_kvjit_rx_ctrl(e_.get(), r.feed);
		const uint32_t jb_before = jb->rx_packets;
		const uint32_t rx_before = e_->stats.rx_rtp_pkt;
		log.lengths.clear();
		for (int i = 0; i < 3; i++, seq++, ts += 160)
			peer_.rtp().send_to(to_, rtp_packet(0x5eed, seq, ts));
		ASSERT_TRUE(pump_until({e_.get()},
				       [&] { return e_->stats.rx_rtp_pkt == rx_before + 3; }));
		EXPECT_EQ(r.with_cb ? 3u : 0u, log.lengths.size());
		EXPECT_EQ(jb_before + r.into_jitter_buffer, jb->rx_packets);
		clock_.advance_ms(60);
	}
	EXPECT_EQ(3u, log.kept.size());

	/* Switching feeding off empties the jitter buffer. */
	evik_kvrtp_set_raw_rx_cb(e_.get(), nullptr, nullptr);
	evik_kvrtp_kvjit_rx_ctrl(e_.get(), true);
	const uint32_t rx_before = e_->stats.rx_rtp_pkt;
	for (int i = 0; i < 2; i++, seq++, ts += 160)
		peer_.rtp().send_to(to_, rtp_packet(0x5eed, seq, ts));
	ASSERT_TRUE(pump_until({e_.get()}, [&] { return e_->stats.rx_rtp_pkt == rx_before + 2; }));
	EXPECT_NE(KVJIT_STATE_EMPTY, e_->kvjit->state);
	evik_kvrtp_kvjit_rx_ctrl(e_.get(), false);
	EXPECT_EQ(KVJIT_STATE_EMPTY, e_->kvjit->state);
	EXPECT_EQ(nullptr, evik_kvrtp_kvjit_rx_poll(e_.get()));
}

/* RTCP sent to the RTP port is counted as a datagram from the remote and
 * then refused: neither the raw callback nor the jitter buffer sees it, so a
 * receiver report in the middle of a stream does not restart it. Payload
 * types next to the RTCP range are RTP as before. */
TEST_F(KvrtpReceive, RtcpPacketTypesOnTheRtpPortAreRefused)
{
	ASSERT_EQ(0, evik_kvrtp_set_remote(e_.get(), &peer_.addr()));
	evik_kvrtp_kvjit_rx_ctrl(e_.get(), true);
	raw_rx_log log;
	evik_kvrtp_set_raw_rx_cb(e_.get(), raw_rx_log::cb, &log);
	const evik_kvjit_stats *jb = evik_kvjit_get_stats(e_->kvjit);
	const evik_kvrtp_ext_stats *ext = evik_kvrtp_get_ext_stats(e_.get());

	struct row {
		const char *what;
		uint8_t second_byte;
		bool refused;
	};
	constexpr std::array rows{
		row{"marker and payload type 71", 199, false},
		row{"SR", 200, true},
		row{"RR", 201, true},
		row{"SDES", 202, true},
		row{"BYE", 203, true},
		row{"APP", 204, true},
		row{"marker and payload type 77", 205, false},
	};
	uint16_t seq = 100;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const uint32_t refused = ext->rx_rtp_rtcp_type;
		const uint32_t accepted = e_->stats.rx_rtp_pkt;
		const uint32_t into_jb = jb->rx_packets;
		log.lengths.clear();
		peer_.rtp().send_to(to_, rtp_packet(0x5eed, seq, 160u * seq));
		seq++;
		bytes odd = rtcp_report(false, 0x5eed, {{e_->tx.ssrc, 0, 0}});
		odd[1] = r.second_byte;
		peer_.rtp().send_to(to_, odd);
		peer_.rtp().send_to(to_, rtp_packet(0x5eed, seq, 160u * seq));
		seq++;
		ASSERT_TRUE(pump_until({e_.get()},
				       [&] { return e_->stats.rx_rtp_pkt == accepted + 3; }));
		EXPECT_EQ(refused + (r.refused ? 1 : 0), ext->rx_rtp_rtcp_type);
		EXPECT_EQ(r.refused ? 2u : 3u, log.lengths.size());
		EXPECT_EQ(into_jb + (r.refused ? 2 : 3), jb->rx_packets);
		clock_.advance_ms(40);
	}
	/* Only the rows without an RTCP type were taken as RTP: two changes of
	 * SSRC for each (to it and back), none for the refused ones. */
	EXPECT_EQ(4u, jb->ssrc_changes);
}

/* The raw callback may destroy the endpoint and keep or decline the buffer;
 * the endpoint goes when the callback returns, with the datagrams still
 * waiting behind it, and nothing is touched after it or left over. */
TEST_F(KvrtpReceive, RawCallbackMayDestroyTheEndpoint)
{
	struct destroyer {
		bool keep;
		msgb *kept = nullptr;
		int calls = 0;
		static bool cb(evik_kvrtp *endp, void *user_data, msgb *msg)
		{
			auto *d = static_cast<destroyer *>(user_data);
			d->calls++;
			evik_kvrtp_destroy(endp);
			if (d->keep)
				d->kept = msg;
			return d->keep;
		}
	};
	for (bool keep : {false, true}) {
		SCOPED_TRACE(keep ? "keeps the buffer" : "declines the buffer");
		endpoint e = bound(AF_INET);
		evik_kvrtp_kvjit_rx_ctrl(e.get(), true);
		ASSERT_EQ(0, evik_kvrtp_set_remote(e.get(), &peer_.addr()));
		destroyer d{keep};
		evik_kvrtp_set_raw_rx_cb(e.get(), destroyer::cb, &d);
		const evik_sockaddr to = rtp_addr_of(e.get(), AF_INET);
		for (uint16_t seq = 1; seq <= 3; seq++)
			peer_.rtp().send_to(to, rtp_packet(0x5eed, seq, 160u * seq));
		std::vector<pollfd> fds = endpoint_pollfds({e.get()});
		evik_kvrtp *gone = e.release();
		for (int pass = 0; pass < 3 && d.calls == 0; pass++) {
			poll(fds.data(), fds.size(), 100);
			evik_select_main(0);
		}
		(void)gone;
		EXPECT_EQ(1, d.calls);
		EXPECT_EQ(keep, d.kept != nullptr);
		msgb_free(d.kept);
	}
}

/* The remote sending RTP or RTCP with our own SSRC makes the endpoint say BYE
 * for it and go on with a new one (in the SDES too); the same remote coming
 * with the new one is taken for our packets coming back, and the SSRC stays. */
TEST_F(KvrtpReceive, OwnSsrcFromTheRemoteChangesItOnce)
{
	for (bool by_rtcp : {false, true}) {
		SCOPED_TRACE(by_rtcp ? "RTCP" : "RTP");
		endpoint e = bound(AF_INET);
		ASSERT_EQ(0, evik_kvrtp_set_remote(e.get(), &peer_.addr()));
		ASSERT_EQ(0, evik_kvrtp_set_sdes(e.get(), "abc", nullptr, nullptr, nullptr, nullptr,
						 nullptr, nullptr));
		const evik_kvrtp_ext_stats *ext = evik_kvrtp_get_ext_stats(e.get());
		auto send_with = [&](uint32_t ssrc) {
			const uint32_t n = by_rtcp ? e->stats.rx_rtcp_pkt : e->stats.rx_rtp_pkt;
			if (by_rtcp) {
				peer_.rtcp().send_to(rtcp_addr_of(e.get(), AF_INET),
						     rtcp_report(false, ssrc, {}));
			} else {
				peer_.rtp().send_to(rtp_addr_of(e.get(), AF_INET),
						    rtp_packet(ssrc, 1, 160));
			}
			ASSERT_TRUE(pump_until({e.get()}, [&] {
				return (by_rtcp ? e->stats.rx_rtcp_pkt : e->stats.rx_rtp_pkt) ==
				       n + 1;
			}));
		};

		const uint32_t old_ssrc = e->tx.ssrc;
		send_with(old_ssrc);
		EXPECT_EQ(1u, ext->ssrc_collisions);
		const uint32_t new_ssrc = e->tx.ssrc;
		EXPECT_NE(old_ssrc, new_ssrc);
		EXPECT_EQ(new_ssrc, be32_at(bytes(e->sdes_buf, e->sdes_buf + e->sdes_len), 4));

		/* RR (no blocks: nothing received yet), SDES and BYE, all with
		 * the old SSRC. */
		bytes bye;
		ASSERT_TRUE(peer_.rtcp().recv(bye));
		ASSERT_EQ(8u + 16 + 8, bye.size());
		EXPECT_EQ(0x80, bye[0]);
		EXPECT_EQ(201, bye[1]);
		EXPECT_EQ(old_ssrc, be32_at(bye, 4));
		EXPECT_EQ(202, bye[9]);
		EXPECT_EQ(old_ssrc, be32_at(bye, 12));
		EXPECT_EQ(0x81, bye[24]);
		EXPECT_EQ(203, bye[25]);
		EXPECT_EQ(1, be16_at(bye, 26));
		EXPECT_EQ(old_ssrc, be32_at(bye, 28));

		const uint8_t one = 1;
		ASSERT_EQ(0, evik_kvrtp_tx_quantum(e.get(), &one, 1, 8, false, false, false));
		bytes rtp;
		ASSERT_TRUE(peer_.rtp().recv(rtp));
		EXPECT_EQ(new_ssrc, be32_at(rtp, 8));

		send_with(new_ssrc);
		EXPECT_EQ(1u, ext->ssrc_collisions);
		EXPECT_EQ(1u, ext->ssrc_loops);
		EXPECT_EQ(new_ssrc, e->tx.ssrc);
		EXPECT_TRUE(peer_.rtcp().quiet());
	}
}

using KvrtpMux = KvrtpTest;

/* Under rtcp-mux no RTCP socket exists: two endpoints exchange media and
 * reports over their RTP ports, each datagram counted where it belongs,
 * and the round trip is measured as without. */
TEST_F(KvrtpMux, MediaAndReportsShareTheRtpPort)
{
	endpoint a(evik_kvrtp_create(root_, 8, 20, false, cfg_));
	endpoint b(evik_kvrtp_create(root_, 8, 20, false, cfg_));
	for (evik_kvrtp *e : {a.get(), b.get()}) {
		ASSERT_EQ(0, evik_kvrtp_set_rtcp_mux(e, true));
		const evik_sockaddr local = loopback_addr(AF_INET);
		ASSERT_EQ(0, evik_kvrtp_bind_local(e, &local, true));
		EXPECT_EQ(-1, evik_kvrtp_get_rtcp_fd(e));
		EXPECT_EQ(-EBUSY, evik_kvrtp_set_rtcp_mux(e, false));
		ASSERT_EQ(0, evik_kvrtp_set_sdes(e, "x", nullptr, nullptr, nullptr, nullptr,
						 nullptr, nullptr));
		evik_kvrtp_kvjit_rx_ctrl(e, true);
	}
	const evik_sockaddr a_addr = rtp_addr_of(a.get(), AF_INET);
	const evik_sockaddr b_addr = rtp_addr_of(b.get(), AF_INET);
	ASSERT_EQ(0, evik_kvrtp_set_remote(a.get(), &b_addr));
	ASSERT_EQ(0, evik_kvrtp_set_remote(b.get(), &a_addr));
	EXPECT_EQ(0, evik_sockaddr_cmp(&a->rtp_remote, &a->rtcp_remote));

	const bytes pa = quantum_payload(0, 'a');
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(0, evik_kvrtp_tx_quantum(a.get(), pa.data(), quantum_bytes, 8, false,
						   true, i == 2));
	ASSERT_TRUE(pump_until({b.get()}, [&] { return b->stats.rx_rtcp_pkt == 1; }));
	clock_.advance_ms(100);
	ASSERT_EQ(0, evik_kvrtp_send_rtcp_rr(b.get()));
	ASSERT_TRUE(pump_until({a.get()}, [&] { return a->stats.rx_rtcp_pkt == 1; }));

	EXPECT_EQ(3u, b->stats.rx_rtp_pkt);
	EXPECT_EQ(3u, evik_kvjit_get_stats(b->kvjit)->rx_packets);
	EXPECT_EQ(0u, a->stats.rx_rtp_pkt);
	for (evik_kvrtp *e : {a.get(), b.get()}) {
		EXPECT_EQ(0u, e->stats.rx_rtcp_invalid);
		EXPECT_EQ(0u, evik_kvrtp_get_ext_stats(e)->rx_rtp_rtcp_type);
		EXPECT_EQ(1u, e->stats.tx_rtcp_pkt);
	}
	EXPECT_TRUE(evik_kvrtp_got_rtcp_rr(a.get()));
	evik_kvrtp_rtt rtt{};
	EXPECT_EQ(0, evik_kvrtp_get_rtt(a.get(), &rtt));

	/* RTCP from another port of the remote host is a bad RTCP source. */
	plain_socket beside(AF_INET, 0);
	beside.send_to(b_addr, rtcp_report(false, 0x5eed, {}));
	ASSERT_TRUE(pump_until({b.get()}, [&] { return b->stats.rx_rtcp_badsrc == 1; }));
	EXPECT_EQ(0u, b->stats.rx_rtp_badsrc);
}

/* rtcp-mux takes no RTCP socket: one handed in is refused and closed. */
TEST_F(KvrtpMux, SuppliedRtcpSocketIsRefused)
{
	endpoint e(evik_kvrtp_create(root_, 8, 20, false, nullptr));
	ASSERT_EQ(0, evik_kvrtp_set_rtcp_mux(e.get(), true));
	const int rtp_fd = udp_socket(AF_INET);
	const int rtcp_fd = udp_socket(AF_INET);
	EXPECT_EQ(-EINVAL, evik_kvrtp_supply_fds(e.get(), rtp_fd, rtcp_fd));
	EXPECT_FALSE(fd_open(rtp_fd));
	EXPECT_FALSE(fd_open(rtcp_fd));
	EXPECT_EQ(0, evik_kvrtp_supply_fds(e.get(), udp_socket(AF_INET), -1));
}

using KvrtpLatch = KvrtpTest;

/* With latching and no remote, what is not RTP teaches nothing; the first RTP
 * packet's source becomes the remote (RTCP next to it, or on it under
 * rtcp-mux), and from then on everyone else is a bad source. Without
 * latching nothing is learned. */
TEST_F(KvrtpLatch, FirstRtpSourceBecomesTheRemote)
{
	for (int mode = 0; mode < 3; mode++) {
		const bool latch = mode != 0;
		const bool mux = mode == 2;
		SCOPED_TRACE(!latch ? "no latching" : mux ? "latching, rtcp-mux" : "latching");
		endpoint e(evik_kvrtp_create(root_, 8, 20, false, cfg_));
		ASSERT_EQ(0, evik_kvrtp_set_rtcp_mux(e.get(), mux));
		evik_kvrtp_set_latching(e.get(), latch);
		const evik_sockaddr local = loopback_addr(AF_INET);
		int rc = -EADDRINUSE;
		for (int attempt = 0; attempt < 20 && rc == -EADDRINUSE; attempt++)
			rc = evik_kvrtp_bind_local(e.get(), &local, true);
		ASSERT_EQ(0, rc);
		ASSERT_EQ(0, evik_kvrtp_set_sdes(e.get(), "x", nullptr, nullptr, nullptr, nullptr,
						 nullptr, nullptr));
		evik_kvrtp_kvjit_rx_ctrl(e.get(), true);
		const evik_sockaddr to = rtp_addr_of(e.get(), AF_INET);
		plain_peer peer(AF_INET);
		plain_socket other(AF_INET, 0);

		evik_sockaddr learned{};
		peer.rtp().send_to(to, {0x80});
		peer.rtp().send_to(to, rtcp_report(false, 0x5eed, {}));
		pump_idle({e.get()});
		EXPECT_EQ(-ENODATA, evik_kvrtp_get_remote(e.get(), &learned));

		peer.rtp().send_to(to, rtp_packet(0x5eed, 1, 160));
		other.send_to(to, rtp_packet(0x0bad, 1, 160));
		if (!latch) {
			pump_idle({e.get()});
			EXPECT_EQ(-ENODATA, evik_kvrtp_get_remote(e.get(), &learned));
			EXPECT_EQ(0u, e->stats.rx_rtp_pkt + e->stats.rx_rtp_badsrc);
			continue;
		}
		ASSERT_TRUE(pump_until({e.get()}, [&] { return e->stats.rx_rtp_badsrc == 1; }));
		ASSERT_EQ(0, evik_kvrtp_get_remote(e.get(), &learned));
		EXPECT_EQ(0, evik_sockaddr_cmp(&learned, &peer.addr()));
		EXPECT_TRUE(e->remote_latched);
		EXPECT_EQ(1u, e->stats.rx_rtp_pkt);
		EXPECT_EQ(1u, evik_kvjit_get_stats(e->kvjit)->rx_packets);

		ASSERT_EQ(0, evik_kvrtp_send_rtcp_rr(e.get()));
		bytes rr;
		EXPECT_TRUE((mux ? peer.rtp() : peer.rtcp()).recv(rr));
		EXPECT_EQ(201, rr.at(1));
	}
}

using KvrtpReceiveDeathTest = KvrtpTest;

/* Without a jitter buffer polling gives nothing; feeding one is a misuse, and
 * so is polling no endpoint at all. */
TEST_F(KvrtpReceiveDeathTest, NoJitterBuffer)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	endpoint e(evik_kvrtp_create(root_, 8, 20, false, nullptr));
	EXPECT_EQ(nullptr, evik_kvrtp_kvjit_rx_poll(e.get()));
	EXPECT_DEATH(evik_kvrtp_kvjit_rx_ctrl(e.get(), true),
		     "Assert failed endp->kvjit kvrtp:[0-9]+");
	EXPECT_DEATH(evik_kvrtp_kvjit_rx_poll(nullptr),
		     "Assert failed endp != nullptr kvrtp:[0-9]+");
}

} // namespace
} // namespace kvrtp_test
