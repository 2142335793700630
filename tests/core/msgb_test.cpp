/* Message buffers: one talloc block each, zero-filled storage, content moved
 * by put and pull with the fatal texts on misuse, and queues of buffers. */
#include <evikworks/core/msgb.h>

#include "support/talloc_root.hpp"

#include "support/death_text.hpp"

#include <gtest/gtest.h>
#include <talloc.h>

#include <csignal>
#include <cstring>
#include <string>

namespace {

using evik_test::exact_text;
using evik_test::talloc_root;

TEST(Msgb, NewBufferIsOneNamedBlockOfZeroedStorage)
{
	talloc_root root;
	/* Leave garbage in a freed block of the same size first, so that
	 * zero-filling is seen even when the allocator hands it back. */
	struct msgb *dirty = msgb_alloc_c(root, 172, "dirty");
	ASSERT_NE(nullptr, dirty);
	memset(dirty->_data, 0xa5, 172);
	msgb_free(dirty);

	struct msgb *msg = msgb_alloc_c(root, 172, "rtp rx");
	ASSERT_NE(nullptr, msg);
	EXPECT_STREQ("rtp rx", talloc_get_name(msg));
	EXPECT_EQ(root.get(), talloc_parent(msg));
	EXPECT_EQ(1u, talloc_total_blocks(msg));
	EXPECT_GE(talloc_get_size(msg), sizeof(struct msgb) + 172);
	EXPECT_EQ(172u, msg->data_len);
	EXPECT_EQ(0u, msgb_length(msg));
	EXPECT_EQ(msg->_data, msg->head);
	EXPECT_EQ(msg->head, msg->data);
	EXPECT_EQ(msg->head, msg->tail);
	EXPECT_EQ(172, msgb_tailroom(msg));
	EXPECT_EQ(0, msgb_headroom(msg));
	for (unsigned i = 0; i < 172; i++)
		ASSERT_EQ(0, msg->_data[i]) << "storage byte " << i;
	for (unsigned long word : msg->cb)
		EXPECT_EQ(0ul, word);
	msgb_free(msg);
	msgb_free(nullptr);
}

TEST(Msgb, PutAndPullMoveTheContent)
{
	talloc_root root;
	struct msgb *msg = msgb_alloc_c(root, 64, "content");
	ASSERT_NE(nullptr, msg);
	msgb_reserve(msg, 8);
	EXPECT_EQ(8, msgb_headroom(msg));
	EXPECT_EQ(56, msgb_tailroom(msg));

	unsigned char *first = msgb_put(msg, 12);
	EXPECT_EQ(msg->head + 8, first);
	memcpy(first, "rtp-header!!", 12);
	unsigned char *second = msgb_put(msg, 44);
	EXPECT_EQ(first + 12, second);
	EXPECT_EQ(56u, msgb_length(msg));
	EXPECT_EQ(0, msgb_tailroom(msg));
	/* Nothing left: a zero-byte put is still fine. */
	EXPECT_EQ(msg->tail, msgb_put(msg, 0));

	unsigned char *payload = msgb_pull(msg, 12);
	EXPECT_EQ(second, payload);
	EXPECT_EQ(payload, msg->data);
	EXPECT_EQ(44u, msgb_length(msg));
	EXPECT_EQ(msg->tail, msgb_pull(msg, 44));
	EXPECT_EQ(0u, msgb_length(msg));
	msgb_free(msg);
}

std::string pointer_text(const void *p)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%p", p);
	return buf;
}

TEST(MsgbDeathTest, PutBeyondTheTailroomPanics)
{
	talloc_root root;
	struct msgb *msg = msgb_alloc_c(root, 100, "short");
	ASSERT_NE(nullptr, msg);
	msgb_reserve(msg, 4);
	msgb_put(msg, 90);
	const std::string text =
		"msgb(" + pointer_text(msg) +
		"): Not enough tailroom msgb_put (allocated 100, head at 4, len 90, "
		"tailroom 6 < want tailroom 7)\n";
	EXPECT_EXIT(msgb_put(msg, 7), testing::KilledBySignal(SIGABRT), exact_text(text));
	msgb_free(msg);
}

TEST(MsgbDeathTest, PullBeyondTheContentPanics)
{
	talloc_root root;
	struct msgb *msg = msgb_alloc_c(root, 100, "short");
	ASSERT_NE(nullptr, msg);
	msgb_put(msg, 20);
	const std::string text =
		"msgb(" + pointer_text(msg) + "): msgb too small to pull 21 (len 20)\n";
	EXPECT_EXIT(msgb_pull(msg, 21), testing::KilledBySignal(SIGABRT), exact_text(text));
	msgb_free(msg);
}

/* msgb_alloc() allocates under the "msgb" context made below the root; when
 * that root goes, msgb_alloc() must not keep the freed context as parent. */
TEST(Msgb, AllocUsesTheContextOfMsgbTallocCtxInit)
{
	{
		talloc_root root;
		void *ctx = msgb_talloc_ctx_init(root, 0);
		ASSERT_NE(nullptr, ctx);
		EXPECT_EQ(ctx, msgb_talloc_ctx());
		EXPECT_STREQ("msgb", talloc_get_name(ctx));
		EXPECT_EQ(root.get(), talloc_parent(ctx));

		struct msgb *msg = msgb_alloc(1500, "test");
		ASSERT_NE(nullptr, msg);
		EXPECT_EQ(ctx, talloc_parent(msg));
		EXPECT_EQ(1500, msgb_tailroom(msg));
		msgb_free(msg);
		talloc_free(ctx);
	}
	EXPECT_EQ(nullptr, msgb_talloc_ctx());
}

TEST(Msgb, QueueKeepsOrderAndFreesEverything)
{
	talloc_root root;
	LLIST_HEAD(queue);
	EXPECT_EQ(nullptr, msgb_dequeue(&queue));

	struct msgb *msgs[3];
	for (auto &m : msgs) {
		m = msgb_alloc_c(root, 16, "queued");
		ASSERT_NE(nullptr, m);
		msgb_enqueue(&queue, m);
	}
	EXPECT_EQ(3u, llist_count(&queue));
	EXPECT_EQ(msgs[0], msgb_dequeue(&queue));
	EXPECT_EQ(2u, llist_count(&queue));
	msgb_free(msgs[0]);

	/* The rest goes with the queue; the root fixture sees it gone. */
	msgb_queue_free(&queue);
	EXPECT_TRUE(llist_empty(&queue));
	EXPECT_EQ(0u, root.blocks());
}

} // namespace
