/* Protocol descriptors of the capture tool. A protocol module teaches the
 * tool one layer of a frame: it fills a static descriptor with its protocol
 * number and two callbacks and registers it from its init function. The
 * core keeps the registered descriptors in one list per layer and walks
 * each captured frame down through them to its transport payload.
 *
 * A callback gets a pointer to the first byte of its own layer's header in
 * the captured frame and reads only a fixed number of bytes from there. How
 * many, and what else the walk must check about the layer (the least header
 * length, the lengths the header declares, fragments), the module says in
 * the rules it registers beside its descriptor; decode.cpp applies them
 * before and after each callback and knows no protocol of its own. */
#pragma once

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <evikworks/core/list.h>

extern "C" {

/* Link layer: one per capture link type. */
struct evik_pcap_proto_l2 {
	struct llist_head head;  /* the core's, once registered */
	unsigned int l2protonum; /* pcap link type */
	/* Length of the link-layer header at pkt. */
	unsigned int (*l2pkt_hdr_len)(const uint8_t *pkt);
	/* Network protocol that follows, a 16-bit value in network order:
	 * AF_INET for IPv4, otherwise the raw EtherType. */
	unsigned int (*l3pkt_proto)(const uint8_t *pkt);
};

/* A tag between the link layer and the network layer (an 802.1Q or 802.1ad
 * VLAN tag), named by the EtherType in front of it and naming the one that
 * follows it in the same way a link layer does. */
struct evik_pcap_proto_tag {
	struct llist_head head;
	unsigned int tagprotonum; /* EtherType that announces the tag, host order */
	/* Length of the tag at pkt. */
	unsigned int (*tagpkt_hdr_len)(const uint8_t *pkt);
	/* Network protocol that follows, as l3pkt_proto of a link layer. */
	unsigned int (*l3pkt_proto)(const uint8_t *pkt);
};

/* Network layer: one per address family, or per EtherType for a network
 * protocol that the link layers pass on as its raw EtherType (IPv6). */
struct evik_pcap_proto_l3 {
	struct llist_head head;
	unsigned int l3protonum; /* address family or EtherType, host order */
	/* Length of the network-layer header at pkt, options included. */
	unsigned int (*l3pkt_hdr_len)(const uint8_t *pkt);
	/* IP protocol number of the transport header that follows. */
	unsigned int (*l4pkt_proto)(const uint8_t *pkt);
};

/* Transport layer: one per IP protocol number. */
struct evik_pcap_proto_l4 {
	struct llist_head head;
	unsigned int l4protonum; /* IP protocol number */
	/* Length of the transport header at pkt, options included. */
	unsigned int (*l4pkt_hdr_len)(const uint8_t *pkt);
	/* Non-zero when the segment carries no payload. */
	unsigned int (*l4pkt_no_data)(const uint8_t *pkt);
};

/* Keep the descriptor for the rest of the run. Registering the same
 * descriptor twice changes nothing; of two descriptors with the same number,
 * the one registered first is used. */
void evik_pcap_proto_l2_register(struct evik_pcap_proto_l2 *h);
void evik_pcap_proto_tag_register(struct evik_pcap_proto_tag *h);
void evik_pcap_proto_l3_register(struct evik_pcap_proto_l3 *h);
void evik_pcap_proto_l4_register(struct evik_pcap_proto_l4 *h);

/* The protocol modules linked into the tool. */
void eth_layer_init(void);
void sll_layer_init(void);
void sll2_layer_init(void);
void vlan_layer_init(void);
void ipv4_layer_init(void);
void ipv6_layer_init(void);
void udp_layer_init(void);
void tcp_layer_init(void);

} // extern "C"

namespace evik::pcap {

/* Calls the init function of every protocol module, once per process. */
void init_modules();

/* The registered descriptor for a number, or null. */
const evik_pcap_proto_l2 *find_l2(unsigned int l2protonum);
const evik_pcap_proto_tag *find_tag(unsigned int tagprotonum);
const evik_pcap_proto_l3 *find_l3(unsigned int l3protonum);
const evik_pcap_proto_l4 *find_l4(unsigned int l4protonum);

/* An IPv4 or IPv6 address as it lies in the packet. */
struct ip_address {
	unsigned int family = 0;         /* AF_INET or AF_INET6; 0 for none */
	std::array<uint8_t, 16> bytes{}; /* network order; IPv4 in the first four */

	auto operator<=>(const ip_address &) const = default;
};

/* An IPv4 address from its host-order value. */
ip_address ipv4_address(uint32_t host_order);

/* How a layer's header stands against the bytes the capture holds of it
 * and the lengths the layers above declare. */
enum class fit {
	ok,
	short_capture, /* the capture ends inside it */
	bad_header,    /* lengths that contradict each other */
	fragment,      /* a piece of a datagram, no whole transport segment */
};

/* What the walk must know of a link layer or a tag before it calls the
 * module: how many bytes its callbacks read, and the least header length
 * that makes sense. */
struct link_rules {
	size_t reads;
	size_t min_hdr_len;
};

/* The network layer's own account of one packet. */
struct net_view {
	fit verdict = fit::ok;
	size_t hdr_len = 0;      /* bytes before the transport header, all extensions included */
	size_t datagram_len = 0; /* header and transport as the header declares them */
	unsigned int trans_proto = 0; /* IP protocol number of what follows hdr_len */
	ip_address src, dst;
};

/* A network layer's rules. inspect() runs after the descriptor's callbacks
 * with what the capture holds from the first byte of the header on, the
 * descriptor's header length (already known to lie inside net and to be at
 * least min_hdr_len) and its transport protocol. */
struct net_rules {
	size_t reads;
	size_t min_hdr_len;
	net_view (*inspect)(std::span<const uint8_t> net, size_t hdr_len, unsigned int trans_proto);
};

/* The transport layer's own account of one segment. */
struct trans_view {
	fit verdict = fit::ok;
	size_t seg_len = 0; /* header and payload, as the transport header declares them */
	uint16_t sport = 0, dport = 0;
};

/* A transport layer's rules. inspect() runs after the descriptor's header
 * length is known to lie inside the segment, with what the capture holds of
 * the segment (at least that header) and the segment length that the
 * network layer declared; the segment length it gives back is never longer. */
struct trans_rules {
	size_t reads;
	size_t min_hdr_len;
	trans_view (*inspect)(std::span<const uint8_t> seg, size_t seg_len);
};

/* Registers a descriptor together with its rules; a descriptor registered
 * without rules is known but never walked into. */
void register_layer(evik_pcap_proto_l2 &d, const link_rules &r);
void register_layer(evik_pcap_proto_tag &d, const link_rules &r);
void register_layer(evik_pcap_proto_l3 &d, const net_rules &r);
void register_layer(evik_pcap_proto_l4 &d, const trans_rules &r);

/* The rules registered with a descriptor, or null. */
const link_rules *rules_of(const evik_pcap_proto_l2 &d);
const link_rules *rules_of(const evik_pcap_proto_tag &d);
const net_rules *rules_of(const evik_pcap_proto_l3 &d);
const trans_rules *rules_of(const evik_pcap_proto_l4 &d);

/* The network protocol of a link layer whose header names it by EtherType:
 * IPv4 (0x0800) becomes AF_INET in network order, anything else is the two
 * bytes of the field as they lie in the frame. Reads two bytes. */
inline unsigned int l3proto_of_ethertype(const uint8_t *field)
{
	if (uint16_t(field[0] << 8 | field[1]) == ETH_P_IP)
		return htons(AF_INET);
	uint16_t raw;
	std::memcpy(&raw, field, sizeof(raw));
	return raw;
}

} // namespace evik::pcap
