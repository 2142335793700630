/* Timers on the (overridable) monotonic clock. A timer is a record the caller
 * embeds; scheduling files it in an ordered tree, so insert and removal are
 * logarithmic in the number of timers. A timer is due when its time is at or
 * before now; the event loop (loop.h) runs due timers.
 * Threads: a timer belongs to the thread that schedules it and is run only by
 * that thread's loop passes, on that thread's clock (clock.h). */
#pragma once

#include <stdbool.h>

#include <evikworks/core/export.h>
#include <evikworks/core/posix.h>

#ifdef __cplusplus
extern "C" {
#endif

struct evik_timer {
	/* ordering tree node, private to the core */
	struct evik_timer *node_parent_;
	struct evik_timer *node_left_;
	struct evik_timer *node_right_;
	int node_rank_;
	unsigned long node_seq_; /* insertion order among equal due times */
	struct timespec due;     /* monotonic time at which the timer fires */
	bool active;             /* scheduled and not yet fired or deleted */
	void (*cb)(void *data);  /* called once when the timer fires */
	void *data;              /* handed unchanged to cb */
};

/* Prepares a timer (not scheduled). Must be called before any other use. */
EVIK_EXPORT void evik_timer_setup(struct evik_timer *timer, void (*cb)(void *data), void *data);
/* Schedules the timer sec seconds and usec microseconds from now (monotonic),
 * replacing an earlier schedule. Precondition for both schedule calls: the
 * timer was set up with a callback (a failed assertion stops the process). */
EVIK_EXPORT void evik_timer_schedule(struct evik_timer *timer, long sec, long usec);
/* Schedules the timer at the absolute monotonic time due. */
EVIK_EXPORT void evik_timer_schedule_at(struct evik_timer *timer, const struct timespec *due);
/* Unschedules the timer; a timer that is not pending is left alone. */
EVIK_EXPORT void evik_timer_del(struct evik_timer *timer);
/* Nonzero while the timer is scheduled. */
EVIK_EXPORT int evik_timer_pending(const struct evik_timer *timer);
/* Time from now until the earliest pending timer is due (zero when one is
 * already due); -1 when no timer is pending, else 0. */
EVIK_EXPORT int evik_timers_next_due(struct timespec *wait);
/* Runs every timer that is due now, in due order; a callback may schedule or
 * delete any timer, its own included. A timer a callback schedules runs in
 * the same pass when it is due by then and later than the timer being run
 * (a periodic timer catches up after a clock jump); one scheduled at or
 * before the timer being run waits for the next pass. Returns the number run. */
EVIK_EXPORT int evik_timers_run(void);

#ifdef __cplusplus
}
#endif
