/* RTP packets in message buffers (RFC 3550 5.1). A packet is accepted only
 * when everything its first byte declares (CSRC list, header extension,
 * padding) lies inside the content; the fixed header is then read in place. */
#include <evikworks/netif/rtp.h>

#include <evikworks/core/msgb.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <span>

#include "core/byte_reader.hpp"

static_assert(sizeof(rtp_hdr) == EVIK_RTP_HDR_LEN && alignof(rtp_hdr) == 1,
	      "the fixed header is read in place at any address of the message");

namespace {

constexpr size_t hex_bytes_shown = 16; /* payload bytes a rendered line shows */

struct rtp_layout {
	size_t hdr_len;     /* fixed header, CSRC list and extension [bytes] */
	size_t payload_len; /* without the padding [bytes] */
};

/* Lengths come from the packet; believe them only as far as the content goes. */
std::optional<rtp_layout> parse_layout(const msgb *msg)
{
	if (msg == nullptr || msg->data == nullptr)
		return std::nullopt;
	const std::span<const uint8_t> bytes(msg->data, msg->len);
	/* Most packets are a bare fixed header and payload: version 2, no
	 * padding, no extension, no CSRC. */
	constexpr uint8_t plain_b0 = EVIK_RTP_VERSION << 6;
	if (bytes.size() >= EVIK_RTP_HDR_LEN && bytes[0] == plain_b0)
		return rtp_layout{EVIK_RTP_HDR_LEN, bytes.size() - EVIK_RTP_HDR_LEN};

	evik::byte_reader rd(bytes);

	const uint8_t b0 = rd.u8();
	rd.skip(EVIK_RTP_HDR_LEN - 1);
	if (!rd.ok() || (b0 >> 6) != EVIK_RTP_VERSION)
		return std::nullopt;
	rd.skip(4u * (b0 & 0x0f)); /* CSRC list */
	if (b0 & 0x10) {
		rd.skip(2); /* defined by profile */
		const uint16_t words = rd.be16();
		rd.skip(4u * words);
	}
	if (!rd.ok())
		return std::nullopt;

	const size_t hdr_len = bytes.size() - rd.left();
	size_t pad = 0;
	if (b0 & 0x20) {
		/* The count is the last byte and includes itself, so it is at least
		 * one and never reaches back into the headers. */
		pad = rd.left() > 0 ? bytes.back() : 0;
		if (pad == 0 || pad > rd.left())
			return std::nullopt;
	}
	return rtp_layout{hdr_len, rd.left() - pad};
}

} // namespace

rtp_hdr *evik_rtp_get_hdr(const msgb *msg)
{
	if (!parse_layout(msg))
		return nullptr;
	return reinterpret_cast<rtp_hdr *>(msg->data);
}

uint8_t *evik_rtp_get_payload(const msgb *msg, unsigned int *len)
{
	const std::optional<rtp_layout> lay = parse_layout(msg);
	if (!lay)
		return nullptr;
	if (len != nullptr)
		*len = static_cast<unsigned int>(lay->payload_len);
	return msg->data + lay->hdr_len;
}

int evik_rtp_snprintf(char *buf, size_t size, const msgb *msg)
{
	/* The line is bounded: fixed fields plus a bounded hex dump. Render it
	 * whole, then hand it out under snprintf's rules. */
	char line[160 + 3 * hex_bytes_shown];
	const std::optional<rtp_layout> lay = parse_layout(msg);

	if (!lay) {
		snprintf(line, sizeof(line), "not RTP (%u bytes)", msg ? unsigned(msg->len) : 0u);
		return snprintf(buf, size, "%s", line);
	}

	const rtp_hdr *h = reinterpret_cast<const rtp_hdr *>(msg->data);
	int n = snprintf(line, sizeof(line),
			 "RTP v=%u pt=%u m=%u seq=%u ts=%" PRIu32 " ssrc=0x%08" PRIx32 " len=%zu",
			 evik_rtp_hdr_version(h), evik_rtp_hdr_payload_type(h),
			 evik_rtp_hdr_marker(h) ? 1u : 0u, evik_rtp_hdr_seq(h),
			 evik_rtp_hdr_timestamp(h), evik_rtp_hdr_ssrc(h), lay->payload_len);
	const uint8_t *payload = msg->data + lay->hdr_len;
	const size_t shown =
		lay->payload_len < hex_bytes_shown ? lay->payload_len : hex_bytes_shown;
	for (size_t i = 0; i < shown; i++)
		n += snprintf(line + n, sizeof(line) - size_t(n), "%s%02x", i == 0 ? " data=" : " ",
			      payload[i]);
	if (shown < lay->payload_len)
		snprintf(line + n, sizeof(line) - size_t(n), " ...");
	return snprintf(buf, size, "%s", line);
}
