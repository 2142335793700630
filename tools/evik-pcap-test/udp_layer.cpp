/* UDP (RFC 768): a fixed 8-byte header, and every datagram carries payload,
 * an empty one included. The length field in bytes 4-5 bounds the datagram
 * together with the length the network layer declares: what lies between
 * the two is not payload, and a length outside them is a broken header. */
#include <netinet/in.h>

#include <cstdint>

#include "core/byte_reader.hpp"
#include "proto.hpp"

namespace {

constexpr unsigned int udp_hdr_len = 8;

unsigned int udp_layer_pkt_hdr_len(const uint8_t *)
{
	return udp_hdr_len;
}

unsigned int udp_layer_pkt_no_data(const uint8_t *)
{
	return 0;
}

evik_pcap_proto_l4 udp = {
	.head = {nullptr, nullptr},
	.l4protonum = IPPROTO_UDP,
	.l4pkt_hdr_len = udp_layer_pkt_hdr_len,
	.l4pkt_no_data = udp_layer_pkt_no_data,
};

evik::pcap::trans_view udp_inspect(std::span<const uint8_t> seg, size_t seg_len)
{
	evik::byte_reader rd(seg);
	evik::pcap::trans_view v;
	v.sport = rd.be16();
	v.dport = rd.be16();
	v.seg_len = rd.be16();
	if (!rd.ok() || v.seg_len < udp_hdr_len || v.seg_len > seg_len)
		v.verdict = evik::pcap::fit::bad_header;
	return v;
}

constexpr evik::pcap::trans_rules udp_rules = {
	.reads = udp_hdr_len,
	.min_hdr_len = udp_hdr_len,
	.inspect = udp_inspect,
};

} // namespace

void udp_layer_init(void)
{
	evik::pcap::register_layer(udp, udp_rules);
}
