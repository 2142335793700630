/* A stream's packets on two clocks at once: the RTP timestamp followed
 * across its wrap (by the signed step from the packet before, so that a
 * packet out of order steps back), and the capture time, both counted from
 * the stream's first packet. */
#pragma once

#include <cstdint>

namespace evik::pcap {

class rtp_timeline {
public:
	/* The next packet in capture order. */
	void add(uint32_t ts, int64_t ns)
	{
		if (!started_) {
			started_ = true;
			first_ns_ = ns;
		} else {
			ext_ts_ += int32_t(ts - last_ts_);
		}
		last_ts_ = ts;
		ns_ = ns - first_ns_;
	}
	/* Of the packet added last, from the first packet's. */
	int64_t ts_units() const { return ext_ts_; }
	int64_t capture_ns() const { return ns_; }

private:
	bool started_ = false;
	uint32_t last_ts_ = 0;
	int64_t ext_ts_ = 0;
	int64_t first_ns_ = 0;
	int64_t ns_ = 0;
};

} // namespace evik::pcap
