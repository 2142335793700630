/* Protocol descriptors of the capture tool. A protocol module teaches the
 * tool one layer of a frame: it fills a static descriptor with its protocol
 * number and two callbacks and registers it from its init function. The
 * core keeps the registered descriptors in one list per layer and walks
 * each captured frame down through them to its transport payload.
 *
 * A callback gets a pointer to the first byte of its own layer's header in
 * the captured frame and reads only a fixed number of bytes from there; the
 * core makes sure the frame holds them before it calls (see decode.cpp). */
#pragma once

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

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

/* Network layer: one per address family. */
struct evik_pcap_proto_l3 {
	struct llist_head head;
	unsigned int l3protonum; /* address family, host order */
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
void evik_pcap_proto_l3_register(struct evik_pcap_proto_l3 *h);
void evik_pcap_proto_l4_register(struct evik_pcap_proto_l4 *h);

/* The protocol modules linked into the tool. */
void eth_layer_init(void);
void sll_layer_init(void);
void ipv4_layer_init(void);
void udp_layer_init(void);
void tcp_layer_init(void);

} // extern "C"

namespace evik::pcap {

/* Calls the init function of every protocol module, once per process. */
void init_modules();

/* The registered descriptor for a number, or null. */
const evik_pcap_proto_l2 *find_l2(unsigned int l2protonum);
const evik_pcap_proto_l3 *find_l3(unsigned int l3protonum);
const evik_pcap_proto_l4 *find_l4(unsigned int l4protonum);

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
