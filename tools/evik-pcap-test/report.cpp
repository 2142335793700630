/* The capture summary and the per-frame JSON lines. */
#include "report.hpp"

#include <cinttypes>

#include "tools/common/text.hpp"

namespace {

using evik::pcap::capture_counts;

/* Column width of the names in the text summary. */
constexpr int name_width = 24;

template <typename Name>
void print_counts_text(FILE *out, const char *title, const std::map<unsigned int, uint64_t> &m,
		       Name name)
{
	if (m.empty())
		return;
	fprintf(out, "%s:\n", title);
	for (const auto &[num, n] : m)
		fprintf(out, "  %-*s %" PRIu64 "\n", name_width - 2, name(num).c_str(), n);
}

template <typename Name>
void print_counts_json(FILE *out, const char *key, const std::map<unsigned int, uint64_t> &m,
		       Name name)
{
	fprintf(out, ", \"%s\": {", key);
	const char *sep = "";
	for (const auto &[num, n] : m) {
		fprintf(out, "%s%s: %" PRIu64, sep, evik::tools::json_quote(name(num)).c_str(), n);
		sep = ", ";
	}
	fputs("}", out);
}

std::string link_label(unsigned int link_type)
{
	return std::to_string(link_type) + " " + evik::pcap::link_type_name(link_type);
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

void print_summary(FILE *out, const std::string &path, unsigned int link_type,
		   const capture_counts &counts, bool with_selection)
{
	fprintf(out, "capture: %s (link type %s)\n", path.c_str(), link_label(link_type).c_str());
	fprintf(out, "%-*s %" PRIu64 "\n", name_width, "frames read:", counts.frames);
	fprintf(out, "%-*s %" PRIu64 "\n", name_width, "decoded to a payload:", counts.decoded);
	if (with_selection)
		fprintf(out, "%-*s %" PRIu64 "\n", name_width, "selected:", counts.selected);
	fprintf(out, "%-*s %" PRIu64 "\n", name_width, "skipped:", skipped_total(counts));
	for (size_t i = 0; i < skip_reason_count; i++) {
		if (counts.skipped[i] != 0)
			fprintf(out, "  %-*s %" PRIu64 "\n", name_width - 2,
				skip_reason_name(skip_reason(i)), counts.skipped[i]);
	}
	print_counts_text(out, "links", counts.links, link_label);
	print_counts_text(out, "networks", counts.nets, net_proto_name);
	print_counts_text(out, "transports", counts.transports, trans_proto_name);
}

void print_summary_json(FILE *out, const std::string &path, unsigned int link_type,
			const capture_counts &counts, bool with_selection)
{
	fprintf(out,
		"{\"summary\": {\"capture\": %s, \"link\": %u, \"frames\": %" PRIu64
		", \"decoded\": %" PRIu64,
		evik::tools::json_quote(path).c_str(), link_type, counts.frames, counts.decoded);
	if (with_selection)
		fprintf(out, ", \"selected\": %" PRIu64, counts.selected);
	fprintf(out, ", \"skipped\": {\"total\": %" PRIu64, skipped_total(counts));
	for (size_t i = 0; i < skip_reason_count; i++)
		fprintf(out, ", \"%s\": %" PRIu64, skip_reason_name(skip_reason(i)),
			counts.skipped[i]);
	fputs("}", out);
	print_counts_json(out, "links", counts.links,
			  [](unsigned int n) { return std::to_string(n); });
	print_counts_json(out, "networks", counts.nets, net_proto_name);
	print_counts_json(out, "transports", counts.transports, trans_proto_name);
	fputs("}}\n", out);
}

void print_frame_json(FILE *out, const decoded_frame &f)
{
	const frame_walk &w = f.walk;
	fprintf(out,
		"{\"frame\": %" PRIu64 ", \"time\": %s, \"link\": %u, \"src\": \"%s\", "
		"\"sport\": %u, \"dst\": \"%s\", \"dport\": %u, \"proto\": \"%s\", \"len\": %zu, "
		"\"payload\": \"",
		f.index, time_text(f.ts).c_str(), f.link_type, address_text(w.src).c_str(), w.sport,
		address_text(w.dst).c_str(), w.dport, trans_proto_name(w.trans_proto).c_str(),
		w.payload.size());
	static const char hex[] = "0123456789abcdef";
	for (const uint8_t b : w.payload) {
		fputc(hex[b >> 4], out);
		fputc(hex[b & 0x0f], out);
	}
	fputs("\"}\n", out);
}

} // namespace evik::pcap
