/* Writes the fixed RTP header (RFC 3550 5.1) for the modules that send or
 * rebuild RTP: version 2, no padding, extension or CSRC list. */
#pragma once

#include <evikworks/netif/rtp.h>

#include <cstdint>

#include "core/byte_reader.hpp"

namespace evik {

constexpr uint8_t rtp_marker_bit = 0x80;
constexpr uint8_t rtp_pt_mask = 0x7f;

constexpr void write_rtp_header(byte_writer &w, bool marker, uint8_t payload_type, uint16_t seq,
				uint32_t ts, uint32_t ssrc) noexcept
{
	w.u8(EVIK_RTP_VERSION << 6);
	w.u8(uint8_t((marker ? rtp_marker_bit : 0) | (payload_type & rtp_pt_mask)));
	w.be16(seq);
	w.be32(ts);
	w.be32(ssrc);
}

} // namespace evik
