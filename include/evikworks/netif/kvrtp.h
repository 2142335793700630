/* RTP endpoint: one end of a point-to-point RTP connection carrying media in
 * fixed time quanta. It owns a UDP socket for RTP and optionally one for RTCP
 * on the next port, accepts datagrams only from its remote address, feeds the
 * received stream to its own jitter buffer (or to a raw receive callback),
 * sends one quantum of the application's media per call with its own SSRC,
 * sequence number and clock-derived timestamp, sends RTCP sender or receiver
 * reports followed by an SDES packet, and keeps what the peer reports about
 * our stream.
 *
 * Everything runs on the application's event-loop thread: the read callbacks
 * come from the core library's I/O layer, the poll and transmit calls from the
 * application's quantum timer. An endpoint, its jitter buffer and its buffers
 * belong to the thread that created it; other threads may run endpoints of
 * their own in loops of their own at the same time. Functions that can fail return 0 or a negative
 * errno; bad network input is dropped and counted, never reported.
 *
 * Should the remote send RTP or RTCP with our own SSRC, the endpoint sends a
 * BYE for it and goes on with a new random one (RFC 3550 8.2); the same
 * remote doing it again is taken for our own packets looping back.
 *
 * Misuse that a comment below calls a precondition stops the process with
 * "Assert failed <expression> kvrtp:<line>"; every function but destroy
 * needs a live endpoint, never null. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <evikworks/core/export.h>
#include <evikworks/core/posix.h>
#include <evikworks/core/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

struct msgb;
struct evik_io_fd;
struct evik_kvjit;
struct evik_kvjit_config;
struct evik_kvrtp;

/* The endpoint's counters. All start at 0, only grow (tx_rtp_bytes by a
 * payload length, the others by one), wrap at 2^32 and are never reset.
 * Datagrams that arrive while no remote is set are not counted anywhere. */
struct evik_kvrtp_stats {
	uint32_t rx_rtp_pkt;         /* RTP datagrams from the remote RTP address */
	uint32_t rx_rtp_badsrc;      /* RTP datagrams from any other source, dropped */
	uint32_t rx_rtcp_pkt;        /* RTCP datagrams from the remote RTCP address */
	uint32_t rx_rtcp_badsrc;     /* RTCP datagrams from any other source, dropped */
	uint32_t rx_rtcp_invalid;    /* RTCP datagrams the parser rejected */
	uint32_t rx_rtcp_wrong_ssrc; /* report blocks about an SSRC other than ours */
	uint32_t tx_rtp_pkt;         /* quanta and evik_kvrtp_tx_packet packets sent
				      * (forwarded packets not counted) */
	uint32_t tx_rtp_bytes;       /* payload bytes of those, RTP header not counted */
	uint32_t tx_rtcp_pkt;        /* RTCP reports sent */
};

/* Counters kept beside the nine of evik_kvrtp_stats, under the same rules:
 * they start at 0, grow by one, wrap at 2^32 and are never reset, and a
 * datagram that arrives while no remote is set counts nowhere. */
struct evik_kvrtp_ext_stats {
	uint32_t rx_rtp_oversize;  /* RTP datagrams from the remote over the size limit, dropped */
	uint32_t rx_rtcp_oversize; /* RTCP datagrams from the remote over the limit, dropped */
	uint32_t rx_rtp_rtcp_type; /* without rtcp-mux, datagrams counted in rx_rtp_pkt whose
				    * second byte is an RTCP type (200-204), refused as no RTP */
	uint32_t ssrc_collisions;  /* the remote used our SSRC: a BYE for it went out and
				    * we took a new one */
	uint32_t ssrc_loops;       /* the remote used our SSRC again after we changed it:
				    * taken for our own packets coming back, SSRC kept */
	uint32_t rtt_lsr_zero;     /* report blocks about our SSRC with LSR 0: no RTT */
	uint32_t rtt_negative;     /* such blocks whose RTT came out below 0: no sample */
};

/* Round-trip time to the remote, from its report blocks about our SSRC
 * (RFC 3550 6.4.1), all in 1/65536 s, since the endpoint was created. */
struct evik_kvrtp_rtt {
	uint32_t samples; /* blocks that gave an RTT; 0: no RTT yet */
	uint32_t last;    /* the latest sample */
	uint32_t min;     /* the smallest */
	uint32_t max;     /* the largest */
	uint32_t mean;    /* the mean of all samples, truncated */
};

/* RTP transmit state. */
struct evik_kvrtp_tx {
	uint32_t ssrc;   /* our SSRC, in every RTP header, RTCP header and SDES chunk */
	uint32_t ts;     /* RTP timestamp of the next quantum sent */
	uint32_t ts_add; /* offset added to every clock-derived timestamp */
	uint16_t seq;    /* sequence number of the next RTP packet */
	bool started;    /* the first quantum has been sent */
	bool restart;    /* a restart is pending for the next quantum */
};

/* What the received RTCP told us. */
struct evik_kvrtp_rtcp_rx {
	uint32_t sr_ssrc;           /* sender of the last SR received */
	uint16_t sr_ntp_sec;        /* low 16 bits of that SR's NTP seconds */
	uint16_t sr_ntp_fract;      /* high 16 bits of that SR's NTP fraction */
	struct timespec sr_rx_time; /* monotonic time at which that SR was parsed */
	uint32_t rr_lost_word;      /* loss word of the last report block about our SSRC */
	uint32_t rr_jitter;         /* its interarrival jitter, RTP timestamp units */
	uint32_t rr_jitter_max;     /* the highest such jitter seen */
	bool got_sr;                /* an SR has been received */
	bool got_rr;                /* a report block about our SSRC has been received */
};

/* Counts remembered at the previous report block, the baseline of the
 * interval that the next block's fraction lost covers. Both start at 0. */
struct evik_kvrtp_rtcp_tx {
	uint32_t last_received; /* packets received when the previous block was built */
	uint32_t last_expected; /* packets expected at that moment */
};

/* Raw receive callback: sees every RTP datagram accepted from the remote,
 * unvalidated (but never one with an RTCP packet type). Returning true takes
 * msg (the callback frees it in due course); false leaves it with the
 * endpoint, which goes on as without a callback. The callback may destroy
 * the endpoint; it is then freed when the callback returns. */
typedef bool (*evik_kvrtp_raw_rx_cb)(struct evik_kvrtp *endp, void *user_data, struct msgb *msg);

/* Limits of the description of one received compound. */
#define EVIK_KVRTP_MAX_REPORT_BLOCKS 31u /* a report count has 5 bits */
#define EVIK_KVRTP_MAX_BYE_SSRCS 31u     /* so has a BYE's source count */
#define EVIK_KVRTP_MAX_SDES_ITEMS 16u    /* items kept of the sender's chunk; more are left out */

/* An SR's sender info, host order. */
struct evik_kvrtp_sender_info {
	uint32_t ntp_sec;     /* NTP time: seconds since 1900 */
	uint32_t ntp_fract;   /* and the fraction of a second, 1/2^32 s */
	uint32_t rtp_ts;      /* the RTP timestamp of that instant */
	uint32_t pkt_count;   /* packets the peer sent under its SSRC */
	uint32_t octet_count; /* payload bytes of those */
};

/* One report block as received, host order. */
struct evik_kvrtp_report_block {
	uint32_t ssrc;            /* the source it is about (ours, or another) */
	uint8_t fraction_lost;    /* lost since the previous block, 1/256 */
	int32_t cumulative_lost;  /* expected minus received, signed 24-bit */
	uint32_t ext_highest_seq; /* extended highest sequence number received */
	uint32_t jitter;          /* interarrival jitter, RTP timestamp units */
	uint32_t lsr;             /* middle 32 bits of the NTP time of the last SR, or 0 */
	uint32_t dlsr;            /* since that SR, 1/65536 s */
};

/* One SDES item; its text points into the received datagram. */
struct evik_kvrtp_sdes_item {
	uint8_t type;        /* 1 CNAME, 2 NAME, 3 EMAIL, 4 PHONE, 5 LOC, 6 TOOL, 7 NOTE, 8 PRIV */
	uint8_t len;         /* bytes of text */
	const uint8_t *text; /* not NUL-terminated, any bytes the peer sent */
};

/* What one valid compound from the remote said, read-only. It and every
 * text it points to live only during the callback: copy what is wanted. */
struct evik_kvrtp_rtcp_info {
	uint32_t ssrc;                    /* sender of the SR or RR that opens it */
	bool has_sr;                      /* it opens with an SR: sr is filled */
	struct evik_kvrtp_sender_info sr; /* the SR's sender info */
	uint8_t block_count;              /* report blocks, about any source */
	struct evik_kvrtp_report_block blocks[EVIK_KVRTP_MAX_REPORT_BLOCKS];
	const uint8_t *cname; /* the sender's CNAME, null without */
	uint8_t cname_len;    /* its bytes */
	uint8_t sdes_count;   /* the sender's SDES items, CNAME included */
	struct evik_kvrtp_sdes_item sdes[EVIK_KVRTP_MAX_SDES_ITEMS];
	bool has_bye;      /* a BYE was in it */
	uint8_t bye_count; /* the sources it says goodbye for */
	uint32_t bye_ssrcs[EVIK_KVRTP_MAX_BYE_SSRCS];
	const uint8_t *bye_reason; /* its reason, null without */
	uint8_t bye_reason_len;    /* its bytes */
	bool complete;             /* every packet was framed to the datagram's end;
				    * false: what follows a broken one is missing */
};

/* Receives the description of each valid RTCP compound from the remote (one
 * whose first packet the endpoint accepts; the counters are the same with or
 * without it). The callback may destroy the endpoint. */
typedef void (*evik_kvrtp_rtcp_rx_cb)(struct evik_kvrtp *endp, void *user_data,
				      const struct evik_kvrtp_rtcp_info *info);

/* The endpoint record. Applications read it through the functions below;
 * the layout is given so that C callers and debuggers see the same record. */
struct evik_kvrtp {
	struct evik_io_fd *iofd_rtp;      /* RTP socket's I/O object, null until attached */
	struct evik_io_fd *iofd_rtcp;     /* RTCP socket's I/O object, null without RTCP */
	struct evik_sockaddr rtp_remote;  /* where RTP goes, the only accepted RTP source */
	struct evik_sockaddr rtcp_remote; /* the same address with the port plus one */
	uint32_t ts_quantum;              /* RTP timestamp units per quantum */
	uint32_t ts_units_per_sec;        /* RTP timestamp units per second */
	uint32_t ns_to_ts_units;          /* nanoseconds per RTP timestamp unit */
	struct evik_kvjit *kvjit;         /* own jitter buffer, or null */
	evik_kvrtp_raw_rx_cb raw_rx_cb;   /* null = none */
	void *raw_rx_cb_data;             /* handed unchanged to raw_rx_cb */
	struct evik_kvrtp_tx tx;
	struct evik_kvrtp_rtcp_rx rtcp_rx;
	struct evik_kvrtp_rtcp_tx rtcp_tx;
	uint8_t *sdes_buf;           /* SDES packet appended to every RTCP sent, or null */
	uint16_t sdes_len;           /* its length in bytes */
	uint16_t auto_rtcp_interval; /* an SR after every this many quanta sent; 0 = never */
	uint16_t auto_rtcp_count;    /* quanta sent since the last automatic SR */
	struct evik_kvrtp_stats stats;
	bool remote_set;      /* until set, every datagram is dropped and nothing is sent */
	bool kvjit_rx_enable; /* accepted RTP is fed to the jitter buffer */
	/* The endpoint's own fields: those that every datagram received or
	 * packet sent reads come first, beside remote_set and the counters, to
	 * share their cache line. */
	bool rtcp_mux;                /* RTCP shares the RTP socket and port */
	bool latching;                /* the first RTP source becomes the remote */
	bool tx_since_report;         /* a quantum went out since the last SR */
	bool remote_latched;          /* the present remote was learned so */
	bool remote_collided;         /* our SSRC was changed for the present remote */
	bool destroy_pending;         /* destroyed inside an application callback: freed after it */
	uint16_t rx_max_size;         /* longest datagram received on either socket, bytes */
	unsigned int in_cb;           /* application callbacks of this endpoint now running */
	uint32_t tx_last_ts;          /* the last quantum's RTP timestamp */
	struct timespec tx_last_wall; /* realtime clock when it went out */
	struct evik_kvrtp_ext_stats ext_stats;
	uint32_t sr_pkt_base;   /* tx_rtp_pkt when our SSRC last changed */
	uint32_t sr_octet_base; /* tx_rtp_bytes at that moment */
	struct evik_kvrtp_rtt rtt;
	uint64_t rtt_sum;                 /* of all RTT samples, for the mean */
	evik_kvrtp_rtcp_rx_cb rtcp_rx_cb; /* null = none */
	void *rtcp_rx_cb_data;            /* handed unchanged to rtcp_rx_cb */
};

/* Longest datagram received by default: an Ethernet frame's payload less the
 * IPv4 and UDP headers. */
#define EVIK_KVRTP_DEFAULT_RX_MAX 1472u
/* Longest UDP payload over IPv4, the highest receive limit. */
#define EVIK_KVRTP_MAX_RX_MAX 65507u
/* Largest payload of one quantum: header and payload fit a 16-bit size. */
#define EVIK_KVRTP_MAX_PAYLOAD 65523u
/* Largest SDES text: its length travels in one byte. */
#define EVIK_KVRTP_MAX_SDES_TEXT 255u
/* Largest BYE reason, for the same reason. */
#define EVIK_KVRTP_MAX_BYE_REASON 255u

/* --- lifecycle and sockets --- */

/* A new endpoint under ctx for an RTP clock of clock_khz kHz and quanta of
 * quantum_ms ms. The SSRC is random, and with random_ts_seq so are the first
 * sequence number and the timestamp offset (otherwise both 0); they come
 * from getrandom(), and only when that fails from random(), which the
 * endpoint never seeds. With a config, the endpoint owns a jitter buffer
 * made from a copy of it. Null when
 * clock_khz or quantum_ms is 0, when allocation fails or when the jitter
 * buffer refuses the rates. */
EVIK_EXPORT struct evik_kvrtp *evik_kvrtp_create(void *ctx, uint16_t clock_khz, uint16_t quantum_ms,
						 bool random_ts_seq,
						 const struct evik_kvjit_config *config);
/* Frees the jitter buffer with the packets it queues, closes the sockets and
 * frees the endpoint with everything under it. Accepts null. Called from one
 * of the endpoint's own callbacks, it takes effect when that callback has
 * returned; the endpoint must not be used after the call either way. */
EVIK_EXPORT void evik_kvrtp_destroy(struct evik_kvrtp *endp);
/* Hands in two ready UDP sockets; rtcp_fd < 0 means no RTCP. Takes both
 * descriptors in every case: on failure they are closed, except one that is
 * already the endpoint's own attached socket. -EBUSY when sockets are
 * attached already, -EINVAL when both are the same descriptor,
 * -EAFNOSUPPORT when a remote is set that they cannot send to (see
 * evik_kvrtp_set_remote), -EIO, or the registration's result. */
EVIK_EXPORT int evik_kvrtp_supply_fds(struct evik_kvrtp *endp, int rtp_fd, int rtcp_fd);
/* Opens and binds the sockets: RTP at rtp_addr and, with bind_rtcp, RTCP at
 * the port plus one (with port 0, plus one of the port the kernel chose).
 * -EAFNOSUPPORT (also for a remote set already that they could not send
 * to), -EBUSY, or a socket or registration error; nothing is left open on
 * failure. */
EVIK_EXPORT int evik_kvrtp_bind_local(struct evik_kvrtp *endp, const struct evik_sockaddr *rtp_addr,
				      bool bind_rtcp);
/* Sets the remote RTP address (IPv4 or IPv6) and the RTCP address at its port
 * plus one. 0 or -EAFNOSUPPORT (nothing changed): also when an attached
 * socket cannot send to it (an IPv4 remote on an IPv6 socket or the other way
 * round, an IPv4-mapped address on an IPv6-only socket). */
EVIK_EXPORT int evik_kvrtp_set_remote(struct evik_kvrtp *endp,
				      const struct evik_sockaddr *rtp_addr);
/* rtcp-mux (RFC 5761): RTCP is sent to and received on the RTP port, told
 * apart from RTP by the second byte (200-204 is RTCP) and counted with the
 * RTCP counters; bind_local opens no RTCP socket, supply_fds refuses one
 * (-EINVAL), and the remote RTCP address is the RTP address itself. Set
 * before the sockets are attached: 0, or -EBUSY afterwards. */
EVIK_EXPORT int evik_kvrtp_set_rtcp_mux(struct evik_kvrtp *endp, bool on);
/* Latching (symmetric RTP): while no remote is set, the source of the first
 * well-formed RTP datagram becomes the remote, as evik_kvrtp_set_remote would
 * make it (RTCP at its port plus one, or the same port under rtcp-mux);
 * later datagrams from anywhere else are refused as usual. Whoever sends
 * first is taken, so anyone who can reach the port before the real peer can
 * take the call over: use it where the address cannot be known in advance
 * (a peer behind NAT), with a remote set where it can. */
EVIK_EXPORT void evik_kvrtp_set_latching(struct evik_kvrtp *endp, bool on);
/* Copies the remote RTP address, set or learned, to *rtp_addr. 0, or
 * -ENODATA while there is none. */
EVIK_EXPORT int evik_kvrtp_get_remote(const struct evik_kvrtp *endp,
				      struct evik_sockaddr *rtp_addr);
/* The RTP or RTCP descriptor, or -1 when there is none. */
EVIK_EXPORT int evik_kvrtp_get_rtp_fd(const struct evik_kvrtp *endp);
EVIK_EXPORT int evik_kvrtp_get_rtcp_fd(const struct evik_kvrtp *endp);
/* DSCP or SO_PRIORITY on the RTP socket, then the RTCP socket if present.
 * 0 or the first negative result. Precondition: the RTP socket is attached. */
EVIK_EXPORT int evik_kvrtp_set_dscp(struct evik_kvrtp *endp, uint8_t dscp);
EVIK_EXPORT int evik_kvrtp_set_socket_prio(struct evik_kvrtp *endp, int prio);
/* Our SSRC, as every RTP and RTCP packet we send carries it (a new one
 * after the remote was found to use it). */
EVIK_EXPORT uint32_t evik_kvrtp_get_ssrc(const struct evik_kvrtp *endp);
/* The endpoint's jitter buffer, or null. */
EVIK_EXPORT struct evik_kvjit *evik_kvrtp_get_kvjit(struct evik_kvrtp *endp);
/* The endpoint's own live counters, valid while it lives. */
EVIK_EXPORT const struct evik_kvrtp_stats *evik_kvrtp_get_stats(const struct evik_kvrtp *endp);
/* The further counters, live in the same way. */
EVIK_EXPORT const struct evik_kvrtp_ext_stats *
evik_kvrtp_get_ext_stats(const struct evik_kvrtp *endp);
/* Sets the longest datagram taken in on the RTP and the RTCP socket, now and
 * for sockets attached later (default EVIK_KVRTP_DEFAULT_RX_MAX). A longer one
 * is dropped and counted in rx_rtp_oversize or rx_rtcp_oversize, never handed
 * on cut. Each datagram is kept in a buffer of about its own size, so a high
 * limit costs nothing for small packets. 0, or -EINVAL for a bytes of 0 or
 * above EVIK_KVRTP_MAX_RX_MAX. */
EVIK_EXPORT int evik_kvrtp_set_rx_max_size(struct evik_kvrtp *endp, uint16_t bytes);

/* --- RTP reception --- */

/* Installs (or with a null cb removes) the raw receive callback. */
EVIK_EXPORT void evik_kvrtp_set_raw_rx_cb(struct evik_kvrtp *endp, evik_kvrtp_raw_rx_cb cb,
					  void *user_data);
/* Switches feeding of accepted RTP into the jitter buffer on or off; off also
 * empties the jitter buffer. Precondition: the endpoint has a jitter buffer
 * (it was created with a config). */
EVIK_EXPORT void evik_kvrtp_kvjit_rx_ctrl(struct evik_kvrtp *endp, bool rx_enable);
/* The jitter buffer's packet for this quantum (the caller frees it), or
 * null; null also for an endpoint without a jitter buffer. Call once per
 * quantum. Precondition: endp is not null. */
EVIK_EXPORT struct msgb *evik_kvrtp_kvjit_rx_poll(struct evik_kvrtp *endp);

/* Installs (or with a null cb removes) the callback that receives each
 * valid RTCP compound from the remote, described without allocation. */
EVIK_EXPORT void evik_kvrtp_set_rtcp_rx_cb(struct evik_kvrtp *endp, evik_kvrtp_rtcp_rx_cb cb,
					   void *user_data);

/* --- RTP transmission --- */

/* Sends one quantum of payload_len bytes (at most EVIK_KVRTP_MAX_PAYLOAD)
 * with the low 7 bits of payload_type. auto_marker sets the marker on the
 * first packet and the first after a restart; send_rtcp asks for an SR right
 * after the packet (its outcome is not reported). 0, -EINVAL (no socket, no
 * remote or a bad payload; nothing changes), -ENOMEM (counted as a skip) or
 * the send's negative result (sequence number and timestamp have moved).
 * A packet that goes out at once leaves its buffer to the next packet any
 * endpoint of the thread sends, so steady sending allocates no buffer; a
 * longer payload, or a send that has to wait for the socket, takes a new
 * one under the endpoint. */
EVIK_EXPORT int evik_kvrtp_tx_quantum(struct evik_kvrtp *endp, const uint8_t *payload,
				      uint32_t payload_len, uint8_t payload_type, bool marker,
				      bool auto_marker, bool send_rtcp);
/* Sends one packet of our stream that is not a quantum of media (a
 * telephone event, say): payload_len bytes (at most EVIK_KVRTP_MAX_PAYLOAD)
 * with the low 7 bits of payload_type, the marker as given, our SSRC, the
 * next sequence number and the RTP timestamp ts, which the caller places in
 * the stream's run (evik_kvrtp_tx_next_ts says where the next quantum
 * stands; every packet of an event carries the event's start). The run does
 * not move: a packet sent in place of a quantum is followed by
 * evik_kvrtp_tx_skip. Counted like a quantum in tx_rtp_pkt, tx_rtp_bytes and
 * the SR's packet and octet counts; it does not move the automatic SR
 * countdown and reads no clock. 0, -EINVAL (nothing changes: no socket, no
 * remote, a bad payload, or no quantum sent yet), -ENOMEM (nothing changes)
 * or the send's negative result (the sequence number has moved). */
EVIK_EXPORT int evik_kvrtp_tx_packet(struct evik_kvrtp *endp, const uint8_t *payload,
				     uint32_t payload_len, uint8_t payload_type, bool marker,
				     uint32_t ts);
/* The RTP timestamp of the next quantum, in *ts: 0, or -ENODATA (*ts
 * untouched) before the first quantum, whose timestamp the clock gives.
 * While a restart is pending, the timestamp the old run would carry next;
 * the restarted run begins after it. */
EVIK_EXPORT int evik_kvrtp_tx_next_ts(const struct evik_kvrtp *endp, uint32_t *ts);
/* No media for this quantum: the timestamp moves on by one quantum. */
EVIK_EXPORT void evik_kvrtp_tx_skip(struct evik_kvrtp *endp);
/* Replaces the SSRC, first sequence number and timestamp offset drawn at
 * creation, for runs that must repeat exactly (a seeded simulation); the SDES
 * already built follows. 0, or -EBUSY once the first quantum was sent. */
EVIK_EXPORT int evik_kvrtp_set_tx_start(struct evik_kvrtp *endp, uint32_t ssrc, uint16_t seq,
					uint32_t ts_add);
/* The next quantum starts a new timestamp run taken from the clock. */
EVIK_EXPORT void evik_kvrtp_tx_restart(struct evik_kvrtp *endp);
/* Sends a complete RTP packet unchanged to the remote. Always takes msg.
 * The send's result (not negative on success) or -EINVAL. */
EVIK_EXPORT int evik_kvrtp_tx_forward(struct evik_kvrtp *endp, struct msgb *msg);

/* --- what the peer reports about our stream --- */

/* Whether a report block about our SSRC has arrived. The getters below read
 * 0 until then. */
EVIK_EXPORT bool evik_kvrtp_got_rtcp_rr(const struct evik_kvrtp *endp);
/* The last block's loss word as sent: fraction lost in the top 8 bits,
 * cumulative lost in the low 24. */
EVIK_EXPORT uint32_t evik_kvrtp_rr_lost_word(const struct evik_kvrtp *endp);
/* Its cumulative lost, a signed 24-bit number. */
EVIK_EXPORT int32_t evik_kvrtp_rr_lost_cumulative(const struct evik_kvrtp *endp);
/* Its interarrival jitter, and the highest seen, in RTP timestamp units. */
EVIK_EXPORT uint32_t evik_kvrtp_rr_jitter_last(const struct evik_kvrtp *endp);
EVIK_EXPORT uint32_t evik_kvrtp_rr_jitter_max(const struct evik_kvrtp *endp);
/* Copies the round-trip time to *rtt (1/65536 s; ms = value * 1000 / 65536).
 * 0, or -ENODATA while no report block has given one (*rtt then all 0).
 * Blocks with LSR 0 or a negative result are counted in the ext stats. */
EVIK_EXPORT int evik_kvrtp_get_rtt(const struct evik_kvrtp *endp, struct evik_kvrtp_rtt *rtt);

/* --- sending reports --- */

/* Sends an RR with one report block and the SDES. 0, -EINVAL (no RTCP
 * socket, no remote or no SDES), -ENODATA (nothing received to report on),
 * -ENOMEM or the send's negative result. */
EVIK_EXPORT int evik_kvrtp_send_rtcp_rr(struct evik_kvrtp *endp);
/* Says goodbye for our SSRC (RFC 3550 6.6): one compound of an SR (when a
 * quantum went out since the last SR, with that quantum's time and
 * timestamp) or else an RR (with a report block when there is reception
 * data, without otherwise), the SDES, and a BYE with reason (null or "" for
 * none). The endpoint goes on working afterwards. 0, -EINVAL (no RTCP
 * socket, no remote, no SDES, or a reason above EVIK_KVRTP_MAX_BYE_REASON
 * bytes), -ENOMEM or the send's negative result. */
EVIK_EXPORT int evik_kvrtp_send_bye(struct evik_kvrtp *endp, const char *reason);
/* An SR after every interval quanta sent; 0 turns it off. The running count
 * is kept. */
EVIK_EXPORT void evik_kvrtp_set_auto_rtcp_interval(struct evik_kvrtp *endp, uint16_t interval);
/* Builds the SDES packet sent with every report: cname is required, any
 * other text may be null to leave its item out. No RTCP goes out before this
 * succeeds. 0, -EINVAL (null cname or a text above EVIK_KVRTP_MAX_SDES_TEXT
 * bytes; the previous SDES is kept) or -ENOMEM (the endpoint has no SDES
 * until a later call succeeds). */
EVIK_EXPORT int evik_kvrtp_set_sdes(struct evik_kvrtp *endp, const char *cname, const char *name,
				    const char *email, const char *phone, const char *loc,
				    const char *tool, const char *note);

/* --- report-block loss arithmetic, for anyone who builds or reads blocks --- */

/* The loss word of a reception report block (after RFC 3550, A.3) from a
 * stream's packets expected and received so far: the fraction lost since the
 * baseline, in 1/256 and at most 255, in the top 8 bits, and expected minus
 * received, clamped to the signed 24-bit range, in the low 24 bits. Moves
 * the baseline to the counts given. */
EVIK_EXPORT uint32_t evik_kvrtp_loss_word(struct evik_kvrtp_rtcp_tx *baseline,
					  uint32_t expected_pkt, uint32_t rx_packets);
/* The cumulative lost of a loss word: its low 24 bits as a two's-complement
 * number. */
EVIK_EXPORT int32_t evik_kvrtp_loss_cumulative(uint32_t loss_word);

#ifdef __cplusplus
}
#endif
