/* Wrap-around arithmetic of RTP sequence numbers and timestamps (RFC 3550):
 * a difference is taken modulo 2^16 or 2^32 and read as a signed number, so
 * that a step across the wrap is as small as it is anywhere else. C++20
 * defines the conversion to the narrower signed type as modular, which makes
 * these exact for every input. */
#pragma once

#include <cstdint>

namespace evik {

/* a - b as a signed 16-bit step: 1 from 65535 to 0, -1 back. */
constexpr int16_t seq_diff(uint16_t a, uint16_t b) noexcept
{
	return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

/* a - b as a signed 32-bit step. */
constexpr int32_t ts_diff(uint32_t a, uint32_t b) noexcept
{
	return static_cast<int32_t>(a - b);
}

/* Offset of ts from head, modulo 2^32; unsigned, for slot arithmetic. */
constexpr uint32_t ts_offset(uint32_t ts, uint32_t head) noexcept
{
	return ts - head;
}

static_assert(seq_diff(0, 65535) == 1 && seq_diff(65535, 0) == -1);
static_assert(seq_diff(0x8000, 0) == -32768 && seq_diff(0x7fff, 0) == 32767);
static_assert(ts_diff(0, 0xffffffffu) == 1 && ts_diff(0xffffffffu, 0) == -1);
static_assert(ts_diff(0x80000000u, 0) == INT32_MIN && ts_diff(0x7fffffffu, 0) == INT32_MAX);
static_assert(ts_offset(80, 0xffffff60u) == 240);

} // namespace evik
