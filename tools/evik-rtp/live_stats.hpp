/* Live figures of a call, one line per interval: packets sent and received,
 * loss and late packets in the interval, the jitter, the round trip when
 * known, and the jitter buffer's depth and state. Each line takes the
 * counters now and keeps them as the start of the next interval. */
#pragma once

#include <cstdint>
#include <string>

namespace evik::rtptool {

class station;

class live_stats {
public:
	/* json: each line a JSON object (JSON Lines), else text. */
	explicit live_stats(bool json) : json_(json) {}
	/* The line for the interval that ends at t_s into the call, without
	 * its newline. */
	std::string line(double t_s, const station &st);

private:
	bool json_;
	uint32_t tx_ = 0, rx_ = 0, late_ = 0;
	int64_t lost_ = 0;
};

/* A JSON document on one line, for the report after JSON Lines: the line
 * breaks and the indentation after them go (a string never holds a raw
 * line break, so none is touched). */
std::string one_line_json(const std::string &doc);

} // namespace evik::rtptool
