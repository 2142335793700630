/* UDP socket helpers for IPv4 and IPv6. Descriptors are opened close-on-exec;
 * an address in use is reported, never taken over (no SO_REUSEADDR), and an
 * IPv6 socket serves IPv6 only, so that binding "::" does not also claim the
 * IPv4 port. */
#include <evikworks/core/socket.h>

#include "core/socket_internal.hpp"

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned int known_flags = EVIK_SOCK_F_CONNECT | EVIK_SOCK_F_BIND | EVIK_SOCK_F_NONBLOCK;
constexpr uint8_t dscp_max = 63;
constexpr int ecn_mask = 0x03;

int fail_close(int fd)
{
	const int err = errno;
	close(fd);
	return -err;
}

int sock_family(int fd, int &family)
{
	evik_sockaddr local{};
	socklen_t len = sizeof(local.u.sas);

	if (getsockname(fd, &local.u.sa, &len) < 0)
		return -errno;
	family = local.u.sa.sa_family;
	return 0;
}

/* Replaces the six DSCP bits of an IP_TOS or IPV6_TCLASS value, keeping ECN. */
int set_dscp_opt(int fd, int level, int name, uint8_t dscp)
{
	int val = 0;
	socklen_t len = sizeof(val);

	if (getsockopt(fd, level, name, &val, &len) < 0)
		return -errno;
	val = (dscp << 2) | (val & ecn_mask);
	if (setsockopt(fd, level, name, &val, sizeof(val)) < 0)
		return -errno;
	return 0;
}

/* Compares two values of the same type byte-wise; -1, 0 or 1. */
int cmp_bytes(const void *a, const void *b, size_t n)
{
	const int c = memcmp(a, b, n);
	return (c > 0) - (c < 0);
}

template <typename T> int cmp_int(T a, T b)
{
	return (a > b) - (a < b);
}

/* Bytes in network order, read as one number: comparing the numbers
 * compares the bytes as memcmp() would, without a library call for every
 * received datagram's source. */
uint64_t be64_at(const uint8_t *p)
{
	uint64_t v;
	memcpy(&v, p, sizeof(v));
	return be64toh(v);
}

int cmp_in6(const in6_addr &a, const in6_addr &b)
{
	const int c = cmp_int(be64_at(a.s6_addr), be64_at(b.s6_addr));
	return c != 0 ? c : cmp_int(be64_at(a.s6_addr + 8), be64_at(b.s6_addr + 8));
}

/* A port of one to five digits, 0..65535. */
bool parse_port(const char *s, uint16_t &port)
{
	unsigned v = 0;
	size_t n = 0;

	for (; s[n] != '\0'; n++) {
		if (s[n] < '0' || s[n] > '9' || n == 5)
			return false;
		v = v * 10 + unsigned(s[n] - '0');
	}
	if (n == 0 || v > 65535)
		return false;
	port = uint16_t(v);
	return true;
}

} // namespace

socklen_t evik_core::sockaddr_len(const struct evik_sockaddr *addr)
{
	switch (addr->u.sa.sa_family) {
	case AF_INET:
		return sizeof(addr->u.sin);
	case AF_INET6:
		return sizeof(addr->u.sin6);
	default:
		return 0;
	}
}

int evik_sock_init_osa(int type, int proto, const struct evik_sockaddr *local,
		       const struct evik_sockaddr *remote, unsigned int flags)
{
	if ((flags & ~known_flags) != 0 || (local == nullptr && remote == nullptr))
		return -EINVAL;
	if (((flags & EVIK_SOCK_F_BIND) && local == nullptr) ||
	    ((flags & EVIK_SOCK_F_CONNECT) && remote == nullptr))
		return -EINVAL;
	const int family = local != nullptr ? local->u.sa.sa_family : remote->u.sa.sa_family;
	if (family != AF_INET && family != AF_INET6)
		return -EAFNOSUPPORT;
	if (local != nullptr && remote != nullptr && remote->u.sa.sa_family != family)
		return -EINVAL;

	int sock_type = type | SOCK_CLOEXEC;
	if (flags & EVIK_SOCK_F_NONBLOCK)
		sock_type |= SOCK_NONBLOCK;
	const int fd = socket(family, sock_type, proto);
	if (fd < 0)
		return -errno;

	if (family == AF_INET6) {
		const int on = 1;
		if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) < 0)
			return fail_close(fd);
	}
	if ((flags & EVIK_SOCK_F_BIND) &&
	    bind(fd, &local->u.sa, evik_core::sockaddr_len(local)) < 0)
		return fail_close(fd);
	if ((flags & EVIK_SOCK_F_CONNECT) &&
	    connect(fd, &remote->u.sa, evik_core::sockaddr_len(remote)) < 0)
		return fail_close(fd);
	return fd;
}

int evik_sock_set_dscp(int fd, uint8_t dscp)
{
	int family = AF_UNSPEC;

	if (dscp > dscp_max)
		return -EINVAL;
	const int rc = sock_family(fd, family);
	if (rc < 0)
		return rc;
	switch (family) {
	case AF_INET:
		return set_dscp_opt(fd, IPPROTO_IP, IP_TOS, dscp);
	case AF_INET6:
		return set_dscp_opt(fd, IPPROTO_IPV6, IPV6_TCLASS, dscp);
	default:
		return -EAFNOSUPPORT;
	}
}

int evik_sock_set_priority(int fd, int prio)
{
	if (setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof(prio)) < 0)
		return -errno;
	return 0;
}

int evik_sockaddr_cmp(const struct evik_sockaddr *a, const struct evik_sockaddr *b)
{
	int c = cmp_int<unsigned>(a->u.sa.sa_family, b->u.sa.sa_family);
	if (c != 0)
		return c;

	switch (a->u.sa.sa_family) {
	case AF_INET:
		c = cmp_int(ntohl(a->u.sin.sin_addr.s_addr), ntohl(b->u.sin.sin_addr.s_addr));
		return c != 0 ? c : cmp_int(ntohs(a->u.sin.sin_port), ntohs(b->u.sin.sin_port));
	case AF_INET6:
		c = cmp_in6(a->u.sin6.sin6_addr, b->u.sin6.sin6_addr);
		return c != 0 ? c : cmp_int(ntohs(a->u.sin6.sin6_port), ntohs(b->u.sin6.sin6_port));
	default:
		/* Nothing known about the layout: equal only when identical. */
		return cmp_bytes(&a->u.sas, &b->u.sas, sizeof(a->u.sas));
	}
}

int evik_sock_get_local(int fd, struct evik_sockaddr *out)
{
	evik_sockaddr local{};
	socklen_t len = sizeof(local.u.sas);

	if (getsockname(fd, &local.u.sa, &len) < 0)
		return -errno;
	*out = local;
	return 0;
}

uint16_t evik_sockaddr_port(const struct evik_sockaddr *addr)
{
	switch (addr->u.sa.sa_family) {
	case AF_INET:
		return ntohs(addr->u.sin.sin_port);
	case AF_INET6:
		return ntohs(addr->u.sin6.sin6_port);
	default:
		return 0;
	}
}

int evik_sockaddr_to_str(char *buf, unsigned int size, const struct evik_sockaddr *addr)
{
	char host[INET6_ADDRSTRLEN];

	switch (addr->u.sa.sa_family) {
	case AF_INET:
		inet_ntop(AF_INET, &addr->u.sin.sin_addr, host, sizeof(host));
		return snprintf(buf, size, "%s:%u", host, unsigned(ntohs(addr->u.sin.sin_port)));
	case AF_INET6:
		inet_ntop(AF_INET6, &addr->u.sin6.sin6_addr, host, sizeof(host));
		return snprintf(buf, size, "[%s]:%u", host,
				unsigned(ntohs(addr->u.sin6.sin6_port)));
	default:
		return snprintf(buf, size, "(family %u)", unsigned(addr->u.sa.sa_family));
	}
}

int evik_sockaddr_from_str(struct evik_sockaddr *out, const char *text)
{
	char host[INET6_ADDRSTRLEN];
	evik_sockaddr addr{};
	uint16_t port;
	const char *port_text;
	size_t host_len;

	if (text == nullptr)
		return -EINVAL;
	if (text[0] == '[') {
		const char *close = strchr(text, ']');
		if (close == nullptr || close[1] != ':')
			return -EINVAL;
		host_len = size_t(close - text - 1);
		if (host_len >= sizeof(host))
			return -EINVAL;
		memcpy(host, text + 1, host_len);
		host[host_len] = '\0';
		port_text = close + 2;
		if (inet_pton(AF_INET6, host, &addr.u.sin6.sin6_addr) != 1 ||
		    !parse_port(port_text, port))
			return -EINVAL;
		addr.u.sin6.sin6_family = AF_INET6;
		addr.u.sin6.sin6_port = htons(port);
	} else {
		/* An IPv6 address must be bracketed: "::1:5" would be ambiguous. */
		const char *colon = strchr(text, ':');
		if (colon == nullptr || strchr(colon + 1, ':') != nullptr)
			return -EINVAL;
		host_len = size_t(colon - text);
		if (host_len >= sizeof(host))
			return -EINVAL;
		memcpy(host, text, host_len);
		host[host_len] = '\0';
		if (inet_pton(AF_INET, host, &addr.u.sin.sin_addr) != 1 ||
		    !parse_port(colon + 1, port))
			return -EINVAL;
		addr.u.sin.sin_family = AF_INET;
		addr.u.sin.sin_port = htons(port);
	}
	*out = addr;
	return 0;
}
