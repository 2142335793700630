/* A quantum timer that keeps its pace: each tick is scheduled at an absolute
 * monotonic time, exactly one quantum after the one before. A tick that runs
 * late does not push the later ones back, as rescheduling "one quantum from
 * now" would; over a long call that drift would leave the receiver playing
 * ever further behind its sender. Copy it with the example that uses it. */
#pragma once

#include <evikworks/core/clock.h>
#include <evikworks/core/timer.h>

struct quantum_tick {
	struct evik_timer timer;
	struct timespec next; /* when the next tick is due */
	long quantum_ns;
};

/* Schedules the next tick, one quantum after the last. */
static inline void quantum_tick_again(struct quantum_tick *t)
{
	t->next.tv_nsec += t->quantum_ns;
	while (t->next.tv_nsec >= 1000000000L) {
		t->next.tv_sec++;
		t->next.tv_nsec -= 1000000000L;
	}
	evik_timer_schedule_at(&t->timer, &t->next);
}

/* Calls cb with data every quantum_ms from one quantum from now on, as long
 * as cb calls quantum_tick_again() each time. */
static inline void quantum_tick_start(struct quantum_tick *t, unsigned int quantum_ms,
				      void (*cb)(void *data), void *data)
{
	t->quantum_ns = (long)quantum_ms * 1000000L;
	evik_timer_setup(&t->timer, cb, data);
	evik_clock_gettime(CLOCK_MONOTONIC, &t->next);
	quantum_tick_again(t);
}
