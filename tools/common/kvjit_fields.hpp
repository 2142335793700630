/* The jitter buffer's records as the tools report them: each 32-bit field
 * of the counters, the accounting and the reception record by its report
 * name, and the
 * figures an RTCP report block would carry about the stream, derived from
 * the reception record. */
#pragma once

#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/kvrtp.h>

#include <cstdint>
#include <iterator>

namespace evik::tools {

/* The name of a buffer's state as the tools print it: "FLOWING". */
constexpr const char *kvjit_state_name(evik_kvjit_state s)
{
	switch (s) {
	case KVJIT_STATE_EMPTY:
		return "EMPTY";
	case KVJIT_STATE_STARTING:
		return "STARTING";
	case KVJIT_STATE_FLOWING:
		return "FLOWING";
	case KVJIT_STATE_UNDERRUN_EXT:
		return "UNDERRUN_EXT";
	case KVJIT_STATE_HANDOVER:
		return "HANDOVER";
	}
	return "?";
}

/* A 32-bit field of a library record, by the name the reports give it. */
template <typename Record> struct named_field {
	const char *name;
	uint32_t Record::*field;
};

inline constexpr named_field<evik_kvjit_stats> kvjit_counter_fields[] = {
	{"rx_packets", &evik_kvjit_stats::rx_packets},
	{"output_pkt", &evik_kvjit_stats::output_pkt},
	{"handover_in", &evik_kvjit_stats::handover_in},
	{"handover_out", &evik_kvjit_stats::handover_out},
	{"marker_resets", &evik_kvjit_stats::marker_resets},
	{"too_old", &evik_kvjit_stats::too_old},
	{"underruns", &evik_kvjit_stats::underruns},
	{"ho_underruns", &evik_kvjit_stats::ho_underruns},
	{"output_gaps", &evik_kvjit_stats::output_gaps},
	{"thinning_drops", &evik_kvjit_stats::thinning_drops},
	{"bad_packets", &evik_kvjit_stats::bad_packets},
	{"duplicate_ts", &evik_kvjit_stats::duplicate_ts},
	{"ssrc_changes", &evik_kvjit_stats::ssrc_changes},
	{"seq_skips", &evik_kvjit_stats::seq_skips},
	{"seq_backwards", &evik_kvjit_stats::seq_backwards},
	{"seq_repeats", &evik_kvjit_stats::seq_repeats},
	{"intentional_gaps", &evik_kvjit_stats::intentional_gaps},
	{"ts_resets", &evik_kvjit_stats::ts_resets},
	{"jitter_max", &evik_kvjit_stats::jitter_max},
	{"ext_starts", &evik_kvjit_stats::ext_starts},
};
static_assert(std::size(kvjit_counter_fields) * sizeof(uint32_t) == sizeof(evik_kvjit_stats),
	      "every jitter-buffer counter is reported");

inline constexpr named_field<evik_kvjit_rr_info> kvjit_rr_fields[] = {
	{"ssrc", &evik_kvjit_rr_info::ssrc},
	{"rx_packets", &evik_kvjit_rr_info::rx_packets},
	{"base_seq", &evik_kvjit_rr_info::base_seq},
	{"max_seq_ext", &evik_kvjit_rr_info::max_seq_ext},
	{"expected_pkt", &evik_kvjit_rr_info::expected_pkt},
	{"jitter_accum", &evik_kvjit_rr_info::jitter_accum},
};
static_assert(std::size(kvjit_rr_fields) * sizeof(uint32_t) == sizeof(evik_kvjit_rr_info),
	      "every field of the reception record is reported");

/* The accounting of the jitter buffer: received first, then every place a
 * packet can end in. */
inline constexpr named_field<evik_kvjit_accounting> kvjit_accounting_fields[] = {
	{"received", &evik_kvjit_accounting::received},
	{"played", &evik_kvjit_accounting::played},
	{"bad", &evik_kvjit_accounting::bad},
	{"too_old", &evik_kvjit_accounting::too_old},
	{"duplicates", &evik_kvjit_accounting::duplicates},
	{"thinned", &evik_kvjit_accounting::thinned},
	{"trimmed", &evik_kvjit_accounting::trimmed},
	{"flushed", &evik_kvjit_accounting::flushed},
	{"queued", &evik_kvjit_accounting::queued},
};
static_assert(std::size(kvjit_accounting_fields) * sizeof(uint32_t) ==
		      sizeof(evik_kvjit_accounting),
	      "every place of the accounting is reported");

/* True when received is the sum of the places, as the library keeps it. */
inline bool accounting_balanced(const evik_kvjit_accounting &a)
{
	uint32_t placed = 0;
	for (const auto &f : kvjit_accounting_fields)
		if (f.field != &evik_kvjit_accounting::received)
			placed += a.*f.field;
	return placed == a.received;
}

/* Loss as a report block gives it, with the whole stream as its interval:
 * cumulative lost (the signed 24-bit field) and the fraction lost in 1/256. */
struct kvjit_loss {
	int32_t cumulative;
	uint8_t fraction;
};

inline kvjit_loss loss_since_start(const evik_kvjit_rr_info &rr)
{
	/* A fresh baseline: the fraction covers everything since the stream began. */
	evik_kvrtp_rtcp_tx baseline{};
	const uint32_t word = evik_kvrtp_loss_word(&baseline, rr.expected_pkt, rr.rx_packets);
	return {evik_kvrtp_loss_cumulative(word), uint8_t(word >> 24)};
}

/* Interarrival jitter in RTP timestamp units; the record keeps it x 16. */
constexpr uint32_t jitter_ts(const evik_kvjit_rr_info &rr)
{
	return rr.jitter_accum >> 4;
}

} // namespace evik::tools
