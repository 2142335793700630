/* Opus as the program codes it: a tone survives encoding and decoding at
 * every packet interval Opus takes, 30 ms is refused, what is not Opus is
 * refused as silence, and a missing packet is concealed with the sound that
 * came before it. */
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "tests/tools/evikrtp_support.hpp"
#include "tools/evik-rtp/opus_codec.hpp"
#include "tools/evik-rtp/tone.hpp"

namespace {

using evik::rtptool::opus_frame_ms_ok;
using evik::rtptool::opus_max_payload;
using evik::rtptool::opus_player;
using evik::rtptool::opus_sender;
using evikrtp_test::goertzel;
using evikrtp_test::rms;

constexpr double rate = 48000;

/* Sends a second of a tone through an encoder and a decoder, quantum by
 * quantum; returns what the decoder played. */
std::vector<int16_t> code_tone(unsigned int ms, double hz, opus_player &player)
{
	opus_sender sender(ms);
	evik::rtptool::tone_generator tone(hz, 0.3, unsigned(rate));
	std::vector<int16_t> in(ms * 48), out(ms * 48), heard;
	std::array<uint8_t, opus_max_payload> payload{};
	for (unsigned int t = 0; t < 1000; t += ms) {
		tone.fill(in);
		const size_t len = sender.encode(in, payload);
		EXPECT_GT(len, 0u);
		EXPECT_TRUE(player.decode({payload.data(), len}, out));
		heard.insert(heard.end(), out.begin(), out.end());
	}
	return heard;
}

TEST(Opus, ATonePassesAtEveryIntervalOpusTakes)
{
	for (unsigned int ms : {10u, 20u, 40u, 60u}) {
		SCOPED_TRACE(ms);
		ASSERT_TRUE(opus_frame_ms_ok(ms));
		opus_player player;
		const std::vector<int16_t> heard = code_tone(ms, 1000, player);
		/* The codec's start-up takes a few frames: judge the rest. */
		const std::span<const int16_t> settled = std::span(heard).subspan(heard.size() / 4);
		EXPECT_GT(goertzel(settled, 1000, rate), 100 * goertzel(settled, 600, rate));
		EXPECT_GT(rms(settled), 3000);
	}
}

TEST(Opus, RefusesAFrameLengthItCannotCode)
{
	EXPECT_FALSE(opus_frame_ms_ok(30));
	EXPECT_THROW(opus_sender(30), std::runtime_error);
}

/* Payloads that are not Opus leave silence and say so: nothing, and a frame
 * count of 0 in a code-3 packet (RFC 6716 3.2.5). */
TEST(Opus, APayloadThatIsNotOpusPlaysSilence)
{
	struct bad_payload {
		const char *what;
		std::vector<uint8_t> bytes;
	};
	const bad_payload rows[] = {
		{"empty", {}},
		{"code 3 with no frames", {0x03, 0x00}},
		{"code 3 counting more frames than fit", {0x03, 0x3f}},
	};
	for (const bad_payload &row : rows) {
		SCOPED_TRACE(row.what);
		opus_player player;
		std::vector<int16_t> pcm(960, 1234);
		EXPECT_FALSE(player.decode(row.bytes, pcm));
		EXPECT_EQ(0.0, rms(pcm));
	}
}

/* After a tone, the concealment of a lost quantum goes on sounding like it,
 * where silence would leave a hole. */
TEST(Opus, ConcealsAMissingPacketWithWhatCameBefore)
{
	opus_player player;
	code_tone(20, 1000, player);
	std::vector<int16_t> hidden(960);
	player.conceal(hidden);
	EXPECT_GT(rms(hidden), 1000);
	EXPECT_GT(goertzel(hidden, 1000, rate), 10 * goertzel(hidden, 600, rate));
}

} // namespace
