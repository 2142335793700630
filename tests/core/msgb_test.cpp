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
#include <thread>

namespace {

using evik_test::exact_text;
using evik_test::talloc_root;

/* A new buffer is one block under its context with its own name and a clean
 * header, even when it reuses one that a holder left dirty. */
TEST(Msgb, NewBufferIsOneNamedBlockWithACleanHeader)
{
	talloc_root root;
	struct msgb *dirty = msgb_alloc_c(root, 172, "dirty");
	ASSERT_NE(nullptr, dirty);
	memset(dirty->_data, 0xa5, 172);
	msgb_reserve(dirty, 4);
	msgb_put(dirty, 100);
	for (unsigned long &word : dirty->cb)
		word = 0xdeadbeef;
	msgb_free(dirty);
	EXPECT_EQ(0u, root.blocks()) << "a freed buffer stays under its old context";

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
	EXPECT_TRUE(llist_empty(&msg->list));
	for (unsigned long word : msg->cb)
		EXPECT_EQ(0ul, word);
	msgb_free(msg);
	msgb_free(nullptr);
}

/* A freed buffer is the next one of its size class, under whatever context
 * and name the new holder asks for; sizes of another class do not take it,
 * and talloc sees it nowhere while it waits. */
TEST(Msgb, FreedBuffersAreReusedBySizeClass)
{
	talloc_root root, other("other root");
	struct msgb *first = msgb_alloc_c(root, 172, "first");
	ASSERT_NE(nullptr, first);
	msgb_free(first);

	struct msgb *big = msgb_alloc_c(root, 1400, "big");
	EXPECT_NE(first, big) << "another class";
	struct msgb *again = msgb_alloc_c(other, 180, "again");
	EXPECT_EQ(first, again) << "the same class: 172 and 180 bytes both fit it";
	EXPECT_EQ(other.get(), talloc_parent(again));
	EXPECT_STREQ("again", talloc_get_name(again));
	EXPECT_EQ(180, msgb_tailroom(again));
	EXPECT_EQ(1u, root.blocks()) << "only the big one";
	msgb_free(big);
	msgb_free(again);

	/* A buffer that holds a block of its own goes back to talloc with it. */
	struct msgb *parent = msgb_alloc_c(root, 172, "parent");
	bool child_freed = false;
	bool **flag = talloc(parent, bool *);
	*flag = &child_freed;
	talloc_set_destructor(flag, [](bool **f) {
		**f = true;
		return 0;
	});
	msgb_free(parent);
	EXPECT_TRUE(child_freed);
	EXPECT_EQ(0u, root.blocks());
	EXPECT_EQ(0u, other.blocks());
}

/* The send buffer: kept after its send, it is the next one taken, emptied
 * and at the top level, by any sender of the thread while it is long enough;
 * a longer one is new, made within its context's memory limit, and takes its
 * place. msgb_trim() and the thread's end give it back (the sanitizer build
 * would report it leaked otherwise). */
TEST(Msgb, SendBufferServesTheThreadsNextSend)
{
	msgb_trim();
	talloc_root a, b("b root");
	struct msgb *first = msgb_take_tx(a, 100, "tx");
	ASSERT_NE(nullptr, first);
	EXPECT_EQ(nullptr, talloc_parent(first));
	EXPECT_STREQ("tx", talloc_get_name(first));
	msgb_reserve(first, 4);
	msgb_put(first, 80);
	msgb_keep_tx(first);

	struct msgb *again = msgb_take_tx(b, 60, "tx");
	EXPECT_EQ(first, again);
	EXPECT_EQ(0u, msgb_length(again));
	EXPECT_EQ(again->head, again->data);
	EXPECT_EQ(again->head, again->tail);
	msgb_keep_tx(again);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	const auto limit = [](const void *ctx, size_t bytes) { talloc_set_memlimit(ctx, bytes); };
#pragma GCC diagnostic pop
	limit(b, 1);
	EXPECT_EQ(nullptr, msgb_take_tx(b, 1000, "tx")) << "longer: a new one, within the limit";
	limit(b, 0);
	struct msgb *longer = msgb_take_tx(b, 1000, "tx");
	ASSERT_NE(nullptr, longer);
	EXPECT_EQ(0u, b.blocks());
	msgb_keep_tx(longer); /* the first goes */
	EXPECT_EQ(longer, msgb_take_tx(a, 100, "tx")) << "it serves shorter sends too";
	msgb_keep_tx(longer);

	msgb_trim();
	limit(a, 1);
	EXPECT_EQ(nullptr, msgb_take_tx(a, 100, "tx")) << "trimmed: nothing kept";
	limit(a, 0);
	std::thread([] { msgb_keep_tx(msgb_take_tx(nullptr, 200, "thread tx")); }).join();
}

/* A thread keeps what it frees for itself and gives it back when it ends
 * (the sanitizer build would report the buffers as leaked otherwise); what
 * it reuses is its own. */
TEST(Msgb, EachThreadReusesWhatItFreed)
{
	talloc_root root;
	struct msgb *ours = msgb_alloc_c(root, 100, "ours");
	msgb_free(ours);
	struct msgb *theirs = nullptr;
	std::thread([&] {
		void *ctx = talloc_named_const(nullptr, 0, "thread");
		struct msgb *m = msgb_alloc_c(ctx, 100, "theirs");
		theirs = m;
		msgb_free(m);
		EXPECT_EQ(m, msgb_alloc_c(ctx, 100, "theirs again"));
		talloc_free(ctx);
		msgb_free(msgb_alloc_c(nullptr, 3000, "kept at the end"));
	}).join();
	EXPECT_NE(ours, theirs);
	struct msgb *mine = msgb_alloc_c(root, 100, "mine");
	EXPECT_EQ(ours, mine);
	msgb_free(mine);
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

/* Reads through a volatile, so that the read is done and not dropped. */
template <typename T> void read_through(const T &v)
{
	[[maybe_unused]] volatile T copy = v;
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

/* A second free of a buffer is caught while the buffer waits for reuse, and
 * the message names the buffer and what it was. */
TEST(MsgbDeathTest, FreeingTwicePanicsNamingTheBuffer)
{
	talloc_root root;
	struct msgb *msg = msgb_alloc_c(root, 172, "rtp rx");
	ASSERT_NE(nullptr, msg);
	msgb_free(msg);
	const std::string text = "msgb(" + pointer_text(msg) + ") \"rtp rx\": freed twice\n";
	EXPECT_EXIT(msgb_free(msg), testing::KilledBySignal(SIGABRT), exact_text(text));
}

#if defined(__SANITIZE_ADDRESS__)
/* A buffer waiting for reuse is poisoned: a holder that still reads it after
 * the free is caught by AddressSanitizer as it would be without reuse. */
TEST(MsgbDeathTest, UseAfterFreeOfAWaitingBufferIsReported)
{
	struct msgb *msg = msgb_alloc_c(nullptr, 172, "rtp rx");
	msgb_put(msg, 12)[0] = 0x80;
	msgb_free(msg);
	EXPECT_DEATH(read_through(msg->data[0]), "use-after-poison");
	EXPECT_DEATH(read_through(msg->list.prev), "use-after-poison");
}
#endif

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
