/* Capture files through libpcap: opening, the link type check, the frame
 * loop and its counts. */
#include "capture.hpp"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace evik::pcap {

capture::~capture()
{
	if (dumper_ != nullptr)
		pcap_dump_flush(dumper_);
	if (handle_ != nullptr)
		pcap_close(handle_);
	/* The dumper writes through kept_, which closes with it. */
	if (dumper_ != nullptr)
		pcap_dump_close(dumper_);
	else if (kept_ != nullptr)
		fclose(kept_);
}

bool capture::keep_for_rereading(std::string &error)
{
	/* A regular file reads again from its start; standard input, a pipe or
	 * a process substitution does not. */
	struct stat st {};
	if (dumper_ != nullptr ||
	    (path_ != "-" && stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)))
		return true;
	kept_ = tmpfile();
	if (kept_ != nullptr)
		dumper_ = pcap_dump_fopen(handle_, kept_);
	if (dumper_ == nullptr) {
		error = "cannot keep " + (path_ == "-" ? std::string("standard input") : path_) +
			" for a second reading: " +
			(kept_ != nullptr ? pcap_geterr(handle_) : strerror(errno));
		return false;
	}
	return true;
}

bool capture::reopen(capture &again, std::string &error)
{
	if (dumper_ == nullptr)
		return again.open(path_, error);
	if (pcap_dump_flush(dumper_) != 0) {
		error = "cannot keep " + (path_ == "-" ? std::string("standard input") : path_) +
			": " + strerror(errno);
		return false;
	}
	const bool ok = again.open("/proc/self/fd/" + std::to_string(fileno(kept_)), error);
	again.path_ = path_;
	return ok;
}

bool capture::open(const std::string &path, std::string &error)
{
	char errbuf[PCAP_ERRBUF_SIZE] = "";
	init_modules();
	path_ = path;
	handle_ = pcap_open_offline(path.c_str(), errbuf);
	if (handle_ == nullptr) {
		/* libpcap names the file itself when it cannot open it. */
		std::string why = errbuf;
		if (why.compare(0, path.size() + 2, path + ": ") == 0)
			why.erase(0, path.size() + 2);
		error = "cannot read capture " + path + ": " + why;
		return false;
	}
	link_type_ = unsigned(pcap_datalink(handle_));
	link_ = link_decoder(link_type_);
	if (link_ == nullptr) {
		error = path + ": unsupported link type " + std::to_string(link_type_) + " (" +
			link_type_name(link_type_) + "); Ethernet (1) and Linux cooked capture " +
			"(113, and 276 for its second version) are decoded";
		return false;
	}
	return true;
}

int capture::next(timeval &ts, std::span<const uint8_t> &bytes, std::string &error)
{
	pcap_pkthdr *hdr = nullptr;
	const u_char *data = nullptr;
	const int rc = pcap_next_ex(handle_, &hdr, &data);
	if (rc == 1) {
		ts = hdr->ts;
		bytes = {data, hdr->caplen};
		if (dumper_ != nullptr)
			pcap_dump(reinterpret_cast<u_char *>(dumper_), hdr, data);
		return 1;
	}
	if (rc == PCAP_ERROR_BREAK)
		return 0;
	error = std::string("read error: ") + pcap_geterr(handle_);
	return -1;
}

const char *link_type_name(unsigned int link_type)
{
	const char *name = pcap_datalink_val_to_name(int(link_type));
	return name != nullptr ? name : "?";
}

std::string net_proto_name(unsigned int net_proto)
{
	if (net_proto == AF_INET)
		return "ipv4";
	if (net_proto == ETH_P_IPV6)
		return "ipv6";
	char buf[32];
	snprintf(buf, sizeof(buf), "ethertype 0x%04x", net_proto);
	return buf;
}

std::string address_text(const ip_address &a)
{
	char buf[INET6_ADDRSTRLEN] = "";
	if (a.family != AF_INET && a.family != AF_INET6)
		return "-";
	inet_ntop(int(a.family), a.bytes.data(), buf, sizeof(buf));
	return buf;
}

std::string trans_proto_name(unsigned int trans_proto)
{
	if (trans_proto == IPPROTO_UDP)
		return "udp";
	if (trans_proto == IPPROTO_TCP)
		return "tcp";
	return "ip-proto " + std::to_string(trans_proto);
}

bool selection::keeps(const frame_walk &w) const
{
	if (proto >= 0 && w.trans_proto != unsigned(proto))
		return false;
	return port < 0 || w.sport == port || w.dport == port;
}

bool scan(capture &cap, const selection &sel, capture_counts &counts,
	  const std::function<void(const decoded_frame &)> &on_frame, std::string &error)
{
	timeval ts{};
	std::span<const uint8_t> bytes;
	int rc;
	while ((rc = cap.next(ts, bytes, error)) == 1) {
		if (counts.frames++ == 0)
			counts.first_ns = time_ns(ts);
		counts.links[cap.link_type()]++;
		const frame_walk w = walk_frame(cap.link(), bytes);
		if (w.has_net)
			counts.nets[w.net_proto]++;
		if (w.has_trans)
			counts.transports[w.trans_proto]++;
		if (!w.decoded) {
			counts.skipped[size_t(w.reason)]++;
			continue;
		}
		counts.decoded++;
		if (!sel.keeps(w))
			continue;
		counts.selected++;
		on_frame(decoded_frame{counts.frames, ts, cap.link_type(), w});
	}
	return rc == 0;
}

} // namespace evik::pcap
