/* The layer walk. The protocol modules' callbacks trust the bytes they are
 * given; this file is where the frame is checked before each of them runs. */
#include "decode.hpp"

#include <netinet/in.h>
#include <pcap/dlt.h>
#include <pcap/sll.h>
#include <sys/socket.h>

#include <algorithm>

#include <evikworks/core/panic.h>

#include "core/byte_reader.hpp"

namespace {

using evik::pcap::frame_walk;
using evik::pcap::skip_reason;

/* What the walk must know of a protocol before it calls the module: how many
 * bytes its callbacks read, and the least header length that makes sense. */
struct layer_rule {
	unsigned int protonum;
	size_t reads;
	size_t min_hdr_len;
};

constexpr layer_rule l2_rules[] = {
	{DLT_EN10MB, ETH_HLEN, ETH_HLEN},
	{DLT_LINUX_SLL, SLL_HDR_LEN, SLL_HDR_LEN},
};
/* The IPv4 callbacks read up to the protocol byte; the header has 20 bytes
 * before its options. */
constexpr layer_rule l3_rules[] = {
	{AF_INET, 10, 20},
};
/* The TCP callbacks read up to the flags byte; a TCP header has 20 bytes
 * before its options, a UDP header always 8. */
constexpr layer_rule l4_rules[] = {
	{IPPROTO_UDP, 8, 8},
	{IPPROTO_TCP, 14, 20},
};

template <size_t n> const layer_rule *rule_for(const layer_rule (&rules)[n], unsigned int protonum)
{
	const auto it = std::find_if(std::begin(rules), std::end(rules),
				     [&](const layer_rule &r) { return r.protonum == protonum; });
	return it == std::end(rules) ? nullptr : it;
}

/* IPv4 fields that the walk itself reads, after the module has told the
 * header length (so that the 20 fixed bytes are known to be there). */
constexpr uint16_t ip_mf = 0x2000;
constexpr uint16_t ip_offset_mask = 0x1fff;

frame_walk skipped(frame_walk w, skip_reason why)
{
	w.decoded = false;
	w.reason = why;
	return w;
}

} // namespace

namespace evik::pcap {

const char *skip_reason_name(skip_reason r)
{
	switch (r) {
	case skip_reason::link_short:
		return "link-short";
	case skip_reason::net_unknown:
		return "net-unknown";
	case skip_reason::net_short:
		return "net-short";
	case skip_reason::net_bad_header:
		return "net-bad-header";
	case skip_reason::net_fragment:
		return "net-fragment";
	case skip_reason::trans_unknown:
		return "trans-unknown";
	case skip_reason::trans_short:
		return "trans-short";
	case skip_reason::trans_bad_header:
		return "trans-bad-header";
	case skip_reason::no_payload:
		return "no-payload";
	case skip_reason::payload_short:
		return "payload-short";
	}
	return "?";
}

const evik_pcap_proto_l2 *link_decoder(unsigned int link_type)
{
	if (rule_for(l2_rules, link_type) == nullptr)
		return nullptr;
	return find_l2(link_type);
}

frame_walk walk_frame(const evik_pcap_proto_l2 &l2, std::span<const uint8_t> frame)
{
	frame_walk w;

	const layer_rule *r2 = rule_for(l2_rules, l2.l2protonum);
	EVIK_ASSERT(r2 != nullptr);
	if (frame.size() < r2->reads)
		return skipped(w, skip_reason::link_short);
	const size_t l2_len = l2.l2pkt_hdr_len(frame.data());
	if (l2_len < r2->min_hdr_len || l2_len > frame.size())
		return skipped(w, skip_reason::link_short);
	w.has_net = true;
	w.net_proto = ntohs(uint16_t(l2.l3pkt_proto(frame.data())));

	const evik_pcap_proto_l3 *l3 = find_l3(w.net_proto);
	const layer_rule *r3 = l3 != nullptr ? rule_for(l3_rules, l3->l3protonum) : nullptr;
	if (r3 == nullptr)
		return skipped(w, skip_reason::net_unknown);
	std::span<const uint8_t> net = frame.subspan(l2_len);
	if (net.size() < r3->reads)
		return skipped(w, skip_reason::net_short);
	const size_t l3_len = l3->l3pkt_hdr_len(net.data());
	if (l3_len < r3->min_hdr_len)
		return skipped(w, skip_reason::net_bad_header);
	if (l3_len > net.size())
		return skipped(w, skip_reason::net_short);

	/* IPv4 is the one network layer with a rule. Its total length bounds
	 * the datagram: what follows in the frame (the Ethernet padding of a
	 * short frame) is not payload. */
	evik::byte_reader ip(net);
	ip.skip(2);
	const size_t total_len = ip.be16();
	ip.skip(2);
	const uint16_t frag = ip.be16();
	ip.skip(4);
	w.src = ip.be32();
	w.dst = ip.be32();
	EVIK_ASSERT(ip.ok());
	if (total_len < l3_len)
		return skipped(w, skip_reason::net_bad_header);
	if ((frag & (ip_mf | ip_offset_mask)) != 0)
		return skipped(w, skip_reason::net_fragment);
	w.has_trans = true;
	w.trans_proto = l3->l4pkt_proto(net.data());

	const evik_pcap_proto_l4 *l4 = find_l4(w.trans_proto);
	const layer_rule *r4 = l4 != nullptr ? rule_for(l4_rules, l4->l4protonum) : nullptr;
	if (r4 == nullptr)
		return skipped(w, skip_reason::trans_unknown);
	const size_t seg_len = total_len - l3_len;          /* as the IPv4 header declares */
	std::span<const uint8_t> seg = net.subspan(l3_len); /* as captured */
	if (seg_len < r4->reads)
		return skipped(w, skip_reason::trans_bad_header);
	if (seg.size() < r4->reads)
		return skipped(w, skip_reason::trans_short);
	const size_t l4_len = l4->l4pkt_hdr_len(seg.data());
	if (l4_len < r4->min_hdr_len || l4_len > seg_len)
		return skipped(w, skip_reason::trans_bad_header);
	if (l4_len > seg.size())
		return skipped(w, skip_reason::trans_short);
	/* UDP and TCP, the transports with a rule, both begin with the ports. */
	evik::byte_reader ports(seg);
	w.sport = ports.be16();
	w.dport = ports.be16();
	if (l4->l4pkt_no_data(seg.data()) != 0)
		return skipped(w, skip_reason::no_payload);
	if (seg.size() < seg_len)
		return skipped(w, skip_reason::payload_short);

	w.decoded = true;
	w.payload = seg.subspan(l4_len, seg_len - l4_len);
	return w;
}

} // namespace evik::pcap
