/* Reading a capture file (pcap or pcapng, through libpcap) and walking every
 * frame of it, with the counts that the tool's reports are made of. */
#pragma once

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "decode.hpp"

struct pcap;
struct pcap_dumper;

namespace evik::pcap {

/* An open capture whose link type a protocol module decodes. */
class capture {
public:
	capture() = default;
	~capture();
	capture(const capture &) = delete;
	capture &operator=(const capture &) = delete;

	/* false with a message in error when the file cannot be read as a
	 * capture or no module decodes its link type. */
	bool open(const std::string &path, std::string &error);

	unsigned int link_type() const { return link_type_; }
	const evik_pcap_proto_l2 &link() const { return *link_; }

	/* The next frame: 1 with its capture time and captured bytes (valid
	 * until the next call), 0 at the end, -1 on a read error (message in
	 * error). */
	int next(timeval &ts, std::span<const uint8_t> &bytes, std::string &error);

	/* A capture read more than once: from here on every frame next() gives
	 * is also kept in a temporary file when the capture itself cannot be
	 * read again (standard input, a pipe). false with a message in error
	 * when the file cannot be made. */
	bool keep_for_rereading(std::string &error);
	/* Opens the same capture again, from its first frame (or, after
	 * keep_for_rereading(), the frames kept) into another. */
	bool reopen(capture &again, std::string &error);

private:
	::pcap *handle_ = nullptr;
	unsigned int link_type_ = 0;
	const evik_pcap_proto_l2 *link_ = nullptr;
	std::string path_;
	FILE *kept_ = nullptr;            /* the temporary file of keep_for_rereading() */
	::pcap_dumper *dumper_ = nullptr; /* writes into kept_ */
};

inline constexpr int64_t ns_per_sec = 1000000000;

/* A capture time in nanoseconds. Capture files hold no time before 1970;
 * seconds beyond 2^62 ns (the year 2116, which only a forged pcapng
 * timestamp reaches) are held there, so that the difference of two capture
 * times never overflows. */
inline int64_t time_ns(const timeval &ts)
{
	constexpr int64_t max_sec = (int64_t(1) << 62) / ns_per_sec;
	const int64_t sec = std::clamp<int64_t>(ts.tv_sec, 0, max_sec);
	return sec * ns_per_sec + int64_t(ts.tv_usec) * 1000;
}

/* The name libpcap gives a link type ("EN10MB"), or "?". */
const char *link_type_name(unsigned int link_type);
/* "ipv4", "ipv6", or "ethertype 0x0806" for a protocol no module decodes. */
std::string net_proto_name(unsigned int net_proto);
/* "192.168.0.1" or "2001:db8::1"; "-" for no address. */
std::string address_text(const ip_address &a);
/* "udp", "tcp", or "ip-proto 1". */
std::string trans_proto_name(unsigned int trans_proto);

/* Which decoded frames a run looks at: those from or to a port, of a
 * transport protocol, or all. */
struct selection {
	int port = -1;  /* UDP or TCP port, source or destination; -1 for any */
	int proto = -1; /* IPPROTO_UDP or IPPROTO_TCP; -1 for any */

	bool active() const { return port >= 0 || proto >= 0; }
	bool keeps(const frame_walk &w) const;
};

/* Frames read, and what became of them. Protocols are counted at every
 * layer a frame reached, whether or not it got further. */
struct capture_counts {
	uint64_t frames = 0;
	uint64_t decoded = 0;  /* reached a payload */
	uint64_t selected = 0; /* of those, kept by the selection */
	int64_t first_ns = 0;  /* capture time of the first frame, once frames > 0 */
	std::array<uint64_t, skip_reason_count> skipped{};
	std::map<unsigned int, uint64_t> links;
	std::map<unsigned int, uint64_t> nets;
	std::map<unsigned int, uint64_t> transports;
};

/* One frame that reached its payload and was kept by the selection. */
struct decoded_frame {
	uint64_t index; /* 1-based, in capture order */
	timeval ts;     /* capture time */
	unsigned int link_type;
	const frame_walk &walk;
};

/* Reads cap to its end, walks and counts every frame, and hands each decoded
 * frame that sel keeps to on_frame, in capture order. false on a read error
 * (message in error); the counts then cover the frames read before it. */
bool scan(capture &cap, const selection &sel, capture_counts &counts,
	  const std::function<void(const decoded_frame &)> &on_frame, std::string &error);

} // namespace evik::pcap
