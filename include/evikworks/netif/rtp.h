/* RTP packets as message buffers (RFC 3550): the accessor that tells a
 * well-formed packet from anything else and points at its fixed header, the
 * header's fields read byte by byte in network order, the payload, and a
 * one-line rendering for traces. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <evikworks/core/cast.h>
#include <evikworks/core/export.h>

#ifdef __cplusplus
extern "C" {
#endif

struct msgb;

/* Size of the fixed header and the only protocol version accepted. */
enum {
	EVIK_RTP_HDR_LEN = 12,
	EVIK_RTP_VERSION = 2,
};

/* The 12 bytes of the fixed header as they lie in the message, network order.
 * Read it through the accessors below, never by casting: it has no
 * alignment of its own and no bit fields.
 *   byte 0: V(2) P(1) X(1) CC(4)   byte 1: M(1) PT(7)
 *   bytes 2-3: sequence number     bytes 4-7: timestamp   bytes 8-11: SSRC */
struct rtp_hdr {
	uint8_t octets[EVIK_RTP_HDR_LEN];
};

/* The fixed header of msg's content, or null unless the content is a
 * well-formed RTP packet: at least 12 bytes, version 2, and the CSRC list,
 * the header extension (with its declared length) and the padding (a count
 * of at least 1 in the last byte, not reaching back into the headers) all
 * inside the content. The pointer stays valid while msg lives and its
 * content is not moved. */
EVIK_EXPORT struct rtp_hdr *evik_rtp_get_hdr(const struct msgb *msg);

/* The payload of msg's RTP packet (after the CSRC list and extension, before
 * the padding), with its length in *len when len is not null; null when the
 * packet is not well-formed as evik_rtp_get_hdr() judges it. An empty
 * payload gives a pointer just past the headers and *len 0. */
EVIK_EXPORT uint8_t *evik_rtp_get_payload(const struct msgb *msg, unsigned int *len);

/* Renders msg on one line: version, payload type, marker, sequence number,
 * timestamp, SSRC, payload length and the first payload bytes in hex (or a
 * note that it is not RTP). snprintf's contract: at most size bytes are
 * written, always NUL-terminated when size > 0, and the result is the length
 * the whole line would have. */
EVIK_EXPORT int evik_rtp_snprintf(char *buf, size_t size, const struct msgb *msg);

static inline uint8_t evik_rtp_hdr_version(const struct rtp_hdr *h)
{
	return EVIK_STATIC_CAST(uint8_t, h->octets[0] >> 6);
}
static inline bool evik_rtp_hdr_padding(const struct rtp_hdr *h)
{
	return (h->octets[0] & 0x20) != 0;
}
static inline bool evik_rtp_hdr_extension(const struct rtp_hdr *h)
{
	return (h->octets[0] & 0x10) != 0;
}
static inline uint8_t evik_rtp_hdr_csrc_count(const struct rtp_hdr *h)
{
	return EVIK_STATIC_CAST(uint8_t, h->octets[0] & 0x0f);
}
static inline bool evik_rtp_hdr_marker(const struct rtp_hdr *h)
{
	return (h->octets[1] & 0x80) != 0;
}
static inline uint8_t evik_rtp_hdr_payload_type(const struct rtp_hdr *h)
{
	return EVIK_STATIC_CAST(uint8_t, h->octets[1] & 0x7f);
}
/* Host order. */
static inline uint16_t evik_rtp_hdr_seq(const struct rtp_hdr *h)
{
	return EVIK_STATIC_CAST(uint16_t,
				EVIK_STATIC_CAST(unsigned, h->octets[2]) << 8 | h->octets[3]);
}
/* Host order. */
static inline uint32_t evik_rtp_hdr_timestamp(const struct rtp_hdr *h)
{
	return EVIK_STATIC_CAST(uint32_t, h->octets[4]) << 24 |
	       EVIK_STATIC_CAST(uint32_t, h->octets[5]) << 16 |
	       EVIK_STATIC_CAST(uint32_t, h->octets[6]) << 8 |
	       EVIK_STATIC_CAST(uint32_t, h->octets[7]);
}
/* Host order. */
static inline uint32_t evik_rtp_hdr_ssrc(const struct rtp_hdr *h)
{
	return EVIK_STATIC_CAST(uint32_t, h->octets[8]) << 24 |
	       EVIK_STATIC_CAST(uint32_t, h->octets[9]) << 16 |
	       EVIK_STATIC_CAST(uint32_t, h->octets[10]) << 8 |
	       EVIK_STATIC_CAST(uint32_t, h->octets[11]);
}

#ifdef __cplusplus
}
#endif
