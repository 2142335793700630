/* The sender's clock against the capture's: a least-squares line through
 * the packets' capture times as a function of their RTP times. A sender
 * whose clock runs fast stamps more media time than passes, so the line's
 * slope falls below one; a 1 % fast sender is +10000 ppm. */
#pragma once

#include <cstdint>
#include <optional>

#include "rtp_timeline.hpp"

namespace evik::pcap {

class skew_fit {
public:
	/* Timestamps at clock_hz. */
	explicit skew_fit(unsigned int clock_hz) : clock_hz_(clock_hz) {}

	/* A packet with RTP timestamp ts captured at ns, in capture order. */
	void add(uint32_t ts, int64_t ns);

	/* The sender's clock rate less the capture's, in parts per million;
	 * nothing before two packets of different timestamps. */
	std::optional<double> ppm() const;

private:
	unsigned int clock_hz_;
	rtp_timeline time_;
	/* Sums over the packets of x (RTP seconds) and y (capture seconds),
	 * both from the first packet, so that they stay small. */
	double n_ = 0, sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0;
};

} // namespace evik::pcap
