/* Timers on the monotonic clock, kept in an intrusive AVL tree ordered by
 * (due, seq): seq is the scheduling order, so timers due at the same time run
 * in the order they were scheduled and no two keys are equal. Insert and
 * removal are logarithmic and allocate nothing.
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

#include "core/clock_internal.hpp"

#include <algorithm>
#include <cstdint>

namespace {

/* Rank of a timer on the deferred list; in the tree the rank is the subtree
 * height (1 for a leaf), and 0 means the timer is in neither. */
constexpr int on_deferred_list = -1;

struct evik_timer *tree_root = nullptr;
struct evik_timer *deferred_first = nullptr;
struct evik_timer *deferred_last = nullptr;
unsigned long next_seq = 0;

bool in_pass = false;
struct timespec pass_cursor = {}; /* due time of the timer the pass runs */

int height(const struct evik_timer *t)
{
	return t != nullptr ? t->node_rank_ : 0;
}

void update_height(struct evik_timer *t)
{
	t->node_rank_ = 1 + std::max(height(t->node_left_), height(t->node_right_));
}

bool before(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool key_less(const struct evik_timer *a, const struct evik_timer *b)
{
	if (before(a->due, b->due))
		return true;
	if (before(b->due, a->due))
		return false;
	return a->node_seq_ < b->node_seq_;
}

void replace_child(struct evik_timer *parent, struct evik_timer *old_child,
		   struct evik_timer *new_child)
{
	if (parent == nullptr)
		tree_root = new_child;
	else if (parent->node_left_ == old_child)
		parent->node_left_ = new_child;
	else
		parent->node_right_ = new_child;
	if (new_child != nullptr)
		new_child->node_parent_ = parent;
}

struct evik_timer *rotate_left(struct evik_timer *x)
{
	struct evik_timer *y = x->node_right_;
	x->node_right_ = y->node_left_;
	if (y->node_left_ != nullptr)
		y->node_left_->node_parent_ = x;
	replace_child(x->node_parent_, x, y);
	y->node_left_ = x;
	x->node_parent_ = y;
	update_height(x);
	update_height(y);
	return y;
}

struct evik_timer *rotate_right(struct evik_timer *x)
{
	struct evik_timer *y = x->node_left_;
	x->node_left_ = y->node_right_;
	if (y->node_right_ != nullptr)
		y->node_right_->node_parent_ = x;
	replace_child(x->node_parent_, x, y);
	y->node_right_ = x;
	x->node_parent_ = y;
	update_height(x);
	update_height(y);
	return y;
}

/* Restores heights and balance from n up to the root. */
void rebalance_from(struct evik_timer *n)
{
	while (n != nullptr) {
		update_height(n);
		const int balance = height(n->node_left_) - height(n->node_right_);
		if (balance > 1) {
			struct evik_timer *l = n->node_left_;
			if (height(l->node_left_) < height(l->node_right_))
				rotate_left(l);
			n = rotate_right(n);
		} else if (balance < -1) {
			struct evik_timer *r = n->node_right_;
			if (height(r->node_right_) < height(r->node_left_))
				rotate_right(r);
			n = rotate_left(n);
		}
		n = n->node_parent_;
	}
}

void clear_links(struct evik_timer *t)
{
	t->node_parent_ = nullptr;
	t->node_left_ = nullptr;
	t->node_right_ = nullptr;
	t->node_rank_ = 0;
}

void tree_insert(struct evik_timer *t)
{
	clear_links(t);
	t->node_rank_ = 1;
	struct evik_timer *parent = nullptr;
	struct evik_timer **link = &tree_root;
	while (*link != nullptr) {
		parent = *link;
		link = key_less(t, parent) ? &parent->node_left_ : &parent->node_right_;
	}
	*link = t;
	t->node_parent_ = parent;
	rebalance_from(parent);
}

struct evik_timer *tree_min(struct evik_timer *t)
{
	if (t == nullptr)
		return nullptr;
	while (t->node_left_ != nullptr)
		t = t->node_left_;
	return t;
}

void tree_remove(struct evik_timer *z)
{
	struct evik_timer *fix_from;
	if (z->node_left_ != nullptr && z->node_right_ != nullptr) {
		/* z's in-order successor y takes z's place in the tree. */
		struct evik_timer *y = tree_min(z->node_right_);
		if (y == z->node_right_) {
			fix_from = y;
		} else {
			fix_from = y->node_parent_;
			fix_from->node_left_ = y->node_right_;
			if (y->node_right_ != nullptr)
				y->node_right_->node_parent_ = fix_from;
			y->node_right_ = z->node_right_;
			z->node_right_->node_parent_ = y;
		}
		y->node_left_ = z->node_left_;
		z->node_left_->node_parent_ = y;
		replace_child(z->node_parent_, z, y);
	} else {
		struct evik_timer *child =
			z->node_left_ != nullptr ? z->node_left_ : z->node_right_;
		fix_from = z->node_parent_;
		replace_child(z->node_parent_, z, child);
	}
	rebalance_from(fix_from);
	clear_links(z);
}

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
		tree_remove(t);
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
	if (in_pass && !before(pass_cursor, *due))
		deferred_append(timer);
	else
		tree_insert(timer);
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
	const struct evik_timer *first = tree_min(tree_root);
	if (first == nullptr)
		return -1;
	const struct timespec now = monotonic_now();
	if (before(now, first->due)) {
		*wait = first->due;
		evik_core::timespec_add(*wait, -now.tv_sec, -now.tv_nsec);
	}
	return 0;
}

int evik_timers_run(void)
{
	/* Every loop pass comes here: without timers, read no clock. A pass
	 * started from a callback of a pass would run nothing of its own. */
	if (in_pass || (tree_root == nullptr && deferred_first == nullptr))
		return 0;
	const struct timespec now = monotonic_now();
	in_pass = true;
	int ran = 0;
	for (struct evik_timer *t = tree_min(tree_root); t != nullptr && !before(now, t->due);
	     t = tree_min(tree_root)) {
		tree_remove(t);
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
		tree_insert(t);
	}
	return ran;
}
