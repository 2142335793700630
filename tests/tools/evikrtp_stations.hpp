/* Two stations of evik-rtp in one process, talking over loopback on ports
 * the kernel picks: binding and pointing them at each other, and running
 * the real event loop until what one sent has reached the other. */
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <evikworks/core/loop.h>
#include <evikworks/netif/kvrtp.h>

#include "tools/evik-rtp/station.hpp"

namespace evikrtp_test {

inline evik_sockaddr loopback_any_port()
{
	evik_sockaddr a{};
	a.u.sin.sin_family = AF_INET;
	a.u.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

/* Binds a and b on loopback ports the kernel picks and points each at the
 * other. */
inline void pair_up(evik::rtptool::station &a, evik::rtptool::station &b)
{
	a.bind(loopback_any_port());
	b.bind(loopback_any_port());
	a.set_remote(b.local_address());
	b.set_remote(a.local_address());
}

/* Runs loop passes until B has read every RTP and RTCP datagram that A
 * sent (a little real time for the kernel, bounded). */
inline void deliver(const evik::rtptool::station &a, const evik::rtptool::station &b)
{
	const evik_kvrtp_stats *sent = evik_kvrtp_get_stats(a.endpoint());
	const evik_kvrtp_stats *got = evik_kvrtp_get_stats(b.endpoint());
	const auto behind = [&] {
		return got->rx_rtp_pkt < sent->tx_rtp_pkt || got->rx_rtcp_pkt < sent->tx_rtcp_pkt;
	};
	for (int i = 0; i < 100 && behind(); i++) {
		pollfd p[2] = {{evik_kvrtp_get_rtp_fd(b.endpoint()), POLLIN, 0},
			       {evik_kvrtp_get_rtcp_fd(b.endpoint()), POLLIN, 0}};
		poll(p, p[1].fd >= 0 ? 2 : 1, 10);
		while (evik_select_main(1) > 0) {
		}
	}
	ASSERT_EQ(sent->tx_rtp_pkt, got->rx_rtp_pkt);
	ASSERT_EQ(sent->tx_rtcp_pkt, got->rx_rtcp_pkt);
}

} // namespace evikrtp_test
