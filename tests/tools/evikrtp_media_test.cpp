/* Audio in and out: any rate and channel count comes in as mono 8 kHz with
 * what lies below 4 kHz kept and what lies above it removed (not folded
 * back), playout is written as a 16-bit WAV that reads back unchanged, and
 * files that are not audio fail with the file's name in the message. */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <numbers>

#include "tests/tools/evikrtp_support.hpp"
#include "tools/evik-rtp/tone.hpp"
#include "tools/evik-rtp/wav.hpp"

namespace {

using namespace evik::rtptool;
using evikrtp_test::goertzel;
using evikrtp_test::rms;
using evikrtp_test::scratch_dir;
using evikrtp_test::write_tone_file;

struct conversion_case {
	const char *what;
	int rate;
	int channels;
	double hz;
	bool kept; /* below the new Nyquist frequency */
	int format;
};

constexpr int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

const conversion_case conversion_cases[] = {
	{"8 kHz mono unchanged", 8000, 1, 1000, true, wav16},
	{"44.1 kHz stereo speech band", 44100, 2, 1000, true, wav16},
	{"48 kHz float near the band edge", 48000, 1, 3000, true, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
	{"16 kHz 24-bit", 16000, 1, 440, true, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
	{"4 kHz up to 8 kHz", 4000, 1, 500, true, wav16},
	{"44.1 kHz above the band", 44100, 1, 6000, false, wav16},
	{"16 kHz above the band", 16000, 1, 5000, false, wav16},
};

TEST(AudioFile, ComesInAsMono8kHz)
{
	scratch_dir dir;
	for (const conversion_case &c : conversion_cases) {
		SCOPED_TRACE(c.what);
		const std::string path =
			write_tone_file(dir, "in.wav", c.rate, c.channels, c.hz, 1.0, c.format);
		const std::vector<int16_t> s = read_audio_file(path);
		EXPECT_NEAR(8000.0, double(s.size()), 2.0);
		/* Full-scale 0.5 in one channel of n: amplitude 16384 / n. */
		const double amplitude = 16384.0 / c.channels;
		if (c.kept) {
			EXPECT_NEAR(amplitude / std::sqrt(2.0), rms(s), amplitude * 0.05);
			/* Nearly all the power sits at the tone's frequency. */
			EXPECT_GT(goertzel(s, c.hz, 8000), 0.2 * amplitude * amplitude);
		} else {
			/* Removed, not folded back to 8000 - hz. */
			EXPECT_LT(rms(s), amplitude * 0.05);
		}
	}
}

TEST(AudioFile, RefusesWhatIsNotAudio)
{
	scratch_dir dir;
	const std::string text = dir.write("notes.wav", "this is not a WAV file\n");
	const std::string empty = dir.file("empty.wav");
	{
		wav_writer w(empty);
		w.close();
	}
	const struct {
		std::string path;
		std::string message;
	} cases[] = {
		{text, "cannot read audio file '" + text + "'"},
		{dir.file("missing.wav"), "No such file or directory"},
		{empty, "holds no samples"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		try {
			read_audio_file(c.path);
			ADD_FAILURE() << "read";
		} catch (const audio_error &e) {
			EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message))
				<< e.what();
		}
	}
}

TEST(AudioFile, PlayoutReadsBackSampleForSample)
{
	scratch_dir dir;
	const std::string path = dir.file("out.wav");
	std::vector<int16_t> written(480);
	tone_generator tone(1000, 0.9, 8000);
	tone.fill(written);
	written[0] = -32768;
	written[1] = 32767;
	{
		wav_writer w(path);
		w.write(std::span(written).first(160));
		w.write(std::span(written).subspan(160));
		EXPECT_EQ(480u, w.frames());
		w.close();
	}
	EXPECT_EQ(written, read_audio_file(path));
	EXPECT_THROW(wav_writer(dir.file("no/such/dir/x.wav")), audio_error);
}

TEST(ToneGenerator, JoinsBlocksWithoutAClick)
{
	tone_generator whole(440, 0.3, 8000), parts(440, 0.3, 8000);
	std::vector<int16_t> a(800), b(800);
	whole.fill(a);
	for (size_t i = 0; i < b.size(); i += 160)
		parts.fill(std::span(b).subspan(i, 160));
	EXPECT_EQ(a, b);
	EXPECT_NEAR(0.3 * 32767 / std::sqrt(2.0), rms(a), 50.0);
}

} // namespace
