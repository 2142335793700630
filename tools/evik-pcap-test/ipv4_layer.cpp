/* IPv4 (RFC 791): the header length in 32-bit words in the low nibble of the
 * first byte, the transport protocol in byte 9. Beyond its callbacks the
 * module tells the walk that the header has 20 bytes before its options,
 * that the total length bounds the datagram (what follows in the frame, the
 * padding of a short Ethernet frame, is not payload), and that a fragment
 * holds no whole transport segment. */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "core/byte_reader.hpp"
#include "proto.hpp"

namespace {

constexpr unsigned int ihl_offset = 0;
constexpr unsigned int protocol_offset = 9;
constexpr size_t fixed_hdr_len = 20;

constexpr uint16_t ip_mf = 0x2000;
constexpr uint16_t ip_offset_mask = 0x1fff;

unsigned int ipv4_layer_pkt_l3hdr_len(const uint8_t *pkt)
{
	return (pkt[ihl_offset] & 0x0f) * 4u;
}

unsigned int ipv4_layer_pkt_l4proto_num(const uint8_t *pkt)
{
	return pkt[protocol_offset];
}

evik_pcap_proto_l3 ipv4 = {
	.head = {nullptr, nullptr},
	.l3protonum = AF_INET,
	.l3pkt_hdr_len = ipv4_layer_pkt_l3hdr_len,
	.l4pkt_proto = ipv4_layer_pkt_l4proto_num,
};

/* The walk has made sure that the fixed 20 bytes are there. */
evik::pcap::net_view ipv4_inspect(std::span<const uint8_t> net, size_t hdr_len,
				  unsigned int trans_proto)
{
	evik::byte_reader ip(net);
	ip.skip(2);
	const size_t total_len = ip.be16();
	ip.skip(2);
	const uint16_t frag = ip.be16();
	ip.skip(4);
	const uint32_t src = ip.be32();
	const uint32_t dst = ip.be32();

	evik::pcap::net_view v;
	v.hdr_len = hdr_len;
	v.datagram_len = total_len;
	v.trans_proto = trans_proto;
	v.src = evik::pcap::ipv4_address(src);
	v.dst = evik::pcap::ipv4_address(dst);
	if (!ip.ok() || total_len < hdr_len)
		v.verdict = evik::pcap::fit::bad_header;
	else if ((frag & (ip_mf | ip_offset_mask)) != 0)
		v.verdict = evik::pcap::fit::fragment;
	return v;
}

/* The callbacks read up to the protocol byte. */
constexpr evik::pcap::net_rules ipv4_rules = {
	.reads = protocol_offset + 1,
	.min_hdr_len = fixed_hdr_len,
	.inspect = ipv4_inspect,
};

} // namespace

void ipv4_layer_init(void)
{
	evik::pcap::register_layer(ipv4, ipv4_rules);
}
