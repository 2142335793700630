/* The call loop: the event loop runs until the last quantum or a stop
 * signal, the quantum timer ticks the station and reschedules itself at the
 * pacer's next due time, and a progress line goes to a terminal every ten
 * quanta. */
#include "call_loop.hpp"

#include <evikworks/core/loop.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "station.hpp"
#include "stop_signal.hpp"
#include "tools/common/sim_clock.hpp"

namespace evik::rtptool {
namespace {

constexpr unsigned int progress_every = 10; /* quanta between progress lines */
constexpr int64_t ns_per_ms = 1000000;

} // namespace

call_loop::call_loop(station &st, unsigned int ptime_ms, unsigned long total_quanta, bool progress)
    : st_(st), quantum_ms_(ptime_ms), total_(total_quanta), progress_(progress),
      pacer_(evik::tools::monotonic_ns(), int64_t(ptime_ms) * ns_per_ms)
{
	evik_timer_setup(&timer_, tick_cb, this);
	schedule();
}

call_loop::~call_loop()
{
	evik_timer_del(&timer_);
}

int call_loop::run(const stop_signals &stop)
{
	int sig = 0;
	while ((sig = stop.caught()) == 0 && (total_ == 0 || ticks_ < total_))
		evik_select_main(0);
	if (progress_)
		fputc('\n', stderr);
	return sig;
}

void call_loop::schedule()
{
	const timespec at = evik::ts_from_ns(pacer_.due_ns());
	evik_timer_schedule_at(&timer_, &at);
}

void call_loop::tick_cb(void *data)
{
	auto *self = static_cast<call_loop *>(data);
	if (uint64_t missed = self->pacer_.skip_stall(evik::tools::monotonic_ns()); missed > 0) {
		/* A call of a given length ends on time, whatever it missed. */
		if (self->total_ != 0)
			missed = std::min<uint64_t>(
				missed, self->total_ - std::min(self->total_, self->ticks_));
		self->st_.skip_stalled(missed);
		self->ticks_ += missed;
	}
	if (self->total_ == 0 || self->ticks_ < self->total_) {
		self->st_.tick();
		self->ticks_++;
		if (self->progress_ && self->ticks_ % progress_every == 0)
			fprintf(stderr, "\r%7.1f s  %s ",
				double(self->ticks_) * self->quantum_ms_ / 1000.0,
				self->st_.progress().c_str());
	}
	self->pacer_.next();
	if (self->every_ != 0 && self->ticks_ >= self->next_) {
		while (self->next_ <= self->ticks_)
			self->next_ += self->every_;
		self->on_interval_(self->ticks_);
	}
	/* The last quantum ticks no more, also when the loop runs a late timer
	 * again in the same pass. */
	if (self->total_ == 0 || self->ticks_ < self->total_)
		self->schedule();
}

} // namespace evik::rtptool
