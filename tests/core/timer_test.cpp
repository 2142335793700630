/* Timers under the simulated clock: inclusive expiry, due order with ties in
 * scheduling order, callbacks that re-arm, delete or free timers during a
 * pass, and the ordering tree kept balanced through many changes. */
#include <evikworks/core/timer.h>

#include "support/sim_clock.hpp"
#include "support/talloc_root.hpp"

#include <gtest/gtest.h>
#include <talloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using evik_test::sim_clock;

/* A timer that writes its id into a shared log when it fires. */
struct logged_timer {
	struct evik_timer timer;
	int id;
	std::vector<int> *log;
};

void log_fire(void *data)
{
	auto *t = static_cast<logged_timer *>(data);
	t->log->push_back(t->id);
}

class Timers : public testing::Test {
protected:
	sim_clock clock_{100};
	std::vector<int> fired_;

	void setup(logged_timer &t, int id)
	{
		t.id = id;
		t.log = &fired_;
		evik_timer_setup(&t.timer, log_fire, &t);
	}
};

TEST_F(Timers, FireWhenTheirTimeIsReachedInclusive)
{
	logged_timer t{};
	setup(t, 1);
	evik_timer_schedule(&t.timer, 0, 20000);
	EXPECT_TRUE(evik_timer_pending(&t.timer));
	EXPECT_EQ(100, t.timer.due.tv_sec);
	EXPECT_EQ(20000000, t.timer.due.tv_nsec);

	clock_.advance_ns(19999999);
	EXPECT_EQ(0, evik_timers_run());
	EXPECT_TRUE(fired_.empty());

	clock_.advance_ns(1);
	EXPECT_EQ(1, evik_timers_run());
	EXPECT_EQ(std::vector<int>{1}, fired_);
	EXPECT_FALSE(evik_timer_pending(&t.timer));
	EXPECT_EQ(0, evik_timers_run());
}

TEST_F(Timers, RunInDueOrderAndTiesInSchedulingOrder)
{
	struct row {
		int id;
		long sec;
		long usec;
	};
	/* Scheduled in this order; a usec count above a second carries. */
	const std::vector<row> rows{
		{1, 0, 30000},  {2, 0, 10000}, {3, 0, 30000}, {4, 0, 1500000},
		{5, 1, 500000}, {6, 0, 10000}, {7, 0, 0},     {8, 2, 0},
	};
	std::vector<logged_timer> timers(rows.size());
	for (size_t i = 0; i < rows.size(); i++) {
		setup(timers[i], rows[i].id);
		evik_timer_schedule(&timers[i].timer, rows[i].sec, rows[i].usec);
	}
	clock_.advance_ms(1500);
	EXPECT_EQ(7, evik_timers_run());
	EXPECT_EQ((std::vector<int>{7, 2, 6, 1, 3, 4, 5}), fired_);
	EXPECT_TRUE(evik_timer_pending(&timers[7].timer));
	evik_timer_del(&timers[7].timer);
}

TEST_F(Timers, RescheduleReplacesAndDeleteCancels)
{
	logged_timer a{}, b{};
	setup(a, 1);
	setup(b, 2);
	evik_timer_schedule(&a.timer, 0, 10000);
	evik_timer_schedule(&a.timer, 0, 30000);
	evik_timer_schedule(&b.timer, 0, 10000);
	evik_timer_del(&b.timer);
	evik_timer_del(&b.timer);
	EXPECT_FALSE(evik_timer_pending(&b.timer));

	struct timespec wait = {};
	ASSERT_EQ(0, evik_timers_next_due(&wait));
	EXPECT_EQ(0, wait.tv_sec);
	EXPECT_EQ(30000000, wait.tv_nsec);

	clock_.advance_ms(10);
	EXPECT_EQ(0, evik_timers_run());
	clock_.advance_ms(25);
	ASSERT_EQ(0, evik_timers_next_due(&wait));
	EXPECT_EQ(0, wait.tv_sec) << "overdue reads as zero";
	EXPECT_EQ(0, wait.tv_nsec);
	EXPECT_EQ(1, evik_timers_run());
	EXPECT_EQ(std::vector<int>{1}, fired_);
	EXPECT_EQ(-1, evik_timers_next_due(&wait));
}

/* A callback acting on timers of the same pass. first deletes second, which
 * was due too, pushes third into the future and re-arms itself at "now":
 * second and third do not run; the re-armed first is due after the moment
 * being run and so runs again in this pass, and its next re-arm at the same
 * moment waits for the next pass, one run per pass from then on. */
struct meddler {
	struct evik_timer timer;
	struct evik_timer *victim;
	struct evik_timer *postponed;
	std::vector<int> *log;
	int runs;
};

void meddle(void *data)
{
	auto *m = static_cast<meddler *>(data);
	m->log->push_back(0);
	m->runs++;
	if (m->runs == 1) {
		evik_timer_del(m->victim);
		evik_timer_schedule(m->postponed, 1, 0);
	}
	evik_timer_schedule(&m->timer, 0, 0);
}

TEST_F(Timers, CallbacksMayDeleteAndRearmTimersOfTheSamePass)
{
	logged_timer second{}, third{}, fourth{};
	setup(second, 2);
	setup(third, 3);
	setup(fourth, 4);
	meddler first{{}, &second.timer, &third.timer, &fired_, 0};
	evik_timer_setup(&first.timer, meddle, &first);

	evik_timer_schedule(&first.timer, 0, 5000);
	evik_timer_schedule(&second.timer, 0, 6000);
	evik_timer_schedule(&third.timer, 0, 7000);
	evik_timer_schedule(&fourth.timer, 0, 8000);
	clock_.advance_ms(10);

	EXPECT_EQ(3, evik_timers_run());
	EXPECT_EQ((std::vector<int>{0, 4, 0}), fired_);
	EXPECT_FALSE(evik_timer_pending(&second.timer));
	EXPECT_TRUE(evik_timer_pending(&third.timer));
	EXPECT_TRUE(evik_timer_pending(&first.timer));

	/* The clock has not moved: each pass runs the re-armed timer once. */
	for (int pass = 0; pass < 3; pass++)
		EXPECT_EQ(1, evik_timers_run());
	EXPECT_EQ(6u, fired_.size());
	evik_timer_del(&first.timer);
	evik_timer_del(&third.timer);
}

/* A sender that puts out one packet per period and re-arms at its own due
 * time plus the period, while packets are left. */
struct paced_sender {
	struct evik_timer timer;
	int left;
	std::vector<long> sent_at_ms;
};

void send_one(void *data)
{
	auto *p = static_cast<paced_sender *>(data);
	p->sent_at_ms.push_back(long(p->timer.due.tv_sec - 100) * 1000 +
				p->timer.due.tv_nsec / 1000000);
	if (--p->left == 0)
		return;
	struct timespec next = p->timer.due;
	next.tv_nsec += 20000000;
	if (next.tv_nsec >= 1000000000) {
		next.tv_nsec -= 1000000000;
		next.tv_sec++;
	}
	evik_timer_schedule_at(&p->timer, &next);
}

/* After the clock jumps several periods, one pass puts out every packet that
 * fell due in the jump, the one due exactly at the new time included. */
TEST_F(Timers, PassCatchesUpWithPeriodicRearms)
{
	paced_sender p{};
	p.left = 6;
	evik_timer_setup(&p.timer, send_one, &p);
	evik_timer_schedule(&p.timer, 0, 0);

	EXPECT_EQ(1, evik_timers_run());
	clock_.advance_ms(20);
	EXPECT_EQ(1, evik_timers_run());
	clock_.advance_ms(80);
	EXPECT_EQ(4, evik_timers_run());
	EXPECT_EQ((std::vector<long>{0, 20, 40, 60, 80, 100}), p.sent_at_ms);
	EXPECT_FALSE(evik_timer_pending(&p.timer));
}

/* A timer whose record lives in a talloc block that its own callback frees:
 * the pass must not touch the record afterwards (ASan watches). */
struct owned_timer {
	struct evik_timer timer;
	int *fired;
};

void free_self(void *data)
{
	auto *t = static_cast<owned_timer *>(data);
	(*t->fired)++;
	talloc_free(t);
}

TEST_F(Timers, CallbackMayFreeItsOwnTimer)
{
	evik_test::talloc_root root;
	int fired = 0;
	for (int i = 0; i < 3; i++) {
		auto *t = talloc_zero(root.get(), struct owned_timer);
		ASSERT_NE(nullptr, t);
		t->fired = &fired;
		evik_timer_setup(&t->timer, free_self, t);
		evik_timer_schedule(&t->timer, 0, 1000 * i);
	}
	clock_.advance_ms(5);
	EXPECT_EQ(3, evik_timers_run());
	EXPECT_EQ(3, fired);
}

/* Walks the tree from root and checks that keys are ordered, parent links
 * are consistent and heights are exact and balanced; returns the height. */
int check_subtree(const struct evik_timer *n, const struct evik_timer *parent,
		  std::vector<const struct evik_timer *> &in_order)
{
	if (n == nullptr)
		return 0;
	EXPECT_EQ(parent, n->node_parent_);
	const int lh = check_subtree(n->node_left_, n, in_order);
	in_order.push_back(n);
	const int rh = check_subtree(n->node_right_, n, in_order);
	EXPECT_LE(std::abs(lh - rh), 1);
	const int h = 1 + std::max(lh, rh);
	EXPECT_EQ(h, n->node_rank_);
	return h;
}

bool key_less(const struct evik_timer *a, const struct evik_timer *b)
{
	if (a->due.tv_sec != b->due.tv_sec)
		return a->due.tv_sec < b->due.tv_sec;
	if (a->due.tv_nsec != b->due.tv_nsec)
		return a->due.tv_nsec < b->due.tv_nsec;
	return a->node_seq_ < b->node_seq_;
}

void check_tree(const std::vector<logged_timer> &timers, size_t pending)
{
	const struct evik_timer *root = nullptr;
	for (const auto &t : timers) {
		if (t.timer.active) {
			root = &t.timer;
			break;
		}
	}
	while (root != nullptr && root->node_parent_ != nullptr)
		root = root->node_parent_;
	std::vector<const struct evik_timer *> in_order;
	const int h = check_subtree(root, nullptr, in_order);
	ASSERT_EQ(pending, in_order.size());
	EXPECT_TRUE(std::is_sorted(in_order.begin(), in_order.end(), key_less));
	/* AVL height bound: below 1.45 log2(n + 2). */
	EXPECT_LE(h, int(1.45 * std::log2(double(pending) + 2)) + 1);
}

/* Thousands of schedules, reschedules and deletions in a fixed pseudo-random
 * pattern; the tree must stay an ordered, balanced tree throughout, and the
 * timers must come out in due order. */
TEST_F(Timers, TreeStaysOrderedAndBalancedThroughChurn)
{
	constexpr size_t count = 2000;
	std::vector<logged_timer> timers(count);
	for (size_t i = 0; i < count; i++)
		setup(timers[i], int(i));

	uint32_t lcg = 12345;
	auto next = [&lcg] {
		lcg = lcg * 1103515245u + 12345u;
		return lcg >> 8;
	};
	size_t pending = 0;
	for (int op = 0; op < 20000; op++) {
		logged_timer &t = timers[next() % count];
		const bool was = t.timer.active;
		if (next() % 4 == 0) {
			evik_timer_del(&t.timer);
			pending -= was ? 1 : 0;
		} else {
			/* Few distinct due times, so that ties are common. */
			evik_timer_schedule(&t.timer, 0, long(next() % 64) * 1000);
			pending += was ? 0 : 1;
		}
		if (op % 2500 == 0)
			check_tree(timers, pending);
	}
	check_tree(timers, pending);

	clock_.advance_ms(100);
	EXPECT_EQ(int(pending), evik_timers_run());
	ASSERT_EQ(pending, fired_.size());
	for (size_t i = 1; i < fired_.size(); i++) {
		const auto &a = timers[size_t(fired_[i - 1])].timer;
		const auto &b = timers[size_t(fired_[i])].timer;
		ASSERT_FALSE(key_less(&b, &a)) << "out of order at " << i;
	}
}

} // namespace
