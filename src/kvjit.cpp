/* Fixed-delay jitter buffer. Packets are filed by quantum slot into one of two
 * sub-buffers; the output plays one slot per tick from the read sub-buffer.
 * A queued packet's RTP timestamp sits in cb[0] of its message buffer, so the
 * queues need no nodes of their own, and every offset from a sub-buffer's
 * head_ts is taken modulo 2^32 so that the queue stays ordered across the
 * timestamp wrap. A new stream fills the write sub-buffer while the read one
 * plays out the old stream, and takes over once it is ready. */
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/rtp.h>

#include <evikworks/core/clock.h>
#include <evikworks/core/list.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/panic.h>

#include <talloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/prefetch.hpp"
#include "core/rtp_math.hpp"
#include "src/kvjit_analytics.hpp"
#include "src/kvjit_conf.hpp"

/* C callers and the endpoint see these records through the same header; keep
 * the layout that header promises. */
static_assert(std::is_standard_layout_v<evik_kvjit_stats>);
static_assert(sizeof(evik_kvjit_stats) == 20 * sizeof(uint32_t),
	      "the counters are twenty 32-bit words in a fixed order");
static_assert(offsetof(evik_kvjit_stats, ext_starts) == 19 * sizeof(uint32_t));
static_assert(std::is_standard_layout_v<evik_kvjit_rr_info>);
static_assert(sizeof(evik_kvjit_rr_info) == 6 * sizeof(uint32_t),
	      "the reception-report inputs are six 32-bit words in a fixed order");
static_assert(offsetof(evik_kvjit_rr_info, jitter_accum) == 5 * sizeof(uint32_t));
static_assert(std::is_standard_layout_v<evik_kvjit_accounting>);
static_assert(sizeof(evik_kvjit_accounting) == 9 * sizeof(uint32_t),
	      "the accounting is nine 32-bit words in a fixed order");
static_assert(offsetof(evik_kvjit_accounting, queued) == 8 * sizeof(uint32_t));
static_assert(sizeof(evik_kvjit_state) == sizeof(int), "C sees an int-sized enum");
static_assert(KVJIT_STATE_HANDOVER == 4);
static_assert(std::is_standard_layout_v<evik_kvjit> && std::is_standard_layout_v<kvjit_subbuf>);

namespace {

/* Above a second per quantum there would be no whole quantum per second, and
 * the future guard of a flowing stream would refuse every packet. */
constexpr uint16_t max_quantum_ms = 1000;

enum class verdict { fits, too_old, new_stream };
enum class judge_mode { starting, flowing };

/* Why a packet got its verdict: which test of the judge decided. */
enum class reason {
	fits,
	new_ssrc,     /* another sender */
	marker,       /* marked, and a marked packet begins a new stream */
	behind_head,  /* behind head_ts */
	far_behind,   /* behind a starting head by the future guard or more */
	off_grid,     /* not a whole number of quanta from head_ts */
	late_arrival, /* came after a longer gap than a starting buffer allows */
	far_ahead,    /* at or past the future guard of a flowing stream */
};

uint32_t queued_ts(const msgb *msg)
{
	/* cb[] words are wider than a timestamp; only the low 32 bits are ours. */
	return static_cast<uint32_t>(msg->cb[0]);
}

msgb *first_msg(llist_head *queue)
{
	return llist_first_entry(queue, msgb, list);
}

/* Offset from head_ts of the slot right after the last queued packet. Slots
 * lie less than 2^31 units ahead, so this cannot wrap. */
uint32_t next_slot_offset(const evik_kvjit *jb, const kvjit_subbuf *sb)
{
	return sb->depth * jb->ts_quantum;
}

/* How far ahead of head_ts a packet of a flowing stream may point, in
 * timestamp units: max_future_sec seconds' worth of whole quanta. */
uint64_t future_guard(const evik_kvjit *jb)
{
	return uint64_t(jb->config.max_future_sec) * jb->quanta_per_sec * jb->ts_quantum;
}

/* The last packet's arrival gap in whole milliseconds. */
uint32_t arrival_gap_ms(const evik_kvjit &jb)
{
	return jb.last_arrival_delta / jb.ts_units_per_ms;
}

/* A verdict with the reason for it. */
constexpr verdict decided(reason &why, reason because, verdict what)
{
	why = because;
	return what;
}

/* Judges a packet against the write sub-buffer and says why, changing
 * nothing else. The first test that decides wins. */
inline verdict check_input_for_subbuf(const evik_kvjit &jb, judge_mode mode, uint32_t ssrc,
				      uint32_t ts, bool marker, reason &why)
{
	const kvjit_subbuf &sb = jb.sb[jb.write_sb];

	if (ssrc != sb.ssrc)
		return decided(why, reason::new_ssrc, verdict::new_stream);
	if (marker && jb.config.handover_on_marker)
		return decided(why, reason::marker, verdict::new_stream);

	if (evik::ts_diff(ts, sb.head_ts) < 0) {
		/* Nothing plays out of a starting sub-buffer, so a sender whose
		 * timestamps went back by the guard or more would not reach its
		 * head again for as long: that is a new stream, not a straggler. */
		if (mode == judge_mode::starting &&
		    uint64_t(evik::ts_offset(sb.head_ts, ts)) >= future_guard(&jb))
			return decided(why, reason::far_behind, verdict::new_stream);
		return decided(why, reason::behind_head, verdict::too_old);
	}
	/* The packet right after the last slot is on the grid without dividing. */
	const uint32_t offset = evik::ts_offset(ts, sb.head_ts);
	if (offset != next_slot_offset(&jb, &sb) && offset % jb.ts_quantum != 0)
		return decided(why, reason::off_grid, verdict::new_stream);

	switch (mode) {
	case judge_mode::starting:
		if (jb.config.start_max_delta != 0 &&
		    arrival_gap_ms(jb) > jb.config.start_max_delta)
			return decided(why, reason::late_arrival, verdict::new_stream);
		return decided(why, reason::fits, verdict::fits);
	case judge_mode::flowing:
		/* offset / ts_quantum >= limit in quanta, multiplied out */
		if (uint64_t(offset) >= future_guard(&jb))
			return decided(why, reason::far_ahead, verdict::new_stream);
		return decided(why, reason::fits, verdict::fits);
	}
	return decided(why, reason::off_grid, verdict::new_stream);
}

/* The judge's verdict on a packet, with what judging leaves behind: a marked
 * packet taken as a new stream is counted, and every packet of the
 * sub-buffer's own stream leaves its arrival gap there for the start-up tests. */
inline verdict judge(evik_kvjit *jb, judge_mode mode, uint32_t ssrc, uint32_t ts, bool marker)
{
	reason why{};
	const verdict what = check_input_for_subbuf(*jb, mode, ssrc, ts, marker, why);

	if (why == reason::marker)
		jb->stats.marker_resets++;
	else if (why != reason::new_ssrc)
		jb->sb[jb->write_sb].delta_ms = arrival_gap_ms(*jb);
	return what;
}

void init_subbuf_first_packet(evik_kvjit *jb, msgb *msg, uint32_t ssrc, uint32_t ts)
{
	kvjit_subbuf *sb = &jb->sb[jb->write_sb];

	EVIK_ASSERT(llist_empty(&sb->queue));
	EVIK_ASSERT(sb->depth == 0);
	sb->ssrc = ssrc;
	sb->head_ts = ts;
	msgb_enqueue(&sb->queue, msg);
	jb->accounting.queued++;
	sb->depth = 1;
	sb->drop_int_count = 0;
	/* Until a second packet is judged, the start-up gap test passes. */
	sb->delta_ms = std::numeric_limits<uint32_t>::max();
}

/* A packet that is not the next in order: past the last queued one with a
 * gap, or between queued ones (or a duplicate of one). */
[[gnu::noinline]] void insert_out_of_order(evik_kvjit *jb, kvjit_subbuf *sb, msgb *msg,
					   uint32_t offset)
{
	const uint32_t slot = offset / jb->ts_quantum;
	if (slot >= sb->depth) {
		msgb_enqueue(&sb->queue, msg);
		jb->accounting.queued++;
		sb->depth = slot + 1;
		return;
	}

	/* Out of order: the packet in slot depth - 1 stops the walk at the latest. */
	llist_head *pos;
	llist_for_each (pos, &sb->queue) {
		const msgb *queued = llist_entry(pos, msgb, list);
		const uint32_t queued_offset = evik::ts_offset(queued_ts(queued), sb->head_ts);
		if (queued_offset == offset) {
			jb->stats.duplicate_ts++;
			jb->accounting.duplicates++;
			msgb_free(msg);
			return;
		}
		if (queued_offset > offset) {
			llist_add_tail(&msg->list, pos);
			jb->accounting.queued++;
			return;
		}
	}
	llist_add_tail(&msg->list, &sb->queue);
	jb->accounting.queued++;
}

inline void insert_pkt_write_sb(evik_kvjit *jb, msgb *msg, uint32_t ts)
{
	kvjit_subbuf *sb = &jb->sb[jb->write_sb];
	const uint32_t offset = evik::ts_offset(ts, sb->head_ts);

	if (offset == next_slot_offset(jb, sb)) [[likely]] { /* in order: the common case */
		msgb_enqueue(&sb->queue, msg);
		jb->accounting.queued++;
		sb->depth++;
		return;
	}
	insert_out_of_order(jb, sb, msg, offset);
}

/* Keeps a starting sub-buffer at the newest bd_start quanta, its oldest
 * remaining packet again in slot 0. */
void trim_starting_sb(evik_kvjit *jb)
{
	kvjit_subbuf *sb = &jb->sb[jb->write_sb];

	while (sb->depth > jb->config.bd_start) {
		msgb *msg = msgb_dequeue(&sb->queue);
		EVIK_ASSERT(msg);
		msgb_free(msg);
		jb->accounting.queued--;
		jb->accounting.trimmed++;
		EVIK_ASSERT(!llist_empty(&sb->queue));

		const uint32_t new_head = queued_ts(first_msg(&sb->queue));
		const uint32_t quantum_adv =
			evik::ts_offset(new_head, sb->head_ts) / jb->ts_quantum;
		EVIK_ASSERT(sb->depth > quantum_adv);
		sb->head_ts = new_head;
		sb->depth -= quantum_adv;
	}
}

void toss_queue(evik_kvjit *jb, kvjit_subbuf *sb)
{
	while (msgb *msg = msgb_dequeue(&sb->queue)) {
		msgb_free(msg);
		jb->accounting.queued--;
		jb->accounting.flushed++;
	}
	sb->depth = 0;
}

void toss_write_queue(evik_kvjit *jb)
{
	toss_queue(jb, &jb->sb[jb->write_sb]);
}

void toss_read_queue(evik_kvjit *jb)
{
	toss_queue(jb, &jb->sb[jb->read_sb]);
}

bool starting_sb_is_ready(const evik_kvjit *jb)
{
	const kvjit_subbuf *sb = &jb->sb[jb->write_sb];
	return sb->depth >= jb->config.bd_start && sb->delta_ms >= jb->config.start_min_delta;
}

bool read_sb_is_empty(const evik_kvjit *jb)
{
	return jb->sb[jb->read_sb].depth == 0;
}

inline msgb *pull_from_read_sb(evik_kvjit *jb)
{
	kvjit_subbuf *sb = &jb->sb[jb->read_sb];

	EVIK_ASSERT(!llist_empty(&sb->queue));
	EVIK_ASSERT(sb->depth > 0);

	msgb *msg = first_msg(&sb->queue);
	if (queued_ts(msg) == sb->head_ts) {
		llist_del(&msg->list);
		jb->accounting.queued--;
		jb->stats.output_pkt++;
	} else {
		jb->stats.output_gaps++; /* a hole: the packet waits for its own slot */
		msg = nullptr;
	}
	sb->head_ts += jb->ts_quantum;
	sb->depth--;
	return msg;
}

/* While the queue stands above the high-water mark, one quantum in every
 * thinning_int consumed is dropped: a dropping tick consumes two quanta,
 * then thinning_int - 2 ticks pass without a drop. */
inline void read_sb_thinning(evik_kvjit *jb)
{
	kvjit_subbuf *sb = &jb->sb[jb->read_sb];

	if (sb->drop_int_count > 0) {
		sb->drop_int_count--;
		return;
	}
	if (sb->depth > jb->config.bd_hiwat) {
		jb->stats.thinning_drops++;
		if (msgb *msg = pull_from_read_sb(jb)) {
			msgb_free(msg);
			jb->accounting.thinned++;
		}
		sb->drop_int_count = static_cast<uint16_t>(jb->config.thinning_int - 2);
	}
}

void underrun_advance_ts(evik_kvjit *jb)
{
	jb->sb[jb->read_sb].head_ts += jb->ts_quantum;
}

void handle_flowing_underrun(evik_kvjit *jb)
{
	if (jb->config.underrun_ext > 0) {
		jb->state = KVJIT_STATE_UNDERRUN_EXT;
		jb->underrun_countdown = static_cast<uint16_t>(jb->config.underrun_ext - 1);
		underrun_advance_ts(jb);
		jb->stats.ext_starts++;
	} else {
		jb->state = KVJIT_STATE_EMPTY;
	}
}

msgb *start_flow(evik_kvjit *jb)
{
	jb->state = KVJIT_STATE_FLOWING;
	jb->read_sb = jb->write_sb;
	return pull_from_read_sb(jb);
}

void free_all_queued(evik_kvjit *jb)
{
	for (kvjit_subbuf &sb : jb->sb)
		toss_queue(jb, &sb);
}

/* One tick by the state: the packet for this quantum, or null. */
inline msgb *output_by_state(evik_kvjit *jb)
{
	switch (jb->state) {
	case KVJIT_STATE_EMPTY:
		return nullptr;
	case KVJIT_STATE_STARTING:
		if (!starting_sb_is_ready(jb))
			return nullptr;
		return start_flow(jb);
	case KVJIT_STATE_FLOWING:
		if (read_sb_is_empty(jb)) {
			handle_flowing_underrun(jb);
			return nullptr;
		}
		read_sb_thinning(jb);
		return pull_from_read_sb(jb);
	case KVJIT_STATE_UNDERRUN_EXT:
		if (jb->underrun_countdown > 0) {
			jb->underrun_countdown--;
			underrun_advance_ts(jb);
			return nullptr;
		}
		jb->state = KVJIT_STATE_EMPTY;
		return nullptr;
	case KVJIT_STATE_HANDOVER:
		if (starting_sb_is_ready(jb)) {
			toss_read_queue(jb);
			jb->stats.handover_out++;
			return start_flow(jb);
		}
		if (read_sb_is_empty(jb)) {
			jb->state = KVJIT_STATE_STARTING;
			jb->stats.ho_underruns++;
			return nullptr;
		}
		read_sb_thinning(jb);
		return pull_from_read_sb(jb);
	}
	EVIK_ASSERT(0);
	return nullptr;
}

/* A packet of a flowing stream that does not fit it: too old, or the start
 * of a new stream, which takes the other sub-buffer for a handover. */
[[gnu::cold, gnu::noinline]] void flowing_misfit(evik_kvjit *jb, msgb *msg, verdict what,
						 uint32_t ssrc, uint32_t ts)
{
	if (what == verdict::too_old) {
		jb->stats.too_old++;
		jb->accounting.too_old++;
		msgb_free(msg);
		return;
	}
	jb->state = KVJIT_STATE_HANDOVER;
	jb->write_sb = !jb->write_sb;
	init_subbuf_first_packet(jb, msg, ssrc, ts);
	jb->stats.handover_in++;
}

/* A packet in any state but flowing: the first of a stream, one while a
 * sub-buffer fills before it plays, or one after an underrun. Out of the
 * way of the steady path, which sees none of them. */
[[gnu::cold, gnu::noinline]] void input_by_state(evik_kvjit *jb, msgb *msg, bool had_packet,
						 uint32_t ssrc, uint32_t ts, bool marker)
{
	switch (jb->state) {
	case KVJIT_STATE_EMPTY:
		if (had_packet)
			jb->stats.underruns++;
		jb->state = KVJIT_STATE_STARTING;
		jb->write_sb = 0;
		init_subbuf_first_packet(jb, msg, ssrc, ts);
		return;
	case KVJIT_STATE_STARTING:
	case KVJIT_STATE_HANDOVER:
		switch (judge(jb, judge_mode::starting, ssrc, ts, marker)) {
		case verdict::too_old:
			jb->accounting.too_old++;
			msgb_free(msg);
			return;
		case verdict::new_stream:
			toss_write_queue(jb);
			init_subbuf_first_packet(jb, msg, ssrc, ts);
			return;
		case verdict::fits:
			insert_pkt_write_sb(jb, msg, ts);
			trim_starting_sb(jb);
			return;
		}
		return;
	case KVJIT_STATE_FLOWING: /* the caller's */
		break;
	case KVJIT_STATE_UNDERRUN_EXT:
		switch (judge(jb, judge_mode::flowing, ssrc, ts, marker)) {
		case verdict::fits:
			jb->state = KVJIT_STATE_FLOWING;
			insert_pkt_write_sb(jb, msg, ts);
			return;
		case verdict::too_old:
		case verdict::new_stream:
			jb->stats.underruns++;
			jb->state = KVJIT_STATE_STARTING;
			init_subbuf_first_packet(jb, msg, ssrc, ts);
			return;
		}
		return;
	}
	EVIK_ASSERT(0);
}

} // namespace

evik_kvjit *evik_kvjit_create(void *ctx, uint16_t clock_khz, uint16_t quantum_ms,
			      const evik_kvjit_config *cfg)
{
	/* Both are divisors below; past a second per quantum no quantum fits a second. */
	if (cfg == nullptr || !evik::kvjit::config_valid(*cfg) || clock_khz == 0 ||
	    quantum_ms == 0 || quantum_ms > max_quantum_ms)
		return nullptr;

	evik_kvjit *jb = talloc_zero(ctx, struct evik_kvjit);
	if (jb == nullptr)
		return nullptr;
	jb->config = *cfg;
	jb->state = KVJIT_STATE_EMPTY;
	for (kvjit_subbuf &sb : jb->sb)
		INIT_LLIST_HEAD(&sb.queue);

	jb->ts_quantum = uint32_t(quantum_ms) * clock_khz;
	jb->quanta_per_sec = static_cast<uint16_t>(1000u / quantum_ms);
	jb->ts_units_per_ms = clock_khz;
	jb->ts_units_per_sec = uint32_t(clock_khz) * 1000u;
	jb->ns_per_ts_unit = 1000000u / clock_khz;
	return jb;
}

void evik_kvjit_destroy(evik_kvjit *jb)
{
	if (jb == nullptr)
		return;
	free_all_queued(jb);
	talloc_free(jb);
}

void evik_kvjit_reset(evik_kvjit *jb)
{
	free_all_queued(jb);
	jb->state = KVJIT_STATE_EMPTY;
	jb->got_first_packet = false;
}

int evik_kvjit_set_config(evik_kvjit *jb, const evik_kvjit_config *cfg)
{
	if (cfg == nullptr || !evik::kvjit::config_valid(*cfg))
		return -EINVAL; /* the settings in force stay */
	jb->config = *cfg;
	return 0;
}

const evik_kvjit_stats *evik_kvjit_get_stats(const evik_kvjit *jb)
{
	return &jb->stats;
}

const evik_kvjit_rr_info *evik_kvjit_get_rr_info(const evik_kvjit *jb)
{
	return &jb->rr_info;
}

const evik_kvjit_accounting *evik_kvjit_get_accounting(const evik_kvjit *jb)
{
	return &jb->accounting;
}

bool evik_kvjit_rr_info_valid(const evik_kvjit *jb)
{
	return jb->got_first_packet;
}

evik_kvjit_state evik_kvjit_get_state(const evik_kvjit *jb)
{
	return jb->state;
}

void evik_kvjit_input(evik_kvjit *jb, msgb *msg)
{
	const bool had_packet = jb->got_first_packet;
	const rtp_hdr *rtph = evik_rtp_get_hdr(msg);

	jb->accounting.received++;
	if (rtph == nullptr) [[unlikely]] {
		jb->stats.bad_packets++;
		jb->accounting.bad++;
		msgb_free(msg);
		return;
	}
	const uint32_t ssrc = evik_rtp_hdr_ssrc(rtph);
	const uint32_t ts = evik_rtp_hdr_timestamp(rtph);
	const uint16_t seq = evik_rtp_hdr_seq(rtph);
	const bool marker = evik_rtp_hdr_marker(rtph);
	timespec now{};
	evik_clock_gettime(CLOCK_MONOTONIC, &now);

	evik::kvjit::analytics_update(jb, {ssrc, ts, seq}, now);
	jb->stats.rx_packets++;
	msg->cb[0] = ts;

	if (jb->state == KVJIT_STATE_FLOWING) [[likely]] {
		const verdict what = judge(jb, judge_mode::flowing, ssrc, ts, marker);
		if (what == verdict::fits) [[likely]]
			insert_pkt_write_sb(jb, msg, ts);
		else
			flowing_misfit(jb, msg, what, ssrc, ts);
		return;
	}
	input_by_state(jb, msg, had_packet, ssrc, ts, marker);
}

int evik_kvjit_note_rx(evik_kvjit *jb, const msgb *msg)
{
	const rtp_hdr *rtph = evik_rtp_get_hdr(msg);
	if (rtph == nullptr)
		return -EINVAL;
	const uint32_t ssrc = evik_rtp_hdr_ssrc(rtph);
	const uint16_t seq = evik_rtp_hdr_seq(rtph);
	if (evik::kvjit::continues_record(jb, ssrc)) [[likely]] {
		evik::kvjit::analytics_note(jb, seq);
		return 0;
	}
	/* It begins the record as a queued packet would, and its timestamp and
	 * arrival are the reference the next queued packet is measured by. */
	timespec now{};
	evik_clock_gettime(CLOCK_MONOTONIC, &now);
	evik::kvjit::analytics_update(jb, {ssrc, evik_rtp_hdr_timestamp(rtph), seq}, now);
	return 0;
}

msgb *evik_kvjit_output(evik_kvjit *jb)
{
	evik::prefetch_object(jb);
	msgb *msg = output_by_state(jb);
	if (msg != nullptr)
		jb->accounting.played++;
	return msg;
}
