/* The RTP header accessor, the payload view and the one-line rendering. */
#include <evikworks/core/msgb.h>
#include <evikworks/netif/rtp.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/rtp_math.hpp"
#include "support/talloc_root.hpp"

namespace {

/* A packet that uses every part of the header: one CSRC, a one-word
 * extension, four payload bytes and two bytes of padding. */
std::vector<uint8_t> full_packet()
{
	return {
		0xb1, 0xe0, 0x12, 0x34, /* V=2 P X CC=1, M PT=96, seq 0x1234 */
		0xde, 0xad, 0xbe, 0xef, /* timestamp */
		0x11, 0x22, 0x33, 0x44, /* SSRC */
		0xaa, 0xbb, 0xcc, 0xdd, /* CSRC */
		0xbe, 0xde, 0x00, 0x01, /* extension profile, length 1 word */
		0x01, 0x02, 0x03, 0x04, /* extension data */
		0x50, 0x51, 0x52, 0x53, /* payload */
		0x00, 0x02,             /* padding, count 2 */
	};
}

msgb *packet(void *ctx, const std::vector<uint8_t> &bytes)
{
	msgb *msg = msgb_alloc_c(ctx, 256, "rtp test");
	if (!bytes.empty())
		memcpy(msgb_put(msg, unsigned(bytes.size())), bytes.data(), bytes.size());
	return msg;
}

TEST(RtpMath, StepsAcrossTheWrapAreSmall)
{
	EXPECT_EQ(1, evik::seq_diff(0, 65535));
	EXPECT_EQ(-2, evik::seq_diff(65534, 0));
	EXPECT_EQ(160, evik::ts_diff(96, 0xffffffc0u));
	EXPECT_EQ(-160, evik::ts_diff(0xffffffc0u, 96));
	EXPECT_EQ(160u, evik::ts_offset(96, 0xffffffc0u));
}

TEST(RtpGetHdr, ReadsTheFieldsOfAFullPacketInPlace)
{
	evik_test::talloc_root root;
	msgb *msg = packet(root, full_packet());

	const rtp_hdr *h = evik_rtp_get_hdr(msg);
	ASSERT_NE(nullptr, h);
	EXPECT_EQ(static_cast<const void *>(msg->data), static_cast<const void *>(h));
	EXPECT_EQ(2, evik_rtp_hdr_version(h));
	EXPECT_TRUE(evik_rtp_hdr_padding(h));
	EXPECT_TRUE(evik_rtp_hdr_extension(h));
	EXPECT_EQ(1, evik_rtp_hdr_csrc_count(h));
	EXPECT_TRUE(evik_rtp_hdr_marker(h));
	EXPECT_EQ(96, evik_rtp_hdr_payload_type(h));
	EXPECT_EQ(0x1234, evik_rtp_hdr_seq(h));
	EXPECT_EQ(0xdeadbeefu, evik_rtp_hdr_timestamp(h));
	EXPECT_EQ(0x11223344u, evik_rtp_hdr_ssrc(h));

	unsigned int len = 99;
	const uint8_t *payload = evik_rtp_get_payload(msg, &len);
	ASSERT_NE(nullptr, payload);
	EXPECT_EQ(msg->data + 24, payload);
	EXPECT_EQ(4u, len);
	msgb_free(msg);
}

/* Each row changes one byte of the full packet, or cuts it short, and says
 * whether the result is still RTP and how long its payload then is. */
struct variant {
	const char *what;
	size_t offset; /* byte to overwrite, or the length to cut to */
	uint8_t value;
	bool truncate;
	int payload_len; /* -1: refused */
};

constexpr std::array variants{
	variant{"unchanged", 0, 0xb1, false, 4},
	variant{"version 1", 0, 0x71, false, -1},
	variant{"version 3", 0, 0xf1, false, -1},
	variant{"version 0", 0, 0x31, false, -1},
	variant{"empty datagram", 0, 0, true, -1},
	variant{"cut inside the fixed header", 11, 0, true, -1},
	variant{"CSRC list past the end", 0, 0xbf, false, -1},
	variant{"no CSRC: its bytes read as an extension past the end", 0, 0xb0, false, -1},
	variant{"extension six bytes past the end", 19, 0x04, false, -1},
	variant{"extension two bytes past the end", 19, 0x03, false, -1},
	variant{"extension takes the payload, padding still fits", 19, 0x02, false, 0},
	variant{"cut inside the extension header", 18, 0, true, -1},
	variant{"cut inside the extension data", 22, 0, true, -1},
	variant{"no extension: its words become payload", 0, 0xa1, false, 12},
	variant{"padding count 0", 29, 0x00, false, -1},
	variant{"padding takes the whole payload", 29, 0x06, false, 0},
	variant{"padding reaches into the extension", 29, 0x07, false, -1},
	variant{"no padding bit: the count is payload", 0, 0x91, false, 6},
	variant{"cut after the headers, padding bit left set", 24, 0, true, -1},
};

TEST(RtpGetHdr, AcceptsOnlyPacketsWhoseDeclaredPartsFit)
{
	evik_test::talloc_root root;
	for (const variant &v : variants) {
		SCOPED_TRACE(v.what);
		std::vector<uint8_t> bytes = full_packet();
		if (v.truncate)
			bytes.resize(v.offset);
		else
			bytes[v.offset] = v.value;
		msgb *msg = packet(root, bytes);

		unsigned int len = 12345;
		const uint8_t *payload = evik_rtp_get_payload(msg, &len);
		if (v.payload_len < 0) {
			EXPECT_EQ(nullptr, evik_rtp_get_hdr(msg));
			EXPECT_EQ(nullptr, payload);
			EXPECT_EQ(12345u, len) << "a refused packet leaves *len alone";
		} else {
			EXPECT_NE(nullptr, evik_rtp_get_hdr(msg));
			ASSERT_NE(nullptr, payload);
			EXPECT_EQ(unsigned(v.payload_len), len);
			EXPECT_LE(payload + len, msg->tail);
		}
		msgb_free(msg);
	}
}

TEST(RtpGetHdr, AcceptsABareFixedHeaderAndRefusesANullMessage)
{
	evik_test::talloc_root root;
	msgb *msg = packet(root, {0x80, 0x08, 0, 1, 0, 0, 0, 160, 0, 0, 0, 7});
	unsigned int len = 1;
	EXPECT_NE(nullptr, evik_rtp_get_hdr(msg));
	EXPECT_EQ(msg->data + 12, evik_rtp_get_payload(msg, &len));
	EXPECT_EQ(0u, len);
	EXPECT_NE(nullptr, evik_rtp_get_payload(msg, nullptr));
	msgb_free(msg);
	EXPECT_EQ(nullptr, evik_rtp_get_hdr(nullptr));
	EXPECT_EQ(nullptr, evik_rtp_get_payload(nullptr, &len));
}

TEST(RtpSnprintf, RendersThePacketOnOneLine)
{
	evik_test::talloc_root root;
	msgb *msg = packet(root, full_packet());
	char buf[256];
	const std::string want =
		"RTP v=2 pt=96 m=1 seq=4660 ts=3735928559 ssrc=0x11223344 len=4 data=50 51 52 53";
	EXPECT_EQ(int(want.size()), evik_rtp_snprintf(buf, sizeof(buf), msg));
	EXPECT_EQ(want, buf);
	msgb_free(msg);

	/* A long payload shows its first sixteen bytes and says there is more. */
	std::vector<uint8_t> big(12 + 40, 0x77);
	big[0] = 0x80;
	big[1] = 0x00;
	msg = packet(root, big);
	evik_rtp_snprintf(buf, sizeof(buf), msg);
	const std::string line = buf;
	EXPECT_NE(std::string::npos, line.find(" len=40 data=77 77")) << line;
	EXPECT_EQ(" ...", line.substr(line.size() - 4)) << line;
	EXPECT_EQ(std::string::npos, line.find('\n'));
	msgb_free(msg);

	msg = packet(root, {1, 2, 3, 4, 5});
	evik_rtp_snprintf(buf, sizeof(buf), msg);
	EXPECT_STREQ("not RTP (5 bytes)", buf);
	msgb_free(msg);
}

TEST(RtpSnprintf, KeepsSnprintfsContractOnAShortBuffer)
{
	evik_test::talloc_root root;
	msgb *msg = packet(root, full_packet());
	char whole[256];
	const int n = evik_rtp_snprintf(whole, sizeof(whole), msg);

	char small[11];
	memset(small, 'x', sizeof(small));
	EXPECT_EQ(n, evik_rtp_snprintf(small, 10, msg));
	EXPECT_EQ(std::string(whole, 9), small);
	EXPECT_EQ('x', small[10]) << "wrote past the size it was given";
	EXPECT_EQ(n, evik_rtp_snprintf(nullptr, 0, msg));
	msgb_free(msg);
}

} // namespace
