/* I/O descriptor objects in datagram mode, over a record of the event loop.
 *
 * Reads: on readiness the object reads one datagram, with the one receive
 * call that needs no second call to find the socket empty: level-triggered
 * readiness brings the object back in the next pass when more waits. A socket
 * found ready again in the very next pass may hold a backlog; now and then
 * (at once after a quiet spell, more rarely while every pass finds one
 * datagram) the object then reads a batch instead: one receive call fills a
 * batch of empty buffers, another follows only when the batch came back
 * full, up to max_reads_per_wake datagrams, and the object goes back to
 * single reads once a wake-up finds one datagram. The batch's empty buffers
 * are children of the object and stay there between wake-ups. A filled
 * buffer is moved under the message-buffer context (msgb_talloc_ctx(), or the
 * top level) before the callback sees it: a packet that a receiver queues
 * elsewhere outlives the socket it came from.
 *
 * A single read lands in an area that the thread's objects share, as long as
 * the receive limit, and is copied into a buffer of its own: a copy of a
 * small packet costs less than the receive call that could scatter it.
 * In a batch, datagrams longer than the buffer but within the receive limit
 * spill over into that area (one slot per buffer of the batch); such a
 * datagram is copied into a buffer of its own size before any callback runs,
 * so the common small packet keeps its small buffer and a queued packet holds
 * no more memory than it needs.
 *
 * Sends go out at once. When the socket would block they wait, in order, in a
 * bounded queue that is written when the loop reports the socket writable.
 *
 * Freeing: a talloc destructor takes the descriptor out of the loop, closes
 * it and drops the waiting sends, whether the object is freed directly or
 * with its parent. While one of the object's callbacks runs, the destructor
 * refuses the free (talloc then keeps the object, moving it to the parent's
 * parent when the parent was the one freed) and the read loop frees the
 * object once the callback has returned, touching nothing else of it; the
 * buffers of the batch not yet handed on go with it. */
#include <evikworks/core/iofd.h>
#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>

#include "core/loop_internal.hpp"
#include "core/socket_internal.hpp"
#include "core/thread_local.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <talloc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned int max_reads_per_wake = 16;
/* Buffers one receive call is given; one is a single read. A batch starts at
 * two, doubles each time a call comes back full and halves, giving back the
 * spares above it, each time the first call of a wake-up brings one datagram
 * or fills no more than a quarter of it: a socket keeps spare buffers only
 * while it gets bursts. */
constexpr unsigned int rx_batch_min = 1;
constexpr unsigned int rx_batch_max = max_reads_per_wake;
/* Passes in a row with one datagram each before a batch looks for a backlog:
 * one at first, doubling up to this each time none was found. A pass without
 * a datagram ends the run but keeps the doubling: when more sockets are ready
 * than one pass takes, a socket read last in one round of passes is read
 * first in the next, two passes in a row, and would otherwise look for a
 * backlog in every round. */
constexpr unsigned int rx_probe_most = 64;
constexpr unsigned int default_rx_size = 1500;
constexpr unsigned int max_rx_limit = UINT16_MAX;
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

/* What a datagram received or sent reads comes first, in the first two
 * cache lines; the spare buffers and the rest follow. */
struct evik_io_fd {
	struct evik_fd ofd; /* ofd.fd is the descriptor, ofd.data the object */
	struct evik_io_ops ops;
	void *data;
	unsigned int rx_size;
	unsigned int rx_headroom;
	unsigned int rx_max;   /* longest datagram delivered; 0: the buffer size */
	unsigned int rx_batch; /* buffers the next receive call is given */
	uint64_t rx_pass; /* loop pass of the last single read with a datagram, or of going back to
			     them */
	unsigned int rx_run;      /* passes in a row since, each with a datagram */
	unsigned int rx_probe_at; /* run at which a batch looks for a backlog */
	unsigned int tx_len;
	unsigned int in_cb; /* receive callbacks of this object now running */
	bool free_pending;  /* freed inside a callback: free once it returns */
	enum evik_io_fd_mode mode;
	struct llist_head tx_queue;
	unsigned int tx_max;
	unsigned int rx_spares;
	char *name;
	struct msgb *rx_spare[rx_batch_max]; /* empty read buffers, the first rx_spares in use */
};

namespace {

/* Where the datagrams longer than their buffer land: spill_slot bytes for
 * each buffer of a batch. Reads take it and are done with it before any
 * callback runs, so one area serves every object of the thread. It grows to
 * the largest limit in use and stays until the thread ends. */
struct spill_area {
	uint8_t *bytes;
	size_t size;
};
EVIK_THREAD_LOCAL spill_area spill;
pthread_key_t spill_key;
pthread_once_t spill_key_once = PTHREAD_ONCE_INIT;

void free_spill(void *)
{
	talloc_free(spill.bytes);
	spill = {};
}

void make_spill_key()
{
	pthread_key_create(&spill_key, free_spill);
}

/* An area of at least slots x slot_len bytes, or null when it cannot grow. */
uint8_t *spill_space(size_t slots, size_t slot_len)
{
	const size_t need = slots * slot_len;
	if (spill.size < need) {
		auto *grown =
			static_cast<uint8_t *>(talloc_realloc_size(nullptr, spill.bytes, need));
		if (grown == nullptr)
			return nullptr;
		talloc_set_name_const(grown, "iofd rx overflow");
		if (spill.bytes == nullptr) {
			pthread_once(&spill_key_once, make_spill_key);
			pthread_setspecific(spill_key, grown);
		}
		spill.bytes = grown;
		spill.size = need;
	}
	return spill.bytes;
}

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

void drop_rx_spares(evik_io_fd *iofd)
{
	for (unsigned int i = 0; i < iofd->rx_spares; i++)
		msgb_free(iofd->rx_spare[i]);
	iofd->rx_spares = 0;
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
	drop_rx_spares(iofd);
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

/* An empty read buffer under parent for a datagram of len bytes: the
 * object's size, or the datagram's when longer, behind the object's
 * headroom; null when it cannot be allocated. */
msgb *rx_buffer(const void *parent, const evik_io_fd *iofd, size_t len)
{
	msgb *msg = msgb_alloc_c(parent,
				 uint16_t(iofd->rx_headroom + std::max(len, size_t(iofd->rx_size))),
				 "iofd rx");
	if (msg != nullptr)
		msgb_reserve(msg, int(iofd->rx_headroom));
	return msg;
}

/* Tops the spare buffers up to want; false when there is not even one. */
bool fill_rx_spares(evik_io_fd *iofd, unsigned int want)
{
	while (iofd->rx_spares < want) {
		msgb *msg = rx_buffer(iofd, iofd, 0);
		if (msg == nullptr)
			break;
		iofd->rx_spare[iofd->rx_spares++] = msg;
	}
	return iofd->rx_spares > 0;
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

/* The longest datagram a read delivers. */
unsigned int rx_limit(const evik_io_fd *iofd)
{
	return iofd->rx_max != 0 ? iofd->rx_max : iofd->rx_size;
}

/* A datagram that filled its buffer and went on into the overflow area, in a
 * new buffer of its own size with the object's headroom; null when that
 * cannot be allocated. */
msgb *join_spilled(const evik_io_fd *iofd, const msgb *msg, size_t first, const uint8_t *rest,
		   size_t len)
{
	msgb *whole = rx_buffer(iofd, iofd, len);
	if (whole == nullptr)
		return nullptr;
	uint8_t *p = msgb_put(whole, unsigned(len));
	memcpy(p, msg->tail, first);
	memcpy(p + first, rest, len - first);
	return whole;
}

/* The source the kernel wrote name_len bytes of, zero past them. */
void clear_past(evik_sockaddr &from, socklen_t name_len)
{
	auto *bytes = reinterpret_cast<char *>(&from);
	/* The lengths of IPv4 and IPv6 sources are constants here, and a
	 * constant length is a few stores rather than a call. */
	if (name_len == sizeof(from.u.sin)) {
		memset(bytes + sizeof(from.u.sin), 0, sizeof(from) - sizeof(from.u.sin));
		return;
	}
	if (name_len == sizeof(from.u.sin6)) {
		memset(bytes + sizeof(from.u.sin6), 0, sizeof(from) - sizeof(from.u.sin6));
		return;
	}
	name_len = std::min(name_len, socklen_t(sizeof(from)));
	memset(bytes + name_len, 0, sizeof(from) - name_len);
}

/* One receive call for one datagram, into the thread's area and then into a
 * buffer of its own (of the object's size, or the datagram's when longer). */
void read_one(evik_io_fd *iofd, uint64_t pass)
{
	const size_t limit = rx_limit(iofd);
	uint8_t *area = spill_space(1, limit);
	if (area == nullptr) {
		deliver(iofd, -ENOMEM, nullptr, nullptr);
		return;
	}
	evik_sockaddr from;
	socklen_t name_len;
	ssize_t n;
	do {
		name_len = sizeof(from.u.sas);
		n = recvfrom(iofd->ofd.fd, area, limit, MSG_DONTWAIT | MSG_TRUNC, &from.u.sa,
			     &name_len);
	} while (n < 0 && errno == EINTR);
	if (n < 0) {
		if (!would_block(errno))
			deliver(iofd, -errno, nullptr, nullptr);
		return;
	}
	clear_past(from, name_len);
	const auto len = size_t(n);
	if (len > limit) {
		deliver(iofd, -EMSGSIZE, nullptr, &from);
		return;
	}
	iofd->rx_pass = pass;
	msgb *msg = rx_buffer(msgb_talloc_ctx(), iofd, len);
	if (msg == nullptr) {
		deliver(iofd, -ENOMEM, nullptr, nullptr);
		return;
	}
	memcpy(msgb_put(msg, unsigned(len)), area, len);
	deliver(iofd, int(len), msg, &from);
}

/* Whether this wake-up reads a batch: the object already does, or it was
 * found ready by single reads in enough passes in a row that a backlog may
 * have built up. */
bool wants_batch(evik_io_fd *iofd, uint64_t pass)
{
	if (iofd->rx_batch > 1)
		return true;
	if (pass == 0 || iofd->rx_pass == 0 || pass != iofd->rx_pass + 1) {
		iofd->rx_run = 0;
		return false;
	}
	if (++iofd->rx_run < iofd->rx_probe_at)
		return false;
	iofd->rx_run = 0;
	iofd->rx_probe_at = std::min(2 * iofd->rx_probe_at, rx_probe_most);
	iofd->rx_batch = 2;
	return true;
}

/* Reads a backlog in batches, up to the bound. Apart from the single read,
 * so that the single read's path stays short. */
[[gnu::noinline]] void read_batches(evik_io_fd *iofd, uint64_t pass)
{
	std::array<mmsghdr, rx_batch_max> mh;
	std::array<iovec, 2 * rx_batch_max> iov;
	std::array<evik_sockaddr, rx_batch_max> from;
	std::array<msgb *, rx_batch_max> got;
	std::array<int, rx_batch_max> res;

	unsigned int total = 0;
	for (unsigned int calls = 0; calls < max_reads_per_wake && total < max_reads_per_wake;
	     calls++) {
		const unsigned int want = std::min(iofd->rx_batch, max_reads_per_wake - total);
		if (!fill_rx_spares(iofd, want)) {
			deliver(iofd, -ENOMEM, nullptr, nullptr);
			return;
		}
		const unsigned int slots = std::min(want, iofd->rx_spares);
		const size_t limit = rx_limit(iofd);
		const size_t first = std::min(size_t(iofd->rx_size), limit);
		const size_t spill_len = limit - first;
		uint8_t *over = spill_len > 0 ? spill_space(slots, spill_len) : nullptr;
		if (spill_len > 0 && over == nullptr) {
			deliver(iofd, -ENOMEM, nullptr, nullptr);
			return;
		}
		for (unsigned int i = 0; i < slots; i++) {
			iov[2 * i] = {iofd->rx_spare[i]->tail, first};
			iov[2 * i + 1] = {over + i * spill_len, spill_len};
			mh[i] = {};
			mh[i].msg_hdr.msg_name = &from[i].u.sas;
			mh[i].msg_hdr.msg_namelen = sizeof(from[i].u.sas);
			mh[i].msg_hdr.msg_iov = &iov[2 * i];
			mh[i].msg_hdr.msg_iovlen = spill_len > 0 ? 2 : 1;
		}

		const int n = recvmmsg(iofd->ofd.fd, mh.data(), slots, MSG_DONTWAIT, nullptr);
		if (n < 0) {
			const int err = errno;
			if (would_block(err))
				return;
			if (err == EINTR)
				continue;
			deliver(iofd, -err, nullptr, nullptr);
			return;
		}

		/* The batch leaves the spares before any callback runs: a callback
		 * may change the buffer size, which drops the spares, or free the
		 * object, which frees what is not yet handed on. A buffer that held
		 * a cut datagram, or the head of one that spilled over, stays a
		 * spare. */
		const auto count = unsigned(n);
		unsigned int kept = 0;
		for (unsigned int i = 0; i < count; i++) {
			msgb *msg = iofd->rx_spare[i];
			const size_t len = mh[i].msg_len;
			clear_past(from[i], mh[i].msg_hdr.msg_namelen);
			res[i] = int(len);
			if (mh[i].msg_hdr.msg_flags & MSG_TRUNC) {
				iofd->rx_spare[kept++] = msg;
				got[i] = nullptr;
				res[i] = -EMSGSIZE;
			} else if (len > first) {
				iofd->rx_spare[kept++] = msg;
				got[i] = join_spilled(iofd, msg, first, over + i * spill_len, len);
				if (got[i] == nullptr)
					res[i] = -ENOMEM;
			} else {
				msgb_put(msg, unsigned(len));
				got[i] = msg;
			}
		}
		for (unsigned int i = count; i < iofd->rx_spares; i++)
			iofd->rx_spare[kept++] = iofd->rx_spare[i];
		iofd->rx_spares = kept;
		if (total == 0 && count == slots)
			iofd->rx_probe_at = 1; /* a backlog: look again soon */
		if (total == 0 && (count == 1 || 4 * count <= slots) &&
		    iofd->rx_batch > rx_batch_min) {
			iofd->rx_batch /= 2;
			/* Single reads need no spare buffers. */
			const unsigned int keep = iofd->rx_batch > 1 ? iofd->rx_batch : 0;
			while (iofd->rx_spares > keep)
				msgb_free(iofd->rx_spare[--iofd->rx_spares]);
			/* Back to single reads: the passes in a row go on counting
			 * towards the next, later look for a backlog. */
			if (iofd->rx_batch == 1)
				iofd->rx_pass = pass;
		}

		for (unsigned int i = 0; i < count; i++) {
			if (got[i] == nullptr) {
				const evik_sockaddr *src = res[i] == -EMSGSIZE ? &from[i] : nullptr;
				if (deliver(iofd, res[i], nullptr, src))
					return;
				continue;
			}
			move_under(msgb_talloc_ctx(), got[i]);
			if (deliver(iofd, res[i], got[i], &from[i]))
				return;
		}
		/* Short of a full batch the socket is empty (or holds an error for
		 * the next wake-up); a callback that took the descriptor out of the
		 * loop gets no further reads from it. */
		total += count;
		if (count < slots || !registered(iofd))
			return;
		iofd->rx_batch = std::min(2 * iofd->rx_batch, rx_batch_max);
	}
}

/* Reads what is waiting. A datagram longer than the limit is never handed
 * on as if whole: its sender learns -EMSGSIZE and no buffer. */
void read_datagrams(evik_io_fd *iofd)
{
	const uint64_t pass = evik_core::loop_pass();
	if (wants_batch(iofd, pass))
		read_batches(iofd, pass);
	else
		read_one(iofd, pass);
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
	iofd->rx_batch = rx_batch_min;
	iofd->rx_probe_at = 1;
	iofd->tx_max = default_txqueue_max;
	INIT_LLIST_HEAD(&iofd->tx_queue);
	talloc_set_destructor(iofd, iofd_destructor);
	return iofd;
}

int evik_iofd_set_alloc_info(struct evik_io_fd *iofd, unsigned int size, unsigned int headroom)
{
	if (size == 0 || size > max_rx_limit || headroom > max_rx_limit - size)
		return -EINVAL;
	if (iofd->rx_max != 0 && headroom > max_rx_limit - iofd->rx_max)
		return -EINVAL;
	iofd->rx_size = size;
	iofd->rx_headroom = headroom;
	drop_rx_spares(iofd);
	return 0;
}

int evik_iofd_set_rx_max_size(struct evik_io_fd *iofd, unsigned int bytes)
{
	if (bytes > max_rx_limit - iofd->rx_headroom)
		return -EINVAL;
	iofd->rx_max = bytes;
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

int evik_iofd_sendto_msgb_reuse(struct evik_io_fd *iofd, struct msgb *msg, int sendto_flags,
				const struct evik_sockaddr *dest)
{
	if (msg == nullptr)
		return -EINVAL;
	if (!registered(iofd))
		return -EBADF;
	if (dest != nullptr && evik_core::sockaddr_len(dest) == 0)
		return -EAFNOSUPPORT;
	/* Behind waiting sends a new one waits too, so that order is kept. */
	int rc = iofd->tx_len > 0 ? -EAGAIN : send_now(iofd, msg, sendto_flags, dest);
	if (rc == 0)
		return 0;
	if (would_block(-rc)) {
		rc = enqueue_tx(iofd, msg, sendto_flags, dest);
		return rc < 0 ? rc : 1;
	}
	return rc;
}

int evik_iofd_sendto_msgb(struct evik_io_fd *iofd, struct msgb *msg, int sendto_flags,
			  const struct evik_sockaddr *dest)
{
	const int rc = evik_iofd_sendto_msgb_reuse(iofd, msg, sendto_flags, dest);
	if (rc == 0)
		msgb_free(msg);
	return rc > 0 ? 0 : rc;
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
