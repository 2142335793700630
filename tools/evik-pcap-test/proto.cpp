/* The core's three descriptor lists: registration, lookup by protocol
 * number, and the start-up call of every protocol module's init function. */
#include "proto.hpp"

#include <evikworks/core/list.h>
#include <evikworks/core/panic.h>

namespace {

LLIST_HEAD(l2_protos);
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

} // namespace

void evik_pcap_proto_l2_register(struct evik_pcap_proto_l2 *h)
{
	register_proto(l2_protos, h);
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
	ipv4_layer_init();
	udp_layer_init();
	tcp_layer_init();
}

const evik_pcap_proto_l2 *find_l2(unsigned int l2protonum)
{
	return find_proto<evik_pcap_proto_l2, &evik_pcap_proto_l2::l2protonum>(l2_protos,
									       l2protonum);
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

} // namespace evik::pcap
