/* Telephone events: the sender's packets for a digit string, the
 * receiver's digits from packet runs as a network delivers them, with end
 * copies, lost ends, late updates and digits back to back, and two stations
 * whose events share the media's sequence numbers. */
#include <gtest/gtest.h>

#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/kvrtp.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/sim_clock.hpp"
#include "tests/support/talloc_root.hpp"
#include "tests/tools/evikrtp_stations.hpp"
#include "tools/evik-rtp/station.hpp"
#include "tools/evik-rtp/telephone_event.hpp"

namespace {

using evik::rtptool::check_dtmf_digits;
using evik::rtptool::dtmf_digit;
using evik::rtptool::dtmf_receiver;
using evik::rtptool::dtmf_sender;
using evik::rtptool::event_payload;

/* "1" in 20 ms quanta at 8 kHz: four updates, the end three times, then a
 * pause of five quanta before "#". */
TEST(DtmfSender, SendsUpdatesThenTheEndThreeTimesThenPauses)
{
	const dtmf_sender s("1#", 50, 20, 8);
	EXPECT_FALSE(s.at(49));
	const struct {
		uint64_t q;
		bool first, end;
		uint8_t event;
		uint16_t duration;
	} rows[] = {
		{50, true, false, 1, 160},  {51, false, false, 1, 320}, {52, false, false, 1, 480},
		{53, false, false, 1, 640}, {54, false, true, 1, 800},  {55, false, true, 1, 800},
		{56, false, true, 1, 800},  {62, true, false, 11, 160}, {68, false, true, 11, 800},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.q);
		const auto step = s.at(row.q);
		ASSERT_TRUE(step);
		EXPECT_EQ(row.first, step->first);
		EXPECT_EQ(row.end, step->payload.end);
		EXPECT_EQ(row.event, step->payload.event);
		EXPECT_EQ(row.duration, step->payload.duration);
	}
	for (uint64_t q = 57; q < 62; q++)
		EXPECT_FALSE(s.at(q)) << q;
	EXPECT_FALSE(s.done(68));
	EXPECT_TRUE(s.done(74));
	EXPECT_FALSE(s.at(74));
}

/* 60 ms quanta: a digit takes two (120 ms), its end still goes three times. */
TEST(DtmfSender, RoundsADigitUpToWholeQuanta)
{
	const dtmf_sender s("5", 1, 60, 48);
	EXPECT_EQ(2880, s.at(1)->payload.duration);
	for (uint64_t q : {2u, 3u, 4u}) {
		EXPECT_TRUE(s.at(q)->payload.end) << q;
		EXPECT_EQ(5760, s.at(q)->payload.duration) << q;
	}
	EXPECT_FALSE(s.at(5));
}

struct packet {
	uint32_t ts;
	uint8_t event;
	bool end;
	uint16_t duration;
	double at_s;
};

TEST(DtmfReceiver, HearsEachDigitOnceWhateverTheNetworkDid)
{
	const struct {
		const char *what;
		std::vector<packet> packets;
		std::vector<dtmf_digit> digits;
	} rows[] = {
		{"updates, then the end three times",
		 {{1000, 1, false, 160, 1.0},
		  {1000, 1, false, 320, 1.02},
		  {1000, 1, true, 800, 1.08},
		  {1000, 1, true, 800, 1.1},
		  {1000, 1, true, 800, 1.12}},
		 {{'1', 1.0, 100}}},
		{"only the ends came",
		 {{1000, 11, true, 800, 2.0}, {1000, 11, true, 800, 2.02}},
		 {{'#', 2.0, 100}}},
		{"a late update after the end is passed over",
		 {{1000, 10, false, 160, 1.0},
		  {1000, 10, true, 800, 1.08},
		  {1000, 10, false, 640, 1.1}},
		 {{'*', 1.0, 100}}},
		{"the end lost: the next digit closes it as far as it went",
		 {{1000, 2, false, 160, 1.0},
		  {1000, 2, false, 480, 1.04},
		  {3000, 3, false, 160, 1.2},
		  {3000, 3, true, 800, 1.28}},
		 {{'2', 1.0, 60}, {'3', 1.2, 100}}},
		{"the same digit twice in a row, by its timestamp",
		 {{1000, 7, true, 800, 1.0}, {2600, 7, true, 800, 1.2}},
		 {{'7', 1.0, 100}, {'7', 1.2, 100}}},
		{"across the timestamp wrap, an event that is no digit",
		 {{0xffffff00u, 16, false, 160, 3.0}, {0xffffff00u, 16, true, 400, 3.04}},
		 {{'?', 3.0, 50}}},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		dtmf_receiver rx(8);
		for (const packet &p : row.packets) {
			event_payload e;
			e.event = p.event;
			e.end = p.end;
			e.duration = p.duration;
			rx.take(p.ts, e, p.at_s);
		}
		rx.finish();
		ASSERT_EQ(row.digits.size(), rx.heard().size());
		for (size_t i = 0; i < row.digits.size(); i++) {
			EXPECT_EQ(row.digits[i].digit, rx.heard()[i].digit);
			EXPECT_DOUBLE_EQ(row.digits[i].start_s, rx.heard()[i].start_s);
			EXPECT_DOUBLE_EQ(row.digits[i].duration_ms, rx.heard()[i].duration_ms);
		}
		EXPECT_EQ(row.packets.size(), rx.packets());
	}
}

TEST(DtmfDigits, TakesTheSixteenAndRefusesTheRest)
{
	EXPECT_EQ("", check_dtmf_digits("0123456789*#ABCDabcd"));
	EXPECT_NE("", check_dtmf_digits(""));
	EXPECT_EQ("option '--dtmf' takes 0-9, *, #, A-D, not 'x'", check_dtmf_digits("12x"));
	EXPECT_EQ("option '--dtmf' takes 0-9, *, #, A-D, not '?'", check_dtmf_digits("1\n"));
	uint8_t out[4];
	event_payload e;
	e.event = 11;
	e.end = true;
	e.volume = 10;
	e.duration = 800;
	evik::rtptool::write_event(e, out);
	const uint8_t want[4] = {11, 0x8a, 0x03, 0x20};
	EXPECT_EQ(0, memcmp(want, out, 4));
	const auto back = evik::rtptool::parse_event(out);
	ASSERT_TRUE(back);
	EXPECT_TRUE(back->end);
	EXPECT_EQ(800, back->duration);
	EXPECT_FALSE(evik::rtptool::parse_event(std::span(out).first(3)));
}

/* Two stations send a tone and digits to each other, A "1#" and B "5", and
 * each sends a receiver report every ten quanta. The event packets take
 * sequence numbers between the media packets and count among the packets
 * sent; neither the receiver's own record nor the reports it sends about
 * the peer's stream count them as lost, and the digits are heard. */
TEST(DtmfStations, EventsBetweenMediaAreNoLossInTheRecordOrTheReports)
{
	using evik::rtptool::station;
	using evik::rtptool::station_setup;
	evik_test::sim_clock clock;
	evik_test::talloc_root root;
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root.get());
	{
		station_setup sa;
		sa.kvjit = cfg;
		sa.sr_interval = 0;
		sa.rr_interval = 10;
		sa.dtmf_at_quantum = 5;
		station_setup sb = sa;
		sa.dtmf_digits = "1#";
		sb.dtmf_digits = "5";
		station a(root.get(), sa), b(root.get(), sb);
		evikrtp_test::pair_up(a, b);
		a.set_source(evik::rtptool::make_tone_source(600, 8000));
		b.set_source(evik::rtptool::make_tone_source(1000, 8000));
		for (int k = 0; k < 60; k++) {
			a.tick();
			b.tick();
			evikrtp_test::deliver(a, b);
			evikrtp_test::deliver(b, a);
			clock.advance_ms(20);
		}
		a.finish();
		b.finish();

		for (const auto &[self, peer, heard] : {std::tuple{&a, &b, std::string("5")},
							std::tuple{&b, &a, std::string("1#")}}) {
			SCOPED_TRACE(heard);
			std::string digits;
			for (const dtmf_digit &d : self->dtmf_heard())
				digits += d.digit;
			EXPECT_EQ(heard, digits);
			EXPECT_EQ(60u, evik_kvrtp_get_stats(peer->endpoint())->tx_rtp_pkt)
				<< "a packet each quantum, media or event";
			const evik_kvjit *jb = evik_kvrtp_get_kvjit(self->endpoint());
			const evik_kvjit_rr_info *rr = evik_kvjit_get_rr_info(jb);
			EXPECT_EQ(rr->expected_pkt, rr->rx_packets);
			EXPECT_EQ(0, evik::rtptool::loss_of(self->endpoint()).cumulative);
			EXPECT_TRUE(
				evik::tools::accounting_balanced(*evik_kvjit_get_accounting(jb)));
			/* What self's last report said about the peer's stream. */
			ASSERT_TRUE(evik_kvrtp_got_rtcp_rr(peer->endpoint()));
			EXPECT_EQ(0, evik_kvrtp_rr_lost_cumulative(peer->endpoint()));
		}
	}
	evik_kvjit_config_free(cfg);
}

} // namespace
