/* The walk of one captured frame from its link-layer header, through up to
 * two VLAN tags, down to its transport payload, through the registered
 * descriptors and the rules registered beside them. Before each callback the
 * walk makes sure the frame holds the bytes the callback reads, and it
 * believes a header length only when it is sane and inside the frame; a
 * frame that fails is given up with the reason, never read past its end. */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto.hpp"

namespace evik::pcap {

/* Why a frame did not yield a payload. "Short" means the capture holds
 * fewer bytes than the layer needs (the frame was cut by the snapshot
 * length, say); "bad" means the headers contradict themselves. */
enum class skip_reason {
	link_short,       /* captured frame shorter than the link-layer header or a tag */
	net_unknown,      /* no decoder for the network protocol (ARP, a third tag, ...) */
	net_short,        /* network header cut short */
	net_bad_header,   /* header length below the minimum, or above the total length */
	net_fragment,     /* an IPv4 or IPv6 fragment: no whole transport segment to read */
	trans_unknown,    /* no decoder for the transport protocol */
	trans_short,      /* transport header cut short */
	trans_bad_header, /* header or its length field below the minimum, or past the datagram's
			     end */
	no_payload,       /* the segment carries no data (TCP SYN, FIN, RST, or no PSH) */
	payload_short,    /* payload cut short */
};
inline constexpr size_t skip_reason_count = size_t(skip_reason::payload_short) + 1;

/* The short name a report prints for a reason ("net-short", ...). */
const char *skip_reason_name(skip_reason r);

/* What the walk found. The protocol fields are valid as far as it got. */
struct frame_walk {
	bool decoded = false;                         /* reached a transport payload */
	skip_reason reason = skip_reason::link_short; /* why not, unless decoded */
	unsigned int tags = 0; /* VLAN tags passed between link and network layer */
	bool has_net = false;
	unsigned int net_proto = 0; /* network protocol, host order: AF_INET or an EtherType */
	bool has_trans = false;
	unsigned int trans_proto = 0;     /* IP protocol number */
	ip_address src, dst;              /* once has_trans */
	uint16_t sport = 0, dport = 0;    /* once decoded */
	std::span<const uint8_t> payload; /* inside the frame, once decoded */
};

/* The link-layer descriptor for a capture link type, or null when no module
 * decodes it. */
const evik_pcap_proto_l2 *link_decoder(unsigned int link_type);

/* How many VLAN tags a frame may carry: one, or two (802.1ad over 802.1Q). */
inline constexpr unsigned int max_tags = 2;

/* Walks frame, which holds exactly the captured bytes, starting with the
 * link-layer descriptor l2 (one that link_decoder() gave). */
frame_walk walk_frame(const evik_pcap_proto_l2 &l2, std::span<const uint8_t> frame);

} // namespace evik::pcap
