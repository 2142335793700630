/* What a listener meets of a replay: the delay the jitter buffer added to
 * every packet it played (the tick that played it less the packet's capture
 * time), and the gaps in the playout of a stream that was playing: the
 * sequence numbers between one played packet and the next that were never
 * played, whether lost in the network, too late for their tick, thinned out,
 * or missed while the buffer ran dry and started again. */
#pragma once

#include <cstdint>
#include <vector>

namespace evik::pcap {

struct playout_summary {
	uint64_t played = 0;
	uint64_t gaps = 0;        /* packets missed between played ones */
	uint64_t gap_runs = 0;    /* runs of missed packets */
	uint64_t longest_run = 0; /* missed packets in a row */
	double mean_delay_ms = 0;
	double p95_delay_ms = 0; /* nearest rank: the smallest delay not below 95 % of them */
	double max_delay_ms = 0;

	/* Missed packets among those played and missed, in %. */
	double effective_loss_pct() const
	{
		return played + gaps == 0 ? 0 : 100.0 * double(gaps) / double(played + gaps);
	}
};

class playout_figures {
public:
	/* A tick played the packet numbered seq that had waited delay_ns in
	 * the buffer. */
	void played(uint16_t seq, int64_t delay_ns);

	playout_summary summary() const;

private:
	std::vector<int64_t> delays_ns_;
	uint64_t gaps_ = 0;
	uint64_t runs_ = 0;
	uint64_t longest_ = 0;
	uint16_t last_seq_ = 0;
};

} // namespace evik::pcap
