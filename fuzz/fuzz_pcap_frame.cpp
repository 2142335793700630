/* One captured frame through the capture tool's layer walk: the first input
 * byte picks the link type (Ethernet, Linux cooked capture or its second
 * version), the rest is the frame exactly as captured. The walk must never read past the frame, a
 * payload it finds must lie inside the frame, and the JSON line of a decoded
 * frame must render. */
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <vector>

#include <evikworks/core/panic.h>

#include "capture.hpp"
#include "decode.hpp"
#include "fuzz_support.hpp"
#include "proto.hpp"
#include "report.hpp"

namespace {

constexpr unsigned int link_types[] = {1, 113, 276}; /* Ethernet, cooked, cooked v2 */

FILE *sink()
{
	static FILE *null_out = fopen("/dev/null", "w");
	EVIK_ASSERT(null_out != nullptr);
	return null_out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	evik::pcap::init_modules();
	const unsigned int link_type = link_types[data[0] % std::size(link_types)];
	const evik_pcap_proto_l2 *l2 = evik::pcap::link_decoder(link_type);
	EVIK_ASSERT(l2 != nullptr);

	/* A copy of exactly the frame, so that AddressSanitizer sees its end. */
	const std::vector<uint8_t> frame(data + 1, data + size);
	const evik::pcap::frame_walk w = evik::pcap::walk_frame(*l2, frame);
	if (w.decoded) {
		const uint8_t *begin = frame.data();
		const uint8_t *end = begin + frame.size();
		EVIK_ASSERT(w.has_net && w.has_trans);
		EVIK_ASSERT(w.payload.data() >= begin &&
			    w.payload.data() + w.payload.size() <= end);
		const evik::pcap::decoded_frame f{1, {1700000000, 20}, link_type, w};
		fputs(report_json(evik::pcap::frame_report(f, int64_t(0)), evik::pcap::json_form)
			      .c_str(),
		      sink());
	}
	return 0;
}
