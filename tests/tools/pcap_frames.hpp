/* Test-side builders of captured frames and writers of capture files: IPv4
 * packets with UDP or TCP inside Ethernet or Linux cooked-capture headers,
 * RTP packets, and pcap files written through libpcap's dump API (pcapng by
 * hand, as libpcap writes none). */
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
			put16(transport, uint16_t(8 + payload.size()));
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

constexpr uint16_t ethertype_ipv4 = 0x0800;
constexpr uint16_t ethertype_ipv6 = 0x86dd;
constexpr uint16_t ethertype_vlan = 0x8100;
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

/* A minimal IPv6 header with a UDP datagram, for frames no module decodes. */
inline bytes ipv6_udp()
{
	bytes p = {0x60, 0, 0, 0};
	put16(p, 8);
	p.push_back(IPPROTO_UDP);
	p.push_back(64);
	for (int i = 0; i < 32; i++)
		p.push_back(uint8_t(i));
	put16(p, 4000);
	put16(p, 5000);
	put16(p, 8);
	put16(p, 0);
	return p;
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
