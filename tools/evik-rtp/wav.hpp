/* Audio files through libsndfile. Whatever the library can read comes in as
 * mono 8 kHz 16-bit samples, the form the G.711 codecs take: channels are
 * mixed down and the rate converted. Playout is written as mono 8 kHz 16-bit
 * PCM WAV. Failures throw audio_error with a message naming the file. */
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace evik::rtptool {

constexpr unsigned int media_rate = 8000; /* samples per second of the media we send and play */

class audio_error : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

/* The whole file as mono samples at media_rate. */
std::vector<int16_t> read_audio_file(const std::string &path);

/* Converts mono samples (full scale +-1.0) from in_rate to out_rate: a
 * windowed-sinc low-pass below the lower Nyquist frequency when the rate goes
 * down, then linear interpolation. */
std::vector<int16_t> resample(std::span<const float> in, unsigned int in_rate,
			      unsigned int out_rate);

/* Playout written as it plays. The header's sizes are brought up to date
 * every header_refresh_frames, so that a file whose writer never got to
 * close() it (a process killed, a crash, a power cut) plays up to that point.
 * A write that fails (a full disk, an I/O error) ends the recording: nothing
 * more is written, and error() says why. */
class wav_writer {
public:
	static constexpr uint64_t header_refresh_frames = media_rate; /* once a second of audio */

	/* Creates (or truncates) path as a mono media_rate 16-bit PCM WAV;
	 * throws audio_error. */
	explicit wav_writer(const std::string &path);
	~wav_writer();
	wav_writer(const wav_writer &) = delete;
	wav_writer &operator=(const wav_writer &) = delete;

	/* Appends samples; false once a write has failed. */
	bool write(std::span<const int16_t> samples);
	/* Writes the header's final sizes and closes the file; false when this
	 * or an earlier write failed. */
	bool close();
	uint64_t frames() const { return frames_; }
	const std::string &path() const { return path_; }
	/* Why the recording failed ("No space left on device"), or empty. */
	const std::string &error() const { return error_; }

private:
	bool fail(const std::string &why);

	std::string path_;
	SNDFILE *file_ = nullptr;
	uint64_t frames_ = 0;
	uint64_t unrefreshed_ = 0; /* frames written since the header was last brought up to date */
	std::string error_;
};

} // namespace evik::rtptool
