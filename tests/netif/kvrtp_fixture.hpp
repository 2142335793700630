/* What the endpoint tests share: endpoints that destroy themselves, plain UDP
 * peers bound to a port pair (RTP and RTP + 1) on loopback, byte builders for
 * RTP and RTCP, and a driver for the real event loop under the simulated
 * clock. The loop never blocks while the clock is simulated, so the driver
 * waits (a bounded real poll) for the kernel to deliver before each pass. */
#pragma once

#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/socket.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/kvrtp.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/sim_clock.hpp"
#include "support/talloc_root.hpp"

namespace kvrtp_test {

using bytes = std::vector<uint8_t>;

struct endpoint_deleter {
	void operator()(evik_kvrtp *endp) const { evik_kvrtp_destroy(endp); }
};
using endpoint = std::unique_ptr<evik_kvrtp, endpoint_deleter>;

inline evik_sockaddr loopback_addr(int family, uint16_t port = 0)
{
	evik_sockaddr a{};
	if (family == AF_INET6) {
		a.u.sin6.sin6_family = AF_INET6;
		a.u.sin6.sin6_addr = in6addr_loopback;
		a.u.sin6.sin6_port = htons(port);
	} else {
		a.u.sin.sin_family = AF_INET;
		a.u.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		a.u.sin.sin_port = htons(port);
	}
	return a;
}

/* An IPv4 remote that every send fails to reach: without SO_BROADCAST the
 * kernel refuses the broadcast address. */
inline evik_sockaddr broadcast_addr()
{
	evik_sockaddr a{};
	a.u.sin.sin_family = AF_INET;
	a.u.sin.sin_addr.s_addr = htonl(INADDR_BROADCAST);
	a.u.sin.sin_port = htons(5004);
	return a;
}

inline uint16_t local_port(int fd)
{
	evik_sockaddr a{};
	return evik_sock_get_local(fd, &a) == 0 ? evik_sockaddr_port(&a) : 0;
}

/* True while fd is an open descriptor. */
inline bool fd_open(int fd)
{
	return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

inline int udp_socket(int family)
{
	return socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
}

/* Caps the talloc bytes under ctx (0: no cap). talloc keeps its memory limit
 * only for compatibility, but it is the one way to make an allocation under a
 * given context fail. Buffers kept for reuse would pass the cap, so they go
 * back to talloc first. */
inline void cap_talloc(void *ctx, size_t limit)
{
	msgb_trim();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	talloc_set_memlimit(ctx, limit);
#pragma GCC diagnostic pop
}

/* A plain UDP socket bound on loopback at a given port (0: any). */
class plain_socket {
public:
	plain_socket(int family, uint16_t port) : fd_(udp_socket(family))
	{
		evik_sockaddr a = loopback_addr(family, port);
		const socklen_t len = family == AF_INET6 ? sizeof(a.u.sin6) : sizeof(a.u.sin);
		if (fd_ >= 0 && bind(fd_, &a.u.sa, len) != 0) {
			close(fd_);
			fd_ = -1;
		}
		if (fd_ >= 0)
			addr_ = loopback_addr(family, local_port(fd_));
	}
	~plain_socket()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	plain_socket(const plain_socket &) = delete;
	plain_socket &operator=(const plain_socket &) = delete;

	bool ok() const { return fd_ >= 0; }
	int fd() const { return fd_; }
	const evik_sockaddr &addr() const { return addr_; }

	void send_to(const evik_sockaddr &to, const bytes &b) const
	{
		const socklen_t len =
			to.u.sa.sa_family == AF_INET6 ? sizeof(to.u.sin6) : sizeof(to.u.sin);
		ASSERT_EQ(ssize_t(b.size()), sendto(fd_, b.data(), b.size(), 0, &to.u.sa, len));
	}
	/* One datagram, waiting at most timeout_ms of real time; false if none. */
	bool recv(bytes &out, int timeout_ms = 500) const
	{
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, timeout_ms) != 1)
			return false;
		out.resize(65536);
		const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
		out.resize(n < 0 ? 0 : size_t(n));
		return n >= 0;
	}
	/* True when nothing arrives within timeout_ms. */
	bool quiet(int timeout_ms = 20) const
	{
		pollfd p{fd_, POLLIN, 0};
		return poll(&p, 1, timeout_ms) == 0;
	}

private:
	int fd_;
	evik_sockaddr addr_{};
};

/* A plain peer at an RTP port and the RTCP port next to it. */
class plain_peer {
public:
	explicit plain_peer(int family)
	{
		for (int attempt = 0; attempt < 50; attempt++) {
			rtp_ = std::make_unique<plain_socket>(family, 0);
			const uint16_t port = evik_sockaddr_port(&rtp_->addr());
			if (!rtp_->ok() || port == 65535)
				continue;
			rtcp_ = std::make_unique<plain_socket>(family, uint16_t(port + 1));
			if (rtcp_->ok())
				return;
		}
		ADD_FAILURE() << "no free port pair on loopback";
	}

	const plain_socket &rtp() const { return *rtp_; }
	const plain_socket &rtcp() const { return *rtcp_; }
	/* The address to give an endpoint as its remote. */
	const evik_sockaddr &addr() const { return rtp_->addr(); }

private:
	std::unique_ptr<plain_socket> rtp_;
	std::unique_ptr<plain_socket> rtcp_;
};

/* The RTP and RTCP addresses an endpoint's sockets are bound to. */
inline evik_sockaddr rtp_addr_of(const evik_kvrtp *endp, int family)
{
	return loopback_addr(family, local_port(evik_kvrtp_get_rtp_fd(endp)));
}
inline evik_sockaddr rtcp_addr_of(const evik_kvrtp *endp, int family)
{
	return loopback_addr(family, local_port(evik_kvrtp_get_rtcp_fd(endp)));
}

/* The endpoints' sockets, to wait on for readability. */
inline std::vector<pollfd> endpoint_pollfds(std::initializer_list<const evik_kvrtp *> endps)
{
	std::vector<pollfd> fds;
	for (const evik_kvrtp *e : endps)
		for (int fd : {evik_kvrtp_get_rtp_fd(e), evik_kvrtp_get_rtcp_fd(e)})
			if (fd >= 0)
				fds.push_back({fd, POLLIN, 0});
	return fds;
}

/* Runs passes of the event loop until done() holds, at most max_passes, each
 * after a real wait of up to 100 ms for one of the endpoints' sockets to
 * become readable. */
inline bool pump_until(std::initializer_list<const evik_kvrtp *> endps,
		       const std::function<bool()> &done, int max_passes = 20)
{
	std::vector<pollfd> fds = endpoint_pollfds(endps);
	for (int pass = 0; pass < max_passes; pass++) {
		if (done())
			return true;
		poll(fds.data(), fds.size(), 100);
		evik_select_main(0);
	}
	return done();
}

/* Lets the loop take in whatever the kernel holds for the endpoints (used
 * where nothing should change, so there is no condition to wait for). */
inline void pump_idle(std::initializer_list<const evik_kvrtp *> endps)
{
	std::vector<pollfd> fds = endpoint_pollfds(endps);
	for (int pass = 0; pass < 3; pass++) {
		poll(fds.data(), fds.size(), 10);
		evik_select_main(0);
	}
}

/* Big-endian field readers for checking sent bytes. */
inline uint16_t be16_at(const bytes &b, size_t off)
{
	return uint16_t(b.at(off) << 8 | b.at(off + 1));
}
inline uint32_t be32_at(const bytes &b, size_t off)
{
	return uint32_t(b.at(off)) << 24 | uint32_t(b.at(off + 1)) << 16 |
	       uint32_t(b.at(off + 2)) << 8 | uint32_t(b.at(off + 3));
}
inline void put_be16(bytes &b, uint16_t v)
{
	b.push_back(uint8_t(v >> 8));
	b.push_back(uint8_t(v));
}
inline void put_be32(bytes &b, uint32_t v)
{
	for (int shift = 24; shift >= 0; shift -= 8)
		b.push_back(uint8_t(v >> shift));
}

/* An RTP packet with a fixed header and payload. */
inline bytes rtp_packet(uint32_t ssrc, uint16_t seq, uint32_t ts, const bytes &payload = {0xd5},
			uint8_t pt = 8, bool marker = false)
{
	bytes b{0x80, uint8_t((marker ? 0x80 : 0) | pt)};
	put_be16(b, seq);
	put_be32(b, ts);
	put_be32(b, ssrc);
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

struct report_block {
	uint32_t ssrc;
	uint32_t lost_word;
	uint32_t jitter;
	uint32_t lsr = 0;  /* middle 32 bits of the echoed SR's NTP time */
	uint32_t dlsr = 0; /* 1/65536 s since that SR */
};

/* An SR (with NTP seconds and fraction) or, without sender info, an RR, with
 * the given report blocks; the length field is computed unless given. */
inline bytes rtcp_report(bool sr, uint32_t sender_ssrc, const std::vector<report_block> &blocks,
			 uint32_t ntp_sec = 0, uint32_t ntp_fract = 0)
{
	bytes b{uint8_t(0x80 | blocks.size()), uint8_t(sr ? 200 : 201)};
	const size_t words = (8 + (sr ? 20 : 0) + 24 * blocks.size()) / 4 - 1;
	put_be16(b, uint16_t(words));
	put_be32(b, sender_ssrc);
	if (sr) {
		put_be32(b, ntp_sec);
		put_be32(b, ntp_fract);
		put_be32(b, 0x1000); /* RTP timestamp */
		put_be32(b, 10);     /* packets */
		put_be32(b, 1600);   /* octets */
	}
	for (const report_block &rb : blocks) {
		put_be32(b, rb.ssrc);
		put_be32(b, rb.lost_word);
		put_be32(b, 0x10064); /* extended highest sequence number */
		put_be32(b, rb.jitter);
		put_be32(b, rb.lsr);
		put_be32(b, rb.dlsr);
	}
	return b;
}

/* The common fixture: a talloc root every test must leave empty, the
 * simulated clocks, and a settings record for jitter buffers. Received
 * buffers live under the message-buffer context, not under the endpoint, so
 * that context must be empty again at the end too. */
class KvrtpTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		msgb_ctx_ = msgb_talloc_ctx_init(root_, 0);
		ASSERT_NE(nullptr, msgb_ctx_);
		cfg_ = evik_kvjit_config_alloc(root_);
		ASSERT_NE(nullptr, cfg_);
	}
	void TearDown() override
	{
		evik_kvjit_config_free(cfg_);
		EXPECT_EQ(1u, talloc_total_blocks(msgb_ctx_))
			<< "a received buffer outlived the test";
		talloc_free(msgb_ctx_);
	}

	/* An endpoint at 8 kHz with 20 ms quanta, bound on loopback with
	 * kernel-chosen ports, optionally with RTCP and a jitter buffer. */
	endpoint bound(int family, bool with_rtcp = true, bool with_kvjit = true)
	{
		endpoint e(evik_kvrtp_create(root_, 8, 20, false, with_kvjit ? cfg_ : nullptr));
		EXPECT_NE(nullptr, e);
		if (e == nullptr)
			return e;
		const evik_sockaddr local = loopback_addr(family);
		/* The kernel's port may have no free neighbour; try another. */
		int rc = -EADDRINUSE;
		for (int attempt = 0; attempt < 20 && rc == -EADDRINUSE; attempt++)
			rc = evik_kvrtp_bind_local(e.get(), &local, with_rtcp);
		EXPECT_EQ(0, rc);
		return e;
	}

	evik_test::talloc_root root_;
	evik_test::sim_clock clock_;
	evik_kvjit_config *cfg_ = nullptr;
	void *msgb_ctx_ = nullptr;
};

} // namespace kvrtp_test
