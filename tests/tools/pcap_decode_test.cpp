/* The layer walk of the tool's core over single frames. Each frame is handed
 * over in a buffer of exactly its captured size, so that a read past its end
 * is caught by the sanitizer build. */
#include <netinet/in.h>
#include <pcap/dlt.h>
#include <sys/socket.h>

#include <memory>

#include <gtest/gtest.h>

#include "decode.hpp"
#include "tools/pcap_frames.hpp"

namespace {

using evik::pcap::frame_walk;
using evik::pcap::skip_reason;
using pcap_test::bytes;
using pcap_test::ip_packet;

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

/* The same packets decode alike in both link layers, whatever the IPv4 and
 * TCP option lengths; the payload starts after the options. */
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
		for (const unsigned int link : {DLT_EN10MB, DLT_LINUX_SLL}) {
			SCOPED_TRACE(std::string(r.what) +
				     (link == DLT_EN10MB ? ", Ethernet" : ", cooked"));
			const bytes l3 = r.packet.build();
			const walked w = walk(link, link == DLT_EN10MB ? pcap_test::ethernet(l3)
								       : pcap_test::cooked(l3));
			ASSERT_TRUE(w.decoded) << evik::pcap::skip_reason_name(w.reason);
			EXPECT_EQ(unsigned(AF_INET), w.net_proto);
			EXPECT_EQ(r.packet.proto, w.trans_proto);
			EXPECT_EQ(0xc0a80001u, w.src);
			EXPECT_EQ(0xc0a80002u, w.dst);
			EXPECT_EQ(16384, w.sport);
			EXPECT_EQ(16386, w.dport);
			EXPECT_EQ(r.packet.payload, payload_of(w));
		}
	}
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

	const row rows[] = {
		{"IPv6", pcap_test::ethernet(pcap_test::ipv6_udp(), pcap_test::ethertype_ipv6),
		 skip_reason::net_unknown},
		{"802.1Q tag", pcap_test::ethernet_vlan(udp_packet().build()),
		 skip_reason::net_unknown},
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
	EXPECT_NE(nullptr, evik::pcap::link_decoder(DLT_EN10MB));
	EXPECT_NE(nullptr, evik::pcap::link_decoder(DLT_LINUX_SLL));
	for (unsigned int other : {DLT_RAW, DLT_IEEE802_11, DLT_LINUX_SLL2, DLT_NULL})
		EXPECT_EQ(nullptr, evik::pcap::link_decoder(other)) << other;
}

} // namespace
