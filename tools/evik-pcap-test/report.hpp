/* What the tool prints about a capture: the summary of a scan, as text or as
 * one JSON object, and one JSON object per decoded frame. */
#pragma once

#include <cstdio>
#include <string>

#include "capture.hpp"

namespace evik::pcap {

void print_summary(FILE *out, const std::string &path, unsigned int link_type,
		   const capture_counts &counts, bool with_selection);
/* {"summary": {...}} on one line. */
void print_summary_json(FILE *out, const std::string &path, unsigned int link_type,
			const capture_counts &counts, bool with_selection);
/* {"frame": 1, "time": ..., ...} on one line. */
void print_frame_json(FILE *out, const decoded_frame &f);

/* Dotted form of an IPv4 address in host order. */
std::string ipv4_text(uint32_t addr);
/* The capture time as seconds with microseconds, "1700000000.000020". */
std::string time_text(const timeval &ts);

} // namespace evik::pcap
