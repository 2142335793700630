/* The capture summary and the per-frame JSON lines as report trees. */
#include "report.hpp"

namespace {

using evik::pcap::capture_counts;
using evik::pcap::report_node;

std::string link_label(unsigned int link_type)
{
	return std::to_string(link_type) + " " + evik::pcap::link_type_name(link_type);
}

/* One count per protocol number, named for the text by name() and for
 * JSON by json_key(). */
template <typename Name, typename Key>
void add_counts(report_node &s, const std::map<unsigned int, uint64_t> &m, Name name, Key json_key)
{
	for (const auto &[num, n] : m)
		s.add(json_key(num), int64_t(n)).last().label(name(num));
}

uint64_t skipped_total(const capture_counts &counts)
{
	uint64_t n = 0;
	for (uint64_t c : counts.skipped)
		n += c;
	return n;
}

} // namespace

namespace evik::pcap {

std::string ipv4_text(uint32_t addr)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xff,
		 (addr >> 8) & 0xff, addr & 0xff);
	return buf;
}

std::string time_text(const timeval &ts)
{
	/* A capture file may hold a microsecond field outside 0..999999 (libpcap
	 * passes a pcap record's field through, read as signed): carry it into
	 * the seconds so that the text is the number the two fields make. */
	constexpr long long usec_per_sec = 1000000;
	long long sec = ts.tv_sec;
	long long usec = ts.tv_usec;
	sec += usec / usec_per_sec;
	usec %= usec_per_sec;
	if (usec < 0) {
		sec--;
		usec += usec_per_sec;
	}
	char buf[48];
	if (sec < 0 && usec != 0) /* -0.5 s is sec -1 and usec 500000 */
		snprintf(buf, sizeof(buf), "-%lld.%06lld", -(sec + 1), usec_per_sec - usec);
	else
		snprintf(buf, sizeof(buf), "%lld.%06lld", sec, usec);
	return buf;
}

report_node summary_report(const std::string &path, unsigned int link_type,
			   const capture_counts &counts, bool with_selection)
{
	report_node root;
	report_node &sum = root.section("summary");
	sum.add("capture", path).last().json_only();
	sum.add("link", int64_t(link_type)).last().json_only();
	sum.add("frames", int64_t(counts.frames)).last().label("frames read:");
	sum.add("decoded", int64_t(counts.decoded)).last().label("decoded to a payload:");
	if (with_selection)
		sum.add("selected", int64_t(counts.selected)).last().label("selected:");
	report_node &skipped = sum.section("skipped").label("skipped:");
	skipped.add("total", int64_t(skipped_total(counts))).last().on_heading();
	for (size_t i = 0; i < skip_reason_count; i++)
		skipped.add(skip_reason_name(skip_reason(i)), int64_t(counts.skipped[i]))
			.last()
			.text_hides_empty();
	const auto number = [](unsigned int n) { return std::to_string(n); };
	add_counts(sum.section("links").label("links:").text_hides_empty(), counts.links,
		   link_label, number);
	add_counts(sum.section("networks").label("networks:").text_hides_empty(), counts.nets,
		   net_proto_name, net_proto_name);
	add_counts(sum.section("transports").label("transports:").text_hides_empty(),
		   counts.transports, trans_proto_name, trans_proto_name);
	return root;
}

std::string summary_headline(const std::string &path, unsigned int link_type)
{
	return "capture: " + path + " (link type " + link_label(link_type) + ")\n";
}

report_node frame_report(const decoded_frame &f)
{
	const frame_walk &w = f.walk;
	static const char hex[] = "0123456789abcdef";
	std::string payload;
	payload.reserve(w.payload.size() * 2);
	for (const uint8_t b : w.payload) {
		payload += hex[b >> 4];
		payload += hex[b & 0x0f];
	}
	report_node n;
	n.add("frame", int64_t(f.index))
		.add_number_text("time", time_text(f.ts))
		.add("link", int64_t(f.link_type))
		.add("src", address_text(w.src))
		.add("sport", int64_t(w.sport))
		.add("dst", address_text(w.dst))
		.add("dport", int64_t(w.dport))
		.add("proto", trans_proto_name(w.trans_proto))
		.add("len", int64_t(w.payload.size()))
		.add("payload", payload);
	return n;
}

} // namespace evik::pcap
