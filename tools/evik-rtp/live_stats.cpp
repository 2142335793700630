/* Live figures: differences of the endpoint's and the jitter buffer's
 * counters since the previous line (they wrap modulo 2^32, and so do the
 * differences), and the running figures as they stand. */
#include "live_stats.hpp"

#include <evikworks/netif/kvjit.h>
#include <evikworks/netif/kvrtp.h>

#include <cstdio>

#include "station.hpp"

namespace evik::rtptool {
std::string live_stats::line(double t_s, const station &st)
{
	evik_kvrtp *endp = st.endpoint();
	const uint32_t tx = evik_kvrtp_get_stats(endp)->tx_rtp_pkt;
	const evik_kvjit *jb = evik_kvrtp_get_kvjit(endp);
	const uint32_t rx = jb != nullptr ? evik_kvjit_get_stats(jb)->rx_packets : 0;
	const uint32_t late = jb != nullptr ? evik_kvjit_get_stats(jb)->too_old : 0;
	const int64_t lost = loss_of(endp).cumulative;
	const bool valid = jb != nullptr && evik_kvjit_rr_info_valid(jb);
	const double jitter_ms =
		valid ? ts_to_ms(evik::tools::jitter_ts(*evik_kvjit_get_rr_info(jb)),
				 st.clock_khz())
		      : 0.0;
	evik_kvrtp_rtt rtt{};
	const bool has_rtt = evik_kvrtp_get_rtt(endp, &rtt) == 0;
	const uint32_t depth = jb != nullptr ? jb->sb[jb->read_sb].depth : 0;
	const char *state =
		jb != nullptr ? evik::tools::kvjit_state_name(evik_kvjit_get_state(jb)) : "none";

	const uint32_t d_tx = tx - tx_, d_rx = rx - rx_, d_late = late - late_;
	const int64_t d_lost = lost - lost_;
	tx_ = tx;
	rx_ = rx;
	late_ = late;
	lost_ = lost;

	char rtt_text[32];
	if (has_rtt)
		snprintf(rtt_text, sizeof(rtt_text), "%.3f", rtt_to_ms(rtt.last));
	else
		snprintf(rtt_text, sizeof(rtt_text), json_ ? "null" : "-");
	char buf[384];
	if (json_)
		snprintf(buf, sizeof(buf),
			 "{\"t_s\": %.2f, \"tx_packets\": %u, \"rx_packets\": %u, \"lost\": %lld, "
			 "\"late\": %u, \"jitter_ms\": %.3f, \"rtt_ms\": %s, \"jb_depth\": %u, "
			 "\"jb_state\": \"%s\"}",
			 t_s, d_tx, d_rx, (long long)d_lost, d_late, jitter_ms, rtt_text, depth,
			 state);
	else
		snprintf(buf, sizeof(buf),
			 "%7.2f s  sent %u  received %u  lost %lld  late %u  jitter %.3f ms  "
			 "rtt %s ms  buffer %u quanta, %s",
			 t_s, d_tx, d_rx, (long long)d_lost, d_late, jitter_ms, rtt_text, depth,
			 state);
	return buf;
}

std::string one_line_json(const std::string &doc)
{
	std::string out;
	out.reserve(doc.size());
	for (size_t i = 0; i < doc.size(); i++) {
		if (doc[i] != '\n') {
			out += doc[i];
			continue;
		}
		while (i + 1 < doc.size() && (doc[i + 1] == ' ' || doc[i + 1] == '\t'))
			i++;
	}
	return out + "\n";
}

} // namespace evik::rtptool
