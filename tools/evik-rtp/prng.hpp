/* The impairment stage's random numbers: a small generator of our own
 * (splitmix64), so that the same seed gives the same call on every machine
 * and every C library. Never seeded from the clock. */
#pragma once

#include <cstdint>

namespace evik::rtptool {

class prng {
public:
	explicit prng(uint64_t seed) : state_(seed) {}

	uint64_t next()
	{
		uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		return z ^ (z >> 31);
	}
	/* Uniform in [0, 1), from the top 53 bits. */
	double uniform() { return double(next() >> 11) * 0x1.0p-53; }
	/* True with the given probability in percent. Draws one number even
	 * for 0 or 100, so the numbers after it do not depend on the rate. */
	bool chance(double percent) { return uniform() * 100.0 < percent; }

private:
	uint64_t state_;
};

} // namespace evik::rtptool
