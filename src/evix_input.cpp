/* The Evix input batcher. Each circuit collects the AMR frames of its RTP
 * packets, copied out of the packets, up to batch_factor per batch; a batch
 * is delivered when the caller asks, or by the handle's own timer
 * batch_factor x 20 ms after it got its first packet, so that speech never
 * waits for a batch that does not fill.
 *
 * In a batch, each circuit's packets form frames in arrival order: a marked
 * packet, a change of CMR, frame type or quality, or a frame that already
 * holds eight AMR frames starts the next one. */
#include <evikworks/core/log.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/timer.h>
#include <evikworks/netif/amr.h>
#include <evikworks/netif/evix.h>
#include <evikworks/netif/rtp.h>

#include <talloc.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "evix_frame.hpp"

namespace {

constexpr unsigned num_circuits = 256;
constexpr unsigned max_batch_factor = EVIX_MAX_AMR_FRAMES;
constexpr unsigned default_batch_factor = 4;
constexpr size_t max_amr_bytes = 31; /* mode 7, 12.2 kbit/s */
/* A batch is one message buffer. */
constexpr size_t max_batch_bytes = std::numeric_limits<uint16_t>::max();

/* One AMR frame taken from a packet. */
struct pending_amr {
	bool starts_frame;
	bool marker;
	uint8_t cmr;
	uint8_t ft;
	uint8_t q;
	uint8_t speech[max_amr_bytes];
};

/* A circuit's share of the pending batch; allocated when the circuit is
 * first opened and kept for its reopening. */
struct circuit_batch {
	unsigned count;      /* AMR frames in the batch */
	unsigned open_frame; /* AMR frames in the last frame */
	pending_amr amr[max_batch_factor];
};

struct circuit {
	bool open;
	int flag; /* recorded only */
	circuit_batch *batch;
};

/* The AMR frame of an RTP packet whose payload is octet-aligned (RFC 4867)
 * and carries exactly one frame: the CMR byte, one TOC entry with F = 0,
 * then that frame type's speech bytes. */
struct amr_view {
	uint8_t cmr;
	uint8_t ft;
	uint8_t q;
	const uint8_t *speech;
	size_t bytes;
};

bool read_amr(const msgb *msg, amr_view &out)
{
	unsigned len = 0;
	const uint8_t *payload = evik_rtp_get_payload(msg, &len);
	if (payload == nullptr || len < 2)
		return false;
	const uint8_t toc = payload[1];
	if (toc & 0x80) /* F: more frames follow */
		return false;
	out.cmr = payload[0] >> 4;
	out.ft = (toc >> 3) & 0x0f;
	out.q = (toc >> 2) & 0x01;
	out.bytes = evik_amr_bytes(out.ft);
	out.speech = payload + 2;
	return out.bytes > 0 && len >= 2 + out.bytes;
}

} // namespace

struct evix_in_handle {
	const char *name;
	uint8_t seq;
	unsigned batch_factor;
	void (*deliver_cb)(struct msgb *batch, void *data);
	void *data;
	struct evik_timer timer;
	unsigned pending;   /* AMR frames in the batch, all circuits */
	size_t batch_bytes; /* length of the batch message as it stands */
	std::array<circuit, num_circuits> circuits;
};

namespace {

const char *name_of(const evix_in_handle *h)
{
	return h->name != nullptr ? h->name : "";
}

/* A batch that does not fill goes out on its own batch_factor x 20 ms after
 * its first AMR frame came in. */
void arm_self_delivery(evix_in_handle *h)
{
	evik_timer_schedule(&h->timer, 0, long(h->batch_factor) * evix::frame_interval_ns / 1000);
}

/* A batch that could not be built is tried again a batch interval later. */
void input_timer_cb(void *data)
{
	auto *h = static_cast<evix_in_handle *>(data);
	if (evix_xfrm_input_deliver(h) < 0)
		arm_self_delivery(h);
}

int input_destructor(evix_in_handle *h)
{
	evik_timer_del(&h->timer);
	return 0;
}

bool starts_frame(const circuit_batch &b, const amr_view &amr, bool marker)
{
	if (b.count == 0 || marker || b.open_frame >= EVIX_MAX_AMR_FRAMES)
		return true;
	const pending_amr &last = b.amr[b.count - 1];
	return last.cmr != amr.cmr || last.ft != amr.ft || last.q != amr.q;
}

/* Appends the circuit's frames to the batch: a header for each frame, then
 * the speech of its AMR frames. */
void put_frames(msgb *batch, const evix_in_handle *h, unsigned cid, const circuit_batch &b)
{
	for (unsigned i = 0; i < b.count;) {
		unsigned n = 1;
		while (i + n < b.count && !b.amr[i + n].starts_frame)
			n++;
		const pending_amr &first = b.amr[i];
		auto *hdr = reinterpret_cast<evix_hdr *>(msgb_put(batch, EVIX_HDR_LEN));
		hdr->amr_q = first.q & 1;
		hdr->amr_f = 0;
		hdr->ctr = (n - 1) & 7;
		hdr->ft = EVIX_FT_AMR;
		hdr->rtp_m = first.marker ? 1 : 0;
		hdr->seq = h->seq;
		hdr->circuit_id = uint8_t(cid);
		hdr->amr_cmr = first.cmr & 0x0f;
		hdr->amr_ft = first.ft & 0x0f;
		const size_t bytes = evik_amr_bytes(first.ft);
		for (unsigned k = i; k < i + n; k++)
			memcpy(msgb_put(batch, unsigned(bytes)), b.amr[k].speech, bytes);
		i += n;
	}
}

void clear_batch(evix_in_handle *h)
{
	for (circuit &c : h->circuits) {
		if (c.batch != nullptr) {
			c.batch->count = 0;
			c.batch->open_frame = 0;
		}
	}
	h->pending = 0;
	h->batch_bytes = 0;
}

bool valid_cid(int cid)
{
	return cid >= 0 && unsigned(cid) < num_circuits;
}

} // namespace

struct evix_in_handle *evix_xfrm_input_alloc(void *ctx)
{
	auto *h = talloc_zero(ctx, struct evix_in_handle);
	if (h == nullptr)
		return nullptr;
	h->batch_factor = default_batch_factor;
	evik_timer_setup(&h->timer, input_timer_cb, h);
	talloc_set_destructor(h, input_destructor);
	return h;
}

int evix_xfrm_input_set_name(struct evix_in_handle *h, const char *name)
{
	char *copy = talloc_strdup(h, name != nullptr ? name : "");
	if (copy == nullptr)
		return -ENOMEM;
	talloc_free(const_cast<char *>(h->name));
	h->name = copy;
	return 0;
}

void evix_xfrm_input_set_initial_seqnum(struct evix_in_handle *h, uint8_t seq)
{
	h->seq = seq;
}

int evix_xfrm_input_set_batch_factor(struct evix_in_handle *h, unsigned int factor)
{
	if (factor < 1 || factor > max_batch_factor)
		return -EINVAL;
	h->batch_factor = factor;
	return 0;
}

void evix_xfrm_input_set_deliver_cb(struct evix_in_handle *h,
				    void (*deliver_cb)(struct msgb *batch, void *data), void *data)
{
	h->deliver_cb = deliver_cb;
	h->data = data;
}

int evix_xfrm_input_open_circuit(struct evix_in_handle *h, int cid, int flag)
{
	if (!valid_cid(cid))
		return -EINVAL;
	circuit &c = h->circuits[unsigned(cid)];
	if (c.batch == nullptr) {
		c.batch = talloc_zero(h, circuit_batch);
		if (c.batch == nullptr)
			return -ENOMEM;
	}
	c.open = true;
	c.flag = flag;
	return 0;
}

int evix_xfrm_input_close_circuit(struct evix_in_handle *h, int cid)
{
	if (!valid_cid(cid))
		return -EINVAL;
	h->circuits[unsigned(cid)].open = false;
	return 0;
}

int evix_xfrm_input(struct evix_in_handle *h, struct msgb *msg, int cid)
{
	if (msg == nullptr)
		return -EINVAL;
	if (!valid_cid(cid) || !h->circuits[unsigned(cid)].open) {
		LOGP(DLEVIX, LOGL_NOTICE, "input %s: packet for circuit %d, which is not open\n",
		     name_of(h), cid);
		msgb_free(msg);
		return -EINVAL;
	}
	amr_view amr{};
	if (!read_amr(msg, amr)) {
		LOGP(DLEVIX, LOGL_NOTICE,
		     "input %s: circuit %d: not an RTP packet with one octet-aligned AMR frame\n",
		     name_of(h), cid);
		msgb_free(msg);
		return -EINVAL;
	}
	const rtp_hdr *rtph = evik_rtp_get_hdr(msg);
	const bool marker = evik_rtp_hdr_marker(rtph);

	circuit_batch &b = *h->circuits[unsigned(cid)].batch;
	const bool new_frame = starts_frame(b, amr, marker);
	const size_t grows_by = (new_frame ? EVIX_HDR_LEN : 0) + amr.bytes;
	if (b.count >= h->batch_factor || h->batch_bytes + grows_by > max_batch_bytes)
		return 1;

	pending_amr &slot = b.amr[b.count++];
	slot.starts_frame = new_frame;
	slot.marker = marker;
	slot.cmr = amr.cmr;
	slot.ft = amr.ft;
	slot.q = amr.q;
	memcpy(slot.speech, amr.speech, amr.bytes);
	b.open_frame = new_frame ? 1 : b.open_frame + 1;
	h->batch_bytes += grows_by;
	msgb_free(msg);

	if (h->pending++ == 0)
		arm_self_delivery(h);
	return 0;
}

int evix_xfrm_input_deliver(struct evix_in_handle *h)
{
	if (h->pending == 0)
		return 0;
	msgb *batch = msgb_alloc(uint16_t(h->batch_bytes), "evix batch");
	if (batch == nullptr) {
		LOGP(DLEVIX, LOGL_ERROR, "input %s: no memory for a batch of %zu bytes\n",
		     name_of(h), h->batch_bytes);
		return -ENOMEM;
	}
	evik_timer_del(&h->timer);
	for (unsigned cid = 0; cid < num_circuits; cid++) {
		const circuit_batch *b = h->circuits[cid].batch;
		if (b != nullptr && b->count > 0)
			put_frames(batch, h, cid, *b);
	}
	clear_batch(h);
	h->seq++;
	if (h->deliver_cb != nullptr)
		h->deliver_cb(batch, h->data);
	else
		msgb_free(batch);
	return 0;
}
