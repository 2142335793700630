/* The jitter buffer: instance lifecycle, input filing, output playout and
 * the reception analytics, at 8 kHz with 20 ms quanta (160 timestamp units)
 * unless a test says otherwise. */
#include <evikworks/core/msgb.h>
#include <evikworks/netif/kvjit.h>

#include <gtest/gtest.h>
#include <talloc.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kvjit_support.hpp"

namespace {

using evik_test::kvjit_fixture;
using KvjitInstance = kvjit_fixture;
using evik_test::queued;
using ts_list = std::vector<uint32_t>;

/* A timestamp on no particular boundary, far from the wrap. */
constexpr uint32_t T = 0x12345670;

bool stats_equal(const evik_kvjit_stats &a, const evik_kvjit_stats &b)
{
	return memcmp(&a, &b, sizeof(a)) == 0;
}

struct timing_case {
	uint16_t khz, ms;
	uint32_t ts_quantum;
	uint16_t quanta_per_sec, ts_units_per_ms;
	uint32_t ts_units_per_sec, ns_per_ts_unit;
};

constexpr std::array timing_cases{
	timing_case{8, 20, 160, 50, 8, 8000, 125000},
	timing_case{8, 30, 240, 33, 8, 8000, 125000},
	timing_case{48, 20, 960, 50, 48, 48000, 20833},
	timing_case{1, 1000, 1000, 1, 1, 1000, 1000000},
	timing_case{65535, 1, 65535, 1000, 65535, 65535000, 15},
};

TEST(KvjitCreate, DerivesTheTimingConstants)
{
	evik_test::talloc_root root;
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root);
	for (const timing_case &c : timing_cases) {
		SCOPED_TRACE(::testing::Message() << c.khz << " kHz, " << c.ms << " ms");
		evik_kvjit *jb = evik_kvjit_create(root, c.khz, c.ms, cfg);
		ASSERT_NE(nullptr, jb);
		EXPECT_EQ(c.ts_quantum, jb->ts_quantum);
		EXPECT_EQ(c.quanta_per_sec, jb->quanta_per_sec);
		EXPECT_EQ(c.ts_units_per_ms, jb->ts_units_per_ms);
		EXPECT_EQ(c.ts_units_per_sec, jb->ts_units_per_sec);
		EXPECT_EQ(c.ns_per_ts_unit, jb->ns_per_ts_unit);
		evik_kvjit_destroy(jb);
	}
	evik_kvjit_config_free(cfg);
}

/* Zero divides; above a second per quantum no quantum fits a second and every
 * packet in flow would look too far ahead. */
TEST(KvjitCreate, RefusesTimingItCannotWorkWith)
{
	evik_test::talloc_root root;
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root);
	EXPECT_EQ(nullptr, evik_kvjit_create(root, 0, 20, cfg));
	EXPECT_EQ(nullptr, evik_kvjit_create(root, 8, 0, cfg));
	EXPECT_EQ(nullptr, evik_kvjit_create(root, 8, 1001, cfg));
	EXPECT_EQ(nullptr, evik_kvjit_create(root, 8, 20, nullptr));
	EXPECT_EQ(1u, root.blocks()) << "a refused create left something allocated";
	evik_kvjit_config_free(cfg);
}

TEST_F(KvjitInstance, ANewInstanceIsEmptyAndCountsNothing)
{
	EXPECT_STREQ("struct evik_kvjit", talloc_get_name(jb_));
	EXPECT_EQ(root_.get(), talloc_parent(jb_));
	EXPECT_EQ(KVJIT_STATE_EMPTY, evik_kvjit_get_state(jb_));
	EXPECT_TRUE(stats_equal(evik_kvjit_stats{}, stats()));
	EXPECT_FALSE(evik_kvjit_rr_info_valid(jb_));
	EXPECT_EQ(std::nullopt, tick());
	EXPECT_EQ(KVJIT_STATE_EMPTY, jb_->state);
	evik_kvjit_destroy(nullptr);
}

TEST_F(KvjitInstance, DestroyFreesWhatIsStillQueued)
{
	/* Both sub-buffers hold packets during a handover. */
	start_flowing(T);
	put(T + 2 * tq);
	put(T + 3 * tq);
	put(5000, ssrc_b);
	ASSERT_EQ(KVJIT_STATE_HANDOVER, jb_->state);
	EXPECT_EQ(4u, acct().queued);
	EXPECT_EQ(root_.blocks(), 2u + acct().queued) << "jb, cfg and the queued packets";
	evik_kvjit_destroy(jb_);
	jb_ = nullptr;
	EXPECT_EQ(1u, root_.blocks()) << root_.report(); /* the settings record */
}

/* The instance keeps its own copy of the settings. */
TEST_F(KvjitInstance, SettingsChangeOnlyThroughSetConfig)
{
	evik_kvjit_config_set_buffer_depth(cfg_, 3, 5);
	put(T);
	put(T + tq);
	EXPECT_EQ(T, tick()) << "bd_start 2 still in force";

	evik_kvjit_reset(jb_);
	EXPECT_EQ(0, evik_kvjit_set_config(jb_, cfg_));
	put(T);
	put(T + tq);
	EXPECT_EQ(std::nullopt, tick());
	put(T + 2 * tq);
	EXPECT_EQ(T, tick());
	EXPECT_EQ(-EINVAL, evik_kvjit_set_config(jb_, nullptr));
	EXPECT_EQ(3, jb_->config.bd_start);
}

TEST_F(KvjitInstance, ResetEndsTheStreamButKeepsTheCounters)
{
	put(T);
	put(T + tq);
	put(T + 2 * tq);
	tick();
	const evik_kvjit_stats before = stats();
	evik_kvjit_reset(jb_);

	EXPECT_EQ(KVJIT_STATE_EMPTY, jb_->state);
	EXPECT_EQ(std::nullopt, tick());
	EXPECT_FALSE(evik_kvjit_rr_info_valid(jb_));
	EXPECT_TRUE(stats_equal(before, stats()));
	EXPECT_EQ(2u, root_.blocks()) << "queued packets not freed"; /* jb, cfg */

	put(T + 3 * tq, ssrc_b);
	EXPECT_EQ(0u, stats().underruns);
	EXPECT_EQ(0u, stats().ssrc_changes) << "the analytics start afresh after a reset";
	EXPECT_EQ(ssrc_b, rr().ssrc);
	EXPECT_TRUE(evik_kvjit_rr_info_valid(jb_));
}

TEST_F(KvjitInstance, StatsPointerIsALiveView)
{
	const evik_kvjit_stats *st = evik_kvjit_get_stats(jb_);
	const evik_kvjit_rr_info *ri = evik_kvjit_get_rr_info(jb_);
	for (uint32_t i = 0; i < 5; i++)
		put(T + i * tq);
	EXPECT_EQ(5u, st->rx_packets);
	EXPECT_EQ(5u, ri->rx_packets);
}

/* Fatal assertions name the module by its source name. */
TEST(KvjitDeathTest, BrokenStateStopsTheProcess)
{
	evik_test::talloc_root root;
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root);
	evik_kvjit *jb = evik_kvjit_create(root, 8, 20, cfg);
	jb->state = static_cast<evik_kvjit_state>(5); /* a state outside the five */
	EXPECT_DEATH(evik_kvjit_output(jb), "Assert failed 0 kvjit:[0-9]+");
	jb->state = KVJIT_STATE_EMPTY;
	evik_kvjit_destroy(jb);
	evik_kvjit_config_free(cfg);
}

/* Records written field by field, each breaking one invariant that the
 * setters keep, from settings with a start fill of 3 and a high-water mark
 * of 5; the buffer's assertions hold only while all hold (a start fill of 0
 * would trip the trimming's guard at the first packet that fits). */
struct broken_settings {
	const char *what;
	uint16_t evik_kvjit_config::*field;
	uint16_t value;
};

constexpr std::array broken_settings_cases{
	broken_settings{"start fill 0", &evik_kvjit_config::bd_start, 0},
	broken_settings{"high-water mark below the start fill", &evik_kvjit_config::bd_hiwat, 1},
	broken_settings{"thinning interval 1", &evik_kvjit_config::thinning_int, 1},
	broken_settings{"future guard 0", &evik_kvjit_config::max_future_sec, 0},
};

TEST_F(KvjitInstance, RefusesSettingsThatBreakTheirInvariants)
{
	evik_kvjit_config_set_buffer_depth(cfg_, 3, 5);
	apply();
	for (const broken_settings &c : broken_settings_cases) {
		SCOPED_TRACE(c.what);
		evik_kvjit_config broken = *cfg_;
		broken.*c.field = c.value;
		EXPECT_EQ(nullptr, evik_kvjit_create(root_, 8, 20, &broken));
		EXPECT_EQ(-EINVAL, evik_kvjit_set_config(jb_, &broken));
		EXPECT_EQ(3, jb_->config.bd_start) << "the settings in force stay";
		EXPECT_EQ(5, jb_->config.bd_hiwat);
	}
	/* The old settings still work: three packets start the flow. */
	put(T);
	put(T + tq);
	EXPECT_EQ(std::nullopt, tick());
	put(T + 2 * tq);
	EXPECT_EQ(T, tick());
}

using KvjitInput = kvjit_fixture;

TEST_F(KvjitInput, FreesAndCountsWhatIsNotRtp)
{
	msgb *junk = msgb_alloc_c(root_, 172, "junk");
	memset(msgb_put(junk, 20), 0x40, 20); /* version 1 */
	evik_kvjit_input(jb_, junk);
	msgb *empty = msgb_alloc_c(root_, 172, "empty");
	evik_kvjit_input(jb_, empty);

	EXPECT_EQ(2u, stats().bad_packets);
	EXPECT_EQ(0u, stats().rx_packets);
	EXPECT_EQ(KVJIT_STATE_EMPTY, jb_->state);
	EXPECT_FALSE(evik_kvjit_rr_info_valid(jb_));
}

TEST_F(KvjitInput, FirstPacketStartsSubBufferZero)
{
	put(T);
	EXPECT_EQ(KVJIT_STATE_STARTING, jb_->state);
	EXPECT_EQ(0, jb_->write_sb);
	EXPECT_EQ(ts_list{T}, queued(jb_->sb[0]));
	EXPECT_EQ(T, jb_->sb[0].head_ts);
	EXPECT_EQ(1u, jb_->sb[0].depth);
	EXPECT_EQ(0u, stats().underruns);
	EXPECT_EQ(1u, stats().rx_packets);
}

TEST_F(KvjitInput, StartingBufferKeepsTheNewestStartFill)
{
	put(T);
	put(T + tq);
	put(T + 2 * tq);
	EXPECT_EQ((ts_list{T + tq, T + 2 * tq}), queued(wsb()));
	EXPECT_EQ(T + tq, wsb().head_ts);
	EXPECT_EQ(2u, wsb().depth);
	EXPECT_EQ(4u, root_.blocks()) << "the trimmed packet was not freed";
}

/* Each row is offered to a starting sub-buffer that holds only T, with
 * handover on the marker bit switched on. */
struct starting_case {
	const char *what;
	uint32_t ts;
	uint32_t ssrc;
	ts_list after;
	uint32_t duplicate_ts;
	bool marked = false;
	uint32_t marker_resets = 0;
};

const std::array starting_cases{
	starting_case{"older than the head", T - 160, 0x11223344, {T}, 0},
	starting_case{"499 quanta behind", T - 499 * 160, 0x11223344, {T}, 0},
	/* As far behind as the future guard reaches ahead: the sender's clock
	 * went back, and waiting for it to reach T again would stall the start. */
	starting_case{"500 quanta behind", T - 500 * 160, 0x11223344, {T - 500 * 160}, 0},
	starting_case{"already queued", T, 0x11223344, {T}, 1},
	starting_case{"1000 quanta ahead", T + 1000 * 160, 0x11223344, {T + 1000 * 160}, 0},
	starting_case{"off the grid", T + 80, 0x11223344, {T + 80}, 0},
	starting_case{"another SSRC", 9999, 0x55667788, {9999}, 0},
	starting_case{"marked", T + 160, 0x11223344, {T + 160}, 0, true, 1},
	/* The SSRC decides before the marker is looked at. */
	starting_case{"marked, another SSRC", 9999, 0x55667788, {9999}, 0, true, 0},
};

TEST_F(KvjitInput, StartingBufferJudgesEachPacket)
{
	evik_kvjit_config_set_handover_on_marker(cfg_, true);
	apply();
	for (const starting_case &c : starting_cases) {
		SCOPED_TRACE(c.what);
		evik_kvjit_reset(jb_);
		put(T);
		const evik_kvjit_stats before = stats();
		put(c.ts, c.ssrc, c.marked);
		EXPECT_EQ(KVJIT_STATE_STARTING, jb_->state);
		EXPECT_EQ(c.after, queued(wsb()));
		EXPECT_EQ(c.after.front(), wsb().head_ts);
		EXPECT_EQ(1u, wsb().depth);
		EXPECT_EQ(c.ssrc, wsb().ssrc);
		EXPECT_EQ(before.duplicate_ts + c.duplicate_ts, stats().duplicate_ts);
		EXPECT_EQ(before.too_old, stats().too_old) << "starting drops are not too_old";
		EXPECT_EQ(before.marker_resets + c.marker_resets, stats().marker_resets);
		EXPECT_EQ(3u, root_.blocks()) << "one packet queued, the other freed";
	}
}

TEST_F(KvjitInput, FilesAReorderedPacketAtItsSlot)
{
	evik_kvjit_config_set_buffer_depth(cfg_, 3, 4);
	apply();
	put(T);
	put(T + 2 * tq);
	put(T + tq);
	EXPECT_EQ((ts_list{T, T + tq, T + 2 * tq}), queued(wsb()));
	EXPECT_EQ(3u, wsb().depth);
	put(T + tq);
	EXPECT_EQ(1u, stats().duplicate_ts);
	EXPECT_EQ(3u, queued(wsb()).size());
}

TEST_F(KvjitInput, StartMaxDeltaRestartsOnALateArrival)
{
	evik_kvjit_config_set_start_max_delta(cfg_, 100);
	evik_kvjit_config_set_buffer_depth(cfg_, 4, 4);
	apply();
	put(T);
	wait_ms(100);
	put(T + tq);
	EXPECT_EQ((ts_list{T, T + tq}), queued(wsb())) << "a gap of exactly the limit is queued";
	wait_ms(150);
	put(T + 2 * tq);
	EXPECT_EQ(ts_list{T + 2 * tq}, queued(wsb()));
}

/* Each row is offered to a flowing sub-buffer whose playout point is H and
 * which holds nothing but H. */
struct flowing_case {
	const char *what;
	int64_t offset; /* from H, in timestamp units */
	bool new_ssrc;
	bool marker;
	bool handover_on_marker;
	evik_kvjit_state state;
	uint32_t depth;         /* of the write sub-buffer after */
	uint32_t handover_in;   /* counted */
	uint32_t too_old;       /* counted */
	uint32_t marker_resets; /* counted */
};

const std::array flowing_cases{
	flowing_case{"next quantum", 160, false, false, false, KVJIT_STATE_FLOWING, 2, 0, 0, 0},
	flowing_case{"off the grid", 80, false, false, false, KVJIT_STATE_HANDOVER, 1, 1, 0, 0},
	flowing_case{"behind the playout point", -160, false, false, false, KVJIT_STATE_FLOWING, 1,
		     0, 1, 0},
	flowing_case{"499 quanta ahead", 499 * 160, false, false, false, KVJIT_STATE_FLOWING, 500,
		     0, 0, 0},
	flowing_case{"500 quanta ahead", 500 * 160, false, false, false, KVJIT_STATE_HANDOVER, 1, 1,
		     0, 0},
	flowing_case{"another SSRC", 160, true, false, false, KVJIT_STATE_HANDOVER, 1, 1, 0, 0},
	flowing_case{"marker, handover on marker", 160, false, true, true, KVJIT_STATE_HANDOVER, 1,
		     1, 0, 1},
	flowing_case{"marker, ignored", 160, false, true, false, KVJIT_STATE_FLOWING, 2, 0, 0, 0},
};

TEST_F(KvjitInput, FlowingBufferJudgesEachPacket)
{
	for (const flowing_case &c : flowing_cases) {
		SCOPED_TRACE(c.what);
		evik_kvjit_config_set_handover_on_marker(cfg_, c.handover_on_marker);
		make(8, 20);
		put(T);
		put(T + tq);
		ASSERT_EQ(T, tick());
		const uint32_t H = T + tq;
		ASSERT_EQ(H, rsb().head_ts);

		put(uint32_t(H + c.offset), c.new_ssrc ? ssrc_b : ssrc_a, c.marker);
		EXPECT_EQ(c.state, jb_->state);
		EXPECT_EQ(c.depth, wsb().depth);
		EXPECT_EQ(c.handover_in, stats().handover_in);
		EXPECT_EQ(c.too_old, stats().too_old);
		EXPECT_EQ(c.marker_resets, stats().marker_resets);
		if (c.state == KVJIT_STATE_HANDOVER) {
			EXPECT_NE(jb_->read_sb, jb_->write_sb);
			EXPECT_EQ(ts_list{H}, queued(rsb())) << "the old stream keeps playing";
		}
	}
}

/* One packet with a timestamp far ahead begins a handover; the stream goes
 * on where it was, far behind that packet, and takes the new sub-buffer over
 * instead of being dropped until the sender's clock would reach it. */
TEST_F(KvjitInput, ALoneFarFuturePacketDoesNotSilenceTheStream)
{
	start_flowing(T);
	put(T + 0x40000000u);
	ASSERT_EQ(KVJIT_STATE_HANDOVER, jb_->state);

	std::vector<std::optional<uint32_t>> played, want;
	for (uint32_t k = 2; k < 8; k++) {
		put(T + k * tq);
		played.push_back(tick());
		want.push_back(T + (k - 1) * tq);
	}
	EXPECT_EQ(want, played);
	EXPECT_EQ(KVJIT_STATE_FLOWING, jb_->state);
	EXPECT_EQ(1u, stats().handover_out);
	EXPECT_EQ(0u, stats().ho_underruns);
}

/* During a handover a late packet of the old stream is judged against the
 * new sub-buffer, so it starts that one again. */
TEST_F(KvjitInput, LateOldStreamPacketRestartsTheNewSubBuffer)
{
	start_flowing(T);
	put(T + 2 * tq);
	put(7000, ssrc_b);
	put(7000 + tq, ssrc_b);
	ASSERT_EQ(KVJIT_STATE_HANDOVER, jb_->state);
	put(T + 3 * tq);
	EXPECT_EQ(KVJIT_STATE_HANDOVER, jb_->state);
	EXPECT_EQ(ssrc_a, wsb().ssrc);
	EXPECT_EQ(ts_list{T + 3 * tq}, queued(wsb()));
	EXPECT_EQ((ts_list{T + tq, T + 2 * tq}), queued(rsb()));
}

/* The sub-buffer ran dry and the extension holds flow open with the playout
 * point at H; each row is one packet offered then, with handover on the
 * marker bit switched on. */
struct extension_case {
	const char *what;
	int64_t offset; /* from H, in timestamp units */
	bool new_ssrc;
	evik_kvjit_state state;
	uint32_t depth;
	uint32_t underruns;
	bool marked = false;
};

const std::array extension_cases{
	extension_case{"at the playout point", 0, false, KVJIT_STATE_FLOWING, 1, 0},
	extension_case{"two quanta on", 320, false, KVJIT_STATE_FLOWING, 3, 0},
	extension_case{"a quantum behind", -160, false, KVJIT_STATE_STARTING, 1, 1},
	extension_case{"off the grid", 40, false, KVJIT_STATE_STARTING, 1, 1},
	extension_case{"another SSRC", 0, true, KVJIT_STATE_STARTING, 1, 1},
	extension_case{"marked", 0, false, KVJIT_STATE_STARTING, 1, 1, true},
};

TEST_F(KvjitInput, PacketDuringAnUnderrunExtensionResumesOrRestarts)
{
	evik_kvjit_config_set_underrun_ext(cfg_, 3);
	evik_kvjit_config_set_handover_on_marker(cfg_, true);
	for (const extension_case &c : extension_cases) {
		SCOPED_TRACE(c.what);
		make(8, 20);
		start_flowing(T);
		tick();
		ASSERT_EQ(std::nullopt, tick());
		ASSERT_EQ(KVJIT_STATE_UNDERRUN_EXT, jb_->state);
		const uint32_t H = rsb().head_ts;
		ASSERT_EQ(T + 3 * tq, H);

		const uint32_t ts = uint32_t(H + c.offset);
		put(ts, c.new_ssrc ? ssrc_b : ssrc_a, c.marked);
		EXPECT_EQ(c.state, jb_->state);
		EXPECT_EQ(c.depth, wsb().depth);
		EXPECT_EQ(c.underruns, stats().underruns);
		EXPECT_EQ(c.marked ? 1u : 0u, stats().marker_resets);
		EXPECT_EQ(ts, queued(wsb()).back());
		if (c.state == KVJIT_STATE_FLOWING) {
			for (uint32_t k = 0; k + 1 < c.depth; k++)
				EXPECT_EQ(std::nullopt, tick());
			EXPECT_EQ(ts, tick()) << "plays at its own slot";
		}
	}
}

using KvjitOutput = kvjit_fixture;

TEST_F(KvjitOutput, PlaysTheStartFillThenRunsDry)
{
	put(T);
	put(T + tq);
	EXPECT_EQ(T, tick());
	EXPECT_EQ(KVJIT_STATE_FLOWING, jb_->state);
	EXPECT_EQ(T + tq, tick());
	EXPECT_EQ(std::nullopt, tick());
	EXPECT_EQ(KVJIT_STATE_EMPTY, jb_->state);
	EXPECT_EQ(2u, stats().output_pkt);
	EXPECT_EQ(0u, stats().underruns);
	put(T + 5 * tq);
	EXPECT_EQ(1u, stats().underruns);
	EXPECT_EQ(KVJIT_STATE_STARTING, jb_->state);
}

TEST_F(KvjitOutput, StartMinDeltaHoldsFlowUntilAWideEnoughGap)
{
	evik_kvjit_config_set_start_min_delta(cfg_, 40);
	apply();
	put(T);
	wait_ms(10);
	put(T + tq);
	EXPECT_EQ(2u, wsb().depth);
	EXPECT_EQ(std::nullopt, tick());
	EXPECT_EQ(KVJIT_STATE_STARTING, jb_->state);
	wait_ms(60);
	put(T + 2 * tq);
	EXPECT_EQ(T + tq, tick());
	EXPECT_EQ(KVJIT_STATE_FLOWING, jb_->state);
}

TEST_F(KvjitOutput, AHoleInTheStartFillPlaysAsAGap)
{
	evik_kvjit_config_set_buffer_depth(cfg_, 3, 4);
	apply();
	put(T);
	put(T + 2 * tq);
	EXPECT_EQ(T, tick());
	EXPECT_EQ(std::nullopt, tick());
	EXPECT_EQ(1u, stats().output_gaps);
	EXPECT_EQ(T + 2 * tq, tick());
	EXPECT_EQ(KVJIT_STATE_FLOWING, jb_->state);

	/* With a start fill of 2 the same packets trim to the later one alone. */
	evik_kvjit_config_set_buffer_depth(cfg_, 2, 4);
	make(8, 20);
	put(T);
	put(T + 2 * tq);
	EXPECT_EQ(ts_list{T + 2 * tq}, queued(wsb()));
	EXPECT_EQ(1u, wsb().depth);
	EXPECT_EQ(std::nullopt, tick());
}

/* Flowing with six quanta queued: thinning drops one in every seventeen while
 * the depth stays above the high-water mark of 4. */
TEST_F(KvjitOutput, ThinsAStandingQueueOneQuantumInSeventeen)
{
	uint32_t next = T;
	put(next);
	put(next += tq);
	ASSERT_EQ(T, tick());
	for (int i = 0; i < 5; i++)
		put(next += tq);
	ASSERT_EQ(6u, rsb().depth);

	EXPECT_EQ(T + 2 * tq, tick()) << "the head quantum is dropped, the next one played";
	EXPECT_EQ(1u, stats().thinning_drops);
	EXPECT_EQ(3u, stats().output_pkt);
	EXPECT_EQ(4u, rsb().depth);
	put(next += tq);
	uint32_t played = T + 2 * tq;
	for (int i = 0; i < 15; i++) {
		put(next += tq);
		EXPECT_EQ(played += tq, tick());
		EXPECT_EQ(1u, stats().thinning_drops) << "tick " << i;
	}
	put(next += tq);
	EXPECT_EQ(6u, rsb().depth);
	EXPECT_EQ(played + 2 * tq, tick());
	EXPECT_EQ(2u, stats().thinning_drops);
}

TEST_F(KvjitOutput, DoesNotThinAtTheHighWaterMark)
{
	start_flowing(T);
	for (uint32_t k = 2; k <= 4; k++)
		put(T + k * tq);
	ASSERT_EQ(4u, rsb().depth);
	EXPECT_EQ(T + tq, tick());
	EXPECT_EQ(0u, stats().thinning_drops);
}

TEST_F(KvjitOutput, ThinningIntervalTwoDropsOnEveryTick)
{
	evik_kvjit_config_set_thinning_int(cfg_, 2);
	apply();
	start_flowing(T);
	for (uint32_t k = 2; k < 12; k++)
		put(T + k * tq);
	/* Depth 11: ticks play T+2, T+4, T+6 ... until the depth is down to 4. */
	EXPECT_EQ(T + 2 * tq, tick());
	EXPECT_EQ(T + 4 * tq, tick());
	EXPECT_EQ(T + 6 * tq, tick());
	EXPECT_EQ(3u, stats().thinning_drops);
	EXPECT_EQ(5u, rsb().depth);
	EXPECT_EQ(T + 8 * tq, tick());
	EXPECT_EQ(T + 9 * tq, tick()) << "at depth 3 thinning stops";
	EXPECT_EQ(4u, stats().thinning_drops);
}

TEST_F(KvjitOutput, UnderrunExtensionBridgesOmittedQuanta)
{
	evik_kvjit_config_set_underrun_ext(cfg_, 3);
	for (bool packet_comes : {true, false}) {
		SCOPED_TRACE(packet_comes ? "a packet resumes flow" : "no packet comes");
		make(8, 20);
		start_flowing(T);
		tick();
		for (int k = 0; k < 3; k++)
			EXPECT_EQ(std::nullopt, tick());
		EXPECT_EQ(KVJIT_STATE_UNDERRUN_EXT, jb_->state);
		EXPECT_EQ(T + 5 * tq, rsb().head_ts);
		if (packet_comes) {
			put(T + 5 * tq);
			EXPECT_EQ(T + 5 * tq, tick());
			EXPECT_EQ(KVJIT_STATE_FLOWING, jb_->state);
		} else {
			EXPECT_EQ(std::nullopt, tick());
			EXPECT_EQ(KVJIT_STATE_EMPTY, jb_->state);
		}
		EXPECT_EQ(1u, stats().ext_starts);
		EXPECT_EQ(0u, stats().underruns);
	}
}

/* New settings apply from the next call, but an extension already running
 * keeps the length it began with. */
TEST_F(KvjitOutput, AnExtensionRunsOnUnderTheSettingsItBeganWith)
{
	evik_kvjit_config_set_underrun_ext(cfg_, 3);
	apply();
	start_flowing(T);
	EXPECT_EQ(T + tq, tick());
	EXPECT_EQ(std::nullopt, tick()) << "ran dry: the extension begins";
	evik_kvjit_config_set_underrun_ext(cfg_, 0);
	apply();
	EXPECT_EQ(std::nullopt, tick());
	EXPECT_EQ(std::nullopt, tick());
	EXPECT_EQ(KVJIT_STATE_UNDERRUN_EXT, jb_->state);
	put(T + 5 * tq);
	EXPECT_EQ(T + 5 * tq, tick());
	EXPECT_EQ(0u, stats().underruns);
}

TEST_F(KvjitOutput, HandoverPlaysOutTheOldStreamUntilTheNewOneIsReady)
{
	start_flowing(T);
	for (uint32_t k = 2; k < 8; k++)
		put(T + k * tq);
	put(7000, ssrc_b);
	ASSERT_EQ(KVJIT_STATE_HANDOVER, jb_->state);
	EXPECT_EQ(1u, stats().handover_in);

	/* Old stream depth 7, above the high-water mark: thinned while it plays. */
	EXPECT_EQ(T + 2 * tq, tick());
	EXPECT_EQ(1u, stats().thinning_drops);
	EXPECT_EQ(T + 3 * tq, tick());
	put(7000 + tq, ssrc_b);
	EXPECT_EQ(7000u, tick());
	EXPECT_EQ(KVJIT_STATE_FLOWING, jb_->state);
	EXPECT_EQ(1u, stats().handover_out);
	EXPECT_EQ(0u, queued(jb_->sb[!jb_->read_sb]).size()) << "the old stream was tossed";
	EXPECT_EQ(7000u + tq, tick());
	EXPECT_EQ(2u, root_.blocks()) << "jb, cfg and nothing else";
}

TEST_F(KvjitOutput, HandoverWhoseOldStreamRunsDryFallsBackToStarting)
{
	start_flowing(T);
	put(7000, ssrc_b);
	EXPECT_EQ(T + tq, tick());
	EXPECT_EQ(std::nullopt, tick());
	EXPECT_EQ(KVJIT_STATE_STARTING, jb_->state);
	EXPECT_EQ(1u, stats().ho_underruns);
	put(7000 + tq, ssrc_b);
	EXPECT_EQ(7000u, tick());
	EXPECT_EQ(0u, stats().underruns);
	EXPECT_EQ(0u, stats().handover_out);
}

using KvjitAnalytics = kvjit_fixture;

TEST_F(KvjitAnalytics, FirstPacketStartsTheRecord)
{
	in(1000, T, ssrc_a);
	const evik_kvjit_rr_info want{ssrc_a, 1, 1000, 1000, 1, 0};
	EXPECT_EQ(0, memcmp(&want, &rr(), sizeof(want)));
	EXPECT_TRUE(evik_kvjit_rr_info_valid(jb_));
}

TEST_F(KvjitAnalytics, ExtendsTheSequenceNumberAcrossTheWrap)
{
	in(65535, T);
	in(0, T + tq);
	EXPECT_EQ(0x10000u, rr().max_seq_ext);
	EXPECT_EQ(65535u, rr().base_seq);
	EXPECT_EQ(2u, rr().expected_pkt);
	const evik_kvjit_stats &s = stats();
	EXPECT_EQ(0u,
		  s.seq_skips + s.seq_backwards + s.seq_repeats + s.intentional_gaps + s.ts_resets);
}

TEST_F(KvjitAnalytics, ReorderedAndRepeatedNumbersDoNotMoveTheHighest)
{
	in(10, T);
	in(12, T + 2 * tq);
	in(11, T + tq);
	EXPECT_EQ(1u, stats().seq_skips);
	EXPECT_EQ(1u, stats().seq_backwards);
	EXPECT_EQ(12u, rr().max_seq_ext);
	EXPECT_EQ(3u, rr().expected_pkt);
	EXPECT_EQ(3u, rr().rx_packets);
	in(11, T + tq);
	EXPECT_EQ(1u, stats().seq_repeats);
	EXPECT_EQ(4u, rr().rx_packets);
	EXPECT_GT(rr().rx_packets, rr().expected_pkt);
}

/* Sequence numbers of one SSRC, one packet per quantum, and the reception
 * record they leave: a jump of 3000 or more ahead, or of 100 or more back,
 * restarts the numbering once the next packet confirms it, and is no loss. */
struct jump_case {
	const char *what;
	std::vector<uint16_t> seqs;
	uint32_t base_seq, max_seq_ext, expected_pkt, rx_packets;
};

std::vector<uint16_t> run_of(uint16_t first, int n)
{
	std::vector<uint16_t> out;
	for (int i = 0; i < n; i++)
		out.push_back(uint16_t(first + i));
	return out;
}

std::vector<uint16_t> operator+(std::vector<uint16_t> a, const std::vector<uint16_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

const std::array jump_cases{
	jump_case{"20000 ahead, confirmed", run_of(1000, 10) + run_of(21010, 3), 21011, 21012, 12,
		  12},
	jump_case{"20000 back, confirmed", run_of(30000, 10) + run_of(10010, 3), 10011, 10012, 12,
		  12},
	jump_case{"a lone stray 10000 ahead", run_of(1000, 10) + run_of(11010, 1) + run_of(1010, 5),
		  1000, 1014, 15, 15},
	jump_case{"a loss before the jump stays counted",
		  run_of(1000, 5) + run_of(1006, 4) + run_of(21010, 2), 21011, 21011, 11, 10},
	jump_case{"2999 ahead is loss", {1000, 3999}, 1000, 3999, 3000, 2},
	jump_case{"3000 ahead waits for the next packet", {1000, 4000}, 1000, 1000, 1, 1},
	jump_case{"99 back is a late packet", {5000, 4901}, 5000, 5000, 1, 2},
	jump_case{"100 back waits for the next packet", {5000, 4900}, 5000, 5000, 1, 1},
	/* The restart begins a new numbering, whose wrap counts a cycle. */
	jump_case{
		"a restart just before the wrap", {1000, 65534, 65535, 0, 1}, 65535, 0x10001, 4, 4},
};

TEST_F(KvjitAnalytics, LargeSequenceJumpsRestartTheNumberingWithoutLoss)
{
	for (const jump_case &c : jump_cases) {
		SCOPED_TRACE(c.what);
		make(8, 20);
		for (size_t i = 0; i < c.seqs.size(); i++) {
			in(c.seqs[i], uint32_t(T + i * tq));
			wait_ms(20);
		}
		EXPECT_EQ(c.base_seq, rr().base_seq);
		EXPECT_EQ(c.max_seq_ext, rr().max_seq_ext);
		EXPECT_EQ(c.expected_pkt, rr().expected_pkt);
		EXPECT_EQ(c.rx_packets, rr().rx_packets);
		EXPECT_EQ(c.seqs.size(), stats().rx_packets) << "the jitter buffer counts them all";
	}
}

/* A stray leaves the sequence counts of the record as they were (its
 * arrival still enters the jitter), and the stream goes on from its own
 * numbering. */
TEST_F(KvjitAnalytics, AStrayPacketChangesNoSequenceCount)
{
	for (uint16_t k = 0; k < 10; k++)
		in(uint16_t(1000 + k), T + k * tq);
	const evik_kvjit_rr_info before = rr();
	in(11010, T + 10 * tq);
	EXPECT_EQ(before.base_seq, rr().base_seq);
	EXPECT_EQ(before.max_seq_ext, rr().max_seq_ext);
	EXPECT_EQ(before.expected_pkt, rr().expected_pkt);
	EXPECT_EQ(before.rx_packets, rr().rx_packets);
	in(1010, T + 11 * tq);
	EXPECT_EQ(1010u, rr().max_seq_ext);
	EXPECT_EQ(rr().expected_pkt, rr().rx_packets);
}

/* Sequence +1 with various timestamp steps. */
struct step_case {
	const char *what;
	uint32_t first_ts;
	int64_t ts_step;
	uint32_t intentional_gaps, ts_resets;
};

constexpr std::array step_cases{
	step_case{"one quantum", T, 160, 0, 0},
	step_case{"three quanta", T, 480, 1, 0},
	step_case{"zero", T, 0, 0, 1},
	step_case{"one quantum back", T, -160, 0, 1},
	step_case{"one and a half quanta", T, 240, 0, 1},
	step_case{"across the timestamp wrap", 0xffffffc0u, 160, 0, 0},
};

TEST_F(KvjitAnalytics, ClassifiesTheTimestampStepOfTheNextNumber)
{
	for (const step_case &c : step_cases) {
		SCOPED_TRACE(c.what);
		make(8, 20);
		in(500, c.first_ts);
		in(501, uint32_t(c.first_ts + c.ts_step));
		EXPECT_EQ(c.intentional_gaps, stats().intentional_gaps);
		EXPECT_EQ(c.ts_resets, stats().ts_resets);
		EXPECT_EQ(0u, stats().seq_skips);
	}
}

TEST_F(KvjitAnalytics, ArrivalGapsOfAnHourOrMoreCountAsAnHour)
{
	in(1, T);
	wait_ms(2 * 3600 * 1000);
	in(2, T + tq);
	EXPECT_EQ(3600u * 8000u, jb_->last_arrival_delta);
	wait_ms(1500);
	in(3, T + 2 * tq);
	EXPECT_EQ(12000u, jb_->last_arrival_delta);
	wait_ms(3600 * 1000 + 500);
	in(4, T + 3 * tq);
	EXPECT_EQ(3600u * 8000u, jb_->last_arrival_delta) << "an hour and a half second";
}

TEST_F(KvjitAnalytics, JitterFollowsTheTransitTimeDifference)
{
	in(1, T);
	wait_ms(30);
	in(2, T + tq);
	EXPECT_EQ(80u, rr().jitter_accum) << "D = 240 - 160";
	EXPECT_EQ(80u, stats().jitter_max);
	wait_ms(20);
	in(3, T + 2 * tq);
	EXPECT_EQ(80u - 5u, rr().jitter_accum);

	/* A new SSRC restarts the estimate; the largest difference stays. */
	in(9, 4000, ssrc_b);
	EXPECT_EQ(1u, stats().ssrc_changes);
	EXPECT_EQ(0u, rr().jitter_accum);
	EXPECT_EQ(ssrc_b, rr().ssrc);
	EXPECT_EQ(80u, stats().jitter_max);
}

/* Timestamp steps beyond an hour are clamped before the difference is
 * formed; the limit is wider than 32 signed bits above 596 kHz. */
struct clamp_case {
	const char *what;
	uint16_t khz;
	int64_t ts_step; /* with an arrival gap of one quantum */
	uint32_t jitter_max;
};

constexpr std::array clamp_cases{
	clamp_case{"8 kHz, in step", 8, 160, 0},
	clamp_case{"8 kHz, two hours back", 8, -2LL * 3600 * 8000, 3600u * 8000 + 160},
	clamp_case{"8 kHz, half a wrap ahead", 8, 0x7fffffff, 3600u * 8000 - 160},
	clamp_case{"1000 kHz, in step", 1000, 20000, 0},
	clamp_case{"1000 kHz, half a wrap ahead", 1000, 0x7fffffff, 0x7fffffffu - 20000},
	/* 15 ns per unit stands for 15.26, so the measured gap runs 1.7 % long. */
	clamp_case{"65535 kHz, in step", 65535, 20 * 65535, 1333333 - 20 * 65535},
};

TEST_F(KvjitAnalytics, ClampsTimestampStepsInWideArithmetic)
{
	for (const clamp_case &c : clamp_cases) {
		SCOPED_TRACE(c.what);
		make(c.khz, 20);
		in(1, T);
		wait_ms(20);
		in(2, uint32_t(T + c.ts_step));
		EXPECT_EQ(c.jitter_max, stats().jitter_max);
	}
}

/* Packets the receiver keeps out of the buffer, such as telephone events,
 * noted in the reception record instead of queued. */
class KvjitNote : public kvjit_fixture {
protected:
	int note(uint16_t seq, uint32_t ts, uint32_t ssrc = ssrc_a)
	{
		msgb *msg = evik_test::rtp_packet(root_, {seq, ts, ssrc});
		const int rc = evik_kvjit_note_rx(jb_, msg);
		msgb_free(msg);
		EXPECT_TRUE(evik_test::invariants_hold(*jb_)) << "after noting " << seq;
		return rc;
	}
};

/* Media 1000 and 1001, then an event of five packets that all carry its
 * start timestamp, one per quantum, then media again at the timestamp it
 * would have had: nothing is lost, the event's timestamps give no jitter,
 * and the buffer's own counts know only the three media packets. */
TEST_F(KvjitNote, EventPacketsBetweenMediaAreNoLossAndNoJitter)
{
	in(1000, T);
	wait_ms(20);
	in(1001, T + tq);
	for (uint16_t k = 0; k < 5; k++) {
		wait_ms(20);
		EXPECT_EQ(0, note(uint16_t(1002 + k), T + 2 * tq));
	}
	wait_ms(20);
	in(1007, T + 7 * tq);

	EXPECT_EQ(8u, rr().expected_pkt);
	EXPECT_EQ(8u, rr().rx_packets);
	EXPECT_EQ(1007u, rr().max_seq_ext);
	EXPECT_EQ(0u, rr().jitter_accum);
	EXPECT_EQ(0u, stats().jitter_max);
	EXPECT_EQ(0u, stats().seq_skips) << "media resumed after the last noted number";
	EXPECT_EQ(1u, stats().intentional_gaps) << "its timestamp moved on by whole quanta";
	EXPECT_EQ(3u, stats().rx_packets);
	EXPECT_EQ(3u, acct().received);

	/* What is no RTP is refused and changes nothing. */
	const evik_kvjit_rr_info before = rr();
	msgb *junk = msgb_alloc_c(root_, 16, "junk");
	msgb_put(junk, 3)[0] = 0x80;
	EXPECT_EQ(-EINVAL, evik_kvjit_note_rx(jb_, junk));
	msgb_free(junk);
	EXPECT_EQ(0, memcmp(&before, &rr(), sizeof(before)));
}

/* One packet of a run and how it reaches the buffer. */
struct noted_pkt {
	uint16_t seq;
	uint32_t ssrc;
	bool noted;
};

/* The reception record a run leaves. */
struct record_want {
	uint32_t ssrc, base_seq, max_seq_ext, expected_pkt, rx_packets, ssrc_changes;
};

/* A run of packets, one per quantum, with some of them noted, and the
 * record it leaves, which is the same as when every packet is queued. */
struct note_case {
	const char *what;
	record_want want;
	std::vector<noted_pkt> pkts;
};

constexpr uint32_t note_a = 0x11223344, note_b = 0x55667788;
constexpr bool noted = true, queued_pkt = false;

const std::array note_cases{
	note_case{"a noted packet of another SSRC starts the record afresh",
		  {note_b, 5000, 5001, 2, 2, 1},
		  {{1000, note_a, queued_pkt},
		   {1001, note_a, queued_pkt},
		   {5000, note_b, noted},
		   {5001, note_b, queued_pkt}}},
	note_case{"the first packet after create may be a noted one",
		  {note_a, 1000, 1001, 2, 2, 0},
		  {{1000, note_a, noted}, {1001, note_a, queued_pkt}}},
	note_case{"a noted packet confirms a restart of the numbering",
		  {note_a, 21011, 21011, 3, 3, 0},
		  {{1000, note_a, queued_pkt},
		   {1001, note_a, queued_pkt},
		   {21010, note_a, queued_pkt},
		   {21011, note_a, noted}}},
	note_case{"a noted packet begins a restart that a queued one confirms",
		  {note_a, 21011, 21011, 3, 3, 0},
		  {{1000, note_a, queued_pkt},
		   {1001, note_a, queued_pkt},
		   {21010, note_a, noted},
		   {21011, note_a, queued_pkt}}},
	note_case{"a lone noted stray changes no count",
		  {note_a, 1000, 1001, 2, 2, 0},
		  {{1000, note_a, queued_pkt}, {11000, note_a, noted}, {1001, note_a, queued_pkt}}},
	note_case{"a late noted packet fills its number",
		  {note_a, 1000, 1002, 3, 3, 0},
		  {{1000, note_a, queued_pkt}, {1002, note_a, queued_pkt}, {1001, note_a, noted}}},
	note_case{"noted packets across the wrap",
		  {note_a, 65534, 0x10001, 4, 4, 0},
		  {{65534, note_a, queued_pkt},
		   {65535, note_a, noted},
		   {0, note_a, noted},
		   {1, note_a, queued_pkt}}},
};

TEST_F(KvjitNote, FollowsSsrcAndRestartsAsForQueuedPackets)
{
	for (const note_case &c : note_cases) {
		for (const bool with_notes : {false, true}) {
			SCOPED_TRACE(std::string(c.what) + (with_notes ? ", noted" : ", queued"));
			make(8, 20);
			for (size_t i = 0; i < c.pkts.size(); i++) {
				const noted_pkt &p = c.pkts[i];
				const auto ts = uint32_t(T + i * tq);
				if (with_notes && p.noted)
					EXPECT_EQ(0, note(p.seq, ts, p.ssrc));
				else
					in(p.seq, ts, p.ssrc);
				wait_ms(20);
			}
			EXPECT_TRUE(evik_kvjit_rr_info_valid(jb_));
			EXPECT_EQ(c.want.ssrc, rr().ssrc);
			EXPECT_EQ(c.want.base_seq, rr().base_seq);
			EXPECT_EQ(c.want.max_seq_ext, rr().max_seq_ext);
			EXPECT_EQ(c.want.expected_pkt, rr().expected_pkt);
			EXPECT_EQ(c.want.rx_packets, rr().rx_packets);
			EXPECT_EQ(c.want.ssrc_changes, stats().ssrc_changes);
		}
	}
}

/* A stream that starts just before the timestamp and sequence-number wrap
 * and crosses both while starting, flowing, reordered and handed over. */
TEST_F(KvjitInstance, StreamCrossesTheTimestampAndSequenceWrap)
{
	const uint32_t t0 = 0u - 3 * tq; /* three quanta before the wrap */
	uint16_t seq = 65533;
	auto at = [&](int k) { return uint32_t(t0 + uint32_t(k) * tq); };
	auto send = [&](int k, uint32_t ssrc = ssrc_a) { in(uint16_t(seq + k), at(k), ssrc); };

	/* Start: 0 and 2 first, then 1 late: the queue stays in slot order. */
	evik_kvjit_config_set_buffer_depth(cfg_, 3, 10);
	apply();
	send(0);
	send(2);
	send(1);
	EXPECT_EQ((ts_list{at(0), at(1), at(2)}), queued(wsb()));
	EXPECT_EQ(at(0), tick());

	/* Flow across the wrap, with 4 and 5 swapped and 7 lost. */
	send(3);
	send(5);
	send(4);
	send(6);
	send(8);
	EXPECT_EQ((ts_list{at(1), at(2), at(3), at(4), at(5), at(6), at(8)}), queued(rsb()));
	for (int k = 1; k <= 6; k++)
		EXPECT_EQ(at(k), tick()) << k;
	EXPECT_EQ(std::nullopt, tick()) << "7 was lost";
	EXPECT_EQ(1u, stats().output_gaps);
	EXPECT_EQ(0u, stats().too_old + stats().handover_in + stats().duplicate_ts);

	/* Handover to a stream that also starts across the wrap. */
	const uint32_t u0 = 0u - tq;
	in(65535, u0, ssrc_b);
	EXPECT_EQ(KVJIT_STATE_HANDOVER, jb_->state);
	EXPECT_EQ(at(8), tick()) << "the old stream plays out while the new one fills";
	in(1, u0 + 2 * tq, ssrc_b);
	in(0, u0 + tq, ssrc_b);
	EXPECT_EQ(u0, tick());
	EXPECT_EQ(1u, stats().handover_out);
	EXPECT_EQ(u0 + tq, tick());
	EXPECT_EQ(u0 + 2 * tq, tick());

	EXPECT_EQ(ssrc_b, rr().ssrc);
	EXPECT_EQ(0x10001u, rr().max_seq_ext);
	EXPECT_EQ(3u, rr().expected_pkt);
	EXPECT_EQ(1u, stats().ssrc_changes);
}

} // namespace
