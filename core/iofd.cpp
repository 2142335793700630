/* I/O descriptor objects in datagram mode, over a record of the event loop.
 *
 * Reads: on readiness the object reads up to max_reads_per_wake datagrams,
 * each into a buffer of its own that is handed to the receive callback. The
 * buffer is filled while it is still a child of the object (so that a read
 * that finds nothing keeps it for the next wake-up instead of allocating and
 * freeing), and is moved under the message-buffer context (msgb_talloc_ctx(),
 * or the top level) before the callback sees it: a packet that a receiver
 * queues elsewhere outlives the socket it came from.
 *
 * Sends go out at once. When the socket would block they wait, in order, in a
 * bounded queue that is written when the loop reports the socket writable.
 *
 * Freeing: a talloc destructor takes the descriptor out of the loop, closes
 * it and drops the waiting sends, whether the object is freed directly or
 * with its parent. While one of the object's callbacks runs, the destructor
 * refuses the free (talloc then keeps the object, moving it to the parent's
 * parent when the parent was the one freed) and the read loop frees the
 * object once the callback has returned, touching nothing else of it. */
#include <evikworks/core/iofd.h>
#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>

#include "core/socket_internal.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <talloc.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned int max_reads_per_wake = 16;
constexpr unsigned int default_rx_size = 1500;
constexpr unsigned int default_txqueue_max = 1024;

/* A send that found the socket full: the buffer is a talloc child of it. */
struct tx_entry {
	struct llist_head list;
	struct msgb *msg;
	evik_sockaddr dest;
	bool has_dest;
	int flags;
};

} // namespace

struct evik_io_fd {
	struct evik_fd ofd; /* ofd.fd is the descriptor, ofd.data the object */
	enum evik_io_fd_mode mode;
	struct evik_io_ops ops;
	void *data;
	char *name;
	unsigned int rx_size;
	unsigned int rx_headroom;
	struct msgb *rx_spare; /* empty read buffer kept between wake-ups, or null */
	struct llist_head tx_queue;
	unsigned int tx_len;
	unsigned int tx_max;
	unsigned int in_cb; /* receive callbacks of this object now running */
	bool free_pending;  /* freed inside a callback: free once it returns */
};

namespace {

bool registered(const evik_io_fd *iofd)
{
	return evik_fd_is_registered(&iofd->ofd);
}

/* talloc_steal() without its statement-expression macro, which strict
 * compilers refuse. */
void move_under(const void *ctx, const void *ptr)
{
	_talloc_steal_loc(ctx, ptr, __location__);
}

bool would_block(int err)
{
	return err == EAGAIN || err == EWOULDBLOCK;
}

/* 0 when sent, else the negative errno of sendto(). */
int send_now(evik_io_fd *iofd, const msgb *msg, int flags, const evik_sockaddr *dest)
{
	const sockaddr *to = dest != nullptr ? &dest->u.sa : nullptr;
	const socklen_t to_len = dest != nullptr ? evik_core::sockaddr_len(dest) : 0;
	const ssize_t n = sendto(iofd->ofd.fd, msg->data, msg->len,
				 flags | MSG_DONTWAIT | MSG_NOSIGNAL, to, to_len);
	return n < 0 ? -errno : 0;
}

void drop_tx_queue(evik_io_fd *iofd)
{
	while (!llist_empty(&iofd->tx_queue)) {
		tx_entry *e = llist_first_entry(&iofd->tx_queue, tx_entry, list);
		llist_del(&e->list);
		talloc_free(e);
	}
	iofd->tx_len = 0;
}

/* Out of the loop, descriptor closed, nothing waiting: may run more than
 * once for one object. */
void shut_down(evik_io_fd *iofd)
{
	if (registered(iofd)) {
		evik_fd_unregister(&iofd->ofd);
		close(iofd->ofd.fd);
		iofd->ofd.fd = -1;
	}
	drop_tx_queue(iofd);
	talloc_free(iofd->rx_spare);
	iofd->rx_spare = nullptr;
}

int iofd_destructor(evik_io_fd *iofd)
{
	shut_down(iofd);
	if (iofd->in_cb > 0) {
		iofd->free_pending = true;
		return -1;
	}
	return 0;
}

void set_write_watch(evik_io_fd *iofd, bool on)
{
	const unsigned int when =
		on ? iofd->ofd.when | EVIK_FD_WRITE : iofd->ofd.when & ~unsigned(EVIK_FD_WRITE);
	if (when == iofd->ofd.when)
		return;
	iofd->ofd.when = when;
	evik_fd_update(&iofd->ofd);
}

/* Writes waiting sends until the socket is full again. A waiting send that
 * fails for another reason cannot be reported to its sender any more: it is
 * dropped so that the ones behind it still go out. */
void drain_tx_queue(evik_io_fd *iofd)
{
	while (!llist_empty(&iofd->tx_queue)) {
		tx_entry *e = llist_first_entry(&iofd->tx_queue, tx_entry, list);
		const int rc = send_now(iofd, e->msg, e->flags, e->has_dest ? &e->dest : nullptr);
		if (rc < 0 && would_block(-rc))
			return;
		llist_del(&e->list);
		talloc_free(e);
		iofd->tx_len--;
	}
	set_write_watch(iofd, false);
}

int enqueue_tx(evik_io_fd *iofd, msgb *msg, int flags, const evik_sockaddr *dest)
{
	if (iofd->tx_len >= iofd->tx_max)
		return -ENOBUFS;
	tx_entry *e = talloc_zero(iofd, struct tx_entry);
	if (e == nullptr)
		return -ENOMEM;
	e->msg = msg;
	e->flags = flags;
	if (dest != nullptr) {
		e->dest = *dest;
		e->has_dest = true;
	}
	if (iofd->tx_len == 0) {
		iofd->ofd.when |= EVIK_FD_WRITE;
		const int rc = evik_fd_update(&iofd->ofd);
		if (rc < 0) {
			iofd->ofd.when &= ~unsigned(EVIK_FD_WRITE);
			talloc_free(e);
			return rc;
		}
	}
	move_under(e, msg);
	llist_add_tail(&e->list, &iofd->tx_queue);
	iofd->tx_len++;
	return 0;
}

msgb *rx_buffer(evik_io_fd *iofd)
{
	if (iofd->rx_spare == nullptr) {
		msgb *msg =
			msgb_alloc_c(iofd, uint16_t(iofd->rx_size + iofd->rx_headroom), "iofd rx");
		if (msg == nullptr)
			return nullptr;
		msgb_reserve(msg, int(iofd->rx_headroom));
		iofd->rx_spare = msg;
	}
	return iofd->rx_spare;
}

/* Calls the receive callback; true when the object was freed meanwhile and
 * must not be touched beyond its free_pending state. */
bool deliver(evik_io_fd *iofd, int res, msgb *msg, const evik_sockaddr *saddr)
{
	if (iofd->ops.dgram_rx == nullptr) {
		msgb_free(msg);
		return false;
	}
	iofd->in_cb++;
	iofd->ops.dgram_rx(iofd, res, msg, saddr);
	iofd->in_cb--;
	return iofd->free_pending;
}

/* Reads what is waiting, up to the bound. A datagram longer than the buffer
 * is never handed on as if whole: its sender learns -EMSGSIZE and no buffer. */
void read_datagrams(evik_io_fd *iofd)
{
	for (unsigned int i = 0; i < max_reads_per_wake; i++) {
		msgb *msg = rx_buffer(iofd);
		if (msg == nullptr) {
			deliver(iofd, -ENOMEM, nullptr, nullptr);
			return;
		}

		evik_sockaddr saddr{};
		iovec iov{msg->tail, size_t(msgb_tailroom(msg))};
		msghdr mh{};
		mh.msg_name = &saddr.u.sas;
		mh.msg_namelen = sizeof(saddr.u.sas);
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;

		const ssize_t n = recvmsg(iofd->ofd.fd, &mh, MSG_DONTWAIT);
		if (n < 0) {
			const int err = errno;
			if (would_block(err))
				return;
			if (err == EINTR)
				continue;
			deliver(iofd, -err, nullptr, nullptr);
			return;
		}
		if (mh.msg_flags & MSG_TRUNC) {
			/* Keep the buffer, zero-filled again as new storage is. */
			memset(msg->tail, 0, iov.iov_len);
			if (deliver(iofd, -EMSGSIZE, nullptr, &saddr))
				return;
			continue;
		}

		iofd->rx_spare = nullptr;
		msgb_put(msg, unsigned(n));
		move_under(msgb_talloc_ctx(), msg);
		if (deliver(iofd, int(n), msg, &saddr))
			return;
	}
}

int iofd_ready(struct evik_fd *ofd, unsigned int what)
{
	auto *iofd = static_cast<evik_io_fd *>(ofd->data);

	if (what & EVIK_FD_READ)
		read_datagrams(iofd);
	if (iofd->free_pending) {
		if (iofd->in_cb == 0)
			talloc_free(iofd);
		return 0;
	}
	if ((what & EVIK_FD_WRITE) && registered(iofd))
		drain_tx_queue(iofd);
	return 0;
}

} // namespace

struct evik_io_fd *evik_iofd_setup(const void *ctx, int fd, const char *name,
				   enum evik_io_fd_mode mode, const struct evik_io_ops *ops,
				   void *data)
{
	if (mode != EVIK_IO_FD_MODE_RECVFROM_SENDTO)
		return nullptr;
	evik_io_fd *iofd = talloc_zero(ctx, struct evik_io_fd);
	if (iofd == nullptr)
		return nullptr;
	if (name != nullptr) {
		iofd->name = talloc_strdup(iofd, name);
		if (iofd->name == nullptr) {
			talloc_free(iofd);
			return nullptr;
		}
	}
	iofd->ofd.fd = fd;
	iofd->ofd.cb = iofd_ready;
	iofd->ofd.data = iofd;
	iofd->mode = mode;
	if (ops != nullptr)
		iofd->ops = *ops;
	iofd->data = data;
	iofd->rx_size = default_rx_size;
	iofd->tx_max = default_txqueue_max;
	INIT_LLIST_HEAD(&iofd->tx_queue);
	talloc_set_destructor(iofd, iofd_destructor);
	return iofd;
}

int evik_iofd_set_alloc_info(struct evik_io_fd *iofd, unsigned int size, unsigned int headroom)
{
	if (size == 0 || size > UINT16_MAX || headroom > UINT16_MAX - size)
		return -EINVAL;
	iofd->rx_size = size;
	iofd->rx_headroom = headroom;
	talloc_free(iofd->rx_spare);
	iofd->rx_spare = nullptr;
	return 0;
}

void evik_iofd_set_txqueue_max_length(struct evik_io_fd *iofd, unsigned int max_length)
{
	iofd->tx_max = max_length;
}

int evik_iofd_register(struct evik_io_fd *iofd, int fd)
{
	if (registered(iofd))
		return -EBUSY;
	if (iofd->free_pending)
		return -EBADF;
	const int given = iofd->ofd.fd;
	if (fd < 0)
		fd = given;
	if (fd < 0)
		return -EBADF;
	iofd->ofd.fd = fd;
	iofd->ofd.when = EVIK_FD_READ | (iofd->tx_len > 0 ? EVIK_FD_WRITE : 0);
	const int rc = evik_fd_register(&iofd->ofd);
	if (rc < 0) {
		iofd->ofd.fd = given;
		return rc;
	}
	return 0;
}

int evik_iofd_unregister(struct evik_io_fd *iofd)
{
	evik_fd_unregister(&iofd->ofd);
	return 0;
}

int evik_iofd_sendto_msgb(struct evik_io_fd *iofd, struct msgb *msg, int sendto_flags,
			  const struct evik_sockaddr *dest)
{
	if (msg == nullptr)
		return -EINVAL;
	if (!registered(iofd))
		return -EBADF;
	if (dest != nullptr && evik_core::sockaddr_len(dest) == 0)
		return -EAFNOSUPPORT;
	/* Behind waiting sends a new one waits too, so that order is kept. */
	if (iofd->tx_len > 0)
		return enqueue_tx(iofd, msg, sendto_flags, dest);

	const int rc = send_now(iofd, msg, sendto_flags, dest);
	if (rc == 0) {
		msgb_free(msg);
		return 0;
	}
	if (would_block(-rc))
		return enqueue_tx(iofd, msg, sendto_flags, dest);
	return rc;
}

unsigned int evik_iofd_txqueue_len(const struct evik_io_fd *iofd)
{
	return iofd->tx_len;
}

int evik_iofd_get_fd(const struct evik_io_fd *iofd)
{
	return iofd->ofd.fd;
}

void *evik_iofd_get_data(const struct evik_io_fd *iofd)
{
	return iofd->data;
}

const char *evik_iofd_get_name(const struct evik_io_fd *iofd)
{
	return iofd->name;
}

void evik_iofd_free(struct evik_io_fd *iofd)
{
	talloc_free(iofd);
}
