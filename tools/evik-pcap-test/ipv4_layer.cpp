/* IPv4 (RFC 791): the header length in 32-bit words in the low nibble of the
 * first byte, the transport protocol in byte 9. */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "proto.hpp"

namespace {

constexpr unsigned int ihl_offset = 0;
constexpr unsigned int protocol_offset = 9;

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

} // namespace

void ipv4_layer_init(void)
{
	evik_pcap_proto_l3_register(&ipv4);
}
