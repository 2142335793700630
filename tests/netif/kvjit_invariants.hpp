/* The sub-buffer and accounting invariants of a jitter buffer, read from its
 * record, and the small helpers they need. Free of the test framework, so
 * that the unit tests and the fuzz target check one and the same set. */
#pragma once

#include <evikworks/core/list.h>
#include <evikworks/core/msgb.h>
#include <evikworks/netif/kvjit.h>

#include <cstdint>
#include <vector>

namespace evik_test {

/* The I/O layer receives every datagram into a buffer of this size. */
constexpr uint16_t rx_buffer_size = 172;

inline uint32_t queued_ts(const msgb *msg)
{
	return uint32_t(msg->cb[0]);
}

/* Timestamps queued in a sub-buffer, head first. */
inline std::vector<uint32_t> queued(const kvjit_subbuf &sb)
{
	std::vector<uint32_t> out;
	for (const llist_head *pos = sb.queue.next; pos != &sb.queue; pos = pos->next)
		out.push_back(queued_ts(llist_entry(pos, const msgb, list)));
	return out;
}

/* The accounting of a message's fate: every message handed to the input is
 * in exactly one place, and the queued ones are those in the queues. */
inline const char *broken_accounting(const evik_kvjit &jb)
{
	const evik_kvjit_accounting &a = jb.accounting;
	const uint32_t placed = a.played + a.bad + a.too_old + a.duplicates + a.thinned +
				a.trimmed + a.flushed + a.queued;
	if (a.received != placed)
		return "received is not the sum of the places";
	if (a.queued != queued(jb.sb[0]).size() + queued(jb.sb[1]).size())
		return "queued is not what the sub-buffers hold";
	if (a.received != jb.stats.rx_packets + jb.stats.bad_packets)
		return "received is not the valid and the bad packets together";
	if (a.bad != jb.stats.bad_packets || a.duplicates != jb.stats.duplicate_ts)
		return "bad or duplicates differ from their counters";
	return nullptr;
}

/* A description of the first broken sub-buffer or accounting invariant, or
 * null when all hold. */
inline const char *broken_invariant(const evik_kvjit &jb)
{
	if (const char *broken = broken_accounting(jb))
		return broken;
	if (jb.read_sb > 1 || jb.write_sb > 1)
		return "sub-buffer index out of range";
	for (int i = 0; i < 2; i++) {
		const kvjit_subbuf &sb = jb.sb[i];
		const std::vector<uint32_t> ts = queued(sb);
		if ((sb.depth == 0) != ts.empty())
			return "depth 0 is not the same as an empty queue";
		uint32_t prev_slot = 0;
		for (size_t k = 0; k < ts.size(); k++) {
			const uint32_t offset = ts[k] - sb.head_ts;
			if (int32_t(offset) < 0)
				return "a packet lies behind head_ts";
			if (offset % jb.ts_quantum != 0)
				return "a packet is off the grid of head_ts";
			const uint32_t slot = offset / jb.ts_quantum;
			if (k > 0 && slot <= prev_slot)
				return "queue not in strictly ascending slot order";
			prev_slot = slot;
		}
		if (!ts.empty() && prev_slot != sb.depth - 1)
			return "the last packet is not in slot depth - 1";
		const bool is_write = i == jb.write_sb;
		const bool starting =
			jb.state == KVJIT_STATE_STARTING || jb.state == KVJIT_STATE_HANDOVER;
		if (is_write && starting && (ts.empty() || ts.front() != sb.head_ts))
			return "a starting sub-buffer has no packet in slot 0";
		if (!is_write && jb.state != KVJIT_STATE_HANDOVER && !ts.empty())
			return "a sub-buffer holds packets but is not the write sub-buffer";
	}
	switch (jb.state) {
	case KVJIT_STATE_EMPTY:
		if (jb.sb[0].depth || jb.sb[1].depth)
			return "empty instance holds packets";
		break;
	case KVJIT_STATE_STARTING:
		break;
	case KVJIT_STATE_FLOWING:
	case KVJIT_STATE_UNDERRUN_EXT:
		if (jb.read_sb != jb.write_sb)
			return "flowing with different read and write sub-buffers";
		break;
	case KVJIT_STATE_HANDOVER:
		if (jb.read_sb == jb.write_sb)
			return "handover with one sub-buffer";
		break;
	default:
		return "state outside the five";
	}
	return nullptr;
}

} // namespace evik_test
