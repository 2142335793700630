/* What the tool reports about a capture: the summary of a scan and each
 * decoded frame, as report trees. The text form puts values in one column
 * under "label:" lines; the JSON form is one object per line. */
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "capture.hpp"
#include "streams.hpp"
#include "tools/common/report.hpp"

namespace evik::pcap {

using evik::tools::report_node;

/* The layouts of this program's reports. */
inline constexpr evik::tools::text_layout text_form{25};
inline constexpr evik::tools::json_layout json_form{true};

/* {"summary": {...}}, with the stream table when there is one; the text
 * leaves the capture's name and link type to the headline that
 * summary_headline() gives. */
report_node summary_report(const std::string &path, unsigned int link_type,
			   const capture_counts &counts, bool with_selection,
			   const stream_table *table = nullptr, int64_t origin_ns = 0);
/* "capture: PATH (link type 1 EN10MB)" and a newline. */
std::string summary_headline(const std::string &path, unsigned int link_type);
/* {"frame": 1, "time": ..., ...}: a JSON line only. The time is counted
 * from origin_ns, or is the capture time when there is none. */
report_node frame_report(const decoded_frame &f, std::optional<int64_t> origin_ns);

/* Dotted form of an IPv4 address in host order. */
std::string ipv4_text(uint32_t addr);
/* The capture time as seconds with microseconds, "1700000000.000020". */
std::string time_text(const timeval &ts);
/* Nanoseconds as seconds with microseconds, "0.020000", "-0.500000". */
std::string ns_time_text(int64_t ns);

} // namespace evik::pcap
