/* A plain UDP socket on loopback with a port the kernel picks, so tests can
 * run side by side; it closes itself. */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <evikworks/core/socket.h>

namespace evik_test {

class loopback_socket {
public:
	explicit loopback_socket(int family = AF_INET)
	{
		fd_ = socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
		evik_sockaddr local{};
		socklen_t len;
		if (family == AF_INET6) {
			local.u.sin6.sin6_family = AF_INET6;
			local.u.sin6.sin6_addr = in6addr_loopback;
			len = sizeof(local.u.sin6);
		} else {
			local.u.sin.sin_family = AF_INET;
			local.u.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			len = sizeof(local.u.sin);
		}
		if (fd_ >= 0 && bind(fd_, &local.u.sa, len) == 0) {
			socklen_t alen = sizeof(addr_.u.sas);
			getsockname(fd_, &addr_.u.sa, &alen);
		}
	}
	~loopback_socket()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	loopback_socket(const loopback_socket &) = delete;
	loopback_socket &operator=(const loopback_socket &) = delete;

	int fd() const { return fd_; }
	const evik_sockaddr &addr() const { return addr_; }
	uint16_t port() const { return evik_sockaddr_port(&addr_); }

	ssize_t send_to(const evik_sockaddr &to, const void *buf, size_t len) const
	{
		const socklen_t alen =
			to.u.sa.sa_family == AF_INET6 ? sizeof(to.u.sin6) : sizeof(to.u.sin);
		return sendto(fd_, buf, len, 0, &to.u.sa, alen);
	}
	ssize_t send_to(const evik_sockaddr &to, const std::vector<uint8_t> &bytes) const
	{
		return send_to(to, bytes.data(), bytes.size());
	}

	/* One datagram, waiting at most timeout_ms of real time for it; empty
	 * and false when none came. */
	bool recv(std::vector<uint8_t> &out, int timeout_ms = 1000,
		  evik_sockaddr *from = nullptr) const
	{
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, timeout_ms) != 1)
			return false;
		out.resize(65536);
		evik_sockaddr src{};
		socklen_t alen = sizeof(src.u.sas);
		const ssize_t n = recvfrom(fd_, out.data(), out.size(), 0, &src.u.sa, &alen);
		if (n < 0) {
			out.clear();
			return false;
		}
		out.resize(size_t(n));
		if (from != nullptr)
			*from = src;
		return true;
	}

private:
	int fd_ = -1;
	evik_sockaddr addr_{};
};

} // namespace evik_test
