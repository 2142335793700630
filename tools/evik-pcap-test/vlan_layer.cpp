/* VLAN tags over Ethernet: an 802.1Q customer tag (EtherType 0x8100) or an
 * 802.1ad service tag (0x88a8, the outer tag of a double-tagged frame). Each
 * is four bytes after the EtherType that announces it, the tag control
 * information and then the EtherType of what follows, which may be the next
 * tag. */
#include <cstdint>

#include "proto.hpp"

namespace {

constexpr unsigned int customer_tag = 0x8100; /* 802.1Q */
constexpr unsigned int service_tag = 0x88a8;  /* 802.1ad */
constexpr unsigned int tag_len = 4;
constexpr unsigned int inner_ethertype_offset = 2;

unsigned int vlan_layer_pkt_taghdr_len(const uint8_t *)
{
	return tag_len;
}

unsigned int vlan_layer_pkt_l3proto_num(const uint8_t *pkt)
{
	return evik::pcap::l3proto_of_ethertype(pkt + inner_ethertype_offset);
}

evik_pcap_proto_tag vlan = {
	.head = {nullptr, nullptr},
	.tagprotonum = customer_tag,
	.tagpkt_hdr_len = vlan_layer_pkt_taghdr_len,
	.l3pkt_proto = vlan_layer_pkt_l3proto_num,
};

evik_pcap_proto_tag qinq = {
	.head = {nullptr, nullptr},
	.tagprotonum = service_tag,
	.tagpkt_hdr_len = vlan_layer_pkt_taghdr_len,
	.l3pkt_proto = vlan_layer_pkt_l3proto_num,
};

constexpr evik::pcap::link_rules vlan_rules = {.reads = tag_len, .min_hdr_len = tag_len};

} // namespace

void vlan_layer_init(void)
{
	evik::pcap::register_layer(vlan, vlan_rules);
	evik::pcap::register_layer(qinq, vlan_rules);
}
