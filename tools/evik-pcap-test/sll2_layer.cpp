/* Linux cooked-capture frames, second version (capture link type 276, what
 * a capture on every interface writes today): a 20-byte pseudo header that
 * begins with the EtherType of the packet it carries, followed by the
 * interface index, the address type, packet type and address. */
#include <pcap/dlt.h>
#include <pcap/sll.h>

#include <cstddef>
#include <cstdint>

#include "proto.hpp"

static_assert(sizeof(sll2_header) == SLL2_HDR_LEN && offsetof(sll2_header, sll2_protocol) == 0,
	      "the second cooked-capture header as it lies in a frame");

namespace {

unsigned int sll2_layer_pkt_l2hdr_len(const uint8_t *)
{
	return SLL2_HDR_LEN;
}

unsigned int sll2_layer_pkt_l3proto_num(const uint8_t *pkt)
{
	return evik::pcap::l3proto_of_ethertype(pkt + offsetof(sll2_header, sll2_protocol));
}

evik_pcap_proto_l2 sll2 = {
	.head = {nullptr, nullptr},
	.l2protonum = DLT_LINUX_SLL2,
	.l2pkt_hdr_len = sll2_layer_pkt_l2hdr_len,
	.l3pkt_proto = sll2_layer_pkt_l3proto_num,
};

/* The header length is fixed; the callbacks read the EtherType only, but a
 * frame too short for the whole header carries nothing. */
constexpr evik::pcap::link_rules sll2_rules = {.reads = SLL2_HDR_LEN, .min_hdr_len = SLL2_HDR_LEN};

} // namespace

void sll2_layer_init(void)
{
	evik::pcap::register_layer(sll2, sll2_rules);
}
