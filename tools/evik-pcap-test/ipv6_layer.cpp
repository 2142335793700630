/* IPv6 (RFC 8200), which the link layers pass on by its EtherType 0x86dd: a
 * fixed 40-byte header with the payload length in bytes 4-5 and the next
 * header in byte 6. The module walks the extension headers that may stand
 * before the transport header (hop-by-hop options, routing, destination
 * options, fragment), each only as far as both the payload length and the
 * captured bytes go; a fragment holds no whole transport segment, unless it
 * is the one and only piece (offset 0, no more to come). */
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>

#include "core/byte_reader.hpp"
#include "proto.hpp"

namespace {

constexpr size_t fixed_hdr_len = 40;
constexpr unsigned int next_header_offset = 6;
constexpr size_t addr_offset = 8;
constexpr size_t addr_len = 16;

/* Extension headers: hop-by-hop, routing and destination options say their
 * length in 8-byte units after the first 8 (RFC 8200 4.3-4.6); the fragment
 * header is always 8 bytes, its offset in the upper 13 bits of bytes 2-3 and
 * the more-fragments flag in the lowest bit. */
constexpr unsigned int ext_hop_by_hop = 0;
constexpr unsigned int ext_routing = 43;
constexpr unsigned int ext_fragment = 44;
constexpr unsigned int ext_dest_options = 60;
constexpr size_t ext_unit = 8;
constexpr size_t fragment_hdr_len = 8;
constexpr uint16_t fragment_offset_mask = 0xfff8;
constexpr uint16_t fragment_more = 0x0001;

unsigned int ipv6_layer_pkt_l3hdr_len(const uint8_t *)
{
	return fixed_hdr_len;
}

unsigned int ipv6_layer_pkt_l4proto_num(const uint8_t *pkt)
{
	return pkt[next_header_offset];
}

evik_pcap_proto_l3 ipv6 = {
	.head = {nullptr, nullptr},
	.l3protonum = ETH_P_IPV6,
	.l3pkt_hdr_len = ipv6_layer_pkt_l3hdr_len,
	.l4pkt_proto = ipv6_layer_pkt_l4proto_num,
};

bool is_extension(unsigned int next)
{
	return next == ext_hop_by_hop || next == ext_routing || next == ext_fragment ||
	       next == ext_dest_options;
}

/* Where an extension header of len bytes at off stands: inside the datagram
 * as declared, and inside what was captured. */
evik::pcap::fit place(size_t off, size_t len, size_t datagram_len, size_t captured)
{
	if (off + len > datagram_len)
		return evik::pcap::fit::bad_header;
	if (off + len > captured)
		return evik::pcap::fit::short_capture;
	return evik::pcap::fit::ok;
}

evik::pcap::net_view ipv6_inspect(std::span<const uint8_t> net, size_t hdr_len,
				  unsigned int trans_proto)
{
	evik::byte_reader ip(net);
	ip.skip(4);
	const size_t payload_len = ip.be16();

	evik::pcap::net_view v;
	v.hdr_len = hdr_len;
	v.datagram_len = hdr_len + payload_len;
	v.trans_proto = trans_proto;
	v.src.family = v.dst.family = AF_INET6;
	std::copy_n(net.begin() + addr_offset, addr_len, v.src.bytes.begin());
	std::copy_n(net.begin() + addr_offset + addr_len, addr_len, v.dst.bytes.begin());

	/* Each extension header is at least 8 bytes and must end inside the
	 * payload length, so the walk ends after at most 8 K of them. */
	size_t off = hdr_len;
	unsigned int next = trans_proto;
	while (is_extension(next)) {
		const size_t len_known = next == ext_fragment ? fragment_hdr_len : 2;
		v.verdict = place(off, len_known, v.datagram_len, net.size());
		if (v.verdict != evik::pcap::fit::ok)
			return v;
		const size_t len = next == ext_fragment ? fragment_hdr_len
							: (size_t(net[off + 1]) + 1) * ext_unit;
		v.verdict = place(off, len, v.datagram_len, net.size());
		if (v.verdict != evik::pcap::fit::ok)
			return v;
		if (next == ext_fragment) {
			const uint16_t frag = uint16_t(net[off + 2] << 8 | net[off + 3]);
			if ((frag & (fragment_offset_mask | fragment_more)) != 0) {
				v.verdict = evik::pcap::fit::fragment;
				return v;
			}
		}
		next = net[off];
		off += len;
	}
	v.hdr_len = off;
	v.trans_proto = next;
	return v;
}

/* The callbacks read up to the next-header byte; the inspection reads the
 * addresses, which end the fixed header. */
constexpr evik::pcap::net_rules ipv6_rules = {
	.reads = next_header_offset + 1,
	.min_hdr_len = fixed_hdr_len,
	.inspect = ipv6_inspect,
};

} // namespace

void ipv6_layer_init(void)
{
	evik::pcap::register_layer(ipv6, ipv6_rules);
}
