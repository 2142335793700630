/* The event loop with real descriptors: readiness dispatch, callbacks that
 * free records during a pass, descriptor numbers far above 1024, and the
 * rule that a pass never waits while the monotonic clock is simulated. */
#include <evikworks/core/loop.h>
#include <evikworks/core/timer.h>

#include "support/sim_clock.hpp"
#include "support/talloc_root.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

/* A pipe that closes both ends when it goes. */
struct test_pipe {
	int rd = -1;
	int wr = -1;
	test_pipe()
	{
		int fds[2];
		if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
			rd = fds[0];
			wr = fds[1];
		}
	}
	~test_pipe()
	{
		close(rd);
		close(wr);
	}
	test_pipe(const test_pipe &) = delete;
	test_pipe &operator=(const test_pipe &) = delete;
	void put() const { ASSERT_EQ(1, write(wr, "x", 1)); }
};

struct counted_fd {
	struct evik_fd ofd;
	int calls;
	unsigned int last_what;
};

int count_and_drain(struct evik_fd *ofd, unsigned int what)
{
	auto *c = static_cast<counted_fd *>(ofd->data);
	c->calls++;
	c->last_what = what;
	char buf[16];
	if (what & EVIK_FD_READ)
		while (read(ofd->fd, buf, sizeof(buf)) > 0) {
		}
	return 0;
}

void init_counted(counted_fd &c, int fd, unsigned int when)
{
	c = {};
	c.ofd.fd = fd;
	c.ofd.when = when;
	c.ofd.cb = count_and_drain;
	c.ofd.data = &c;
}

TEST(Loop, DispatchesReadinessOnce)
{
	test_pipe p;
	counted_fd c;
	init_counted(c, p.rd, EVIK_FD_READ);
	ASSERT_EQ(0, evik_fd_register(&c.ofd));
	EXPECT_TRUE(evik_fd_is_registered(&c.ofd));
	EXPECT_EQ(-EALREADY, evik_fd_register(&c.ofd));

	EXPECT_EQ(0, evik_select_main(1));
	p.put();
	EXPECT_EQ(1, evik_select_main(1));
	EXPECT_EQ(1, c.calls);
	EXPECT_EQ(unsigned(EVIK_FD_READ), c.last_what);
	/* Drained by the callback: nothing more to report. */
	EXPECT_EQ(0, evik_select_main(1));

	evik_fd_unregister(&c.ofd);
	evik_fd_unregister(&c.ofd);
	EXPECT_FALSE(evik_fd_is_registered(&c.ofd));
	p.put();
	EXPECT_EQ(0, evik_select_main(1));
	EXPECT_EQ(1, c.calls);
}

TEST(Loop, UpdateChangesWhatIsWatched)
{
	test_pipe p;
	counted_fd c;
	init_counted(c, p.wr, EVIK_FD_WRITE);
	ASSERT_EQ(0, evik_fd_register(&c.ofd));
	EXPECT_EQ(1, evik_select_main(1));
	EXPECT_EQ(unsigned(EVIK_FD_WRITE), c.last_what);

	c.ofd.when = 0;
	ASSERT_EQ(0, evik_fd_update(&c.ofd));
	EXPECT_EQ(0, evik_select_main(1));
	c.ofd.when = EVIK_FD_WRITE;
	ASSERT_EQ(0, evik_fd_update(&c.ofd));
	EXPECT_EQ(1, evik_select_main(1));
	EXPECT_EQ(2, c.calls);
	evik_fd_unregister(&c.ofd);
	EXPECT_EQ(-EINVAL, evik_fd_update(&c.ofd));
}

TEST(Loop, RefusesDescriptorsItCannotWatch)
{
	FILE *f = tmpfile();
	ASSERT_NE(nullptr, f);
	counted_fd c;
	init_counted(c, fileno(f), EVIK_FD_READ);
	EXPECT_EQ(-EPERM, evik_fd_register(&c.ofd)) << "a regular file";
	EXPECT_FALSE(evik_fd_is_registered(&c.ofd));
	fclose(f);
	init_counted(c, -1, EVIK_FD_READ);
	EXPECT_EQ(-EBADF, evik_fd_register(&c.ofd));
}

/* Two records ready in the same pass, in talloc blocks. Whichever callback
 * runs first unregisters and frees both: the other must not be called (its
 * record is gone; ASan would see the use). */
struct pair_member {
	struct evik_fd ofd;
	pair_member **both;
	int *calls;
};

int free_both(struct evik_fd *ofd, unsigned int)
{
	auto *self = static_cast<pair_member *>(ofd->data);
	pair_member **both = self->both;
	(*self->calls)++;
	for (int i = 0; i < 2; i++) {
		evik_fd_unregister(&both[i]->ofd);
		talloc_free(both[i]);
		both[i] = nullptr;
	}
	return 0;
}

TEST(Loop, CallbackMayFreeItsOwnAndOtherRecords)
{
	evik_test::talloc_root root;
	test_pipe a, b;
	pair_member *both[2];
	int calls = 0;
	const int fds[2] = {a.rd, b.rd};
	for (int i = 0; i < 2; i++) {
		both[i] = talloc_zero(root.get(), pair_member);
		ASSERT_NE(nullptr, both[i]);
		both[i]->ofd = {};
		both[i]->ofd.fd = fds[i];
		both[i]->ofd.when = EVIK_FD_READ;
		both[i]->ofd.cb = free_both;
		both[i]->ofd.data = both[i];
		both[i]->both = both;
		both[i]->calls = &calls;
		ASSERT_EQ(0, evik_fd_register(&both[i]->ofd));
	}
	a.put();
	b.put();
	EXPECT_EQ(1, evik_select_main(1));
	EXPECT_EQ(1, calls);
	EXPECT_EQ(0, evik_select_main(1));
}

/* Raises the soft descriptor limit as far as the hard one allows; false when
 * that is still below need. */
bool allow_descriptors(rlim_t need)
{
	struct rlimit lim = {};
	if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
		return false;
	if (lim.rlim_cur >= need)
		return true;
	lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= need ? need : lim.rlim_max;
	return setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= need;
}

/* 2100 registered descriptors; those numbered above 2000 become ready and
 * are the ones dispatched, however many passes the kernel's batches take. */
TEST(Loop, WatchesDescriptorsFarAboveTheSelectLimit)
{
	constexpr int count = 2100;
	if (!allow_descriptors(count + 64))
		GTEST_SKIP() << "descriptor limit below " << count + 64;
	std::vector<counted_fd> recs(count);
	for (auto &r : recs) {
		const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
		ASSERT_GE(fd, 0);
		init_counted(r, fd, EVIK_FD_READ);
		ASSERT_EQ(0, evik_fd_register(&r.ofd));
	}
	int expected = 0;
	for (auto &r : recs) {
		if (r.ofd.fd > 2000) {
			const uint64_t one = 1;
			ASSERT_EQ(ssize_t(sizeof(one)), write(r.ofd.fd, &one, sizeof(one)));
			expected++;
		}
	}
	ASSERT_GT(expected, 0);
	int dispatched = 0;
	for (int pass = 0; pass < 10; pass++)
		dispatched += evik_select_main(1);
	EXPECT_EQ(expected, dispatched);
	for (auto &r : recs) {
		EXPECT_EQ(r.ofd.fd > 2000 ? 1 : 0, r.calls) << "fd " << r.ofd.fd;
		evik_fd_unregister(&r.ofd);
		close(r.ofd.fd);
	}
}

/* Thousands of sockets ready at once, as at a tick of many endpoints, take
 * few passes: a pass serves up to 1024 ready descriptors and the next pass
 * the rest, each exactly once. */
TEST(Loop, APassServesAThousandReadyDescriptors)
{
	constexpr int count = 1500;
	if (!allow_descriptors(count + 64))
		GTEST_SKIP() << "descriptor limit below " << count + 64;
	std::vector<counted_fd> recs(count);
	for (auto &r : recs) {
		const int fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC); /* readable from the start */
		ASSERT_GE(fd, 0);
		init_counted(r, fd, EVIK_FD_READ);
		ASSERT_EQ(0, evik_fd_register(&r.ofd));
	}
	EXPECT_EQ(1024, evik_select_main(1));
	EXPECT_EQ(count - 1024, evik_select_main(1));
	for (auto &r : recs) {
		EXPECT_EQ(1, r.calls) << "fd " << r.ofd.fd;
		evik_fd_unregister(&r.ofd);
		close(r.ofd.fd);
	}
}

void count_timer(void *data)
{
	++*static_cast<int *>(data);
}

/* Under the simulated clock a pass with a timer 10 s away and an idle
 * descriptor returns at once (were it to wait, the alarm would end the test
 * instead of letting it hang); the timer runs in the pass after the program
 * moves the clock. */
TEST(Loop, NeverWaitsWhileTheMonotonicClockIsSimulated)
{
	evik_test::sim_clock clock;
	test_pipe p;
	counted_fd c;
	init_counted(c, p.rd, EVIK_FD_READ);
	ASSERT_EQ(0, evik_fd_register(&c.ofd));
	int fired = 0;
	struct evik_timer t;
	evik_timer_setup(&t, count_timer, &fired);
	evik_timer_schedule(&t, 10, 0);

	alarm(5);
	EXPECT_EQ(0, evik_select_main(0));
	clock.advance_ms(9999);
	EXPECT_EQ(0, evik_select_main(0));
	clock.advance_ms(1);
	p.put();
	EXPECT_EQ(2, evik_select_main(0)) << "the descriptor and the timer";
	alarm(0);
	EXPECT_EQ(1, fired);
	EXPECT_EQ(1, c.calls);
	evik_fd_unregister(&c.ofd);
}

/* On the real clock a pass waits for the earliest timer: a 1 ms timer has
 * run within a few passes. Nothing about the elapsed time is asserted. */
TEST(Loop, WaitsForTheEarliestTimerOnTheRealClock)
{
	int fired = 0;
	struct evik_timer t;
	evik_timer_setup(&t, count_timer, &fired);
	evik_timer_schedule(&t, 0, 1000);
	alarm(5);
	for (int pass = 0; pass < 5 && fired == 0; pass++)
		EXPECT_LE(0, evik_select_main(0));
	alarm(0);
	EXPECT_EQ(1, fired);
}

} // namespace
