/* The listener's audio of a replay. */
#include "wav_out.hpp"

#include <algorithm>
#include <vector>

namespace evik::pcap {

namespace {

constexpr unsigned int samples_per_ms = evik::tools::media_rate / 1000;
/* The longest silence written for one pause, in ms. */
constexpr uint64_t max_pause_ms = 60 * 1000;

} // namespace

wav_out::wav_out(const std::string &path, evik::tools::codec law, unsigned int quantum_ms)
    : law_(law), quantum_samples_(quantum_ms * samples_per_ms), writer_(path)
{}

void wav_out::played(std::span<const uint8_t> payload)
{
	if (playing_ && pending_ticks_ != 0) {
		const uint64_t max_ticks = max_pause_ms * samples_per_ms / quantum_samples_;
		const std::vector<int16_t> quiet(
			size_t(std::min(pending_ticks_, max_ticks) * quantum_samples_), 0);
		writer_.write(quiet);
	}
	playing_ = true;
	pending_ticks_ = 0;
	std::vector<int16_t> pcm(payload.size());
	evik::tools::decode(law_, payload, pcm);
	writer_.write(pcm);
}

void wav_out::silent(uint64_t ticks)
{
	if (playing_)
		pending_ticks_ += ticks;
}

bool wav_out::close()
{
	return writer_.close();
}

std::string per_stream_path(const std::string &path, unsigned int index, bool one_of_many)
{
	if (!one_of_many)
		return path;
	const size_t slash = path.rfind('/');
	const size_t dot = path.rfind('.');
	const std::string tag = "." + std::to_string(index);
	if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
	    dot == (slash == std::string::npos ? 0 : slash + 1))
		return path + tag;
	return path.substr(0, dot) + tag + path.substr(dot);
}

} // namespace evik::pcap
