/* Where every packet handed to the jitter buffer goes: played, refused,
 * dropped by one of the buffer's rules, freed with a sub-buffer, or still
 * queued, so that what went in can be reconciled with what came out. The
 * fixture checks the identity after every call; these tests check that each
 * packet lands in the right place. */
#include <evikworks/core/msgb.h>
#include <evikworks/netif/kvjit.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "kvjit_support.hpp"

namespace {

using KvjitAccounting = evik_test::kvjit_fixture;

constexpr uint32_t T = 0x12345670;

std::string text(const evik_kvjit_accounting &a)
{
	std::ostringstream out;
	out << "received " << a.received << ", played " << a.played << ", bad " << a.bad
	    << ", too old " << a.too_old << ", duplicates " << a.duplicates << ", thinned "
	    << a.thinned << ", trimmed " << a.trimmed << ", flushed " << a.flushed << ", queued "
	    << a.queued;
	return out.str();
}

struct place_case {
	const char *what;
	std::function<void()> steps;
	evik_kvjit_accounting want; /* received, played, bad, too_old, duplicates,
				       thinned, trimmed, flushed, queued */
};

/* Each row drives a fresh instance with the default settings (start fill 2,
 * high-water mark 4) and sends its packets to one place. */
TEST_F(KvjitAccounting, EachPacketEndsInOnePlace)
{
	const std::array cases{
		place_case{"played",
			   [&] {
				   start_flowing(T);
				   tick();
			   },
			   {2, 2, 0, 0, 0, 0, 0, 0, 0}},
		place_case{"not RTP",
			   [&] {
				   msgb *junk = msgb_alloc_c(root_.get(), 172, "junk");
				   memset(msgb_put(junk, 20), 0x40, 20);
				   evik_kvjit_input(jb_, junk);
			   },
			   {1, 0, 1, 0, 0, 0, 0, 0, 0}},
		place_case{"behind the playout point",
			   [&] {
				   start_flowing(T);
				   put(T);
			   },
			   {3, 1, 0, 1, 0, 0, 0, 0, 1}},
		place_case{"behind the head of a starting sub-buffer",
			   [&] {
				   put(T);
				   put(T - tq);
			   },
			   {2, 0, 0, 1, 0, 0, 0, 0, 1}},
		place_case{"a duplicate",
			   [&] {
				   put(T);
				   put(T);
			   },
			   {2, 0, 0, 0, 1, 0, 0, 0, 1}},
		place_case{"trimmed to the start fill",
			   [&] {
				   for (uint32_t k = 0; k < 5; k++)
					   put(T + k * tq);
			   },
			   {5, 0, 0, 0, 0, 0, 3, 0, 2}},
		place_case{"thinned from a standing queue",
			   [&] {
				   for (uint32_t k = 0; k < 7; k++)
					   put(T + k * tq);
				   tick();
				   for (uint32_t k = 7; k < 12; k++)
					   put(T + k * tq);
				   tick(); /* depth 6: drops the head, plays the next */
			   },
			   {12, 2, 0, 0, 0, 1, 5, 0, 4}},
		place_case{"a thinned hole frees nothing",
			   [&] {
				   start_flowing(T);
				   tick();
				   for (uint32_t k = 3; k < 8; k++)
					   put(T + k * tq); /* T + 2 quanta is missing */
				   /* Depth 6: drops T + 2, the hole. */
				   tick();
			   },
			   {7, 3, 0, 0, 0, 0, 0, 0, 4}},
		place_case{"a new stream empties a starting sub-buffer",
			   [&] {
				   put(T);
				   put(T + tq);
				   put(9999, ssrc_b);
			   },
			   {3, 0, 0, 0, 0, 0, 0, 2, 1}},
		place_case{"the end of a handover frees the old stream",
			   [&] {
				   start_flowing(T);
				   put(T + 2 * tq);
				   put(7000, ssrc_b);
				   put(7000 + tq, ssrc_b);
				   tick(); /* the new stream takes over */
			   },
			   {5, 2, 0, 0, 0, 0, 0, 2, 1}},
		place_case{"reset",
			   [&] {
				   start_flowing(T);
				   put(T + 2 * tq);
				   put(7000, ssrc_b);
				   evik_kvjit_reset(jb_);
			   },
			   {4, 1, 0, 0, 0, 0, 0, 3, 0}},
	};
	for (const place_case &c : cases) {
		SCOPED_TRACE(c.what);
		make(8, 20);
		c.steps();
		EXPECT_EQ(text(c.want), text(acct()));
		EXPECT_EQ(root_.blocks(), 2u + acct().queued) << "jb, cfg and the queued packets";
	}
}

/* Bursts of five packets every five ticks: each burst starts the buffer
 * afresh, the start fill keeps two of the five and the three older ones
 * are trimmed. Nothing counts them as lost, but the accounting does. */
TEST_F(KvjitAccounting, BurstsThatAreTrimmedWhileStartingAreCounted)
{
	uint32_t next = T;
	for (int burst = 0; burst < 100; burst++) {
		for (int k = 0; k < 5; k++) {
			put(next);
			next += tq;
		}
		for (int k = 0; k < 5; k++) {
			tick();
			wait_ms(20);
		}
	}
	const evik_kvjit_stats &st = stats();
	EXPECT_EQ(0u, st.too_old + st.duplicate_ts + st.thinning_drops + st.output_gaps);
	EXPECT_EQ(text({500, 200, 0, 0, 0, 0, 300, 0, 0}), text(acct()));
	EXPECT_EQ(2u, root_.blocks());
}

/* The accounting lives in the instance: a pointer taken once shows every
 * later change, and a reset neither clears it nor loses the packets freed. */
TEST_F(KvjitAccounting, IsALiveViewThatResetDoesNotClear)
{
	const evik_kvjit_accounting *a = evik_kvjit_get_accounting(jb_);
	start_flowing(T);
	put(T + 2 * tq);
	evik_kvjit_reset(jb_);
	put(T + 3 * tq);
	EXPECT_EQ(text({4, 1, 0, 0, 0, 0, 0, 2, 1}), text(*a));
}

} // namespace
