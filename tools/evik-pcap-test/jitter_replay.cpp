/* The replay of one stream through a jitter buffer. The capture times drive
 * the simulated monotonic clock, so the jitter buffer sees every packet
 * arrive when it was captured, and the output ticks once per quantum from
 * the first packet of the stream on. At equal times a packet goes in before
 * the tick. An idle buffer's ticks are counted rather than run. */
#include <evikworks/netif/rtp.h>

#include "jitter.hpp"

namespace {

constexpr uint16_t rtp_header_len = 12;

} // namespace

namespace evik::pcap::jitter {

void player::input(msgb *msg, int64_t ns)
{
	if (!started_) {
		started_ = true;
		now_ns_ = ns;
		next_tick_ns_ = ns;
	}
	while (next_tick_ns_ < ns) {
		if (idle_) {
			skip_idle(ns);
			break;
		}
		tick();
	}
	if (ns > now_ns_)
		now_ns_ = ns;
	clock_.set(now_ns_);
	arrival_ns_[msg] = ns;
	const bool msg_was_rtp = msg->len >= rtp_header_len;
	const uint32_t ts = msg_was_rtp
				    ? uint32_t(msg->data[4]) << 24 | uint32_t(msg->data[5]) << 16 |
					      uint32_t(msg->data[6]) << 8 | msg->data[7]
				    : 0;
	const evik_kvjit_accounting &acct = *evik_kvjit_get_accounting(jb_); /* a live view */
	const uint32_t dropped = acct.too_old + acct.trimmed;
	const evik_kvjit_state before = evik_kvjit_get_state(jb_);
	evik_kvjit_input(jb_, msg);
	if (plot_ != nullptr)
		plot_->packet(ts, ns, acct.too_old + acct.trimmed != dropped);
	if (msg_was_rtp)
		skew_.add(ts, ns);
	idle_ = false;
	packets_++;
	trace_state(before);
}

void player::drain()
{
	for (uint64_t n = 0; n < max_drain_ticks; n++) {
		const evik_kvjit_state before = evik_kvjit_get_state(jb_);
		if (before == KVJIT_STATE_EMPTY)
			return;
		tick();
		if (before == KVJIT_STATE_STARTING &&
		    evik_kvjit_get_state(jb_) == KVJIT_STATE_STARTING)
			return;
	}
	drain_cut_ = true;
}

void player::tick()
{
	now_ns_ = next_tick_ns_;
	next_tick_ns_ += tick_ns_;
	clock_.set(now_ns_);
	ticks_++;
	const evik_kvjit_state before = evik_kvjit_get_state(jb_);
	const evik_kvjit_stats &st = *evik_kvjit_get_stats(jb_); /* a live view */
	const uint32_t gaps = st.output_gaps;
	const uint32_t thinned = st.thinning_drops;
	msgb *msg = evik_kvjit_output(jb_);
	const bool gap = st.output_gaps != gaps;
	if (msg != nullptr) {
		played_++;
		const auto it = arrival_ns_.find(msg);
		if (it != arrival_ns_.end()) {
			if (msg->len >= rtp_header_len)
				playout_.played(uint16_t(msg->data[2] << 8 | msg->data[3]),
						now_ns_ - it->second);
			arrival_ns_.erase(it);
		}
		if (wav_ != nullptr) {
			unsigned int len = 0;
			const uint8_t *payload = evik_rtp_get_payload(msg, &len);
			wav_->played({payload, payload != nullptr ? len : 0});
		}
	} else if (wav_ != nullptr) {
		wav_->silent(1);
	}
	if (plot_ != nullptr)
		plot_->tick(now_ns_, evik_kvjit_get_accounting(jb_)->queued, msg != nullptr);
	/* Empty, or starting and not ready: until the next packet every
	 * tick gives nothing and changes nothing. */
	idle_ = msg == nullptr && evik_kvjit_get_state(jb_) == before &&
		(before == KVJIT_STATE_EMPTY || before == KVJIT_STATE_STARTING);
	if (opts_.trace)
		trace_tick(msg, gap, st.thinning_drops - thinned);
	msgb_free(msg);
	trace_state(before);
}

/* The ticks of an idle buffer before the packet captured at ns are counted
 * rather than run, so that a pause of days in a capture (two recordings in
 * one file) does not tick for hours. */
void player::skip_idle(int64_t ns)
{
	const int64_t n = (ns - next_tick_ns_ + tick_ns_ - 1) / tick_ns_;
	if (wav_ != nullptr)
		wav_->silent(uint64_t(n));
	if (plot_ != nullptr)
		plot_->tick(next_tick_ns_, 0, false);
	if (opts_.trace && n * tick_ns_ <= max_idle_trace_ns) {
		for (int64_t k = 0; k < n; k++) {
			now_ns_ = next_tick_ns_;
			next_tick_ns_ += tick_ns_;
			ticks_++;
			trace_tick(nullptr, false, 0);
		}
		return;
	}
	const uint64_t first = ticks_ + 1;
	const int64_t first_ns = next_tick_ns_;
	ticks_ += uint64_t(n);
	next_tick_ns_ += n * tick_ns_;
	now_ns_ = next_tick_ns_ - tick_ns_;
	if (opts_.trace)
		trace_idle_run(first, first_ns);
}

} // namespace evik::pcap::jitter
