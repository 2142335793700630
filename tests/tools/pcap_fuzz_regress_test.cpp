/* Faults the fuzz targets found in the capture tool, kept as tests. */
#include <pcap/dlt.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/pcap_frames.hpp"
#include "tools/pcap_run.hpp"

namespace {

using pcap_test::run_tool;
using pcap_test::temp_file;

/* Three packets 20 ms apart, then after a pause a fourth of the same stream
 * (ticks run at 0, 20, ... ms up to its arrival, and one more after it).
 * Between them the jitter buffer runs dry and stays empty: its ticks give
 * nothing and change nothing, so a pause of years must not take years of
 * ticking (it used to run one tick at a time: 15 billion for ten years).
 * Every tick is still counted, and a trace shows a long idle run as one
 * line, a short one tick by tick as before. */
struct pause_case {
	const char *what;
	int64_t pause_ms;
	const char *trace_line; /* must appear in the trace */
	const char *counts;     /* the report's count line */
};

constexpr int64_t ten_years_ms = 10LL * 365 * 86400 * 1000;

const pause_case pause_cases[] = {
	{"200 ms, traced tick by tick", 200, "0.220000 tick 12 nothing\n",
	 "packets in: 4, output ticks: 13, played: 3\n"},
	{"ten years, one line", ten_years_ms, "0.120000 ticks 7-15768000002 nothing\n",
	 "packets in: 4, output ticks: 15768000003, played: 3\n"},
};

TEST(PcapFuzzRegress, JitterBufferModeCountsIdleTicksOfALongPause)
{
	for (const pause_case &c : pause_cases) {
		SCOPED_TRACE(c.what);
		temp_file cap(".pcap");
		std::vector<pcap_test::frame> frames;
		const int64_t at[] = {0, 20, 40, 40 + c.pause_ms};
		for (uint16_t k = 0; k < 4; k++) {
			pcap_test::ip_packet p;
			p.payload = pcap_test::rtp(uint16_t(100 + k), 1000 + 160u * k);
			frames.push_back({pcap_test::at_ms(at[k]), pcap_test::ethernet(p.build())});
		}
		pcap_test::write_pcap(cap.path(), DLT_EN10MB, frames);

		const auto plain = run_tool({"--jitter-buffer", cap.path()});
		ASSERT_EQ(0, plain.status) << plain.err;
		EXPECT_NE(std::string::npos, plain.out.find(c.counts)) << plain.out;

		const auto traced = run_tool({"--jitter-buffer", "--trace", cap.path()});
		ASSERT_EQ(0, traced.status) << traced.err;
		EXPECT_NE(std::string::npos, traced.out.find(c.trace_line)) << traced.out;
		EXPECT_NE(std::string::npos, traced.out.find(c.counts));
		EXPECT_LT(traced.out.size(), 4000u) << "one line per idle tick";
	}
}

TEST(PcapFuzzRegress, JsonTraceShowsALongIdleRunAsOneObject)
{
	temp_file cap(".pcap");
	std::vector<pcap_test::frame> frames;
	for (uint16_t k = 0; k < 2; k++) {
		pcap_test::ip_packet p;
		p.payload = pcap_test::rtp(uint16_t(7 + k), 160u * k);
		frames.push_back(
			{pcap_test::at_ms(k * ten_years_ms), pcap_test::ethernet(p.build())});
	}
	pcap_test::write_pcap(cap.path(), DLT_EN10MB, frames);

	/* The first packet alone never makes the buffer ready: idle from tick 2 on. */
	const auto r = run_tool({"--jitter-buffer", "--trace", "--json", cap.path()});
	ASSERT_EQ(0, r.status) << r.err;
	EXPECT_NE(std::string::npos, r.out.find("{\"ticks\": [2, 15768000000], \"time\": 0.020000, "
						"\"event\": \"nothing\"}\n"))
		<< r.out;
}

/* pcapng stamps frames with 64-bit counts of microseconds, which reach far
 * beyond what 64-bit nanoseconds hold: the capture time of the second packet
 * here (year 13000) overflowed on its way to the jitter buffer's clock.
 * Such a time is held at the year 2116 (2^62 ns, 2911686018 s after the
 * first frame); both modes that pace by capture time run to their report. */
TEST(PcapFuzzRegress, CaptureTimeBeyondNanosecondRangeIsHeldAtItsLimit)
{
	temp_file cap(".pcapng");
	std::vector<pcap_test::frame> frames;
	const time_t secs[] = {1700000000, 358869445975};
	for (uint16_t k = 0; k < 2; k++) {
		pcap_test::ip_packet p;
		p.payload = pcap_test::rtp(uint16_t(7 + k), 160u * k);
		frames.push_back({timeval{secs[k], 0}, pcap_test::ethernet(p.build())});
	}
	pcap_test::write_pcapng(cap.path(), DLT_EN10MB, frames);

	const auto r = run_tool({"--jitter-buffer", "--trace", cap.path()});
	ASSERT_EQ(0, r.status) << r.err;
	EXPECT_NE(std::string::npos, r.out.find("2911686018.000000 state STARTING -> FLOWING\n"))
		<< r.out;
	EXPECT_NE(std::string::npos,
		  r.out.find("packets in: 2, output ticks: 145584300903, played: 2\n"))
		<< r.out;
}

} // namespace
