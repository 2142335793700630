/* UDP (RFC 768): a fixed 8-byte header, and every datagram carries payload,
 * an empty one included. */
#include <netinet/in.h>

#include <cstdint>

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

} // namespace

void udp_layer_init(void)
{
	evik_pcap_proto_l4_register(&udp);
}
