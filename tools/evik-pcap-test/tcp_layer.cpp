/* TCP (RFC 793): the data offset in 32-bit words in the high nibble of byte
 * 12, the flags in byte 13. A segment counts as carrying payload only when
 * it pushes data and neither opens, closes nor resets the connection. */
#include <netinet/in.h>

#include <cstdint>

#include "core/byte_reader.hpp"
#include "proto.hpp"

namespace {

constexpr unsigned int doff_offset = 12;
constexpr unsigned int flags_offset = 13;

constexpr uint8_t tcp_fin = 0x01;
constexpr uint8_t tcp_syn = 0x02;
constexpr uint8_t tcp_rst = 0x04;
constexpr uint8_t tcp_psh = 0x08;

unsigned int tcp_layer_pkt_hdr_len(const uint8_t *pkt)
{
	return (pkt[doff_offset] >> 4) * 4u;
}

unsigned int tcp_layer_pkt_no_data(const uint8_t *pkt)
{
	const uint8_t flags = pkt[flags_offset];
	if (flags & tcp_syn)
		return 1;
	if (flags & tcp_fin)
		return 1;
	if (flags & tcp_rst)
		return 1;
	if (!(flags & tcp_psh))
		return 1;
	return 0;
}

evik_pcap_proto_l4 tcp = {
	.head = {nullptr, nullptr},
	.l4protonum = IPPROTO_TCP,
	.l4pkt_hdr_len = tcp_layer_pkt_hdr_len,
	.l4pkt_no_data = tcp_layer_pkt_no_data,
};

/* A TCP header carries no length of its own: the segment is what the
 * network layer declares. */
evik::pcap::trans_view tcp_inspect(std::span<const uint8_t> seg, size_t seg_len)
{
	evik::byte_reader rd(seg);
	evik::pcap::trans_view v;
	v.sport = rd.be16();
	v.dport = rd.be16();
	v.seg_len = seg_len;
	if (!rd.ok())
		v.verdict = evik::pcap::fit::short_capture;
	return v;
}

/* The callbacks read up to the flags byte; the header has 20 bytes before
 * its options. */
constexpr evik::pcap::trans_rules tcp_rules = {
	.reads = flags_offset + 1,
	.min_hdr_len = 20,
	.inspect = tcp_inspect,
};

} // namespace

void tcp_layer_init(void)
{
	evik::pcap::register_layer(tcp, tcp_rules);
}
