/* Reading any audio file libsndfile knows as mono 8 kHz samples, about as
 * much at a time as is asked for: channels mixed down, the rate converted
 * through a windowed-sinc low-pass that keeps its state from read to read.
 * Writing the playout as a 16-bit PCM WAV file, converted the same way when
 * the file's rate is another. */
#include "wav.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace evik::tools {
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

resampler::resampler(unsigned int in_rate, unsigned int out_rate)
    : in_rate_(in_rate), out_rate_(out_rate)
{
	/* Going down, only the input samples next to an output sample are
	 * filtered: the cost follows the output rate, not the input's. */
	if (out_rate < in_rate)
		taps_ = low_pass_taps(passband_share * 0.5 * double(out_rate) / in_rate, in_rate);
	half_ = taps_.size() / 2;
	window_.reserve(4 * half_ + 4096);
}

void resampler::reset()
{
	window_.clear();
	window_start_ = 0;
	in_count_ = 0;
	next_out_ = 0;
	finished_ = false;
}

double resampler::input_at(uint64_t k) const
{
	/* The signal is taken as silent outside what was given. */
	return k >= window_start_ && k < in_count_ ? window_[size_t(k - window_start_)] : 0.0;
}

double resampler::filtered_at(uint64_t j) const
{
	if (finished_ && in_count_ > 0)
		j = std::min(j, in_count_ - 1);
	if (taps_.empty())
		return input_at(j);
	/* Tap t weighs input sample j + t - half_; only the samples held
	 * count, the rest are silence. */
	const uint64_t lo = std::max(j >= half_ ? j - half_ : 0, window_start_);
	const uint64_t hi = std::min(j + half_ + 1, in_count_);
	double acc = 0.0;
	for (uint64_t k = lo; k < hi; k++)
		acc += taps_[size_t(k + half_ - j)] * window_[size_t(k - window_start_)];
	return acc;
}

void resampler::produce(std::vector<int16_t> &out)
{
	/* Output sample i sits at input position i * in / out, between input
	 * samples j and j + 1; each needs half_ more on either side. Until the
	 * end is known, only what those inputs already decide is produced. */
	const uint64_t limit = in_count_ * out_rate_ / in_rate_;
	for (; next_out_ < limit; next_out_++) {
		const double pos = double(next_out_) * in_rate_ / out_rate_;
		const auto j = uint64_t(pos);
		const double frac = pos - double(j);
		const uint64_t last_needed = j + (frac > 0.0 ? 1 : 0) + half_;
		if (!finished_ && last_needed >= in_count_)
			break;
		const double here = filtered_at(j);
		const double next = frac > 0.0 ? filtered_at(j + 1) : here;
		out.push_back(to_sample(here + (next - here) * frac));
	}
	/* Keep only what later output samples can still reach, the last input
	 * sample included, which the end of the input may fall back on. */
	const auto j_next = uint64_t(double(next_out_) * in_rate_ / out_rate_);
	const uint64_t keep_from = j_next > half_ + 1 ? j_next - half_ - 1 : 0;
	if (keep_from > window_start_) {
		const auto drop =
			size_t(std::min<uint64_t>(keep_from - window_start_, window_.size()));
		window_.erase(window_.begin(), window_.begin() + std::ptrdiff_t(drop));
		window_start_ += drop;
	}
}

void resampler::push(std::span<const float> in, std::vector<int16_t> &out)
{
	if (finished_ || in_rate_ == 0 || out_rate_ == 0)
		return;
	window_.insert(window_.end(), in.begin(), in.end());
	in_count_ += in.size();
	produce(out);
}

void resampler::finish(std::vector<int16_t> &out)
{
	if (finished_ || in_rate_ == 0 || out_rate_ == 0)
		return;
	finished_ = true;
	produce(out);
}

std::vector<int16_t> resample(std::span<const float> in, unsigned int in_rate,
			      unsigned int out_rate)
{
	std::vector<int16_t> out;
	if (in.empty() || in_rate == 0 || out_rate == 0)
		return out;
	out.reserve(size_t(uint64_t(in.size()) * out_rate / in_rate));
	resampler r(in_rate, out_rate);
	r.push(in, out);
	r.finish(out);
	return out;
}

audio_reader::audio_reader(const std::string &path, unsigned int rate) : path_(path)
{
	file_ = sf_open(path.c_str(), SFM_READ, &info_);
	if (file_ == nullptr)
		throw audio_error("cannot read audio file '" + path + "': " + reason(nullptr));
	if (info_.channels < 1 || info_.samplerate < 1) {
		sf_close(file_);
		throw audio_error("unsupported audio file '" + path + "': no channels or no rate");
	}
	rs_ = std::make_unique<resampler>(unsigned(info_.samplerate), rate);
	block_.resize(block_frames * size_t(info_.channels));
	mono_.reserve(block_frames);
	ready_.reserve(size_t(block_frames * uint64_t(rate) / unsigned(info_.samplerate)) +
		       2 * block_frames);
	while (ready_.empty() && refill(block_frames)) {
	}
	if (!error_.empty()) {
		sf_close(file_);
		throw audio_error("cannot read audio file '" + path + "': " + error_);
	}
	if (ready_.empty()) {
		sf_close(file_);
		throw audio_error("audio file '" + path + "' holds no samples");
	}
}

audio_reader::~audio_reader()
{
	sf_close(file_);
}

bool audio_reader::refill(size_t wanted)
{
	if (at_end_)
		return false;
	/* The file's frames for wanted samples at media_rate, a few more for
	 * the rounding: a quantum asked for reads about one quantum of the
	 * file, so that each quantum costs the same and none waits for a
	 * whole block to be converted. */
	const uint64_t frames = uint64_t(wanted) * unsigned(info_.samplerate) / media_rate + 2;
	const auto count = sf_count_t(std::min<uint64_t>(frames, block_frames));
	const sf_count_t got = sf_readf_float(file_, block_.data(), count);
	if (got <= 0) {
		if (sf_error(file_) != SF_ERR_NO_ERROR)
			error_ = reason(file_);
		at_end_ = true;
		rs_->finish(ready_);
		return !ready_.empty();
	}
	const auto channels = size_t(info_.channels);
	mono_.clear();
	for (sf_count_t i = 0; i < got; i++) {
		float sum = 0.0f;
		for (size_t c = 0; c < channels; c++)
			sum += block_[size_t(i) * channels + c];
		mono_.push_back(sum / float(channels));
	}
	rs_->push(mono_, ready_);
	return true;
}

size_t audio_reader::read(std::span<int16_t> out)
{
	size_t n = 0;
	while (n < out.size()) {
		if (ready_pos_ == ready_.size()) {
			ready_.clear();
			ready_pos_ = 0;
			if (!refill(out.size() - n))
				break;
			continue;
		}
		const size_t take = std::min(out.size() - n, ready_.size() - ready_pos_);
		std::copy_n(ready_.begin() + std::ptrdiff_t(ready_pos_), take,
			    out.begin() + std::ptrdiff_t(n));
		ready_pos_ += take;
		n += take;
	}
	return n;
}

bool audio_reader::rewind()
{
	if (!error_.empty() || sf_seek(file_, 0, SEEK_SET) != 0)
		return false;
	rs_->reset();
	ready_.clear();
	ready_pos_ = 0;
	at_end_ = false;
	return true;
}

std::vector<int16_t> read_audio_file(const std::string &path, unsigned int rate)
{
	audio_reader r(path, rate);
	std::vector<int16_t> all;
	std::array<int16_t, 4096> piece{};
	for (size_t n; (n = r.read(piece)) > 0;)
		all.insert(all.end(), piece.begin(), piece.begin() + std::ptrdiff_t(n));
	if (!r.error().empty())
		throw audio_error("cannot read audio file '" + path + "': " + r.error());
	return all;
}

wav_writer::wav_writer(const std::string &path, unsigned int rate, unsigned int input_rate)
    : path_(path), rate_(rate), header_refresh_frames_(rate)
{
	SF_INFO info{};
	info.samplerate = int(rate);
	info.channels = 1;
	info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
	file_ = sf_open(path.c_str(), SFM_WRITE, &info);
	if (file_ == nullptr)
		throw audio_error("cannot write WAV file '" + path + "': " + reason(nullptr));
	if (input_rate != 0 && input_rate != rate)
		converter_ = std::make_unique<resampler>(input_rate, rate);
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
	if (converter_ == nullptr)
		return put(samples);
	if (file_ == nullptr || !error_.empty())
		return error_.empty();
	/* The buffers keep their capacity: after the first write of a
	 * quantum, writing one allocates nothing. */
	unconverted_.clear();
	for (int16_t s : samples)
		unconverted_.push_back(float(s) / 32768.0f);
	converted_.clear();
	converter_->push(unconverted_, converted_);
	return put(converted_);
}

bool wav_writer::put(std::span<const int16_t> samples)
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
	if (unrefreshed_ >= header_refresh_frames_) {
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
	if (converter_ != nullptr && error_.empty()) {
		/* The converter holds back the last input samples until it
		 * knows what follows them: the end of the call is what follows. */
		converted_.clear();
		converter_->finish(converted_);
		put(converted_);
	}
	SNDFILE *f = file_;
	file_ = nullptr;
	if (sf_close(f) != 0 && error_.empty())
		return fail("cannot finish the header");
	return error_.empty();
}

} // namespace evik::tools
