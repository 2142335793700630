/* Evix: AMR speech of many circuits multiplexed into batches of frames, and
 * back into RTP.
 *
 * A frame is a 4-byte header followed by ctr + 1 AMR speech frames of one
 * circuit, all of the header's AMR frame type. A batch is a run of whole
 * frames with no header of its own.
 *
 * The input batcher (struct evix_in_handle) takes RTP packets, each carrying
 * one octet-aligned AMR frame, on open circuits and collects up to
 * batch_factor of them per circuit; the batch goes to the deliver callback
 * when the caller asks for it or batch_factor x 20 ms after its first packet.
 *
 * The output scheduler (struct evix_out_handle) turns each frame of one
 * circuit back into RTP packets, one per AMR frame, 20 ms apart, and hands
 * each to the transmit callback when it falls due on the monotonic clock.
 *
 * Logging: the rest of the library never logs, it counts. The transforms
 * are the exception: they report the packets and frames they refuse and
 * their failed allocations as log lines in the category DLEVIX, through the application's logging
 * set-up (core/log.h), because their scenario programs print those lines in the trace they are
 * checked by. The category exists from the moment the library is loaded. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <evikworks/core/export.h>
#include <evikworks/core/list.h>
#include <evikworks/core/timer.h>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "struct evix_hdr lays its bit-fields out for little-endian targets"
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct msgb;

/* The transforms' log category (LOGL_NOTICE and up written by default). */
enum { DLEVIX = -4 };

enum {
	EVIX_HDR_LEN = 4,        /* bytes of struct evix_hdr before its payload */
	EVIX_FT_AMR = 1,         /* frame type of AMR speech frames */
	EVIX_MAX_AMR_FRAMES = 8, /* AMR frames one frame can carry (ctr + 1) */
};

/* The frame header, read and written in place in a message buffer: it has
 * byte alignment, and each bit-field sits where the wire wants it (bit 0 is
 * the least significant bit of its byte):
 *   byte 0: amr_q (bit 0), amr_f (1), ctr (2-4), ft (5-6), rtp_m (7)
 *   byte 1: seq   byte 2: circuit_id   byte 3: amr_cmr (bits 0-3), amr_ft (4-7) */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
struct evix_hdr {
	uint8_t amr_q : 1;   /* AMR Q (quality) bit of the speech frames */
	uint8_t amr_f : 1;   /* AMR F (follow) bit, 0 */
	uint8_t ctr : 3;     /* AMR frames in the payload, minus one */
	uint8_t ft : 2;      /* frame type, EVIX_FT_AMR */
	uint8_t rtp_m : 1;   /* RTP marker of the first packet */
	uint8_t seq;         /* batch sequence number, wraps 255 to 0 */
	uint8_t circuit_id;  /* circuit the speech belongs to */
	uint8_t amr_cmr : 4; /* AMR codec mode request */
	uint8_t amr_ft : 4;  /* AMR frame type of every speech frame */
	uint8_t data[];      /* (ctr + 1) x evik_amr_bytes(amr_ft) bytes */
};
#pragma GCC diagnostic pop

/* Rebuilds the RTP packets of one circuit. The RTP state and the queue are
 * open to the caller: rtp_seq and rtp_timestamp give the sequence number and
 * timestamp of the next packet built (each packet adds 1 and 160), and list
 * holds the built packets, as message buffers, that are not due yet. timer
 * is pending exactly while list is not empty. Set the other fields through
 * the setters. */
struct evix_out_handle {
	uint16_t rtp_seq;
	uint32_t rtp_timestamp;
	uint32_t rtp_ssrc;
	uint8_t rtp_payload_type;
	uint8_t evix_seq_ack; /* seq of the last frame scheduled */
	struct evik_timer timer;
	struct llist_head list;
	void (*tx_cb)(struct msgb *msg, void *data);
	void *data;
};

/* The input batcher; opaque. */
struct evix_in_handle;

/* A new output handle under ctx, with SSRC 0, payload type 0, no transmit
 * callback (due packets are then freed); null when allocation fails.
 * talloc_free() stops its timer and frees the packets still queued. */
EVIK_EXPORT struct evix_out_handle *evix_xfrm_output_alloc(void *ctx);
EVIK_EXPORT void evix_xfrm_output_set_rtp_ssrc(struct evix_out_handle *h, uint32_t ssrc);
/* 0, or -EINVAL for a payload type above 127. */
EVIK_EXPORT int evix_xfrm_output_set_rtp_pl_type(struct evix_out_handle *h, uint8_t pl_type);
/* tx_cb(packet, data) owns each packet it is handed; the packet has left
 * list before the call. The callback must not free the handle. */
EVIK_EXPORT void evix_xfrm_output_set_tx_cb(struct evix_out_handle *h,
					    void (*tx_cb)(struct msgb *msg, void *data),
					    void *data);

/* The header of the frame at the start of msg's content, which is then
 * pulled past the frame; null, with msg left as it is, when the content does
 * not start with a whole frame of a known AMR frame type. The header stays
 * valid while msg lives. */
EVIK_EXPORT struct evix_hdr *evix_xfrm_output_pull(struct msgb *msg);
/* Builds the ctr + 1 packets of the frame hdr (as returned by
 * evix_xfrm_output_pull()) and queues them, the first due now and each next
 * one 20 ms later; packets still queued from earlier frames fall due now.
 * When the queue was empty, the first packet is transmitted before this
 * returns; otherwise nothing is. Every sequence number is accepted. The frame
 * may be freed once this returns. Returns the number of packets queued,
 * -EINVAL for a frame that is not AMR speech, -ENOMEM (nothing queued). */
EVIK_EXPORT int evix_xfrm_output_sched(struct evix_out_handle *h, const struct evix_hdr *hdr);
/* Stops the timer and transmits every queued packet at once, in order. */
EVIK_EXPORT void evix_xfrm_output_flush(struct evix_out_handle *h);

/* A new input handle under ctx: no circuit open, sequence number 0, batch
 * factor 4, no deliver callback (batches are then freed); null when
 * allocation fails. talloc_free() stops its timer and drops what is pending. */
EVIK_EXPORT struct evix_in_handle *evix_xfrm_input_alloc(void *ctx);
/* The name shown in log lines. 0 or -ENOMEM. */
EVIK_EXPORT int evix_xfrm_input_set_name(struct evix_in_handle *h, const char *name);
/* Sequence number of the next batch. */
EVIK_EXPORT void evix_xfrm_input_set_initial_seqnum(struct evix_in_handle *h, uint8_t seq);
/* AMR frames per circuit in one batch, 1 to 8; else -EINVAL. */
EVIK_EXPORT int evix_xfrm_input_set_batch_factor(struct evix_in_handle *h, unsigned int factor);
/* deliver_cb(batch, data) owns each batch it is handed. */
EVIK_EXPORT void evix_xfrm_input_set_deliver_cb(struct evix_in_handle *h,
						void (*deliver_cb)(struct msgb *batch, void *data),
						void *data);
/* Opens circuit cid (0 to 255, else -EINVAL) and records flag with it; the
 * flag does not change what the batcher does with the circuit's packets.
 * Opening an open circuit only records the new flag. 0, -EINVAL or -ENOMEM. */
EVIK_EXPORT int evix_xfrm_input_open_circuit(struct evix_in_handle *h, int cid, int flag);
/* Closes circuit cid (0 to 255, else -EINVAL); what it already gave stays in
 * the pending batch. */
EVIK_EXPORT int evix_xfrm_input_close_circuit(struct evix_in_handle *h, int cid);
/* Offers the RTP packet msg on circuit cid.
 *   0: taken (msg belongs to the handle now);
 *   1: the pending batch is full for this circuit: deliver it, then offer
 *      msg again; msg still belongs to the caller;
 *   negative: refused and freed (-EINVAL for a closed or unknown circuit or
 *      a packet that is not RTP with one octet-aligned AMR frame). */
EVIK_EXPORT int evix_xfrm_input(struct evix_in_handle *h, struct msgb *msg, int cid);
/* Builds the pending batch and hands it to the deliver callback before
 * returning; nothing happens when nothing is pending. 0, or -ENOMEM (the
 * batch stays pending). */
EVIK_EXPORT int evix_xfrm_input_deliver(struct evix_in_handle *h);

/* Renders the frames of the batch in msg on one line. snprintf's contract:
 * at most size bytes are written, NUL-terminated when size > 0, and the
 * result is the length the whole line would have. */
EVIK_EXPORT int evix_snprintf(char *buf, size_t size, const struct msgb *msg);

#ifdef __cplusplus
}
#endif
