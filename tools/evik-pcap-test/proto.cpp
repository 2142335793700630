/* The core's descriptor lists: registration, lookup by protocol number, the
 * rules each module registers beside its descriptor, and the start-up call
 * of every protocol module's init function. */
#include "proto.hpp"

#include <sys/socket.h>

#include <utility>
#include <vector>

#include <evikworks/core/list.h>
#include <evikworks/core/panic.h>

namespace {

LLIST_HEAD(l2_protos);
LLIST_HEAD(tag_protos);
LLIST_HEAD(l3_protos);
LLIST_HEAD(l4_protos);

/* A descriptor already in the list is left where it is: linking it a second
 * time would tie the list into a knot. */
template <typename Desc> void register_proto(llist_head &list, Desc *h)
{
	EVIK_ASSERT(h != nullptr);
	const llist_head *pos;
	llist_for_each (pos, &list) {
		if (pos == &h->head)
			return;
	}
	llist_add_tail(&h->head, &list);
}

/* The first one registered wins when two share a number. */
template <typename Desc, unsigned int Desc::*num>
const Desc *find_proto(const llist_head &list, unsigned int wanted)
{
	const llist_head *pos;
	llist_for_each (pos, &list) {
		const Desc *d = llist_entry(pos, const Desc, head);
		if (d->*num == wanted)
			return d;
	}
	return nullptr;
}

/* Rules by descriptor. A handful of entries, looked up once per layer of a
 * frame: a scan is as quick as anything. */
template <typename Desc, typename Rules> class rule_book {
public:
	void add(const Desc &d, const Rules &r)
	{
		for (auto &entry : entries_) {
			if (entry.first == &d) {
				entry.second = &r;
				return;
			}
		}
		entries_.emplace_back(&d, &r);
	}
	const Rules *find(const Desc &d) const
	{
		for (const auto &entry : entries_) {
			if (entry.first == &d)
				return entry.second;
		}
		return nullptr;
	}

private:
	std::vector<std::pair<const Desc *, const Rules *>> entries_;
};

rule_book<evik_pcap_proto_l2, evik::pcap::link_rules> l2_rules;
rule_book<evik_pcap_proto_tag, evik::pcap::link_rules> tag_rules;
rule_book<evik_pcap_proto_l3, evik::pcap::net_rules> l3_rules;
rule_book<evik_pcap_proto_l4, evik::pcap::trans_rules> l4_rules;

} // namespace

void evik_pcap_proto_l2_register(struct evik_pcap_proto_l2 *h)
{
	register_proto(l2_protos, h);
}

void evik_pcap_proto_tag_register(struct evik_pcap_proto_tag *h)
{
	register_proto(tag_protos, h);
}

void evik_pcap_proto_l3_register(struct evik_pcap_proto_l3 *h)
{
	register_proto(l3_protos, h);
}

void evik_pcap_proto_l4_register(struct evik_pcap_proto_l4 *h)
{
	register_proto(l4_protos, h);
}

namespace evik::pcap {

void init_modules()
{
	static bool done = false;
	if (done)
		return;
	done = true;
	eth_layer_init();
	sll_layer_init();
	sll2_layer_init();
	vlan_layer_init();
	ipv4_layer_init();
	ipv6_layer_init();
	udp_layer_init();
	tcp_layer_init();
}

const evik_pcap_proto_l2 *find_l2(unsigned int l2protonum)
{
	return find_proto<evik_pcap_proto_l2, &evik_pcap_proto_l2::l2protonum>(l2_protos,
									       l2protonum);
}

const evik_pcap_proto_tag *find_tag(unsigned int tagprotonum)
{
	return find_proto<evik_pcap_proto_tag, &evik_pcap_proto_tag::tagprotonum>(tag_protos,
										  tagprotonum);
}

const evik_pcap_proto_l3 *find_l3(unsigned int l3protonum)
{
	return find_proto<evik_pcap_proto_l3, &evik_pcap_proto_l3::l3protonum>(l3_protos,
									       l3protonum);
}

const evik_pcap_proto_l4 *find_l4(unsigned int l4protonum)
{
	return find_proto<evik_pcap_proto_l4, &evik_pcap_proto_l4::l4protonum>(l4_protos,
									       l4protonum);
}

ip_address ipv4_address(uint32_t host_order)
{
	ip_address a;
	a.family = AF_INET;
	a.bytes[0] = uint8_t(host_order >> 24);
	a.bytes[1] = uint8_t(host_order >> 16);
	a.bytes[2] = uint8_t(host_order >> 8);
	a.bytes[3] = uint8_t(host_order);
	return a;
}

void register_layer(evik_pcap_proto_l2 &d, const link_rules &r)
{
	evik_pcap_proto_l2_register(&d);
	l2_rules.add(d, r);
}

void register_layer(evik_pcap_proto_tag &d, const link_rules &r)
{
	evik_pcap_proto_tag_register(&d);
	tag_rules.add(d, r);
}

void register_layer(evik_pcap_proto_l3 &d, const net_rules &r)
{
	evik_pcap_proto_l3_register(&d);
	l3_rules.add(d, r);
}

void register_layer(evik_pcap_proto_l4 &d, const trans_rules &r)
{
	evik_pcap_proto_l4_register(&d);
	l4_rules.add(d, r);
}

const link_rules *rules_of(const evik_pcap_proto_l2 &d)
{
	return l2_rules.find(d);
}

const link_rules *rules_of(const evik_pcap_proto_tag &d)
{
	return tag_rules.find(d);
}

const net_rules *rules_of(const evik_pcap_proto_l3 &d)
{
	return l3_rules.find(d);
}

const trans_rules *rules_of(const evik_pcap_proto_l4 &d)
{
	return l4_rules.find(d);
}

} // namespace evik::pcap
