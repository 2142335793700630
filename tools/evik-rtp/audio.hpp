/* The shared audio code as the program names it: the codecs and G.711
 * companding, and audio files read and written through libsndfile. */
#pragma once

#include "tools/common/g711.hpp"
#include "tools/common/wav.hpp"

namespace evik::rtptool {

using evik::tools::alaw_decode;
using evik::tools::alaw_encode;
using evik::tools::audio_error;
using evik::tools::audio_reader;
using evik::tools::codec;
using evik::tools::codec_from_name;
using evik::tools::codec_from_payload_type;
using evik::tools::codec_name;
using evik::tools::codec_rate;
using evik::tools::decode;
using evik::tools::encode;
using evik::tools::media_rate;
using evik::tools::payload_type;
using evik::tools::read_audio_file;
using evik::tools::resample;
using evik::tools::resampler;
using evik::tools::ulaw_decode;
using evik::tools::ulaw_encode;
using evik::tools::wav_writer;

} // namespace evik::rtptool
