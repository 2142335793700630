/* The round-trip time of a call as its RTCP shows it (RFC 3550 6.4.1): a
 * report block that names a sender report by its middle 32 bits of NTP time
 * (LSR), and says how long its sender held it (DLSR), came back that long
 * plus a round trip after the sender report passed the capture point. Each
 * such pair gives the round trip from the capture point to the reporter;
 * the two directions of a call added give the round trip between its ends
 * wherever the capture was made (at one end, that end's part is about 0). */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>

namespace evik::pcap {

class round_trip_finder {
public:
	/* An RTCP datagram (compound or not) captured at ns. */
	void add(std::span<const uint8_t> rtcp, int64_t ns);

	/* The round trip in ms between the sender of the stream of ssrc and
	 * the first peer that reported on it, or nothing when no report
	 * block came back for one of its sender reports. */
	std::optional<double> round_trip_ms(uint32_t ssrc) const;

private:
	struct samples {
		double sum_ms = 0;
		uint64_t n = 0;
	};
	void report_block(uint32_t reporter, std::span<const uint8_t> block, int64_t ns);

	/* Capture time of each sender report by (its SSRC, its LSR value). */
	std::map<std::pair<uint32_t, uint32_t>, int64_t> sr_ns_;
	/* Round trips from the capture point to the reporter, by (the
	 * reporter's SSRC, the SSRC reported on). */
	std::map<std::pair<uint32_t, uint32_t>, samples> legs_;
};

} // namespace evik::pcap
