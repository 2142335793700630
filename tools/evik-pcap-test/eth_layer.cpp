/* Ethernet II frames (capture link type 1): a 14-byte header whose last two
 * bytes name the network protocol by EtherType. */
#include <linux/if_ether.h>
#include <pcap/dlt.h>

#include <cstddef>
#include <cstdint>

#include "proto.hpp"

static_assert(sizeof(ethhdr) == ETH_HLEN && offsetof(ethhdr, h_proto) == 12,
	      "the Ethernet header as it lies in a frame");

namespace {

unsigned int eth_layer_pkt_l2hdr_len(const uint8_t *)
{
	return ETH_HLEN;
}

unsigned int eth_layer_pkt_l3proto_num(const uint8_t *pkt)
{
	return evik::pcap::l3proto_of_ethertype(pkt + offsetof(ethhdr, h_proto));
}

evik_pcap_proto_l2 eth = {
	.head = {nullptr, nullptr},
	.l2protonum = DLT_EN10MB,
	.l2pkt_hdr_len = eth_layer_pkt_l2hdr_len,
	.l3pkt_proto = eth_layer_pkt_l3proto_num,
};

/* The callbacks read the whole fixed header. */
constexpr evik::pcap::link_rules eth_rules = {.reads = ETH_HLEN, .min_hdr_len = ETH_HLEN};

} // namespace

void eth_layer_init(void)
{
	evik::pcap::register_layer(eth, eth_rules);
}
