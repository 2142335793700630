/* Audio in and out: any rate and channel count comes in as mono 8 kHz with
 * what lies below 4 kHz kept and what lies above it removed (not folded
 * back), playout is written as a 16-bit WAV that reads back unchanged, and
 * files that are not audio fail with the file's name in the message. */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "tests/tools/evikrtp_support.hpp"
#include "tools/common/wav.hpp"
#include "tools/evik-rtp/station.hpp"
#include "tools/evik-rtp/tone.hpp"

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

/* Playout recorded at another rate than it plays, a quantum at a time: the
 * header says a second more each second of the file's own rate, so that a
 * killed recorder leaves what it wrote playable; at the end the file holds
 * every sample the input decides, the converter's lag included, and the
 * tone at its frequency and level. */
TEST(AudioFile, PlayoutIsConvertedToTheRecordingsRate)
{
	const struct {
		unsigned int in, out;
	} cases[] = {{48000, 16000}, {48000, 8000}, {8000, 48000}, {48000, 44100}};
	scratch_dir dir;
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out));
		const std::string path = dir.file("out.wav");
		tone_generator tone(1000, 0.5, c.in);
		std::vector<int16_t> quantum(c.in / 50);
		wav_writer w(path, c.out, c.in);
		for (int q = 0; q < 75; q++) {
			if (q == 60) {
				const std::vector<int16_t> so_far = read_audio_file(path, c.out);
				EXPECT_GE(so_far.size(), c.out);
			}
			tone.fill(quantum);
			ASSERT_TRUE(w.write(quantum));
		}
		ASSERT_TRUE(w.close());
		EXPECT_EQ(uint64_t(c.out) * 3 / 2, w.frames());
		const std::vector<int16_t> s = read_audio_file(path, c.out);
		EXPECT_EQ(w.frames(), s.size());
		const double amplitude = 0.5 * 32768;
		EXPECT_NEAR(amplitude / std::sqrt(2.0), rms(s), amplitude * 0.05);
		EXPECT_GT(goertzel(s, 1000, c.out), 0.2 * amplitude * amplitude);
	}
}

/* A file is converted as it plays, a piece at a time: the resampler's
 * output must not depend on where the pieces begin and end, or a long file
 * would click at every block. */
TEST(Resampler, GivesTheSameOutputHoweverTheInputIsCut)
{
	/* Three seconds of a tone with a little noise, so every sample differs. */
	std::vector<float> in(3 * 48000);
	uint32_t lcg = 0x12345678;
	for (size_t i = 0; i < in.size(); i++) {
		lcg = lcg * 1664525u + 1013904223u;
		in[i] = float(0.4 * std::sin(2 * std::numbers::pi * 700 * double(i) / 48000) +
			      0.05 * (double(lcg >> 8) / double(1u << 24) - 0.5));
	}
	const unsigned int rates[] = {48000, 44100, 11025, 8000, 4000};
	const size_t pieces[] = {1, 7, 160, 4096, 100003};
	for (unsigned int rate : rates) {
		const std::span<const float> input = std::span(in).first(3 * rate);
		const std::vector<int16_t> whole = resample(input, rate, 8000);
		ASSERT_EQ(3u * 8000, whole.size()) << rate;
		for (size_t piece : pieces) {
			SCOPED_TRACE(std::to_string(rate) + " Hz in pieces of " +
				     std::to_string(piece));
			resampler r(rate, 8000);
			std::vector<int16_t> cut;
			for (size_t at = 0; at < input.size(); at += piece)
				r.push(input.subspan(at, std::min(piece, input.size() - at)), cut);
			r.finish(cut);
			EXPECT_TRUE(whole == cut)
				<< "first difference at "
				<< std::mismatch(whole.begin(), whole.end(), cut.begin(), cut.end())
						   .first -
					   whole.begin();
		}
	}
}

/* The reader takes from the file about what each read asks for: read a
 * quantum at a time, a file comes in sample for sample as it does read in
 * large pieces, whatever its rate and channels. */
TEST(AudioReader, GivesTheSameSamplesReadAQuantumAtATime)
{
	scratch_dir dir;
	const struct {
		int rate, channels;
	} cases[] = {{44100, 2}, {48000, 1}, {11025, 1}, {8000, 1}, {4000, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) +
			     " channels");
		const std::string path =
			write_tone_file(dir, "in.wav", c.rate, c.channels, 700, 1.3, wav16);
		const std::vector<int16_t> whole = read_audio_file(path);
		audio_reader r(path);
		std::vector<int16_t> quanta;
		std::array<int16_t, 160> q{};
		for (size_t n; (n = r.read(q)) > 0;)
			quanta.insert(quanta.end(), q.begin(), q.begin() + std::ptrdiff_t(n));
		EXPECT_TRUE(r.error().empty()) << r.error();
		EXPECT_TRUE(whole == quanta) << whole.size() << " against " << quanta.size();
	}
}

/* A file source plays the file quantum by quantum; its last quantum is
 * filled up with silence, and with looping the next one starts the file
 * again, also after a rewind in the middle of a conversion. */
TEST(FileSource, EndsOrLoopsAtTheEndOfTheFile)
{
	scratch_dir dir;
	/* 1.5 quanta at 16 kHz: 240 samples once converted to 8 kHz. */
	const std::string path = write_tone_file(dir, "short.wav", 16000, 1, 500, 0.03, wav16);
	const std::vector<int16_t> file = read_audio_file(path);
	ASSERT_EQ(240u, file.size());
	for (bool loop : {false, true}) {
		SCOPED_TRACE(loop ? "looping" : "once");
		const auto source = make_file_source(path, loop);
		std::vector<int16_t> q(160);
		ASSERT_TRUE(source->next(q));
		EXPECT_TRUE(std::equal(q.begin(), q.end(), file.begin()));
		ASSERT_TRUE(source->next(q));
		EXPECT_TRUE(std::equal(q.begin(), q.begin() + 80, file.begin() + 160));
		EXPECT_EQ(0.0, rms(std::span(q).subspan(80)));
		EXPECT_EQ(loop, source->next(q));
		if (loop) {
			EXPECT_TRUE(std::equal(q.begin(), q.end(), file.begin()));
		}
	}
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
