/* Reception analytics of the jitter buffer: the inputs of an RTCP reception
 * report (RFC 3550 6.4.1, A.1, A.8) and the classification of each packet's
 * sequence and timestamp step, kept in the instance record. This is the one
 * writer of the reception record (rr_info, the last packet's sequence number,
 * timestamp and arrival, the arrival gap and got_first_packet); the input
 * path calls analytics_update once per valid packet, evik_kvjit_note_rx
 * analytics_note for a packet of the stream that is not queued. Private to
 * the library. */
#pragma once

#include <evikworks/netif/kvjit.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "core/rtp_math.hpp"
#include "core/time_math.hpp"

namespace evik::kvjit {

/* Arrival gaps and timestamp steps beyond an hour count as an hour. */
constexpr int64_t clamp_sec = 3600;

/* RFC 3550 A.1: a step this far ahead of the highest sequence number, or
 * this far behind it, is no loss or late packet but a sender that restarted
 * its numbering, once the next packet in sequence confirms it. */
constexpr uint16_t max_dropout = 3000;
constexpr uint16_t max_misorder = 100;
/* A bad_seq that no 16-bit sequence number equals. */
constexpr uint32_t no_bad_seq = 0x10001;

inline void analytics_init(evik_kvjit *jb, uint32_t ssrc, uint16_t seq)
{
	evik_kvjit_rr_info &rr = jb->rr_info;
	rr.ssrc = ssrc;
	rr.rx_packets = 1;
	rr.base_seq = seq;
	rr.max_seq_ext = seq;
	rr.expected_pkt = 1;
	rr.jitter_accum = 0;
	jb->bad_seq = no_bad_seq;
	jb->expected_before = 0;
}

/* The highest sequence number after RFC 3550 A.1 (update_seq, without the
 * probation of a new source). A jump leaves the record alone until the next
 * packet confirms it; then the numbering restarts from that packet, and what
 * was received and expected before the jump stays in the counts, so the loss
 * covers both spans but not the jump between them. */
inline void follow_seq(evik_kvjit *jb, uint16_t seq)
{
	evik_kvjit_rr_info &rr = jb->rr_info;
	const uint16_t max_seq = static_cast<uint16_t>(rr.max_seq_ext);
	const uint16_t udelta = static_cast<uint16_t>(seq - max_seq);

	if (udelta < max_dropout) {
		if (udelta > 0) {
			uint16_t wraps = static_cast<uint16_t>(rr.max_seq_ext >> 16);
			if (seq < max_seq)
				wraps++;
			rr.max_seq_ext = uint32_t(wraps) << 16 | seq;
			rr.expected_pkt = rr.max_seq_ext - rr.base_seq + 1 + jb->expected_before;
		}
	} else if (udelta <= 0x10000 - max_misorder) {
		if (seq != jb->bad_seq) {
			jb->bad_seq = uint16_t(seq + 1);
			return; /* a lone stray, or the first of a restart */
		}
		jb->expected_before = rr.expected_pkt;
		rr.base_seq = seq;
		rr.max_seq_ext = seq;
		rr.expected_pkt++;
		jb->bad_seq = no_bad_seq;
	}
	rr.rx_packets++; /* in step, late, a repeat, or the packet that confirmed a restart */
}

/* Arrival gap since the previous valid packet, in RTP timestamp units. */
inline uint32_t arrival_gap(const evik_kvjit *jb, const timespec &now)
{
	timespec gap = evik::ts_sub(now, jb->last_arrival);
	if (gap.tv_sec >= clamp_sec)
		gap = {clamp_sec, 0};
	return evik::ts_to_rtp_units(gap, jb->ts_units_per_sec, jb->ns_per_ts_unit);
}

/* Sequence and jitter bookkeeping after RFC 3550 A.1 and A.8. */
inline void analytics_cont(evik_kvjit *jb, uint16_t seq, uint32_t ts, const timespec &now)
{
	evik_kvjit_stats &st = jb->stats;
	evik_kvjit_rr_info &rr = jb->rr_info;
	const int16_t seq_step = evik::seq_diff(seq, jb->last_seq);
	const int32_t ts_step = evik::ts_diff(ts, jb->last_ts);

	if (seq_step < 0)
		st.seq_backwards++;
	else if (seq_step == 0)
		st.seq_repeats++;
	else if (seq_step > 1)
		st.seq_skips++;
	else if (int64_t(ts_step) == int64_t(jb->ts_quantum))
		; /* the next quantum: the normal case */
	else if (ts_step > 0 && uint32_t(ts_step) % jb->ts_quantum == 0)
		st.intentional_gaps++;
	else
		st.ts_resets++;

	follow_seq(jb, seq);

	const uint32_t gap = arrival_gap(jb, now);
	jb->last_arrival_delta = gap;

	/* An hour of timestamp units passes 2^31 above 596 kHz: form the limit wide. */
	const int64_t limit = clamp_sec * int64_t(jb->ts_units_per_sec);
	const int64_t step = std::clamp<int64_t>(ts_step, -limit, limit);
	const int32_t d = evik::ts_diff(gap, static_cast<uint32_t>(step));
	const uint32_t abs_d = d < 0 ? 0u - uint32_t(d) : uint32_t(d);

	rr.jitter_accum += abs_d - ((rr.jitter_accum + 8) >> 4);
	if (abs_d > st.jitter_max)
		st.jitter_max = abs_d;
}

/* What the analytics need of one valid packet, host order. */
struct rx_fields {
	uint32_t ssrc;
	uint32_t ts;
	uint16_t seq;
};

/* Whether a valid packet of this SSRC continues the stream the record
 * follows (else it starts the record afresh). */
inline bool continues_record(const evik_kvjit *jb, uint32_t ssrc)
{
	return jb->got_first_packet && ssrc == jb->rr_info.ssrc;
}

/* Follows the packet's SSRC (from the first packet after create or reset, or
 * afresh when the SSRC changes) or continues the record, then remembers the
 * packet as the last one for the next step. */
inline void analytics_update(evik_kvjit *jb, const rx_fields &pkt, const timespec &now)
{
	if (continues_record(jb, pkt.ssrc)) [[likely]] {
		analytics_cont(jb, pkt.seq, pkt.ts, now);
	} else {
		if (jb->got_first_packet)
			jb->stats.ssrc_changes++;
		analytics_init(jb, pkt.ssrc, pkt.seq);
		jb->got_first_packet = true;
	}
	jb->last_seq = pkt.seq;
	jb->last_ts = pkt.ts;
	jb->last_arrival = now;
}

/* A packet of the followed stream that is not queued (a telephone event,
 * say): it counts as received and moves the highest sequence number, with
 * the same restart logic, and it is the last number for the next step.
 * Its timestamp and arrival are no jitter sample: every packet of an event
 * carries the event's start timestamp (RFC 4733 2.5.1), so the next queued
 * packet is measured against the last one that was. */
inline void analytics_note(evik_kvjit *jb, uint16_t seq)
{
	follow_seq(jb, seq);
	jb->last_seq = seq;
}

} // namespace evik::kvjit
