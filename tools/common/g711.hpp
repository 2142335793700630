/* G.711 companding: 16-bit linear samples to and from 8-bit µ-law (PCMU,
 * RTP payload type 0) and A-law (PCMA, payload type 8) codes, one sample per
 * byte, by the segment and quantisation rules of the recommendation. */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace evik::tools {

/* The codecs the program speaks: the two G.711 laws here, Opus in opus_codec. */
enum class codec { pcmu, pcma, opus };

/* The codec's RTP clock, which is also the rate of the samples it takes and
 * gives: 8 kHz for G.711, 48 kHz for Opus whatever its audio bandwidth. */
constexpr unsigned int codec_rate(codec c)
{
	return c == codec::opus ? 48000 : 8000;
}

uint8_t ulaw_encode(int16_t sample);
int16_t ulaw_decode(uint8_t code);
uint8_t alaw_encode(int16_t sample);
int16_t alaw_decode(uint8_t code);

/* The codec's RTP payload type: the static one of a G.711 law, and for Opus
 * the dynamic type most peers use. */
constexpr uint8_t payload_type(codec c)
{
	return c == codec::pcmu ? 0 : c == codec::pcma ? 8 : 111;
}
/* "PCMU", "PCMA" or "opus", as an SDP rtpmap names them. */
const char *codec_name(codec c);
/* "pcmu", "pcma" or "opus" in any letter case; nothing for anything else. */
std::optional<codec> codec_from_name(std::string_view name);
/* The G.711 law of a static RTP payload type, if it is one of the two. */
std::optional<codec> codec_from_payload_type(uint8_t pt);

/* G.711 only (c is pcmu or pcma). One code per sample; out must be at least
 * as long as in. */
void encode(codec c, std::span<const int16_t> in, std::span<uint8_t> out);
/* G.711 only. One sample per code; out must be at least as long as in. */
void decode(codec c, std::span<const uint8_t> in, std::span<int16_t> out);

} // namespace evik::tools
