#include "wav.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace evik::rtptool {
namespace {

/* The low-pass cuts at passband_share of the new rate's Nyquist frequency
 * and spreads its transition over about transition_hz around that, so at
 * 8 kHz speech up to about 3.2 kHz passes untouched and nothing at or above
 * 4 kHz folds back. */
constexpr double passband_share = 0.9;
constexpr double transition_hz = 800.0;

/* Windowed-sinc (Hamming) taps for cutoff, a share of the input rate. */
std::vector<double> low_pass_taps(double cutoff, unsigned int in_rate)
{
	const int half = std::clamp(int(std::ceil(1.65 * in_rate / transition_hz)), 4, 1024);
	std::vector<double> taps(size_t(2 * half + 1));
	double sum = 0.0;
	for (int k = -half; k <= half; k++) {
		const double x = 2.0 * cutoff * k;
		const double sinc =
			k == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
		const double window = 0.54 + 0.46 * std::cos(std::numbers::pi * k / (half + 1));
		taps[size_t(k + half)] = sinc * window;
		sum += sinc * window;
	}
	for (double &t : taps)
		t /= sum; /* unity gain at DC */
	return taps;
}

/* The filtered input at sample j; the signal is taken as silent outside. */
double filtered_at(std::span<const float> in, const std::vector<double> &taps, size_t j)
{
	const auto half = std::ptrdiff_t(taps.size() / 2);
	const auto n = std::ptrdiff_t(in.size());
	double acc = 0.0;
	for (std::ptrdiff_t k = -half; k <= half; k++) {
		const std::ptrdiff_t i = std::ptrdiff_t(j) + k;
		if (i >= 0 && i < n)
			acc += taps[size_t(k + half)] * in[size_t(i)];
	}
	return acc;
}

/* libsndfile's reason without its decoration: "System error : No such
 * file or directory." reads as "No such file or directory". */
std::string reason(SNDFILE *f)
{
	std::string r = sf_strerror(f);
	if (const size_t colon = r.find(" : "); colon != std::string::npos)
		r.erase(0, colon + 3);
	while (!r.empty() && (r.back() == '.' || r.back() == '\n'))
		r.pop_back();
	return r;
}

int16_t to_sample(double v)
{
	return int16_t(std::lround(std::clamp(v, -1.0, 32767.0 / 32768.0) * 32768.0));
}

} // namespace

std::vector<int16_t> resample(std::span<const float> in, unsigned int in_rate,
			      unsigned int out_rate)
{
	std::vector<int16_t> out;
	if (in.empty() || in_rate == 0 || out_rate == 0)
		return out;
	if (in_rate == out_rate) {
		out.reserve(in.size());
		for (float v : in)
			out.push_back(to_sample(v));
		return out;
	}
	/* Going down, only the input samples next to an output sample are
	 * filtered: the cost follows the output rate, not the input's. */
	std::vector<double> taps;
	if (out_rate < in_rate)
		taps = low_pass_taps(passband_share * 0.5 * double(out_rate) / in_rate, in_rate);
	const auto at = [&](size_t j) -> double {
		j = std::min(j, in.size() - 1);
		return taps.empty() ? in[j] : filtered_at(in, taps, j);
	};
	const uint64_t count = uint64_t(in.size()) * out_rate / in_rate;
	out.reserve(size_t(count));
	for (uint64_t i = 0; i < count; i++) {
		const double pos = double(i) * in_rate / out_rate;
		const auto j = size_t(pos);
		const double frac = pos - double(j);
		const double here = at(j);
		const double next = frac > 0.0 ? at(j + 1) : here;
		out.push_back(to_sample(here + (next - here) * frac));
	}
	return out;
}

std::vector<int16_t> read_audio_file(const std::string &path)
{
	SF_INFO info{};
	SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
	if (f == nullptr)
		throw audio_error("cannot read audio file '" + path + "': " + reason(nullptr));
	if (info.channels < 1 || info.samplerate < 1) {
		sf_close(f);
		throw audio_error("unsupported audio file '" + path + "': no channels or no rate");
	}
	const auto channels = size_t(info.channels);
	std::vector<float> mono;
	std::vector<float> block(4096 * channels);
	for (;;) {
		const sf_count_t got = sf_readf_float(f, block.data(), 4096);
		if (got <= 0)
			break;
		for (sf_count_t i = 0; i < got; i++) {
			float sum = 0.0f;
			for (size_t c = 0; c < channels; c++)
				sum += block[size_t(i) * channels + c];
			mono.push_back(sum / float(channels));
		}
	}
	const int err = sf_error(f);
	const std::string why = reason(f);
	sf_close(f);
	if (err != SF_ERR_NO_ERROR)
		throw audio_error("cannot read audio file '" + path + "': " + why);
	if (mono.empty())
		throw audio_error("audio file '" + path + "' holds no samples");
	return resample(mono, unsigned(info.samplerate), media_rate);
}

wav_writer::wav_writer(const std::string &path) : path_(path)
{
	SF_INFO info{};
	info.samplerate = int(media_rate);
	info.channels = 1;
	info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
	file_ = sf_open(path.c_str(), SFM_WRITE, &info);
	if (file_ == nullptr)
		throw audio_error("cannot write WAV file '" + path + "': " + reason(nullptr));
}

wav_writer::~wav_writer()
{
	if (file_ != nullptr)
		sf_close(file_);
}

bool wav_writer::fail(const std::string &why)
{
	error_ = why.empty() ? std::string("write failed") : why;
	return false;
}

bool wav_writer::write(std::span<const int16_t> samples)
{
	if (file_ == nullptr || !error_.empty())
		return error_.empty();
	if (samples.empty())
		return true;
	const sf_count_t put = sf_writef_short(file_, samples.data(), sf_count_t(samples.size()));
	if (put > 0)
		frames_ += uint64_t(put);
	if (put != sf_count_t(samples.size()))
		return fail(reason(file_));
	/* The header's sizes are those of the file as it stands: a process
	 * killed now leaves a file that plays up to its last refresh. */
	unrefreshed_ += uint64_t(put);
	if (unrefreshed_ >= header_refresh_frames) {
		unrefreshed_ = 0;
		sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
		if (sf_error(file_) != SF_ERR_NO_ERROR)
			return fail(reason(file_));
	}
	return true;
}

bool wav_writer::close()
{
	if (file_ == nullptr)
		return error_.empty();
	SNDFILE *f = file_;
	file_ = nullptr;
	if (sf_close(f) != 0 && error_.empty())
		return fail("cannot finish the header");
	return error_.empty();
}

} // namespace evik::rtptool
