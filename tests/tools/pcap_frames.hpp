/* Test-side builders of captured frames and writers of capture files: IPv4
 * and IPv6 packets with UDP or TCP inside Ethernet (with or without VLAN
 * tags) or Linux cooked-capture headers of either version, RTP packets, and pcap files written
 * through libpcap's dump API (pcapng by hand, as libpcap writes none). */
#pragma once

#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pcap_test {

using bytes = std::vector<uint8_t>;

inline void put16(bytes &b, uint16_t v)
{
	b.push_back(uint8_t(v >> 8));
	b.push_back(uint8_t(v));
}

inline void put32(bytes &b, uint32_t v)
{
	put16(b, uint16_t(v >> 16));
	put16(b, uint16_t(v));
}

constexpr uint8_t tcp_fin = 0x01, tcp_syn = 0x02, tcp_rst = 0x04, tcp_psh = 0x08, tcp_ack = 0x10,
		  tcp_urg = 0x20;

/* An IPv4 packet with a UDP or TCP segment. Options of a longer IPv4 or TCP
 * header are filled with NOPs. total_len 0 means the true length. */
struct ip_packet {
	uint32_t src = 0x0a000001; /* 10.0.0.1 */
	uint32_t dst = 0x0a000002; /* 10.0.0.2 */
	uint16_t sport = 4000;
	uint16_t dport = 5000;
	uint8_t proto = IPPROTO_UDP;
	uint8_t ihl = 5;
	uint8_t doff = 5;
	uint8_t tcp_flags = tcp_ack | tcp_psh;
	uint16_t frag = 0; /* flags and fragment offset */
	uint16_t total_len = 0;
	uint16_t udp_len = 0; /* 0: the true length */
	bytes payload;

	bytes build() const
	{
		bytes transport;
		if (proto == IPPROTO_TCP) {
			put16(transport, sport);
			put16(transport, dport);
			put32(transport, 0x01020304); /* sequence number */
			put32(transport, 0x05060708); /* acknowledgement */
			transport.push_back(uint8_t(doff << 4));
			transport.push_back(tcp_flags);
			put16(transport, 65535); /* window */
			put32(transport, 0);     /* checksum, urgent pointer */
			while (transport.size() < size_t(doff) * 4)
				transport.push_back(0x01);
		} else {
			put16(transport, sport);
			put16(transport, dport);
			put16(transport, udp_len != 0 ? udp_len : uint16_t(8 + payload.size()));
			put16(transport, 0);
		}
		transport.insert(transport.end(), payload.begin(), payload.end());

		const size_t hdr_len = size_t(ihl) * 4;
		bytes ip;
		ip.push_back(uint8_t(0x40 | ihl));
		ip.push_back(0);
		put16(ip, total_len != 0
				  ? total_len
				  : uint16_t(std::max<size_t>(hdr_len, 20) + transport.size()));
		put16(ip, 0x1234); /* identification */
		put16(ip, frag);
		ip.push_back(64);
		ip.push_back(proto);
		put16(ip, 0); /* checksum */
		put32(ip, src);
		put32(ip, dst);
		while (ip.size() < hdr_len)
			ip.push_back(0x01);
		ip.insert(ip.end(), transport.begin(), transport.end());
		return ip;
	}
};

/* The UDP datagram or TCP segment of a packet that build() made. */
inline bytes transport_of(const bytes &ipv4)
{
	return bytes(ipv4.begin() + (ipv4[0] & 0x0f) * 4, ipv4.end());
}

/* An IPv6 extension header: its type (the next-header value naming it) and
 * its bytes after the next-header byte. */
struct ipv6_ext {
	uint8_t type;
	bytes body;
};

constexpr uint8_t ipv6_hop_by_hop = 0, ipv6_routing = 43, ipv6_fragment = 44,
		  ipv6_dest_options = 60;

/* Hop-by-hop or destination options of 8 * (units + 1) bytes, all padding. */
inline ipv6_ext ipv6_options(uint8_t type, uint8_t units = 0)
{
	bytes body = {units, 1, uint8_t(4 + 8 * units)}; /* length, PadN option */
	body.resize(7 + 8 * size_t(units), 0);
	return {type, body};
}

/* A fragment header: offset in 8-byte units, more fragments to come. */
inline ipv6_ext ipv6_fragment_hdr(uint16_t offset, bool more)
{
	bytes body = {0};
	put16(body, uint16_t(offset << 3 | (more ? 1 : 0)));
	put32(body, 0xabcd0001); /* identification */
	return {ipv6_fragment, body};
}

/* An IPv6 packet: the fixed header, extension headers in order, then the
 * transport of an IPv4 packet built with the same fields. payload_len 0
 * means the true length. */
struct ipv6_packet {
	bytes src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	bytes dst = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
	ip_packet inner; /* protocol, ports, TCP fields, UDP length, payload */
	std::vector<ipv6_ext> exts;
	uint16_t payload_len = 0;

	bytes build() const
	{
		bytes rest;
		for (size_t i = 0; i < exts.size(); i++) {
			rest.push_back(i + 1 < exts.size() ? exts[i + 1].type : inner.proto);
			rest.insert(rest.end(), exts[i].body.begin(), exts[i].body.end());
		}
		const bytes transport = transport_of(inner.build());
		rest.insert(rest.end(), transport.begin(), transport.end());

		bytes p = {0x60, 0, 0, 0};
		put16(p, payload_len != 0 ? payload_len : uint16_t(rest.size()));
		p.push_back(exts.empty() ? inner.proto : exts[0].type);
		p.push_back(64);
		p.insert(p.end(), src.begin(), src.end());
		p.insert(p.end(), dst.begin(), dst.end());
		p.insert(p.end(), rest.begin(), rest.end());
		return p;
	}
};

/* An empty UDP datagram from port 4000 to 5000 over IPv6. */
inline bytes ipv6_udp()
{
	return ipv6_packet{}.build();
}

constexpr uint16_t ethertype_ipv4 = 0x0800;
constexpr uint16_t ethertype_ipv6 = 0x86dd;
constexpr uint16_t ethertype_vlan = 0x8100;
constexpr uint16_t ethertype_qinq = 0x88a8;
constexpr uint16_t ethertype_arp = 0x0806;

/* An Ethernet II frame around a network packet, padded to the 60-byte
 * minimum as a network card would. */
inline bytes ethernet(const bytes &l3, uint16_t ethertype = ethertype_ipv4)
{
	bytes f = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
	put16(f, ethertype);
	f.insert(f.end(), l3.begin(), l3.end());
	while (f.size() < 60)
		f.push_back(0);
	return f;
}

/* An 802.1Q tag and the inner EtherType in front of an IPv4 packet: what
 * follows the outer EtherType 0x8100. */
inline bytes vlan_tagged(const bytes &l3, uint16_t vid = 100)
{
	bytes tagged;
	put16(tagged, vid);
	put16(tagged, ethertype_ipv4);
	tagged.insert(tagged.end(), l3.begin(), l3.end());
	return tagged;
}

inline bytes ethernet_vlan(const bytes &l3, uint16_t vid = 100)
{
	return ethernet(vlan_tagged(l3, vid), ethertype_vlan);
}

/* An Ethernet frame with a stack of tags, outermost first, each named by
 * its EtherType, in front of a packet of the given EtherType. */
inline bytes ethernet_tags(const bytes &l3, const std::vector<uint16_t> &tags,
			   uint16_t ethertype = ethertype_ipv4)
{
	bytes inner;
	for (size_t i = 0; i < tags.size(); i++) {
		put16(inner, uint16_t(100 + i)); /* VLAN id */
		put16(inner, i + 1 < tags.size() ? tags[i + 1] : ethertype);
	}
	inner.insert(inner.end(), l3.begin(), l3.end());
	return ethernet(inner, tags.empty() ? ethertype : tags[0]);
}

/* A Linux cooked-capture frame: packet type, address type and length, eight
 * address bytes, then the EtherType. */
inline bytes cooked(const bytes &l3, uint16_t ethertype = ethertype_ipv4)
{
	bytes f;
	put16(f, 0); /* to us */
	put16(f, 1); /* ARPHRD_ETHER */
	put16(f, 6);
	for (uint8_t b : {0x02, 0, 0, 0, 0, 0x01, 0, 0})
		f.push_back(b);
	put16(f, ethertype);
	f.insert(f.end(), l3.begin(), l3.end());
	return f;
}

/* A second-version cooked-capture frame: the EtherType first, then a zero
 * word, interface index, address type, packet type, address length and
 * eight address bytes. */
inline bytes cooked2(const bytes &l3, uint16_t ethertype = ethertype_ipv4)
{
	bytes f;
	put16(f, ethertype);
	put16(f, 0);
	put32(f, 2);    /* interface index */
	put16(f, 1);    /* ARPHRD_ETHER */
	f.push_back(0); /* to us */
	f.push_back(6);
	for (uint8_t b : {0x02, 0, 0, 0, 0, 0x01, 0, 0})
		f.push_back(b);
	f.insert(f.end(), l3.begin(), l3.end());
	return f;
}

inline bytes rtp(uint16_t seq, uint32_t ts, uint32_t ssrc = 0x11223344, bool marker = false,
		 size_t payload_len = 20)
{
	bytes p = {0x80, uint8_t((marker ? 0x80 : 0) | 8)}; /* PCMA */
	put16(p, seq);
	put32(p, ts);
	put32(p, ssrc);
	for (size_t i = 0; i < payload_len; i++)
		p.push_back(uint8_t(seq + i));
	return p;
}

/* One captured frame: its time and bytes; wire_len 0 means as captured. */
struct frame {
	timeval ts;
	bytes data;
	uint32_t wire_len = 0;
};

inline timeval at_ms(int64_t ms, time_t base_sec = 1700000000)
{
	return timeval{time_t(base_sec + ms / 1000), suseconds_t((ms % 1000) * 1000)};
}

/* A UDP datagram over IPv4 in an Ethernet frame. */
inline bytes udp_frame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, bytes payload)
{
	ip_packet p;
	p.src = src;
	p.dst = dst;
	p.sport = sport;
	p.dport = dport;
	p.payload = std::move(payload);
	return ethernet(p.build());
}

/* A call seen from the middle, 800 ms of it: a DNS query first, then both
 * directions of 20 ms PCMA between 10.0.0.1 and 10.0.0.2 on port 16384 at
 * both ends; 10.0.0.1 sends 40 packets from SSRC 0xaaaa (sequence 1000 on),
 * 10.0.0.2 25 from SSRC 0xbbbb (2000 on) and then 15 from 0xcccc (75 on);
 * every 200 ms an SR one way and an RR the other on the same ports. */
inline std::vector<frame> call_frames()
{
	constexpr uint32_t a = 0x0a000001, b = 0x0a000002;
	std::vector<frame> frames;
	frames.push_back({at_ms(0), udp_frame(a, 0x08080808, 33000, 53,
					      {0x80, 0x01, 0x01, 0x00, 0,   1, 0, 0, 0, 0, 0,
					       0,    3,    'w',  'w',  'w', 0, 0, 1, 0, 1})});
	bytes sr = {0x80, 200, 0, 6};
	sr.resize(28, 0);
	bytes rr = {0x81, 201, 0, 7};
	rr.resize(32, 0);
	for (int k = 0; k < 40; k++) {
		const int64_t ms = 10 + 20 * k;
		frames.push_back({at_ms(ms), udp_frame(a, b, 16384, 16384,
						       rtp(uint16_t(1000 + k), 160u * k, 0xaaaa))});
		bytes back = k < 25 ? rtp(uint16_t(2000 + k), 160u * k, 0xbbbb)
				    : rtp(uint16_t(50 + k), 160u * k, 0xcccc);
		frames.push_back({at_ms(ms + 3), udp_frame(b, a, 16384, 16384, back)});
		if (k % 10 == 5) {
			frames.push_back({at_ms(ms + 5), udp_frame(a, b, 16384, 16384, sr)});
			frames.push_back({at_ms(ms + 6), udp_frame(b, a, 16384, 16384, rr)});
		}
	}
	return frames;
}

/* A file under the test's temporary directory, removed when the test ends. */
class temp_file {
public:
	explicit temp_file(const std::string &suffix)
	{
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		std::string name = std::string(info->test_suite_name()) + "_" + info->name();
		for (char &c : name) {
			if (c == '/')
				c = '_';
		}
		path_ = ::testing::TempDir() + "pcap_" + std::to_string(getpid()) + "_" + name +
			"_" + std::to_string(counter()++) + suffix;
	}
	~temp_file() { unlink(path_.c_str()); }
	temp_file(const temp_file &) = delete;
	temp_file &operator=(const temp_file &) = delete;

	const std::string &path() const { return path_; }

private:
	static int &counter()
	{
		static int n = 0;
		return n;
	}
	std::string path_;
};

/* Writes frames as a pcap file of the given link type through libpcap. */
inline void write_pcap(const std::string &path, int link_type, const std::vector<frame> &frames)
{
	pcap_t *dead = pcap_open_dead(link_type, 65535);
	ASSERT_NE(nullptr, dead);
	pcap_dumper_t *d = pcap_dump_open(dead, path.c_str());
	ASSERT_NE(nullptr, d) << pcap_geterr(dead);
	for (const frame &f : frames) {
		pcap_pkthdr h{};
		h.ts = f.ts;
		h.caplen = uint32_t(f.data.size());
		h.len = f.wire_len != 0 ? f.wire_len : uint32_t(f.data.size());
		pcap_dump(reinterpret_cast<u_char *>(d), &h, f.data.data());
	}
	pcap_dump_close(d);
	pcap_close(dead);
}

/* Writes frames as a pcapng file: a section header, one interface of the
 * given link type (microsecond time stamps) and one enhanced packet block
 * per frame, little-endian. */
inline void write_pcapng(const std::string &path, uint16_t link_type,
			 const std::vector<frame> &frames)
{
	bytes out;
	auto le16 = [&](uint16_t v) {
		out.push_back(uint8_t(v));
		out.push_back(uint8_t(v >> 8));
	};
	auto le32 = [&](uint32_t v) {
		le16(uint16_t(v));
		le16(uint16_t(v >> 16));
	};
	/* Section header block. */
	le32(0x0a0d0d0a);
	le32(28);
	le32(0x1a2b3c4d);
	le16(1);
	le16(0);
	le32(0xffffffff); /* section length unknown */
	le32(0xffffffff);
	le32(28);
	/* Interface description block, no options: microseconds by default. */
	le32(1);
	le32(20);
	le16(link_type);
	le16(0);
	le32(65535);
	le32(20);
	for (const frame &f : frames) {
		const uint32_t padded = uint32_t((f.data.size() + 3) & ~size_t(3));
		const uint32_t len = 32 + padded;
		const uint64_t usec = uint64_t(f.ts.tv_sec) * 1000000 + uint64_t(f.ts.tv_usec);
		le32(6);
		le32(len);
		le32(0); /* interface */
		le32(uint32_t(usec >> 32));
		le32(uint32_t(usec));
		le32(uint32_t(f.data.size()));
		le32(f.wire_len != 0 ? f.wire_len : uint32_t(f.data.size()));
		out.insert(out.end(), f.data.begin(), f.data.end());
		out.resize(out.size() + (padded - f.data.size()), 0);
		le32(len);
	}
	FILE *file = fopen(path.c_str(), "wb");
	ASSERT_NE(nullptr, file);
	ASSERT_EQ(out.size(), fwrite(out.data(), 1, out.size(), file));
	fclose(file);
}

} // namespace pcap_test
