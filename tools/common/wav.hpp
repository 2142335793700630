/* Audio files through libsndfile. Whatever the library can read comes in as
 * mono 16-bit samples at the rate of the codec (8 kHz unless told): channels
 * are mixed down and the rate converted. Playout is written as mono 16-bit
 * PCM WAV at the codec's rate. Failures throw audio_error with a message
 * naming the file. */
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <sndfile.h>

namespace evik::tools {

constexpr unsigned int media_rate = 8000; /* samples per second of G.711, the default media */

class audio_error : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

/* Converts mono samples (full scale +-1.0) from in_rate to out_rate as they
 * come, in pieces of any size: a windowed-sinc low-pass below the lower
 * Nyquist frequency when the rate goes down, then linear interpolation. It
 * keeps only the input that later output still depends on, and the output is
 * the same however the input is cut into pieces. */
class resampler {
public:
	resampler(unsigned int in_rate, unsigned int out_rate);

	/* Takes the next input samples; appends to out what they decide. */
	void push(std::span<const float> in, std::vector<int16_t> &out);
	/* The input has ended: appends the rest. */
	void finish(std::vector<int16_t> &out);
	/* Forgets all input, for a new stream at the same rates. */
	void reset();

private:
	void produce(std::vector<int16_t> &out);
	double input_at(uint64_t k) const;
	double filtered_at(uint64_t j) const;

	unsigned int in_rate_, out_rate_;
	std::vector<double> taps_;  /* empty when the rate does not go down */
	uint64_t half_ = 0;         /* taps on either side of the middle one */
	std::vector<float> window_; /* input samples from window_start_ on */
	uint64_t window_start_ = 0;
	uint64_t in_count_ = 0; /* input samples taken so far */
	uint64_t next_out_ = 0; /* index of the next output sample */
	bool finished_ = false;
};

/* All of in converted at once. */
std::vector<int16_t> resample(std::span<const float> in, unsigned int in_rate,
			      unsigned int out_rate);

/* An audio file read as it is needed: about the frames each read asks for
 * (a block at most), mixed down and converted, so memory stays the same
 * whatever the file's length and every read of a quantum costs about the
 * same. */
class audio_reader {
public:
	/* Opens path, to be read at rate samples per second; throws
	 * audio_error when it is not audio libsndfile reads or holds no
	 * samples. */
	explicit audio_reader(const std::string &path, unsigned int rate = media_rate);
	~audio_reader();
	audio_reader(const audio_reader &) = delete;
	audio_reader &operator=(const audio_reader &) = delete;

	/* Fills out with the next samples; how many, fewer than out.size()
	 * only at the end of the file or after a read error. */
	size_t read(std::span<int16_t> out);
	/* Back to the start of the file; false when the file cannot seek or a
	 * read failed. */
	bool rewind();
	/* Why reading stopped before the end of the file, or empty. */
	const std::string &error() const { return error_; }

private:
	static constexpr size_t block_frames = 4096;

	/* Reads and converts about the frames that wanted more samples take,
	 * at most a block; false at the end of the file. */
	bool refill(size_t wanted);

	std::string path_;
	SNDFILE *file_ = nullptr;
	SF_INFO info_{};
	std::unique_ptr<resampler> rs_;
	std::vector<float> block_;   /* one block of frames as the file has them */
	std::vector<float> mono_;    /* the block mixed down */
	std::vector<int16_t> ready_; /* converted, from ready_pos_ on not yet read */
	size_t ready_pos_ = 0;
	bool at_end_ = false;
	std::string error_;
};

/* The whole file as mono samples at rate. */
std::vector<int16_t> read_audio_file(const std::string &path, unsigned int rate = media_rate);

/* Playout written as it plays. The header's sizes are brought up to date
 * every header_refresh_frames, so that a file whose writer never got to
 * close() it (a process killed, a crash, a power cut) plays up to that point.
 * A write that fails (a full disk, an I/O error) ends the recording: nothing
 * more is written, and error() says why. Samples given at another rate than
 * the file's are converted as they come, through a resampler whose lag of a
 * few milliseconds close() writes out. */
class wav_writer {
public:
	/* Creates (or truncates) path as a mono 16-bit PCM WAV at rate
	 * samples per second, for samples that come at input_rate (0: the
	 * file's rate); throws audio_error. */
	explicit wav_writer(const std::string &path, unsigned int rate = media_rate,
			    unsigned int input_rate = 0);
	~wav_writer();
	wav_writer(const wav_writer &) = delete;
	wav_writer &operator=(const wav_writer &) = delete;

	/* Appends samples at the input rate; false once a write has failed. */
	bool write(std::span<const int16_t> samples);
	/* Writes what the converter still holds, the header's final sizes,
	 * and closes the file; false when this or an earlier write failed. */
	bool close();
	/* Frames in the file, at its rate. */
	uint64_t frames() const { return frames_; }
	unsigned int rate() const { return rate_; }
	const std::string &path() const { return path_; }
	/* Why the recording failed ("No space left on device"), or empty. */
	const std::string &error() const { return error_; }

private:
	bool fail(const std::string &why);
	/* Appends samples at the file's rate. */
	bool put(std::span<const int16_t> samples);

	std::string path_;
	SNDFILE *file_ = nullptr;
	unsigned int rate_;
	uint64_t header_refresh_frames_; /* once a second of audio */
	uint64_t frames_ = 0;
	uint64_t unrefreshed_ = 0; /* frames written since the header was last brought up to date */
	std::unique_ptr<resampler> converter_; /* null when the input comes at the file's rate */
	std::vector<float> unconverted_;       /* the samples of one write, full scale +-1.0 */
	std::vector<int16_t> converted_;       /* what the converter gave for them */
	std::string error_;
};

} // namespace evik::tools
