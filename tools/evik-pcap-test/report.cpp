/* The capture summary and the per-frame JSON lines as report trees. */
#include "report.hpp"

#include <sys/socket.h>

#include <cstdio>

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

std::string ns_time_text(int64_t ns)
{
	return time_text(timeval{time_t(ns / ns_per_sec), suseconds_t(ns % ns_per_sec / 1000)});
}

} // namespace evik::pcap

namespace {

using namespace evik::pcap;

/* The stream table in the summary: "streams", one member per RTP stream,
 * and "rtcp", one per flow that carried RTCP; times from origin_ns on. */
void add_stream_table(report_node &summary, const stream_table &table, int64_t origin_ns)
{
	auto endpoint_text = [](const ip_address &a, uint16_t port) {
		const std::string addr = address_text(a);
		return (a.family == AF_INET6 ? "[" + addr + "]" : addr) + ":" +
		       std::to_string(port);
	};
	auto add_flow = [&](report_node &m, const flow_key &f) {
		m.add("src", address_text(f.src)).last().json_only();
		m.add("sport", int64_t(f.sport)).last().json_only();
		m.add("dst", address_text(f.dst)).last().json_only();
		m.add("dport", int64_t(f.dport)).last().json_only();
		m.add("from", endpoint_text(f.src, f.sport));
		m.add("to", endpoint_text(f.dst, f.dport));
	};
	const auto streams = table.streams();
	report_node &list =
		summary.section("streams").label("RTP streams:").as_list().text_hides_empty();
	for (const stream_figures &s : streams) {
		report_node &m = list.section("");
		char ssrc[16];
		snprintf(ssrc, sizeof(ssrc), "0x%08x", unsigned(s.key.ssrc));
		m.add("index", int64_t(s.index)).last().label("#");
		add_flow(m, s.key.flow);
		m.add("ssrc", int64_t(s.key.ssrc)).last().json_only();
		m.add("ssrc_hex", ssrc).last().label("SSRC");
		m.add("pt", int64_t(s.pt)).last().label("PT");
		m.add("packets", int64_t(s.packets));
		m.add("expected", int64_t(s.expected));
		m.add("lost", int64_t(s.lost));
		m.add("lost_percent", s.lost_percent(), 1).last().label("lost %");
		m.add("seq_errors", int64_t(s.seq_errors)).last().label("seq errors");
		m.add("ptime_ms", s.ptime_ms, 3).last().label("interval ms");
		m.add("clock_khz", s.clock_hz / 1000.0, 3).last().label("clock kHz");
		m.add("mean_jitter_ms", s.mean_jitter_ms, 3).last().label("mean jitter ms");
		m.add("max_jitter_ms", s.max_jitter_ms, 3).last().label("max jitter ms");
		m.add("max_delta_ms", s.max_delta_ms, 3).last().label("max delta ms");
		m.add_number_text("first_time", ns_time_text(s.first_ns - origin_ns))
			.last()
			.label("first s");
		m.add_number_text("last_time", ns_time_text(s.last_ns - origin_ns))
			.last()
			.label("last s");
	}
	report_node &rtcp = summary.section("rtcp").label("RTCP:").as_list().text_hides_empty();
	for (const auto &[flow, c] : table.rtcp()) {
		report_node &m = rtcp.section("");
		add_flow(m, flow);
		m.add("datagrams", int64_t(c.datagrams));
		m.add("sr", int64_t(c.sr)).last().label("SR");
		m.add("rr", int64_t(c.rr)).last().label("RR");
		m.add("sdes", int64_t(c.sdes)).last().label("SDES");
		m.add("bye", int64_t(c.bye)).last().label("BYE");
		m.add("app", int64_t(c.app)).last().label("APP");
	}
}

} // namespace

namespace evik::pcap {

report_node summary_report(const std::string &path, unsigned int link_type,
			   const capture_counts &counts, bool with_selection,
			   const stream_table *table, int64_t origin_ns)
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
	if (table != nullptr)
		add_stream_table(sum, *table, origin_ns);
	return root;
}

std::string summary_headline(const std::string &path, unsigned int link_type)
{
	return "capture: " + path + " (link type " + link_label(link_type) + ")\n";
}

report_node frame_report(const decoded_frame &f, std::optional<int64_t> origin_ns)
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
		.add_number_text("time", origin_ns ? ns_time_text(time_ns(f.ts) - *origin_ns)
						   : time_text(f.ts))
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
