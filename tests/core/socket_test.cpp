/* Socket helpers on real loopback sockets: binding with kernel-chosen ports
 * for IPv4 and IPv6, refusals that leave nothing open, DSCP and priority as
 * the kernel reports them back, and address comparison and text forms. */
#include <evikworks/core/socket.h>

#include "support/loopback.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

namespace {

using evik_test::loopback_socket;

evik_sockaddr addr(const char *text)
{
	evik_sockaddr a{};
	EXPECT_EQ(0, evik_sockaddr_from_str(&a, text)) << text;
	return a;
}

std::string str(const evik_sockaddr &a)
{
	char buf[64];
	evik_sockaddr_to_str(buf, sizeof(buf), &a);
	return buf;
}

/* The number the next descriptor gets: unchanged across a call means the call
 * left nothing open. */
int next_fd()
{
	const int fd = dup(0);
	close(fd);
	return fd;
}

int int_opt(int fd, int level, int name)
{
	int val = -1;
	socklen_t len = sizeof(val);
	EXPECT_EQ(0, getsockopt(fd, level, name, &val, &len));
	return val;
}

constexpr unsigned bind_nonblock = EVIK_SOCK_F_BIND | EVIK_SOCK_F_NONBLOCK;

class fd_guard {
public:
	explicit fd_guard(int fd) : fd_(fd) {}
	~fd_guard()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	fd_guard(const fd_guard &) = delete;
	fd_guard &operator=(const fd_guard &) = delete;
	int get() const { return fd_; }

private:
	int fd_;
};

struct family_case {
	const char *what;
	int family;
	const char *any_port; /* the loopback address with port 0 */
};

const std::array families{
	family_case{"IPv4", AF_INET, "127.0.0.1:0"},
	family_case{"IPv6", AF_INET6, "[::1]:0"},
};

/* Bind with flags 6 gives a non-blocking, close-on-exec socket on a port the
 * kernel picks, which receives; a second bind to that port fails with
 * EADDRINUSE and leaves no descriptor behind. */
TEST(SockInit, BindsOnLoopbackAndRefusesAPortInUse)
{
	for (const family_case &c : families) {
		SCOPED_TRACE(c.what);
		const evik_sockaddr local = addr(c.any_port);
		fd_guard fd(evik_sock_init_osa(SOCK_DGRAM, IPPROTO_UDP, &local, nullptr,
					       bind_nonblock));
		ASSERT_GE(fd.get(), 0);
		EXPECT_NE(0, fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
		EXPECT_NE(0, fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
		EXPECT_EQ(0, int_opt(fd.get(), SOL_SOCKET, SO_REUSEADDR));
		if (c.family == AF_INET6) {
			EXPECT_EQ(1, int_opt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY));
		}

		evik_sockaddr bound{};
		ASSERT_EQ(0, evik_sock_get_local(fd.get(), &bound));
		EXPECT_EQ(c.family, bound.u.sa.sa_family);
		EXPECT_NE(0, evik_sockaddr_port(&bound));

		loopback_socket peer(c.family);
		ASSERT_EQ(3, peer.send_to(bound, "abc", 3));
		pollfd p{fd.get(), POLLIN, 0};
		ASSERT_EQ(1, poll(&p, 1, 1000));
		char buf[8];
		evik_sockaddr from{};
		socklen_t flen = sizeof(from.u.sas);
		EXPECT_EQ(3, recvfrom(fd.get(), buf, sizeof(buf), 0, &from.u.sa, &flen));
		EXPECT_EQ(0, evik_sockaddr_cmp(&from, &peer.addr()));

		const int before = next_fd();
		EXPECT_EQ(-EADDRINUSE, evik_sock_init_osa(SOCK_DGRAM, IPPROTO_UDP, &bound, nullptr,
							  bind_nonblock));
		EXPECT_EQ(before, next_fd());
	}
}

/* Without the non-blocking flag the socket blocks; with connect alone the
 * family comes from the remote address and plain send() reaches the peer. */
TEST(SockInit, ConnectsToTheRemote)
{
	for (const family_case &c : families) {
		SCOPED_TRACE(c.what);
		loopback_socket peer(c.family);
		fd_guard fd(evik_sock_init_osa(SOCK_DGRAM, IPPROTO_UDP, nullptr, &peer.addr(),
					       EVIK_SOCK_F_CONNECT));
		ASSERT_GE(fd.get(), 0);
		EXPECT_EQ(0, fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
		ASSERT_EQ(4, send(fd.get(), "ping", 4, 0));
		std::vector<uint8_t> got;
		evik_sockaddr from{};
		ASSERT_TRUE(peer.recv(got, 1000, &from));
		EXPECT_EQ((std::vector<uint8_t>{'p', 'i', 'n', 'g'}), got);

		evik_sockaddr local{};
		ASSERT_EQ(0, evik_sock_get_local(fd.get(), &local));
		EXPECT_EQ(0, evik_sockaddr_cmp(&local, &from));
	}
}

TEST(SockInit, RefusesBadCallsWithNothingOpened)
{
	evik_sockaddr unix_addr{};
	unix_addr.u.sa.sa_family = AF_UNIX;
	const evik_sockaddr v4 = addr("127.0.0.1:0");
	const evik_sockaddr v6 = addr("[::1]:0");

	struct bad_case {
		const char *what;
		const evik_sockaddr *local;
		const evik_sockaddr *remote;
		unsigned flags;
		int result;
	};
	const std::array cases{
		bad_case{"no address at all", nullptr, nullptr, 0, -EINVAL},
		bad_case{"bind without a local address", nullptr, &v4, EVIK_SOCK_F_BIND, -EINVAL},
		bad_case{"connect without a remote", &v4, nullptr, EVIK_SOCK_F_CONNECT, -EINVAL},
		bad_case{"unknown flag", &v4, nullptr, 8 | EVIK_SOCK_F_BIND, -EINVAL},
		bad_case{"families differ", &v4, &v6, 7, -EINVAL},
		bad_case{"unsupported family", &unix_addr, nullptr, bind_nonblock, -EAFNOSUPPORT},
	};
	for (const bad_case &c : cases) {
		SCOPED_TRACE(c.what);
		const int before = next_fd();
		EXPECT_EQ(c.result,
			  evik_sock_init_osa(SOCK_DGRAM, IPPROTO_UDP, c.local, c.remote, c.flags));
		EXPECT_EQ(before, next_fd());
	}

	/* A failing connect closes the socket it opened. */
	const evik_sockaddr port_zero_remote = addr("0.0.0.0:0");
	const int before = next_fd();
	EXPECT_GT(0, evik_sock_init_osa(SOCK_STREAM, IPPROTO_TCP, nullptr, &port_zero_remote,
					EVIK_SOCK_F_CONNECT));
	EXPECT_EQ(before, next_fd());
}

/* The DSCP lands in the upper six bits of the TOS or traffic class that the
 * kernel reports, the two ECN bits stay as they were, and 64 is refused
 * without a change. */
TEST(SockOptions, DscpAndPriorityReadBack)
{
	struct opt_case {
		const char *what;
		int family;
		int level;
		int name;
	};
	const std::array cases{
		opt_case{"IPv4 TOS", AF_INET, IPPROTO_IP, IP_TOS},
		opt_case{"IPv6 traffic class", AF_INET6, IPPROTO_IPV6, IPV6_TCLASS},
	};
	for (const opt_case &c : cases) {
		SCOPED_TRACE(c.what);
		loopback_socket s(c.family);
		ASSERT_GE(s.fd(), 0);
		const int ecn = 0x02;
		ASSERT_EQ(0, setsockopt(s.fd(), c.level, c.name, &ecn, sizeof(ecn)));

		EXPECT_EQ(0, evik_sock_set_dscp(s.fd(), 46));
		EXPECT_EQ(46 << 2 | ecn, int_opt(s.fd(), c.level, c.name));
		EXPECT_EQ(0, evik_sock_set_dscp(s.fd(), 63));
		EXPECT_EQ(0xfc | ecn, int_opt(s.fd(), c.level, c.name));
		EXPECT_EQ(-EINVAL, evik_sock_set_dscp(s.fd(), 64));
		EXPECT_EQ(-EINVAL, evik_sock_set_dscp(s.fd(), 255));
		EXPECT_EQ(0xfc | ecn, int_opt(s.fd(), c.level, c.name));
		EXPECT_EQ(0, evik_sock_set_dscp(s.fd(), 0));
		EXPECT_EQ(ecn, int_opt(s.fd(), c.level, c.name));

		EXPECT_EQ(0, evik_sock_set_priority(s.fd(), 5));
		EXPECT_EQ(5, int_opt(s.fd(), SOL_SOCKET, SO_PRIORITY));
		EXPECT_EQ(0, evik_sock_set_priority(s.fd(), 0));
		EXPECT_EQ(0, int_opt(s.fd(), SOL_SOCKET, SO_PRIORITY));
	}

	int pipe_fds[2];
	ASSERT_EQ(0, pipe(pipe_fds));
	EXPECT_EQ(-ENOTSOCK, evik_sock_set_dscp(pipe_fds[0], 10));
	EXPECT_EQ(-ENOTSOCK, evik_sock_set_priority(pipe_fds[0], 1));
	close(pipe_fds[0]);
	close(pipe_fds[1]);
	EXPECT_EQ(-EBADF, evik_sock_set_dscp(-1, 10));
}

/* Equal means same family, address and port; anything else differs, in
 * the order of family, then the address's bytes as sent, then the port. */
TEST(SockaddrCmp, ComparesFamilyAddressAndPort)
{
	struct cmp_case {
		const char *what;
		const char *a;
		const char *b;
		int order; /* of a against b */
	};
	const std::array cases{
		cmp_case{"same IPv4", "10.1.2.3:5004", "10.1.2.3:5004", 0},
		cmp_case{"IPv4 port differs", "10.1.2.3:5004", "10.1.2.3:5005", -1},
		cmp_case{"IPv4 port, high byte", "10.1.2.3:256", "10.1.2.3:255", 1},
		cmp_case{"IPv4 address differs", "10.1.2.3:5004", "10.1.2.4:5004", -1},
		cmp_case{"IPv4 first byte first", "10.1.2.3:5004", "9.200.255.255:5004", 1},
		cmp_case{"same IPv6", "[2001:db8::1]:5004", "[2001:db8::1]:5004", 0},
		cmp_case{"IPv6 port differs", "[2001:db8::1]:5004", "[2001:db8::1]:4", 1},
		cmp_case{"IPv6 last byte differs", "[2001:db8::1]:5004", "[2001:db8::2]:5004", -1},
		cmp_case{"IPv6 later half, high byte", "[2001:db8::100]:5004",
			 "[2001:db8::ff]:5004", 1},
		cmp_case{"IPv6 first byte differs", "[2001:db8::1]:5004", "[3001:db8::1]:5004", -1},
		cmp_case{"IPv6 first half decides", "[2001:db8:0:1::]:5004",
			 "[2001:db8::ffff:ffff:ffff:ffff]:5004", 1},
		cmp_case{"families differ", "127.0.0.1:5004", "[::1]:5004", -1},
		cmp_case{"IPv4-mapped is another family", "127.0.0.1:5004",
			 "[::ffff:127.0.0.1]:5004", -1},
	};
	const auto sign = [](int v) { return (v > 0) - (v < 0); };
	for (const cmp_case &c : cases) {
		SCOPED_TRACE(c.what);
		const evik_sockaddr a = addr(c.a);
		const evik_sockaddr b = addr(c.b);
		EXPECT_EQ(c.order, sign(evik_sockaddr_cmp(&a, &b)));
		EXPECT_EQ(-c.order, sign(evik_sockaddr_cmp(&b, &a)));
	}

	/* Bytes beyond the address form (what a recvfrom() left there) do not count. */
	evik_sockaddr a = addr("192.0.2.1:99");
	evik_sockaddr b = a;
	b.u.sin.sin_zero[3] = 0x55;
	EXPECT_EQ(0, evik_sockaddr_cmp(&a, &b));
}

TEST(SockaddrText, ParsesOnlyNumericAddressesWithAPort)
{
	struct good_case {
		const char *text;
		int family;
		uint16_t port;
	};
	const std::array good{
		good_case{"127.0.0.1:5004", AF_INET, 5004},
		good_case{"0.0.0.0:0", AF_INET, 0},
		good_case{"255.255.255.255:65535", AF_INET, 65535},
		good_case{"[::1]:5004", AF_INET6, 5004},
		good_case{"[::]:65535", AF_INET6, 65535},
		good_case{"[2001:db8::a:b]:1", AF_INET6, 1},
	};
	for (const good_case &c : good) {
		SCOPED_TRACE(c.text);
		evik_sockaddr a{};
		ASSERT_EQ(0, evik_sockaddr_from_str(&a, c.text));
		EXPECT_EQ(c.family, a.u.sa.sa_family);
		EXPECT_EQ(c.port, evik_sockaddr_port(&a));
		EXPECT_EQ(c.text, str(a));
	}

	const std::array bad{
		"",
		"127.0.0.1",
		"127.0.0.1:",
		"127.0.0.1:65536",
		"127.0.0.1:99999999999",
		"127.0.0.1:-1",
		"127.0.0.1:+5",
		"127.0.0.1:5x",
		"127.0.0.1:5 ",
		" 127.0.0.1:5",
		"1.2.3:5",
		"256.1.1.1:5",
		"localhost:5",
		"::1:5",
		"[::1]5",
		"[::1]:",
		"[::1",
		"[1.2.3.4]:5",
		"[::1]:70000",
	};
	for (const char *text : bad) {
		SCOPED_TRACE(text);
		evik_sockaddr a = addr("10.9.8.7:6");
		EXPECT_EQ(-EINVAL, evik_sockaddr_from_str(&a, text));
		EXPECT_EQ("10.9.8.7:6", str(a));
	}

	/* The text form follows snprintf: the length it needed, cut to fit. */
	const evik_sockaddr a = addr("[2001:db8::1]:5004");
	char small[8];
	EXPECT_EQ(int(strlen("[2001:db8::1]:5004")),
		  evik_sockaddr_to_str(small, sizeof(small), &a));
	EXPECT_STREQ("[2001:d", small);
}

} // namespace
