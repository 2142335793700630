/* What a listener would have heard of a G.711 stream played through the
 * jitter buffer: each played packet's payload decoded, and between two
 * played packets a quantum of silence for every tick that played nothing
 * (a gap, the buffer running dry or starting again), as a mono 16-bit WAV
 * at 8 kHz. Nothing is written before the first packet played or after the
 * last; a pause with nothing to play longer than a minute is a minute of
 * silence. */
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tools/common/g711.hpp"
#include "tools/common/wav.hpp"

namespace evik::pcap {

class wav_out {
public:
	/* Creates path for a stream of law with quanta of quantum_ms; throws
	 * evik::tools::audio_error naming the file. */
	wav_out(const std::string &path, evik::tools::codec law, unsigned int quantum_ms);

	/* A tick played a packet with this payload. */
	void played(std::span<const uint8_t> payload);
	/* Ticks that played nothing. */
	void silent(uint64_t ticks);
	/* Writes the header's sizes and closes the file; false with the
	 * reason in error() when a write failed. */
	bool close();
	const std::string &error() const { return writer_.error(); }
	const std::string &path() const { return writer_.path(); }

private:
	evik::tools::codec law_;
	unsigned int quantum_samples_;
	evik::tools::wav_writer writer_;
	bool playing_ = false;
	uint64_t pending_ticks_ = 0; /* silence not yet written */
};

/* The file for stream index of a run writing to path: path itself when
 * the run plays one stream, else the index before the extension
 * ("call.wav" -> "call.2.wav", "call" -> "call.2"). */
std::string per_stream_path(const std::string &path, unsigned int index, bool one_of_many);

} // namespace evik::pcap
