/* AMR frame sizes. Each speech mode's bit count (TS 26.101, table 1) rounded
 * up to whole bytes; the octet-aligned payload pads the last byte. */
#include <evikworks/netif/amr.h>

#include <array>
#include <cstdint>

namespace {

/* 95, 103, 118, 134, 148, 159, 204 and 244 bits for modes 0 to 7, 39 bits of
 * AMR SID; types 9 to 11 are other codecs' SID frames, 12 to 14 are reserved
 * and 15 is NO_DATA: none of them is an AMR frame. */
constexpr std::array<uint8_t, 16> amr_frame_bytes{12, 13, 15, 17, 19, 20, 26, 31,
						  5,  0,  0,  0,  0,  0,  0,  0};

} // namespace

size_t evik_amr_bytes(uint8_t amr_ft)
{
	if (amr_ft >= amr_frame_bytes.size())
		return 0;
	return amr_frame_bytes[amr_ft];
}
