/* I/O descriptor objects on real sockets driven by the real event loop:
 * datagrams arrive in buffers that outlive the object, a datagram longer
 * than the buffer is reported and never delivered as whole, sends that find
 * a full socket wait in order and drain, and freeing is safe from inside the
 * object's own callback and closes only what the object owns. */
#include <evikworks/core/iofd.h>
#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/socket.h>

#include "support/loopback.hpp"
#include "support/talloc_root.hpp"

#include <gtest/gtest.h>
#include <talloc.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using evik_test::loopback_socket;
using evik_test::talloc_root;

struct rx_event {
	int res;
	std::string bytes; /* content of the buffer; empty without one */
	bool had_msg;
	bool had_saddr;
	evik_sockaddr saddr;
	int headroom;
	unsigned storage; /* data_len of the buffer */
	const void *parent;
};

/* What a test wants done in the callback, and what it saw. */
struct receiver {
	std::vector<rx_event> events;
	std::vector<msgb *> kept; /* buffers kept instead of freed */
	bool keep = false;
	std::function<void(evik_io_fd *)> on_rx; /* runs after recording */
};

void record_rx(evik_io_fd *iofd, int res, msgb *msg, const evik_sockaddr *saddr)
{
	auto *r = static_cast<receiver *>(evik_iofd_get_data(iofd));
	rx_event ev{};
	ev.res = res;
	ev.had_msg = msg != nullptr;
	ev.had_saddr = saddr != nullptr;
	if (saddr != nullptr)
		ev.saddr = *saddr;
	if (msg != nullptr) {
		ev.bytes.assign(reinterpret_cast<const char *>(msg->data), msg->len);
		ev.headroom = msgb_headroom(msg);
		ev.storage = msg->data_len;
		ev.parent = talloc_parent(msg);
		if (r->keep)
			r->kept.push_back(msg);
		else
			msgb_free(msg);
	}
	r->events.push_back(ev);
	if (r->on_rx)
		r->on_rx(iofd);
}

const evik_io_ops record_ops = {record_rx};

/* Loop passes until done() holds, waiting a few milliseconds of real time on
 * fd between passes; bounded, so a fault fails instead of hanging. */
bool pump(int fd, const std::function<bool()> &done)
{
	for (int i = 0; i < 200 && !done(); i++) {
		pollfd p{fd, POLLIN, 0};
		poll(&p, 1, 5);
		evik_select_main(1);
	}
	return done();
}

msgb *make_msg(const void *ctx, const std::string &bytes)
{
	msgb *msg = msgb_alloc_c(ctx, uint16_t(bytes.size()), "test tx");
	memcpy(msgb_put(msg, unsigned(bytes.size())), bytes.data(), bytes.size());
	return msg;
}

/* An object registered on one end of a datagram socket pair sv (sv[1] is
 * the other end, to read what it sends); null when either step fails. */
evik_io_fd *paired_object(const void *ctx, int sv[2], void *data)
{
	if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv) != 0)
		return nullptr;
	evik_io_fd *iofd = evik_iofd_setup(ctx, -1, nullptr, EVIK_IO_FD_MODE_RECVFROM_SENDTO,
					   &record_ops, data);
	if (iofd == nullptr || evik_iofd_register(iofd, sv[0]) != 0)
		return nullptr;
	return iofd;
}

bool fd_open(int fd)
{
	return fcntl(fd, F_GETFD) != -1;
}

int bound_socket(int family)
{
	evik_sockaddr local{};
	evik_sockaddr_from_str(&local, family == AF_INET6 ? "[::1]:0" : "127.0.0.1:0");
	return evik_sock_init_osa(SOCK_DGRAM, IPPROTO_UDP, &local, nullptr,
				  EVIK_SOCK_F_BIND | EVIK_SOCK_F_NONBLOCK);
}

/* An object that records into r, with buffers of size bytes behind headroom,
 * registered on a new IPv4 socket on loopback at local, and a message-buffer
 * context under its own talloc root; iofd is null when a step failed. */
struct recording_object {
	recording_object(unsigned size, unsigned headroom)
	{
		msgb_ctx = msgb_talloc_ctx_init(root, 0);
		iofd = evik_iofd_setup(root, -1, nullptr, EVIK_IO_FD_MODE_RECVFROM_SENDTO,
				       &record_ops, &r);
		fd = bound_socket(AF_INET);
		if (iofd == nullptr || evik_iofd_set_alloc_info(iofd, size, headroom) != 0 ||
		    evik_iofd_register(iofd, fd) != 0 || evik_sock_get_local(fd, &local) != 0) {
			evik_iofd_free(iofd);
			iofd = nullptr;
		}
	}
	~recording_object()
	{
		evik_iofd_free(iofd);
		for (msgb *m : r.kept)
			msgb_free(m);
		talloc_free(msgb_ctx);
	}
	recording_object(const recording_object &) = delete;
	recording_object &operator=(const recording_object &) = delete;

	talloc_root root;
	void *msgb_ctx = nullptr;
	receiver r;
	evik_io_fd *iofd = nullptr;
	int fd = -1;
	evik_sockaddr local{};
};

/* ev shows the datagram sent: reported with -EMSGSIZE and no buffer when it
 * was too long, else whole in a buffer with headroom under parent. */
void expect_datagram(const rx_event &ev, const std::string &sent, bool too_long, int headroom,
		     const void *parent)
{
	if (too_long) {
		EXPECT_EQ(-EMSGSIZE, ev.res);
		EXPECT_FALSE(ev.had_msg);
		return;
	}
	EXPECT_EQ(int(sent.size()), ev.res);
	EXPECT_EQ(sent, ev.bytes);
	EXPECT_EQ(headroom, ev.headroom);
	EXPECT_EQ(parent, ev.parent);
}

struct family_case {
	const char *what;
	int family;
};
const std::array families{family_case{"IPv4", AF_INET}, family_case{"IPv6", AF_INET6}};

/* Each datagram comes in a new buffer with the configured headroom and its
 * source; the buffers belong to the message-buffer context, so they stay
 * valid after the object is gone. */
TEST(IofdRx, DeliversEachDatagramWithItsSource)
{
	for (const family_case &c : families) {
		SCOPED_TRACE(c.what);
		talloc_root root;
		void *msgb_ctx = msgb_talloc_ctx_init(root, 0);
		receiver r;
		r.keep = true;
		evik_io_fd *iofd = evik_iofd_setup(root, -1, "rtp", EVIK_IO_FD_MODE_RECVFROM_SENDTO,
						   &record_ops, &r);
		ASSERT_NE(nullptr, iofd);
		ASSERT_EQ(0, evik_iofd_set_alloc_info(iofd, 172, 8));
		const int fd = bound_socket(c.family);
		ASSERT_EQ(0, evik_iofd_register(iofd, fd));
		evik_sockaddr local{};
		ASSERT_EQ(0, evik_sock_get_local(fd, &local));

		loopback_socket peer(c.family);
		const std::vector<std::string> sent{"a", std::string(172, 'x'), "", "last one"};
		for (const std::string &s : sent)
			ASSERT_EQ(ssize_t(s.size()), peer.send_to(local, s.data(), s.size()));
		ASSERT_TRUE(pump(fd, [&] { return r.events.size() == sent.size(); }));

		evik_iofd_free(iofd);
		EXPECT_FALSE(fd_open(fd));
		for (size_t i = 0; i < sent.size(); i++) {
			SCOPED_TRACE(i);
			const rx_event &ev = r.events[i];
			EXPECT_EQ(int(sent[i].size()), ev.res);
			EXPECT_EQ(sent[i], ev.bytes);
			EXPECT_EQ(8, ev.headroom);
			EXPECT_EQ(msgb_ctx, ev.parent);
			ASSERT_TRUE(ev.had_saddr);
			EXPECT_EQ(0, evik_sockaddr_cmp(&ev.saddr, &peer.addr()));
		}
		/* Still readable with the object gone. */
		ASSERT_EQ(sent.size(), r.kept.size());
		EXPECT_EQ(0, memcmp(r.kept[3]->data, "last one", 8));
		for (msgb *m : r.kept)
			msgb_free(m);
		talloc_free(msgb_ctx);
	}
}

/* A buffer of 172 bytes takes a datagram of 172 whole; 173 and more are
 * reported with -EMSGSIZE and no buffer, so that no receiver mistakes the
 * cut part for the packet. Reading goes on with the next datagram, whose
 * buffer shows nothing of the cut one. */
TEST(IofdRx, DatagramLongerThanTheBufferIsNotDelivered)
{
	talloc_root root;
	receiver r;
	evik_io_fd *iofd = evik_iofd_setup(root, -1, nullptr, EVIK_IO_FD_MODE_RECVFROM_SENDTO,
					   &record_ops, &r);
	ASSERT_NE(nullptr, iofd);
	ASSERT_EQ(0, evik_iofd_set_alloc_info(iofd, 172, 0));
	const int fd = bound_socket(AF_INET);
	ASSERT_EQ(0, evik_iofd_register(iofd, fd));
	evik_sockaddr local{};
	ASSERT_EQ(0, evik_sock_get_local(fd, &local));

	loopback_socket peer;
	const std::vector<std::string> sent{std::string(172, 'a'), std::string(173, 'b'),
					    std::string(1400, 'c'), "tail"};
	for (const std::string &s : sent)
		ASSERT_EQ(ssize_t(s.size()), peer.send_to(local, s.data(), s.size()));
	ASSERT_TRUE(pump(fd, [&] { return r.events.size() == sent.size(); }));

	EXPECT_EQ(172, r.events[0].res);
	EXPECT_EQ(sent[0], r.events[0].bytes);
	for (size_t i : {1u, 2u}) {
		SCOPED_TRACE(sent[i].size());
		EXPECT_EQ(-EMSGSIZE, r.events[i].res);
		EXPECT_FALSE(r.events[i].had_msg);
		ASSERT_TRUE(r.events[i].had_saddr);
		EXPECT_EQ(0, evik_sockaddr_cmp(&r.events[i].saddr, &peer.addr()));
	}
	EXPECT_EQ(4, r.events[3].res);
	EXPECT_EQ("tail", r.events[3].bytes);
	evik_iofd_free(iofd);
}

/* With a receive limit above the buffer, a datagram that does not fit the
 * buffer still comes whole, in a buffer of its own size with the headroom,
 * even when several such datagrams are read in one batch; the small ones keep
 * the small buffer. Over the limit a datagram is reported, and limits that
 * leave no room beside the headroom in 16 bits are refused. */
TEST(IofdRx, DatagramsUpToTheLimitComeWholeInBuffersOfTheirSize)
{
	recording_object o(172, 4);
	ASSERT_NE(nullptr, o.iofd);
	receiver &r = o.r;
	const evik_sockaddr &local = o.local;
	EXPECT_EQ(-EINVAL, evik_iofd_set_rx_max_size(o.iofd, 65532));
	ASSERT_EQ(0, evik_iofd_set_rx_max_size(o.iofd, 65531));
	EXPECT_EQ(-EINVAL, evik_iofd_set_alloc_info(o.iofd, 172, 5));
	ASSERT_EQ(0, evik_iofd_set_rx_max_size(o.iofd, 1472));

	loopback_socket peer;
	std::vector<std::string> sent{std::string(1400, 'a'), "small",
				      std::string(173, 'b'),  std::string(1473, 'x'),
				      std::string(172, 'c'),  std::string(1472, 'd')};
	for (std::string &s : sent) {
		s[0] = char(s.size() >> 8); /* the ends tell the datagrams apart */
		s.back() = char(s.size());
		ASSERT_EQ(ssize_t(s.size()), peer.send_to(local, s.data(), s.size()));
	}
	ASSERT_TRUE(pump(o.fd, [&] { return r.events.size() == sent.size(); }));
	for (size_t i = 0; i < sent.size(); i++) {
		SCOPED_TRACE(sent[i].size());
		const bool too_long = sent[i].size() > 1472;
		expect_datagram(r.events[i], sent[i], too_long, 4, o.msgb_ctx);
		if (!too_long) {
			EXPECT_EQ(std::max<size_t>(172, sent[i].size()) + 4, r.events[i].storage);
		}
	}
}

/* One wake-up reads a bounded number of datagrams, so that one busy socket
 * cannot hold the loop; the rest come with the next passes, in order. */
TEST(IofdRx, ReadsABoundedNumberPerPass)
{
	talloc_root root;
	receiver r;
	evik_io_fd *iofd = evik_iofd_setup(root, -1, nullptr, EVIK_IO_FD_MODE_RECVFROM_SENDTO,
					   &record_ops, &r);
	const int fd = bound_socket(AF_INET);
	ASSERT_EQ(0, evik_iofd_register(iofd, fd));
	evik_sockaddr local{};
	ASSERT_EQ(0, evik_sock_get_local(fd, &local));

	loopback_socket peer;
	constexpr int count = 40;
	for (int i = 0; i < count; i++) {
		const std::string s = std::to_string(i);
		ASSERT_EQ(ssize_t(s.size()), peer.send_to(local, s.data(), s.size()));
	}
	pollfd p{fd, POLLIN, 0};
	ASSERT_EQ(1, poll(&p, 1, 1000));
	evik_select_main(1);
	EXPECT_GT(r.events.size(), 0u);
	EXPECT_LT(r.events.size(), size_t(count));
	ASSERT_TRUE(pump(fd, [&] { return r.events.size() == count; }));
	for (int i = 0; i < count; i++)
		EXPECT_EQ(std::to_string(i), r.events[size_t(i)].bytes);
	evik_iofd_free(iofd);
}

/* Datagrams that wait together are taken within two passes: of a dozen
 * queued, among them an empty one and one longer than the buffer, the first
 * pass reads one (a socket with one datagram costs one receive call), the
 * next finds the socket ready again and takes all the rest in batches, in
 * order, each whole in a buffer of its own (or reported, for the long one),
 * and the pass after that finds nothing more. */
TEST(IofdRx, TwoPassesTakeWhatWaitsInOrder)
{
	recording_object o(172, 4);
	ASSERT_NE(nullptr, o.iofd);
	receiver &r = o.r;
	const evik_sockaddr &local = o.local;

	loopback_socket peer;
	std::vector<std::string> sent;
	for (int i = 0; i < 12; i++)
		sent.push_back(std::string(size_t(20 + i), char('a' + i)));
	sent[1] = std::string(173, 'L');
	sent[4] = "";
	sent[11] = std::string(172, 'z');
	for (const std::string &s : sent)
		ASSERT_EQ(ssize_t(s.size()), peer.send_to(local, s.data(), s.size()));

	pollfd p{o.fd, POLLIN, 0};
	ASSERT_EQ(1, poll(&p, 1, 1000));
	evik_select_main(1);
	ASSERT_EQ(1u, r.events.size());
	evik_select_main(1);
	ASSERT_EQ(sent.size(), r.events.size());
	for (size_t i = 0; i < sent.size(); i++) {
		SCOPED_TRACE(i);
		const rx_event &ev = r.events[i];
		ASSERT_TRUE(ev.had_saddr);
		EXPECT_EQ(0, evik_sockaddr_cmp(&ev.saddr, &peer.addr()));
		expect_datagram(ev, sent[i], i == 1, 4, o.msgb_ctx);
	}
	EXPECT_EQ(0, evik_select_main(1));
	EXPECT_EQ(sent.size(), r.events.size());
}

/* A burst makes the object keep more empty buffers for the next one, but
 * not for good: once datagrams come one per wake-up again, what the object
 * holds goes back to what it held before the burst. A burst takes two
 * passes: one datagram, then the rest in batches. */
TEST(IofdRx, SpareBuffersGoBackAfterABurst)
{
	talloc_root root;
	receiver r;
	evik_io_fd *iofd = evik_iofd_setup(root, -1, nullptr, EVIK_IO_FD_MODE_RECVFROM_SENDTO,
					   &record_ops, &r);
	const int fd = bound_socket(AF_INET);
	ASSERT_EQ(0, evik_iofd_register(iofd, fd));
	evik_sockaddr local{};
	ASSERT_EQ(0, evik_sock_get_local(fd, &local));
	loopback_socket peer;
	size_t sent = 0;
	const auto passes_of = [&](int count, int passes) {
		for (int i = 0; i < count; i++, sent++)
			ASSERT_EQ(1, peer.send_to(local, "x", 1));
		pollfd p{fd, POLLIN, 0};
		ASSERT_EQ(1, poll(&p, 1, 1000));
		for (int i = 0; i < passes; i++)
			evik_select_main(1);
		ASSERT_EQ(sent, r.events.size());
	};
	const auto one_pass_of = [&](int count) { passes_of(count, 1); };

	one_pass_of(1);
	const size_t before_burst = talloc_total_blocks(iofd);
	passes_of(16, 2);
	size_t most = 0;
	for (int i = 0; i < 8; i++) {
		one_pass_of(1);
		most = std::max(most, talloc_total_blocks(iofd));
	}
	EXPECT_GT(most, before_burst) << "the burst left nothing to give back";
	EXPECT_EQ(before_burst, talloc_total_blocks(iofd));
	evik_iofd_free(iofd);
}

/* A new buffer size holds from the next read on, whether it is set between
 * passes or from the callback while a batch is being handed on: no buffer of
 * the old size is handed out for a datagram that arrives later, and the rest
 * of the batch in hand still comes whole. */
TEST(IofdRx, NewBufferSizeHoldsFromTheNextRead)
{
	talloc_root root;
	receiver r;
	evik_io_fd *iofd = evik_iofd_setup(root, -1, nullptr, EVIK_IO_FD_MODE_RECVFROM_SENDTO,
					   &record_ops, &r);
	ASSERT_EQ(0, evik_iofd_set_alloc_info(iofd, 172, 0));
	const int fd = bound_socket(AF_INET);
	ASSERT_EQ(0, evik_iofd_register(iofd, fd));
	evik_sockaddr local{};
	ASSERT_EQ(0, evik_sock_get_local(fd, &local));
	loopback_socket peer;
	std::vector<std::string> sent;
	const auto send = [&](size_t len, char fill) {
		sent.emplace_back(len, fill);
		ASSERT_EQ(ssize_t(len), peer.send_to(local, sent.back().data(), len));
	};

	send(100, 'a');
	ASSERT_TRUE(pump(fd, [&] { return r.events.size() == sent.size(); }));
	ASSERT_EQ(0, evik_iofd_set_alloc_info(iofd, 300, 16));
	send(250, 'b');
	ASSERT_TRUE(pump(fd, [&] { return r.events.size() == sent.size(); }));
	EXPECT_EQ(16, r.events.back().headroom);
	EXPECT_EQ(316u, r.events.back().storage);

	const size_t changed_at = sent.size() + 1;
	r.on_rx = [&](evik_io_fd *self) {
		if (r.events.size() == changed_at) {
			EXPECT_EQ(0, evik_iofd_set_alloc_info(self, 400, 8));
		}
	};
	for (int i = 0; i < 6; i++)
		send(280, char('0' + i));
	ASSERT_TRUE(pump(fd, [&] { return r.events.size() == sent.size(); }));
	send(390, 'c');
	ASSERT_TRUE(pump(fd, [&] { return r.events.size() == sent.size(); }));
	EXPECT_EQ(8, r.events.back().headroom);
	EXPECT_EQ(408u, r.events.back().storage);

	for (size_t i = 0; i < sent.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(int(sent[i].size()), r.events[i].res);
		EXPECT_EQ(sent[i], r.events[i].bytes);
	}
	evik_iofd_free(iofd);
}

/* A read error reaches the callback as a negative result without a buffer:
 * a datagram to a closed port makes the connected socket's next read fail
 * with ECONNREFUSED. */
TEST(IofdRx, FailedReadIsReportedWithoutBuffer)
{
	talloc_root root;
	receiver r;
	evik_sockaddr closed_port{};
	{
		loopback_socket gone;
		closed_port = gone.addr();
	}
	const int fd = evik_sock_init_osa(SOCK_DGRAM, IPPROTO_UDP, nullptr, &closed_port,
					  EVIK_SOCK_F_CONNECT | EVIK_SOCK_F_NONBLOCK);
	ASSERT_GE(fd, 0);
	evik_io_fd *iofd = evik_iofd_setup(root, fd, nullptr, EVIK_IO_FD_MODE_RECVFROM_SENDTO,
					   &record_ops, &r);
	ASSERT_EQ(0, evik_iofd_register(iofd, -1));
	ASSERT_EQ(0, evik_iofd_sendto_msgb(iofd, make_msg(root, "ping"), 0, nullptr));
	ASSERT_TRUE(pump(fd, [&] { return !r.events.empty(); }));
	EXPECT_EQ(-ECONNREFUSED, r.events[0].res);
	EXPECT_FALSE(r.events[0].had_msg);
	EXPECT_FALSE(r.events[0].had_saddr);
	evik_iofd_free(iofd);
}

/* A datagram socket pair whose reading end does not read: the sender's
 * socket fills after a few datagrams, further sends wait in the object's
 * queue up to its limit, a send beyond that is refused and stays with the
 * caller, and once the reader reads, the loop writes the queue out in order
 * and stops watching for writability. */
TEST(IofdTx, QueuesWhenTheSocketIsFullAndDrains)
{
	talloc_root root;
	receiver r;
	int sv[2];
	evik_io_fd *iofd = paired_object(root, sv, &r);
	ASSERT_NE(nullptr, iofd);
	const int reader = sv[1];
	constexpr unsigned queue_max = 5;
	evik_iofd_set_txqueue_max_length(iofd, queue_max);

	int seq = 0;
	const size_t baseline = root.blocks();
	while (evik_iofd_txqueue_len(iofd) == 0) {
		ASSERT_LT(seq, 10000) << "the socket never filled";
		ASSERT_EQ(0, evik_iofd_sendto_msgb(iofd, make_msg(root, std::to_string(seq++)), 0,
						   nullptr));
	}
	const int sent_at_once = seq - 1;
	while (evik_iofd_txqueue_len(iofd) < queue_max)
		ASSERT_EQ(0, evik_iofd_sendto_msgb(iofd, make_msg(root, std::to_string(seq++)), 0,
						   nullptr));

	msgb *refused = make_msg(root, "refused");
	EXPECT_EQ(-ENOBUFS, evik_iofd_sendto_msgb(iofd, refused, 0, nullptr));
	EXPECT_EQ(root.get(), talloc_parent(refused));
	EXPECT_EQ(queue_max, evik_iofd_txqueue_len(iofd));
	msgb_free(refused);

	/* Nothing is writable yet: passes do nothing, the queue waits. */
	EXPECT_EQ(0, evik_select_main(1));
	EXPECT_EQ(queue_max, evik_iofd_txqueue_len(iofd));

	/* Read everything, passing the loop between reads so the queue drains. */
	std::vector<std::string> got;
	for (int i = 0; i < 1000 && got.size() < size_t(seq); i++) {
		char buf[64];
		const ssize_t n = recv(reader, buf, sizeof(buf), MSG_DONTWAIT);
		if (n >= 0)
			got.emplace_back(buf, size_t(n));
		evik_select_main(1);
	}
	ASSERT_EQ(size_t(seq), got.size());
	for (int i = 0; i < seq; i++)
		EXPECT_EQ(std::to_string(i), got[size_t(i)]);
	EXPECT_GT(sent_at_once, 0);
	EXPECT_EQ(0u, evik_iofd_txqueue_len(iofd));
	EXPECT_EQ(0, evik_select_main(1)) << "still watching an empty queue";
	EXPECT_EQ(baseline, root.blocks()) << "sent buffers not freed";

	evik_iofd_free(iofd);
	close(reader);
}

/* While sends wait, a new send waits behind them even when the socket has
 * room again, so datagrams never overtake each other; freeing the object
 * frees what still waits. */
TEST(IofdTx, NewSendsQueueBehindWaitingOnes)
{
	talloc_root root;
	int sv[2];
	evik_io_fd *iofd = paired_object(root, sv, nullptr);
	ASSERT_NE(nullptr, iofd);

	int seq = 0;
	while (evik_iofd_txqueue_len(iofd) < 2) {
		ASSERT_LT(seq, 10000);
		ASSERT_EQ(0, evik_iofd_sendto_msgb(iofd, make_msg(root, std::to_string(seq++)), 0,
						   nullptr));
	}
	char buf[64];
	ASSERT_EQ(1, recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT)); /* "0": room for one */
	ASSERT_EQ(0, evik_iofd_sendto_msgb(iofd, make_msg(root, "late"), 0, nullptr));
	EXPECT_EQ(3u, evik_iofd_txqueue_len(iofd));

	evik_iofd_free(iofd); /* three waiting sends freed with it */
	EXPECT_FALSE(fd_open(sv[0]));
	close(sv[1]);
}

/* A buffer sent with reuse stays with the caller each time it goes out at
 * once, and can be filled and sent again; once the socket is full the queue
 * takes it (1), as it takes every send behind it even when room comes back,
 * and all arrive in order. */
TEST(IofdTx, ReusedBufferStaysUntilTheSocketIsFull)
{
	talloc_root root;
	int sv[2];
	evik_io_fd *iofd = paired_object(root, sv, nullptr);
	ASSERT_NE(nullptr, iofd);

	const auto refill = [](msgb *msg, const std::string &text) {
		msg->data = msg->tail = msg->head;
		msg->len = 0;
		memcpy(msgb_put(msg, unsigned(text.size())), text.data(), text.size());
	};
	msgb *msg = make_msg(root, "00000");
	int seq = 0;
	int rc;
	while ((rc = evik_iofd_sendto_msgb_reuse(iofd, msg, 0, nullptr)) == 0) {
		ASSERT_LT(seq, 10000) << "the socket never filled";
		ASSERT_EQ(root.get(), talloc_parent(msg));
		refill(msg, std::to_string(++seq));
	}
	EXPECT_EQ(1, rc);
	EXPECT_EQ(1u, evik_iofd_txqueue_len(iofd));
	char buf[64];
	ASSERT_EQ(5, recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT)); /* "00000": room again */
	EXPECT_EQ(1, evik_iofd_sendto_msgb_reuse(iofd, make_msg(root, "late"), 0, nullptr));

	std::vector<std::string> got;
	for (int i = 0; i < 1000 && got.size() < size_t(seq) + 1; i++) {
		const ssize_t n = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
		if (n >= 0)
			got.emplace_back(buf, size_t(n));
		evik_select_main(1);
	}
	ASSERT_EQ(size_t(seq) + 1, got.size());
	for (int i = 1; i <= seq; i++)
		EXPECT_EQ(std::to_string(i), got[size_t(i - 1)]);
	EXPECT_EQ("late", got.back());
	evik_iofd_free(iofd);
	close(sv[1]);
}

/* Refused sends return a negative errno and leave the buffer untouched with
 * the caller. */
TEST(IofdTx, RefusedSendsLeaveTheBufferWithTheCaller)
{
	talloc_root root;
	evik_io_fd *iofd = evik_iofd_setup(root, -1, nullptr, EVIK_IO_FD_MODE_RECVFROM_SENDTO,
					   &record_ops, nullptr);
	evik_sockaddr v4_dest{};
	evik_sockaddr_from_str(&v4_dest, "127.0.0.1:9");
	evik_sockaddr unix_dest{};
	unix_dest.u.sa.sa_family = AF_UNIX;

	msgb *msg = make_msg(root, "payload");
	EXPECT_EQ(-EBADF, evik_iofd_sendto_msgb(iofd, msg, 0, &v4_dest)) << "not registered";
	EXPECT_EQ(-EINVAL, evik_iofd_sendto_msgb(iofd, nullptr, 0, &v4_dest));

	const int fd6 = bound_socket(AF_INET6);
	ASSERT_EQ(0, evik_iofd_register(iofd, fd6));
	EXPECT_EQ(-EAFNOSUPPORT, evik_iofd_sendto_msgb(iofd, msg, 0, &unix_dest));
	EXPECT_GT(0, evik_iofd_sendto_msgb(iofd, msg, 0, &v4_dest))
		<< "IPv4 on an IPv6-only socket";
	EXPECT_EQ(root.get(), talloc_parent(msg));
	EXPECT_EQ(0, memcmp(msg->data, "payload", 7));
	msgb_free(msg);

	/* Larger than any UDP datagram can be. */
	evik_sockaddr self{};
	ASSERT_EQ(0, evik_sock_get_local(fd6, &self));
	msgb *huge = msgb_alloc_c(root, 65535, "huge");
	msgb_put(huge, 65535);
	EXPECT_EQ(-EMSGSIZE, evik_iofd_sendto_msgb(iofd, huge, 0, &self));
	EXPECT_EQ(0u, evik_iofd_txqueue_len(iofd));
	msgb_free(huge);
	evik_iofd_free(iofd);
}

/* A receiver may end the object (or everything above it) on any datagram,
 * the first or one in the middle of a batch that a pass reads (a backlog:
 * the first pass reads one datagram, the next in batches of 2, 4, 8): no further callback
 * comes, the descriptor is closed, the datagrams read but not yet handed on
 * go with the object, nothing leaks and nothing is touched after it is gone
 * (the sanitizer build checks the last). */
TEST(IofdFree, InsideItsOwnCallback)
{
	struct free_case {
		const char *what;
		bool free_parent;
		size_t queued;
		size_t free_at; /* datagrams handed on when the receiver frees */
	};
	for (const free_case &c : {free_case{"frees the object", false, 3, 1},
				   free_case{"frees the object's parent", true, 3, 1},
				   free_case{"frees the object amid a pass", false, 12, 5},
				   free_case{"frees the parent amid a pass", true, 12, 10}}) {
		SCOPED_TRACE(c.what);
		talloc_root root;
		/* Buffers read but not handed on must not turn up here either. */
		void *msgb_ctx = msgb_talloc_ctx_init(root, 0);
		void *parent = talloc_named_const(root, 0, "endpoint");
		receiver r;
		r.on_rx = [&](evik_io_fd *self) {
			if (r.events.size() != c.free_at)
				return;
			if (c.free_parent)
				talloc_free(parent);
			else
				evik_iofd_free(self);
		};
		evik_io_fd *iofd = evik_iofd_setup(
			parent, -1, nullptr, EVIK_IO_FD_MODE_RECVFROM_SENDTO, &record_ops, &r);
		const int fd = bound_socket(AF_INET);
		ASSERT_EQ(0, evik_iofd_register(iofd, fd));
		evik_sockaddr local{};
		ASSERT_EQ(0, evik_sock_get_local(fd, &local));

		loopback_socket peer;
		for (size_t i = 0; i < c.queued; i++) {
			const std::string s = "datagram " + std::to_string(i);
			ASSERT_EQ(ssize_t(s.size()), peer.send_to(local, s.data(), s.size()));
		}
		pollfd p{fd, POLLIN, 0};
		ASSERT_EQ(1, poll(&p, 1, 1000));
		evik_select_main(1);
		evik_select_main(1);
		EXPECT_EQ(c.free_at, r.events.size());
		EXPECT_FALSE(fd_open(fd));
		evik_select_main(1);
		EXPECT_EQ(c.free_at, r.events.size());
		EXPECT_EQ(0u, talloc_total_blocks(msgb_ctx) - 1);
		if (!c.free_parent)
			talloc_free(parent);
		talloc_free(msgb_ctx);
	}
}

/* A registration that fails leaves the descriptor open for the caller, and
 * so does freeing an object that never registered it; freeing a registered
 * object closes it, unregistering gives it back. */
TEST(IofdFree, ClosesOnlyWhatItOwns)
{
	talloc_root root;
	FILE *file = tmpfile(); /* epoll cannot watch a regular file */
	ASSERT_NE(nullptr, file);
	const int file_fd = fileno(file);

	evik_io_fd *iofd = evik_iofd_setup(root, -1, nullptr, EVIK_IO_FD_MODE_RECVFROM_SENDTO,
					   &record_ops, nullptr);
	EXPECT_GT(0, evik_iofd_register(iofd, file_fd));
	EXPECT_TRUE(fd_open(file_fd));
	EXPECT_EQ(-EBADF, evik_iofd_register(iofd, -1)) << "no descriptor given anywhere";

	const int sock = bound_socket(AF_INET);
	ASSERT_EQ(0, evik_iofd_register(iofd, sock));
	EXPECT_EQ(sock, evik_iofd_get_fd(iofd));
	const int other = bound_socket(AF_INET);
	EXPECT_EQ(-EBUSY, evik_iofd_register(iofd, other));
	EXPECT_TRUE(fd_open(other));
	close(other);

	EXPECT_EQ(0, evik_iofd_unregister(iofd));
	evik_iofd_free(iofd);
	EXPECT_TRUE(fd_open(sock)) << "an unregistered descriptor is the caller's";

	iofd = evik_iofd_setup(root, sock, nullptr, EVIK_IO_FD_MODE_RECVFROM_SENDTO, &record_ops,
			       nullptr);
	evik_iofd_free(iofd);
	EXPECT_TRUE(fd_open(sock)) << "given to setup but never registered";

	iofd = evik_iofd_setup(root, sock, nullptr, EVIK_IO_FD_MODE_RECVFROM_SENDTO, &record_ops,
			       nullptr);
	ASSERT_EQ(0, evik_iofd_register(iofd, -1));
	evik_iofd_free(iofd);
	EXPECT_FALSE(fd_open(sock));
	EXPECT_EQ(EBADF, errno);

	evik_iofd_free(nullptr);
	fclose(file);
}

TEST(IofdSetup, NamesModesAndBufferSizes)
{
	talloc_root root;
	int data = 0;
	EXPECT_EQ(nullptr, evik_iofd_setup(root, -1, nullptr, EVIK_IO_FD_MODE_READ_WRITE,
					   &record_ops, &data));

	char name[] = "rtcp";
	evik_io_fd *iofd = evik_iofd_setup(root, -1, name, EVIK_IO_FD_MODE_RECVFROM_SENDTO,
					   &record_ops, &data);
	ASSERT_NE(nullptr, iofd);
	name[0] = 'X';
	EXPECT_STREQ("rtcp", evik_iofd_get_name(iofd));
	EXPECT_STREQ("struct evik_io_fd", talloc_get_name(iofd));
	EXPECT_EQ(root.get(), talloc_parent(iofd));
	EXPECT_EQ(&data, evik_iofd_get_data(iofd));
	EXPECT_EQ(-1, evik_iofd_get_fd(iofd));

	struct size_case {
		unsigned size;
		unsigned headroom;
		int result;
	};
	for (const size_case &c :
	     {size_case{0, 0, -EINVAL}, size_case{65536, 0, -EINVAL}, size_case{65535, 1, -EINVAL},
	      size_case{65000, 535, 0}, size_case{1, 0, 0}}) {
		SCOPED_TRACE(std::to_string(c.size) + "+" + std::to_string(c.headroom));
		EXPECT_EQ(c.result, evik_iofd_set_alloc_info(iofd, c.size, c.headroom));
	}
	evik_iofd_free(iofd);

	evik_io_fd *unnamed = evik_iofd_setup(root, -1, nullptr, EVIK_IO_FD_MODE_RECVFROM_SENDTO,
					      nullptr, nullptr);
	ASSERT_NE(nullptr, unnamed);
	EXPECT_EQ(nullptr, evik_iofd_get_name(unnamed));
	evik_iofd_free(unnamed);
}

} // namespace
