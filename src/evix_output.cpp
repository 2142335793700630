/* The Evix output scheduler: every frame of a circuit becomes one RTP packet
 * per AMR frame, 20 ms apart. Built packets wait on the handle's list, each
 * with its due time on the monotonic clock in cb[0] (seconds) and cb[1]
 * (nanoseconds); the handle's timer is armed for the head of the list
 * whenever the list is not empty.
 *
 * A frame that arrives while packets of earlier frames still wait makes them
 * all due at once: the new frame's speech follows on without a gap, and
 * nothing queues up behind a late frame. Frames are taken whatever their
 * sequence number; a lost frame leaves its 20 ms slots out and nothing else. */
#include <evikworks/core/clock.h>
#include <evikworks/core/log.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/panic.h>
#include <evikworks/core/timer.h>
#include <evikworks/netif/amr.h>
#include <evikworks/netif/evix.h>
#include <evikworks/netif/rtp.h>

#include <talloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

#include "core/byte_reader.hpp"
#include "core/time_math.hpp"
#include "evix_frame.hpp"
#include "rtp_write.hpp"

namespace {

constexpr size_t amr_payload_head = 2; /* CMR byte and the one TOC byte */

void set_due(msgb *pkt, const timespec &due)
{
	pkt->cb[0] = static_cast<unsigned long>(due.tv_sec);
	pkt->cb[1] = static_cast<unsigned long>(due.tv_nsec);
}

timespec due_of(const msgb *pkt)
{
	timespec due{};
	due.tv_sec = static_cast<time_t>(pkt->cb[0]);
	due.tv_nsec = static_cast<long>(pkt->cb[1]);
	return due;
}

bool due_by(const msgb *pkt, const timespec &now)
{
	return !evik::ts_before(now, due_of(pkt));
}

timespec monotonic_now()
{
	timespec now{};
	evik_clock_gettime(CLOCK_MONOTONIC, &now);
	return now;
}

msgb *head_of(evix_out_handle *h)
{
	return llist_first_entry_or_null(&h->list, msgb, list);
}

void transmit(evix_out_handle *h, msgb *pkt)
{
	if (h->tx_cb != nullptr)
		h->tx_cb(pkt, h->data);
	else
		msgb_free(pkt);
}

/* The timer follows the head of the list: pending exactly while a packet
 * waits. A head already due is scheduled at its past time and runs on the
 * next pass of the loop. */
void rearm(evix_out_handle *h)
{
	const msgb *head = head_of(h);
	if (head == nullptr) {
		evik_timer_del(&h->timer);
		return;
	}
	const timespec due = due_of(head);
	evik_timer_schedule_at(&h->timer, &due);
}

/* A due packet leaves the list before tx_cb sees it, so the callback finds
 * only the packets still waiting. */
void output_timer_cb(void *data)
{
	auto *h = static_cast<evix_out_handle *>(data);
	const timespec now = monotonic_now();
	while (msgb *head = head_of(h)) {
		if (!due_by(head, now))
			break;
		llist_del(&head->list);
		transmit(h, head);
	}
	rearm(h);
}

int output_destructor(evix_out_handle *h)
{
	evik_timer_del(&h->timer);
	msgb_queue_free(&h->list);
	return 0;
}

/* One RTP packet with one octet-aligned AMR frame (RFC 4867): the fixed
 * header from the handle's state, the CMR and TOC bytes from the frame
 * header, then the speech. */
msgb *build_packet(evix_out_handle *h, const evix_hdr *hdr, bool marker,
		   std::span<const uint8_t> speech)
{
	const size_t len = EVIK_RTP_HDR_LEN + amr_payload_head + speech.size();
	msgb *pkt = msgb_alloc(uint16_t(len), "evix rtp");
	if (pkt == nullptr)
		return nullptr;
	evik::byte_writer w({msgb_put(pkt, unsigned(len)), len});
	evik::write_rtp_header(w, marker, h->rtp_payload_type, h->rtp_seq, h->rtp_timestamp,
			       h->rtp_ssrc);
	w.u8(uint8_t(hdr->amr_cmr << 4));
	w.u8(uint8_t(hdr->amr_ft << 3 | hdr->amr_q << 2));
	w.bytes(speech);
	EVIK_ASSERT(w.ok() && w.left() == 0);
	h->rtp_seq++;
	h->rtp_timestamp += evix::frame_ts_step;
	return pkt;
}

} // namespace

struct evix_out_handle *evix_xfrm_output_alloc(void *ctx)
{
	auto *h = talloc_zero(ctx, struct evix_out_handle);
	if (h == nullptr)
		return nullptr;
	INIT_LLIST_HEAD(&h->list);
	evik_timer_setup(&h->timer, output_timer_cb, h);
	talloc_set_destructor(h, output_destructor);
	return h;
}

void evix_xfrm_output_set_rtp_ssrc(struct evix_out_handle *h, uint32_t ssrc)
{
	h->rtp_ssrc = ssrc;
}

int evix_xfrm_output_set_rtp_pl_type(struct evix_out_handle *h, uint8_t pl_type)
{
	if (pl_type > 127)
		return -EINVAL;
	h->rtp_payload_type = pl_type;
	return 0;
}

void evix_xfrm_output_set_tx_cb(struct evix_out_handle *h,
				void (*tx_cb)(struct msgb *msg, void *data), void *data)
{
	h->tx_cb = tx_cb;
	h->data = data;
}

int evix_xfrm_output_sched(struct evix_out_handle *h, const struct evix_hdr *hdr)
{
	const size_t amr_bytes = evik_amr_bytes(hdr->amr_ft);
	if (hdr->ft != EVIX_FT_AMR || amr_bytes == 0) {
		LOGP(DLEVIX, LOGL_NOTICE,
		     "output: frame of circuit %u refused: type %u, AMR type %u\n",
		     unsigned(hdr->circuit_id), unsigned(hdr->ft), unsigned(hdr->amr_ft));
		return -EINVAL;
	}
	const unsigned count = unsigned(hdr->ctr) + 1;

	/* Build every packet first, so that running out of memory leaves the
	 * handle as it was. */
	const uint16_t seq_before = h->rtp_seq;
	const uint32_t ts_before = h->rtp_timestamp;
	LLIST_HEAD(built);
	for (unsigned k = 0; k < count; k++) {
		const std::span<const uint8_t> speech{hdr->data + k * amr_bytes, amr_bytes};
		msgb *pkt = build_packet(h, hdr, k == 0 && hdr->rtp_m, speech);
		if (pkt == nullptr) {
			msgb_queue_free(&built);
			h->rtp_seq = seq_before;
			h->rtp_timestamp = ts_before;
			LOGP(DLEVIX, LOGL_ERROR,
			     "output: no memory for the packets of circuit %u\n",
			     unsigned(hdr->circuit_id));
			return -ENOMEM;
		}
		msgb_enqueue(&built, pkt);
	}

	h->evix_seq_ack = hdr->seq;
	const timespec now = monotonic_now();
	const bool was_empty = llist_empty(&h->list);
	for (llist_head *pos = h->list.next; pos != &h->list; pos = pos->next)
		set_due(llist_entry(pos, msgb, list), now);
	msgb *pkt;
	unsigned k = 0;
	while ((pkt = msgb_dequeue(&built)) != nullptr) {
		set_due(pkt, evik::ts_add_ns(now, long(k++) * evix::frame_interval_ns));
		msgb_enqueue(&h->list, pkt);
	}

	if (was_empty) {
		msgb *first = msgb_dequeue(&h->list);
		transmit(h, first);
	}
	rearm(h);
	return int(count);
}

void evix_xfrm_output_flush(struct evix_out_handle *h)
{
	evik_timer_del(&h->timer);
	while (msgb *pkt = msgb_dequeue(&h->list))
		transmit(h, pkt);
	rearm(h); /* stops the timer that a frame scheduled from tx_cb armed */
}
