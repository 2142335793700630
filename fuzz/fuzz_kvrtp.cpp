/* An endpoint on real loopback sockets fed datagrams from its remote address:
 * RTP (with feeding into its jitter buffer on, and optionally a raw receive
 * callback) and RTCP, built from fields or taken raw, with datagrams from a
 * stranger, jitter-buffer polls, transmitted quanta and reports between them.
 * The remote is a second endpoint whose sockets send the datagrams; it has no
 * remote of its own, so what ours sends it is read and dropped. The event
 * loop runs one polling pass at a time until the endpoint's socket is empty,
 * so each datagram is taken in before the next is sent. At the end every
 * message buffer must be gone. */
#include <evikworks/core/loop.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/panic.h>
#include <evikworks/core/socket.h>
#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/kvrtp.h>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "support/loopback.hpp"
#include "support/sim_clock.hpp"

namespace {

/* Receive limits the setup byte chooses from (0: the default); a longer
 * datagram is refused whole and counted as oversize. */
constexpr std::array<uint16_t, 8> rx_limits{0, 1, 12, 40, 172, 200, 254, 65507};

enum class op : uint8_t {
	rtp_fields,
	rtp_raw,
	rtcp_fields,
	rtcp_raw,
	stranger,
	poll_tick,
	tx_quantum,
	send_rr,
	feed_toggle,
	own_ssrc,
	send_bye,
};
constexpr uint8_t op_count = 11;

evik_sockaddr loopback(int family)
{
	evik_sockaddr a{};
	if (family == AF_INET6) {
		a.u.sin6.sin6_family = AF_INET6;
		a.u.sin6.sin6_addr = in6addr_loopback;
	} else {
		a.u.sin.sin_family = AF_INET;
		a.u.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	}
	return a;
}

/* An endpoint bound on loopback at kernel-chosen RTP and RTCP ports (the
 * chosen port may have no free neighbour: then another is tried); null when
 * the host has no loopback of that family. */
evik_kvrtp *bound_endpoint(void *ctx, int family, const evik_kvjit_config *cfg)
{
	evik_kvrtp *endp = evik_kvrtp_create(ctx, 8, 20, false, cfg);
	EVIK_ASSERT(endp != nullptr);
	const evik_sockaddr local = loopback(family);
	int rc = -EADDRINUSE;
	for (int attempt = 0; attempt < 20 && rc == -EADDRINUSE; attempt++)
		rc = evik_kvrtp_bind_local(endp, &local, true);
	if (rc != 0) {
		EVIK_ASSERT(family == AF_INET6);
		evik_kvrtp_destroy(endp);
		return nullptr;
	}
	return endp;
}

evik_sockaddr local_addr(int fd)
{
	evik_sockaddr a{};
	EVIK_ASSERT(evik_sock_get_local(fd, &a) == 0);
	return a;
}

bool readable(int fd, int timeout_ms)
{
	pollfd p{fd, POLLIN, 0};
	return poll(&p, 1, timeout_ms) == 1;
}

/* Sends bytes from from_fd to the socket to_fd, then runs loop passes until
 * to_fd holds nothing more: the endpoint has taken the datagram in. */
void deliver(int from_fd, int to_fd, std::span<const uint8_t> bytes)
{
	const evik_sockaddr to = local_addr(to_fd);
	const socklen_t len = to.u.sa.sa_family == AF_INET6 ? sizeof(to.u.sin6) : sizeof(to.u.sin);
	EVIK_ASSERT(sendto(from_fd, bytes.data(), bytes.size(), 0, &to.u.sa, len) ==
		    ssize_t(bytes.size()));
	EVIK_ASSERT(readable(to_fd, 1000));
	for (int pass = 0; pass < 100 && readable(to_fd, 0); pass++)
		evik_select_main(1);
	EVIK_ASSERT(!readable(to_fd, 0));
}

/* Lets the loop take in what our endpoint sent the remote. */
void settle()
{
	for (int pass = 0; pass < 3; pass++)
		evik_select_main(1);
}

std::vector<uint8_t> to_vector(std::span<const uint8_t> bytes)
{
	return {bytes.begin(), bytes.end()};
}

void put_be32(std::vector<uint8_t> &b, uint32_t v)
{
	for (int shift = 24; shift >= 0; shift -= 8)
		b.push_back(uint8_t(v >> shift));
}

/* An RTP packet of the remote's stream: sequence number and timestamp move
 * by steps from the input, the timestamp mostly by whole quanta. */
std::vector<uint8_t> rtp_from_fields(evik::byte_reader &rd, uint16_t &seq, uint32_t &ts)
{
	const uint8_t flags = rd.u8();
	seq = uint16_t(seq + int8_t(rd.u8()));
	ts += flags & 0x04 ? rd.be32() : uint32_t(int8_t(rd.u8())) * 160u;
	const uint32_t ssrc = flags & 0x02 ? 0x55667788 : 0x11223344;
	std::vector<uint8_t> b{0x80, uint8_t((flags & 1 ? 0x80 : 0) | 8), uint8_t(seq >> 8),
			       uint8_t(seq)};
	put_be32(b, ts);
	put_be32(b, ssrc);
	b.resize(b.size() + (flags >> 3), 0xd5);
	return b;
}

/* An SR or RR from the remote with report blocks, each about our SSRC or
 * another; the count and the length field may disagree with what follows,
 * and an SDES-like tail may come after. */
std::vector<uint8_t> rtcp_from_fields(evik::byte_reader &rd, uint32_t our_ssrc)
{
	const uint8_t flags = rd.u8();
	const bool sr = flags & 1;
	const uint8_t count = (flags >> 1) & 0x1f;
	const uint8_t blocks = std::min<uint8_t>(rd.u8() & 0x1f, 31);
	std::vector<uint8_t> b{uint8_t(0x80 | count), uint8_t(sr ? 200 : 201), 0, rd.u8()};
	put_be32(b, 0x11223344);
	if (sr) {
		put_be32(b, rd.be32()); /* NTP seconds */
		put_be32(b, rd.be32()); /* NTP fraction */
		put_be32(b, 0x1000);
		put_be32(b, 10);
		put_be32(b, 1600);
	}
	for (uint8_t i = 0; i < blocks; i++) {
		put_be32(b, rd.u8() & 1 ? our_ssrc : rd.be32());
		put_be32(b, rd.be32()); /* loss word */
		put_be32(b, 0x10064);
		put_be32(b, rd.be32()); /* jitter */
		put_be32(b, 0);
		put_be32(b, 0);
	}
	if (flags & 0x40) {
		const std::span<const uint8_t> tail = evik_fuzz::blob(rd, 64);
		b.insert(b.end(), tail.begin(), tail.end());
	}
	if (flags & 0x80)
		b.resize(rd.u8() % (b.size() + 1)); /* cut short */
	return b;
}

/* Reads every byte the description points to, so that a pointer past the
 * datagram shows under the sanitizers. */
void rtcp_rx(evik_kvrtp *, void *data, const evik_kvrtp_rtcp_info *info)
{
	unsigned &sum = *static_cast<unsigned *>(data);
	EVIK_ASSERT(info->block_count <= EVIK_KVRTP_MAX_REPORT_BLOCKS);
	EVIK_ASSERT(info->sdes_count <= EVIK_KVRTP_MAX_SDES_ITEMS);
	EVIK_ASSERT(info->bye_count <= EVIK_KVRTP_MAX_BYE_SSRCS);
	for (uint8_t i = 0; i < info->sdes_count; i++)
		for (uint8_t j = 0; j < info->sdes[i].len; j++)
			sum += info->sdes[i].text[j];
	for (uint8_t j = 0; j < info->cname_len; j++)
		sum += info->cname[j];
	for (uint8_t j = 0; j < info->bye_reason_len; j++)
		sum += info->bye_reason[j];
}

/* Takes every second packet it sees and frees it at once. */
bool raw_rx(evik_kvrtp *, void *data, msgb *msg)
{
	unsigned &seen = *static_cast<unsigned *>(data);
	if (seen++ % 2 == 0)
		return false;
	msgb_free(msg);
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	evik::byte_reader rd({data, size});
	evik_test::sim_clock clock;
	evik_fuzz::counted_root root("fuzz kvrtp");

	const uint8_t setup = rd.u8();
	int family = setup & 1 ? AF_INET6 : AF_INET;
	evik_kvjit_config *cfg = evik_kvjit_config_alloc(root);
	EVIK_ASSERT(cfg != nullptr);
	evik_kvrtp *endp = bound_endpoint(root, family, cfg);
	if (endp == nullptr) {
		family = AF_INET; /* a host without IPv6 loopback */
		endp = bound_endpoint(root, family, cfg);
	}
	evik_kvrtp *remote = bound_endpoint(root, family, nullptr);
	EVIK_ASSERT(remote != nullptr);
	evik_test::loopback_socket stranger(family);
	EVIK_ASSERT(stranger.fd() >= 0);

	const evik_sockaddr remote_rtp = local_addr(evik_kvrtp_get_rtp_fd(remote));
	EVIK_ASSERT(evik_kvrtp_set_remote(endp, &remote_rtp) == 0);
	EVIK_ASSERT(evik_kvrtp_set_sdes(endp, "fuzz@loopback", nullptr, nullptr, nullptr, nullptr,
					"fuzz", nullptr) == 0);
	evik_kvrtp_kvjit_rx_ctrl(endp, true);
	unsigned raw_seen = 0;
	if (setup & 2)
		evik_kvrtp_set_raw_rx_cb(endp, raw_rx, &raw_seen);
	evik_kvrtp_set_auto_rtcp_interval(endp, uint16_t((setup >> 2) & 7));
	unsigned rtcp_sum = 0;
	if (setup & 0x20)
		evik_kvrtp_set_rtcp_rx_cb(endp, rtcp_rx, &rtcp_sum);
	if (rx_limits[setup >> 5] != 0)
		EVIK_ASSERT(evik_kvrtp_set_rx_max_size(endp, rx_limits[setup >> 5]) == 0);
	const size_t rx_limit = endp->rx_max_size;
	const evik_kvrtp_ext_stats &ext = *evik_kvrtp_get_ext_stats(endp);

	const int rtp_fd = evik_kvrtp_get_rtp_fd(endp);
	const int rtcp_fd = evik_kvrtp_get_rtcp_fd(endp);
	const int remote_rtp_fd = evik_kvrtp_get_rtp_fd(remote);
	const int remote_rtcp_fd = evik_kvrtp_get_rtcp_fd(remote);
	bool feeding = true;
	uint16_t seq = 0xfff0;
	uint32_t ts = 0xfffff000;
	const evik_kvrtp_stats &st = *evik_kvrtp_get_stats(endp);

	/* One datagram from the remote: read whole within the limit, else
	 * refused and counted as oversize. */
	const auto counted = [&](size_t len, uint32_t pkt_before, uint32_t pkt_now,
				 uint32_t over_before, uint32_t over_now) {
		const bool fits = len <= rx_limit;
		return pkt_now == pkt_before + fits && over_now == over_before + !fits;
	};
	while (rd.left() > 0) {
		const evik_kvrtp_stats before = st;
		const evik_kvrtp_ext_stats ext_before = ext;
		const uint8_t this_op = rd.u8() % op_count;
		switch (op(this_op)) {
		case op::rtp_fields:
		case op::rtp_raw: {
			const bool raw = op(this_op) == op::rtp_raw;
			const std::vector<uint8_t> bytes =
				raw ? to_vector(evik_fuzz::blob(rd)) : rtp_from_fields(rd, seq, ts);
			deliver(remote_rtp_fd, rtp_fd, bytes);
			EVIK_ASSERT(counted(bytes.size(), before.rx_rtp_pkt, st.rx_rtp_pkt,
					    ext_before.rx_rtp_oversize, ext.rx_rtp_oversize));
			break;
		}
		case op::rtcp_fields:
		case op::rtcp_raw: {
			const bool raw = op(this_op) == op::rtcp_raw;
			const std::vector<uint8_t> bytes =
				raw ? to_vector(evik_fuzz::blob(rd))
				    : rtcp_from_fields(rd, endp->tx.ssrc);
			deliver(remote_rtcp_fd, rtcp_fd, bytes);
			EVIK_ASSERT(counted(bytes.size(), before.rx_rtcp_pkt, st.rx_rtcp_pkt,
					    ext_before.rx_rtcp_oversize, ext.rx_rtcp_oversize));
			break;
		}
		case op::stranger: {
			const bool to_rtcp = rd.u8() & 1;
			deliver(stranger.fd(), to_rtcp ? rtcp_fd : rtp_fd, evik_fuzz::blob(rd, 64));
			EVIK_ASSERT(st.rx_rtp_pkt == before.rx_rtp_pkt &&
				    st.rx_rtcp_pkt == before.rx_rtcp_pkt);
			break;
		}
		case op::poll_tick:
			clock.advance_ms(rd.u8());
			msgb_free(evik_kvrtp_kvjit_rx_poll(endp));
			break;
		case op::tx_quantum: {
			const std::span<const uint8_t> payload = evik_fuzz::blob(rd, 160);
			const uint8_t flags = rd.u8();
			evik_kvrtp_tx_quantum(endp, payload.data(), uint32_t(payload.size()), flags,
					      flags & 1, flags & 2, flags & 4);
			settle();
			break;
		}
		case op::send_rr:
			evik_kvrtp_send_rtcp_rr(endp);
			settle();
			break;
		case op::own_ssrc: {
			/* The remote takes our SSRC, in RTP or as the sender of an RR. */
			const uint32_t ours = endp->tx.ssrc;
			std::vector<uint8_t> b{0x80, uint8_t(rd.u8() & 1 ? 201 : 8), 0, 1};
			put_be32(b, b[1] == 201 ? ours : ts);
			put_be32(b, ours);
			deliver(b[1] == 201 ? remote_rtcp_fd : remote_rtp_fd,
				b[1] == 201 ? rtcp_fd : rtp_fd, b);
			settle();
			break;
		}
		case op::send_bye: {
			const std::span<const uint8_t> text = evik_fuzz::blob(rd, 255);
			const std::string reason(text.begin(), text.end());
			evik_kvrtp_send_bye(endp, reason.c_str());
			settle();
			break;
		}
		case op::feed_toggle:
			feeding = !feeding;
			evik_kvrtp_kvjit_rx_ctrl(endp, feeding);
			break;
		}
	}

	evik_kvrtp_destroy(remote);
	evik_kvrtp_destroy(endp);
	evik_kvjit_config_free(cfg);
	return 0;
}
