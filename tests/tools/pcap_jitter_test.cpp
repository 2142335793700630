/* --jitter-buffer: RTP streams written into captures with known arrival
 * times, losses, duplicates and reordering, played through the jitter buffer
 * by the tool; the counters, the reception figures and the trace must come
 * out as the arrival pattern dictates. */
#include <netinet/in.h>
#include <pcap/dlt.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "tools/pcap_frames.hpp"
#include "tools/pcap_run.hpp"

namespace {

using pcap_test::bytes;
using pcap_test::frame;
using pcap_test::json_number;
using pcap_test::lines_of;
using pcap_test::run_tool;
using pcap_test::temp_file;

/* One RTP packet of a stream: arrival time and header fields. */
struct arrival {
	int64_t ms;
	uint16_t seq;
	uint32_t ts;
	uint32_t ssrc = 0x11223344;
};

frame rtp_frame(const arrival &a, uint16_t sport = 4000, uint16_t dport = 5004)
{
	pcap_test::ip_packet p;
	p.sport = sport;
	p.dport = dport;
	p.payload = pcap_test::rtp(a.seq, a.ts, a.ssrc);
	return {pcap_test::at_ms(a.ms), pcap_test::ethernet(p.build())};
}

void write_stream(const temp_file &cap, const std::vector<arrival> &stream)
{
	std::vector<frame> frames;
	for (const arrival &a : stream)
		frames.push_back(rtp_frame(a));
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, frames);
}

void write_text(const temp_file &file, const std::string &text)
{
	FILE *f = fopen(file.path().c_str(), "w");
	ASSERT_NE(nullptr, f);
	fputs(text.c_str(), f);
	fclose(f);
}

/* 20 packets of 20 ms at 8 kHz, sequence numbers and timestamps crossing
 * their wrap: number 5 and 17 lost, number 10 arriving twice (1 ms apart),
 * 14 and 15 swapped. */
constexpr uint16_t first_seq = 65530;
constexpr uint32_t first_ts = 0xfffff000;

std::vector<arrival> lossy_stream()
{
	std::vector<arrival> s;
	for (int i = 0; i < 20; i++) {
		if (i == 5 || i == 17)
			continue;
		const arrival a{i * 20, uint16_t(first_seq + i), first_ts + 160u * uint32_t(i)};
		if (i == 14) {
			s.push_back({a.ms, uint16_t(a.seq + 1), a.ts + 160});
			s.push_back({a.ms + 20, a.seq, a.ts});
			i++;
			continue;
		}
		s.push_back(a);
		if (i == 10)
			s.push_back({a.ms + 1, a.seq, a.ts});
	}
	return s;
}

/* The last line of --json output, the report object. */
std::string report_line(const std::string &out)
{
	const auto lines = lines_of(out);
	return lines.empty() ? std::string() : lines.back();
}

TEST(PcapJitterBuffer, LossDuplicateAndReorderingGiveTheirCounters)
{
	temp_file cap(".pcap");
	write_stream(cap, lossy_stream());
	const auto r = run_tool({"--jitter-buffer", "--json", cap.path()});
	ASSERT_EQ(0, r.status) << r.err;
	EXPECT_EQ("", r.err);
	ASSERT_EQ(1u, lines_of(r.out).size()) << "without --trace only the report";
	const std::string rep = report_line(r.out);

	/* Flow starts on the second tick with a depth of two; from then on each
	 * packet plays one tick after it arrived. The two losses are two output
	 * gaps; the duplicate is still queued when it comes. Ticks run from 0
	 * to 380 ms, then two more play out the last packet and find the
	 * buffer empty. */
	struct expected {
		const char *name;
		long long value;
	};
	constexpr expected counters[] = {
		{"packets", 19},
		{"ticks", 22},
		{"played", 18},
		{"rx_packets", 19},
		{"output_pkt", 18},
		{"handover_in", 0},
		{"handover_out", 0},
		{"marker_resets", 0},
		{"too_old", 0},
		{"underruns", 0},
		{"ho_underruns", 0},
		{"output_gaps", 2},
		{"thinning_drops", 0},
		{"bad_packets", 0},
		{"duplicate_ts", 1},
		{"ssrc_changes", 0},
		{"seq_skips", 4},
		{"seq_backwards", 1},
		{"seq_repeats", 1},
		{"intentional_gaps", 0},
		{"ts_resets", 0},
		/* 14 arriving 20 ms after 15, which came 20 ms early. */
		{"jitter_max", 320},
		{"ext_starts", 0},
	};
	for (const expected &c : counters)
		EXPECT_EQ(c.value, json_number(rep, c.name)) << c.name;

	/* Every packet is played or was the duplicate. */
	const std::string acct = rep.substr(rep.find("\"accounting\""));
	EXPECT_EQ(19, json_number(acct, "received"));
	EXPECT_EQ(18, json_number(acct, "played"));
	EXPECT_EQ(1, json_number(acct, "duplicates"));
	EXPECT_EQ(0, json_number(acct, "queued"));
	EXPECT_NE(std::string::npos, acct.find("\"balanced\": true"));

	const std::string rr = rep.substr(rep.find("\"rr_info\""));
	EXPECT_NE(std::string::npos, rr.find("\"valid\": true"));
	EXPECT_EQ(0x11223344, json_number(rr, "ssrc"));
	EXPECT_EQ(19, json_number(rr, "rx_packets"));
	EXPECT_EQ(first_seq, json_number(rr, "base_seq"));
	EXPECT_EQ(65536 + 13, json_number(rr, "max_seq_ext")) << "one wrap, highest 13";
	EXPECT_EQ(20, json_number(rr, "expected_pkt"));
	/* |D| in arrival order: nine 0, 8 (the duplicate), 8, 0, 0, 160 (15
	 * early), 320 (14 late), 160, 0, 0; through J += |D| - (J + 8) / 16. */
	EXPECT_EQ(537, json_number(rr, "jitter_accum"));
	EXPECT_EQ(33, json_number(rep, "jitter"));
	EXPECT_NE(std::string::npos, rep.find("\"jitter_ms\": 4.125"));
	EXPECT_EQ(1, json_number(rep, "cumulative_lost")) << "two lost, one counted twice";
	EXPECT_EQ(12, json_number(rep, "fraction_lost")) << "1 of 20 in 1/256";
}

/* The trace gives times from the capture's first frame. */
TEST(PcapJitterBuffer, TraceAndReportOfAShortStream)
{
	temp_file cap(".pcap");
	write_stream(cap, {{0, 100, 1000}, {20, 101, 1160}, {40, 102, 1320}});
	const auto r = run_tool({"--jitter-buffer", "--trace", cap.path()});
	ASSERT_EQ(0, r.status) << r.err;
	EXPECT_EQ("0.000000 state EMPTY -> STARTING\n"
		  "0.000000 tick 1 nothing\n"
		  "0.020000 tick 2 play seq 100 ts 1000\n"
		  "0.020000 state STARTING -> FLOWING\n"
		  "0.040000 tick 3 play seq 101 ts 1160\n"
		  "0.060000 tick 4 play seq 102 ts 1320\n"
		  "0.080000 tick 5 nothing\n"
		  "0.080000 state FLOWING -> EMPTY\n"
		  "jitter buffer: 8 kHz, 20 ms quanta (160 timestamp units): the stream's "
		  "packet interval\n"
		  "stream: 10.0.0.1:4000 -> 10.0.0.2:5004\n"
		  "packets in: 3, output ticks: 5, played: 3\n"
		  "counters:\n"
		  "  rx_packets         3\n"
		  "  output_pkt         3\n"
		  "  handover_in        0\n"
		  "  handover_out       0\n"
		  "  marker_resets      0\n"
		  "  too_old            0\n"
		  "  underruns          0\n"
		  "  ho_underruns       0\n"
		  "  output_gaps        0\n"
		  "  thinning_drops     0\n"
		  "  bad_packets        0\n"
		  "  duplicate_ts       0\n"
		  "  ssrc_changes       0\n"
		  "  seq_skips          0\n"
		  "  seq_backwards      0\n"
		  "  seq_repeats        0\n"
		  "  intentional_gaps   0\n"
		  "  ts_resets          0\n"
		  "  jitter_max         0\n"
		  "  ext_starts         0\n"
		  "accounting: received 3 = played 3 + bad 0 + too_old 0 + duplicates 0 + "
		  "thinned 0 + trimmed 0 + flushed 0 + queued 0 (balanced)\n"
		  "reception report:\n"
		  "  ssrc               0x11223344\n"
		  "  rx_packets         3\n"
		  "  base_seq           100\n"
		  "  max_seq_ext        102\n"
		  "  expected_pkt       3\n"
		  "  jitter_accum       0\n"
		  "interarrival jitter: 0.000 ms (0 timestamp units)\n"
		  "cumulative lost: 0\n"
		  "fraction lost: 0/256 (0.0 %)\n"
		  "added delay (ms):\n"
		  "  mean                   20.000\n"
		  "  p95                    20.000\n"
		  "  max                    20.000\n"
		  "effective loss (pkts):   0\n"
		  "effective loss (%):      0.00\n"
		  "longest gap run:         0\n"
		  "clock skew (ppm):        0.0\n"
		  "R factor:                92.2\n"
		  "MOS:                     4.39\n"
		  "E-model inputs:\n"
		  "  one-way delay (ms):    40.000\n"
		  "  packet interval (ms):  20\n"
		  "  network delay (ms):    0.000\n"
		  "  network delay from:    none\n"
		  "  Id:                    0.96\n"
		  "  Ppl (%):               0.00\n"
		  "  BurstR:                1.00\n"
		  "  Ie (G.711):            0.0\n"
		  "  Bpl (no PLC):          4.3\n"
		  "  Ie,eff:                0.00\n",
		  r.out);

	const auto json = run_tool({"--jitter-buffer", "--trace", "--json", cap.path()});
	ASSERT_EQ(0, json.status) << json.err;
	const auto lines = lines_of(json.out);
	ASSERT_EQ(9u, lines.size()) << json.out;
	EXPECT_EQ("{\"time\": 0.000000, \"state\": \"STARTING\", \"from\": \"EMPTY\"}", lines[0]);
	EXPECT_EQ("{\"tick\": 1, \"time\": 0.000000, \"event\": \"nothing\"}", lines[1]);
	EXPECT_EQ("{\"tick\": 2, \"time\": 0.020000, \"event\": \"play\", \"seq\": 100, "
		  "\"ts\": 1000}",
		  lines[2]);
	EXPECT_EQ(0u, lines[8].find("{\"jitter_buffer\": {"));
}

/* The same capture and settings always give the same output. */
TEST(PcapJitterBuffer, SameCaptureSameOutput)
{
	temp_file cap(".pcap");
	write_stream(cap, lossy_stream());
	const auto first = run_tool({"--jitter-buffer", "--trace", cap.path()});
	const auto second = run_tool({"--jitter-buffer", "--trace", cap.path()});
	ASSERT_EQ(0, first.status);
	EXPECT_EQ(first.out, second.out);
	EXPECT_NE(std::string::npos, first.out.find(" gap\n")) << "the losses show in the trace";
}

/* A stream that pauses for three quanta with the timestamp running on (DTX):
 * without an underrun extension the flow ends and starts again; with one it
 * is held open across the pause (and once more, in vain, at the end of the
 * stream). */
/* A burst that stands above the high-water mark: the ticks that thinning
 * cut short say so, in the text and in the JSON line alike. */
TEST(PcapJitterBuffer, TraceSaysWhatThinningDropped)
{
	std::vector<arrival> s;
	for (int i = 0; i < 16; i++)
		s.push_back({i < 4 ? i * 20 : 80, uint16_t(300 + i), 160u * uint32_t(i)});
	temp_file cap(".pcap"), cfg(".cfg");
	write_stream(cap, s);
	write_text(cfg, "buffer-depth 2 3\nthinning-interval 2\n");
	const auto text =
		run_tool({"--jitter-buffer", "--trace", "--config", cfg.path(), cap.path()});
	const auto json = run_tool(
		{"--jitter-buffer", "--trace", "--json", "--config", cfg.path(), cap.path()});
	ASSERT_EQ(0, text.status) << text.err;
	ASSERT_EQ(0, json.status) << json.err;
	/* From tick 5 on the queue of twelve stands above 3: every second
	 * packet goes until it is down to the mark. */
	const auto lines = lines_of(text.out);
	ASSERT_LT(9u, lines.size()) << text.out;
	EXPECT_EQ("0.060000 tick 4 play seq 302 ts 320", lines[5]);
	EXPECT_EQ("0.080000 tick 5 play seq 304 ts 640 (thinning dropped 1)", lines[6]);
	EXPECT_EQ("0.160000 tick 9 play seq 312 ts 1920 (thinning dropped 1)", lines[10]);
	EXPECT_EQ("0.180000 tick 10 play seq 313 ts 2080", lines[11]);
	ASSERT_EQ(17u, lines_of(json.out).size()) << "a line per trace line, and the report";
	EXPECT_EQ("{\"tick\": 5, \"time\": 0.080000, \"event\": \"play\", \"seq\": 304, "
		  "\"ts\": 640, \"thinned\": 1}",
		  lines_of(json.out)[6]);
	EXPECT_EQ(5, json_number(report_line(json.out), "thinning_drops"));
}

TEST(PcapJitterBuffer, ConfigurationFileSetsTheUnderrunExtension)
{
	std::vector<arrival> s;
	for (int i = 0; i < 15; i++) {
		const int slot = i < 10 ? i : i + 3;
		s.push_back({slot * 20, uint16_t(2000 + i), 5000u + 160u * uint32_t(slot)});
	}
	temp_file cap(".pcap"), cfg(".cfg");
	write_stream(cap, s);
	write_text(cfg, "! bridge pauses of up to five quanta\nunderrun-extension 5\n"
			"marker-handling ignore\n");
	struct row {
		const char *what;
		bool with_config;
		long long ext_starts, underruns;
	};
	constexpr row rows[] = {
		{"default settings", false, 0, 1},
		{"underrun-extension 5", true, 2, 0},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args = {"--jitter-buffer", "--json", cap.path()};
		if (c.with_config)
			args.insert(args.begin(), {"--config", cfg.path()});
		const auto r = run_tool(args);
		ASSERT_EQ(0, r.status) << r.err;
		const std::string rep = report_line(r.out);
		EXPECT_EQ(c.ext_starts, json_number(rep, "ext_starts"));
		EXPECT_EQ(c.underruns, json_number(rep, "underruns"));
		EXPECT_EQ(1, json_number(rep, "intentional_gaps"));
		EXPECT_EQ(15, json_number(rep, "output_pkt")) << "every packet is played";
		EXPECT_EQ(0, json_number(rep, "cumulative_lost"));
	}
}

TEST(PcapJitterBuffer, BadConfigurationNamesTheLine)
{
	temp_file cap(".pcap"), cfg(".cfg"), missing(".cfg");
	write_stream(cap, {{0, 1, 160}, {20, 2, 320}});
	struct row {
		const char *what;
		std::string text;
		std::string where;
		const char *message;
	};
	const row rows[] = {
		{"high-water mark below the start", "buffer-depth 4 2\n",
		 ":1: ", "high water mark cannot be less than starting level"},
		{"unknown command", "buffer-depth 2 4\n! comment\nfrobnicate 3\n",
		 ":3: ", "frobnicate"},
		{"out of range", "thinning-interval 1\n", ":1: ", "thinning-interval 1"},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.what);
		write_text(cfg, c.text);
		const auto r = run_tool({"--jitter-buffer", "--config", cfg.path(), cap.path()});
		EXPECT_EQ(1, r.status);
		EXPECT_EQ("", r.out);
		ASSERT_EQ(1u, lines_of(r.err).size()) << r.err;
		EXPECT_EQ(0u, r.err.find("evik-pcap-test: " + cfg.path() + c.where)) << r.err;
		EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
	}
	const auto r = run_tool({"--jitter-buffer", "--config", missing.path(), cap.path()});
	EXPECT_EQ(1, r.status);
	EXPECT_NE(std::string::npos, r.err.find(missing.path() + ": cannot read: No such file"))
		<< r.err;
}

/* Clock rate and quantum decide the timestamp step and the tick interval. */
TEST(PcapJitterBuffer, ClockRateAndQuantumOptions)
{
	struct row {
		unsigned khz, ms;
	};
	constexpr row rows[] = {{8, 20}, {16, 10}, {48, 20}, {8, 30}};
	for (const row &c : rows) {
		SCOPED_TRACE(std::to_string(c.khz) + " kHz, " + std::to_string(c.ms) + " ms");
		std::vector<arrival> s;
		for (uint32_t i = 0; i < 10; i++)
			s.push_back({int64_t(i * c.ms), uint16_t(7 + i), 90000 + i * c.khz * c.ms});
		temp_file cap(".pcap");
		write_stream(cap, s);
		const auto r =
			run_tool({"--jitter-buffer", "--json", "--clock-khz", std::to_string(c.khz),
				  "--quantum-ms", std::to_string(c.ms), cap.path()});
		ASSERT_EQ(0, r.status) << r.err;
		const std::string rep = report_line(r.out);
		EXPECT_EQ(10, json_number(rep, "output_pkt"));
		EXPECT_EQ(0, json_number(rep, "output_gaps"));
		EXPECT_EQ(0, json_number(rep, "ts_resets") + json_number(rep, "intentional_gaps"));
		EXPECT_EQ(0, json_number(rep, "jitter_max"));
	}
}

/* Without a selection every RTP stream plays, in the order of the table;
 * --port picks the one on that port. RTCP, other flows and non-RTP
 * datagrams make no stream. */
TEST(PcapJitterBuffer, ChoosesTheStreamByPortOrFirstSeen)
{
	std::vector<frame> frames;
	pcap_test::ip_packet rtcp;
	rtcp.sport = 4001;
	rtcp.dport = 5005;
	rtcp.payload = {0x80, 200, 0, 6};
	rtcp.payload.resize(28, 0);
	frames.push_back({pcap_test::at_ms(0), pcap_test::ethernet(rtcp.build())});
	pcap_test::ip_packet junk;
	junk.sport = 53;
	junk.dport = 53;
	junk.payload = {1, 2, 3};
	frames.push_back({pcap_test::at_ms(1), pcap_test::ethernet(junk.build())});
	for (int i = 0; i < 6; i++) {
		frames.push_back(rtp_frame(
			{5 + i * 20, uint16_t(300 + i), 160u * uint32_t(i), 0xaaaa}, 6000, 6002));
		frames.push_back(
			rtp_frame({10 + i * 20, uint16_t(100 + i), 160u * uint32_t(i), 0xbbbb}));
	}
	temp_file cap(".pcap"), empty(".pcap");
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, frames);
	pcap_test::write_pcap(empty.path(), DLT_EN10MB, {frames[0], frames[1]});

	struct row {
		std::vector<std::string> args;
		long long ssrc, sport;
	};
	const row rows[] = {
		{{"--port", "5004"}, 0xbbbb, 4000},
		{{"--port", "6002"}, 0xaaaa, 6000},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		std::vector<std::string> args = c.args;
		args.insert(args.end(), {"--jitter-buffer", "--json", cap.path()});
		const auto r = run_tool(args);
		ASSERT_EQ(0, r.status) << r.err;
		const std::string rep = report_line(r.out);
		EXPECT_EQ(c.sport, json_number(rep, "sport"));
		EXPECT_EQ(c.ssrc, json_number(rep.substr(rep.find("rr_info")), "ssrc"));
		EXPECT_EQ(6, json_number(rep, "rx_packets"));
		EXPECT_EQ(0, json_number(rep, "ssrc_changes"));
	}

	const auto all = run_tool({"--jitter-buffer", "--json", cap.path()});
	ASSERT_EQ(0, all.status) << all.err;
	const std::string list = report_line(all.out);
	ASSERT_EQ(0u, list.find("{\"jitter_buffers\": [{\"index\": 1, ")) << list;
	const size_t second = list.find("{\"index\": 2, ");
	ASSERT_NE(std::string::npos, second) << list;
	EXPECT_EQ(6000, json_number(list, "sport")) << "the first packet seen comes first";
	EXPECT_EQ(4000, json_number(list.substr(second), "sport"));
	EXPECT_EQ(std::string::npos, list.find("{\"index\": 3, "));

	const auto none = run_tool({"--jitter-buffer", empty.path()});
	EXPECT_EQ(1, none.status);
	EXPECT_EQ("evik-pcap-test: " + empty.path() + ": no RTP stream in the capture\n", none.err);
	const auto wrong_port = run_tool({"--jitter-buffer", "--port", "1234", cap.path()});
	EXPECT_EQ(1, wrong_port.status);
	EXPECT_NE(std::string::npos, wrong_port.err.find("no RTP stream on port 1234"))
		<< wrong_port.err;
}

/* Both directions of a call on the same ports, one of them changing its SSRC
 * half way (audio, then telephone events from a new source), reports
 * multiplexed on the RTP ports and a DNS query first: each direction and
 * each SSRC plays through a buffer of its own, every packet of it and no
 * RTCP. */
TEST(PcapJitterBuffer, EveryStreamOfACallPlaysThroughItsOwnBuffer)
{
	const std::vector<frame> frames = pcap_test::call_frames();
	temp_file cap(".pcap");
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, frames);

	const auto r = run_tool({"--jitter-buffer", "--json", cap.path()});
	ASSERT_EQ(0, r.status) << r.err;
	const std::string list = report_line(r.out);
	ASSERT_EQ(0u, list.find("{\"jitter_buffers\": [")) << list;
	struct want {
		const char *src;
		long long packets, ssrc;
	};
	const want wants[] = {
		{"10.0.0.1", 40, 0xaaaa}, {"10.0.0.2", 25, 0xbbbb}, {"10.0.0.2", 15, 0xcccc}};
	for (size_t i = 0; i < std::size(wants); i++) {
		SCOPED_TRACE(i + 1);
		const size_t at = list.find("{\"index\": " + std::to_string(i + 1) + ", ");
		ASSERT_NE(std::string::npos, at) << list;
		const std::string one = list.substr(at);
		EXPECT_EQ(wants[i].src, pcap_test::json_text(one, "src"));
		EXPECT_EQ(wants[i].packets, json_number(one, "packets"));
		EXPECT_EQ(wants[i].packets, json_number(one, "output_pkt"));
		EXPECT_EQ(0, json_number(one, "bad_packets")) << "no report reached the buffer";
		EXPECT_EQ(0, json_number(one, "ssrc_changes"));
		EXPECT_EQ(0, json_number(one, "handover_in"));
		EXPECT_EQ(wants[i].ssrc, json_number(one.substr(one.find("rr_info")), "ssrc"));
	}
	EXPECT_EQ(std::string::npos, list.find("{\"index\": 4, "));

	/* Traced, the lines of the three streams run together, each marked. */
	const auto traced = run_tool({"--jitter-buffer", "--trace", "--json", cap.path()});
	ASSERT_EQ(0, traced.status) << traced.err;
	EXPECT_EQ(0u, traced.out.find("{\"stream\": 1, \"time\": 0.010000, \"state\": "
				      "\"STARTING\", \"from\": \"EMPTY\"}\n"))
		<< traced.out.substr(0, 200);
	EXPECT_NE(std::string::npos,
		  traced.out.find("{\"stream\": 3, \"tick\": 1, \"time\": 0.513000, "));
	const auto traced_text = run_tool({"--jitter-buffer", "--trace", cap.path()});
	EXPECT_EQ(0u,
		  traced_text.out.find("[1] 0.010000 state EMPTY -> STARTING\n[2] 0.013000 "
				       "state EMPTY -> STARTING\n[1] 0.010000 tick 1 nothing\n"))
		<< traced_text.out.substr(0, 200);

	/* As text, one report after the other, each naming its stream. */
	const auto text = run_tool({"--jitter-buffer", cap.path()});
	ASSERT_EQ(0, text.status) << text.err;
	EXPECT_NE(std::string::npos,
		  text.out.find("stream 1: 10.0.0.1:16384 -> 10.0.0.2:16384, SSRC 0x0000aaaa\n"));
	EXPECT_NE(std::string::npos,
		  text.out.find("\njitter buffer: 8 kHz, 20 ms quanta (160 timestamp units): the "
				"stream's packet interval\nstream 3: 10.0.0.2:16384 -> "
				"10.0.0.1:16384, SSRC 0x0000cccc\n"))
		<< text.out;
}

/* G.711 in 30 ms and 40 ms packets plays whole with the quantum found from
 * the stream; the first line says so. A quantum given that does not fit the
 * stream gets a warning line. */
TEST(PcapJitterBuffer, QuantumIsTheStreamsPacketIntervalUnlessGiven)
{
	for (const unsigned ms : {30u, 40u}) {
		SCOPED_TRACE(ms);
		std::vector<arrival> s;
		for (uint32_t i = 0; i < 50; i++)
			s.push_back({int64_t(i * ms), uint16_t(7 + i), 90000 + i * 8 * ms});
		temp_file cap(".pcap");
		write_stream(cap, s);
		const auto r = run_tool({"--jitter-buffer", cap.path()});
		ASSERT_EQ(0, r.status) << r.err;
		const std::string units = std::to_string(8 * ms);
		EXPECT_EQ(0u,
			  r.out.find("jitter buffer: 8 kHz, " + std::to_string(ms) +
				     " ms quanta (" + units +
				     " timestamp units): the stream's packet interval\nstream: "))
			<< r.out;
		EXPECT_NE(std::string::npos, r.out.find("  output_pkt         50\n")) << r.out;
		EXPECT_NE(std::string::npos, r.out.find("  ts_resets          0\n"));
		EXPECT_EQ(std::string::npos, r.out.find("warning"));

		const auto given =
			run_tool({"--jitter-buffer", "--json", "--quantum-ms", "20", cap.path()});
		ASSERT_EQ(0, given.status) << given.err;
		const std::string rep = report_line(given.out);
		EXPECT_EQ(20, json_number(rep, "quantum_ms"));
		EXPECT_EQ("option", pcap_test::json_text(rep, "quantum_from"));
		EXPECT_EQ(ms == 40 ? 0 : 49, json_number(rep, "off_grid_steps"))
			<< "40 ms steps are on the 20 ms grid, 30 ms ones are not";
		const auto given_text =
			run_tool({"--jitter-buffer", "--quantum-ms", "20", cap.path()});
		if (ms == 30) {
			EXPECT_NE(std::string::npos,
				  given_text.out.find(
					  "warning: 49 of 49 timestamp steps are off the 20 ms "
					  "grid; the stream's packets are 30 ms apart "
					  "(--quantum-ms 30)\n"))
				<< given_text.out;
		}
	}
}

/* The same stream behind every link and network layer the tool reads. */
TEST(PcapJitterBuffer, PlaysStreamsBehindVlanTagsIpv6AndCookedV2)
{
	struct row {
		const char *what;
		int link;
		bool v6;
		bytes (*wrap)(const bytes &, bool);
	};
	const row rows[] = {
		{"802.1Q", DLT_EN10MB, false,
		 [](const bytes &l3, bool) { return pcap_test::ethernet_vlan(l3); }},
		{"802.1ad over 802.1Q", DLT_EN10MB, false,
		 [](const bytes &l3, bool) {
			 return pcap_test::ethernet_tags(
				 l3, {pcap_test::ethertype_qinq, pcap_test::ethertype_vlan});
		 }},
		{"IPv6 with extension headers", DLT_EN10MB, true,
		 [](const bytes &l3, bool) {
			 return pcap_test::ethernet(l3, pcap_test::ethertype_ipv6);
		 }},
		{"cooked v2, IPv6", DLT_LINUX_SLL2, true,
		 [](const bytes &l3, bool) {
			 return pcap_test::cooked2(l3, pcap_test::ethertype_ipv6);
		 }},
		{"cooked v2, IPv4", DLT_LINUX_SLL2, false,
		 [](const bytes &l3, bool) { return pcap_test::cooked2(l3); }},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		std::vector<frame> frames;
		for (uint16_t k = 0; k < 30; k++) {
			pcap_test::ipv6_packet p;
			p.inner.sport = 4000;
			p.inner.dport = 5004;
			p.inner.payload = pcap_test::rtp(uint16_t(500 + k), 160u * k);
			p.exts = {pcap_test::ipv6_options(pcap_test::ipv6_hop_by_hop),
				  pcap_test::ipv6_options(pcap_test::ipv6_dest_options, 1)};
			const bytes l3 = r.v6 ? p.build() : p.inner.build();
			frames.push_back({pcap_test::at_ms(20 * k), r.wrap(l3, r.v6)});
		}
		temp_file cap(".pcap");
		pcap_test::write_pcap(cap.path(), r.link, frames);
		const auto res = run_tool({"--jitter-buffer", "--json", cap.path()});
		ASSERT_EQ(0, res.status) << res.err;
		const std::string rep = report_line(res.out);
		EXPECT_EQ(30, json_number(rep, "output_pkt"));
		EXPECT_EQ(r.v6 ? "2001:db8::1" : "10.0.0.1", pcap_test::json_text(rep, "src"));
		EXPECT_EQ(5004, json_number(rep, "dport"));
	}
}

/* A capture that cannot be read twice (standard input, here a pipe) is kept
 * for the second reading: every stream plays as from the file. */
TEST(PcapJitterBuffer, ACaptureFromAPipePlaysAsFromTheFile)
{
	temp_file cap(".pcap");
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, pcap_test::call_frames());
	const auto from_file = run_tool({"--jitter-buffer", "--json", cap.path()});
	ASSERT_EQ(0, from_file.status) << from_file.err;
	for (const char *how : {"cat \"$1\" | \"$0\" --jitter-buffer --json -",
				"\"$0\" --jitter-buffer --json /dev/stdin < \"$1\"",
				"cat \"$1\" | \"$0\" --jitter-buffer --json /dev/stdin"}) {
		SCOPED_TRACE(how);
		evik_test::program prog("/bin/sh", {"-c", how, EVIK_PCAP_TEST_BIN, cap.path()});
		const evik_test::program_result r = prog.wait();
		ASSERT_EQ(0, r.status) << r.err;
		EXPECT_EQ(from_file.out, r.out);
	}
}

} // namespace
