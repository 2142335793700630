/* Message buffers. Each is one talloc block: the header followed by its
 * storage, so freeing the buffer is one talloc_free and a buffer never owns
 * children of its own. The content is the range [data, tail) of the storage.
 *
 * Freed buffers are kept for reuse in free lists of the thread that freed
 * them, one per size class (four classes per power of two, so a buffer holds
 * at most a quarter more storage than asked for). A kept buffer is a talloc
 * block at the top level; taking one moves it under the new parent and gives
 * it the new name, and only the header is written. A check word in the header
 * tells a buffer in use from one that waits, which is how a second free is
 * caught; under AddressSanitizer a waiting buffer is poisoned except for that
 * word and the free list's link, so any other use after free is still
 * reported. */
#include <evikworks/core/msgb.h>
#include <evikworks/core/panic.h>

#include "core/prefetch.hpp"
#include "core/thread_local.hpp"

#include <pthread.h>
#include <talloc.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define EVIK_MSGB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EVIK_MSGB_ASAN 1
#endif
#endif
#ifdef EVIK_MSGB_ASAN
#include <sanitizer/asan_interface.h>
#endif

/* The check word sits in what would otherwise be padding before head, and its
 * 8-byte granule holds nothing else that a waiting buffer must keep poisoned. */
static_assert(offsetof(struct msgb, _state) == offsetof(struct msgb, len) + 2);
static_assert(offsetof(struct msgb, head) == offsetof(struct msgb, data_len) + 8);
static_assert(offsetof(struct msgb, data_len) % 8 == 0);

namespace {

/* The check word: a tag for where the buffer is in its life, in the top 24
 * bits, and its size class (class_count: none) in the low 8. */
constexpr uint32_t state_live = 0x6d7362u << 8;     /* handed out by msgb_alloc_c() */
constexpr uint32_t state_waiting = 0x6d7357u << 8;  /* in a free list */
constexpr uint32_t state_released = 0x6d7352u << 8; /* given back to talloc */
constexpr uint32_t state_tag_mask = 0xffffff00u;

/* Storage of the smallest class, and of the largest one kept for reuse:
 * larger buffers are rare enough to come from talloc each time. */
constexpr unsigned smallest_class = 64;
constexpr unsigned largest_kept_class = 16384;
constexpr unsigned smallest_log2 = std::bit_width(smallest_class) - 1;
constexpr unsigned class_count = 1 + 4 * (std::bit_width(largest_kept_class) - 1 - smallest_log2);
/* Storage bytes a thread keeps waiting at most; beyond it a freed buffer goes
 * back to talloc. Enough for a few thousand packets in flight. */
constexpr size_t max_kept_bytes = 2u << 20;

/* Storage of the buffers of class c. */
constexpr unsigned class_size_of(unsigned c)
{
	if (c == 0)
		return smallest_class;
	const unsigned k = smallest_log2 + (c - 1) / 4;
	return (1u << k) + ((c - 1) % 4 + 1) * (1u << (k - 2));
}

/* Every class is a multiple of 16 bytes, so one byte of table per 16 bytes of
 * size finds the class without arithmetic on the hot path. */
constexpr unsigned class_grain = 16;
constexpr auto class_table = [] {
	std::array<uint8_t, largest_kept_class / class_grain + 1> t{};
	unsigned c = 0;
	for (unsigned i = 0; i < t.size(); i++) {
		while (class_size_of(c) < i * class_grain)
			c++;
		t[i] = uint8_t(c);
	}
	return t;
}();
constexpr auto class_sizes = [] {
	std::array<uint16_t, class_count> t{};
	for (unsigned c = 0; c < class_count; c++)
		t[c] = uint16_t(class_size_of(c));
	return t;
}();

/* The class of a buffer of size bytes of storage (class_count when none). */
constexpr unsigned class_of(unsigned size)
{
	if (size > largest_kept_class)
		return class_count;
	return class_table[(size + class_grain - 1) / class_grain];
}

constexpr unsigned class_size(unsigned c)
{
	return class_sizes[c];
}

static_assert(class_of(64) == 0 && class_of(65) == 1 && class_size(1) == 80);
static_assert(class_size(class_of(172)) == 192 && class_size(class_of(1472)) == 1536);
static_assert(class_size(class_count - 1) == largest_kept_class);
static_assert(class_of(largest_kept_class + 1) == class_count);
static_assert(class_count <= 255, "the class travels in 8 bits of the check word");
static_assert([] {
	for (unsigned size = 0; size <= largest_kept_class; size++) {
		const unsigned c = class_of(size);
		if (class_size(c) % class_grain != 0 || class_size(c) < size ||
		    (c > 0 && class_size(c - 1) >= size))
			return false;
	}
	return true;
}());

/* One thread's waiting buffers, linked through their list.next. */
struct free_lists {
	std::array<msgb *, class_count> first;
	size_t kept_bytes;
	bool exit_hook; /* the thread frees them when it ends */
};
EVIK_THREAD_LOCAL free_lists waiting;

pthread_key_t exit_key;
pthread_once_t exit_key_once = PTHREAD_ONCE_INIT;

constexpr size_t block_size(unsigned c)
{
	return sizeof(struct msgb) + class_size(c);
}

/* All but the link to the next waiting buffer (LeakSanitizer follows no
 * pointer kept in poisoned memory) and the check word's granule. */
void poison_waiting(msgb *msg, size_t size)
{
#ifdef EVIK_MSGB_ASAN
	const auto *p = reinterpret_cast<const char *>(msg);
	constexpr size_t link_end = offsetof(struct msgb, list.next) + sizeof(msg->list.next);
	static_assert(link_end % 8 == 0);
	ASAN_POISON_MEMORY_REGION(p + link_end, offsetof(struct msgb, data_len) - link_end);
	ASAN_POISON_MEMORY_REGION(p + offsetof(struct msgb, head),
				  size - offsetof(struct msgb, head));
#else
	(void)msg;
	(void)size;
#endif
}

void unpoison(msgb *msg, size_t size)
{
#ifdef EVIK_MSGB_ASAN
	ASAN_UNPOISON_MEMORY_REGION(msg, size);
#else
	(void)msg;
	(void)size;
#endif
}

/* Gives a buffer in use back to talloc. */
void release(msgb *msg)
{
	msg->_state = state_released | (msg->_state & ~state_tag_mask);
	talloc_free(msg);
}

/* The thread's send buffer, in use and at the top level, or null. */
EVIK_THREAD_LOCAL msgb *send_buffer = nullptr;

/* Frees what the thread keeps. At the thread's end (hook non-null) the hook
 * is gone too, so that a buffer freed after this sets it again. */
void free_waiting(void *hook)
{
	if (hook != nullptr)
		waiting.exit_hook = false;
	if (msgb *msg = std::exchange(send_buffer, nullptr))
		release(msg);
	for (unsigned c = 0; c < class_count; c++) {
		while (msgb *msg = waiting.first[c]) {
			unpoison(msg, block_size(c));
			waiting.first[c] = reinterpret_cast<msgb *>(msg->list.next);
			msg->_state = state_released | c;
			talloc_free(msg);
		}
	}
	waiting.kept_bytes = 0;
}

void make_exit_key()
{
	pthread_key_create(&exit_key, free_waiting);
}

/* The first buffer a thread keeps arranges for the thread's end to free them. */
void hook_thread_exit()
{
	pthread_once(&exit_key_once, make_exit_key);
	pthread_setspecific(exit_key, &waiting);
	waiting.exit_hook = true;
}

msgb *take_waiting(unsigned c)
{
	msgb *msg = waiting.first[c];
	if (msg == nullptr)
		return nullptr;
	unpoison(msg, block_size(c));
	auto *next = reinterpret_cast<msgb *>(msg->list.next);
	waiting.first[c] = next;
	waiting.kept_bytes -= class_size(c);
	/* Buffers are taken in runs (one for each ready socket), and a waiting
	 * one has long left the cache: the next one is asked for now. */
	if (next != nullptr)
		evik::prefetch_object(next);
	return msg;
}

/* Keeps msg, a buffer of class c, for reuse when there is room; false leaves
 * it to the caller to release. */
bool keep_waiting(msgb *msg, unsigned c)
{
	if (c >= class_count || waiting.kept_bytes + class_size(c) > max_kept_bytes)
		return false;
	/* Something hung below the buffer goes with it, as it would with talloc. */
	if (talloc_total_blocks(msg) != 1)
		return false;
	if (!waiting.exit_hook)
		hook_thread_exit();
	_talloc_steal_loc(nullptr, msg, __location__);
	msg->list.next = reinterpret_cast<llist_head *>(waiting.first[c]);
	msg->_state = state_waiting | c;
	waiting.first[c] = msg;
	waiting.kept_bytes += class_size(c);
	poison_waiting(msg, block_size(c));
	return true;
}

/* Parent of the buffers msgb_alloc() hands out in this thread; set by
 * msgb_talloc_ctx_init(). */
EVIK_THREAD_LOCAL void *msgb_ctx = nullptr;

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
	if (name == nullptr)
		name = "msgb";
	const unsigned c = class_of(size);
	msgb *msg = c < class_count ? take_waiting(c) : nullptr;
	if (msg != nullptr) {
		/* A waiting buffer is at the top level already. */
		if (ctx != nullptr)
			_talloc_steal_loc(ctx, msg, __location__); /* talloc_steal() needs GNU C */
		talloc_set_name_const(msg, name);
	} else {
		const size_t total = c < class_count ? block_size(c) : sizeof(struct msgb) + size;
		msg = static_cast<struct msgb *>(talloc_named_const(ctx, total, name));
		if (msg == nullptr)
			return nullptr;
	}
	INIT_LLIST_HEAD(&msg->list);
	memset(msg->cb, 0, sizeof(msg->cb));
	msg->data_len = size;
	msg->len = 0;
	msg->_state = state_live | c;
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

void msgb_trim(void)
{
	free_waiting(nullptr);
}

void *msgb_talloc_ctx(void)
{
	return msgb_ctx;
}

struct msgb *msgb_take_tx(const void *ctx, uint16_t size, const char *name)
{
	msgb *msg = send_buffer;
	if (msg != nullptr && msg->data_len >= size) {
		send_buffer = nullptr;
		msg->data = msg->tail = msg->head;
		msg->len = 0;
		return msg;
	}
	msg = msgb_alloc_c(ctx, size, name);
	if (msg != nullptr && ctx != nullptr)
		_talloc_steal_loc(nullptr, msg, __location__); /* ctx may go before the thread */
	return msg;
}

void msgb_keep_tx(struct msgb *msg)
{
	if (!waiting.exit_hook)
		hook_thread_exit();
	msgb *old = send_buffer;
	if (old == msg)
		return;
	send_buffer = msg;
	msgb_free(old);
}

void msgb_free(struct msgb *msg)
{
	if (msg == nullptr)
		return;
#ifdef EVIK_MSGB_ASAN
	/* Only a buffer given back to talloc is poisoned at its check word. */
	if (__asan_address_is_poisoned(&msg->_state))
		evik_panic("msgb(%p): freed twice\n", static_cast<void *>(msg));
#endif
	const uint32_t state = msg->_state;
	switch (state & state_tag_mask) {
	case state_live:
		break;
	case state_waiting:
		evik_panic("msgb(%p) \"%s\": freed twice\n", static_cast<void *>(msg),
			   talloc_get_name(msg));
	case state_released:
		evik_panic("msgb(%p): freed twice\n", static_cast<void *>(msg));
	default: /* not made by msgb_alloc_c(): talloc's alone */
		talloc_free(msg);
		return;
	}
	if (!keep_waiting(msg, state & ~state_tag_mask))
		release(msg);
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
