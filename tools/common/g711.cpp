/* G.711 companding. Both laws split the magnitude into eight segments that
 * double in width; a code is the sign, the segment number and four bits of
 * position inside the segment. µ-law adds a bias of 132 so that its segments
 * start at powers of two and sends every bit inverted; A-law works on 13
 * significant bits and inverts every other bit (the 0x55 mask). A decoded
 * value is the middle of its quantisation interval, so encoding it again
 * gives back the same code. */
#include "g711.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <string>

namespace evik::tools {
namespace {

constexpr int ulaw_bias = 0x84;
constexpr int ulaw_clip = 32635; /* largest magnitude that still fits segment 7 after the bias */
constexpr uint8_t alaw_mask = 0x55;

} // namespace

uint8_t ulaw_encode(int16_t sample)
{
	int magnitude = sample;
	uint8_t sign = 0;
	if (magnitude < 0) {
		magnitude = -magnitude;
		sign = 0x80;
	}
	magnitude = std::min(magnitude, ulaw_clip) + ulaw_bias;
	/* The bias puts the magnitude at 132 or above: bit 7 or higher is set. */
	const int segment = std::bit_width(unsigned(magnitude)) - 8;
	const int position = (magnitude >> (segment + 3)) & 0x0f;
	return uint8_t(~(sign | segment << 4 | position));
}

int16_t ulaw_decode(uint8_t code)
{
	const uint8_t u = uint8_t(~code);
	const int segment = (u >> 4) & 0x07;
	const int position = u & 0x0f;
	const int magnitude = (((position << 3) + ulaw_bias) << segment) - ulaw_bias;
	return int16_t((u & 0x80) != 0 ? -magnitude : magnitude);
}

uint8_t alaw_encode(int16_t sample)
{
	int value = sample >> 3; /* 13 significant bits */
	uint8_t sign = 0x80;
	if (value < 0) {
		/* One's complement keeps the two halves symmetric: -1 is the
		 * smallest negative step, as 0 is the smallest positive one. */
		value = -value - 1;
		sign = 0;
	}
	/* Segment 0 and 1 share a step of 2; from there each segment doubles. */
	const int segment = value < 32 ? 0 : std::bit_width(unsigned(value)) - 5;
	const int position = segment < 2 ? (value >> 1) & 0x0f : (value >> segment) & 0x0f;
	return uint8_t((sign | segment << 4 | position) ^ alaw_mask);
}

int16_t alaw_decode(uint8_t code)
{
	const uint8_t a = code ^ alaw_mask;
	const int segment = (a >> 4) & 0x07;
	const int position = a & 0x0f;
	const int magnitude =
		segment == 0 ? (position << 4) + 8 : ((position << 4) + 0x108) << (segment - 1);
	return int16_t((a & 0x80) != 0 ? magnitude : -magnitude);
}

const char *codec_name(codec c)
{
	switch (c) {
	case codec::pcmu:
		return "PCMU";
	case codec::pcma:
		return "PCMA";
	case codec::opus:
		return "opus";
	}
	return "?";
}

std::optional<codec> codec_from_name(std::string_view name)
{
	std::string lower(name);
	std::ranges::transform(lower, lower.begin(),
			       [](unsigned char ch) { return char(std::tolower(ch)); });
	if (lower == "pcmu")
		return codec::pcmu;
	if (lower == "pcma")
		return codec::pcma;
	if (lower == "opus")
		return codec::opus;
	return std::nullopt;
}

std::optional<codec> codec_from_payload_type(uint8_t pt)
{
	if (pt == payload_type(codec::pcmu))
		return codec::pcmu;
	if (pt == payload_type(codec::pcma))
		return codec::pcma;
	return std::nullopt;
}

void encode(codec c, std::span<const int16_t> in, std::span<uint8_t> out)
{
	for (size_t i = 0; i < in.size() && i < out.size(); i++)
		out[i] = c == codec::pcmu ? ulaw_encode(in[i]) : alaw_encode(in[i]);
}

void decode(codec c, std::span<const uint8_t> in, std::span<int16_t> out)
{
	for (size_t i = 0; i < in.size() && i < out.size(); i++)
		out[i] = c == codec::pcmu ? ulaw_decode(in[i]) : alaw_decode(in[i]);
}

} // namespace evik::tools
