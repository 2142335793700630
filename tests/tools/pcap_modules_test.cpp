/* The protocol modules, reached the way the tool's core reaches them:
 * through the descriptors their init functions registered. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/dlt.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "proto.hpp"
#include "tools/pcap_frames.hpp"

namespace {

using pcap_test::bytes;

class PcapModules : public ::testing::Test {
protected:
	void SetUp() override { evik::pcap::init_modules(); }
};

/* The two bytes a network-order 16-bit result has on the wire. */
std::array<uint8_t, 2> wire_bytes(unsigned int v)
{
	const uint16_t n = uint16_t(v);
	std::array<uint8_t, 2> b{};
	std::memcpy(b.data(), &n, 2);
	return b;
}

TEST_F(PcapModules, LinkLayersNameIpv4AsAfInetInNetworkOrder)
{
	const bytes l3 = pcap_test::ip_packet{}.build();
	struct row {
		const char *what;
		unsigned int link_type;
		bytes frame;
		unsigned int hdr_len;
	};
	const row rows[] = {
		{"Ethernet", DLT_EN10MB, pcap_test::ethernet(l3), 14},
		{"Linux cooked capture", DLT_LINUX_SLL, pcap_test::cooked(l3), 16},
		{"Linux cooked capture v2", DLT_LINUX_SLL2, pcap_test::cooked2(l3), 20},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const evik_pcap_proto_l2 *l2 = evik::pcap::find_l2(r.link_type);
		ASSERT_NE(nullptr, l2);
		EXPECT_EQ(r.hdr_len, l2->l2pkt_hdr_len(r.frame.data()));
		const unsigned int proto = l2->l3pkt_proto(r.frame.data());
		EXPECT_EQ((std::array<uint8_t, 2>{0x00, 0x02}), wire_bytes(proto));
		EXPECT_EQ(unsigned(AF_INET), ntohs(uint16_t(proto)));
		EXPECT_EQ(0u, proto >> 16) << "a 16-bit value widened";
		const evik_pcap_proto_l3 *l3d = evik::pcap::find_l3(ntohs(uint16_t(proto)));
		ASSERT_NE(nullptr, l3d);
		EXPECT_EQ(unsigned(AF_INET), l3d->l3protonum);
	}
}

/* Anything but IPv4 comes back as the EtherType bytes of the frame; IPv6 is
 * taken by its EtherType, a VLAN tag by the tag module, ARP by nothing. */
TEST_F(PcapModules, OtherEtherTypesComeBackUnchanged)
{
	const bytes l3 = pcap_test::ip_packet{}.build();
	struct row {
		const char *what;
		bytes frame;
		unsigned int link_type;
		std::array<uint8_t, 2> ethertype;
		bool network_layer;
		bool tag;
	};
	const row rows[] = {
		{"IPv6",
		 pcap_test::ethernet(pcap_test::ipv6_udp(), pcap_test::ethertype_ipv6),
		 DLT_EN10MB,
		 {0x86, 0xdd},
		 true,
		 false},
		{"802.1Q tag", pcap_test::ethernet_vlan(l3), DLT_EN10MB, {0x81, 0x00}, false, true},
		{"ARP",
		 pcap_test::ethernet(bytes(28, 0), pcap_test::ethertype_arp),
		 DLT_EN10MB,
		 {0x08, 0x06},
		 false,
		 false},
		{"cooked IPv6",
		 pcap_test::cooked(pcap_test::ipv6_udp(), pcap_test::ethertype_ipv6),
		 DLT_LINUX_SLL,
		 {0x86, 0xdd},
		 true,
		 false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const evik_pcap_proto_l2 *l2 = evik::pcap::find_l2(r.link_type);
		ASSERT_NE(nullptr, l2);
		EXPECT_EQ(r.link_type == DLT_EN10MB ? 14u : 16u, l2->l2pkt_hdr_len(r.frame.data()));
		const unsigned int proto = l2->l3pkt_proto(r.frame.data());
		EXPECT_EQ(r.ethertype, wire_bytes(proto));
		EXPECT_EQ(r.network_layer, evik::pcap::find_l3(ntohs(uint16_t(proto))) != nullptr);
		EXPECT_EQ(r.tag, evik::pcap::find_tag(ntohs(uint16_t(proto))) != nullptr);
	}
}

/* A VLAN tag of either kind is four bytes and names what follows it as a
 * link layer does: IPv4 as AF_INET, anything else (the next tag) raw. */
TEST_F(PcapModules, VlanTagsAreFourBytesAndNameWhatFollows)
{
	struct row {
		const char *what;
		unsigned int tag;
		uint16_t inner;
		std::array<uint8_t, 2> proto;
	};
	constexpr row rows[] = {
		{"802.1Q before IPv4",
		 pcap_test::ethertype_vlan,
		 pcap_test::ethertype_ipv4,
		 {0, 2}},
		{"802.1ad before 802.1Q",
		 pcap_test::ethertype_qinq,
		 pcap_test::ethertype_vlan,
		 {0x81, 0x00}},
		{"802.1Q before IPv6",
		 pcap_test::ethertype_vlan,
		 pcap_test::ethertype_ipv6,
		 {0x86, 0xdd}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const evik_pcap_proto_tag *tag = evik::pcap::find_tag(r.tag);
		ASSERT_NE(nullptr, tag);
		const bytes t = {0x20, 0x64, uint8_t(r.inner >> 8), uint8_t(r.inner)};
		EXPECT_EQ(4u, tag->tagpkt_hdr_len(t.data()));
		EXPECT_EQ(r.proto, wire_bytes(tag->l3pkt_proto(t.data())));
	}
}

/* IPv6 names the fixed header's length and its next-header byte; the walk
 * steps over extension headers itself. */
TEST_F(PcapModules, Ipv6FixedHeaderAndNextHeader)
{
	const evik_pcap_proto_l3 *ipv6 = evik::pcap::find_l3(pcap_test::ethertype_ipv6);
	ASSERT_NE(nullptr, ipv6);
	for (uint8_t next : {uint8_t(IPPROTO_UDP), uint8_t(IPPROTO_TCP), uint8_t(0)}) {
		pcap_test::ipv6_packet p;
		p.inner.proto = next == 0 ? uint8_t(IPPROTO_UDP) : next;
		if (next == 0)
			p.exts = {pcap_test::ipv6_options(pcap_test::ipv6_hop_by_hop)};
		const bytes pkt = p.build();
		EXPECT_EQ(40u, ipv6->l3pkt_hdr_len(pkt.data()));
		EXPECT_EQ(next, ipv6->l4pkt_proto(pkt.data()));
	}
}

TEST_F(PcapModules, Ipv4HeaderLengthAndTransportProtocol)
{
	struct row {
		const char *what;
		uint8_t ihl;
		uint8_t proto;
		unsigned int hdr_len;
	};
	constexpr row rows[] = {
		{"ihl 5, UDP", 5, IPPROTO_UDP, 20},
		{"ihl 15, TCP", 15, IPPROTO_TCP, 60},
		{"ihl 6, ICMP", 6, IPPROTO_ICMP, 24},
	};
	const evik_pcap_proto_l3 *ipv4 = evik::pcap::find_l3(AF_INET);
	ASSERT_NE(nullptr, ipv4);
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		pcap_test::ip_packet p;
		p.ihl = r.ihl;
		p.proto = r.proto;
		bytes b = p.build();
		b[0] = uint8_t(0x60 | r.ihl); /* the version nibble is not looked at */
		EXPECT_EQ(r.hdr_len, ipv4->l3pkt_hdr_len(b.data()));
		EXPECT_EQ(r.proto, ipv4->l4pkt_proto(b.data()));
		const evik_pcap_proto_l4 *l4 = evik::pcap::find_l4(ipv4->l4pkt_proto(b.data()));
		if (r.proto == IPPROTO_ICMP)
			EXPECT_EQ(nullptr, l4);
		else
			EXPECT_TRUE(l4 != nullptr && l4->l4protonum == r.proto);
	}
}

TEST_F(PcapModules, TcpDataOffset)
{
	const evik_pcap_proto_l4 *tcp = evik::pcap::find_l4(IPPROTO_TCP);
	ASSERT_NE(nullptr, tcp);
	for (const auto &[doff, len] : {std::pair{5, 20u}, {15, 60u}, {8, 32u}}) {
		SCOPED_TRACE(doff);
		bytes seg(14, 0);
		seg[12] = uint8_t(doff << 4 | 0x0f); /* the low nibble is reserved */
		EXPECT_EQ(len, tcp->l4pkt_hdr_len(seg.data()));
	}
}

/* Payload only when PSH is set and neither SYN, FIN nor RST; ACK and URG
 * play no part. */
TEST_F(PcapModules, TcpFlagsDecideWhetherThereIsPayload)
{
	using namespace pcap_test;
	struct row {
		const char *what;
		uint8_t flags;
		unsigned int no_data;
	};
	constexpr row rows[] = {
		{"ACK+PSH", tcp_ack | tcp_psh, 0},
		{"PSH alone", tcp_psh, 0},
		{"URG+PSH", tcp_urg | tcp_psh, 0},
		{"ACK alone", tcp_ack, 1},
		{"no flags", 0, 1},
		{"SYN+PSH", tcp_syn | tcp_psh, 1},
		{"FIN+PSH+ACK", tcp_fin | tcp_psh | tcp_ack, 1},
		{"RST", tcp_rst, 1},
		{"RST+PSH", tcp_rst | tcp_psh, 1},
		{"SYN+ACK", tcp_syn | tcp_ack, 1},
	};
	const evik_pcap_proto_l4 *tcp = evik::pcap::find_l4(IPPROTO_TCP);
	ASSERT_NE(nullptr, tcp);
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		bytes seg(14, 0);
		seg[12] = 0x50;
		seg[13] = r.flags;
		EXPECT_EQ(r.no_data, tcp->l4pkt_no_data(seg.data()));
	}
}

TEST_F(PcapModules, UdpAlwaysEightBytesAndPayload)
{
	const evik_pcap_proto_l4 *udp = evik::pcap::find_l4(IPPROTO_UDP);
	ASSERT_NE(nullptr, udp);
	for (uint8_t fill : {0x00, 0xff}) {
		const bytes seg(8, fill);
		EXPECT_EQ(8u, udp->l4pkt_hdr_len(seg.data()));
		EXPECT_EQ(0u, udp->l4pkt_no_data(seg.data()));
	}
}

/* Registration keeps each descriptor once, and of two with the same number
 * the first stays in charge. */
unsigned int fixed_len(const uint8_t *)
{
	return 4;
}

TEST_F(PcapModules, RegistrationIsIdempotentAndFirstComeFirstServed)
{
	constexpr unsigned int unused_link_type = 0xfff1;
	static evik_pcap_proto_l2 first{{nullptr, nullptr}, unused_link_type, fixed_len, fixed_len};
	static evik_pcap_proto_l2 second{
		{nullptr, nullptr}, unused_link_type, fixed_len, fixed_len};
	evik_pcap_proto_l2_register(&first);
	evik_pcap_proto_l2_register(&first);
	evik_pcap_proto_l2_register(&second);
	EXPECT_EQ(&first, evik::pcap::find_l2(unused_link_type));
	EXPECT_EQ(&second.head, first.head.next) << "the first is linked once, the second after it";
	EXPECT_NE(nullptr, evik::pcap::find_l2(DLT_EN10MB)) << "the list is still whole";

	/* An init function run again leaves the list as it was: a walk over it
	 * still ends, and still finds what lies behind the Ethernet entry. */
	eth_layer_init();
	EXPECT_EQ(&first, evik::pcap::find_l2(unused_link_type));
	EXPECT_EQ(nullptr, evik::pcap::find_l2(unused_link_type + 1));
}

} // namespace
