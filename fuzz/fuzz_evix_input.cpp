/* The Evix input batcher fed RTP packets on random circuits: packets carrying
 * one octet-aligned AMR frame built from fields (now and then spoiled), raw
 * packets, circuits opened and closed, batch factor changes, deliveries on
 * request and by the handle's timer as the simulated clock moves. Every
 * batch delivered must split wholly into frames, and every packet taken
 * must come out as exactly one AMR frame of a batch. */
#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/panic.h>
#include <evikworks/netif/amr.h>
#include <evikworks/netif/evix.h>

#include <talloc.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "support/sim_clock.hpp"

namespace {

enum class op : uint8_t { packet, packet_again, raw_packet, open, close, deliver, clock, factor };
constexpr uint8_t op_count = 8;

struct tally {
	size_t taken = 0;     /* packets the handle took */
	size_t delivered = 0; /* AMR frames in the batches delivered */
};

/* Splits the batch into its frames, which must use up all of it. */
void on_batch(msgb *batch, void *data)
{
	auto &t = *static_cast<tally *>(data);
	EVIK_ASSERT(msgb_length(batch) > 0);
	while (msgb_length(batch) > 0) {
		const evix_hdr *hdr = evix_xfrm_output_pull(batch);
		EVIK_ASSERT(hdr != nullptr);
		EVIK_ASSERT(hdr->ft == EVIX_FT_AMR);
		t.delivered += hdr->ctr + 1u;
	}
	msgb_free(batch);
}

/* A circuit number: mostly one of a few, sometimes any int. */
int circuit(evik::byte_reader &rd)
{
	const uint8_t c = rd.u8();
	if (c == 0xff)
		return int(rd.be32());
	return c & 0x0f;
}

/* RTP with an octet-aligned AMR payload: CMR, one TOC entry, the speech. */
std::vector<uint8_t> amr_packet(evik::byte_reader &rd, uint16_t &seq)
{
	const uint8_t flags = rd.u8();
	const uint8_t toc = rd.u8();
	const uint8_t ft = (toc >> 3) & 0x0f;
	std::vector<uint8_t> b{0x80,
			       uint8_t((flags & 1 ? 0x80 : 0) | 98),
			       uint8_t(seq >> 8),
			       uint8_t(seq),
			       0,
			       0,
			       0x01,
			       0x40,
			       0x11,
			       0x22,
			       0x33,
			       0x44};
	seq++;
	b.push_back(uint8_t(rd.u8() & 0xf0)); /* CMR */
	b.push_back(flags & 2 ? toc : uint8_t(toc & 0x7f));
	size_t len = evik_amr_bytes(ft);
	if (flags & 4)
		len = rd.u8() % 40; /* not what the frame type says */
	for (size_t k = 0; k < len; k++)
		b.push_back(uint8_t(k));
	return b;
}

void offer(evix_in_handle *h, msgb *msg, int cid, tally &t)
{
	int rc = evix_xfrm_input(h, msg, cid);
	if (rc == 1) {
		EVIK_ASSERT(evix_xfrm_input_deliver(h) == 0);
		rc = evix_xfrm_input(h, msg, cid);
		EVIK_ASSERT(rc != 1);
	}
	if (rc == 0)
		t.taken++;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	evik::byte_reader rd({data, size});
	evik_test::sim_clock clock;
	evik_fuzz::counted_root root("fuzz evix input");

	evix_in_handle *h = evix_xfrm_input_alloc(root);
	EVIK_ASSERT(h != nullptr);
	tally t;
	evix_xfrm_input_set_deliver_cb(h, on_batch, &t);
	EVIK_ASSERT(evix_xfrm_input_set_name(h, "fuzz") == 0);
	evix_xfrm_input_set_initial_seqnum(h, rd.u8());
	evix_xfrm_input_set_batch_factor(h, rd.u8() % 10);
	uint16_t seq = 0xfffe;

	while (rd.left() > 0) {
		switch (op(rd.u8() % op_count)) {
		case op::packet:
		case op::packet_again: {
			const int cid = circuit(rd);
			offer(h, evik_fuzz::msgb_of(root, amr_packet(rd, seq)), cid, t);
			break;
		}
		case op::raw_packet: {
			const int cid = circuit(rd);
			offer(h, evik_fuzz::msgb_of(root, evik_fuzz::blob(rd)), cid, t);
			break;
		}
		case op::open: {
			const int cid = circuit(rd);
			const int rc = evix_xfrm_input_open_circuit(h, cid, rd.u8());
			EVIK_ASSERT(rc == 0 || (rc == -EINVAL && (cid < 0 || cid > 255)));
			break;
		}
		case op::close:
			evix_xfrm_input_close_circuit(h, circuit(rd));
			break;
		case op::deliver:
			EVIK_ASSERT(evix_xfrm_input_deliver(h) == 0);
			break;
		case op::clock:
			clock.advance_ms(rd.u8());
			evik_select_main(1);
			break;
		case op::factor:
			evix_xfrm_input_set_batch_factor(h, rd.u8() % 10);
			break;
		}
	}

	EVIK_ASSERT(evix_xfrm_input_deliver(h) == 0);
	EVIK_ASSERT(t.delivered == t.taken);
	talloc_free(h);
	return 0;
}
