/* Opus through libopus. The encoder is set up for voice (the VOIP
 * application, mono); the decoder runs at 48 kHz so that every packet the
 * peer sends, at any audio bandwidth, comes out at our RTP clock. */
#include "opus_codec.hpp"

#include <opus.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "audio.hpp"

namespace evik::rtptool {
namespace {

constexpr int opus_channels = 1;
/* The longest packet Opus codes (120 ms, RFC 6716 3.2.5), at 48 kHz. */
constexpr size_t max_packet_samples = 120 * 48;

} // namespace

opus_sender::opus_sender(unsigned int frame_ms)
    : frame_samples_(frame_ms * codec_rate(codec::opus) / 1000)
{
	if (!opus_frame_ms_ok(frame_ms))
		throw std::runtime_error("Opus codes no " + std::to_string(frame_ms) +
					 " ms frame: use 10, 20, 40 or 60 ms");
	int err = 0;
	enc_ = opus_encoder_create(int(codec_rate(codec::opus)), opus_channels,
				   OPUS_APPLICATION_VOIP, &err);
	if (enc_ == nullptr)
		throw std::runtime_error(std::string("cannot make an Opus encoder: ") +
					 opus_strerror(err));
}

opus_sender::~opus_sender()
{
	opus_encoder_destroy(enc_);
}

size_t opus_sender::encode(std::span<const int16_t> pcm, std::span<uint8_t> out)
{
	if (pcm.size() < frame_samples_)
		return 0;
	const opus_int32 n =
		opus_encode(enc_, pcm.data(), int(frame_samples_), out.data(),
			    opus_int32(std::min<size_t>(out.size(), opus_max_payload)));
	return n > 0 ? size_t(n) : 0;
}

opus_player::opus_player()
{
	int err = 0;
	dec_ = opus_decoder_create(int(codec_rate(codec::opus)), opus_channels, &err);
	if (dec_ == nullptr)
		throw std::runtime_error(std::string("cannot make an Opus decoder: ") +
					 opus_strerror(err));
}

opus_player::~opus_player()
{
	opus_decoder_destroy(dec_);
}

bool opus_player::decode(std::span<const uint8_t> payload, std::span<int16_t> pcm)
{
	std::array<int16_t, max_packet_samples> all{};
	const int n = payload.empty()
			      ? -1
			      : opus_decode(dec_, payload.data(), opus_int32(payload.size()),
					    all.data(), int(all.size()), 0);
	std::fill(pcm.begin(), pcm.end(), int16_t(0));
	if (n < 0)
		return false;
	std::copy_n(all.begin(), std::min(pcm.size(), size_t(n)), pcm.begin());
	return true;
}

void opus_player::conceal(std::span<int16_t> pcm)
{
	/* The decoder conceals in whole 2.5 ms steps; our quanta are such multiples. */
	if (opus_decode(dec_, nullptr, 0, pcm.data(), int(pcm.size()), 0) < 0)
		std::fill(pcm.begin(), pcm.end(), int16_t(0));
}

} // namespace evik::rtptool
