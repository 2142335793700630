/* What a listener would have met of a captured call: streams written with
 * known arrival patterns, played by the tool through the default jitter
 * buffer (depth 2: each packet on time plays on the tick after the one it
 * arrived before), whose added delay, missed packets and clock skew are
 * derived by hand. */
#include <netinet/in.h>
#include <pcap/dlt.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quality.hpp"
#include "tools/common/g711.hpp"
#include "tools/common/text.hpp"
#include "tools/common/wav.hpp"
#include "tools/pcap_frames.hpp"
#include "tools/pcap_run.hpp"
#include "wav_out.hpp"

namespace {

using pcap_test::frame;
using pcap_test::lines_of;
using pcap_test::run_tool;
using pcap_test::temp_file;
using bytes_t = pcap_test::bytes;

/* One packet of a 20 ms, 8 kHz stream: its number and capture time in µs. */
struct arrival {
	int64_t us;
	uint16_t seq;
};

constexpr uint16_t seq0 = 65530; /* the numbers cross their wrap */
constexpr uint32_t ts0 = 0x7ffff000;

timeval at_us(int64_t us)
{
	return timeval{time_t(1700000000 + us / 1000000), suseconds_t(us % 1000000)};
}

/* The stream's frames, and after them (in time order) any others given. */
void write_stream(const temp_file &cap, const std::vector<arrival> &stream,
		  std::vector<frame> others = {})
{
	std::vector<frame> frames;
	for (const arrival &a : stream) {
		pcap_test::ip_packet p;
		p.dport = 5004;
		const uint16_t k = uint16_t(a.seq - seq0);
		p.payload = pcap_test::rtp(a.seq, ts0 + 160u * k);
		frames.push_back({at_us(a.us), pcap_test::ethernet(p.build())});
	}
	frames.insert(frames.end(), others.begin(), others.end());
	std::stable_sort(frames.begin(), frames.end(),
			 [](const frame &a, const frame &b) { return timercmp(&a.ts, &b.ts, <); });
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, frames);
}

std::vector<arrival> steady_stream(int packets)
{
	std::vector<arrival> s;
	for (int k = 0; k < packets; k++)
		s.push_back({20000 * k, uint16_t(seq0 + k)});
	return s;
}

/* The number after "\"key\": " in a JSON line, or NaN. */
double json_real(const std::string &line, const std::string &key)
{
	const std::string k = "\"" + key + "\": ";
	const size_t at = line.find(k);
	return at == std::string::npos ? NAN : std::strtod(line.c_str() + at + k.size(), nullptr);
}

std::string report_of(const temp_file &cap, std::vector<std::string> extra = {})
{
	std::vector<std::string> args = {"--jitter-buffer", "--json"};
	args.insert(args.end(), extra.begin(), extra.end());
	args.push_back(cap.path());
	const auto r = run_tool(args);
	EXPECT_EQ(0, r.status) << r.err;
	const auto lines = lines_of(r.out);
	return lines.empty() ? std::string() : lines.back();
}

/* Packets on time wait one tick, 20 ms; one 10 ms early waits 30, one 5 ms
 * early 25. Of 20 delays, 18 of 20, 25 and 30 ms: mean 20.75, the 19th
 * smallest (95th percentile by nearest rank) 25, max 30. Nothing missed. */
TEST(PcapListener, AddedDelayOfEarlyPackets)
{
	temp_file cap(".pcap");
	std::vector<arrival> s;
	for (int k = 0; k < 20; k++)
		s.push_back({20000 * k - (k == 5 ? 10000 : k == 9 ? 5000 : 0), uint16_t(seq0 + k)});
	write_stream(cap, s);
	const std::string rep = report_of(cap);
	const std::string delay = rep.substr(rep.find("\"added_delay_ms\""));
	EXPECT_DOUBLE_EQ(20.75, json_real(delay, "mean")) << rep;
	EXPECT_DOUBLE_EQ(25.0, json_real(delay, "p95"));
	EXPECT_DOUBLE_EQ(30.0, json_real(delay, "max"));
	EXPECT_DOUBLE_EQ(0, json_real(rep, "effective_loss_pct"));
	EXPECT_DOUBLE_EQ(0, json_real(rep, "longest_gap_run"));
}

/* Of 20 packets, 3, 4 and 5 are lost (the buffer runs dry and starts
 * again), 8 is lost and 12 comes after 16 has played: 5 missed in runs of
 * 3, 1 and 1, 25 % of the 20. */
TEST(PcapListener, LostAndLatePacketsAreMissedInRuns)
{
	temp_file cap(".pcap");
	std::vector<arrival> s;
	for (int k = 0; k < 20; k++) {
		if ((k >= 3 && k <= 5) || k == 8 || k == 12)
			continue;
		s.push_back({20000 * k, uint16_t(seq0 + k)});
		if (k == 17)
			s.push_back({20000 * k + 1000, uint16_t(seq0 + 12)});
	}
	write_stream(cap, s);
	const std::string rep = report_of(cap);
	EXPECT_EQ(5, json_real(rep, "effective_loss")) << rep;
	EXPECT_DOUBLE_EQ(25.0, json_real(rep, "effective_loss_pct"));
	EXPECT_EQ(3, json_real(rep, "longest_gap_run"));
	EXPECT_EQ(15, json_real(rep, "played"));
	/* p = 3 runs / 15 played, q = 3 runs / 5 missed: BurstR 1 / 0.8. */
	EXPECT_DOUBLE_EQ(1.25, json_real(rep, "burst_r"));
}

/* A sender whose clock runs 1 % fast stamps 20 ms of media every 20/1.01 ms;
 * one 1 % slow every 20/0.99 ms. The capture's microseconds round the
 * times, which moves the fit by far less than a ppm over 400 packets. */
TEST(PcapListener, ClockSkewOfASenderOnePercentOff)
{
	struct row {
		const char *what;
		double rate;
		double ppm;
	};
	constexpr row rows[] = {
		{"1 % fast", 1.01, 10000},
		{"1 % slow", 0.99, -10000},
		{"exact", 1.0, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		temp_file cap(".pcap");
		std::vector<arrival> s;
		for (int k = 0; k < 400; k++)
			s.push_back({std::llround(20000.0 * k / r.rate), uint16_t(seq0 + k)});
		write_stream(cap, s);
		EXPECT_NEAR(r.ppm, json_real(report_of(cap), "skew_ppm"), 1.0);
	}
}

/* Hand-computed scores: R = 93.2 - Id - Ie,eff with Id = 0.024 d (+ 0.11
 * (d - 177.3) beyond the bend) and Ie,eff = 95 Ppl / (Ppl / BurstR + Bpl)
 * for G.711; MOS = 1 + 0.035 R + 7e-6 R (R - 60) (100 - R). */
TEST(PcapQualityScore, EmodelOfDelayAndLoss)
{
	struct row {
		const char *what;
		evik::pcap::emodel_inputs in;
		double id, ie_eff, r, mos;
	};
	const row rows[] = {
		{"no delay, no loss", {0, 0, 1, 0, 4.3}, 0, 0, 93.2, 4.409286},
		/* 0.024 * 177.3 */
		{"at the bend", {177.3, 0, 1, 0, 4.3}, 4.2552, 0, 88.9448, 4.312298},
		/* 0.024 * 277.3 + 0.11 * 100 */
		{"100 ms past the bend", {277.3, 0, 1, 0, 4.3}, 17.6552, 0, 75.5448, 3.845097},
		/* 95 * 5 / (5 + 4.3) */
		{"5 % random loss", {40, 5, 1, 0, 4.3}, 0.96, 51.075269, 41.164731, 2.121441},
		/* 95 * 5 / (5 / 2 + 25.1) */
		{"5 % in bursts, concealed",
		 {40, 5, 2, 0, 25.1},
		 0.96,
		 17.210145,
		 75.029855,
		 3.823155},
		/* 93.2 - 60.897 - 91.083 is below 0: R is held at 0, MOS at 1 */
		{"all lost, 600 ms", {600, 100, 1, 0, 4.3}, 60.897, 91.083413, 0, 1},
		/* BurstR below 1 counts as random */
		{"burstiness below random",
		 {40, 5, 0.5, 0, 4.3},
		 0.96,
		 51.075269,
		 41.164731,
		 2.121441},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const evik::pcap::emodel_score s = evik::pcap::emodel(r.in);
		EXPECT_NEAR(r.id, s.id, 1e-6);
		EXPECT_NEAR(r.ie_eff, s.ie_eff, 1e-6);
		EXPECT_NEAR(r.r, s.r, 1e-6);
		EXPECT_NEAR(r.mos, s.mos, 1e-6);
	}
	EXPECT_EQ(4.5, evik::pcap::mos_of(100));
	EXPECT_EQ(1.0, evik::pcap::mos_of(-3));
	/* 1 + 0.035 * 3 + 7e-6 * 3 * (-57) * 97 = 0.9889: held at 1 */
	EXPECT_EQ(1.0, evik::pcap::mos_of(3));
	EXPECT_NEAR(1.0 + 0.035 * 10 + 7e-6 * 10 * -50 * 90, evik::pcap::mos_of(10), 1e-12);
}

/* BurstR = 1 / (p + q), p = runs / played, q = runs / missed: ten single
 * losses among 90 played are about random (0.9, held at 1); the same ten
 * in two runs of five are bursty, 1 / (2/90 + 2/10) = 4.5. */
TEST(PcapQualityScore, BurstRatioFromTheLossRuns)
{
	EXPECT_EQ(1.0, evik::pcap::burst_ratio(90, 10, 10));
	EXPECT_NEAR(4.5, evik::pcap::burst_ratio(90, 10, 2), 1e-9);
	EXPECT_EQ(1.0, evik::pcap::burst_ratio(90, 0, 0));
	EXPECT_EQ(1.0, evik::pcap::burst_ratio(0, 10, 1));
}

bytes_t sender_report(uint32_t ssrc, uint32_t ntp_msw, uint32_t ntp_lsw)
{
	bytes_t b = {0x80, 200, 0, 6};
	for (const uint32_t w : {ssrc, ntp_msw, ntp_lsw, 0u, 0u, 0u})
		pcap_test::put32(b, w);
	return b;
}

bytes_t receiver_report(uint32_t ssrc, uint32_t about, uint32_t lsr, uint32_t dlsr)
{
	bytes_t b = {0x81, 201, 0, 7};
	for (const uint32_t w : {ssrc, about, 0u, 0u, 0u, lsr, dlsr})
		pcap_test::put32(b, w);
	return b;
}

frame rtcp_frame(int64_t us, const bytes_t &payload, bool from_sender)
{
	pcap_test::ip_packet p;
	if (!from_sender) {
		std::swap(p.src, p.dst);
		p.sport = 5005;
		p.dport = 4001;
	} else {
		p.sport = 4001;
		p.dport = 5005;
	}
	p.payload = payload;
	return {at_us(us), pcap_test::ethernet(p.build())};
}

/* The sender's report passes at 100 ms and the peer's answer, held 62.5 ms
 * (DLSR 4096), at 180 ms: 17.5 ms from here to the peer. The peer's report
 * at 200 ms is answered at 250 ms, held 31.25 ms: 18.75 ms to the sender.
 * Round trip 36.25 ms, half of it the network delay in the score; the
 * buffer adds 20 ms and the packets are 20 ms: d = 58.125 ms, Id = 1.395,
 * R = 91.805. --network-delay-ms overrides the estimate, --plc the Bpl. */
TEST(PcapQualityScore, NetworkDelayFromTheRtcpRoundTripOrTheOption)
{
	temp_file cap(".pcap");
	const uint32_t a = 0x11223344, b = 0xbbbb0001;
	write_stream(cap, steady_stream(20),
		     {rtcp_frame(100000, sender_report(a, 0x00012345, 0x67890000), true),
		      rtcp_frame(180000, receiver_report(b, a, 0x23456789, 4096), false),
		      rtcp_frame(200000, sender_report(b, 0x00054321, 0x11110000), false),
		      rtcp_frame(250000, receiver_report(a, b, 0x43211111, 2048), true)});
	std::string rep = report_of(cap);
	EXPECT_NE(std::string::npos, rep.find("\"network_delay_from\": \"rtcp\"")) << rep;
	EXPECT_DOUBLE_EQ(36.25, json_real(rep, "round_trip_ms"));
	EXPECT_DOUBLE_EQ(18.125, json_real(rep, "network_delay_ms"));
	EXPECT_DOUBLE_EQ(58.125, json_real(rep, "one_way_delay_ms"));
	EXPECT_DOUBLE_EQ(91.8, json_real(rep, "r_factor"));

	rep = report_of(cap, {"--network-delay-ms", "100", "--plc"});
	EXPECT_NE(std::string::npos, rep.find("\"network_delay_from\": \"option\"")) << rep;
	EXPECT_DOUBLE_EQ(140.0, json_real(rep, "one_way_delay_ms"));
	EXPECT_DOUBLE_EQ(25.1, json_real(rep, "bpl"));
	/* 93.2 - 0.024 * 140 */
	EXPECT_DOUBLE_EQ(89.8, json_real(rep, "r_factor"));
}

/* Two packets never start a buffer of depth 5: nothing plays, and the
 * listener lost all of it. R = 93.2 - Id(0 + 20) - 95 * 100 / 104.3. */
TEST(PcapQualityScore, AStreamThatNeverPlayedIsLostWhole)
{
	temp_file cap(".pcap");
	write_stream(cap, steady_stream(2));
	temp_file cfg(".cfg");
	FILE *f = fopen(cfg.path().c_str(), "w");
	ASSERT_NE(nullptr, f);
	fputs("buffer-depth 5 10\n", f);
	fclose(f);
	const std::string rep = report_of(cap, {"--config", cfg.path()});
	EXPECT_EQ(0, json_real(rep, "played")) << rep;
	EXPECT_EQ(2, json_real(rep, "effective_loss"));
	EXPECT_DOUBLE_EQ(100.0, json_real(rep, "effective_loss_pct"));
	EXPECT_DOUBLE_EQ(1.6, json_real(rep, "r_factor"));
	EXPECT_DOUBLE_EQ(1.0, json_real(rep, "mos"));
}

/* Without RTCP and without the option the network adds nothing; a loss
 * shows in Ie,eff: 1 missed of 20 (5 %), random, d = 40 ms: R 41.2. */
TEST(PcapQualityScore, ScoreOfALossyStreamWithoutRtcp)
{
	temp_file cap(".pcap");
	std::vector<arrival> s = steady_stream(20);
	s.erase(s.begin() + 10);
	write_stream(cap, s);
	const std::string rep = report_of(cap);
	EXPECT_NE(std::string::npos, rep.find("\"network_delay_from\": \"none\"")) << rep;
	EXPECT_EQ(std::string::npos, rep.find("round_trip_ms"));
	EXPECT_DOUBLE_EQ(5.0, json_real(rep, "ppl_pct"));
	EXPECT_DOUBLE_EQ(41.2, json_real(rep, "r_factor"));
	EXPECT_DOUBLE_EQ(2.12, json_real(rep, "mos"));
}

/* Every fifth packet comes 30 ms late. Depth 1 plays each packet on the
 * tick it arrives at (no added delay) and misses much; from depth 3 on the
 * buffer holds more than 30 ms and misses nothing, and each step of depth
 * adds about a quantum of delay, so depth 3 has the best MOS. More depth
 * never lowers the added delay. */
TEST(PcapSweep, RowsPerDepthWithTheBestMarked)
{
	temp_file cap(".pcap");
	std::vector<arrival> s;
	for (int k = 0; k < 50; k++)
		s.push_back({20000 * k + (k % 5 == 2 ? 30000 : 0), uint16_t(seq0 + k)});
	write_stream(cap, s);
	const std::string rep = report_of(cap, {"--sweep", "1..6"});
	std::vector<std::string> rows;
	for (size_t at = rep.find("{\"stream\""); at != std::string::npos;
	     at = rep.find("{\"stream\"", at + 1))
		rows.push_back(rep.substr(at, rep.find('}', at) - at));
	ASSERT_EQ(6u, rows.size()) << rep;
	double delay = -1;
	for (size_t i = 0; i < rows.size(); i++) {
		SCOPED_TRACE(rows[i]);
		EXPECT_EQ(double(i + 1), json_real(rows[i], "start"));
		EXPECT_EQ(double(2 * (i + 1)), json_real(rows[i], "hiwat"));
		EXPECT_GE(json_real(rows[i], "delay_mean_ms"), delay);
		delay = json_real(rows[i], "delay_mean_ms");
		EXPECT_EQ(i == 2, rows[i].find("\"best\": \"best\"") != std::string::npos);
		if (i >= 2) {
			EXPECT_EQ(0, json_real(rows[i], "effective_loss_pct"));
		}
	}
	EXPECT_EQ(0, json_real(rows[0], "delay_mean_ms"));
	EXPECT_GT(json_real(rows[0], "effective_loss_pct"), 0);
	EXPECT_GT(json_real(rows[0], "late"), 0);

	/* A configured depth keeps its margin above the start. */
	temp_file cfg(".cfg");
	FILE *f = fopen(cfg.path().c_str(), "w");
	ASSERT_NE(nullptr, f);
	fputs("buffer-depth 2 3\n", f);
	fclose(f);
	const std::string margin = report_of(cap, {"--sweep", "4..4", "--config", cfg.path()});
	EXPECT_EQ(5, json_real(margin, "hiwat")) << margin;
}

TEST(PcapSweep, RefusedRangesAndCombinations)
{
	temp_file cap(".pcap");
	write_stream(cap, steady_stream(5));
	struct row {
		std::vector<std::string> args;
		const char *message;
	};
	const row rows[] = {
		{{"--jitter-buffer", "--sweep", "3..2"}, "--sweep: '3..2' is not START..END"},
		{{"--jitter-buffer", "--sweep", "0..2"}, "--sweep: '0..2' is not START..END"},
		{{"--jitter-buffer", "--sweep", "2"}, "--sweep: '2' is not START..END"},
		{{"--jitter-buffer", "--sweep", "1..2", "--trace"},
		 "--trace and --sweep cannot be combined"},
		{{"--sweep", "1..2"}, "--sweep needs --jitter-buffer"},
	};
	for (const row &r : rows) {
		std::vector<std::string> args = r.args;
		args.push_back(cap.path());
		const auto res = run_tool(args);
		SCOPED_TRACE(r.message);
		EXPECT_EQ(2, res.status);
		EXPECT_NE(std::string::npos, res.err.find(r.message)) << res.err;
	}
}

/* A 1 kHz tone in 20 packets of PCMA (the capture's payload type), of
 * which number 10 is lost: the WAV holds the tone's 19 packets decoded as
 * they were sent, and 160 samples of silence in place of the tenth, 3200
 * samples in all. */
TEST(PcapWav, ToneInToneOutSilenceAtTheGap)
{
	constexpr int packets = 20, lost = 10, n = 160;
	auto tone = [](int i) {
		return int16_t(std::lround(8000 * std::sin(2 * M_PI * 1000 * i / 8000.0)));
	};
	temp_file cap(".pcap");
	std::vector<frame> frames;
	for (int k = 0; k < packets; k++) {
		if (k == lost)
			continue;
		pcap_test::ip_packet p;
		p.dport = 5004;
		p.payload = pcap_test::rtp(uint16_t(seq0 + k), ts0 + uint32_t(n * k), 0x11223344,
					   false, 0);
		for (int i = 0; i < n; i++)
			p.payload.push_back(evik::tools::alaw_encode(tone(k * n + i)));
		frames.push_back({at_us(20000 * k), pcap_test::ethernet(p.build())});
	}
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, frames);
	temp_file wav(".wav");
	const auto r = run_tool({"--jitter-buffer", "--wav", wav.path(), cap.path()});
	ASSERT_EQ(0, r.status) << r.err;

	const std::vector<int16_t> heard = evik::tools::read_audio_file(wav.path());
	ASSERT_EQ(size_t(packets * n), heard.size());
	for (int k = 0; k < packets; k++) {
		SCOPED_TRACE(k);
		for (int i = 0; i < n; i++) {
			const int16_t sent =
				evik::tools::alaw_decode(evik::tools::alaw_encode(tone(k * n + i)));
			ASSERT_EQ(k == lost ? 0 : sent, heard[size_t(k * n + i)]) << i;
		}
	}
}

/* Only G.711 decodes; a stream of another payload type is refused by name
 * and no file is made for it. */
TEST(PcapWav, OtherPayloadTypesAreRefused)
{
	temp_file cap(".pcap");
	std::vector<frame> frames;
	for (int k = 0; k < 5; k++) {
		pcap_test::ip_packet p;
		p.payload = pcap_test::rtp(uint16_t(seq0 + k), ts0 + 160u * uint32_t(k));
		p.payload[1] = 96;
		frames.push_back({at_us(20000 * k), pcap_test::ethernet(p.build())});
	}
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, frames);
	temp_file wav(".wav");
	unlink(wav.path().c_str());
	const auto r = run_tool({"--jitter-buffer", "--wav", wav.path(), cap.path()});
	EXPECT_EQ(1, r.status);
	EXPECT_NE(std::string::npos,
		  r.err.find("--wav: stream 1 has payload type 96, not G.711 (PCMU 0 or PCMA 8)"))
		<< r.err;
	EXPECT_NE(0, access(wav.path().c_str(), F_OK));
}

TEST(PcapWav, OneFilePerStreamWithTheIndexBeforeTheExtension)
{
	struct row {
		const char *path;
		bool many;
		const char *file;
	};
	constexpr row rows[] = {
		{"call.wav", false, "call.wav"},
		{"call.wav", true, "call.3.wav"},
		{"out/call.x.wav", true, "out/call.x.3.wav"},
		{"call", true, "call.3"},
		{"dir.d/call", true, "dir.d/call.3"},
		{".wav", true, ".wav.3"},
	};
	for (const row &r : rows)
		EXPECT_EQ(r.file, evik::pcap::per_stream_path(r.path, 3, r.many)) << r.path;
}

/* What python3's XML parser finds in an SVG file: one line per element
 * with an id, "id children points", points counting the pairs of a
 * polyline; "unparsable" when it is no XML. */
std::string svg_outline(const std::string &path)
{
	const std::string cmd = "python3 -c \"import sys, xml.etree.ElementTree as E\n"
				"try: t = E.parse(sys.argv[1])\n"
				"except E.ParseError: print('unparsable'); sys.exit()\n"
				"for e in t.iter():\n"
				"  if e.get('id'): print(e.get('id'), len(list(e)), "
				"len(e.get('points', '').split()))\" " +
				path;
	FILE *p = popen(cmd.c_str(), "r");
	std::string out;
	if (p == nullptr)
		return out;
	char buf[256];
	while (fgets(buf, sizeof(buf), p) != nullptr)
		out += buf;
	pclose(p);
	return out;
}

/* Two streams on one picture: the first with packet 8 lost and 12 too late
 * (it comes after 16 has played: a late mark), 19 packets and two gaps; the
 * second, from another port, whole. Each has its panel with the transit
 * line (a point per packet), the depth line, the marks and a legend. */
TEST(PcapPlot, PanelsWithSeriesAndMarksParseAsXml)
{
	temp_file cap(".pcap");
	std::vector<frame> others;
	for (int k = 0; k < 10; k++) {
		pcap_test::ip_packet p;
		p.sport = 4100;
		p.dport = 5104;
		p.payload =
			pcap_test::rtp(uint16_t(100 + k), 5000 + 160u * uint32_t(k), 0x55667788);
		others.push_back({at_us(20000 * k + 5000), pcap_test::ethernet(p.build())});
	}
	std::vector<arrival> s;
	for (int k = 0; k < 20; k++) {
		if (k == 8 || k == 12)
			continue;
		s.push_back({20000 * k, uint16_t(seq0 + k)});
		if (k == 17)
			s.push_back({20000 * k + 1000, uint16_t(seq0 + 12)});
	}
	write_stream(cap, s, others);
	temp_file svg(".svg");
	const auto r = run_tool({"--jitter-buffer", "--plot", svg.path(), cap.path()});
	ASSERT_EQ(0, r.status) << r.err;
	const std::string outline = svg_outline(svg.path());
	for (const char *line :
	     {"transit-1 0 19\n", "late-1 1 0\n", "gaps-1 2 0\n", "transit-2 0 10\n",
	      "late-2 0 0\n", "gaps-2 0 0\n", "depth-1 ", "depth-2 ", "legend-1 ", "legend-2 "})
		EXPECT_NE(std::string::npos, outline.find(line)) << line << " in\n" << outline;
	std::string text;
	ASSERT_TRUE(evik::tools::read_file(svg.path(), text));
	for (const char *label : {"time from the first packet (s)", "transit-time variation (ms)",
				  "buffer depth (packets)", "late packet", "gap",
				  "stream 1: 10.0.0.1:4000 -&gt; 10.0.0.2:5004, SSRC 0x11223344"})
		EXPECT_NE(std::string::npos, text.find(label)) << label;
}

} // namespace
