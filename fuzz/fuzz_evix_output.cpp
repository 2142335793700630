/* The Evix output scheduler fed batches: raw bytes, or runs of frames built
 * from fields (so that most of them are whole). Every frame pulled from a
 * batch is scheduled; clock steps run the handle's timer through the event
 * loop, and flushes empty the queue. Every packet transmitted must be RTP,
 * the timer must be pending exactly while packets wait, and every packet
 * queued must be transmitted or still queued. */
#include <evikworks/core/list.h>
#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/panic.h>
#include <evikworks/core/timer.h>
#include <evikworks/netif/amr.h>
#include <evikworks/netif/evix.h>
#include <evikworks/netif/rtp.h>

#include <talloc.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "support/sim_clock.hpp"

namespace {

enum class op : uint8_t { raw_batch, built_batch, built_again, clock, flush };
constexpr uint8_t op_count = 5;

struct tally {
	size_t queued = 0;
	size_t sent = 0;
};

void tx(msgb *msg, void *data)
{
	EVIK_ASSERT(evik_rtp_get_hdr(msg) != nullptr);
	static_cast<tally *>(data)->sent++;
	msgb_free(msg);
}

size_t waiting(const evix_out_handle *h)
{
	size_t n = 0;
	for (const llist_head *pos = h->list.next; pos != &h->list; pos = pos->next)
		n++;
	return n;
}

/* Frames whose header comes from the input, each followed by as many
 * payload bytes as the header declares, unless the input says otherwise. */
std::vector<uint8_t> built_batch(evik::byte_reader &rd)
{
	std::vector<uint8_t> b;
	const uint8_t frames = rd.u8() & 7;
	for (uint8_t i = 0; i < frames; i++) {
		uint8_t hdr[EVIX_HDR_LEN] = {rd.u8(), rd.u8(), rd.u8(), rd.u8()};
		const uint8_t spoil = rd.u8();
		if ((spoil & 0xc0) != 0xc0)
			hdr[0] = uint8_t((hdr[0] & ~0x60) | EVIX_FT_AMR << 5);
		if ((spoil & 0x30) != 0x30)
			hdr[3] = uint8_t((hdr[3] & 0x0f) | (hdr[3] >> 4 & 7) << 4);
		b.insert(b.end(), hdr, hdr + EVIX_HDR_LEN);
		size_t len = (size_t((hdr[0] >> 2) & 7) + 1) * evik_amr_bytes(hdr[3] >> 4);
		if ((spoil & 0x0c) == 0x0c)
			len = len > 0 ? len - 1 : 0; /* one byte short */
		for (size_t k = 0; k < len; k++)
			b.push_back(uint8_t(k + spoil));
	}
	return b;
}

void schedule_batch(evix_out_handle *h, msgb *msg, tally &t)
{
	while (msgb_length(msg) > 0) {
		const uint16_t before = msgb_length(msg);
		const evix_hdr *hdr = evix_xfrm_output_pull(msg);
		if (hdr == nullptr) {
			EVIK_ASSERT(msgb_length(msg) == before);
			break;
		}
		EVIK_ASSERT(size_t(before - msgb_length(msg)) ==
			    EVIX_HDR_LEN + (hdr->ctr + 1u) * evik_amr_bytes(hdr->amr_ft));
		const int rc = evix_xfrm_output_sched(h, hdr);
		EVIK_ASSERT(rc == -EINVAL || rc == int(hdr->ctr) + 1);
		if (rc > 0)
			t.queued += size_t(rc);
	}
	msgb_free(msg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	evik::byte_reader rd({data, size});
	evik_test::sim_clock clock;
	evik_fuzz::counted_root root("fuzz evix output");

	evix_out_handle *h = evix_xfrm_output_alloc(root);
	EVIK_ASSERT(h != nullptr);
	tally t;
	evix_xfrm_output_set_rtp_ssrc(h, rd.be32());
	evix_xfrm_output_set_rtp_pl_type(h, rd.u8());
	h->rtp_seq = rd.be16();
	h->rtp_timestamp = rd.be32();
	evix_xfrm_output_set_tx_cb(h, tx, &t);

	while (rd.left() > 0) {
		switch (op(rd.u8() % op_count)) {
		case op::raw_batch:
			schedule_batch(h, evik_fuzz::msgb_of(root, evik_fuzz::blob(rd)), t);
			break;
		case op::built_batch:
		case op::built_again:
			schedule_batch(h, evik_fuzz::msgb_of(root, built_batch(rd)), t);
			break;
		case op::clock:
			clock.advance_ms(rd.u8());
			evik_select_main(1);
			break;
		case op::flush:
			evix_xfrm_output_flush(h);
			EVIK_ASSERT(llist_empty(&h->list));
			break;
		}
		EVIK_ASSERT(bool(evik_timer_pending(&h->timer)) == !llist_empty(&h->list));
		EVIK_ASSERT(t.sent + waiting(h) == t.queued);
		EVIK_ASSERT(root.blocks() == 1 + waiting(h));
	}

	talloc_free(h);
	return 0;
}
