/* The event loop: each thread has its own, an epoll instance made on the
 * thread's first use that watches the descriptors the thread registered (no
 * limit on descriptor numbers), and the thread's timers of timer.cpp give the
 * longest a pass may wait.
 *
 * The readiness a pass collects names records by pointer, and a callback may
 * unregister or free any record, its own included. Unregistering during a
 * pass therefore blanks that record's entries in the pass's event array, so
 * a later entry never reaches a record that has gone. */
#include <evikworks/core/loop.h>
#include <evikworks/core/panic.h>
#include <evikworks/core/timer.h>

#include "core/clock_internal.hpp"
#include "core/loop_internal.hpp"
#include "core/thread_local.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace {

/* Most readiness events one pass takes from the kernel; with level
 * triggering, descriptors beyond it are reported again by the next pass.
 * Each pass costs an epoll_wait and a timer run, so a pass takes many: with
 * 10,000 endpoints and one packet each per tick, a tick needs 5 passes. */
constexpr int max_events = 1024;

/* One thread's loop: its epoll instance and the pass in progress. Made on
 * the thread's first registration or pass, so a thread that never uses the
 * loop pays nothing; the thread's end closes the instance. */
struct loop_state {
	int epoll_fd;
	int pass_count; /* entries of events of this pass, 0 outside dispatch */
	bool dispatching;
	uint64_t passes; /* passes so far, this one included */
	struct epoll_event events[max_events];
};

EVIK_THREAD_LOCAL loop_state *this_loop = nullptr;
pthread_key_t loop_key;
pthread_once_t loop_key_once = PTHREAD_ONCE_INIT;

void end_loop(void *state)
{
	auto *l = static_cast<loop_state *>(state);
	close(l->epoll_fd);
	if (this_loop == l)
		this_loop = nullptr;
	talloc_free(l);
}

void make_loop_key()
{
	pthread_key_create(&loop_key, end_loop);
}

/* The calling thread's loop, made when it has none; null with a negative
 * errno in rc when it cannot be made. */
loop_state *thread_loop(int &rc)
{
	if (this_loop != nullptr)
		return this_loop;
	auto *l = talloc_zero(nullptr, struct loop_state);
	if (l == nullptr) {
		rc = -ENOMEM;
		return nullptr;
	}
	l->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
	if (l->epoll_fd < 0) {
		rc = -errno;
		talloc_free(l);
		return nullptr;
	}
	pthread_once(&loop_key_once, make_loop_key);
	pthread_setspecific(loop_key, l);
	this_loop = l;
	return l;
}

uint32_t epoll_mask(unsigned int when)
{
	uint32_t events = 0;
	if (when & EVIK_FD_READ)
		events |= EPOLLIN;
	if (when & EVIK_FD_WRITE)
		events |= EPOLLOUT;
	return events;
}

int apply(const loop_state *l, struct evik_fd *ofd, int op)
{
	struct epoll_event ev = {};
	ev.events = epoll_mask(ofd->when);
	ev.data.ptr = ofd;
	if (epoll_ctl(l->epoll_fd, op, ofd->fd, &ev) < 0)
		return -errno;
	ofd->armed_ = ofd->when;
	return 0;
}

/* What to report to a record for the events the kernel gave: errors and
 * hang-ups wake whatever the record waits for, so that its read or write
 * sees the failure. */
unsigned int ready_for(const struct evik_fd *ofd, uint32_t events)
{
	unsigned int what = 0;
	if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
		what |= EVIK_FD_READ;
	if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
		what |= EVIK_FD_WRITE;
	return what & ofd->when;
}

/* Milliseconds until the earliest timer, rounded up so that a pass does not
 * wake just before it and spin; -1 (wait for readiness only) without timers. */
int wait_ms()
{
	struct timespec wait = {};
	if (evik_timers_next_due(&wait) < 0)
		return -1;
	const int64_t ms = int64_t(wait.tv_sec) * 1000 + (wait.tv_nsec + 999999) / 1000000;
	return ms > INT_MAX ? INT_MAX : int(ms);
}

} // namespace

int evik_fd_register(struct evik_fd *ofd)
{
	EVIK_ASSERT(ofd->cb != nullptr);
	if (ofd->registered_)
		return -EALREADY;
	if (ofd->fd < 0)
		return -EBADF;
	int rc = 0;
	loop_state *l = thread_loop(rc);
	if (l == nullptr)
		return rc;
	if (rc = apply(l, ofd, EPOLL_CTL_ADD); rc < 0)
		return rc;
	ofd->registered_ = true;
	return 0;
}

void evik_fd_unregister(struct evik_fd *ofd)
{
	if (!ofd->registered_)
		return;
	ofd->registered_ = false;
	ofd->armed_ = 0;
	loop_state *l = this_loop;
	if (l == nullptr)
		return;
	/* Fails only when the descriptor was closed first, which already took
	 * it out of the epoll set. */
	epoll_ctl(l->epoll_fd, EPOLL_CTL_DEL, ofd->fd, nullptr);
	for (int i = 0; i < l->pass_count; i++) {
		if (l->events[i].data.ptr == ofd)
			l->events[i].data.ptr = nullptr;
	}
}

int evik_fd_update(struct evik_fd *ofd)
{
	if (!ofd->registered_)
		return -EINVAL;
	if (ofd->armed_ == ofd->when)
		return 0;
	int rc = 0;
	const loop_state *l = thread_loop(rc);
	return l != nullptr ? apply(l, ofd, EPOLL_CTL_MOD) : rc;
}

uint64_t evik_core::loop_pass()
{
	const loop_state *l = this_loop;
	return l != nullptr && l->dispatching ? l->passes : 0;
}

bool evik_fd_is_registered(const struct evik_fd *ofd)
{
	return ofd->registered_;
}

int evik_select_main(int polling)
{
	int rc = 0;
	loop_state *l = thread_loop(rc);
	if (l == nullptr)
		return rc;
	/* The pass's event array is the thread's: a pass cannot run inside
	 * another. */
	const bool dispatching = l->dispatching;
	EVIK_ASSERT(!dispatching);
	const int timeout = polling || evik_core::monotonic_overridden() ? 0 : wait_ms();

	int ready = epoll_wait(l->epoll_fd, l->events, max_events, timeout);
	if (ready < 0) {
		if (errno != EINTR)
			return -errno;
		/* A signal cut the wait short: no readiness, but timers may be due. */
		ready = 0;
	}

	int work = 0;
	l->dispatching = true;
	l->pass_count = ready;
	l->passes++;
	for (int i = 0; i < l->pass_count; i++) {
		auto *ofd = static_cast<struct evik_fd *>(l->events[i].data.ptr);
		if (ofd == nullptr)
			continue;
		const unsigned int what = ready_for(ofd, l->events[i].events);
		if (what == 0)
			continue;
		/* Blank the entry first: the callback may free the record. */
		l->events[i].data.ptr = nullptr;
		ofd->cb(ofd, what);
		work++;
	}
	l->pass_count = 0;
	l->dispatching = false;

	return work + evik_timers_run();
}
