/* The endpoint's life and its sockets: creation, binding, descriptors handed
 * in, what each failed attachment closes or leaves open, the remote address,
 * socket options and destruction. */
#include "netif/kvrtp_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace kvrtp_test {
namespace {

using EndpointCreate = KvrtpTest;

/* The timing constants follow the clock rate and quantum; 0 for either would
 * divide by zero and gives no endpoint. */
TEST_F(EndpointCreate, DerivesTimingAndRefusesZeroRates)
{
	struct row {
		const char *what;
		uint16_t clock_khz, quantum_ms;
		uint32_t ts_quantum, ts_units_per_sec, ns_to_ts_units;
	};
	constexpr std::array rows{
		row{"8 kHz, 20 ms", 8, 20, 160, 8000, 125000},
		row{"48 kHz truncates the unit", 48, 20, 960, 48000, 20833},
		row{"16 kHz, 30 ms", 16, 30, 480, 16000, 62500},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		endpoint e(evik_kvrtp_create(root_, r.clock_khz, r.quantum_ms, false, cfg_));
		ASSERT_NE(nullptr, e);
		EXPECT_STREQ("struct evik_kvrtp", talloc_get_name(e.get()));
		EXPECT_EQ(r.ts_quantum, e->ts_quantum);
		EXPECT_EQ(r.ts_units_per_sec, e->ts_units_per_sec);
		EXPECT_EQ(r.ns_to_ts_units, e->ns_to_ts_units);
		EXPECT_EQ(0, e->tx.seq);
		EXPECT_EQ(0u, e->tx.ts_add);
		EXPECT_EQ(-1, evik_kvrtp_get_rtp_fd(e.get()));
		EXPECT_EQ(-1, evik_kvrtp_get_rtcp_fd(e.get()));
		EXPECT_NE(nullptr, evik_kvrtp_get_kvjit(e.get()));
	}
	EXPECT_EQ(nullptr, evik_kvrtp_create(root_, 0, 20, false, cfg_));
	EXPECT_EQ(nullptr, evik_kvrtp_create(root_, 8, 0, false, nullptr));
	evik_kvjit_config broken = *cfg_;
	broken.bd_start = 0; /* a record the jitter buffer refuses */
	EXPECT_EQ(nullptr, evik_kvrtp_create(root_, 8, 20, false, &broken));

	endpoint bare(evik_kvrtp_create(root_, 8, 20, true, nullptr));
	ASSERT_NE(nullptr, bare);
	EXPECT_EQ(nullptr, evik_kvrtp_get_kvjit(bare.get()));
	evik_kvrtp_destroy(nullptr);
}

using EndpointBind = KvrtpTest;

/* With port 0 the kernel picks the RTP port and RTCP goes right next to it,
 * not to port 1. */
TEST_F(EndpointBind, KernelChosenPortPutsRtcpNextToRtp)
{
	for (int family : {AF_INET, AF_INET6}) {
		SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
		endpoint e = bound(family);
		const uint16_t rtp_port = local_port(evik_kvrtp_get_rtp_fd(e.get()));
		EXPECT_NE(0, rtp_port);
		EXPECT_EQ(uint16_t(rtp_port + 1), local_port(evik_kvrtp_get_rtcp_fd(e.get())));

		endpoint rtp_only = bound(family, false);
		EXPECT_GE(evik_kvrtp_get_rtp_fd(rtp_only.get()), 0);
		EXPECT_EQ(-1, evik_kvrtp_get_rtcp_fd(rtp_only.get()));
	}
}

TEST_F(EndpointBind, GivenPortBindsThePair)
{
	/* Find a free pair, release it, and let the endpoint take it. */
	uint16_t port = 0;
	{
		plain_peer probe(AF_INET);
		port = evik_sockaddr_port(&probe.addr());
	}
	endpoint e(evik_kvrtp_create(root_, 8, 20, false, nullptr));
	const evik_sockaddr local = loopback_addr(AF_INET, port);
	ASSERT_EQ(0, evik_kvrtp_bind_local(e.get(), &local, true));
	EXPECT_EQ(port, local_port(evik_kvrtp_get_rtp_fd(e.get())));
	EXPECT_EQ(port + 1, local_port(evik_kvrtp_get_rtcp_fd(e.get())));
}

/* A family other than IPv4 and IPv6 opens nothing; a second attachment is
 * refused and the sockets already attached stay in service. */
TEST_F(EndpointBind, RefusesOtherFamiliesAndASecondAttachment)
{
	endpoint e(evik_kvrtp_create(root_, 8, 20, false, nullptr));
	evik_sockaddr unix_addr{};
	unix_addr.u.sa.sa_family = AF_UNIX;
	EXPECT_EQ(-EAFNOSUPPORT, evik_kvrtp_bind_local(e.get(), &unix_addr, true));
	EXPECT_EQ(-1, evik_kvrtp_get_rtp_fd(e.get()));

	const evik_sockaddr local = loopback_addr(AF_INET);
	ASSERT_EQ(0, evik_kvrtp_bind_local(e.get(), &local, false));
	const int rtp_fd = evik_kvrtp_get_rtp_fd(e.get());
	EXPECT_EQ(-EBUSY, evik_kvrtp_bind_local(e.get(), &local, true));
	EXPECT_EQ(rtp_fd, evik_kvrtp_get_rtp_fd(e.get()));
	EXPECT_EQ(-1, evik_kvrtp_get_rtcp_fd(e.get()));

	plain_peer peer(AF_INET);
	ASSERT_EQ(0, evik_kvrtp_set_remote(e.get(), &peer.addr()));
	const uint8_t payload[] = {1, 2, 3};
	ASSERT_EQ(0, evik_kvrtp_tx_quantum(e.get(), payload, 3, 8, false, false, false));
	bytes got;
	ASSERT_TRUE(peer.rtp().recv(got));
	EXPECT_EQ(15u, got.size());
}

using EndpointSupplyFds = KvrtpTest;

/* Each way an attachment can fail, with what it must close and what it must
 * leave. The RTP I/O object and the RTCP one are starved of memory through a
 * talloc limit on the endpoint; a registration fails on a descriptor the event
 * loop cannot watch (a directory). */
TEST_F(EndpointSupplyFds, EachFailureClosesExactlyWhatItWasGiven)
{
	/* The smallest talloc limit above a fresh endpoint's size under which an
	 * RTP-only attachment succeeds: it leaves no room for a second I/O object. */
	size_t rtp_only_extra = 0;
	for (;; rtp_only_extra += 8) {
		ASSERT_LT(rtp_only_extra, 65536u) << "the RTP attachment never fits";
		endpoint probe(evik_kvrtp_create(root_, 8, 20, false, nullptr));
		cap_talloc(probe.get(), talloc_total_size(probe.get()) + rtp_only_extra);
		if (evik_kvrtp_supply_fds(probe.get(), udp_socket(AF_INET), -1) == 0)
			break;
	}

	enum class fault { no_rtp_iofd, rtp_register, no_rtcp_iofd, rtcp_register };
	struct row {
		const char *what;
		fault f;
		int result; /* 0: the registration's own error, any negative */
	};
	constexpr std::array rows{
		row{"RTP I/O object cannot be created", fault::no_rtp_iofd, -EIO},
		row{"RTP registration fails", fault::rtp_register, 0},
		row{"RTCP I/O object cannot be created", fault::no_rtcp_iofd, -EIO},
		row{"RTCP registration fails", fault::rtcp_register, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		endpoint e(evik_kvrtp_create(root_, 8, 20, false, nullptr));
		const int rtp_fd =
			r.f == fault::rtp_register ? open(".", O_RDONLY) : udp_socket(AF_INET);
		const int rtcp_fd =
			r.f == fault::rtcp_register ? open(".", O_RDONLY) : udp_socket(AF_INET);
		ASSERT_GE(rtp_fd, 0);
		ASSERT_GE(rtcp_fd, 0);
		const size_t base = talloc_total_size(e.get());
		if (r.f == fault::no_rtp_iofd)
			cap_talloc(e.get(), base);
		if (r.f == fault::no_rtcp_iofd)
			cap_talloc(e.get(), base + rtp_only_extra);

		const int rc = evik_kvrtp_supply_fds(e.get(), rtp_fd, rtcp_fd);
		if (r.result != 0)
			EXPECT_EQ(r.result, rc);
		else
			EXPECT_LT(rc, 0);
		EXPECT_FALSE(fd_open(rtp_fd));
		EXPECT_FALSE(fd_open(rtcp_fd));
		EXPECT_EQ(nullptr, e->iofd_rtp);
		EXPECT_EQ(nullptr, e->iofd_rtcp);
		EXPECT_EQ(base, talloc_total_size(e.get())) << "a failed attachment left memory";

		/* Nothing is left behind, so the attachment can be retried. */
		cap_talloc(e.get(), 0);
		const int good_rtp = udp_socket(AF_INET), good_rtcp = udp_socket(AF_INET);
		EXPECT_EQ(0, evik_kvrtp_supply_fds(e.get(), good_rtp, good_rtcp));
		EXPECT_EQ(good_rtp, evik_kvrtp_get_rtp_fd(e.get()));
		EXPECT_EQ(good_rtcp, evik_kvrtp_get_rtcp_fd(e.get()));
	}
}

/* A second attachment closes what it was handed, but never the endpoint's own
 * sockets when those are handed in again; destruction closes them. */
TEST_F(EndpointSupplyFds, BusyClosesNewDescriptorsAndKeepsOwnOnes)
{
	endpoint e(evik_kvrtp_create(root_, 8, 20, false, nullptr));
	const int rtp_fd = udp_socket(AF_INET), rtcp_fd = udp_socket(AF_INET);
	ASSERT_EQ(0, evik_kvrtp_supply_fds(e.get(), rtp_fd, rtcp_fd));

	const int other_rtp = udp_socket(AF_INET), other_rtcp = udp_socket(AF_INET);
	EXPECT_EQ(-EBUSY, evik_kvrtp_supply_fds(e.get(), other_rtp, other_rtcp));
	EXPECT_FALSE(fd_open(other_rtp));
	EXPECT_FALSE(fd_open(other_rtcp));

	EXPECT_EQ(-EBUSY, evik_kvrtp_supply_fds(e.get(), rtp_fd, rtcp_fd));
	EXPECT_TRUE(fd_open(rtp_fd));
	EXPECT_TRUE(fd_open(rtcp_fd));
	EXPECT_EQ(-EBUSY, evik_kvrtp_supply_fds(e.get(), rtcp_fd, -1));
	EXPECT_TRUE(fd_open(rtcp_fd));
	EXPECT_EQ(rtp_fd, evik_kvrtp_get_rtp_fd(e.get()));

	/* One socket offered as both is closed once and attaches nothing. */
	endpoint fresh(evik_kvrtp_create(root_, 8, 20, false, nullptr));
	const int both = udp_socket(AF_INET);
	EXPECT_EQ(-EINVAL, evik_kvrtp_supply_fds(fresh.get(), both, both));
	EXPECT_FALSE(fd_open(both));
	EXPECT_EQ(-1, evik_kvrtp_get_rtp_fd(fresh.get()));

	e.reset();
	EXPECT_FALSE(fd_open(rtp_fd));
	EXPECT_FALSE(fd_open(rtcp_fd));
}

using EndpointRemote = KvrtpTest;

TEST_F(EndpointRemote, RtcpPortFollowsAndOtherFamiliesKeepTheOldRemote)
{
	endpoint e(evik_kvrtp_create(root_, 8, 20, false, nullptr));
	evik_sockaddr v6 = loopback_addr(AF_INET6, 65535);
	ASSERT_EQ(0, evik_kvrtp_set_remote(e.get(), &v6));
	EXPECT_TRUE(e->remote_set);
	EXPECT_EQ(65535, evik_sockaddr_port(&e->rtp_remote));
	EXPECT_EQ(0, evik_sockaddr_port(&e->rtcp_remote));
	EXPECT_EQ(AF_INET6, e->rtcp_remote.u.sa.sa_family);

	const evik_sockaddr v4 = loopback_addr(AF_INET, 5004);
	ASSERT_EQ(0, evik_kvrtp_set_remote(e.get(), &v4));
	EXPECT_EQ(0, evik_sockaddr_cmp(&v4, &e->rtp_remote));
	const evik_sockaddr v4_rtcp = loopback_addr(AF_INET, 5005);
	EXPECT_EQ(0, evik_sockaddr_cmp(&v4_rtcp, &e->rtcp_remote));

	evik_sockaddr unix_addr{};
	unix_addr.u.sa.sa_family = AF_UNIX;
	EXPECT_EQ(-EAFNOSUPPORT, evik_kvrtp_set_remote(e.get(), &unix_addr));
	EXPECT_EQ(0, evik_sockaddr_cmp(&v4, &e->rtp_remote));
	EXPECT_EQ(0, evik_sockaddr_cmp(&v4_rtcp, &e->rtcp_remote));

	endpoint never(evik_kvrtp_create(root_, 8, 20, false, nullptr));
	EXPECT_EQ(-EAFNOSUPPORT, evik_kvrtp_set_remote(never.get(), &unix_addr));
	EXPECT_FALSE(never->remote_set);
}

/* An IPv6 socket bound to the wildcard address, dual-stack or IPv6-only. */
int wildcard_v6_socket(bool v6only)
{
	const int fd = udp_socket(AF_INET6);
	const int on = v6only ? 1 : 0;
	sockaddr_in6 any{};
	any.sin6_family = AF_INET6;
	any.sin6_addr = in6addr_any;
	if (fd < 0 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0 ||
	    bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof(any)) != 0)
		ADD_FAILURE() << "no wildcard IPv6 socket";
	return fd;
}

evik_sockaddr v4_mapped(uint16_t port)
{
	evik_sockaddr a = loopback_addr(AF_INET6, port);
	inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.u.sin6.sin6_addr);
	return a;
}

/* A remote that the attached socket cannot send to is refused when it is set
 * (the old remote stays), instead of failing every send later; set before
 * the sockets, it makes their attachment fail with nothing left open. */
TEST_F(EndpointRemote, FamilyTheSocketCannotReachIsRefused)
{
	struct row {
		const char *what;
		int socket_family; /* AF_UNSPEC: a wildcard IPv6 socket */
		bool v6only;
		evik_sockaddr remote;
		int result;
	};
	const std::array rows{
		row{"IPv6 remote, IPv4 socket", AF_INET, false, loopback_addr(AF_INET6, 5004),
		    -EAFNOSUPPORT},
		row{"IPv4 remote, IPv6 socket", AF_INET6, false, loopback_addr(AF_INET, 5004),
		    -EAFNOSUPPORT},
		row{"IPv4-mapped remote, IPv6-only socket", AF_UNSPEC, true, v4_mapped(5004),
		    -EAFNOSUPPORT},
		row{"IPv4-mapped remote, dual-stack socket", AF_UNSPEC, false, v4_mapped(5004), 0},
		row{"IPv6 remote, IPv6-only socket", AF_UNSPEC, true, loopback_addr(AF_INET6, 5004),
		    0},
		row{"IPv4 remote, IPv4 socket", AF_INET, false, loopback_addr(AF_INET, 5004), 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		endpoint e(evik_kvrtp_create(root_, 8, 20, false, nullptr));
		if (r.socket_family == AF_UNSPEC) {
			ASSERT_EQ(0,
				  evik_kvrtp_supply_fds(e.get(), wildcard_v6_socket(r.v6only), -1));
		} else {
			const evik_sockaddr local = loopback_addr(r.socket_family);
			ASSERT_EQ(0, evik_kvrtp_bind_local(e.get(), &local, false));
		}
		EXPECT_EQ(r.result, evik_kvrtp_set_remote(e.get(), &r.remote));
		EXPECT_EQ(r.result == 0, e->remote_set);

		/* The same remote given first makes the attachment fail instead. */
		endpoint first(evik_kvrtp_create(root_, 8, 20, false, nullptr));
		ASSERT_EQ(0, evik_kvrtp_set_remote(first.get(), &r.remote));
		int fd = -1;
		if (r.socket_family == AF_UNSPEC) {
			fd = wildcard_v6_socket(r.v6only);
			EXPECT_EQ(r.result, evik_kvrtp_supply_fds(first.get(), fd, -1));
		} else {
			const evik_sockaddr local = loopback_addr(r.socket_family);
			EXPECT_EQ(r.result, evik_kvrtp_bind_local(first.get(), &local, false));
			fd = evik_kvrtp_get_rtp_fd(first.get());
		}
		EXPECT_EQ(r.result == 0, evik_kvrtp_get_rtp_fd(first.get()) >= 0);
		if (r.result != 0 && fd >= 0) {
			EXPECT_FALSE(fd_open(fd));
		}
	}

	/* A refused remote leaves the one set before. */
	endpoint e = bound(AF_INET);
	const evik_sockaddr v4 = loopback_addr(AF_INET, 5004);
	ASSERT_EQ(0, evik_kvrtp_set_remote(e.get(), &v4));
	const evik_sockaddr v6 = loopback_addr(AF_INET6, 6004);
	EXPECT_EQ(-EAFNOSUPPORT, evik_kvrtp_set_remote(e.get(), &v6));
	EXPECT_EQ(0, evik_sockaddr_cmp(&v4, &e->rtp_remote));
}

using EndpointSocketOptions = KvrtpTest;

int int_sockopt(int fd, int level, int name)
{
	int v = -1;
	socklen_t len = sizeof(v);
	EXPECT_EQ(0, getsockopt(fd, level, name, &v, &len));
	return v;
}

/* DSCP lands in the TOS byte (IPv4) or traffic class (IPv6) of both sockets,
 * the priority in SO_PRIORITY; an RTP-only endpoint sets its one socket. */
TEST_F(EndpointSocketOptions, ReadBackFromBothSockets)
{
	for (int family : {AF_INET, AF_INET6}) {
		SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
		const int level = family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
		const int name = family == AF_INET ? IP_TOS : IPV6_TCLASS;
		for (bool with_rtcp : {true, false}) {
			endpoint e = bound(family, with_rtcp, false);
			EXPECT_EQ(0, evik_kvrtp_set_dscp(e.get(), 46));
			EXPECT_EQ(0, evik_kvrtp_set_socket_prio(e.get(), 5));
			for (int fd :
			     {evik_kvrtp_get_rtp_fd(e.get()), evik_kvrtp_get_rtcp_fd(e.get())}) {
				if (fd < 0)
					continue;
				EXPECT_EQ(46 << 2, int_sockopt(fd, level, name) & 0xfc);
				EXPECT_EQ(5, int_sockopt(fd, SOL_SOCKET, SO_PRIORITY));
			}
			EXPECT_EQ(-EINVAL, evik_kvrtp_set_dscp(e.get(), 64));
		}
	}
}

using EndpointDeathTest = KvrtpTest;

TEST_F(EndpointDeathTest, SocketOptionsNeedSockets)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	endpoint e(evik_kvrtp_create(root_, 8, 20, false, nullptr));
	EXPECT_DEATH(evik_kvrtp_set_dscp(e.get(), 10), "Assert failed endp->iofd_rtp kvrtp:[0-9]+");
	EXPECT_DEATH(evik_kvrtp_set_socket_prio(e.get(), 1),
		     "Assert failed endp->iofd_rtp kvrtp:[0-9]+");
}

} // namespace
} // namespace kvrtp_test
