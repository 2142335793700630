/* A sine tone at a fixed frequency, produced block by block with its phase
 * carried over, so that consecutive quanta join without a click. */
#pragma once

#include <cstdint>
#include <span>

namespace evik::rtptool {

class tone_generator {
public:
	/* amplitude is a share of full scale, 0 to 1. */
	tone_generator(double frequency_hz, double amplitude, unsigned int sample_rate);

	void fill(std::span<int16_t> out);

private:
	double step_; /* phase advance per sample, in turns */
	double phase_ = 0.0;
	double peak_;
};

} // namespace evik::rtptool
