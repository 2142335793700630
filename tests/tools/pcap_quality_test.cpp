/* What a listener would have met of a captured call: streams written with
 * known arrival patterns, played by the tool through the default jitter
 * buffer (depth 2: each packet on time plays on the tick after the one it
 * arrived before), whose added delay, missed packets and clock skew are
 * derived by hand. */
#include <netinet/in.h>
#include <pcap/dlt.h>

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tools/pcap_frames.hpp"
#include "tools/pcap_run.hpp"

namespace {

using pcap_test::frame;
using pcap_test::lines_of;
using pcap_test::run_tool;
using pcap_test::temp_file;

/* One packet of a 20 ms, 8 kHz stream: its number and capture time in µs. */
struct arrival {
	int64_t us;
	uint16_t seq;
};

constexpr uint16_t seq0 = 65530; /* the numbers cross their wrap */
constexpr uint32_t ts0 = 0x7ffff000;

void write_stream(const temp_file &cap, const std::vector<arrival> &stream)
{
	std::vector<frame> frames;
	for (const arrival &a : stream) {
		pcap_test::ip_packet p;
		p.dport = 5004;
		const uint16_t k = uint16_t(a.seq - seq0);
		p.payload = pcap_test::rtp(a.seq, ts0 + 160u * k);
		const timeval tv{time_t(1700000000 + a.us / 1000000), suseconds_t(a.us % 1000000)};
		frames.push_back({tv, pcap_test::ethernet(p.build())});
	}
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, frames);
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

} // namespace
