/* The event loop: descriptors watched for readiness and the timers of timer.h.
 * One pass, evik_select_main(), waits until a descriptor is ready or the
 * earliest timer is due, dispatches the ready descriptors, runs the due
 * timers and returns.
 * Threads: each thread has a loop of its own, made on its first use and closed
 * when the thread ends. A descriptor record belongs to the thread that
 * registered it; only that thread updates, unregisters or dispatches it. */
#pragma once

#include <stdbool.h>

#include <evikworks/core/export.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EVIK_FD_READ 0x0001
#define EVIK_FD_WRITE 0x0002

struct evik_fd {
	int fd;            /* the descriptor watched */
	unsigned int when; /* EVIK_FD_READ and/or EVIK_FD_WRITE */
	/* Called with what became ready; may unregister or free any descriptor
	 * record, its own included. */
	int (*cb)(struct evik_fd *ofd, unsigned int what);
	void *data;          /* for the owner of the record */
	bool registered_;    /* private to the core */
	unsigned int armed_; /* private to the core: events the kernel watches */
};

/* Starts watching ofd->fd for ofd->when. 0 or a negative errno.
 * Precondition: ofd->cb is set (a failed assertion stops the process). */
EVIK_EXPORT int evik_fd_register(struct evik_fd *ofd);
/* Stops watching; a record that is not registered is left alone. Pending
 * readiness of this pass is not dispatched to it any more. */
EVIK_EXPORT void evik_fd_unregister(struct evik_fd *ofd);
/* Applies a changed ofd->when. 0 or a negative errno. */
EVIK_EXPORT int evik_fd_update(struct evik_fd *ofd);
EVIK_EXPORT bool evik_fd_is_registered(const struct evik_fd *ofd);

/* One pass of the loop. Waits for readiness or the next due timer unless
 * polling is nonzero or the monotonic clock is overridden (simulated time
 * passes only when the program moves it). Returns the number of descriptors
 * dispatched and timers run, or a negative errno when the wait failed.
 * Precondition: not called from a descriptor's callback (a failed assertion
 * stops the process); called from a timer's callback, it runs no timers. */
EVIK_EXPORT int evik_select_main(int polling);

#ifdef __cplusplus
}
#endif
