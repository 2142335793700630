/* The least-squares fit of capture time against RTP time. */
#include "skew.hpp"

namespace evik::pcap {

void skew_fit::add(uint32_t ts, int64_t ns)
{
	time_.add(ts, ns);
	const double x = double(time_.ts_units()) / double(clock_hz_);
	const double y = double(time_.capture_ns()) / 1e9;
	n_ += 1;
	sx_ += x;
	sy_ += y;
	sxx_ += x * x;
	sxy_ += x * y;
}

std::optional<double> skew_fit::ppm() const
{
	const double var = n_ * sxx_ - sx_ * sx_;
	const double cov = n_ * sxy_ - sx_ * sy_;
	if (n_ < 2 || var <= 0 || cov <= 0)
		return std::nullopt;
	/* slope = capture seconds per RTP second; the sender's rate is its
	 * inverse. */
	return (var / cov - 1.0) * 1e6;
}

} // namespace evik::pcap
