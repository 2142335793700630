/* Randomized streams with fixed seeds: reordering, loss, duplicates, SSRC
 * changes, marker bits, off-grid and far-future timestamps, DTX gaps, resets
 * and new settings mid-stream, with output ticks interleaved. After every
 * call the sub-buffer invariants must hold, every message buffer must be
 * queued, returned or freed (counted in talloc blocks), and no counter may
 * go down. */
#include <evikworks/core/msgb.h>
#include <evikworks/netif/kvjit.h>

#include <gtest/gtest.h>
#include <talloc.h>

#include <array>
#include <cstring>
#include <deque>
#include <random>
#include <utility>

#include "kvjit_support.hpp"

namespace {

using evik_test::invariants_hold;
using evik_test::queued;

/* One sender whose packets come out of the network in a mangled order. */
class mangled_stream {
public:
	explicit mangled_stream(std::mt19937 &rng) : rng_(rng) {}

	/* The next packet as it arrives. */
	evik_test::rtp_fields next()
	{
		while (held_.empty())
			produce();
		if (chance(50)) { /* the next packet overtakes this one */
			produce();
			if (held_.size() > 1)
				std::swap(held_[0], held_[1]);
		}
		const evik_test::rtp_fields f = held_.front();
		held_.pop_front();
		return f;
	}

private:
	bool chance(unsigned per_mille) { return rng_() % 1000 < per_mille; }

	void produce()
	{
		evik_test::rtp_fields f{seq_, ts_, ssrc_, chance(20)};
		const unsigned r = rng_() % 1000;
		if (r < 10) { /* a new sender */
			ssrc_ = rng_();
			f.ssrc = ssrc_;
			f.marker = true;
		} else if (r < 25) { /* off the grid */
			f.ts += tq / 2;
			ts_ += tq / 2;
		} else if (r < 32) { /* far ahead: more than the future guard */
			f.ts += 700 * 50 * tq;
		} else if (r < 40) { /* a step back in time, then on from there */
			ts_ -= 10 * tq;
			f.ts = ts_;
		} else if (r < 60) { /* DTX: quanta left out, numbers go on */
			ts_ += (1 + rng_() % 8) * tq;
			f.ts = ts_;
		}
		seq_++;
		ts_ += tq;
		if (chance(10))
			return; /* lost */
		held_.push_back(f);
		if (chance(10))
			held_.push_back(f); /* duplicated */
	}

	static constexpr uint32_t tq = 160;
	std::mt19937 &rng_;
	std::deque<evik_test::rtp_fields> held_;
	/* Both counters start just before their wrap. */
	uint16_t seq_ = 65000;
	uint32_t ts_ = 0xfff00000u;
	uint32_t ssrc_ = 0x0badcafe;
};

void random_settings(std::mt19937 &rng, evik_kvjit_config *cfg)
{
	const uint16_t start = uint16_t(1 + rng() % 6);
	ASSERT_EQ(0, evik_kvjit_config_set_buffer_depth(cfg, start, uint16_t(start + rng() % 6)));
	ASSERT_EQ(0, evik_kvjit_config_set_thinning_int(cfg, uint16_t(2 + rng() % 20)));
	ASSERT_EQ(0, evik_kvjit_config_set_max_future_sec(cfg, uint16_t(1 + rng() % 30)));
	evik_kvjit_config_set_start_min_delta(cfg, rng() % 2 ? 0 : uint16_t(rng() % 60));
	evik_kvjit_config_set_start_max_delta(cfg, rng() % 2 ? 0 : uint16_t(30 + rng() % 200));
	evik_kvjit_config_set_underrun_ext(cfg, uint16_t(rng() % 6));
	evik_kvjit_config_set_handover_on_marker(cfg, rng() % 2);
}

size_t queued_count(const evik_kvjit &jb)
{
	return queued(jb.sb[0]).size() + queued(jb.sb[1]).size();
}

void expect_no_counter_went_down(const evik_kvjit_stats &before, const evik_kvjit_stats &after)
{
	constexpr size_t n = sizeof(evik_kvjit_stats) / sizeof(uint32_t);
	std::array<uint32_t, n> a, b;
	memcpy(a.data(), &before, sizeof(before));
	memcpy(b.data(), &after, sizeof(after));
	for (size_t i = 0; i < n; i++)
		EXPECT_LE(a[i], b[i]) << "counter " << i << " went down";
}

class KvjitRandom : public ::testing::TestWithParam<uint32_t> {};

TEST_P(KvjitRandom, KeepsItsInvariantsAndEveryBufferAccountedFor)
{
	evik_test::talloc_root root;
	evik_test::sim_clock clock;
	void *packets = talloc_named_const(root, 0, "packets");
	std::mt19937 rng(GetParam());
	mangled_stream stream(rng);

	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root);
	random_settings(rng, cfg);
	evik_kvjit *jb = evik_kvjit_create(root, 8, 20, cfg);
	ASSERT_NE(nullptr, jb);

	uint32_t inputs = 0;
	uint32_t returned = 0;
	size_t ticks = 0;
	for (int step = 0; step < 6000 && !HasFailure(); step++) {
		const evik_kvjit_stats before = jb->stats;
		const unsigned r = rng() % 1000;
		if (r < 480) {
			/* Arrivals 20 ms apart on average, with jitter and the odd pause. */
			clock.advance_ms(rng() % 100 < 3 ? 100 + rng() % 400 : rng() % 41);
			evik_kvjit_input(jb,
					 evik_test::rtp_packet(packets, stream.next(), rng() % 40));
			inputs++;
		} else if (r < 485) {
			msgb *junk = msgb_alloc_c(packets, 172, "junk");
			msgb_put(junk, rng() % 12);
			evik_kvjit_input(jb, junk);
			inputs++;
		} else if (r < 488) {
			evik_kvjit_reset(jb);
		} else if (r < 492) {
			random_settings(rng, cfg);
			evik_kvjit_set_config(jb, cfg);
		} else {
			msgb *msg = evik_kvjit_output(jb);
			ticks++;
			if (msg != nullptr) {
				returned++;
				EXPECT_EQ(uint32_t(msg->cb[0]) + jb->ts_quantum,
					  jb->sb[jb->read_sb].head_ts)
					<< "returned a packet that was not the one for this "
					   "quantum";
				msgb_free(msg);
			}
		}

		SCOPED_TRACE(::testing::Message() << "step " << step << ", state " << jb->state);
		EXPECT_TRUE(invariants_hold(*jb));
		EXPECT_EQ(queued_count(*jb), talloc_total_blocks(packets) - 1)
			<< "a message buffer is neither queued nor freed";
		expect_no_counter_went_down(before, jb->stats);
		EXPECT_EQ(inputs, jb->stats.rx_packets + jb->stats.bad_packets);
		EXPECT_LE(returned, jb->stats.output_pkt);
		EXPECT_EQ(inputs, jb->accounting.received);
		EXPECT_EQ(returned, jb->accounting.played);
	}

	/* The run must have gone through every state and both kinds of handover. */
	const evik_kvjit_stats &st = jb->stats;
	EXPECT_GT(st.handover_out, 0u);
	EXPECT_GT(st.ho_underruns + st.underruns, 0u);
	EXPECT_GT(st.thinning_drops, 0u);
	EXPECT_GT(st.duplicate_ts, 0u);
	EXPECT_GT(st.too_old, 0u);
	EXPECT_GT(returned, ticks / 3);
	const evik_kvjit_accounting &a = jb->accounting;
	EXPECT_GT(a.trimmed, 0u);
	EXPECT_GT(a.flushed, 0u);
	EXPECT_GT(a.thinned, 0u);

	evik_kvjit_destroy(jb);
	EXPECT_EQ(1u, talloc_total_blocks(packets)) << "destroy left packets behind";
	evik_kvjit_config_free(cfg);
	talloc_free(packets);
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, KvjitRandom,
			 ::testing::Values(1u, 2u, 3u, 0x5eedu, 20261220u));

} // namespace
