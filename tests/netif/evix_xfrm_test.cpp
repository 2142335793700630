/* The Evix output scheduler and input batcher, driven by the real event loop
 * under the simulated clock. */
#include <evikworks/core/clock.h>
#include <evikworks/core/list.h>
#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/timer.h>
#include <evikworks/netif/amr.h>
#include <evikworks/netif/evix.h>

#include <gtest/gtest.h>
#include <talloc.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "support/sim_clock.hpp"
#include "support/talloc_root.hpp"

namespace {

using bytes = std::vector<uint8_t>;

/* The simulated clock, and a talloc root under which the library's packets
 * and batches are allocated too; all of them must be gone at the end. */
class EvixTest : public ::testing::Test {
protected:
	~EvixTest() override
	{
		EXPECT_EQ(1u, talloc_total_blocks(msgb_ctx_))
			<< "message buffers outlived the test";
		talloc_free(msgb_ctx_);
	}

	void advance_ms(int64_t ms) { clock_.advance_ms(ms); }
	void pass() { evik_select_main(0); }

	/* Milliseconds since the test began. */
	static int64_t now_ms()
	{
		timespec t{};
		evik_clock_gettime(CLOCK_MONOTONIC, &t);
		return (int64_t(t.tv_sec) - 1000) * 1000 + t.tv_nsec / 1000000;
	}

	/* A buffer holding exactly b: reading past its content runs off the
	 * allocation, where AddressSanitizer sees it. */
	msgb *exact_msg(const bytes &b)
	{
		msgb *msg = msgb_alloc_c(root_, uint16_t(b.size()), "evix test");
		if (!b.empty())
			memcpy(msgb_put(msg, unsigned(b.size())), b.data(), b.size());
		return msg;
	}

	evik_test::sim_clock clock_;
	evik_test::talloc_root root_{"evix test"};
	void *msgb_ctx_ = msgb_talloc_ctx_init(root_, 0);
};

/* ---- output scheduler ---- */

struct frame_spec {
	unsigned n = 6;
	uint8_t seq = 1;
	bool marker = false;
	uint8_t ft = EVIX_FT_AMR;
	uint8_t amr_ft = 2;
	uint8_t cmr = 0;
	uint8_t q = 0;
};

/* One frame whose k-th AMR frame's speech bytes are all k + 1. */
bytes frame(const frame_spec &f)
{
	evix_hdr h{};
	h.amr_q = f.q;
	h.ctr = (f.n - 1) & 7;
	h.ft = f.ft & 3;
	h.rtp_m = f.marker;
	h.seq = f.seq;
	h.amr_cmr = f.cmr;
	h.amr_ft = f.amr_ft;
	bytes out(EVIX_HDR_LEN);
	memcpy(out.data(), &h, EVIX_HDR_LEN);
	const size_t size = evik_amr_bytes(f.amr_ft) != 0 ? evik_amr_bytes(f.amr_ft) : 1;
	for (unsigned k = 0; k < f.n; k++)
		out.insert(out.end(), size, uint8_t(k + 1));
	return out;
}

struct sent_packet {
	bytes b;
	int64_t at_ms;
	unsigned still_queued;

	uint16_t seq() const { return uint16_t(b[2] << 8 | b[3]); }
	bool marker() const { return (b[1] & 0x80) != 0; }
};

class EvixOutputTest : public EvixTest {
protected:
	EvixOutputTest()
	{
		h_ = evix_xfrm_output_alloc(root_);
		evix_xfrm_output_set_rtp_ssrc(h_, 0x07000000);
		EXPECT_EQ(0, evix_xfrm_output_set_rtp_pl_type(h_, 98));
		evix_xfrm_output_set_tx_cb(h_, record, this);
		h_->rtp_seq = 0xfffe;
		h_->rtp_timestamp = 0xffffff60;
	}
	~EvixOutputTest() override { talloc_free(h_); }

	static void record(msgb *msg, void *data)
	{
		auto *t = static_cast<EvixOutputTest *>(data);
		t->sent_.push_back({bytes(msg->data, msg->data + msgb_length(msg)), now_ms(),
				    llist_count(&t->h_->list)});
		msgb_free(msg);
	}

	/* Schedules the frame from a buffer that is freed right after. */
	int sched(const frame_spec &f)
	{
		msgb *msg = exact_msg(frame(f));
		const evix_hdr *hdr = evix_xfrm_output_pull(msg);
		EXPECT_NE(nullptr, hdr);
		const int rc = hdr != nullptr ? evix_xfrm_output_sched(h_, hdr) : -1;
		msgb_free(msg);
		return rc;
	}

	unsigned queued() const { return llist_count(&h_->list); }
	bool pending() const { return evik_timer_pending(&h_->timer) != 0; }

	evix_out_handle *h_ = nullptr;
	std::vector<sent_packet> sent_;
};

TEST_F(EvixOutputTest, RebuildsOneRtpPacketPerAmrFrame)
{
	ASSERT_EQ(3, sched({.n = 3, .seq = 7, .marker = true, .amr_ft = 2, .cmr = 2, .q = 1}));
	evix_xfrm_output_flush(h_);
	ASSERT_EQ(3u, sent_.size());

	/* Sequence number and timestamp run on from the handle's state across
	 * their wraps; only the first packet carries the frame's marker. */
	const std::array<std::array<uint8_t, 14>, 3> heads{{
		{0x80, 0x80 | 98, 0xff, 0xfe, 0xff, 0xff, 0xff, 0x60, 0x07, 0, 0, 0, 0x20, 0x14},
		{0x80, 98, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x07, 0, 0, 0, 0x20, 0x14},
		{0x80, 98, 0x00, 0x00, 0x00, 0x00, 0x00, 0xa0, 0x07, 0, 0, 0, 0x20, 0x14},
	}};
	for (size_t k = 0; k < sent_.size(); k++) {
		SCOPED_TRACE(k);
		const bytes &b = sent_[k].b;
		ASSERT_EQ(12u + 2 + 15, b.size());
		EXPECT_EQ(bytes(heads[k].begin(), heads[k].end()),
			  bytes(b.begin(), b.begin() + 14));
		EXPECT_EQ(bytes(15, uint8_t(k + 1)), bytes(b.begin() + 14, b.end()));
	}
	EXPECT_EQ(1, h_->rtp_seq);
	EXPECT_EQ(0x140u, h_->rtp_timestamp);
	EXPECT_EQ(7, h_->evix_seq_ack);
}

/* The first packet goes out at once; each next one falls due 20 ms after the
 * one before, and goes out at exactly its time. The timer is pending for as
 * long as a packet waits. */
TEST_F(EvixOutputTest, SendsPacketsTwentyMillisecondsApart)
{
	ASSERT_EQ(4, sched({.n = 4}));
	ASSERT_EQ(1u, sent_.size());
	EXPECT_EQ(3u, sent_[0].still_queued) << "the packet left the list before tx_cb";
	EXPECT_TRUE(pending());

	struct step {
		int64_t advance_ms;
		size_t sent;
		bool pending;
	};
	const step steps[] = {{19, 1, true}, {1, 2, true}, {0, 2, true},
			      {19, 2, true}, {1, 3, true}, {20, 4, false}};
	for (const step &s : steps) {
		advance_ms(s.advance_ms);
		pass();
		SCOPED_TRACE(now_ms());
		EXPECT_EQ(s.sent, sent_.size());
		EXPECT_EQ(s.pending, pending());
		EXPECT_EQ(4 - s.sent, queued());
	}
	EXPECT_EQ((std::vector<int64_t>{0, 20, 40, 60}),
		  (std::vector<int64_t>{sent_[0].at_ms, sent_[1].at_ms, sent_[2].at_ms,
					sent_[3].at_ms}));
}

/* A frame of one AMR frame on an idle handle goes out at once and leaves
 * nothing waiting, so the timer stays stopped; the next frame starts the
 * 20 ms spacing afresh from its own arrival. */
TEST_F(EvixOutputTest, SinglePacketFrameLeavesTheTimerStopped)
{
	ASSERT_EQ(1, sched({.n = 1, .seq = 1}));
	EXPECT_EQ(1u, sent_.size());
	EXPECT_EQ(0u, queued());
	EXPECT_FALSE(pending());

	advance_ms(5);
	ASSERT_EQ(2, sched({.n = 2, .seq = 2}));
	EXPECT_TRUE(pending());
	advance_ms(19);
	pass();
	EXPECT_EQ(2u, sent_.size());
	advance_ms(1);
	pass();
	ASSERT_EQ(3u, sent_.size());
	EXPECT_EQ(25, sent_[2].at_ms);
	EXPECT_FALSE(pending());
}

/* A frame that finds packets still queued makes them all due at once and
 * sends nothing itself; the next pass sends them and the new frame's first. */
TEST_F(EvixOutputTest, NewFrameMakesQueuedPacketsDue)
{
	ASSERT_EQ(6, sched({.seq = 33}));
	advance_ms(40);
	pass();
	ASSERT_EQ(3u, sent_.size());

	ASSERT_EQ(6, sched({.seq = 34}));
	EXPECT_EQ(3u, sent_.size());
	EXPECT_EQ(9u, queued());
	EXPECT_TRUE(pending());

	pass();
	EXPECT_EQ(7u, sent_.size());
	EXPECT_EQ(5u, queued());
	for (size_t k = 1; k < sent_.size(); k++)
		EXPECT_EQ(uint16_t(sent_[k - 1].seq() + 1), sent_[k].seq()) << "in order";
	EXPECT_EQ(40, sent_.back().at_ms);

	advance_ms(100);
	pass();
	EXPECT_EQ(12u, sent_.size());
	EXPECT_FALSE(pending());
}

/* Whatever the Evix sequence number, the whole frame is sent, with no filler
 * for a gap and no marker the frame did not ask for. */
TEST_F(EvixOutputTest, TakesEveryFrameWhateverItsSequenceNumber)
{
	struct seq_case {
		const char *what;
		uint8_t ack;
		uint8_t seq;
	};
	const seq_case cases[] = {
		{"the next one", 10, 11},
		{"repeated", 10, 10},
		{"one back", 10, 9},
		{"three lost", 10, 14},
		{"after 255 comes 0", 255, 0},
		{"far back", 200, 3},
		{"half the range ahead", 0, 128},
	};
	for (const seq_case &c : cases) {
		SCOPED_TRACE(c.what);
		sent_.clear();
		h_->evix_seq_ack = c.ack;
		const uint16_t seq_before = h_->rtp_seq;
		EXPECT_EQ(6, sched({.n = 6, .seq = c.seq}));
		EXPECT_EQ(c.seq, h_->evix_seq_ack);
		evix_xfrm_output_flush(h_);
		ASSERT_EQ(6u, sent_.size());
		for (const sent_packet &p : sent_)
			EXPECT_FALSE(p.marker());
		EXPECT_EQ(uint16_t(seq_before + 6), h_->rtp_seq);
	}
}

TEST_F(EvixOutputTest, RefusesFramesThatAreNotAmrSpeech)
{
	struct refused {
		const char *what;
		frame_spec f;
	};
	const refused cases[] = {
		{"frame type 0", {.ft = 0}},
		{"frame type 2", {.ft = 2}},
		{"frame type 3", {.ft = 3}},
	};
	for (const refused &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(-EINVAL, sched(c.f));
	}
	/* A frame of a type without speech never gets past the pull; handed in
	 * directly it is refused all the same. */
	evix_hdr no_data{};
	no_data.ft = EVIX_FT_AMR;
	no_data.amr_ft = 15;
	EXPECT_EQ(-EINVAL, evix_xfrm_output_sched(h_, &no_data));

	EXPECT_TRUE(sent_.empty());
	EXPECT_EQ(0u, queued());
	EXPECT_FALSE(pending());
	EXPECT_EQ(0xfffe, h_->rtp_seq);
}

TEST_F(EvixOutputTest, FlushSendsEverythingQueuedInOrder)
{
	evix_xfrm_output_flush(h_);
	EXPECT_TRUE(sent_.empty()) << "an empty handle sends nothing";

	ASSERT_EQ(6, sched({.seq = 1}));
	ASSERT_EQ(6, sched({.seq = 2}));
	ASSERT_EQ(11u, queued());
	evix_xfrm_output_flush(h_);
	ASSERT_EQ(12u, sent_.size());
	for (size_t k = 0; k < sent_.size(); k++) {
		EXPECT_EQ(uint16_t(0xfffe + k), sent_[k].seq());
		EXPECT_EQ(0, sent_[k].at_ms);
		EXPECT_EQ(k == 0 ? 5 : 11 - k, sent_[k].still_queued);
	}
	EXPECT_EQ(0u, queued());
	EXPECT_FALSE(pending());
}

TEST_F(EvixOutputTest, WithoutTransmitCallbackDuePacketsAreFreed)
{
	evix_xfrm_output_set_tx_cb(h_, nullptr, nullptr);
	ASSERT_EQ(6, sched({}));
	advance_ms(40);
	pass();
	EXPECT_EQ(3u, queued());
	evix_xfrm_output_flush(h_);
	EXPECT_EQ(0u, queued());
	EXPECT_TRUE(sent_.empty());
}

/* Freeing a handle whose timer is pending stops the timer and frees the
 * packets: a later pass must not run the dead handle's timer. */
TEST_F(EvixOutputTest, FreedWithPacketsWaiting)
{
	ASSERT_EQ(6, sched({}));
	ASSERT_TRUE(pending());
	talloc_free(h_);
	h_ = nullptr;
	advance_ms(1000);
	pass();
	EXPECT_EQ(1u, sent_.size());
}

TEST_F(EvixOutputTest, PayloadTypeIsSevenBits)
{
	EXPECT_EQ(-EINVAL, evix_xfrm_output_set_rtp_pl_type(h_, 128));
	EXPECT_EQ(0, evix_xfrm_output_set_rtp_pl_type(h_, 127));
}

/* ---- input batcher ---- */

/* The AMR 5.90 packet of the batching scenario: CMR 2, one TOC entry (F 0,
 * FT 2, Q 1) and 15 speech bytes. */
bytes sample_packet(uint16_t seq, bool marker)
{
	bytes p{0x80, 0x62, 0x3f, 0xcc, 0x00, 0x01, 0xa7, 0x6f, 0x07, 0x09,
		0x00, 0x62, 0x20, 0x14, 0xff, 0xd4, 0xf9, 0xff, 0xfb, 0xe7,
		0xeb, 0xf9, 0x9f, 0xf8, 0xf2, 0x26, 0x33, 0x65, 0x54};
	p[1] |= marker ? 0x80 : 0;
	p[2] = uint8_t(seq >> 8);
	p[3] = uint8_t(seq);
	return p;
}

/* An RTP packet with one octet-aligned AMR frame of type amr_ft whose
 * speech bytes are all fill. */
bytes amr_packet(uint8_t amr_ft, uint8_t fill, bool marker = false, uint8_t cmr = 2, uint8_t q = 1)
{
	bytes p = sample_packet(100, marker);
	p.resize(12);
	p.push_back(uint8_t(cmr << 4));
	p.push_back(uint8_t(amr_ft << 3 | q << 2));
	p.insert(p.end(), evik_amr_bytes(amr_ft), fill);
	return p;
}

struct got_frame {
	uint8_t cid, seq;
	unsigned n;
	bool marker;
	uint8_t cmr, amr_ft, q;
	bytes speech;

	bool operator==(const got_frame &) const = default;
};

std::ostream &operator<<(std::ostream &os, const got_frame &f)
{
	return os << "{cid " << unsigned(f.cid) << " seq " << unsigned(f.seq) << " n " << f.n
		  << (f.marker ? " M" : "") << " cmr " << unsigned(f.cmr) << " ft "
		  << unsigned(f.amr_ft) << " q " << unsigned(f.q) << " " << f.speech.size()
		  << " speech bytes}";
}

class EvixInputTest : public EvixTest {
protected:
	EvixInputTest() { h_ = new_handle(); }
	~EvixInputTest() override { talloc_free(h_); }

	evix_in_handle *new_handle()
	{
		evix_in_handle *h = evix_xfrm_input_alloc(root_);
		EXPECT_EQ(0, evix_xfrm_input_set_name(h, "test"));
		evix_xfrm_input_set_deliver_cb(h, record, this);
		return h;
	}

	/* Takes the batch apart the way a receiver does. */
	static void record(msgb *batch, void *data)
	{
		auto *t = static_cast<EvixInputTest *>(data);
		t->batches_.emplace_back(batch->data, batch->data + msgb_length(batch));
		std::vector<got_frame> frames;
		while (const evix_hdr *h = evix_xfrm_output_pull(batch)) {
			const size_t size = evik_amr_bytes(h->amr_ft) * (h->ctr + 1u);
			frames.push_back({h->circuit_id, h->seq, h->ctr + 1u, h->rtp_m != 0,
					  h->amr_cmr, h->amr_ft, h->amr_q,
					  bytes(h->data, h->data + size)});
		}
		EXPECT_EQ(0u, msgb_length(batch)) << "the batch holds whole frames only";
		t->frames_.push_back(frames);
		msgb_free(batch);
	}

	int offer(const bytes &packet, int cid) { return offer(h_, packet, cid); }
	int offer(evix_in_handle *h, const bytes &packet, int cid)
	{
		msgb *msg = exact_msg(packet);
		const int rc = evix_xfrm_input(h, msg, cid);
		if (rc > 0)
			msgb_free(msg); /* still ours */
		return rc;
	}

	evix_in_handle *h_ = nullptr;
	std::vector<bytes> batches_;
	std::vector<std::vector<got_frame>> frames_;
};

/* The 15 speech bytes of the sample. */
const bytes sample_speech = [] {
	const bytes p = sample_packet(0, false);
	return bytes(p.begin() + 14, p.end());
}();

bytes repeat(const bytes &b, unsigned n)
{
	bytes out;
	for (unsigned i = 0; i < n; i++)
		out.insert(out.end(), b.begin(), b.end());
	return out;
}

/* A circuit that holds batch_factor AMR frames refuses the next packet with
 * 1 and leaves it with the caller, who delivers and offers it again. */
TEST_F(EvixInputTest, FullBatchAsksForDelivery)
{
	ASSERT_EQ(0, evix_xfrm_input_open_circuit(h_, 5, 0));
	for (uint16_t i = 0; i < 4; i++)
		ASSERT_EQ(0, offer(sample_packet(i, false), 5));
	msgb *fifth = exact_msg(sample_packet(4, false));
	ASSERT_EQ(1, evix_xfrm_input(h_, fifth, 5));
	EXPECT_TRUE(batches_.empty());

	ASSERT_EQ(0, evix_xfrm_input_deliver(h_));
	ASSERT_EQ(1u, frames_.size());
	const std::vector<got_frame> want{{5, 0, 4, false, 2, 2, 1, repeat(sample_speech, 4)}};
	EXPECT_EQ(want, frames_[0]);
	EXPECT_EQ(4u + 4 * 15, batches_[0].size());

	EXPECT_EQ(0, evix_xfrm_input(h_, fifth, 5));
	EXPECT_EQ(0, evix_xfrm_input_deliver(h_));
	ASSERT_EQ(2u, frames_.size());
	EXPECT_EQ(1u, frames_[1][0].n);
	EXPECT_EQ(1, frames_[1][0].seq);

	EXPECT_EQ(0, evix_xfrm_input_deliver(h_));
	EXPECT_EQ(2u, frames_.size()) << "nothing pending: no batch";
}

/* A marked packet always begins a frame of its own, so that each marker
 * comes out again on the first packet of a frame. */
TEST_F(EvixInputTest, MarkedPacketsStartFrames)
{
	struct marker_case {
		const char *what;
		std::array<bool, 4> marked;
		std::vector<std::pair<unsigned, bool>> frames; /* AMR frames, marker */
	};
	const marker_case cases[] = {
		{"no marker", {false, false, false, false}, {{4, false}}},
		{"first marked", {true, false, false, false}, {{4, true}}},
		{"third marked", {false, false, true, false}, {{2, false}, {2, true}}},
		{"first and third", {true, false, true, false}, {{2, true}, {2, true}}},
		{"last marked", {false, false, false, true}, {{3, false}, {1, true}}},
		{"all marked",
		 {true, true, true, true},
		 {{1, true}, {1, true}, {1, true}, {1, true}}},
	};
	ASSERT_EQ(0, evix_xfrm_input_open_circuit(h_, 0, 0));
	for (const marker_case &c : cases) {
		SCOPED_TRACE(c.what);
		frames_.clear();
		for (uint16_t i = 0; i < 4; i++)
			ASSERT_EQ(0, offer(sample_packet(i, c.marked[i]), 0));
		ASSERT_EQ(0, evix_xfrm_input_deliver(h_));
		ASSERT_EQ(1u, frames_.size());
		std::vector<std::pair<unsigned, bool>> got;
		for (const got_frame &f : frames_[0])
			got.emplace_back(f.n, f.marker);
		EXPECT_EQ(c.frames, got);
	}
}

TEST_F(EvixInputTest, ChangeOfModeStartsFrame)
{
	ASSERT_EQ(0, evix_xfrm_input_set_batch_factor(h_, 8));
	ASSERT_EQ(0, evix_xfrm_input_open_circuit(h_, 9, 0));
	const bytes packets[] = {
		amr_packet(2, 0xa1),
		amr_packet(2, 0xa2),
		amr_packet(7, 0xb1),
		amr_packet(7, 0xb2, false, 5),    /* CMR 5 */
		amr_packet(7, 0xb3, false, 5, 0), /* Q 0 */
		amr_packet(8, 0xc1, false, 5, 0), /* SID */
	};
	for (const bytes &p : packets)
		ASSERT_EQ(0, offer(p, 9));
	ASSERT_EQ(0, evix_xfrm_input_deliver(h_));
	ASSERT_EQ(1u, frames_.size());
	const std::vector<got_frame> &got = frames_[0];
	ASSERT_EQ(5u, got.size());
	struct shape {
		unsigned n;
		uint8_t cmr, amr_ft, q;
	};
	const shape shapes[] = {
		{2, 2, 2, 1}, {1, 2, 7, 1}, {1, 5, 7, 1}, {1, 5, 7, 0}, {1, 5, 8, 0}};
	for (size_t i = 0; i < got.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(shapes[i].n, got[i].n);
		EXPECT_EQ(shapes[i].cmr, got[i].cmr);
		EXPECT_EQ(shapes[i].amr_ft, got[i].amr_ft);
		EXPECT_EQ(shapes[i].q, got[i].q);
	}
	bytes first_speech(15, 0xa1);
	first_speech.insert(first_speech.end(), 15, 0xa2);
	EXPECT_EQ(first_speech, got[0].speech);
	EXPECT_EQ(bytes(5, 0xc1), got[4].speech);
}

/* Frames come in ascending circuit order, each circuit's AMR frames in
 * arrival order, all stamped with the batch's sequence number, which wraps
 * from 255 to 0. */
TEST_F(EvixInputTest, BatchOrdersCircuitsAndNumbersBatches)
{
	evix_xfrm_input_set_initial_seqnum(h_, 255);
	for (int cid : {200, 3, 17})
		ASSERT_EQ(0, evix_xfrm_input_open_circuit(h_, cid, 0));
	ASSERT_EQ(0, offer(amr_packet(2, 1), 200));
	ASSERT_EQ(0, offer(amr_packet(2, 2), 17));
	ASSERT_EQ(0, offer(amr_packet(2, 3), 200));
	ASSERT_EQ(0, offer(amr_packet(2, 4), 3));
	ASSERT_EQ(0, evix_xfrm_input_deliver(h_));
	ASSERT_EQ(0, offer(amr_packet(2, 5), 17));
	ASSERT_EQ(0, evix_xfrm_input_deliver(h_));

	ASSERT_EQ(2u, frames_.size());
	bytes two(15, 1);
	two.insert(two.end(), 15, 3);
	const std::vector<got_frame> first{
		{3, 255, 1, false, 2, 2, 1, bytes(15, 4)},
		{17, 255, 1, false, 2, 2, 1, bytes(15, 2)},
		{200, 255, 2, false, 2, 2, 1, two},
	};
	EXPECT_EQ(first, frames_[0]);
	const std::vector<got_frame> second{{17, 0, 1, false, 2, 2, 1, bytes(15, 5)}};
	EXPECT_EQ(second, frames_[1]);
}

/* A batch that never fills goes out on its own batch_factor x 20 ms after
 * its first packet; later packets do not push that back. */
TEST_F(EvixInputTest, DeliversOnItsOwnAfterABatchInterval)
{
	ASSERT_EQ(0, evix_xfrm_input_set_batch_factor(h_, 3));
	ASSERT_EQ(0, evix_xfrm_input_open_circuit(h_, 0, 0));
	advance_ms(500);
	pass();
	EXPECT_TRUE(batches_.empty()) << "an empty handle delivers nothing";

	ASSERT_EQ(0, offer(amr_packet(2, 1), 0));
	advance_ms(40);
	pass();
	ASSERT_EQ(0, offer(amr_packet(2, 2), 0));
	advance_ms(19);
	pass();
	EXPECT_TRUE(batches_.empty());
	advance_ms(1);
	pass();
	ASSERT_EQ(1u, frames_.size());
	EXPECT_EQ(2u, frames_[0][0].n);

	advance_ms(1000);
	pass();
	EXPECT_EQ(1u, batches_.size()) << "the timer stops with the batch";
}

/* Each row is a packet the batcher must refuse: it returns a negative
 * result, frees the packet (the root's block count tells) and reads nothing
 * past its end (the exact-size buffer lets AddressSanitizer tell). */
TEST_F(EvixInputTest, RefusesWhatIsNoAmrPacketOnAnOpenCircuit)
{
	struct bad_packet {
		const char *what;
		bytes packet;
		int cid;
	};
	auto spoil = [](size_t at, uint8_t value) {
		bytes p = sample_packet(1, false);
		p[at] = value;
		return p;
	};
	auto cut = [](size_t len) {
		bytes p = sample_packet(1, false);
		p.resize(len);
		return p;
	};
	const bad_packet cases[] = {
		{"closed circuit", sample_packet(1, false), 1},
		{"circuit -1", sample_packet(1, false), -1},
		{"circuit 256", sample_packet(1, false), 256},
		{"RTP version 1", spoil(0, 0x40), 0},
		{"cut inside the RTP header", cut(8), 0},
		{"no payload", cut(12), 0},
		{"only the CMR byte", cut(13), 0},
		{"speech one byte short", cut(28), 0},
		{"more frames follow (TOC F)", spoil(13, 0x94), 0},
		{"NO_DATA frame", spoil(13, 0x7c), 0},
		{"reserved frame type 12", spoil(13, 0x64), 0},
	};
	ASSERT_EQ(0, evix_xfrm_input_open_circuit(h_, 0, 0));
	const size_t blocks_before = root_.blocks();
	for (const bad_packet &c : cases) {
		SCOPED_TRACE(c.what);
		msgb *msg = exact_msg(c.packet);
		EXPECT_LT(evix_xfrm_input(h_, msg, c.cid), 0);
	}
	EXPECT_EQ(blocks_before, root_.blocks()) << "refused packets are freed\n" << root_.report();
	EXPECT_EQ(-EINVAL, evix_xfrm_input(h_, nullptr, 0));
	EXPECT_EQ(0, evix_xfrm_input_deliver(h_));
	EXPECT_TRUE(batches_.empty());
}

/* The circuit flag is recorded and nothing else: the same packets give the
 * same batch whatever it is. */
TEST_F(EvixInputTest, CircuitFlagDoesNotChangeTheBatch)
{
	evix_in_handle *flagged = new_handle();
	ASSERT_EQ(0, evix_xfrm_input_open_circuit(h_, 2, 0));
	ASSERT_EQ(0, evix_xfrm_input_open_circuit(flagged, 2, 1));
	for (evix_in_handle *h : {h_, flagged}) {
		for (uint16_t i = 0; i < 4; i++)
			ASSERT_EQ(0, offer(h, sample_packet(i, i == 1), 2));
		ASSERT_EQ(0, evix_xfrm_input_deliver(h));
	}
	ASSERT_EQ(2u, batches_.size());
	EXPECT_EQ(batches_[0], batches_[1]);
	talloc_free(flagged);
}

/* Closing a circuit keeps what it gave in the pending batch; reopened, with
 * another flag, it takes packets again. */
TEST_F(EvixInputTest, ClosedCircuitKeepsItsPendingFrames)
{
	ASSERT_EQ(0, evix_xfrm_input_open_circuit(h_, 1, 0));
	ASSERT_EQ(0, offer(sample_packet(1, true), 1));
	ASSERT_EQ(0, offer(sample_packet(2, false), 1));
	ASSERT_EQ(0, evix_xfrm_input_close_circuit(h_, 1));
	EXPECT_LT(offer(sample_packet(3, false), 1), 0);
	ASSERT_EQ(0, evix_xfrm_input_deliver(h_));
	ASSERT_EQ(1u, frames_.size());
	const std::vector<got_frame> want{{1, 0, 2, true, 2, 2, 1, repeat(sample_speech, 2)}};
	EXPECT_EQ(want, frames_[0]);

	ASSERT_EQ(0, evix_xfrm_input_open_circuit(h_, 1, 1));
	EXPECT_EQ(0, offer(sample_packet(4, false), 1));
}

/* Freeing a handle with a batch pending stops its timer and drops the
 * batch: a later pass must not run the dead handle's timer. */
TEST_F(EvixInputTest, FreedWithABatchPending)
{
	ASSERT_EQ(0, evix_xfrm_input_open_circuit(h_, 0, 0));
	ASSERT_EQ(0, offer(sample_packet(1, false), 0));
	talloc_free(h_);
	h_ = nullptr;
	advance_ms(1000);
	pass();
	EXPECT_TRUE(batches_.empty());
}

TEST_F(EvixInputTest, RefusesSettingsOutOfRange)
{
	for (unsigned factor : {0u, 9u, 256u})
		EXPECT_EQ(-EINVAL, evix_xfrm_input_set_batch_factor(h_, factor)) << factor;
	for (int cid : {-1, 256})
		EXPECT_EQ(-EINVAL, evix_xfrm_input_open_circuit(h_, cid, 0)) << cid;
	EXPECT_EQ(-EINVAL, evix_xfrm_input_close_circuit(h_, 256));

	/* Eight AMR frames, the most one frame carries, fit a batch factor of 8. */
	ASSERT_EQ(0, evix_xfrm_input_set_batch_factor(h_, 8));
	ASSERT_EQ(0, evix_xfrm_input_open_circuit(h_, 255, 0));
	for (uint16_t i = 0; i < 8; i++)
		ASSERT_EQ(0, offer(sample_packet(i, false), 255));
	EXPECT_EQ(1, offer(sample_packet(8, false), 255));
	ASSERT_EQ(0, evix_xfrm_input_deliver(h_));
	ASSERT_EQ(1u, frames_[0].size());
	EXPECT_EQ(8u, frames_[0][0].n);
}

/* Every circuit open with batch factor 8 and every packet a marked AMR 12.2
 * frame would make a batch larger than one message buffer can hold; the
 * batcher reports it full before that. */
TEST_F(EvixInputTest, BatchNeverOutgrowsAMessageBuffer)
{
	ASSERT_EQ(0, evix_xfrm_input_set_batch_factor(h_, 8));
	for (int cid = 0; cid < 256; cid++)
		ASSERT_EQ(0, evix_xfrm_input_open_circuit(h_, cid, 0));
	const bytes packet = amr_packet(7, 0x5a, true);
	unsigned taken = 0;
	int rc = 0;
	for (int round = 0; round < 8 && rc == 0; round++) {
		for (int cid = 0; cid < 256 && rc == 0; cid++) {
			rc = offer(packet, cid);
			taken += rc == 0;
		}
	}
	ASSERT_EQ(1, rc) << "the batch filled up";
	EXPECT_LT(taken, 256u * 8);
	ASSERT_EQ(0, evix_xfrm_input_deliver(h_));
	ASSERT_EQ(1u, batches_.size());
	EXPECT_EQ(taken * (4 + 31), batches_[0].size());
	EXPECT_EQ(taken, frames_[0].size());
	EXPECT_EQ(0, offer(packet, 0)) << "taken again once delivered";
}

/* ---- batcher and scheduler together ---- */

/* The packets that come back out of the scheduler carry the 17 payload
 * bytes of the packets that went into the batcher, and as many markers. */
TEST_F(EvixInputTest, PayloadAndMarkersSurviveTheRoundTrip)
{
	evix_out_handle *out = evix_xfrm_output_alloc(root_);
	std::vector<bytes> rebuilt;
	evix_xfrm_output_set_tx_cb(
		out,
		[](msgb *msg, void *data) {
			static_cast<std::vector<bytes> *>(data)->emplace_back(
				msg->data, msg->data + msgb_length(msg));
			msgb_free(msg);
		},
		&rebuilt);

	ASSERT_EQ(0, evix_xfrm_input_open_circuit(h_, 0, 0));
	const bool marked[] = {true, false, true, false, false, false, false, true};
	for (uint16_t i = 0; i < 8; i++) {
		msgb *msg = exact_msg(sample_packet(i, marked[i]));
		int rc;
		while ((rc = evix_xfrm_input(h_, msg, 0)) > 0)
			ASSERT_EQ(0, evix_xfrm_input_deliver(h_));
		ASSERT_EQ(0, rc);
	}
	ASSERT_EQ(0, evix_xfrm_input_deliver(h_));
	ASSERT_EQ(2u, batches_.size());
	for (const bytes &b : batches_) {
		msgb *batch = exact_msg(b);
		while (const evix_hdr *hdr = evix_xfrm_output_pull(batch))
			EXPECT_GT(evix_xfrm_output_sched(out, hdr), 0);
		msgb_free(batch);
	}
	evix_xfrm_output_flush(out);

	ASSERT_EQ(8u, rebuilt.size());
	const bytes sample = sample_packet(0, false);
	for (size_t k = 0; k < rebuilt.size(); k++) {
		SCOPED_TRACE(k);
		ASSERT_EQ(29u, rebuilt[k].size());
		EXPECT_EQ(bytes(sample.begin() + 12, sample.end()),
			  bytes(rebuilt[k].begin() + 12, rebuilt[k].end()));
		EXPECT_EQ(marked[k], (rebuilt[k][1] & 0x80) != 0);
	}
	talloc_free(out);
}

} // namespace
