/* Round trips from sender reports and the report blocks that answer them. */
#include "round_trip.hpp"

#include "core/byte_reader.hpp"
#include "rtcp_compound.hpp"

namespace evik::pcap {

namespace {

constexpr uint8_t rtcp_sr = 200;
constexpr uint8_t rtcp_rr = 201;
constexpr size_t report_block_len = 24;
constexpr size_t sr_info_len = 20; /* NTP time, RTP time, packet and octet counts */
/* DLSR counts 1/65536 s. */
constexpr double dlsr_units_per_ms = 65536.0 / 1000.0;

} // namespace

void round_trip_finder::add(std::span<const uint8_t> rtcp, int64_t ns)
{
	rtcp_walk walk(rtcp);
	rtcp_packet p;
	while (walk.next(p)) {
		if (p.pt != rtcp_sr && p.pt != rtcp_rr)
			continue;
		const std::span<const uint8_t> body = p.body;
		evik::byte_reader b(body);
		const uint32_t ssrc = b.be32();
		if (p.pt == rtcp_sr) {
			const uint32_t msw = b.be32();
			const uint32_t lsw = b.be32();
			b.skip(sr_info_len - 8);
			if (!b.ok())
				continue;
			sr_ns_[{ssrc, msw << 16 | lsw >> 16}] = ns;
		}
		/* Believe the count only as far as the packet's length goes. */
		const unsigned int count = p.b0 & 0x1f;
		for (unsigned int i = 0; i < count && b.left() >= report_block_len; i++) {
			report_block(ssrc, body.subspan(body.size() - b.left(), report_block_len),
				     ns);
			b.skip(report_block_len);
		}
	}
}

void round_trip_finder::report_block(uint32_t reporter, std::span<const uint8_t> block, int64_t ns)
{
	evik::byte_reader b(block);
	const uint32_t reported = b.be32();
	b.skip(12); /* loss, highest sequence number, jitter */
	const uint32_t lsr = b.be32();
	const uint32_t dlsr = b.be32();
	if (!b.ok() || lsr == 0)
		return;
	const auto sr = sr_ns_.find({reported, lsr});
	if (sr == sr_ns_.end())
		return;
	const double ms = double(ns - sr->second) / 1e6 - double(dlsr) / dlsr_units_per_ms;
	/* A reporter whose hold time exceeds what passed here has a clock of
	 * its own; the block says nothing about the path. */
	if (ms < 0)
		return;
	samples &s = legs_[{reporter, reported}];
	s.sum_ms += ms;
	s.n++;
}

std::optional<double> round_trip_finder::round_trip_ms(uint32_t ssrc) const
{
	for (const auto &[key, to_peer] : legs_) {
		if (key.second != ssrc)
			continue;
		double ms = to_peer.sum_ms / double(to_peer.n);
		const auto back = legs_.find({ssrc, key.first});
		if (back != legs_.end())
			ms += back->second.sum_ms / double(back->second.n);
		return ms;
	}
	return std::nullopt;
}

} // namespace evik::pcap
