/* What the Evix batcher and scheduler share about frames: the fixed header
 * values and the length of a frame, judged only from bytes that are there. */
#pragma once

#include <evikworks/netif/amr.h>
#include <evikworks/netif/evix.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace evix {

/* 20 ms of AMR speech at its 8 kHz RTP clock. */
constexpr uint32_t frame_ts_step = 160;
constexpr long frame_interval_ns = 20 * 1000 * 1000L;

/* Bytes of the frame that starts bytes (header and payload), or 0 when bytes
 * holds no whole frame: too short for the header, an AMR frame type without
 * speech, or fewer payload bytes than the header declares. */
inline size_t frame_length(std::span<const uint8_t> bytes)
{
	if (bytes.size() < EVIX_HDR_LEN)
		return 0;
	const auto *hdr = reinterpret_cast<const evix_hdr *>(bytes.data());
	const size_t amr_bytes = evik_amr_bytes(hdr->amr_ft);
	const size_t len = EVIX_HDR_LEN + (size_t(hdr->ctr) + 1) * amr_bytes;
	if (amr_bytes == 0 || bytes.size() < len)
		return 0;
	return len;
}

} // namespace evix
