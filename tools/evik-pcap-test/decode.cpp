/* The layer walk. The protocol modules' callbacks trust the bytes they are
 * given; this file is where the frame is checked before each of them runs,
 * by the rules each module registered beside its descriptor, so that it
 * knows no protocol of its own. */
#include "decode.hpp"

#include <arpa/inet.h>

#include <evikworks/core/panic.h>

namespace {

using evik::pcap::fit;
using evik::pcap::frame_walk;
using evik::pcap::skip_reason;

frame_walk skipped(frame_walk w, skip_reason why)
{
	w.decoded = false;
	w.reason = why;
	return w;
}

/* The reason a network or transport layer's verdict gives. */
skip_reason net_reason(fit f)
{
	switch (f) {
	case fit::ok:
	case fit::bad_header:
		break;
	case fit::short_capture:
		return skip_reason::net_short;
	case fit::fragment:
		return skip_reason::net_fragment;
	}
	return skip_reason::net_bad_header;
}

skip_reason trans_reason(fit f)
{
	switch (f) {
	case fit::ok:
	case fit::bad_header:
	case fit::fragment:
		break;
	case fit::short_capture:
		return skip_reason::trans_short;
	}
	return skip_reason::trans_bad_header;
}

/* A link layer or a tag: its header length when the frame holds what the
 * callbacks read and the header they describe, else 0. */
template <typename Desc, typename Len>
size_t link_header(const Desc &d, Len Desc::*len, std::span<const uint8_t> at)
{
	const evik::pcap::link_rules *r = evik::pcap::rules_of(d);
	EVIK_ASSERT(r != nullptr);
	if (at.size() < r->reads)
		return 0;
	const size_t n = (d.*len)(at.data());
	if (n < r->min_hdr_len || n > at.size())
		return 0;
	return n;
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
	const evik_pcap_proto_l2 *l2 = find_l2(link_type);
	return l2 != nullptr && rules_of(*l2) != nullptr ? l2 : nullptr;
}

frame_walk walk_frame(const evik_pcap_proto_l2 &l2, std::span<const uint8_t> frame)
{
	frame_walk w;

	size_t hdr = link_header(l2, &evik_pcap_proto_l2::l2pkt_hdr_len, frame);
	if (hdr == 0)
		return skipped(w, skip_reason::link_short);
	w.has_net = true;
	w.net_proto = ntohs(uint16_t(l2.l3pkt_proto(frame.data())));
	std::span<const uint8_t> net = frame.subspan(hdr);

	for (const evik_pcap_proto_tag *tag = find_tag(w.net_proto);
	     tag != nullptr && rules_of(*tag) != nullptr && w.tags < max_tags;
	     tag = find_tag(w.net_proto)) {
		hdr = link_header(*tag, &evik_pcap_proto_tag::tagpkt_hdr_len, net);
		if (hdr == 0)
			return skipped(w, skip_reason::link_short);
		w.tags++;
		w.net_proto = ntohs(uint16_t(tag->l3pkt_proto(net.data())));
		net = net.subspan(hdr);
	}

	const evik_pcap_proto_l3 *l3 = find_l3(w.net_proto);
	const net_rules *r3 = l3 != nullptr ? rules_of(*l3) : nullptr;
	if (r3 == nullptr)
		return skipped(w, skip_reason::net_unknown);
	if (net.size() < r3->reads)
		return skipped(w, skip_reason::net_short);
	const size_t l3_len = l3->l3pkt_hdr_len(net.data());
	if (l3_len < r3->min_hdr_len)
		return skipped(w, skip_reason::net_bad_header);
	if (l3_len > net.size())
		return skipped(w, skip_reason::net_short);
	const net_view nv = r3->inspect(net, l3_len, l3->l4pkt_proto(net.data()));
	w.src = nv.src;
	w.dst = nv.dst;
	if (nv.verdict != fit::ok)
		return skipped(w, net_reason(nv.verdict));
	/* A module's account that does not add up is a broken header, not a
	 * reason to read further than the frame. */
	if (nv.hdr_len < l3_len || nv.hdr_len > net.size() || nv.datagram_len < nv.hdr_len)
		return skipped(w, skip_reason::net_bad_header);
	w.has_trans = true;
	w.trans_proto = nv.trans_proto;

	const evik_pcap_proto_l4 *l4 = find_l4(w.trans_proto);
	const trans_rules *r4 = l4 != nullptr ? rules_of(*l4) : nullptr;
	if (r4 == nullptr)
		return skipped(w, skip_reason::trans_unknown);
	const size_t declared = nv.datagram_len - nv.hdr_len;   /* as the network layer declares */
	std::span<const uint8_t> seg = net.subspan(nv.hdr_len); /* as captured */
	if (declared < r4->reads)
		return skipped(w, skip_reason::trans_bad_header);
	if (seg.size() < r4->reads)
		return skipped(w, skip_reason::trans_short);
	const size_t l4_len = l4->l4pkt_hdr_len(seg.data());
	if (l4_len < r4->min_hdr_len || l4_len > declared)
		return skipped(w, skip_reason::trans_bad_header);
	if (l4_len > seg.size())
		return skipped(w, skip_reason::trans_short);
	const trans_view tv = r4->inspect(seg.first(l4_len), declared);
	w.sport = tv.sport;
	w.dport = tv.dport;
	if (tv.verdict != fit::ok)
		return skipped(w, trans_reason(tv.verdict));
	if (tv.seg_len < l4_len || tv.seg_len > declared)
		return skipped(w, skip_reason::trans_bad_header);
	if (l4->l4pkt_no_data(seg.data()) != 0)
		return skipped(w, skip_reason::no_payload);
	if (seg.size() < tv.seg_len)
		return skipped(w, skip_reason::payload_short);

	w.decoded = true;
	w.payload = seg.subspan(l4_len, tv.seg_len - l4_len);
	return w;
}

} // namespace evik::pcap
