/* The quantum timer of a call on the real event loop: one tick of the
 * station per quantum, due at fixed times on the monotonic clock. A tick
 * that comes a little late is caught up with at once, since the quanta it
 * stands for are still wanted. After a stall of more than stall_quanta (the
 * process was stopped, the machine paused), the quanta missed are past: the
 * station skips them in one step, and ticking goes on from now instead of
 * replaying them in a burst. */
#pragma once

#include <evikworks/core/timer.h>

#include <cstdint>
#include <functional>

namespace evik::rtptool {

class station;
class stop_signals;

/* Due times of a timer that ticks once per quantum. */
class quantum_pacer {
public:
	static constexpr int64_t stall_quanta = 5;

	quantum_pacer(int64_t first_due_ns, int64_t quantum_ns)
	    : due_(first_due_ns), quantum_(quantum_ns)
	{}

	int64_t due_ns() const { return due_; }
	/* Before a tick, at now_ns: when the tick comes more than stall_quanta
	 * late, the quanta whose time passed while the process stood still,
	 * which the caller skips over, so that the tick itself plays the
	 * quantum of now and no packet goes out with a time long past; 0
	 * otherwise. */
	uint64_t skip_stall(int64_t now_ns)
	{
		const int64_t late = now_ns - due_;
		if (late <= stall_quanta * quantum_)
			return 0;
		const int64_t missed = late / quantum_;
		due_ += missed * quantum_;
		return uint64_t(missed);
	}
	/* After a tick: the next is due one quantum on. */
	void next() { due_ += quantum_; }

private:
	int64_t due_;
	int64_t quantum_;
};

class call_loop {
public:
	/* Ticks st from now on, every ptime_ms; total_quanta 0 = no end. A
	 * progress line goes to standard error every few quanta with progress. */
	call_loop(station &st, unsigned int ptime_ms, unsigned long total_quanta, bool progress);
	~call_loop();
	call_loop(const call_loop &) = delete;
	call_loop &operator=(const call_loop &) = delete;

	/* Runs the event loop until the last quantum or a stop signal; the
	 * signal that stopped it, or 0. */
	int run(const stop_signals &stop);
	/* Calls f with the quanta of the call so far after every `quanta`
	 * of them (once after a stall that skipped over several intervals). */
	void every(unsigned long quanta, std::function<void(unsigned long)> f)
	{
		every_ = quanta;
		next_ = quanta;
		on_interval_ = std::move(f);
	}
	/* Quanta of the call so far, those skipped over a stall included. */
	unsigned long quanta() const { return ticks_; }

private:
	void schedule();
	static void tick_cb(void *data);

	station &st_;
	const unsigned int quantum_ms_;
	const unsigned long total_;
	const bool progress_;
	unsigned long ticks_ = 0;
	unsigned long every_ = 0; /* 0: no interval calls */
	unsigned long next_ = 0;
	std::function<void(unsigned long)> on_interval_;
	quantum_pacer pacer_;
	evik_timer timer_{};
};

} // namespace evik::rtptool
