/* G.711 against the recommendation's code points, its quantisation steps
 * and the symmetry of its two laws. */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "tools/common/g711.hpp"

namespace {

using namespace evik::tools;

struct code_point {
	const char *what;
	codec law;
	uint8_t code;
	int16_t value;
};

/* Decoded values of codes at the ends and the middle of the tables; each
 * value also encodes back to its code. */
constexpr std::array code_points{
	code_point{"mu-law positive zero", codec::pcmu, 0xff, 0},
	code_point{"mu-law largest positive", codec::pcmu, 0x80, 32124},
	code_point{"mu-law largest negative", codec::pcmu, 0x00, -32124},
	code_point{"mu-law smallest positive step", codec::pcmu, 0xfe, 8},
	code_point{"mu-law smallest negative step", codec::pcmu, 0x7e, -8},
	code_point{"mu-law segment 4 start", codec::pcmu, 0xbf, 1980},
	code_point{"A-law smallest positive", codec::pcma, 0xd5, 8},
	code_point{"A-law smallest negative", codec::pcma, 0x55, -8},
	code_point{"A-law largest positive", codec::pcma, 0xaa, 32256},
	code_point{"A-law largest negative", codec::pcma, 0x2a, -32256},
	code_point{"A-law segment 1 start", codec::pcma, 0xc5, 264},
};

int16_t decode_one(codec c, uint8_t code)
{
	return c == codec::pcmu ? ulaw_decode(code) : alaw_decode(code);
}

uint8_t encode_one(codec c, int16_t v)
{
	return c == codec::pcmu ? ulaw_encode(v) : alaw_encode(v);
}

TEST(G711, KnownCodePoints)
{
	for (const code_point &p : code_points) {
		SCOPED_TRACE(p.what);
		EXPECT_EQ(p.value, decode_one(p.law, p.code));
		EXPECT_EQ(p.code, encode_one(p.law, p.value));
	}
	/* The negative zero of mu-law decodes to 0 like its positive twin,
	 * which is the code 0 encodes to. */
	EXPECT_EQ(0, ulaw_decode(0x7f));
	EXPECT_EQ(0xff, ulaw_encode(0));
}

TEST(G711, EveryCodeSurvivesARoundTrip)
{
	for (codec c : {codec::pcmu, codec::pcma}) {
		SCOPED_TRACE(codec_name(c));
		for (int code = 0; code < 256; code++) {
			const uint8_t expected =
				c == codec::pcmu && code == 0x7f ? 0xff : uint8_t(code);
			EXPECT_EQ(expected, encode_one(c, decode_one(c, uint8_t(code)))) << code;
			/* The sign bit mirrors the value. */
			EXPECT_EQ(-decode_one(c, uint8_t(code)),
				  decode_one(c, uint8_t(code ^ 0x80)))
				<< code;
		}
	}
}

/* Every linear value lands within half a quantisation step: the step
 * doubles with every segment, so the error grows with the magnitude, about
 * one part in 32 plus the finest step near zero. A wrong segment boundary
 * doubles the error and fails this. */
TEST(G711, QuantisationErrorStaysWithinHalfAStep)
{
	for (codec c : {codec::pcmu, codec::pcma}) {
		SCOPED_TRACE(codec_name(c));
		const int largest = c == codec::pcmu ? 32124 : 32256;
		for (int v = -32768; v <= 32767; v++) {
			const int decoded = decode_one(c, encode_one(c, int16_t(v)));
			const int clipped = std::clamp(v, -largest, largest);
			const int limit = (std::abs(clipped) + 132) / 32 + 8;
			ASSERT_LE(std::abs(decoded - clipped), limit) << v;
		}
	}
}

TEST(G711, CodecNamesAndPayloadTypes)
{
	EXPECT_EQ(codec::pcmu, codec_from_name("PCMU"));
	EXPECT_EQ(codec::pcma, codec_from_name("pcma"));
	EXPECT_FALSE(codec_from_name("g722"));
	EXPECT_EQ(0, payload_type(codec::pcmu));
	EXPECT_EQ(8, payload_type(codec::pcma));
	EXPECT_EQ(codec::pcma, codec_from_payload_type(8));
	EXPECT_FALSE(codec_from_payload_type(9));
}

TEST(G711, BlocksUseOneByteASample)
{
	const std::array<int16_t, 4> pcm{0, 8, -8, 32767};
	std::array<uint8_t, 4> codes{};
	encode(codec::pcma, pcm, codes);
	EXPECT_EQ((std::array<uint8_t, 4>{0xd5, 0xd5, 0x55, 0xaa}), codes);
	std::array<int16_t, 4> back{};
	decode(codec::pcma, codes, back);
	EXPECT_EQ((std::array<int16_t, 4>{8, 8, -8, 32256}), back);
}

} // namespace
