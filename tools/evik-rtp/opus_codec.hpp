/* Opus (RFC 7587) through libopus, as the program sends and plays it: mono
 * 16-bit samples at 48 kHz, one Opus frame of the quantum's length per
 * packet. The player decodes whatever frame lengths the peer chose and,
 * when asked, conceals a missing packet from what it decoded before. */
#pragma once

#include <cstdint>
#include <span>

struct OpusEncoder;
struct OpusDecoder;

namespace evik::rtptool {

/* The largest payload of one frame (RFC 6716 3.4), and so of our packets. */
constexpr unsigned int opus_max_payload = 1275;

/* Whether Opus codes a frame of ms milliseconds in one piece: of our packet
 * intervals 10, 20, 40 and 60 ms; not 30. */
constexpr bool opus_frame_ms_ok(unsigned int ms)
{
	return ms == 10 || ms == 20 || ms == 40 || ms == 60;
}

/* Encodes quanta of voice. Throws std::runtime_error when libopus refuses. */
class opus_sender {
public:
	explicit opus_sender(unsigned int frame_ms);
	~opus_sender();
	opus_sender(const opus_sender &) = delete;
	opus_sender &operator=(const opus_sender &) = delete;

	/* One frame (frame_ms of samples at 48 kHz) into out, which holds at
	 * least opus_max_payload bytes; the payload's length, 0 on failure. */
	size_t encode(std::span<const int16_t> pcm, std::span<uint8_t> out);

private:
	OpusEncoder *enc_ = nullptr;
	unsigned int frame_samples_;
};

/* Decodes received payloads into quanta. */
class opus_player {
public:
	opus_player();
	~opus_player();
	opus_player(const opus_player &) = delete;
	opus_player &operator=(const opus_player &) = delete;

	/* Fills pcm with the packet's audio: a longer packet gives its start,
	 * a shorter one is followed by silence. False for a payload that is
	 * not Opus; pcm is then silence. */
	bool decode(std::span<const uint8_t> payload, std::span<int16_t> pcm);
	/* Fills pcm with the decoder's concealment of a missing packet. */
	void conceal(std::span<int16_t> pcm);

private:
	OpusDecoder *dec_ = nullptr;
};

} // namespace evik::rtptool
