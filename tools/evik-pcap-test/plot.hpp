/* A picture of replays as plain SVG: per stream one panel, all on one time
 * axis from the first packet of any of them, with each packet's transit-time
 * variation (capture time less RTP time, from 0 at the stream's first
 * packet), the jitter buffer's depth after each tick on an axis of its own,
 * and marks for packets that came too late and for gaps in the playout. */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rtp_timeline.hpp"

namespace evik::pcap {

/* What one replay draws, times in ns of the capture. */
class plot_series {
public:
	explicit plot_series(std::string title, unsigned int clock_hz)
	    : title_(std::move(title)), clock_hz_(clock_hz)
	{}

	/* A packet with RTP timestamp ts captured at ns; late when taking it
	 * made the buffer drop a packet as behind its playout, or the oldest
	 * of a buffer starting again. */
	void packet(uint32_t ts, int64_t ns, bool late);
	/* A tick at ns that left depth packets queued and played a packet or
	 * not. A tick that played nothing between two that did is a gap: the
	 * listener's silence, whatever the buffer's state. */
	void tick(int64_t ns, uint32_t depth, bool played);

	const std::string &title() const { return title_; }
	/* (capture ns, ms) pairs. */
	const std::vector<std::pair<int64_t, double>> &transit() const { return transit_; }
	const std::vector<std::pair<int64_t, uint32_t>> &depth() const { return depth_; }
	const std::vector<std::pair<int64_t, double>> &late() const { return late_; }
	const std::vector<int64_t> &gaps() const { return gaps_; }

private:
	std::string title_;
	unsigned int clock_hz_;
	rtp_timeline time_;
	std::vector<std::pair<int64_t, double>> transit_;
	std::vector<std::pair<int64_t, uint32_t>> depth_;
	std::vector<std::pair<int64_t, double>> late_;
	std::vector<int64_t> gaps_;
	bool playing_ = false;
	std::vector<int64_t> silent_; /* ticks since the last one that played */
};

/* Writes the panels to path with the time axis starting at origin_ns;
 * false with the reason in error when the file cannot be written. */
bool write_plot(const std::string &path, const std::vector<const plot_series *> &panels,
		int64_t origin_ns, std::string &error);

} // namespace evik::pcap
