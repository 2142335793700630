/* What the jitter-buffer tests share: an RTP packet builder, a fixture with
 * the simulated monotonic clock and a talloc root that must be empty again,
 * and a check of the sub-buffer invariants read from the instance record. */
#pragma once

#include <evikworks/core/msgb.h>
#include <evikworks/netif/kvjit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/sim_clock.hpp"
#include "support/talloc_root.hpp"

namespace evik_test {

/* The I/O layer receives every datagram into a buffer of this size. */
constexpr uint16_t rx_buffer_size = 172;

struct rtp_fields {
	uint16_t seq;
	uint32_t ts;
	uint32_t ssrc;
	bool marker = false;
};

/* A well-formed RTP packet (version 2, payload type 96, no CSRC, extension or
 * padding) with a few payload bytes, in a buffer under ctx. */
inline msgb *rtp_packet(void *ctx, const rtp_fields &f, size_t payload_len = 33)
{
	msgb *msg = msgb_alloc_c(ctx, rx_buffer_size, "rtp packet");
	uint8_t *p = msgb_put(msg, unsigned(12 + payload_len));
	p[0] = 0x80;
	p[1] = uint8_t((f.marker ? 0x80 : 0) | 96);
	p[2] = uint8_t(f.seq >> 8);
	p[3] = uint8_t(f.seq);
	for (int i = 0; i < 4; i++) {
		p[4 + i] = uint8_t(f.ts >> (24 - 8 * i));
		p[8 + i] = uint8_t(f.ssrc >> (24 - 8 * i));
	}
	for (size_t i = 0; i < payload_len; i++)
		p[12 + i] = uint8_t(i);
	return msg;
}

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

/* Checks the sub-buffer invariants of a jitter buffer; returns a description of
 * the first broken one, or nothing when all hold. */
inline std::optional<std::string> broken_invariant(const evik_kvjit &jb)
{
	auto fail = [](int i, const std::string &what) {
		return std::optional<std::string>("sub-buffer " + std::to_string(i) + ": " + what);
	};
	if (jb.read_sb > 1 || jb.write_sb > 1)
		return "sub-buffer index out of range";
	for (int i = 0; i < 2; i++) {
		const kvjit_subbuf &sb = jb.sb[i];
		const std::vector<uint32_t> ts = queued(sb);
		if ((sb.depth == 0) != ts.empty())
			return fail(i, "depth 0 is not the same as an empty queue");
		uint32_t prev_slot = 0;
		for (size_t k = 0; k < ts.size(); k++) {
			const uint32_t offset = ts[k] - sb.head_ts;
			if (int32_t(offset) < 0)
				return fail(i, "a packet lies behind head_ts");
			if (offset % jb.ts_quantum != 0)
				return fail(i, "a packet is off the grid of head_ts");
			const uint32_t slot = offset / jb.ts_quantum;
			if (k > 0 && slot <= prev_slot)
				return fail(i, "queue not in strictly ascending slot order");
			prev_slot = slot;
		}
		if (!ts.empty() && prev_slot != sb.depth - 1)
			return fail(i, "the last packet is not in slot depth - 1");
		const bool is_write = i == jb.write_sb;
		const bool starting =
			jb.state == KVJIT_STATE_STARTING || jb.state == KVJIT_STATE_HANDOVER;
		if (is_write && starting && (ts.empty() || ts.front() != sb.head_ts))
			return fail(i, "a starting sub-buffer has no packet in slot 0");
		if (!is_write && jb.state != KVJIT_STATE_HANDOVER && !ts.empty())
			return fail(i, "holds packets but is not the write sub-buffer");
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
	return std::nullopt;
}

/* A jitter buffer for 8 kHz and 20 ms quanta (160 timestamp units) under a
 * talloc root that must be empty when the test is over, with the monotonic
 * clock in the test's hand. Packets are allocated under the root too. */
class kvjit_fixture : public ::testing::Test {
protected:
	static constexpr uint32_t ssrc_a = 0x11223344;
	static constexpr uint32_t ssrc_b = 0x55667788;
	static constexpr uint32_t tq = 160;

	void SetUp() override
	{
		cfg_ = evik_kvjit_config_alloc(root_);
		ASSERT_NE(nullptr, cfg_);
		make(8, 20);
	}
	void TearDown() override
	{
		evik_kvjit_destroy(jb_);
		evik_kvjit_config_free(cfg_);
	}

	/* (Re)creates the instance from the current settings. */
	void make(uint16_t khz, uint16_t ms)
	{
		evik_kvjit_destroy(jb_);
		jb_ = evik_kvjit_create(root_, khz, ms, cfg_);
		ASSERT_NE(nullptr, jb_);
	}
	void apply() { evik_kvjit_set_config(jb_, cfg_); }

	void in(uint16_t seq, uint32_t ts, uint32_t ssrc = ssrc_a, bool marker = false)
	{
		evik_kvjit_input(jb_, rtp_packet(root_, {seq, ts, ssrc, marker}));
	}
	/* A packet with the next sequence number. */
	void put(uint32_t ts, uint32_t ssrc = ssrc_a, bool marker = false)
	{
		in(next_seq_++, ts, ssrc, marker);
	}
	/* Packets at t0 and the quantum after, then the tick that plays t0: the
	 * instance is flowing with its playout point at t0 + one quantum, and
	 * that packet queued. */
	void start_flowing(uint32_t t0)
	{
		put(t0);
		put(t0 + tq);
		tick();
	}
	/* One output tick: the timestamp played, or nothing; the packet is freed. */
	std::optional<uint32_t> tick()
	{
		msgb *msg = evik_kvjit_output(jb_);
		if (msg == nullptr)
			return std::nullopt;
		const uint32_t ts = queued_ts(msg);
		msgb_free(msg);
		return ts;
	}
	void wait_ms(int64_t ms) { clock_.advance_ms(ms); }

	const evik_kvjit_stats &stats() const { return *evik_kvjit_get_stats(jb_); }
	const evik_kvjit_rr_info &rr() const { return *evik_kvjit_get_rr_info(jb_); }
	const kvjit_subbuf &wsb() const { return jb_->sb[jb_->write_sb]; }
	const kvjit_subbuf &rsb() const { return jb_->sb[jb_->read_sb]; }

	talloc_root root_{"kvjit test"};
	sim_clock clock_;
	evik_kvjit_config *cfg_ = nullptr;
	evik_kvjit *jb_ = nullptr;
	uint16_t next_seq_ = 1000;
};

} // namespace evik_test
