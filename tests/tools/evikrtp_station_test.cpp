/* Two stations of the program in one process, A sending straight to B over
 * loopback, on the simulated clock and the real event loop: B's playout
 * tells played quanta from holes in the stream and from ticks with no stream
 * at all, and its recording holds silence exactly where nothing played. */
#include <gtest/gtest.h>
#include <poll.h>

#include <evikworks/core/loop.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/kvrtp.h>

#include "tests/support/sim_clock.hpp"
#include "tests/support/talloc_root.hpp"
#include "tests/tools/evikrtp_stations.hpp"
#include "tests/tools/evikrtp_support.hpp"
#include "tools/evik-rtp/call_loop.hpp"
#include "tools/evik-rtp/station.hpp"

namespace {

using namespace evik::rtptool;
using evikrtp_test::deliver;
using evikrtp_test::loopback_any_port;
using evikrtp_test::pair_up;

/* A tone with one quantum left out: A skips it, as for silence. */
class tone_with_a_hole : public media_source {
public:
	explicit tone_with_a_hole(unsigned int hole) : hole_(hole), tone_(1000, 0.5, 8000) {}
	bool next(std::span<int16_t> quantum) override
	{
		tone_.fill(quantum);
		return count_++ != hole_;
	}
	std::string describe() const override { return "tone with a hole"; }

private:
	unsigned int hole_;
	unsigned int count_ = 0;
	tone_generator tone_;
};

TEST(Station, PlayoutCountsHolesApartFromSilence)
{
	evik_test::sim_clock clock;
	evik_test::talloc_root root;
	evikrtp_test::scratch_dir dir;
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root.get()); /* start at 2 quanta */
	{
		station_setup sa;
		sa.sr_interval = 0;
		station_setup sb;
		sb.kvjit = cfg;
		station a(root.get(), sa), b(root.get(), sb);
		pair_up(a, b);
		a.set_source(std::make_unique<tone_with_a_hole>(4));
		b.record_to(dir.file("b.wav"));

		/* A sends quanta 0-9 (4 skipped) at t = 0, 20, ...; B ticks 10 ms
		 * after each and twice more after A has stopped. */
		for (int k = 0; k < 12; k++) {
			if (k < 10)
				a.tick();
			deliver(a, b);
			clock.advance_ms(10);
			b.tick();
			clock.advance_ms(10);
		}
		b.finish();

		const playout_counts &p = b.playout();
		EXPECT_EQ(12u, p.ticks);
		EXPECT_EQ(9u, p.played);
		EXPECT_EQ(1u, p.gaps) << "quantum 4 is a hole in a playing stream";
		EXPECT_EQ(2u, p.empty) << "filling up before, run dry after";
		EXPECT_EQ(0u, p.undecodable);
		const evik_kvjit_stats *js =
			evik_kvjit_get_stats(evik_kvrtp_get_kvjit(b.endpoint()));
		EXPECT_EQ(1u, js->intentional_gaps);
		EXPECT_EQ(1u, js->output_gaps);
		EXPECT_EQ(9u, evik_kvrtp_get_stats(a.endpoint())->tx_rtp_pkt);
	}
	evik_kvjit_config_free(cfg);

	const std::vector<int16_t> heard = read_audio_file(dir.file("b.wav"));
	ASSERT_EQ(12u * 160, heard.size());
	const auto block = [&](size_t i) { return std::span(heard).subspan(i * 160, 160); };
	for (size_t i = 0; i < 12; i++) {
		SCOPED_TRACE(i);
		const bool silent = i == 0 || i == 5 || i == 11;
		if (silent)
			EXPECT_EQ(0.0, evikrtp_test::rms(block(i)));
		else
			EXPECT_GT(evikrtp_test::rms(block(i)), 8000.0);
	}
}

/* What a tick skips before it plays and when the next one is due, for ticks
 * that come on time, a little late (caught up with), or after a stall
 * (skipped over, so that the tick plays the quantum of now and the next
 * follows it). */
TEST(QuantumPacer, CatchesUpWithLateTicksAndSkipsAStall)
{
	constexpr int64_t q = 20000000; /* 20 ms */
	const struct {
		const char *what;
		int64_t now; /* when the tick that was due at 0 ran */
		uint64_t missed;
		int64_t next; /* the next due time */
	} cases[] = {
		{"on time", 0, 0, q},
		{"half a quantum late", q / 2, 0, q},
		{"five quanta late: caught up with", 5 * q, 0, q},
		{"a little more than five", 5 * q + 1, 5, 6 * q},
		{"three seconds stopped", 3000000000, 150, 151 * q},
		{"three seconds and a bit", 3000000000 + q / 2, 150, 151 * q},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		quantum_pacer p(0, q);
		EXPECT_EQ(c.missed, p.skip_stall(c.now));
		p.next();
		EXPECT_EQ(c.next, p.due_ns());
	}
}

TEST(CallLoop, AStallNearTheEndKeepsTheCallsLength)
{
	evik_test::sim_clock clock;
	evik_test::talloc_root root;
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root.get());
	{
		station_setup sb;
		sb.kvjit = cfg;
		station b(root.get(), sb);
		b.bind(loopback_any_port());
		const auto run_due = [] {
			while (evik_select_main(1) > 0) {
			}
		};
		/* The first quantum is due at once. */
		call_loop loop(b, 20, 10, false);
		run_due();
		for (int k = 0; k < 7; k++) {
			clock.advance_ms(20);
			run_due();
		}
		EXPECT_EQ(8u, loop.quanta());
		clock.advance_ms(3000);
		run_due();
		clock.advance_ms(1000);
		run_due();
		EXPECT_EQ(10u, loop.quanta());
		EXPECT_EQ(10u, b.playout().ticks);
	}
	evik_kvjit_config_free(cfg);
}

/* A stops for 3 s between two passes of the loop (as under SIGSTOP or a
 * paused machine) and so does B. A resumes at the current time, its
 * timestamps advanced over the quanta it missed, instead of sending 150
 * packets back to back; B's playout skips the same quanta, so that A's next
 * packets play in their turn and its recording keeps the call's length. */
TEST(Station, AStallIsSkippedNotReplayed)
{
	evik_test::sim_clock clock;
	evik_test::talloc_root root;
	evikrtp_test::scratch_dir dir;
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root.get());
	size_t quanta = 0;
	{
		station_setup sa;
		sa.sr_interval = 0;
		station_setup sb;
		sb.kvjit = cfg;
		station a(root.get(), sa), b(root.get(), sb);
		pair_up(a, b);
		a.set_source(make_tone_source(1000));
		b.record_to(dir.file("b.wav"));

		/* A ticks on the 20 ms grid from 0, B 10 ms after it. */
		const auto run_due = [] {
			while (evik_select_main(1) > 0) {
			}
		};
		call_loop la(a, 20, 0, false);
		run_due();
		clock.advance_ms(10);
		call_loop lb(b, 20, 0, false);
		run_due();
		clock.advance_ms(10);
		const auto run_quanta = [&](int n) {
			for (int k = 0; k < n; k++) {
				run_due();
				deliver(a, b);
				clock.advance_ms(10);
				run_due();
				clock.advance_ms(10);
			}
		};
		const auto sent = [&] { return evik_kvrtp_get_stats(a.endpoint())->tx_rtp_pkt; };

		run_quanta(25);
		const uint32_t sent_before = sent(), played_before = b.playout().played;
		EXPECT_EQ(26u, sent_before);
		EXPECT_EQ(0u, b.playout().stalled);

		clock.advance_ms(3000);
		run_quanta(25);
		/* One tick at the current time, then one per quantum: no burst,
		 * and no packet for the quantum that was due when the stall
		 * began, which would go out 3 s late. */
		EXPECT_EQ(sent_before + 1 + 24, sent());
		EXPECT_EQ(la.quanta(), lb.quanta());
		/* The stall's 150 quanta less the one at the current time, which
		 * plays. */
		EXPECT_EQ(149u, b.playout().stalled);
		EXPECT_GE(b.playout().played - played_before, 22u);
		EXPECT_EQ(lb.quanta(), b.playout().ticks);
		quanta = lb.quanta();
		b.finish();
	}
	evik_kvjit_config_free(cfg);
	EXPECT_EQ(quanta * 160, read_audio_file(dir.file("b.wav")).size());
}

} // namespace
