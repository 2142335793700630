/* The RTP endpoint. Two I/O objects of the core library carry the sockets;
 * their read callbacks filter by source address and hand RTP to the raw
 * callback or the jitter buffer, and RTCP to the report parser. Transmission
 * builds each packet in one fresh message buffer and gives it to the I/O
 * layer, which owns it from a successful send on.
 *
 * Timestamps of sent media come from the realtime clock only when a run
 * starts or restarts; otherwise each quantum (sent or skipped) moves the
 * timestamp by exactly one quantum, so the receiver sees a clean grid. */
#include <evikworks/netif/kvrtp.h>

#include <evikworks/core/clock.h>
#include <evikworks/core/iofd.h>
#include <evikworks/core/msgb.h>
#include <evikworks/core/panic.h>
#include <evikworks/core/socket.h>
#include <evikworks/netif/kvjit.h>

#include <sys/random.h>
#include <talloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "core/byte_reader.hpp"
#include "core/prefetch.hpp"
#include "core/time_math.hpp"
#include "rtp_write.hpp"

/* C callers see these records through the same header; keep the layout the
 * header promises. */
static_assert(std::is_standard_layout_v<evik_kvrtp>);
static_assert(sizeof(evik_kvrtp_stats) == 9 * sizeof(uint32_t));
static_assert(offsetof(evik_kvrtp_stats, tx_rtcp_pkt) == 8 * sizeof(uint32_t));
static_assert(sizeof(evik_kvrtp_rtcp_tx) == 2 * sizeof(uint32_t));
static_assert(offsetof(evik_kvrtp, iofd_rtp) == 0);

namespace {

/* Receive buffers: room for a 160-byte quantum behind a fixed RTP header, and
 * for an SR with 31 report blocks. Longer datagrams, up to the endpoint's
 * limit, come in buffers of their own size. */
constexpr unsigned int rtp_rx_buf_size = 172;
constexpr unsigned int rtcp_rx_buf_size = 772;

constexpr uint8_t rtcp_version = 2;
constexpr uint8_t rtcp_pt_sr = 200;
constexpr uint8_t rtcp_pt_rr = 201;
constexpr uint8_t rtcp_pt_sdes = 202;
constexpr uint8_t rtcp_pt_bye = 203;
/* RTCP packet types that a datagram's second byte may carry: SR, RR, SDES,
 * BYE, APP. They fall where RTP payload types 72-76 with the marker set
 * would, which RTP never uses so that the two can share a port (RFC 5761 4). */
constexpr uint8_t rtcp_pt_first = 200;
constexpr uint8_t rtcp_pt_last = 204;
constexpr uint8_t rtcp_count_mask = 0x1f;
constexpr size_t rtcp_hdr_len = 8;
constexpr size_t rtcp_ssrc_offset = 4; /* the sender's SSRC follows the first word */
constexpr size_t rtcp_sender_info_len = 20;
constexpr size_t rtcp_report_block_len = 24;

constexpr uint8_t sdes_cname = 1;
constexpr size_t sdes_text_count = 7; /* CNAME, NAME, EMAIL, PHONE, LOC, TOOL, NOTE */

/* Seconds from 1900 (the NTP era) to 1970 (the Unix epoch). */
constexpr uint32_t ntp_unix_offset = 2208988800u;

constexpr int32_t cumulative_lost_max = 0x7fffff;
constexpr int32_t cumulative_lost_min = -0x800000;

void rtp_rx_cb(evik_io_fd *iofd, int res, msgb *msg, const evik_sockaddr *saddr);
void rtcp_rx_cb(evik_io_fd *iofd, int res, msgb *msg, const evik_sockaddr *saddr);
void take_rtcp(evik_kvrtp *endp, int res, msgb *msg, const evik_sockaddr *saddr);

void own_ssrc_seen(evik_kvrtp *endp, uint32_t theirs);
void enter_app_cb(evik_kvrtp *endp);
bool leave_app_cb(evik_kvrtp *endp);

const evik_io_ops kvrtp_iops_rtp = {.dgram_rx = rtp_rx_cb};
const evik_io_ops kvrtp_iops_rtcp = {.dgram_rx = rtcp_rx_cb};

/* --- addresses and descriptors --- */

void set_port(evik_sockaddr &addr, uint16_t port)
{
	if (addr.u.sa.sa_family == AF_INET6)
		addr.u.sin6.sin6_port = htons(port);
	else
		addr.u.sin.sin_port = htons(port);
}

/* The RTCP address belonging to an RTP address: the next port, in 16-bit
 * arithmetic (65535 gives 0). */
void to_rtcp_port(evik_sockaddr &addr)
{
	set_port(addr, uint16_t(evik_sockaddr_port(&addr) + 1));
}

/* A copy of just the IPv4 or IPv6 form of addr; false for other families. */
bool copy_addr(evik_sockaddr &out, const evik_sockaddr &addr)
{
	out = {};
	switch (addr.u.sa.sa_family) {
	case AF_INET:
		out.u.sin = addr.u.sin;
		return true;
	case AF_INET6:
		out.u.sin6 = addr.u.sin6;
		return true;
	default:
		return false;
	}
}

int iofd_fd(const evik_io_fd *iofd)
{
	return iofd != nullptr ? evik_iofd_get_fd(iofd) : -1;
}

/* Whether a socket can send to addr at all: the kernel refuses every send
 * to another family, and to an IPv4-mapped address from an IPv6-only
 * socket. A socket that cannot tell its own family is left to its sends. */
bool fd_reaches(int fd, const evik_sockaddr &addr)
{
	evik_sockaddr local{};
	if (fd < 0 || evik_sock_get_local(fd, &local) < 0)
		return true;
	if (local.u.sa.sa_family != addr.u.sa.sa_family)
		return false;
	if (local.u.sa.sa_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&addr.u.sin6.sin6_addr))
		return true;
	int v6only = 0;
	socklen_t len = sizeof(v6only);
	if (getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) < 0)
		return true;
	return v6only == 0;
}

bool sockets_reach(const evik_kvrtp *endp, const evik_sockaddr &addr)
{
	return fd_reaches(iofd_fd(endp->iofd_rtp), addr) &&
	       fd_reaches(iofd_fd(endp->iofd_rtcp), addr);
}

int set_remote_from(evik_kvrtp *endp, const evik_sockaddr &copy)
{
	if (!sockets_reach(endp, copy))
		return -EAFNOSUPPORT;
	endp->rtp_remote = copy;
	endp->rtcp_remote = copy;
	if (!endp->rtcp_mux)
		to_rtcp_port(endp->rtcp_remote);
	endp->remote_set = true;
	endp->remote_collided = false;
	endp->remote_latched = false;
	return 0;
}

int set_remote_ipv4(evik_kvrtp *endp, const sockaddr_in &sin)
{
	evik_sockaddr copy{};
	copy.u.sin = sin;
	return set_remote_from(endp, copy);
}

int set_remote_ipv6(evik_kvrtp *endp, const sockaddr_in6 &sin6)
{
	evik_sockaddr copy{};
	copy.u.sin6 = sin6;
	return set_remote_from(endp, copy);
}

/* Closes descriptors handed in that the endpoint does not keep: each one
 * once, and never one that already is one of the endpoint's own sockets. */
void dispose_fds(const evik_kvrtp *endp, int rtp_fd, int rtcp_fd)
{
	for (int fd : {rtp_fd, rtcp_fd}) {
		if (fd < 0 || fd == iofd_fd(endp->iofd_rtp) || fd == iofd_fd(endp->iofd_rtcp))
			continue;
		close(fd);
		if (rtcp_fd == rtp_fd)
			break;
	}
}

evik_io_fd *new_iofd(evik_kvrtp *endp, const evik_io_ops &ops, unsigned int rx_size)
{
	evik_io_fd *iofd =
		evik_iofd_setup(endp, -1, nullptr, EVIK_IO_FD_MODE_RECVFROM_SENDTO, &ops, endp);
	if (iofd != nullptr && (evik_iofd_set_alloc_info(iofd, rx_size, 0) < 0 ||
				evik_iofd_set_rx_max_size(iofd, endp->rx_max_size) < 0)) {
		evik_iofd_free(iofd);
		return nullptr;
	}
	return iofd;
}

/* Where RTCP goes out: its own socket, or under rtcp-mux the RTP one. */
evik_io_fd *rtcp_io(const evik_kvrtp *endp)
{
	return endp->rtcp_mux ? endp->iofd_rtp : endp->iofd_rtcp;
}

void free_iofds(evik_kvrtp *endp)
{
	evik_iofd_free(endp->iofd_rtcp);
	endp->iofd_rtcp = nullptr;
	evik_iofd_free(endp->iofd_rtp);
	endp->iofd_rtp = nullptr;
}

/* --- our source --- */

/* The SSRC, timestamp offset and first sequence number of a new endpoint,
 * from the kernel's generator (RFC 3550 8.1 wants them unpredictable). Only
 * when that fails, without blocking, comes the process's random(). */
struct tx_start {
	uint32_t ssrc;
	uint32_t ts_add;
	uint16_t seq;
};

tx_start draw_tx_start()
{
	tx_start t{};
	uint8_t raw[10];
	if (getrandom(raw, sizeof(raw), GRND_NONBLOCK) == ssize_t(sizeof(raw))) {
		evik::byte_reader rd(raw);
		t.ssrc = rd.be32();
		t.ts_add = rd.be32();
		t.seq = rd.be16();
		return t;
	}
	t.ssrc = uint32_t(random());
	t.ts_add = uint32_t(random());
	t.seq = uint16_t(random());
	return t;
}

/* Our SSRC goes into every header sent and into the SDES built already. */
void set_own_ssrc(evik_kvrtp *endp, uint32_t ssrc)
{
	endp->tx.ssrc = ssrc;
	if (endp->sdes_buf == nullptr)
		return;
	evik::byte_writer w(std::span(endp->sdes_buf, endp->sdes_len).subspan(rtcp_ssrc_offset));
	w.be32(ssrc);
	EVIK_ASSERT(w.ok());
}

/* --- RTP --- */

/* The timestamp the clock gives for now: RTP units since the epoch plus the
 * random offset, modulo 2^32. */
uint32_t gen_timestamp(const evik_kvrtp *endp, const timespec &now)
{
	return evik::ts_to_rtp_units(now, endp->ts_units_per_sec, endp->ns_to_ts_units) +
	       endp->tx.ts_add;
}

/* Chooses the timestamp of the quantum about to be sent and says whether it
 * begins a run (first packet or restart). */
bool take_tx_timestamp(evik_kvrtp *endp, const timespec &now)
{
	evik_kvrtp_tx &tx = endp->tx;

	if (!tx.started) {
		tx.ts = gen_timestamp(endp, now);
		tx.started = true;
		tx.restart = false;
		return true;
	}
	if (!tx.restart)
		return false;

	/* A restarted run must lie after the old run's next timestamp and off
	 * its grid, so that a receiving jitter buffer takes it as a new stream. */
	uint32_t t = gen_timestamp(endp, now);
	const int32_t ahead = int32_t(t - tx.ts);
	if (ahead > 0) {
		if (uint32_t(ahead) % endp->ts_quantum == 0)
			t += 1;
		tx.ts = t;
	} else {
		tx.ts += 1;
	}
	tx.restart = false;
	return true;
}

/* With thousands of endpoints little of one is still in cache when its turn
 * comes: the lines that every packet in or out touches are asked for at
 * once (a jitter buffer's too, by the caller), so that their misses overlap
 * instead of following each other. */
void prefetch_hot_lines(const evik_kvrtp *endp)
{
	__builtin_prefetch(&endp->tx, 1);
	__builtin_prefetch(&endp->stats, 1);
}

/* Whether a packet of our stream may go out: a payload that fits, a socket
 * and a remote. */
bool can_send_rtp(const evik_kvrtp *endp, const uint8_t *payload, uint32_t payload_len)
{
	if (payload_len > EVIK_KVRTP_MAX_PAYLOAD || (payload == nullptr && payload_len != 0))
		return false;
	return endp->iofd_rtp != nullptr && endp->remote_set;
}

/* A buffer for one packet of our stream with payload_len bytes of payload,
 * or null: the thread's send buffer, shared by its endpoints, or a new one
 * within the endpoint's memory. */
msgb *alloc_rtp(evik_kvrtp *endp, uint32_t payload_len)
{
	return msgb_take_tx(endp, uint16_t(EVIK_RTP_HDR_LEN + payload_len), "KalVex-RTP-Tx");
}

/* Writes our header with the next sequence number (which moves on before
 * the send and stays if it fails) and timestamp ts, then the payload, and
 * sends msg; a sent packet counts in tx_rtp_pkt, tx_rtp_bytes and so in the
 * SR. A refused send gives its result. */
int send_rtp(evik_kvrtp *endp, msgb *msg, const uint8_t *payload, uint32_t payload_len,
	     uint8_t payload_type, bool marker, uint32_t ts)
{
	uint8_t *pkt = msgb_put(msg, unsigned(EVIK_RTP_HDR_LEN + payload_len));
	evik::byte_writer w({pkt, EVIK_RTP_HDR_LEN});
	evik::write_rtp_header(w, marker, payload_type, endp->tx.seq, ts, endp->tx.ssrc);
	EVIK_ASSERT(w.ok() && w.left() == 0);
	if (payload_len != 0)
		memcpy(pkt + EVIK_RTP_HDR_LEN, payload, payload_len);
	endp->tx.seq++;

	/* A buffer that went out at once (or was refused) serves the next
	 * packet; one that waits for the socket belongs to the queue. */
	const int rc = evik_iofd_sendto_msgb_reuse(endp->iofd_rtp, msg, 0, &endp->rtp_remote);
	if (rc <= 0)
		msgb_keep_tx(msg);
	if (rc < 0)
		return rc;
	endp->stats.tx_rtp_pkt++;
	endp->stats.tx_rtp_bytes += payload_len;
	endp->tx_since_report = true;
	return 0;
}

/* The counters the gate of one socket moves. */
struct rx_counters {
	uint32_t &accepted;
	uint32_t &badsrc;
	uint32_t &oversize;
};

/* The gate of both read callbacks: a datagram is taken when it was read
 * whole, a remote is set and it comes from the remote address for its socket
 * (counted in accepted, else in badsrc). One over the size limit comes
 * without a buffer and counts in oversize when it came from the remote.
 * Whatever is not taken is freed; a datagram that arrives before a remote is
 * set is counted nowhere. */
bool accept_datagram(const evik_kvrtp *endp, int res, msgb *msg, const evik_sockaddr *saddr,
		     const evik_sockaddr &remote, const rx_counters &count)
{
	if (msg == nullptr) {
		if (res == -EMSGSIZE && endp->remote_set && saddr != nullptr)
			(evik_sockaddr_cmp(saddr, &remote) == 0 ? count.oversize : count.badsrc)++;
		return false;
	}
	/* A failed read, such as a datagram cut to the buffer size, is no packet. */
	if (res < 0 || !endp->remote_set) {
		msgb_free(msg);
		return false;
	}
	if (saddr == nullptr || evik_sockaddr_cmp(saddr, &remote) != 0) {
		count.badsrc++;
		msgb_free(msg);
		return false;
	}
	count.accepted++;
	return true;
}

/* Both checks below run on every received packet: they read the content's
 * length from the buffer itself rather than through a call. */
bool has_rtcp_type(const msgb *msg)
{
	return msg->len >= 2 && msg->data[1] >= rtcp_pt_first && msg->data[1] <= rtcp_pt_last;
}

/* The SSRC of what looks like an RTP header, for collision checks only:
 * whether the packet is RTP at all is the jitter buffer's or the raw
 * callback's judgement. */
bool rtp_ssrc_is(const msgb *msg, uint32_t ssrc)
{
	constexpr size_t ssrc_offset = 8;
	if (msg->len < EVIK_RTP_HDR_LEN || (msg->data[0] >> 6) != EVIK_RTP_VERSION)
		return false;
	evik::byte_reader rd({msg->data + ssrc_offset, 4});
	return rd.be32() == ssrc;
}

/* Latching: with no remote yet, the source of the first well-formed RTP
 * packet becomes the remote. */
void latch_remote(evik_kvrtp *endp, const msgb *msg, const evik_sockaddr *saddr)
{
	evik_sockaddr from{};
	if (saddr == nullptr || evik_rtp_get_hdr(msg) == nullptr || !copy_addr(from, *saddr))
		return;
	if (set_remote_from(endp, from) == 0)
		endp->remote_latched = true;
}

void rtp_rx_cb(evik_io_fd *iofd, int res, msgb *msg, const evik_sockaddr *saddr)
{
	auto *endp = static_cast<evik_kvrtp *>(evik_iofd_get_data(iofd));
	prefetch_hot_lines(endp);
	if (evik_kvjit *jb = endp->kvjit)
		evik::prefetch_object(jb);

	/* Under rtcp-mux the second byte tells RTCP from RTP (RFC 5761 4). */
	if (endp->rtcp_mux && msg != nullptr && has_rtcp_type(msg)) {
		take_rtcp(endp, res, msg, saddr);
		return;
	}
	if (endp->latching && !endp->remote_set && msg != nullptr && res >= 0 &&
	    !has_rtcp_type(msg))
		latch_remote(endp, msg, saddr);

	if (!accept_datagram(endp, res, msg, saddr, endp->rtp_remote,
			     {endp->stats.rx_rtp_pkt, endp->stats.rx_rtp_badsrc,
			      endp->ext_stats.rx_rtp_oversize}))
		return;
	/* RTCP sent to the RTP port would otherwise pass for RTP of payload
	 * type 72-76 and restart the received stream. */
	if (has_rtcp_type(msg)) {
		endp->ext_stats.rx_rtp_rtcp_type++;
		msgb_free(msg);
		return;
	}
	if (rtp_ssrc_is(msg, endp->tx.ssrc))
		own_ssrc_seen(endp, endp->tx.ssrc);
	if (endp->raw_rx_cb != nullptr) {
		enter_app_cb(endp);
		const bool taken = endp->raw_rx_cb(endp, endp->raw_rx_cb_data, msg);
		if (leave_app_cb(endp)) {
			if (!taken)
				msgb_free(msg);
			return;
		}
		if (taken)
			return;
	}
	if (endp->kvjit_rx_enable) {
		evik_kvjit_input(endp->kvjit, msg);
		return;
	}
	msgb_free(msg);
}

/* --- RTCP reception --- */

/* The NTP time of a wall-clock reading (RFC 3550 4): seconds since 1900 and
 * the fraction of a second in 1/2^32. */
struct ntp_time {
	uint32_t sec;
	uint32_t fract;
};

ntp_time to_ntp(const timespec &wall)
{
	return {uint32_t(wall.tv_sec) + ntp_unix_offset,
		uint32_t(double(wall.tv_nsec) / 1e9 * 4294967296.0)};
}

enum class rtcp_kind { sender_report, receiver_report, other };

rtcp_kind classify_rtcp(uint8_t packet_type)
{
	if (packet_type == rtcp_pt_sr)
		return rtcp_kind::sender_report;
	if (packet_type == rtcp_pt_rr)
		return rtcp_kind::receiver_report;
	return rtcp_kind::other;
}

/* The middle 32 bits of the NTP time now, from the realtime clock as our
 * SRs take it: 16 bits of seconds, 16 of fraction. */
uint32_t ntp_now_middle()
{
	timespec wall{};
	evik_clock_gettime(CLOCK_REALTIME, &wall);
	const ntp_time ntp = to_ntp(wall);
	return ntp.sec << 16 | ntp.fract >> 16;
}

/* One round-trip sample from a report block about our SSRC (RFC 3550
 * 6.4.1): arrival - LSR - DLSR, all in the middle 32 bits of NTP time, so
 * the 2^32 wrap (every 18 h) cancels out. A block that echoes no SR, or a
 * result below 0 (the clocks disagree), gives none. */
void take_rtt(evik_kvrtp *endp, uint32_t arrival, uint32_t lsr, uint32_t dlsr)
{
	if (lsr == 0) {
		endp->ext_stats.rtt_lsr_zero++;
		return;
	}
	const int32_t rtt = int32_t(arrival - lsr - dlsr);
	if (rtt < 0) {
		endp->ext_stats.rtt_negative++;
		return;
	}
	evik_kvrtp_rtt &r = endp->rtt;
	const auto sample = uint32_t(rtt);
	r.last = sample;
	r.min = r.samples == 0 ? sample : std::min(r.min, sample);
	r.max = std::max(r.max, sample);
	r.samples++;
	endp->rtt_sum += sample;
	r.mean = uint32_t(endp->rtt_sum / r.samples);
}

/* Reads the first RTCP packet of a datagram. The header's length field is not
 * believed: the datagram must hold the sender info and the report blocks the
 * count announces, and what follows them is not looked at. False rejects the
 * datagram; what an SR carried stays stored even when its blocks fall short. */
bool parse_rtcp(evik_kvrtp *endp, std::span<const uint8_t> bytes, evik_kvrtp_rtcp_info &info)
{
	evik::byte_reader rd(bytes);
	const uint8_t b0 = rd.u8();
	const uint8_t packet_type = rd.u8();
	rd.skip(2); /* length */
	const uint32_t sender_ssrc = rd.be32();
	if (!rd.ok() || (b0 >> 6) != rtcp_version)
		return false;
	info.ssrc = sender_ssrc;

	evik_kvrtp_rtcp_rx &rx = endp->rtcp_rx;
	switch (classify_rtcp(packet_type)) {
	case rtcp_kind::sender_report: {
		evik_kvrtp_sender_info &si = info.sr;
		si.ntp_sec = rd.be32();
		si.ntp_fract = rd.be32();
		si.rtp_ts = rd.be32();
		si.pkt_count = rd.be32();
		si.octet_count = rd.be32();
		if (!rd.ok())
			return false;
		info.has_sr = true;
		rx.got_sr = true;
		evik_clock_gettime(CLOCK_MONOTONIC, &rx.sr_rx_time);
		rx.sr_ssrc = sender_ssrc;
		rx.sr_ntp_sec = uint16_t(si.ntp_sec);
		rx.sr_ntp_fract = uint16_t(si.ntp_fract >> 16);
		break;
	}
	case rtcp_kind::receiver_report:
		break;
	case rtcp_kind::other:
		return false;
	}

	const size_t count = b0 & rtcp_count_mask;
	if (rd.left() < count * rtcp_report_block_len)
		return false;
	std::optional<uint32_t> arrival;
	for (size_t i = 0; i < count; i++) {
		evik_kvrtp_report_block &blk = info.blocks[i];
		blk.ssrc = rd.be32();
		const uint32_t lost_word = rd.be32();
		blk.fraction_lost = uint8_t(lost_word >> 24);
		blk.cumulative_lost = evik_kvrtp_loss_cumulative(lost_word);
		blk.ext_highest_seq = rd.be32();
		blk.jitter = rd.be32();
		blk.lsr = rd.be32();
		blk.dlsr = rd.be32();
		info.block_count++;
		if (blk.ssrc != endp->tx.ssrc) {
			endp->stats.rx_rtcp_wrong_ssrc++;
			continue;
		}
		rx.got_rr = true;
		rx.rr_lost_word = lost_word;
		rx.rr_jitter = blk.jitter;
		rx.rr_jitter_max = std::max(rx.rr_jitter_max, blk.jitter);
		if (!arrival && blk.lsr != 0)
			arrival = ntp_now_middle();
		take_rtt(endp, arrival.value_or(0), blk.lsr, blk.dlsr);
	}
	return rd.ok();
}

/* The items of one SDES chunk, up to its end marker and the padding to the
 * next 32-bit boundary; kept when keep says so. False when the chunk runs
 * past its packet. */
bool read_sdes_chunk(evik::byte_reader &rd, evik_kvrtp_rtcp_info &info, bool keep)
{
	size_t used = 4; /* the chunk's SSRC */
	for (;;) {
		const uint8_t type = rd.u8();
		used++;
		if (type == 0 || !rd.ok())
			break;
		const uint8_t len = rd.u8();
		const std::span<const uint8_t> text = rd.bytes(len);
		used += 1 + size_t(len);
		if (!rd.ok())
			return false;
		if (!keep)
			continue;
		if (type == sdes_cname && info.cname == nullptr) {
			info.cname = text.data();
			info.cname_len = len;
		}
		if (info.sdes_count < EVIK_KVRTP_MAX_SDES_ITEMS)
			info.sdes[info.sdes_count++] = {type, len, text.data()};
	}
	rd.skip((4 - used % 4) % 4);
	return rd.ok();
}

/* The chunk about the sender of the compound's report is described; the
 * others are about sources we do not follow. */
bool read_sdes(evik::byte_reader rd, uint8_t chunks, evik_kvrtp_rtcp_info &info)
{
	for (uint8_t i = 0; i < chunks; i++) {
		const uint32_t ssrc = rd.be32();
		if (!read_sdes_chunk(rd, info, ssrc == info.ssrc))
			return false;
	}
	return rd.ok();
}

bool read_bye(evik::byte_reader rd, uint8_t sources, evik_kvrtp_rtcp_info &info)
{
	info.has_bye = true;
	for (uint8_t i = 0; i < sources; i++) {
		const uint32_t ssrc = rd.be32();
		if (info.bye_count < EVIK_KVRTP_MAX_BYE_SSRCS)
			info.bye_ssrcs[info.bye_count++] = ssrc;
	}
	if (rd.ok() && rd.left() > 0) {
		const uint8_t len = rd.u8();
		const std::span<const uint8_t> reason = rd.bytes(len);
		if (rd.ok()) {
			info.bye_reason = reason.data();
			info.bye_reason_len = len;
		}
	}
	return rd.ok();
}

/* Walks the compound's packets by their length fields for the SDES and BYE
 * after the first (whose fields parse_rtcp took); other types are stepped
 * over. A packet that breaks the framing ends the walk, and the compound
 * then counts as incomplete. */
void describe_compound(std::span<const uint8_t> bytes, evik_kvrtp_rtcp_info &info)
{
	bool ok = true;
	for (bool first = true; ok && !bytes.empty(); first = false) {
		evik::byte_reader rd(bytes);
		const uint8_t b0 = rd.u8();
		const uint8_t packet_type = rd.u8();
		const size_t len = (size_t(rd.be16()) + 1) * 4;
		if (!rd.ok() || (b0 >> 6) != rtcp_version || len > bytes.size()) {
			ok = false;
			break;
		}
		const evik::byte_reader body(bytes.subspan(4, len - 4));
		const auto count = uint8_t(b0 & rtcp_count_mask);
		if (!first && packet_type == rtcp_pt_sdes)
			ok = read_sdes(body, count, info);
		else if (!first && packet_type == rtcp_pt_bye)
			ok = read_bye(body, count, info);
		bytes = bytes.subspan(len);
	}
	info.complete = ok;
}

/* One RTCP datagram, from the RTCP socket or, under rtcp-mux, the RTP one. */
void take_rtcp(evik_kvrtp *endp, int res, msgb *msg, const evik_sockaddr *saddr)
{
	if (!accept_datagram(endp, res, msg, saddr, endp->rtcp_remote,
			     {endp->stats.rx_rtcp_pkt, endp->stats.rx_rtcp_badsrc,
			      endp->ext_stats.rx_rtcp_oversize}))
		return;
	const std::span<const uint8_t> bytes{msg->data, msgb_length(msg)};
	evik_kvrtp_rtcp_info info{};
	if (!parse_rtcp(endp, bytes, info)) {
		endp->stats.rx_rtcp_invalid++;
		msgb_free(msg);
		return;
	}
	if (info.ssrc == endp->tx.ssrc)
		own_ssrc_seen(endp, info.ssrc);
	if (endp->rtcp_rx_cb != nullptr) {
		describe_compound(bytes, info);
		enter_app_cb(endp);
		endp->rtcp_rx_cb(endp, endp->rtcp_rx_cb_data, &info);
		leave_app_cb(endp);
	}
	msgb_free(msg);
}

void rtcp_rx_cb(evik_io_fd *iofd, int res, msgb *msg, const evik_sockaddr *saddr)
{
	take_rtcp(static_cast<evik_kvrtp *>(evik_iofd_get_data(iofd)), res, msg, saddr);
}

/* --- RTCP reports --- */

uint32_t loss_word(evik_kvrtp_rtcp_tx &baseline, uint32_t expected_pkt, uint32_t rx_packets)
{
	const int32_t cumulative = std::clamp(int32_t(expected_pkt - rx_packets),
					      cumulative_lost_min, cumulative_lost_max);

	const uint32_t expected_interval = expected_pkt - baseline.last_expected;
	const uint32_t received_interval = rx_packets - baseline.last_received;
	baseline.last_expected = expected_pkt;
	baseline.last_received = rx_packets;
	const int32_t lost_interval = int32_t(expected_interval - received_interval);

	/* In 64 bits, and at most 255: a whole interval lost reads as 255/256,
	 * never as a wrapped 0. */
	uint32_t fraction = 0;
	if (expected_interval != 0 && lost_interval > 0)
		fraction = uint32_t(
			std::min<uint64_t>(uint64_t(lost_interval) * 256 / expected_interval, 255));

	return fraction << 24 | (uint32_t(cumulative) & 0xffffff);
}

/* The report block about the stream the jitter buffer receives, with the
 * last SR of that stream's sender echoed in LSR and DLSR. */
void fill_rr_block(evik_kvrtp *endp, evik::byte_writer &w)
{
	const evik_kvjit_rr_info &rr = *evik_kvjit_get_rr_info(endp->kvjit);
	const evik_kvrtp_rtcp_rx &rx = endp->rtcp_rx;

	w.be32(rr.ssrc);
	w.be32(loss_word(endp->rtcp_tx, rr.expected_pkt, rr.rx_packets));
	w.be32(rr.max_seq_ext);
	w.be32(rr.jitter_accum >> 4);

	if (!rx.got_sr || rx.sr_ssrc != rr.ssrc) {
		w.be32(0);
		w.be32(0);
		return;
	}
	timespec now{};
	evik_clock_gettime(CLOCK_MONOTONIC, &now);
	const timespec since_sr = evik::ts_sub(now, rx.sr_rx_time);
	/* Single precision rounds the last 32 ns of a second up to a whole one,
	 * which would wrap the 16-bit fraction to 0: hold it at its top. */
	const auto dlsr_fract =
		std::min(uint32_t(float(since_sr.tv_nsec) / 1e9f * 65536.0f), uint32_t(UINT16_MAX));
	w.be16(rx.sr_ntp_sec);
	w.be16(rx.sr_ntp_fract);
	w.be16(uint16_t(since_sr.tv_sec));
	w.be16(uint16_t(dlsr_fract));
}

void write_sender_info(evik::byte_writer &w, const evik_kvrtp *endp, const timespec &wall,
		       uint32_t rtp_ts)
{
	const ntp_time ntp = to_ntp(wall);
	w.be32(ntp.sec);
	w.be32(ntp.fract);
	w.be32(rtp_ts);
	/* The counts cover what went out under the present SSRC (RFC 3550 6.4.1). */
	w.be32(endp->stats.tx_rtp_pkt - endp->sr_pkt_base);
	w.be32(endp->stats.tx_rtp_bytes - endp->sr_octet_base);
}

/* The BYE packet's size for a reason of reason_len bytes (none when 0):
 * header and SSRC, then a length byte and the text up to a 32-bit boundary. */
constexpr size_t bye_len(size_t reason_len)
{
	return rtcp_hdr_len + (reason_len == 0 ? 0 : (1 + reason_len + 3) & ~size_t(3));
}

void write_bye(evik::byte_writer &w, uint32_t ssrc, std::span<const uint8_t> reason)
{
	const size_t len = bye_len(reason.size());
	w.u8(rtcp_version << 6 | 1);
	w.u8(rtcp_pt_bye);
	w.be16(uint16_t(len / 4 - 1));
	w.be32(ssrc);
	if (reason.empty())
		return;
	w.u8(uint8_t(reason.size()));
	w.bytes(reason);
	w.zeros(len - rtcp_hdr_len - 1 - reason.size());
}

/* What a compound RTCP datagram holds: an SR (with the given wall-clock time
 * and RTP timestamp) or an RR, the SDES packet and, for a goodbye, a BYE. */
struct compound {
	bool sr;
	timespec wall;
	uint32_t rtp_ts;
	bool bye;
	std::span<const uint8_t> bye_reason;
};

/* Sends one compound datagram. An RR that has no report block to carry is
 * not worth sending on its own, only ahead of a BYE. */
int send_compound(evik_kvrtp *endp, const compound &c)
{
	evik_io_fd *io = rtcp_io(endp);
	if (io == nullptr || !endp->remote_set || endp->sdes_buf == nullptr)
		return -EINVAL;
	const bool rr_valid = endp->kvjit != nullptr && evik_kvjit_rr_info_valid(endp->kvjit);
	if (!c.sr && !c.bye && !rr_valid)
		return -ENODATA;

	const size_t report_len = rtcp_hdr_len + (c.sr ? rtcp_sender_info_len : 0) +
				  (rr_valid ? rtcp_report_block_len : 0);
	const size_t goodbye_len = c.bye ? bye_len(c.bye_reason.size()) : 0;
	const size_t total = report_len + endp->sdes_len + goodbye_len;
	msgb *msg = msgb_alloc_c(endp, uint16_t(total), "KalVex-RTCP-Tx");
	if (msg == nullptr)
		return -ENOMEM;
	evik::byte_writer w({msgb_put(msg, unsigned(total)), total});

	w.u8(uint8_t(rtcp_version << 6 | (rr_valid ? 1 : 0)));
	w.u8(c.sr ? rtcp_pt_sr : rtcp_pt_rr);
	w.be16(uint16_t(report_len / 4 - 1));
	w.be32(endp->tx.ssrc);
	if (c.sr)
		write_sender_info(w, endp, c.wall, c.rtp_ts);
	if (rr_valid)
		fill_rr_block(endp, w);
	w.bytes({endp->sdes_buf, endp->sdes_len});
	if (c.bye)
		write_bye(w, endp->tx.ssrc, c.bye_reason);
	EVIK_ASSERT(w.ok() && w.left() == 0);

	const int rc = evik_iofd_sendto_msgb(io, msg, 0, &endp->rtcp_remote);
	if (rc < 0) {
		msgb_free(msg);
		return rc;
	}
	endp->stats.tx_rtcp_pkt++;
	if (c.sr)
		endp->tx_since_report = false;
	return 0;
}

int send_rtcp_sr_rr(evik_kvrtp *endp, bool send_sr, const timespec *wall, uint32_t rtp_ts)
{
	return send_compound(endp, {.sr = send_sr,
				    .wall = wall != nullptr ? *wall : timespec{},
				    .rtp_ts = rtp_ts,
				    .bye = false,
				    .bye_reason = {}});
}

/* A goodbye for our present SSRC: an SR when media went out since the last
 * SR (with the time and timestamp of the last quantum), else an RR. */
int send_goodbye(evik_kvrtp *endp, std::span<const uint8_t> reason)
{
	return send_compound(endp, {.sr = endp->tx_since_report,
				    .wall = endp->tx_last_wall,
				    .rtp_ts = endp->tx_last_ts,
				    .bye = true,
				    .bye_reason = reason});
}

/* --- SSRC collisions (RFC 3550 8.2) --- */

/* The remote sent RTP or RTCP with our SSRC. The first time we say goodbye
 * for it and go on with a new one; should the remote come with the new one
 * too, the packets are most likely our own coming back, and changing again
 * would only repeat that. */
void own_ssrc_seen(evik_kvrtp *endp, uint32_t theirs)
{
	if (endp->remote_collided) {
		endp->ext_stats.ssrc_loops++;
		return;
	}
	endp->remote_collided = true;
	endp->ext_stats.ssrc_collisions++;
	send_goodbye(endp, {});

	uint32_t ssrc = endp->tx.ssrc;
	while (ssrc == endp->tx.ssrc || ssrc == theirs)
		ssrc = draw_tx_start().ssrc;
	set_own_ssrc(endp, ssrc);
	endp->sr_pkt_base = endp->stats.tx_rtp_pkt;
	endp->sr_octet_base = endp->stats.tx_rtp_bytes;
}

/* --- the application's callbacks --- */

/* An application callback may destroy the endpoint; the destroy then waits
 * until the outermost one returns, and leave_app_cb() says the endpoint is
 * gone. */
void enter_app_cb(evik_kvrtp *endp)
{
	endp->in_cb++;
}

void destroy_now(evik_kvrtp *endp)
{
	evik_kvjit_destroy(endp->kvjit);
	endp->kvjit = nullptr;
	free_iofds(endp);
	talloc_free(endp);
}

bool leave_app_cb(evik_kvrtp *endp)
{
	endp->in_cb--;
	if (!endp->destroy_pending)
		return false;
	if (endp->in_cb == 0)
		destroy_now(endp);
	return true;
}

} // namespace

/* --- lifecycle and sockets --- */

struct evik_kvrtp *evik_kvrtp_create(void *ctx, uint16_t clock_khz, uint16_t quantum_ms,
				     bool random_ts_seq, const struct evik_kvjit_config *config)
{
	if (clock_khz == 0 || quantum_ms == 0)
		return nullptr;

	auto *endp = talloc_zero(ctx, struct evik_kvrtp);
	if (endp == nullptr)
		return nullptr;
	if (config != nullptr) {
		endp->kvjit = evik_kvjit_create(endp, clock_khz, quantum_ms, config);
		if (endp->kvjit == nullptr) {
			talloc_free(endp);
			return nullptr;
		}
	}

	endp->rx_max_size = EVIK_KVRTP_DEFAULT_RX_MAX;
	endp->ts_quantum = uint32_t(clock_khz) * quantum_ms;
	endp->ts_units_per_sec = uint32_t(clock_khz) * 1000;
	endp->ns_to_ts_units = 1000000u / clock_khz;

	const tx_start start = draw_tx_start();
	endp->tx.ssrc = start.ssrc;
	if (random_ts_seq) {
		endp->tx.ts_add = start.ts_add;
		endp->tx.seq = start.seq;
	}
	return endp;
}

void evik_kvrtp_destroy(struct evik_kvrtp *endp)
{
	if (endp == nullptr)
		return;
	if (endp->in_cb > 0) {
		endp->destroy_pending = true;
		return;
	}
	destroy_now(endp);
}

int evik_kvrtp_supply_fds(struct evik_kvrtp *endp, int rtp_fd, int rtcp_fd)
{
	if (endp->iofd_rtp != nullptr) {
		dispose_fds(endp, rtp_fd, rtcp_fd);
		return -EBUSY;
	}
	/* One socket cannot be both: it would be registered and closed twice.
	 * Under rtcp-mux there is no RTCP socket to take. */
	if (rtcp_fd >= 0 && (rtcp_fd == rtp_fd || endp->rtcp_mux)) {
		dispose_fds(endp, rtp_fd, rtcp_fd);
		return -EINVAL;
	}
	if (endp->remote_set && !(fd_reaches(rtp_fd, endp->rtp_remote) &&
				  (rtcp_fd < 0 || fd_reaches(rtcp_fd, endp->rtp_remote)))) {
		dispose_fds(endp, rtp_fd, rtcp_fd);
		return -EAFNOSUPPORT;
	}

	endp->iofd_rtp = new_iofd(endp, kvrtp_iops_rtp, rtp_rx_buf_size);
	if (endp->iofd_rtp == nullptr) {
		dispose_fds(endp, rtp_fd, rtcp_fd);
		return -EIO;
	}
	int rc = evik_iofd_register(endp->iofd_rtp, rtp_fd);
	if (rc < 0) {
		free_iofds(endp);
		dispose_fds(endp, rtp_fd, rtcp_fd);
		return rc;
	}
	if (rtcp_fd < 0)
		return 0;

	/* From here on freeing the RTP I/O object closes the RTP socket. */
	endp->iofd_rtcp = new_iofd(endp, kvrtp_iops_rtcp, rtcp_rx_buf_size);
	if (endp->iofd_rtcp == nullptr) {
		free_iofds(endp);
		dispose_fds(endp, -1, rtcp_fd);
		return -EIO;
	}
	rc = evik_iofd_register(endp->iofd_rtcp, rtcp_fd);
	if (rc < 0) {
		free_iofds(endp);
		dispose_fds(endp, -1, rtcp_fd);
		return rc;
	}
	return 0;
}

int evik_kvrtp_bind_local(struct evik_kvrtp *endp, const struct evik_sockaddr *rtp_addr,
			  bool bind_rtcp)
{
	evik_sockaddr rtcp_addr{};
	if (!copy_addr(rtcp_addr, *rtp_addr))
		return -EAFNOSUPPORT;
	if (endp->iofd_rtp != nullptr)
		return -EBUSY;

	constexpr unsigned int flags = EVIK_SOCK_F_BIND | EVIK_SOCK_F_NONBLOCK;
	const int rtp_fd = evik_sock_init_osa(SOCK_DGRAM, IPPROTO_UDP, rtp_addr, nullptr, flags);
	if (rtp_fd < 0)
		return rtp_fd;

	int rtcp_fd = -1;
	if (bind_rtcp && !endp->rtcp_mux) {
		/* With port 0 the kernel chose the RTP port; RTCP goes next to it. */
		if (evik_sockaddr_port(rtp_addr) == 0) {
			evik_sockaddr bound{};
			const int rc = evik_sock_get_local(rtp_fd, &bound);
			if (rc < 0) {
				close(rtp_fd);
				return rc;
			}
			set_port(rtcp_addr, evik_sockaddr_port(&bound));
		}
		to_rtcp_port(rtcp_addr);
		rtcp_fd = evik_sock_init_osa(SOCK_DGRAM, IPPROTO_UDP, &rtcp_addr, nullptr, flags);
		if (rtcp_fd < 0) {
			close(rtp_fd);
			return rtcp_fd;
		}
	}
	return evik_kvrtp_supply_fds(endp, rtp_fd, rtcp_fd);
}

int evik_kvrtp_set_remote(struct evik_kvrtp *endp, const struct evik_sockaddr *rtp_addr)
{
	switch (rtp_addr->u.sa.sa_family) {
	case AF_INET:
		return set_remote_ipv4(endp, rtp_addr->u.sin);
	case AF_INET6:
		return set_remote_ipv6(endp, rtp_addr->u.sin6);
	default:
		return -EAFNOSUPPORT;
	}
}

int evik_kvrtp_get_rtp_fd(const struct evik_kvrtp *endp)
{
	return iofd_fd(endp->iofd_rtp);
}

int evik_kvrtp_get_rtcp_fd(const struct evik_kvrtp *endp)
{
	return iofd_fd(endp->iofd_rtcp);
}

int evik_kvrtp_set_dscp(struct evik_kvrtp *endp, uint8_t dscp)
{
	EVIK_ASSERT(endp->iofd_rtp);
	const int rc = evik_sock_set_dscp(evik_iofd_get_fd(endp->iofd_rtp), dscp);
	if (rc < 0 || endp->iofd_rtcp == nullptr)
		return rc;
	return evik_sock_set_dscp(evik_iofd_get_fd(endp->iofd_rtcp), dscp);
}

int evik_kvrtp_set_socket_prio(struct evik_kvrtp *endp, int prio)
{
	EVIK_ASSERT(endp->iofd_rtp);
	const int rc = evik_sock_set_priority(evik_iofd_get_fd(endp->iofd_rtp), prio);
	if (rc < 0 || endp->iofd_rtcp == nullptr)
		return rc;
	return evik_sock_set_priority(evik_iofd_get_fd(endp->iofd_rtcp), prio);
}

struct evik_kvjit *evik_kvrtp_get_kvjit(struct evik_kvrtp *endp)
{
	return endp->kvjit;
}

const struct evik_kvrtp_stats *evik_kvrtp_get_stats(const struct evik_kvrtp *endp)
{
	return &endp->stats;
}

const struct evik_kvrtp_ext_stats *evik_kvrtp_get_ext_stats(const struct evik_kvrtp *endp)
{
	return &endp->ext_stats;
}

int evik_kvrtp_set_rx_max_size(struct evik_kvrtp *endp, uint16_t bytes)
{
	if (bytes == 0 || bytes > EVIK_KVRTP_MAX_RX_MAX)
		return -EINVAL;
	endp->rx_max_size = bytes;
	/* Without headroom every limit up to 65535 fits the I/O objects. */
	for (evik_io_fd *iofd : {endp->iofd_rtp, endp->iofd_rtcp}) {
		const int rc = iofd != nullptr ? evik_iofd_set_rx_max_size(iofd, bytes) : 0;
		EVIK_ASSERT(rc == 0);
	}
	return 0;
}

int evik_kvrtp_set_rtcp_mux(struct evik_kvrtp *endp, bool on)
{
	if (endp->iofd_rtp != nullptr)
		return -EBUSY;
	endp->rtcp_mux = on;
	if (endp->remote_set) {
		endp->rtcp_remote = endp->rtp_remote;
		if (!on)
			to_rtcp_port(endp->rtcp_remote);
	}
	return 0;
}

void evik_kvrtp_set_latching(struct evik_kvrtp *endp, bool on)
{
	endp->latching = on;
}

int evik_kvrtp_get_remote(const struct evik_kvrtp *endp, struct evik_sockaddr *rtp_addr)
{
	if (!endp->remote_set)
		return -ENODATA;
	*rtp_addr = endp->rtp_remote;
	return 0;
}

/* --- RTP reception --- */

void evik_kvrtp_set_raw_rx_cb(struct evik_kvrtp *endp, evik_kvrtp_raw_rx_cb cb, void *user_data)
{
	endp->raw_rx_cb = cb;
	endp->raw_rx_cb_data = user_data;
}

void evik_kvrtp_set_rtcp_rx_cb(struct evik_kvrtp *endp, evik_kvrtp_rtcp_rx_cb cb, void *user_data)
{
	endp->rtcp_rx_cb = cb;
	endp->rtcp_rx_cb_data = user_data;
}

void evik_kvrtp_kvjit_rx_ctrl(struct evik_kvrtp *endp, bool rx_enable)
{
	EVIK_ASSERT(endp->kvjit);
	endp->kvjit_rx_enable = rx_enable;
	if (!rx_enable)
		evik_kvjit_reset(endp->kvjit);
}

struct msgb *evik_kvrtp_kvjit_rx_poll(struct evik_kvrtp *endp)
{
	EVIK_ASSERT(endp != nullptr);
	if (endp->kvjit == nullptr)
		return nullptr;
	return evik_kvjit_output(endp->kvjit);
}

/* --- RTP transmission --- */

int evik_kvrtp_tx_quantum(struct evik_kvrtp *endp, const uint8_t *payload, uint32_t payload_len,
			  uint8_t payload_type, bool marker, bool auto_marker, bool send_rtcp)
{
	prefetch_hot_lines(endp);
	__builtin_prefetch(&endp->tx_last_wall, 1);
	if (!can_send_rtp(endp, payload, payload_len))
		return -EINVAL;
	msgb *msg = alloc_rtp(endp, payload_len);
	if (msg == nullptr) {
		evik_kvrtp_tx_skip(endp);
		return -ENOMEM;
	}

	/* One clock reading serves the timestamp and the SR that may follow. */
	timespec now{};
	evik_clock_gettime(CLOCK_REALTIME, &now);
	if (take_tx_timestamp(endp, now) && auto_marker)
		marker = true;
	const uint32_t ts = endp->tx.ts;
	endp->tx.ts += endp->ts_quantum;

	const int rc = send_rtp(endp, msg, payload, payload_len, payload_type, marker, ts);
	if (rc < 0)
		return rc;
	endp->tx_last_wall = now;
	endp->tx_last_ts = ts;

	if (endp->auto_rtcp_interval != 0) {
		endp->auto_rtcp_count++;
		if (endp->auto_rtcp_count >= endp->auto_rtcp_interval) {
			endp->auto_rtcp_count = 0;
			send_rtcp = true;
		}
	}
	if (send_rtcp)
		send_rtcp_sr_rr(endp, true, &now, endp->tx_last_ts);
	return 0;
}

int evik_kvrtp_tx_packet(struct evik_kvrtp *endp, const uint8_t *payload, uint32_t payload_len,
			 uint8_t payload_type, bool marker, uint32_t ts)
{
	/* Before the first quantum there is no timestamp run to place it in. */
	if (!can_send_rtp(endp, payload, payload_len) || !endp->tx.started)
		return -EINVAL;
	msgb *msg = alloc_rtp(endp, payload_len);
	if (msg == nullptr)
		return -ENOMEM;
	/* The SR keeps the time and timestamp of the last quantum: this
	 * packet's timestamp need not be the time it goes out. */
	return send_rtp(endp, msg, payload, payload_len, payload_type, marker, ts);
}

int evik_kvrtp_tx_next_ts(const struct evik_kvrtp *endp, uint32_t *ts)
{
	if (!endp->tx.started)
		return -ENODATA;
	*ts = endp->tx.ts;
	return 0;
}

uint32_t evik_kvrtp_get_ssrc(const struct evik_kvrtp *endp)
{
	return endp->tx.ssrc;
}

void evik_kvrtp_tx_skip(struct evik_kvrtp *endp)
{
	if (endp->tx.started && !endp->tx.restart)
		endp->tx.ts += endp->ts_quantum;
}

int evik_kvrtp_set_tx_start(struct evik_kvrtp *endp, uint32_t ssrc, uint16_t seq, uint32_t ts_add)
{
	if (endp->tx.started)
		return -EBUSY;
	set_own_ssrc(endp, ssrc);
	endp->tx.seq = seq;
	endp->tx.ts_add = ts_add;
	return 0;
}

void evik_kvrtp_tx_restart(struct evik_kvrtp *endp)
{
	endp->tx.restart = true;
}

int evik_kvrtp_tx_forward(struct evik_kvrtp *endp, struct msgb *msg)
{
	if (msg == nullptr)
		return -EINVAL;
	if (endp->iofd_rtp == nullptr || !endp->remote_set) {
		msgb_free(msg);
		return -EINVAL;
	}
	const int rc = evik_iofd_sendto_msgb(endp->iofd_rtp, msg, 0, &endp->rtp_remote);
	if (rc < 0)
		msgb_free(msg);
	return rc;
}

/* --- what the peer reports about our stream --- */

int evik_kvrtp_get_rtt(const struct evik_kvrtp *endp, struct evik_kvrtp_rtt *rtt)
{
	*rtt = endp->rtt;
	return rtt->samples != 0 ? 0 : -ENODATA;
}

bool evik_kvrtp_got_rtcp_rr(const struct evik_kvrtp *endp)
{
	return endp->rtcp_rx.got_rr;
}

uint32_t evik_kvrtp_rr_lost_word(const struct evik_kvrtp *endp)
{
	return endp->rtcp_rx.got_rr ? endp->rtcp_rx.rr_lost_word : 0;
}

int32_t evik_kvrtp_rr_lost_cumulative(const struct evik_kvrtp *endp)
{
	return evik_kvrtp_loss_cumulative(evik_kvrtp_rr_lost_word(endp));
}

uint32_t evik_kvrtp_rr_jitter_last(const struct evik_kvrtp *endp)
{
	return endp->rtcp_rx.got_rr ? endp->rtcp_rx.rr_jitter : 0;
}

uint32_t evik_kvrtp_rr_jitter_max(const struct evik_kvrtp *endp)
{
	return endp->rtcp_rx.got_rr ? endp->rtcp_rx.rr_jitter_max : 0;
}

/* --- sending reports --- */

int evik_kvrtp_send_rtcp_rr(struct evik_kvrtp *endp)
{
	return send_rtcp_sr_rr(endp, false, nullptr, 0);
}

int evik_kvrtp_send_bye(struct evik_kvrtp *endp, const char *reason)
{
	const size_t len = reason != nullptr ? strnlen(reason, EVIK_KVRTP_MAX_BYE_REASON + 1) : 0;
	if (len > EVIK_KVRTP_MAX_BYE_REASON)
		return -EINVAL;
	return send_goodbye(endp, {reinterpret_cast<const uint8_t *>(reason), len});
}

void evik_kvrtp_set_auto_rtcp_interval(struct evik_kvrtp *endp, uint16_t interval)
{
	endp->auto_rtcp_interval = interval;
}

int evik_kvrtp_set_sdes(struct evik_kvrtp *endp, const char *cname, const char *name,
			const char *email, const char *phone, const char *loc, const char *tool,
			const char *note)
{
	const char *const texts[sdes_text_count] = {cname, name, email, phone, loc, tool, note};
	size_t lens[sdes_text_count] = {};

	if (cname == nullptr)
		return -EINVAL;
	/* A length travels in one byte; a longer text would wrap it and the
	 * item sum, and the packet would not hold what is written into it. */
	size_t items_len = 0;
	for (size_t i = 0; i < sdes_text_count; i++) {
		if (texts[i] == nullptr)
			continue;
		lens[i] = strnlen(texts[i], EVIK_KVRTP_MAX_SDES_TEXT + 1);
		if (lens[i] > EVIK_KVRTP_MAX_SDES_TEXT)
			return -EINVAL;
		items_len += 2 + lens[i];
	}
	/* The items are followed by 1 to 4 zero bytes up to a 32-bit boundary. */
	const size_t size = rtcp_hdr_len + ((items_len + 4) & ~size_t(3));

	talloc_free(endp->sdes_buf);
	endp->sdes_buf = nullptr;
	endp->sdes_len = 0;
	auto *buf = talloc_array(endp, uint8_t, size);
	if (buf == nullptr)
		return -ENOMEM;

	evik::byte_writer w({buf, size});
	w.u8(rtcp_version << 6 | 1);
	w.u8(rtcp_pt_sdes);
	w.be16(uint16_t(size / 4 - 1));
	w.be32(endp->tx.ssrc);
	for (size_t i = 0; i < sdes_text_count; i++) {
		if (texts[i] == nullptr)
			continue;
		w.u8(uint8_t(sdes_cname + i));
		w.u8(uint8_t(lens[i]));
		w.bytes({reinterpret_cast<const uint8_t *>(texts[i]), lens[i]});
	}
	w.zeros(size - rtcp_hdr_len - items_len);
	EVIK_ASSERT(w.ok() && w.left() == 0);

	endp->sdes_buf = buf;
	endp->sdes_len = uint16_t(size);
	return 0;
}

/* --- report-block loss arithmetic --- */

uint32_t evik_kvrtp_loss_word(struct evik_kvrtp_rtcp_tx *baseline, uint32_t expected_pkt,
			      uint32_t rx_packets)
{
	return loss_word(*baseline, expected_pkt, rx_packets);
}

int32_t evik_kvrtp_loss_cumulative(uint32_t word)
{
	return int32_t(word << 8) >> 8;
}
