/* evik-pcap-test as its users run it: summaries, JSON lines and the port
 * filter over captures the tests write, its errors, and UDP replay to a
 * loopback socket through the real program binary. */
#include <fcntl.h>
#include <netinet/in.h>
#include <pcap/dlt.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "tools/pcap_frames.hpp"
#include "tools/pcap_run.hpp"

namespace {

using pcap_test::bytes;
using pcap_test::frame;
using pcap_test::ip_packet;
using pcap_test::lines_of;
using pcap_test::run_binary;
using pcap_test::run_tool;
using pcap_test::temp_file;

ip_packet udp(uint16_t sport, uint16_t dport, bytes payload)
{
	ip_packet p;
	p.sport = sport;
	p.dport = dport;
	p.payload = std::move(payload);
	return p;
}

ip_packet tcp(uint16_t sport, uint16_t dport, bytes payload, uint8_t flags)
{
	ip_packet p = udp(sport, dport, std::move(payload));
	p.proto = IPPROTO_TCP;
	p.tcp_flags = flags;
	return p;
}

/* Eight frames of every kind: three UDP payloads (one on another port), a
 * TCP segment with data and one without, ARP, a VLAN-tagged UDP datagram
 * and a frame cut short by the snapshot length. */
std::vector<frame> mixed_frames(bool cooked)
{
	auto link = [cooked](const bytes &l3, uint16_t type = pcap_test::ethertype_ipv4) {
		return cooked ? pcap_test::cooked(l3, type) : pcap_test::ethernet(l3, type);
	};
	std::vector<frame> f;
	f.push_back({pcap_test::at_ms(0), link(udp(4000, 5004, {0xde, 0xad, 0xbe, 0xef}).build())});
	f.push_back({pcap_test::at_ms(20), link(udp(4000, 5004, {0x01, 0x02}).build())});
	f.push_back({pcap_test::at_ms(30),
		     link(tcp(34567, 80, {'G', 'E', 'T'}, pcap_test::tcp_ack | pcap_test::tcp_psh)
				  .build())});
	f.push_back({pcap_test::at_ms(31), link(tcp(34567, 80, {}, pcap_test::tcp_syn).build())});
	f.push_back({pcap_test::at_ms(40), link(bytes(28, 0), pcap_test::ethertype_arp)});
	f.push_back({pcap_test::at_ms(41), link(pcap_test::vlan_tagged(udp(1, 2, {7}).build()),
						pcap_test::ethertype_vlan)});
	bytes cut = link(udp(4000, 5004, bytes(100, 0x55)).build());
	const uint32_t wire_len = uint32_t(cut.size());
	cut.resize(cut.size() - 10);
	f.push_back({pcap_test::at_ms(50), cut, wire_len});
	f.push_back({pcap_test::at_ms(60), link(udp(6000, 7000, {0xff}).build())});
	return f;
}

TEST(PcapProgram, SummaryCountsEveryFrameByReasonAndProtocol)
{
	temp_file cap(".pcap");
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, mixed_frames(false));
	const auto r = run_tool({cap.path()});
	ASSERT_EQ(0, r.status) << r.err;
	EXPECT_EQ("", r.err);
	EXPECT_EQ("capture: " + cap.path() +
			  " (link type 1 EN10MB)\n"
			  "frames read:             8\n"
			  "decoded to a payload:    5\n"
			  "skipped:                 3\n"
			  "  net-unknown            1\n"
			  "  no-payload             1\n"
			  "  payload-short          1\n"
			  "links:\n"
			  "  1 EN10MB               8\n"
			  "networks:\n"
			  "  ipv4                   7\n"
			  "  ethertype 0x0806       1\n"
			  "transports:\n"
			  "  tcp                    2\n"
			  "  udp                    5\n",
		  r.out);
}

/* Every decoded frame as one JSON line, the same from pcap and pcapng, from
 * Ethernet and from cooked capture; then the summary object. */
TEST(PcapProgram, JsonLinesForEachDecodedFrame)
{
	struct row {
		const char *what;
		bool cooked;
		bool pcapng;
	};
	constexpr row rows[] = {
		{"Ethernet, pcap", false, false},
		{"cooked, pcap", true, false},
		{"Ethernet, pcapng", false, true},
		{"cooked, pcapng", true, true},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.what);
		temp_file cap(c.pcapng ? ".pcapng" : ".pcap");
		const int link = c.cooked ? DLT_LINUX_SLL : DLT_EN10MB;
		if (c.pcapng)
			pcap_test::write_pcapng(cap.path(), uint16_t(link), mixed_frames(c.cooked));
		else
			pcap_test::write_pcap(cap.path(), link, mixed_frames(c.cooked));
		const auto r = run_tool({"--json", cap.path()});
		ASSERT_EQ(0, r.status) << r.err;
		const auto lines = lines_of(r.out);
		ASSERT_EQ(6u, lines.size()) << r.out;
		const std::string link_s = std::to_string(link);
		EXPECT_EQ(
			"{\"frame\": 1, \"time\": 0.000000, \"link\": " + link_s +
				", \"src\": \"10.0.0.1\", \"sport\": 4000, \"dst\": \"10.0.0.2\", "
				"\"dport\": 5004, \"proto\": \"udp\", \"len\": 4, \"payload\": "
				"\"deadbeef\"}",
			lines[0]);
		EXPECT_EQ(2, pcap_test::json_number(lines[1], "frame"));
		EXPECT_NE(std::string::npos, lines[1].find("\"time\": 0.020000"))
			<< "times from the first frame";
		EXPECT_EQ("0102", pcap_test::json_text(lines[1], "payload"));
		EXPECT_EQ(3, pcap_test::json_number(lines[2], "frame"));
		EXPECT_EQ("tcp", pcap_test::json_text(lines[2], "proto"));
		EXPECT_EQ(34567, pcap_test::json_number(lines[2], "sport"));
		EXPECT_EQ(80, pcap_test::json_number(lines[2], "dport"));
		EXPECT_EQ("474554", pcap_test::json_text(lines[2], "payload"));
		EXPECT_EQ(6, pcap_test::json_number(lines[3], "frame"))
			<< "skipped frames keep their index";
		EXPECT_EQ(2, pcap_test::json_number(lines[3], "dport")) << "behind its VLAN tag";
		EXPECT_EQ(8, pcap_test::json_number(lines[4], "frame"));
		EXPECT_EQ(1, pcap_test::json_number(lines[4], "len"));
		EXPECT_EQ(0u, lines[5].find("{\"summary\": {"));
		EXPECT_EQ(8, pcap_test::json_number(lines[5], "frames"));
		EXPECT_EQ(5, pcap_test::json_number(lines[5], "decoded"));
		EXPECT_EQ(1, pcap_test::json_number(lines[5], "net-unknown"));
		EXPECT_EQ(1, pcap_test::json_number(lines[5], "payload-short"));
	}
}

/* A pcap record's microsecond field is read as a signed 32-bit number and
 * may lie outside 0..999999 in a damaged or forged file; the capture time
 * printed is the number that seconds and microseconds make, always a valid
 * JSON number. */
TEST(PcapProgram, JsonTimeIsTheNumberTheRecordFieldsMake)
{
	struct row {
		time_t sec;
		suseconds_t usec;
		const char *time;
	};
	constexpr row rows[] = {
		{1700000000, 20, "1700000000.000020"},
		{1700000000, 1500000, "1700000001.500000"},
		{1700000000, -1, "1699999999.999999"},
		{-1, 500000, "-0.500000"},
		{-2, 0, "-2.000000"},
		{0, 0, "0.000000"},
	};
	std::vector<frame> frames;
	for (const row &c : rows)
		frames.push_back({timeval{c.sec, c.usec},
				  pcap_test::ethernet(udp(4000, 5004, {0x42}).build())});
	temp_file cap(".pcap");
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, frames);
	const auto r = run_tool({"--json", "--absolute-time", cap.path()});
	ASSERT_EQ(0, r.status) << r.err;
	const auto lines = lines_of(r.out);
	ASSERT_EQ(std::size(rows) + 1, lines.size()) << r.out;
	for (size_t i = 0; i < std::size(rows); i++)
		EXPECT_NE(std::string::npos,
			  lines[i].find(std::string("\"time\": ") + rows[i].time + ", "))
			<< lines[i];
}

TEST(PcapProgram, PortAndProtocolFilterSelectFrames)
{
	temp_file cap(".pcap");
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, mixed_frames(false));
	struct row {
		std::vector<std::string> filter;
		std::vector<long long> frames;
	};
	const row rows[] = {
		{{"--port", "5004"}, {1, 2}},
		{{"--port=4000"}, {1, 2}},
		{{"--port", "80"}, {3}},
		{{"--port", "7000"}, {8}},
		{{"--proto", "tcp"}, {3}},
		{{"--proto", "udp"}, {1, 2, 6, 8}},
		{{"--proto", "udp", "--port", "80"}, {}},
		{{"--port", "9"}, {}},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(testing::PrintToString(c.filter));
		std::vector<std::string> args = c.filter;
		args.push_back("--json");
		args.push_back(cap.path());
		const auto r = run_tool(args);
		ASSERT_EQ(0, r.status) << r.err;
		auto lines = lines_of(r.out);
		ASSERT_FALSE(lines.empty());
		const std::string summary = lines.back();
		lines.pop_back();
		std::vector<long long> got;
		for (const std::string &l : lines)
			got.push_back(pcap_test::json_number(l, "frame"));
		EXPECT_EQ(c.frames, got);
		EXPECT_EQ(5, pcap_test::json_number(summary, "decoded"));
		EXPECT_EQ((long long)c.frames.size(), pcap_test::json_number(summary, "selected"));
	}
}

TEST(PcapProgram, BadCommandLinesExitWithUsageStatus)
{
	struct row {
		std::vector<std::string> args;
		const char *message;
	};
	const row rows[] = {
		{{}, "no capture file given"},
		{{"a.pcap", "b.pcap"}, "more than one capture file given"},
		{{"--frobnicate", "a.pcap"}, "unknown option '--frobnicate'"},
		{{"--port"}, "--port needs a value"},
		{{"--port", "65536", "a.pcap"}, "--port: '65536' is not a port number"},
		{{"--port", "-1", "a.pcap"}, "--port: '-1' is not a port number"},
		{{"--proto", "icmp", "a.pcap"}, "--proto: 'icmp' is neither udp nor tcp"},
		{{"--json=yes", "a.pcap"}, "option '--json' takes no value"},
		{{"--replay", "localhost:5000", "a.pcap"},
		 "--replay: 'localhost:5000' is not HOST:PORT"},
		{{"--replay", "127.0.0.1", "a.pcap"}, "--replay: '127.0.0.1' is not HOST:PORT"},
		{{"--replay", "127.0.0.1:0", "a.pcap"}, "--replay: '127.0.0.1:0' has port 0"},
		{{"--replay", "[::1]:0", "a.pcap"}, "--replay: '[::1]:0' has port 0"},
		{{"--replay", "127.0.0.1:9", "--speed", "0", "a.pcap"},
		 "--speed: '0' is not a positive"},
		{{"--replay", "127.0.0.1:9", "--speed", "fast", "a.pcap"}, "--speed: 'fast'"},
		{{"--speed", "2", "a.pcap"}, "--speed needs --replay"},
		{{"--replay", "127.0.0.1:9", "--jitter-buffer", "a.pcap"},
		 "--jitter-buffer and --replay cannot be combined"},
		{{"--replay", "127.0.0.1:9", "--proto", "tcp", "a.pcap"}, "--replay sends UDP"},
		{{"--jitter-buffer", "--proto", "tcp", "a.pcap"},
		 "--jitter-buffer plays RTP over UDP"},
		{{"--trace", "a.pcap"}, "--trace needs --jitter-buffer"},
		{{"--config", "j.cfg", "a.pcap"}, "--config needs --jitter-buffer"},
		{{"--jitter-buffer", "--clock-khz", "0", "a.pcap"}, "--clock-khz: '0'"},
		{{"--jitter-buffer", "--quantum-ms", "1001", "a.pcap"}, "--quantum-ms: '1001'"},
		{{"--jitter-buffer", "--quantum-ms", "fast", "a.pcap"},
		 "--quantum-ms: 'fast' is neither auto nor"},
		{{"--jitter-buffer", "--stream", "0", "a.pcap"},
		 "--stream: '0' is not a stream index"},
		{{"--jitter-buffer", "--ssrc", "0x1g", "a.pcap"}, "--ssrc: '0x1g' is not an SSRC"},
		{{"--jitter-buffer", "--ssrc", "4294967296", "a.pcap"},
		 "--ssrc: '4294967296' is not an SSRC"},
		{{"--jitter-buffer", "--src", "host:5004", "a.pcap"},
		 "--src: 'host:5004' is not ADDR"},
		{{"--jitter-buffer", "--dst", "10.0.0.1:", "a.pcap"},
		 "--dst: '10.0.0.1:' is not ADDR"},
		{{"--jitter-buffer", "--dst", "[::1]5004", "a.pcap"},
		 "--dst: '[::1]5004' is not ADDR"},
		{{"--stream", "1", "a.pcap"}, "--stream needs --jitter-buffer or --replay"},
		{{"--ssrc", "1", "a.pcap"}, "--ssrc needs --jitter-buffer or --replay"},
		{{"--from", "127.0.0.1:5004", "a.pcap"}, "--from needs --replay"},
		{{"--replay", "127.0.0.1:9", "--from", "127.0.0.1", "a.pcap"},
		 "--from: '127.0.0.1' is not ADDR:PORT"},
		{{"--replay", "127.0.0.1:9", "--from", "[::1]:5004", "a.pcap"},
		 "--from [::1]:5004 and --replay 127.0.0.1:9 are not of one address family"},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(testing::PrintToString(c.args));
		const auto r = run_tool(c.args);
		EXPECT_EQ(2, r.status);
		EXPECT_EQ("", r.out);
		EXPECT_EQ(0u, r.err.find(std::string("evik-pcap-test: ") + c.message)) << r.err;
		EXPECT_NE(std::string::npos, r.err.find("Try 'evik-pcap-test --help'"));
	}
}

TEST(PcapProgram, HelpFromTheBinary)
{
	const auto r = run_binary({"--help"});
	EXPECT_EQ(0, r.status);
	EXPECT_EQ(0u, r.out.find("Usage: evik-pcap-test [options] CAPTURE\n"));
	EXPECT_NE(std::string::npos, r.out.find("--jitter-buffer"));
	EXPECT_EQ("", r.err);
	for (size_t i = 0; i < evik::pcap::skip_reason_count; i++) {
		const char *name = evik::pcap::skip_reason_name(evik::pcap::skip_reason(i));
		EXPECT_NE(std::string::npos, r.out.find(name))
			<< "the help explains the summary's reason " << name;
	}
}

/* What a user can act on: one message naming the problem, status 1. */
TEST(PcapProgram, UnreadableAndUnsupportedCapturesFailWithOneMessage)
{
	temp_file wifi(".pcap"), raw(".pcap"), text(".pcap"), missing(".pcap");
	pcap_test::write_pcap(wifi.path(), DLT_IEEE802_11, {{pcap_test::at_ms(0), bytes(40, 0)}});
	pcap_test::write_pcap(raw.path(), DLT_RAW, {{pcap_test::at_ms(0), udp(1, 2, {}).build()}});
	{
		FILE *f = fopen(text.path().c_str(), "w");
		ASSERT_NE(nullptr, f);
		fputs("not a capture at all, just some text\n", f);
		fclose(f);
	}
	struct row {
		const std::string &path;
		std::string message;
	};
	const row rows[] = {
		{wifi.path(), "unsupported link type 105 (IEEE802_11)"},
		{raw.path(), "unsupported link type 12 (RAW)"},
		{text.path(), "cannot read capture " + text.path() + ": unknown file format"},
		{missing.path(),
		 "cannot read capture " + missing.path() + ": No such file or directory"},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.message);
		const auto r = run_binary({c.path});
		EXPECT_EQ(1, r.status);
		EXPECT_EQ("", r.out);
		ASSERT_EQ(1u, lines_of(r.err).size()) << r.err;
		EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
		EXPECT_EQ(0u, r.err.find("evik-pcap-test: "));
	}
}

/* A capture whose last record was cut off (the capturing program was
 * killed, say): what came before is reported, then the read error, and the
 * status tells that the capture was not read to its end. */
TEST(PcapProgram, CaptureCutOffInsideARecordReportsWhatWasRead)
{
	temp_file cap(".pcap");
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, mixed_frames(false));
	ASSERT_EQ(0, truncate(cap.path().c_str(), off_t(evik_test::slurp(cap.path()).size() - 5)));
	const auto r = run_tool({cap.path()});
	EXPECT_EQ(1, r.status);
	EXPECT_NE(std::string::npos, r.out.find("frames read:             7\n")) << r.out;
	ASSERT_EQ(1u, lines_of(r.err).size()) << r.err;
	EXPECT_EQ(0u, r.err.find("evik-pcap-test: " + cap.path() + ": read error: ")) << r.err;
}

/* Every UDP payload arrives as one datagram, intact and in capture order;
 * TCP and undecodable frames send nothing. */
TEST(PcapProgram, ReplaySendsEveryUdpPayloadInOrder)
{
	std::vector<frame> frames;
	std::vector<bytes> sent;
	for (int i = 0; i < 40; i++) {
		bytes payload(size_t(i * 37 % 300), uint8_t(i));
		for (size_t k = 0; k < payload.size(); k++)
			payload[k] = uint8_t(i * 7 + k);
		frames.push_back({pcap_test::at_ms(i * 20),
				  pcap_test::ethernet(udp(4000, 5004, payload).build())});
		sent.push_back(payload);
		if (i % 10 == 5) {
			frames.push_back(
				{pcap_test::at_ms(i * 20 + 1),
				 pcap_test::ethernet(
					 tcp(1, 2, {1, 2, 3}, pcap_test::tcp_psh).build())});
			frames.push_back(
				{pcap_test::at_ms(i * 20 + 2),
				 pcap_test::ethernet(bytes(28, 0), pcap_test::ethertype_arp)});
		}
	}
	temp_file cap(".pcap");
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, frames);

	evik_test::loopback_socket sink;
	ASSERT_GE(sink.fd(), 0);
	const std::string to = "127.0.0.1:" + std::to_string(sink.port());
	const auto r = run_binary({"--replay", to, "--speed", "1000", cap.path()});
	ASSERT_EQ(0, r.status) << r.err;
	EXPECT_EQ("sent 40 datagrams to " + to + "\n", r.out);
	EXPECT_EQ("", r.err) << "no progress line when stderr is not a terminal";

	for (size_t i = 0; i < sent.size(); i++) {
		bytes got;
		ASSERT_TRUE(sink.recv(got, 1000)) << "datagram " << i;
		EXPECT_EQ(sent[i], got) << "datagram " << i;
	}
	bytes extra;
	EXPECT_FALSE(sink.recv(extra, 20)) << "nothing beyond the UDP payloads";
}

/* On a terminal the replay keeps one progress line up to date on standard
 * error; the count sent still goes to standard output. */
TEST(PcapProgram, ReplayShowsProgressOnATerminal)
{
	temp_file cap(".pcap");
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, mixed_frames(false));
	evik_test::loopback_socket sink;
	const std::string to = "127.0.0.1:" + std::to_string(sink.port());

	const int master = posix_openpt(O_RDWR | O_NOCTTY);
	ASSERT_GE(master, 0);
	ASSERT_EQ(0, grantpt(master));
	ASSERT_EQ(0, unlockpt(master));
	const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
	ASSERT_GE(slave, 0);

	evik_test::program prog(EVIK_PCAP_TEST_BIN, {"--replay", to, "--speed", "100", cap.path()},
				{}, slave);
	const evik_test::program_result r = prog.wait();
	close(slave);
	std::string term;
	char buf[4096];
	for (ssize_t n; (n = read(master, buf, sizeof(buf))) > 0;)
		term.append(buf, size_t(n));
	close(master);

	ASSERT_EQ(0, r.signal);
	EXPECT_EQ(0, r.status);
	EXPECT_EQ(0u, term.find("\rsent ")) << term;
	EXPECT_NE(std::string::npos, term.find(" datagrams, capture time +")) << term;
	EXPECT_NE(std::string::npos, term.find("\rsent 4 datagrams, capture time +0.060 s\r\n"))
		<< "the line ends with the final count: " << term;
	EXPECT_EQ("sent 4 datagrams to " + to + "\n", r.out);
}

TEST(PcapProgram, ReplayHonoursThePortFilterAndReportsJson)
{
	temp_file cap(".pcap");
	pcap_test::write_pcap(cap.path(), DLT_LINUX_SLL, mixed_frames(true));
	evik_test::loopback_socket sink;
	const std::string to = "127.0.0.1:" + std::to_string(sink.port());
	const auto r = run_binary(
		{"--replay", to, "--port", "7000", "--speed", "100", "--json", cap.path()});
	ASSERT_EQ(0, r.status) << r.err;
	EXPECT_EQ("{\"replay\": {\"to\": \"" + to +
			  "\", \"payloads\": 1, \"sent\": 1, \"failed\": 0}}\n",
		  r.out);
	bytes got;
	ASSERT_TRUE(sink.recv(got, 1000));
	EXPECT_EQ(bytes{0xff}, got);
	EXPECT_FALSE(sink.recv(got, 20));
}

/* The summary lists every RTP stream of a call (both directions on the
 * same ports, an SSRC change on one of them, RTCP on the RTP ports, a DNS
 * query first) and the RTCP per flow; the JSON has the same as numbers. */
TEST(PcapProgram, SummaryListsEveryRtpStreamAndTheRtcpOfEachFlow)
{
	temp_file cap(".pcap");
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, pcap_test::call_frames());

	const auto text = run_tool({cap.path()});
	ASSERT_EQ(0, text.status) << text.err;
	const size_t table = text.out.find("RTP streams:\n");
	ASSERT_NE(std::string::npos, table) << text.out;
	const auto rows = lines_of(text.out.substr(table));
	ASSERT_GE(rows.size(), 9u) << text.out;
	EXPECT_EQ("  #  from            to              SSRC        PT  packets  expected  lost  "
		  "lost %  seq errors  interval ms  clock kHz  mean jitter ms  max jitter ms  "
		  "max delta ms  first s   last s",
		  rows[1]);
	EXPECT_EQ("  1  10.0.0.1:16384  10.0.0.2:16384  0x0000aaaa  8   40       40        0     "
		  "0.0     0           20.000       8.000      0.000           0.000          "
		  "20.000        0.010000  0.790000",
		  rows[2]);
	EXPECT_NE(std::string::npos, rows[3].find("0x0000bbbb  8   25       25"));
	EXPECT_NE(std::string::npos, rows[4].find("0x0000cccc  8   15       15"));
	EXPECT_EQ("RTCP:", rows[5]);
	EXPECT_EQ(0u,
		  rows[6].find("  from            to              datagrams  SR  RR  SDES  BYE"))
		<< rows[6];
	EXPECT_EQ(0u, rows[7].find("  10.0.0.1:16384  10.0.0.2:16384  4          4   0   0     0"))
		<< rows[7];

	const auto json = run_tool({"--json", cap.path()});
	ASSERT_EQ(0, json.status) << json.err;
	const std::string sum = lines_of(json.out).back();
	const size_t streams = sum.find("\"streams\": [{");
	ASSERT_NE(std::string::npos, streams) << sum;
	const std::string first = sum.substr(streams);
	struct field {
		const char *key;
		long long value;
	};
	const field fields[] = {{"index", 1},     {"sport", 16384}, {"dport", 16384},
				{"ssrc", 0xaaaa}, {"pt", 8},        {"packets", 40},
				{"expected", 40}, {"lost", 0},      {"ptime_ms", 20},
				{"clock_khz", 8}, {"seq_errors", 0}};
	for (const field &f : fields)
		EXPECT_EQ(f.value, pcap_test::json_number(first, f.key)) << f.key;
	EXPECT_EQ("10.0.0.1", pcap_test::json_text(first, "src"));
	EXPECT_NE(std::string::npos,
		  first.find("\"first_time\": 0.010000, \"last_time\": 0.790000"))
		<< "times from the first frame, the DNS query";
	EXPECT_NE(std::string::npos, sum.find("{\"index\": 3, "));
	EXPECT_EQ(std::string::npos, sum.find("{\"index\": 4, ")) << "the DNS query is no stream";
	const std::string rtcp = sum.substr(sum.find("\"rtcp\": [{"));
	EXPECT_EQ(4, pcap_test::json_number(rtcp, "sr"));
	EXPECT_EQ(4, pcap_test::json_number(rtcp.substr(rtcp.find("}, {")), "rr"));
}

/* --stream, --ssrc, --src and --dst choose the streams that --jitter-buffer
 * plays; one stream chosen gives the report of one. */
TEST(PcapProgram, StreamSelectionChoosesWhatTheJitterBufferPlays)
{
	temp_file cap(".pcap");
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, pcap_test::call_frames());
	struct row {
		std::vector<std::string> selection;
		std::vector<long long> indexes;
	};
	const row rows[] = {
		{{"--stream", "2"}, {2}},          {{"--ssrc", "0xcccc"}, {3}},
		{{"--ssrc", "43690"}, {1}},        {{"--src", "10.0.0.2:16384"}, {2, 3}},
		{{"--src", "10.0.0.2"}, {2, 3}},   {{"--dst", "10.0.0.2"}, {1}},
		{{"--dst", "10.0.0.2:16385"}, {}}, {{"--src", "10.0.0.2", "--ssrc", "0xbbbb"}, {2}},
		{{"--stream", "4"}, {}},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(testing::PrintToString(c.selection));
		std::vector<std::string> args = c.selection;
		args.insert(args.end(), {"--jitter-buffer", "--json", cap.path()});
		const auto r = run_tool(args);
		if (c.indexes.empty()) {
			EXPECT_EQ(1, r.status);
			EXPECT_EQ("evik-pcap-test: " + cap.path() +
					  ": no RTP stream of the selection in the capture\n",
				  r.err);
			continue;
		}
		ASSERT_EQ(0, r.status) << r.err;
		const std::string rep = lines_of(r.out).back();
		EXPECT_EQ(0u,
			  rep.find(c.indexes.size() == 1 ? "{\"jitter_buffer\": {\"index\": "
							 : "{\"jitter_buffers\": [{\"index\": "))
			<< rep;
		std::vector<long long> got;
		for (size_t at = rep.find("{\"index\": "); at != std::string::npos;
		     at = rep.find("{\"index\": ", at + 1))
			got.push_back(pcap_test::json_number(rep.substr(at), "index"));
		EXPECT_EQ(c.indexes, got);
	}
}

/* --from sends from the address given, so that a receiver which takes only
 * its peer's address accepts the replay; with a stream selection only that
 * stream is sent. An address in use is one clear error. */
TEST(PcapProgram, ReplayFromAnAddressOfOneStream)
{
	temp_file cap(".pcap");
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, pcap_test::call_frames());
	evik_test::loopback_socket sink;
	const std::string to = "127.0.0.1:" + std::to_string(sink.port());
	uint16_t from_port;
	{
		const evik_test::loopback_socket probe; /* a port free a moment ago */
		from_port = probe.port();
	}
	const std::string from = "127.0.0.1:" + std::to_string(from_port);
	const auto r = run_binary(
		{"--replay", to, "--from", from, "--stream", "1", "--speed", "1000", cap.path()});
	ASSERT_EQ(0, r.status) << r.err;
	EXPECT_EQ("sent 40 datagrams to " + to + "\n", r.out);
	for (int k = 0; k < 40; k++) {
		bytes got;
		evik_sockaddr src{};
		ASSERT_TRUE(sink.recv(got, 1000, &src)) << k;
		EXPECT_EQ(from_port, evik_sockaddr_port(&src));
		EXPECT_EQ(pcap_test::rtp(uint16_t(1000 + k), 160u * uint32_t(k), 0xaaaa), got);
	}
	bytes extra;
	EXPECT_FALSE(sink.recv(extra, 20)) << "neither the other streams nor the reports";

	const evik_test::loopback_socket taken;
	const std::string busy = "127.0.0.1:" + std::to_string(taken.port());
	const auto in_use = run_binary({"--replay", to, "--from", busy, cap.path()});
	EXPECT_EQ(1, in_use.status);
	EXPECT_EQ("evik-pcap-test: --from " + busy +
			  ": cannot send from there: the address is in use\n",
		  in_use.err);
	EXPECT_EQ("", in_use.out);
}

} // namespace
