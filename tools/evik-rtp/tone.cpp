/* The sine tone: its phase is kept as a share of one period and carried
 * from block to block, so quanta join without a click for hours. */
#include "tone.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace evik::rtptool {

tone_generator::tone_generator(double frequency_hz, double amplitude, unsigned int sample_rate)
    : step_(frequency_hz / sample_rate), peak_(std::clamp(amplitude, 0.0, 1.0) * 32767.0)
{}

void tone_generator::fill(std::span<int16_t> out)
{
	for (int16_t &s : out) {
		s = int16_t(std::lround(peak_ * std::sin(2.0 * std::numbers::pi * phase_)));
		phase_ += step_;
		phase_ -=
			std::floor(phase_); /* keep the phase small: no precision lost over hours */
	}
}

} // namespace evik::rtptool
