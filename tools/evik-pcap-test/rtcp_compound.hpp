/* The walk over an RTCP compound: each packet in turn as its header says
 * (its first byte, its type and the words that follow the header), up to
 * the first one that is not version 2 or runs past the datagram. What comes
 * after a broken header cannot be trusted to start a packet. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/byte_reader.hpp"

namespace evik::pcap {

struct rtcp_packet {
	uint8_t b0; /* version, padding, the count of report blocks or items */
	uint8_t pt;
	std::span<const uint8_t> body; /* what follows the 4-byte header */
};

class rtcp_walk {
public:
	explicit rtcp_walk(std::span<const uint8_t> compound) : rd_(compound) {}

	/* The next whole packet; false at the end or at a broken header. */
	bool next(rtcp_packet &p)
	{
		if (rd_.left() < 4)
			return false;
		p.b0 = rd_.u8();
		p.pt = rd_.u8();
		const size_t len = (size_t(rd_.be16()) + 1) * 4;
		if ((p.b0 >> 6) != 2 || len - 4 > rd_.left()) {
			rd_.skip(rd_.left());
			return false;
		}
		p.body = rd_.bytes(len - 4);
		return true;
	}

private:
	evik::byte_reader rd_;
};

} // namespace evik::pcap
