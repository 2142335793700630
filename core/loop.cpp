/* The event loop: one process-wide epoll instance, made on first use, watches
 * the registered descriptors (no limit on descriptor numbers), and the timers
 * of timer.cpp give the longest a pass may wait.
 *
 * The readiness a pass collects names records by pointer, and a callback may
 * unregister or free any record, its own included. Unregistering during a
 * pass therefore blanks that record's entries in the pass's event array, so
 * a later entry never reaches a record that has gone. */
#include <evikworks/core/loop.h>
#include <evikworks/core/panic.h>
#include <evikworks/core/timer.h>

#include "core/clock_internal.hpp"

#include <sys/epoll.h>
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

int epoll_fd = -1;
struct epoll_event pass_events[max_events];
int pass_count = 0; /* entries of pass_events of this pass, 0 outside dispatch */
bool dispatching = false;

int ensure_epoll()
{
	if (epoll_fd < 0) {
		epoll_fd = epoll_create1(EPOLL_CLOEXEC);
		if (epoll_fd < 0)
			return -errno;
	}
	return 0;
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

int apply(struct evik_fd *ofd, int op)
{
	struct epoll_event ev = {};
	ev.events = epoll_mask(ofd->when);
	ev.data.ptr = ofd;
	if (epoll_ctl(epoll_fd, op, ofd->fd, &ev) < 0)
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
	if (const int rc = ensure_epoll(); rc < 0)
		return rc;
	if (const int rc = apply(ofd, EPOLL_CTL_ADD); rc < 0)
		return rc;
	ofd->registered_ = true;
	return 0;
}

void evik_fd_unregister(struct evik_fd *ofd)
{
	if (!ofd->registered_)
		return;
	/* Fails only when the descriptor was closed first, which already took
	 * it out of the epoll set. */
	epoll_ctl(epoll_fd, EPOLL_CTL_DEL, ofd->fd, nullptr);
	ofd->registered_ = false;
	ofd->armed_ = 0;
	for (int i = 0; i < pass_count; i++) {
		if (pass_events[i].data.ptr == ofd)
			pass_events[i].data.ptr = nullptr;
	}
}

int evik_fd_update(struct evik_fd *ofd)
{
	if (!ofd->registered_)
		return -EINVAL;
	if (ofd->armed_ == ofd->when)
		return 0;
	return apply(ofd, EPOLL_CTL_MOD);
}

bool evik_fd_is_registered(const struct evik_fd *ofd)
{
	return ofd->registered_;
}

int evik_select_main(int polling)
{
	/* The pass's event array is shared: a pass cannot run inside another. */
	EVIK_ASSERT(!dispatching);
	if (const int rc = ensure_epoll(); rc < 0)
		return rc;
	const int timeout = polling || evik_core::monotonic_overridden() ? 0 : wait_ms();

	int ready = epoll_wait(epoll_fd, pass_events, max_events, timeout);
	if (ready < 0) {
		if (errno != EINTR)
			return -errno;
		/* A signal cut the wait short: no readiness, but timers may be due. */
		ready = 0;
	}

	int work = 0;
	dispatching = true;
	pass_count = ready;
	for (int i = 0; i < pass_count; i++) {
		auto *ofd = static_cast<struct evik_fd *>(pass_events[i].data.ptr);
		if (ofd == nullptr)
			continue;
		const unsigned int what = ready_for(ofd, pass_events[i].events);
		if (what == 0)
			continue;
		/* Blank the entry first: the callback may free the record. */
		pass_events[i].data.ptr = nullptr;
		ofd->cb(ofd, what);
		work++;
	}
	pass_count = 0;
	dispatching = false;

	return work + evik_timers_run();
}
