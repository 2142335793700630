/* The layer walk of the tool's core over single frames. Each frame is handed
 * over in a buffer of exactly its captured size, so that a read past its end
 * is caught by the sanitizer build. */
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <pcap/dlt.h>
#include <sys/socket.h>

#include <memory>

#include <gtest/gtest.h>

#include "capture.hpp"
#include "decode.hpp"
#include "tools/pcap_frames.hpp"

namespace {

using evik::pcap::frame_walk;
using evik::pcap::skip_reason;
using pcap_test::bytes;
using pcap_test::ip_packet;
using pcap_test::ipv6_packet;

/* The walk of a heap copy of exactly the frame's bytes, with the copy that
 * its payload points into. */
struct walked : frame_walk {
	std::shared_ptr<uint8_t[]> bytes_;
};

walked walk(unsigned int link_type, const bytes &frame)
{
	evik::pcap::init_modules();
	walked w;
	const evik_pcap_proto_l2 *l2 = evik::pcap::link_decoder(link_type);
	EXPECT_NE(nullptr, l2);
	if (l2 == nullptr)
		return w;
	w.bytes_.reset(new uint8_t[frame.size()]);
	std::copy(frame.begin(), frame.end(), w.bytes_.get());
	static_cast<frame_walk &>(w) = evik::pcap::walk_frame(*l2, {w.bytes_.get(), frame.size()});
	return w;
}

bytes payload_of(const frame_walk &w)
{
	return bytes(w.payload.begin(), w.payload.end());
}

ip_packet udp_packet(size_t payload_len = 12)
{
	ip_packet p;
	p.src = 0xc0a80001; /* 192.168.0.1 */
	p.dst = 0xc0a80002;
	p.sport = 16384;
	p.dport = 16386;
	for (size_t i = 0; i < payload_len; i++)
		p.payload.push_back(uint8_t(0xa0 + i));
	return p;
}

ip_packet tcp_packet(uint8_t doff = 5)
{
	ip_packet p = udp_packet();
	p.proto = IPPROTO_TCP;
	p.doff = doff;
	return p;
}

ipv6_packet udp6_packet(std::vector<pcap_test::ipv6_ext> exts = {})
{
	ipv6_packet p;
	p.inner = udp_packet();
	p.exts = std::move(exts);
	return p;
}

/* The ways a network packet lies in a frame, and the link type of each. */
struct encapsulation {
	const char *what;
	unsigned int link;
	bytes (*wrap)(const bytes &l3, uint16_t ethertype);
};

const encapsulation encapsulations[] = {
	{"Ethernet", DLT_EN10MB,
	 [](const bytes &l3, uint16_t t) { return pcap_test::ethernet(l3, t); }},
	{"cooked", DLT_LINUX_SLL,
	 [](const bytes &l3, uint16_t t) { return pcap_test::cooked(l3, t); }},
	{"cooked v2", DLT_LINUX_SLL2,
	 [](const bytes &l3, uint16_t t) { return pcap_test::cooked2(l3, t); }},
	{"802.1Q", DLT_EN10MB,
	 [](const bytes &l3, uint16_t t) {
		 return pcap_test::ethernet_tags(l3, {pcap_test::ethertype_vlan}, t);
	 }},
	{"802.1ad over 802.1Q", DLT_EN10MB,
	 [](const bytes &l3, uint16_t t) {
		 return pcap_test::ethernet_tags(
			 l3, {pcap_test::ethertype_qinq, pcap_test::ethertype_vlan}, t);
	 }},
	{"two 802.1Q tags", DLT_EN10MB,
	 [](const bytes &l3, uint16_t t) {
		 return pcap_test::ethernet_tags(
			 l3, {pcap_test::ethertype_vlan, pcap_test::ethertype_vlan}, t);
	 }},
};

/* The same packets decode alike in every link layer and under one or two
 * VLAN tags, whatever the IPv4 and TCP option lengths; the payload starts
 * after the options. */
TEST(PcapWalk, DecodesToThePayloadBehindEveryHeaderLength)
{
	struct row {
		const char *what;
		ip_packet packet;
	};
	ip_packet udp_ihl15 = udp_packet();
	udp_ihl15.ihl = 15;
	ip_packet tcp_both15 = tcp_packet(15);
	tcp_both15.ihl = 15;
	const row rows[] = {
		{"UDP, ihl 5", udp_packet()},
		{"UDP, ihl 15", udp_ihl15},
		{"TCP, doff 5", tcp_packet(5)},
		{"TCP, doff 15", tcp_packet(15)},
		{"TCP, ihl 15 and doff 15", tcp_both15},
	};
	for (const row &r : rows) {
		for (const encapsulation &e : encapsulations) {
			SCOPED_TRACE(std::string(r.what) + ", " + e.what);
			const walked w =
				walk(e.link, e.wrap(r.packet.build(), pcap_test::ethertype_ipv4));
			ASSERT_TRUE(w.decoded) << evik::pcap::skip_reason_name(w.reason);
			EXPECT_EQ(unsigned(AF_INET), w.net_proto);
			EXPECT_EQ(r.packet.proto, w.trans_proto);
			EXPECT_EQ(evik::pcap::ipv4_address(0xc0a80001), w.src);
			EXPECT_EQ(evik::pcap::ipv4_address(0xc0a80002), w.dst);
			EXPECT_EQ("192.168.0.1", evik::pcap::address_text(w.src));
			EXPECT_EQ(16384, w.sport);
			EXPECT_EQ(16386, w.dport);
			EXPECT_EQ(r.packet.payload, payload_of(w));
		}
	}
}

/* IPv6 behind every link layer, with the extension headers that may stand
 * before the transport: the walk steps over each to the UDP or TCP header. A
 * fragment header that holds the whole datagram (offset 0, no more to come)
 * is stepped over like the others. */
TEST(PcapWalk, Ipv6DecodesBehindItsExtensionHeaders)
{
	using pcap_test::ipv6_options;
	struct row {
		const char *what;
		ipv6_packet packet;
	};
	ipv6_packet tcp6 = udp6_packet({ipv6_options(pcap_test::ipv6_dest_options)});
	tcp6.inner = tcp_packet(8);
	const row rows[] = {
		{"no extension", udp6_packet()},
		{"hop-by-hop", udp6_packet({ipv6_options(pcap_test::ipv6_hop_by_hop)})},
		{"hop-by-hop, routing, destination options",
		 udp6_packet({ipv6_options(pcap_test::ipv6_hop_by_hop),
			      ipv6_options(pcap_test::ipv6_routing, 2),
			      ipv6_options(pcap_test::ipv6_dest_options, 1)})},
		{"atomic fragment", udp6_packet({pcap_test::ipv6_fragment_hdr(0, false)})},
		{"TCP behind destination options", tcp6},
	};
	for (const row &r : rows) {
		for (const encapsulation &e : encapsulations) {
			SCOPED_TRACE(std::string(r.what) + ", " + e.what);
			const walked w =
				walk(e.link, e.wrap(r.packet.build(), pcap_test::ethertype_ipv6));
			ASSERT_TRUE(w.decoded) << evik::pcap::skip_reason_name(w.reason);
			EXPECT_EQ(unsigned(ETH_P_IPV6), w.net_proto);
			EXPECT_EQ(r.packet.inner.proto, w.trans_proto);
			EXPECT_EQ("2001:db8::1", evik::pcap::address_text(w.src));
			EXPECT_EQ("2001:db8::2", evik::pcap::address_text(w.dst));
			EXPECT_EQ(16384, w.sport);
			EXPECT_EQ(16386, w.dport);
			EXPECT_EQ(r.packet.inner.payload, payload_of(w));
		}
	}
}

/* The UDP length field bounds the payload as much as the network layer's
 * length does: bytes between the two are not payload. */
TEST(PcapWalk, UdpLengthFieldBoundsThePayload)
{
	ip_packet v4 = udp_packet(12);
	v4.udp_len = 8 + 5;
	ipv6_packet v6 = udp6_packet({pcap_test::ipv6_options(pcap_test::ipv6_hop_by_hop)});
	v6.inner.udp_len = 8 + 5;
	const bytes want(v4.payload.begin(), v4.payload.begin() + 5);
	const walked w4 = walk(DLT_EN10MB, pcap_test::ethernet(v4.build()));
	ASSERT_TRUE(w4.decoded) << evik::pcap::skip_reason_name(w4.reason);
	EXPECT_EQ(want, payload_of(w4));
	const walked w6 =
		walk(DLT_EN10MB, pcap_test::ethernet(v6.build(), pcap_test::ethertype_ipv6));
	ASSERT_TRUE(w6.decoded) << evik::pcap::skip_reason_name(w6.reason);
	EXPECT_EQ(want, payload_of(w6));
}

/* A short datagram in a minimum-size Ethernet frame: the padding after the
 * IPv4 total length is not payload. */
TEST(PcapWalk, EthernetPaddingIsNotPayload)
{
	const ip_packet p = udp_packet(2);
	const bytes frame = pcap_test::ethernet(p.build());
	ASSERT_EQ(60u, frame.size());
	const walked w = walk(DLT_EN10MB, frame);
	ASSERT_TRUE(w.decoded);
	EXPECT_EQ(p.payload, payload_of(w));

	const walked empty = walk(DLT_EN10MB, pcap_test::ethernet(udp_packet(0).build()));
	ASSERT_TRUE(empty.decoded) << "an empty UDP datagram still counts as payload";
	EXPECT_TRUE(empty.payload.empty());
}

/* Each row cuts a good frame after a number of bytes; the walk must give up
 * with the layer it was in, and read nothing behind the cut. */
TEST(PcapWalk, FramesCutShortAtEveryLayerAreSkipped)
{
	struct row {
		const char *what;
		unsigned int link;
		bool tcp;
		size_t keep;
		skip_reason why;
	};
	/* Ethernet 14 + IPv4 20 + UDP 8 + 12 payload bytes = 54; cooked 16 + ...;
	 * TCP with doff 15: 14 + 20 + 60 + 12 = 106. */
	constexpr row rows[] = {
		{"empty frame", DLT_EN10MB, false, 0, skip_reason::link_short},
		{"inside the Ethernet header", DLT_EN10MB, false, 13, skip_reason::link_short},
		{"inside the cooked header", DLT_LINUX_SLL, false, 15, skip_reason::link_short},
		{"right after the Ethernet header", DLT_EN10MB, false, 14, skip_reason::net_short},
		{"before the IPv4 protocol byte", DLT_EN10MB, false, 14 + 9,
		 skip_reason::net_short},
		{"after the IPv4 protocol byte", DLT_EN10MB, false, 14 + 10,
		 skip_reason::net_short},
		{"inside the cooked IPv4 header", DLT_LINUX_SLL, false, 16 + 19,
		 skip_reason::net_short},
		{"right after the IPv4 header", DLT_EN10MB, false, 34, skip_reason::trans_short},
		{"inside the UDP header", DLT_EN10MB, false, 34 + 7, skip_reason::trans_short},
		{"inside the TCP header before the flags", DLT_EN10MB, true, 34 + 13,
		 skip_reason::trans_short},
		{"inside the TCP options", DLT_EN10MB, true, 34 + 59, skip_reason::trans_short},
		{"right after the UDP header", DLT_EN10MB, false, 42, skip_reason::payload_short},
		{"inside the UDP payload", DLT_EN10MB, false, 53, skip_reason::payload_short},
		{"inside the TCP payload", DLT_EN10MB, true, 105, skip_reason::payload_short},
		{"inside the cooked UDP payload", DLT_LINUX_SLL, false, 55,
		 skip_reason::payload_short},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const bytes l3 = (r.tcp ? tcp_packet(15) : udp_packet()).build();
		bytes frame =
			r.link == DLT_EN10MB ? pcap_test::ethernet(l3) : pcap_test::cooked(l3);
		ASSERT_LT(r.keep, frame.size());
		frame.resize(r.keep);
		const walked w = walk(r.link, frame);
		EXPECT_FALSE(w.decoded);
		EXPECT_EQ(evik::pcap::skip_reason_name(r.why),
			  evik::pcap::skip_reason_name(w.reason));
	}
}

/* The same for tags, the second cooked-capture header and IPv6 with its
 * extension headers: every cut is a skip of the layer it falls in. */
TEST(PcapWalk, FramesCutShortInTagsCookedV2AndIpv6AreSkipped)
{
	struct row {
		const char *what;
		unsigned int link;
		bytes frame;
		size_t keep;
		skip_reason why;
	};
	const bytes v4 = udp_packet().build(); /* 20 + 8 + 12 bytes */
	/* IPv6 40 + hop-by-hop 8 + fragment 8 + destination options 16 + UDP 8 + 12. */
	const bytes v6 = udp6_packet({pcap_test::ipv6_options(pcap_test::ipv6_hop_by_hop),
				      pcap_test::ipv6_fragment_hdr(0, false),
				      pcap_test::ipv6_options(pcap_test::ipv6_dest_options, 1)})
				 .build();
	const bytes qinq = pcap_test::ethernet_tags(
		v4, {pcap_test::ethertype_qinq, pcap_test::ethertype_vlan});
	const bytes eth6 = pcap_test::ethernet(v6, pcap_test::ethertype_ipv6);
	const row rows[] = {
		{"inside the cooked v2 header", DLT_LINUX_SLL2, pcap_test::cooked2(v4), 19,
		 skip_reason::link_short},
		{"right after the cooked v2 header", DLT_LINUX_SLL2, pcap_test::cooked2(v4), 20,
		 skip_reason::net_short},
		{"inside the outer tag", DLT_EN10MB, qinq, 14 + 3, skip_reason::link_short},
		{"inside the inner tag", DLT_EN10MB, qinq, 18 + 1, skip_reason::link_short},
		{"right after the inner tag", DLT_EN10MB, qinq, 22, skip_reason::net_short},
		{"inside the IPv4 header behind two tags", DLT_EN10MB, qinq, 22 + 19,
		 skip_reason::net_short},
		{"inside the UDP payload behind two tags", DLT_EN10MB, qinq, 22 + 39,
		 skip_reason::payload_short},
		{"before the IPv6 next header", DLT_EN10MB, eth6, 14 + 6, skip_reason::net_short},
		{"inside the IPv6 addresses", DLT_EN10MB, eth6, 14 + 39, skip_reason::net_short},
		{"right after the IPv6 header", DLT_EN10MB, eth6, 14 + 40, skip_reason::net_short},
		{"inside the hop-by-hop length", DLT_EN10MB, eth6, 14 + 41, skip_reason::net_short},
		{"inside the hop-by-hop options", DLT_EN10MB, eth6, 14 + 47,
		 skip_reason::net_short},
		{"inside the fragment header", DLT_EN10MB, eth6, 14 + 55, skip_reason::net_short},
		{"inside the destination options", DLT_EN10MB, eth6, 14 + 71,
		 skip_reason::net_short},
		{"inside the UDP header behind them", DLT_EN10MB, eth6, 14 + 79,
		 skip_reason::trans_short},
		{"inside the UDP payload behind them", DLT_EN10MB, eth6, 14 + 91,
		 skip_reason::payload_short},
		{"inside cooked v2 IPv6", DLT_LINUX_SLL2,
		 pcap_test::cooked2(v6, pcap_test::ethertype_ipv6), 20 + 30,
		 skip_reason::net_short},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_LT(r.keep, r.frame.size());
		bytes frame = r.frame;
		frame.resize(r.keep);
		const walked w = walk(r.link, frame);
		EXPECT_FALSE(w.decoded);
		EXPECT_EQ(evik::pcap::skip_reason_name(r.why),
			  evik::pcap::skip_reason_name(w.reason));
	}
}

/* Headers that contradict themselves: lengths below the minimum or beyond
 * the datagram, fragments, protocols no module decodes. */
TEST(PcapWalk, InconsistentOrUndecodedFramesAreSkippedWithTheirReason)
{
	struct row {
		const char *what;
		bytes frame;
		skip_reason why;
	};
	auto eth = [](const ip_packet &p) { return pcap_test::ethernet(p.build()); };
	ip_packet ihl4 = udp_packet();
	ihl4.ihl = 4;
	ip_packet ihl0 = udp_packet();
	ihl0.ihl = 0;
	ip_packet total_below_hdr = udp_packet();
	total_below_hdr.total_len = 19;
	ip_packet total_cuts_udp = udp_packet();
	total_cuts_udp.total_len = 20 + 7;
	ip_packet total_cuts_tcp_options = tcp_packet(15);
	total_cuts_tcp_options.total_len = 20 + 40;
	ip_packet doff4 = tcp_packet(4);
	ip_packet doff0 = tcp_packet(0);
	ip_packet first_fragment = udp_packet();
	first_fragment.frag = 0x2000;
	ip_packet later_fragment = udp_packet();
	later_fragment.frag = 0x0010;
	ip_packet icmp = udp_packet();
	icmp.proto = IPPROTO_ICMP;
	ip_packet syn = tcp_packet();
	syn.tcp_flags = pcap_test::tcp_syn;
	ip_packet ack_only = tcp_packet();
	ack_only.tcp_flags = pcap_test::tcp_ack;
	ip_packet total_beyond_capture = udp_packet();
	total_beyond_capture.total_len = 1500;
	total_beyond_capture.udp_len = 1480;
	ip_packet udp_len_7 = udp_packet();
	udp_len_7.udp_len = 7;
	ip_packet udp_len_beyond_total = udp_packet();
	udp_len_beyond_total.udp_len = 8 + 13;

	using pcap_test::ipv6_options;
	auto eth6 = [](const ipv6_packet &p) {
		return pcap_test::ethernet(p.build(), pcap_test::ethertype_ipv6);
	};
	ipv6_packet v6_len_in_ext = udp6_packet({ipv6_options(pcap_test::ipv6_hop_by_hop, 1)});
	v6_len_in_ext.payload_len = 12;
	ipv6_packet v6_len_in_udp = udp6_packet();
	v6_len_in_udp.payload_len = 7;
	ipv6_packet v6_udp_beyond = udp6_packet();
	v6_udp_beyond.inner.udp_len = 8 + 13;
	ipv6_packet v6_beyond_capture = udp6_packet();
	v6_beyond_capture.payload_len = 1400;
	v6_beyond_capture.inner.udp_len = 1400;
	ipv6_packet v6_icmp = udp6_packet({ipv6_options(pcap_test::ipv6_dest_options)});
	v6_icmp.inner.proto = IPPROTO_ICMPV6;
	ipv6_packet v6_no_next = udp6_packet({ipv6_options(pcap_test::ipv6_hop_by_hop)});
	v6_no_next.inner.proto = IPPROTO_NONE;

	const row rows[] = {
		{"ARP", pcap_test::ethernet(bytes(28, 0), pcap_test::ethertype_arp),
		 skip_reason::net_unknown},
		{"a third VLAN tag",
		 pcap_test::ethernet_tags(udp_packet().build(),
					  {pcap_test::ethertype_qinq, pcap_test::ethertype_vlan,
					   pcap_test::ethertype_vlan}),
		 skip_reason::net_unknown},
		{"ARP behind a tag",
		 pcap_test::ethernet_tags(bytes(28, 0), {pcap_test::ethertype_vlan},
					  pcap_test::ethertype_arp),
		 skip_reason::net_unknown},
		{"UDP length below its header", eth(udp_len_7), skip_reason::trans_bad_header},
		{"UDP length beyond the IPv4 total length", eth(udp_len_beyond_total),
		 skip_reason::trans_bad_header},
		{"IPv6 payload length inside an extension header", eth6(v6_len_in_ext),
		 skip_reason::net_bad_header},
		{"IPv6 payload length inside the UDP header", eth6(v6_len_in_udp),
		 skip_reason::trans_bad_header},
		{"UDP length beyond the IPv6 payload length", eth6(v6_udp_beyond),
		 skip_reason::trans_bad_header},
		{"IPv6 payload length beyond the capture", eth6(v6_beyond_capture),
		 skip_reason::payload_short},
		{"IPv6 first fragment", eth6(udp6_packet({pcap_test::ipv6_fragment_hdr(0, true)})),
		 skip_reason::net_fragment},
		{"IPv6 later fragment",
		 eth6(udp6_packet({ipv6_options(pcap_test::ipv6_hop_by_hop),
				   pcap_test::ipv6_fragment_hdr(185, false)})),
		 skip_reason::net_fragment},
		{"ICMPv6 behind destination options", eth6(v6_icmp), skip_reason::trans_unknown},
		{"no next header", eth6(v6_no_next), skip_reason::trans_unknown},
		{"ihl 4", eth(ihl4), skip_reason::net_bad_header},
		{"ihl 0", eth(ihl0), skip_reason::net_bad_header},
		{"total length below the header", eth(total_below_hdr),
		 skip_reason::net_bad_header},
		{"total length inside the UDP header", eth(total_cuts_udp),
		 skip_reason::trans_bad_header},
		{"total length inside the TCP options", eth(total_cuts_tcp_options),
		 skip_reason::trans_bad_header},
		{"doff 4", eth(doff4), skip_reason::trans_bad_header},
		{"doff 0", eth(doff0), skip_reason::trans_bad_header},
		{"first fragment", eth(first_fragment), skip_reason::net_fragment},
		{"later fragment", eth(later_fragment), skip_reason::net_fragment},
		{"ICMP", eth(icmp), skip_reason::trans_unknown},
		{"TCP SYN", eth(syn), skip_reason::no_payload},
		{"TCP ACK without PSH", eth(ack_only), skip_reason::no_payload},
		{"total length beyond the capture", eth(total_beyond_capture),
		 skip_reason::payload_short},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const walked w = walk(DLT_EN10MB, r.frame);
		EXPECT_FALSE(w.decoded);
		EXPECT_EQ(evik::pcap::skip_reason_name(r.why),
			  evik::pcap::skip_reason_name(w.reason));
	}
}

TEST(PcapWalk, OnlyEthernetAndCookedCaptureHaveALinkDecoder)
{
	evik::pcap::init_modules();
	for (unsigned int link : {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2})
		EXPECT_NE(nullptr, evik::pcap::link_decoder(link)) << link;
	for (unsigned int other : {DLT_RAW, DLT_IEEE802_11, DLT_NULL})
		EXPECT_EQ(nullptr, evik::pcap::link_decoder(other)) << other;
}

} // namespace
