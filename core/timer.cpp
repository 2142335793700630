/* Timers on the monotonic clock, kept in the ordered tree of avl_tree.hpp:
 * timers due at the same time run in the order they were scheduled. Insert
 * and removal are logarithmic and allocate nothing.
 *
 * A pass of evik_timers_run() reads the clock once and runs, in due order,
 * every timer due at or before that moment; the due time of the timer being
 * run is the pass's cursor. A callback may schedule or delete any timer, its
 * own included. A timer it schedules after the cursor but still at or before
 * the pass's moment runs in the same pass, so a callback that re-arms at its
 * own due time plus a period catches up with a clock that jumped several
 * periods. A timer scheduled at or before the cursor waits on the deferred
 * list (the tree's left/right links as prev/next, rank -1) for the next pass:
 * a callback that re-arms itself at "now" under a simulated clock that does
 * not move cannot keep a pass going forever. */
#include <evikworks/core/clock.h>
#include <evikworks/core/panic.h>
#include <evikworks/core/timer.h>

#include "core/avl_tree.hpp"
#include "core/clock_internal.hpp"
#include "core/thread_local.hpp"
#include "core/time_math.hpp"

#include <cstdint>

namespace {

using evik_core::clear_links;
using evik_core::tree_insert;
using evik_core::tree_min;
using evik_core::tree_remove;

/* Rank of a timer on the deferred list; in the tree the rank is the subtree
 * height (1 for a leaf), and 0 means the timer is in neither. */
constexpr int on_deferred_list = -1;

/* Each thread has timers of its own, run by its own loop passes. */
EVIK_THREAD_LOCAL evik_core::timer_tree tree;
EVIK_THREAD_LOCAL struct evik_timer *deferred_first = nullptr;
EVIK_THREAD_LOCAL struct evik_timer *deferred_last = nullptr;
EVIK_THREAD_LOCAL unsigned long next_seq = 0;

EVIK_THREAD_LOCAL bool in_pass = false;
EVIK_THREAD_LOCAL struct timespec pass_cursor = {}; /* due time of the timer the pass runs */

void deferred_append(struct evik_timer *t)
{
	clear_links(t);
	t->node_rank_ = on_deferred_list;
	t->node_left_ = deferred_last;
	if (deferred_last != nullptr)
		deferred_last->node_right_ = t;
	else
		deferred_first = t;
	deferred_last = t;
}

void deferred_remove(struct evik_timer *t)
{
	if (t->node_left_ != nullptr)
		t->node_left_->node_right_ = t->node_right_;
	else
		deferred_first = t->node_right_;
	if (t->node_right_ != nullptr)
		t->node_right_->node_left_ = t->node_left_;
	else
		deferred_last = t->node_left_;
	clear_links(t);
}

/* Takes a pending timer out of wherever it waits. */
void unlink(struct evik_timer *t)
{
	if (t->node_rank_ == on_deferred_list)
		deferred_remove(t);
	else
		tree_remove(tree, t);
	t->active = false;
}

struct timespec monotonic_now()
{
	struct timespec now = {};
	evik_clock_gettime(CLOCK_MONOTONIC, &now);
	return now;
}

} // namespace

void evik_timer_setup(struct evik_timer *timer, void (*cb)(void *data), void *data)
{
	*timer = {};
	timer->cb = cb;
	timer->data = data;
}

void evik_timer_schedule(struct evik_timer *timer, long sec, long usec)
{
	struct timespec due = monotonic_now();
	evik_core::timespec_add(due, sec + usec / 1000000, usec % 1000000 * 1000);
	evik_timer_schedule_at(timer, &due);
}

void evik_timer_schedule_at(struct evik_timer *timer, const struct timespec *due)
{
	EVIK_ASSERT(timer->cb != nullptr);
	if (timer->active)
		unlink(timer);
	timer->due = *due;
	timer->node_seq_ = next_seq++;
	timer->active = true;
	if (in_pass && !evik::ts_before(pass_cursor, *due))
		deferred_append(timer);
	else
		tree_insert(tree, timer);
}

void evik_timer_del(struct evik_timer *timer)
{
	if (timer->active)
		unlink(timer);
}

int evik_timer_pending(const struct evik_timer *timer)
{
	return timer->active ? 1 : 0;
}

int evik_timers_next_due(struct timespec *wait)
{
	*wait = {0, 0};
	if (deferred_first != nullptr)
		return 0;
	const struct evik_timer *first = tree_min(tree);
	if (first == nullptr)
		return -1;
	const struct timespec now = monotonic_now();
	if (evik::ts_before(now, first->due))
		*wait = evik::ts_sub(first->due, now);
	return 0;
}

int evik_timers_run(void)
{
	/* Every loop pass comes here: without timers, read no clock. A pass
	 * started from a callback of a pass would run nothing of its own. */
	if (in_pass || (tree.root == nullptr && deferred_first == nullptr))
		return 0;
	const struct timespec now = monotonic_now();
	in_pass = true;
	int ran = 0;
	for (struct evik_timer *t = tree_min(tree); t != nullptr && !evik::ts_before(now, t->due);
	     t = tree_min(tree)) {
		tree_remove(tree, t);
		t->active = false;
		pass_cursor = t->due;
		ran++;
		/* From here the callback owns the record: it may free it. */
		t->cb(t->data);
	}
	in_pass = false;

	while (deferred_first != nullptr) {
		struct evik_timer *t = deferred_first;
		deferred_remove(t);
		tree_insert(tree, t);
	}
	return ran;
}
