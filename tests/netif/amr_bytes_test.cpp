/* AMR frame sizes by frame type. */
#include <evikworks/netif/amr.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

TEST(AmrBytes, FrameSizesByFrameType)
{
	/* Speech modes 0 to 7, SID, then types that carry no AMR frame. */
	constexpr std::array<size_t, 16> sizes{12, 13, 15, 17, 19, 20, 26, 31,
					       5,  0,  0,  0,  0,  0,  0,  0};
	for (unsigned ft = 0; ft < 256; ft++) {
		SCOPED_TRACE(ft);
		EXPECT_EQ(ft < sizes.size() ? sizes[ft] : 0u, evik_amr_bytes(uint8_t(ft)));
	}
}

} // namespace
