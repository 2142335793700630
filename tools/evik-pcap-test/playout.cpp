/* The listener's figures of a replay, gathered tick by tick. */
#include "playout.hpp"

#include <algorithm>

namespace evik::pcap {

namespace {

/* A step this far ahead is a sender that restarted its numbering, not
 * packets missed (RFC 3550 A.1's MAX_DROPOUT). */
constexpr int max_dropout = 3000;

} // namespace

void playout_figures::played(uint16_t seq, int64_t delay_ns)
{
	if (!delays_ns_.empty()) {
		const int step = int16_t(uint16_t(seq - last_seq_));
		if (step > 1 && step < max_dropout) {
			const uint64_t missed = uint64_t(step - 1);
			gaps_ += missed;
			runs_++;
			longest_ = std::max(longest_, missed);
		}
	}
	last_seq_ = seq;
	delays_ns_.push_back(delay_ns);
}

playout_summary playout_figures::summary() const
{
	playout_summary s;
	s.played = delays_ns_.size();
	s.gaps = gaps_;
	s.gap_runs = runs_;
	s.longest_run = longest_;
	if (delays_ns_.empty())
		return s;
	std::vector<int64_t> sorted = delays_ns_;
	std::sort(sorted.begin(), sorted.end());
	double sum = 0;
	for (const int64_t d : sorted)
		sum += double(d);
	const size_t n = sorted.size();
	/* Nearest rank: the ceil(0.95 n)-th smallest. */
	const size_t rank = (95 * n + 99) / 100;
	s.mean_delay_ms = sum / double(n) / 1e6;
	s.p95_delay_ms = double(sorted[rank - 1]) / 1e6;
	s.max_delay_ms = double(sorted.back()) / 1e6;
	return s;
}

} // namespace evik::pcap
