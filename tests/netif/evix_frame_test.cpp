/* Evix frames as bytes: the header's bit layout, taking frames off a batch,
 * and the batch rendering. */
#include <evikworks/core/msgb.h>
#include <evikworks/netif/amr.h>
#include <evikworks/netif/evix.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "support/talloc_root.hpp"

namespace {

/* A buffer holding exactly bytes, with no spare storage: a read past the
 * content runs off the allocation, where AddressSanitizer sees it. */
msgb *exact_msg(void *ctx, const std::vector<uint8_t> &bytes)
{
	msgb *msg = msgb_alloc_c(ctx, uint16_t(bytes.size()), "evix frame test");
	if (!bytes.empty())
		memcpy(msgb_put(msg, unsigned(bytes.size())), bytes.data(), bytes.size());
	return msg;
}

/* A frame of n AMR frames of type amr_ft whose speech bytes count up from
 * first_byte. */
std::vector<uint8_t> frame(uint8_t cid, uint8_t seq, unsigned n, uint8_t amr_ft, uint8_t first_byte)
{
	std::vector<uint8_t> out{uint8_t(0x20 | (n - 1) << 2), seq, cid, uint8_t(amr_ft << 4)};
	for (size_t i = 0; i < n * evik_amr_bytes(amr_ft); i++)
		out.push_back(uint8_t(first_byte + i));
	return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

std::array<uint8_t, 4> header_bytes(const evix_hdr &h)
{
	std::array<uint8_t, 4> out{};
	memcpy(out.data(), &h, out.size());
	return out;
}

/* Each row sets some fields on a zeroed header and names the four bytes
 * that must result; one field per row finds a field in the wrong place. */
struct layout_case {
	const char *what;
	void (*set)(evix_hdr &);
	std::array<uint8_t, 4> bytes;
};

const layout_case layout_cases[] = {
	{"six AMR 5.90 frames, seq 0x21",
	 [](evix_hdr &h) { h.ctr = 5, h.ft = 1, h.seq = 0x21, h.amr_ft = 2; },
	 {0x34, 0x21, 0x00, 0x20}},
	{"one AMR frame", [](evix_hdr &h) { h.ctr = 0, h.ft = 1; }, {0x20, 0, 0, 0}},
	{"amr_q", [](evix_hdr &h) { h.amr_q = 1; }, {0x01, 0, 0, 0}},
	{"amr_f", [](evix_hdr &h) { h.amr_f = 1; }, {0x02, 0, 0, 0}},
	{"ctr 7", [](evix_hdr &h) { h.ctr = 7; }, {0x1c, 0, 0, 0}},
	{"ft 3", [](evix_hdr &h) { h.ft = 3; }, {0x60, 0, 0, 0}},
	{"rtp_m", [](evix_hdr &h) { h.rtp_m = 1; }, {0x80, 0, 0, 0}},
	{"circuit_id", [](evix_hdr &h) { h.circuit_id = 0xa5; }, {0, 0, 0xa5, 0}},
	{"amr_cmr", [](evix_hdr &h) { h.amr_cmr = 0xf; }, {0, 0, 0, 0x0f}},
	{"amr_ft", [](evix_hdr &h) { h.amr_ft = 0xf; }, {0, 0, 0, 0xf0}},
};

TEST(EvixHdr, FieldsSitWhereTheWireHasThem)
{
	for (const layout_case &c : layout_cases) {
		SCOPED_TRACE(c.what);
		evix_hdr h{};
		c.set(h);
		EXPECT_EQ(c.bytes, header_bytes(h));
	}
}

TEST(EvixHdr, ReadsFieldsFromBytes)
{
	const uint8_t bytes[4] = {0xb5, 0x07, 0xfe, 0x72};
	evix_hdr h{};
	memcpy(&h, bytes, sizeof(bytes));
	EXPECT_EQ(1, h.amr_q);
	EXPECT_EQ(0, h.amr_f);
	EXPECT_EQ(5, h.ctr);
	EXPECT_EQ(1, h.ft);
	EXPECT_EQ(1, h.rtp_m);
	EXPECT_EQ(7, h.seq);
	EXPECT_EQ(0xfe, h.circuit_id);
	EXPECT_EQ(2, h.amr_cmr);
	EXPECT_EQ(7, h.amr_ft);
}

TEST(EvixPull, TakesTheFramesOfABatchInOrderAndLeavesTheRest)
{
	evik_test::talloc_root root;
	const std::vector<uint8_t> first = frame(3, 9, 2, 7, 0x10);  /* 2 x 31 bytes */
	const std::vector<uint8_t> second = frame(1, 9, 1, 8, 0x80); /* one SID, 5 bytes */
	msgb *msg = exact_msg(root, concat({first, second, {0x20, 0x00}}));

	const evix_hdr *h1 = evix_xfrm_output_pull(msg);
	ASSERT_NE(nullptr, h1);
	EXPECT_EQ(3, h1->circuit_id);
	EXPECT_EQ(1, h1->ctr);
	EXPECT_EQ(0x10, h1->data[0]);
	EXPECT_EQ(second.size() + 2, msgb_length(msg));

	const evix_hdr *h2 = evix_xfrm_output_pull(msg);
	ASSERT_NE(nullptr, h2);
	EXPECT_EQ(1, h2->circuit_id);
	EXPECT_EQ(0x84, h2->data[4]);

	EXPECT_EQ(nullptr, evix_xfrm_output_pull(msg)) << "two bytes are no frame";
	EXPECT_EQ(2u, msgb_length(msg));
	EXPECT_EQ(3, h1->circuit_id) << "pulled headers stay where they were";
	msgb_free(msg);
}

/* Each row is content that does not start with a whole frame: nothing is
 * taken and nothing past the content is read. */
struct not_a_frame {
	const char *what;
	std::vector<uint8_t> bytes;
};

TEST(EvixPull, RefusesWhatIsNoWholeFrame)
{
	std::vector<uint8_t> one_short = frame(0, 1, 6, 2, 0);
	one_short.pop_back();
	std::vector<uint8_t> no_data = frame(0, 1, 1, 2, 0);
	no_data[3] = 0xf0; /* AMR frame type 15: NO_DATA */
	const std::vector<not_a_frame> cases{
		{"empty", {}},
		{"three header bytes", {0x34, 0x01, 0x00}},
		{"header of six AMR 5.90 frames, nothing after it", {0x34, 0x01, 0x00, 0x20}},
		{"six AMR 5.90 frames but one byte short", one_short},
		{"AMR frame type without speech", no_data},
	};
	evik_test::talloc_root root;
	for (const not_a_frame &c : cases) {
		SCOPED_TRACE(c.what);
		msgb *msg = exact_msg(root, c.bytes);
		EXPECT_EQ(nullptr, evix_xfrm_output_pull(msg));
		EXPECT_EQ(c.bytes.size(), msgb_length(msg));
		msgb_free(msg);
	}
	EXPECT_EQ(nullptr, evix_xfrm_output_pull(nullptr));
}

TEST(EvixSnprintf, RendersEveryFrameAndWhatIsLeft)
{
	evik_test::talloc_root root;
	std::vector<uint8_t> marked = frame(2, 0xff, 4, 2, 0);
	marked[0] |= 0x81; /* rtp_m, amr_q */
	marked[3] |= 0x02; /* CMR 2 */
	msgb *msg = exact_msg(root, concat({marked, frame(7, 0xff, 1, 7, 0), {0x01, 0x02, 0x03}}));

	char buf[512];
	const int len = evix_snprintf(buf, sizeof(buf), msg);
	EXPECT_STREQ("[cid=2 seq=255 ft=1 M n=4 cmr=2 amr_ft=2 q=1] "
		     "[cid=7 seq=255 ft=1 n=1 cmr=0 amr_ft=7 q=0] "
		     "(3 bytes that are no whole frame)",
		     buf);
	EXPECT_EQ(int(strlen(buf)), len);
	EXPECT_EQ(marked.size() + 4 + 31 + 3, msgb_length(msg)) << "rendering takes nothing";
	msgb_free(msg);

	msgb *empty = exact_msg(root, {});
	evix_snprintf(buf, sizeof(buf), empty);
	EXPECT_STREQ("(empty batch)", buf);
	msgb_free(empty);
}

/* The result is the whole line's length whatever fits; what fits is the
 * start of the line, terminated. */
TEST(EvixSnprintf, KeepsSnprintfsContractWhenTheBufferIsShort)
{
	evik_test::talloc_root root;
	msgb *msg = exact_msg(root, concat({frame(1, 2, 3, 2, 0), frame(4, 2, 1, 2, 0)}));
	char full[256];
	const int full_len = evix_snprintf(full, sizeof(full), msg);
	ASSERT_GT(full_len, 40);

	for (size_t size : {size_t(1), size_t(10), size_t(full_len), size_t(full_len) + 1}) {
		SCOPED_TRACE(size);
		std::vector<char> buf(size + 8, '#');
		EXPECT_EQ(full_len, evix_snprintf(buf.data(), size, msg));
		EXPECT_EQ(std::string(full, std::min(size - 1, size_t(full_len))),
			  std::string(buf.data()));
		EXPECT_EQ('#', buf[size]) << "wrote past the size given";
	}
	EXPECT_EQ(full_len, evix_snprintf(nullptr, 0, msg));
	msgb_free(msg);
}

} // namespace
