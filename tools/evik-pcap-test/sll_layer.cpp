/* Linux cooked-capture frames (capture link type 113): a 16-byte pseudo
 * header that ends in the EtherType of the packet it carries. */
#include <pcap/dlt.h>
#include <pcap/sll.h>

#include <cstddef>
#include <cstdint>

#include "proto.hpp"

static_assert(sizeof(sll_header) == SLL_HDR_LEN && offsetof(sll_header, sll_protocol) == 14,
	      "the cooked-capture header as it lies in a frame");

namespace {

unsigned int sll_layer_pkt_l2hdr_len(const uint8_t *)
{
	return SLL_HDR_LEN;
}

unsigned int sll_layer_pkt_l3proto_num(const uint8_t *pkt)
{
	return evik::pcap::l3proto_of_ethertype(pkt + offsetof(sll_header, sll_protocol));
}

evik_pcap_proto_l2 sll = {
	.head = {nullptr, nullptr},
	.l2protonum = DLT_LINUX_SLL,
	.l2pkt_hdr_len = sll_layer_pkt_l2hdr_len,
	.l3pkt_proto = sll_layer_pkt_l3proto_num,
};

/* The callbacks read the whole fixed header. */
constexpr evik::pcap::link_rules sll_rules = {.reads = SLL_HDR_LEN, .min_hdr_len = SLL_HDR_LEN};

} // namespace

void sll_layer_init(void)
{
	evik::pcap::register_layer(sll, sll_rules);
}
