/* I/O descriptor objects: a descriptor in the event loop with reads and
 * writes done for the owner. In datagram mode each read delivers one datagram
 * in a new message buffer with its source address, and each send takes a
 * buffer and a destination. Sends that find the socket full wait in a bounded
 * queue and go out when it drains. Received buffers belong to the message-
 * buffer context (msgb_talloc_ctx(), or the talloc top level when it is not
 * set), never to the object: a receiver may keep them past the object.
 * Every function but evik_iofd_free() needs a live object, never null.
 * Threads: an object belongs to the thread whose loop it is registered in. */
#pragma once

#include <stdint.h>

#include <evikworks/core/export.h>
#include <evikworks/core/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

struct msgb;
struct evik_io_fd;

enum evik_io_fd_mode {
	EVIK_IO_FD_MODE_READ_WRITE = 0,      /* reserved: evik_iofd_setup() refuses it */
	EVIK_IO_FD_MODE_RECVFROM_SENDTO = 1, /* datagrams with addresses */
};

struct evik_io_ops {
	/* One datagram: res is its length, msg the buffer (the callback owns
	 * it) and saddr its source. res < 0 reports a datagram that is not
	 * delivered, and msg is null: -EMSGSIZE for one longer than the
	 * receive limit (dropped; saddr is its source), another negative errno
	 * for a failed read (saddr is null). The callback may free the object. */
	void (*dgram_rx)(struct evik_io_fd *iofd, int res, struct msgb *msg,
			 const struct evik_sockaddr *saddr);
};

/* A new object under ctx (talloc name "struct evik_io_fd"; fd is given now or
 * later to evik_iofd_register(); name, copied, may be null). Only datagram
 * mode exists: null for another mode or when allocation fails. ops is copied;
 * a null dgram_rx frees what is read. */
EVIK_EXPORT struct evik_io_fd *evik_iofd_setup(const void *ctx, int fd, const char *name,
					       enum evik_io_fd_mode mode,
					       const struct evik_io_ops *ops, void *data);
/* Each read's new buffer holds headroom bytes before up to size bytes of
 * datagram (default 1500, 0). -EINVAL for size 0 or more than 65535 bytes in
 * all. */
EVIK_EXPORT int evik_iofd_set_alloc_info(struct evik_io_fd *iofd, unsigned int size,
					 unsigned int headroom);
/* Datagrams up to bytes long are delivered whole (0, the default: up to the
 * buffer size of evik_iofd_set_alloc_info()); a longer one is reported with
 * -EMSGSIZE. One longer than the buffer comes in a buffer of its own size, so
 * a high limit costs memory only for the datagrams that need it. -EINVAL when
 * bytes and the headroom exceed 65535. */
EVIK_EXPORT int evik_iofd_set_rx_max_size(struct evik_io_fd *iofd, unsigned int bytes);
/* Most sends that may wait for a full socket (default 1024; 0: none wait). */
EVIK_EXPORT void evik_iofd_set_txqueue_max_length(struct evik_io_fd *iofd, unsigned int max_length);
/* Puts fd (or, with fd < 0, the one given to setup) into the loop; the object
 * then owns it. 0, or a negative errno that leaves fd with the caller (-EBUSY
 * when already registered, -EBADF without a descriptor). */
EVIK_EXPORT int evik_iofd_register(struct evik_io_fd *iofd, int fd);
/* Takes the descriptor out of the loop without closing it; it is the
 * caller's again and evik_iofd_free() leaves it open. */
EVIK_EXPORT int evik_iofd_unregister(struct evik_io_fd *iofd);
/* Sends msg to dest (null: the connected peer) with sendto flags; never
 * blocks. 0: the buffer is taken (sent and freed, or queued behind earlier
 * sends that wait). Negative errno: the buffer stays with the caller; -EBADF
 * when not registered, -ENOBUFS when the queue is full, or the socket's error.
 * A queued send that later fails with an error other than a full socket is
 * dropped. */
EVIK_EXPORT int evik_iofd_sendto_msgb(struct evik_io_fd *iofd, struct msgb *msg, int sendto_flags,
				      const struct evik_sockaddr *dest);
/* Sends msg as evik_iofd_sendto_msgb() does, but a buffer that goes out at
 * once stays with the caller, to be filled and sent again: 0 (sent, msg is
 * still the caller's), 1 (the socket was full or earlier sends wait: msg is
 * taken into the queue), or a negative errno as above (msg is the
 * caller's). */
EVIK_EXPORT int evik_iofd_sendto_msgb_reuse(struct evik_io_fd *iofd, struct msgb *msg,
					    int sendto_flags, const struct evik_sockaddr *dest);
/* Sends waiting for the socket to drain. */
EVIK_EXPORT unsigned int evik_iofd_txqueue_len(const struct evik_io_fd *iofd);
EVIK_EXPORT int evik_iofd_get_fd(const struct evik_io_fd *iofd);
EVIK_EXPORT void *evik_iofd_get_data(const struct evik_io_fd *iofd);
EVIK_EXPORT const char *evik_iofd_get_name(const struct evik_io_fd *iofd);
/* Closes a registered descriptor, frees the waiting sends and the object.
 * Accepts null; safe from inside the object's own callback. */
EVIK_EXPORT void evik_iofd_free(struct evik_io_fd *iofd);

#ifdef __cplusplus
}
#endif
