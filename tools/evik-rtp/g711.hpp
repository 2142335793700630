/* G.711 companding: 16-bit linear samples to and from 8-bit µ-law (PCMU,
 * RTP payload type 0) and A-law (PCMA, payload type 8) codes, one sample per
 * byte, by the segment and quantisation rules of the recommendation. */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace evik::rtptool {

enum class codec { pcmu, pcma };

uint8_t ulaw_encode(int16_t sample);
int16_t ulaw_decode(uint8_t code);
uint8_t alaw_encode(int16_t sample);
int16_t alaw_decode(uint8_t code);

/* The static RTP payload type of the codec. */
constexpr uint8_t payload_type(codec c)
{
	return c == codec::pcmu ? 0 : 8;
}
/* "PCMU" or "PCMA". */
const char *codec_name(codec c);
/* "pcmu" or "pcma" in any letter case; nothing for anything else. */
std::optional<codec> codec_from_name(std::string_view name);
/* The codec of an RTP payload type, if it is one of the two. */
std::optional<codec> codec_from_payload_type(uint8_t pt);

/* One code per sample; out must be at least as long as in. */
void encode(codec c, std::span<const int16_t> in, std::span<uint8_t> out);
/* One sample per code; out must be at least as long as in. */
void decode(codec c, std::span<const uint8_t> in, std::span<int16_t> out);

} // namespace evik::rtptool
