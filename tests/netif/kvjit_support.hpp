/* What the jitter-buffer tests share: an RTP packet builder, a fixture with
 * the simulated monotonic clock and a talloc root that must be empty again,
 * and the sub-buffer invariants as a test assertion. */
#pragma once

#include <evikworks/core/msgb.h>
#include <evikworks/netif/kvjit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "kvjit_invariants.hpp"
#include "support/sim_clock.hpp"
#include "support/talloc_root.hpp"

namespace evik_test {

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

/* Passes while the sub-buffer and accounting invariants hold; a failure
 * names the first broken one and shows the state, the accounting and both
 * queues. */
inline ::testing::AssertionResult invariants_hold(const evik_kvjit &jb)
{
	const char *broken = broken_invariant(jb);
	if (broken == nullptr)
		return ::testing::AssertionSuccess();
	::testing::AssertionResult res = ::testing::AssertionFailure();
	res << broken << " (state " << jb.state << ", read " << int(jb.read_sb) << ", write "
	    << int(jb.write_sb) << ")";
	const evik_kvjit_accounting &a = jb.accounting;
	res << "; received " << a.received << " = played " << a.played << " + bad " << a.bad
	    << " + too old " << a.too_old << " + duplicates " << a.duplicates << " + thinned "
	    << a.thinned << " + trimmed " << a.trimmed << " + flushed " << a.flushed << " + queued "
	    << a.queued;
	for (int i = 0; i < 2; i++) {
		const kvjit_subbuf &sb = jb.sb[i];
		res << "; sub-buffer " << i << ": head_ts " << sb.head_ts << " depth " << sb.depth
		    << " queue";
		for (const uint32_t ts : queued(sb))
			res << " " << ts;
	}
	return res;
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
		if (jb_ != nullptr) {
			EXPECT_TRUE(invariants_hold(*jb_)) << "at the end of the test";
		}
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
		EXPECT_TRUE(invariants_hold(*jb_)) << "after the packet " << seq;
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
		EXPECT_TRUE(invariants_hold(*jb_)) << "after a tick";
		if (msg == nullptr)
			return std::nullopt;
		const uint32_t ts = queued_ts(msg);
		msgb_free(msg);
		return ts;
	}
	void wait_ms(int64_t ms) { clock_.advance_ms(ms); }

	const evik_kvjit_stats &stats() const { return *evik_kvjit_get_stats(jb_); }
	const evik_kvjit_rr_info &rr() const { return *evik_kvjit_get_rr_info(jb_); }
	const evik_kvjit_accounting &acct() const { return *evik_kvjit_get_accounting(jb_); }
	const kvjit_subbuf &wsb() const { return jb_->sb[jb_->write_sb]; }
	const kvjit_subbuf &rsb() const { return jb_->sb[jb_->read_sb]; }

	talloc_root root_{"kvjit test"};
	sim_clock clock_;
	evik_kvjit_config *cfg_ = nullptr;
	evik_kvjit *jb_ = nullptr;
	uint16_t next_seq_ = 1000;
};

} // namespace evik_test
