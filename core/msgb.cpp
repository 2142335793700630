/* Message buffers. Each is one talloc block: the header followed by its
 * storage, so freeing the buffer is one talloc_free and a buffer never owns
 * children of its own. The content is the range [data, tail) of the storage. */
#include <evikworks/core/msgb.h>
#include <evikworks/core/panic.h>

#include <talloc.h>

#include <cstring>

namespace {

/* Parent of the buffers msgb_alloc() hands out; set by msgb_talloc_ctx_init(). */
void *msgb_ctx = nullptr;

/* Freeing the context (with its root, say) must not leave msgb_alloc() with a
 * dangling parent: it then allocates at the top level again. */
int forget_msgb_ctx(void *ctx)
{
	if (msgb_ctx == ctx)
		msgb_ctx = nullptr;
	return 0;
}

} // namespace

struct msgb *msgb_alloc_c(const void *ctx, uint16_t size, const char *name)
{
	const size_t total = sizeof(struct msgb) + size;
	auto *msg = static_cast<struct msgb *>(
		talloc_named_const(ctx, total, name != nullptr ? name : "msgb"));
	if (msg == nullptr)
		return nullptr;
	memset(msg, 0, total);
	INIT_LLIST_HEAD(&msg->list);
	msg->data_len = size;
	msg->len = 0;
	msg->head = msg->_data;
	msg->data = msg->_data;
	msg->tail = msg->_data;
	return msg;
}

struct msgb *msgb_alloc(uint16_t size, const char *name)
{
	return msgb_alloc_c(msgb_ctx, size, name);
}

void *msgb_talloc_ctx_init(void *root_ctx, unsigned int pool_size)
{
	(void)pool_size;
	void *ctx = talloc_named_const(root_ctx, 0, "msgb");
	if (ctx == nullptr)
		return nullptr;
	talloc_set_destructor(ctx, forget_msgb_ctx);
	msgb_ctx = ctx;
	return ctx;
}

void *msgb_talloc_ctx(void)
{
	return msgb_ctx;
}

void msgb_free(struct msgb *msg)
{
	talloc_free(msg);
}

/* "head at" reports where the content starts in the storage (the headroom). */
unsigned char *msgb_put(struct msgb *msg, unsigned int len)
{
	const int room = msgb_tailroom(msg);
	if (room < 0 || unsigned(room) < len)
		evik_panic(
			"msgb(%p): Not enough tailroom msgb_put (allocated %u, head at %u, len %u, "
			"tailroom %u < want tailroom %u)\n",
			static_cast<void *>(msg), unsigned(msg->data_len),
			unsigned(msgb_headroom(msg)), unsigned(msg->len), unsigned(room), len);
	unsigned char *old_tail = msg->tail;
	msg->tail += len;
	msg->len = uint16_t(msg->len + len);
	return old_tail;
}

unsigned char *msgb_pull(struct msgb *msg, unsigned int len)
{
	if (len > msg->len)
		evik_panic("msgb(%p): msgb too small to pull %u (len %u)\n",
			   static_cast<void *>(msg), len, unsigned(msg->len));
	msg->len = uint16_t(msg->len - len);
	msg->data += len;
	return msg->data;
}

uint16_t msgb_length(const struct msgb *msg)
{
	return msg->len;
}

int msgb_tailroom(const struct msgb *msg)
{
	return int((msg->head + msg->data_len) - msg->tail);
}

int msgb_headroom(const struct msgb *msg)
{
	return int(msg->data - msg->head);
}

void msgb_reserve(struct msgb *msg, int len)
{
	EVIK_ASSERT(msg->len == 0);
	EVIK_ASSERT(len >= 0 && len <= msgb_tailroom(msg));
	msg->data += len;
	msg->tail += len;
}

void msgb_enqueue(struct llist_head *queue, struct msgb *msg)
{
	llist_add_tail(&msg->list, queue);
}

struct msgb *msgb_dequeue(struct llist_head *queue)
{
	if (llist_empty(queue))
		return nullptr;
	struct msgb *msg = llist_entry(queue->next, struct msgb, list);
	llist_del(&msg->list);
	return msg;
}

void msgb_queue_free(struct llist_head *queue)
{
	struct msgb *msg;
	while ((msg = msgb_dequeue(queue)) != nullptr)
		msgb_free(msg);
}
