/* Message buffers: one talloc allocation holding the header and its storage.
 * Content lies between data and tail inside the storage [head, head + data_len).
 * A queued buffer is its own list node (list is the first member), and the five
 * cb words belong to whoever holds the buffer. Freed buffers are reused by the
 * thread that freed them, so a steady flow of buffers costs no allocation.
 * Threads: a buffer has one holder at a time and is used by one thread at a
 * time; it may be handed to another thread with its talloc parent. */
#pragma once

#include <stdint.h>

#include <evikworks/core/export.h>
#include <evikworks/core/list.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
struct msgb {
	struct llist_head list; /* queue node: the buffer is the entry */
	unsigned long cb[5];    /* control words for the current holder */
	uint16_t data_len;      /* bytes of storage */
	uint16_t len;           /* bytes of content, data to tail */
	uint32_t _state;        /* the library's check word: in use or freed */
	unsigned char *head;    /* start of the storage */
	unsigned char *tail;    /* end of the content */
	unsigned char *data;    /* start of the content */
	unsigned char _data[];  /* the storage itself, in the same allocation */
};
#pragma GCC diagnostic pop

/* A new empty buffer of size bytes of storage, named name (a string that
 * outlives the buffer; null gives "msgb"), under the talloc context ctx; null
 * when allocation fails. The header is cleared (cb words 0); the storage is
 * not, so whoever builds content writes every byte of it. */
EVIK_EXPORT struct msgb *msgb_alloc_c(const void *ctx, uint16_t size, const char *name);
/* As msgb_alloc_c() under the context set by msgb_talloc_ctx_init(). */
EVIK_EXPORT struct msgb *msgb_alloc(uint16_t size, const char *name);
/* Makes a context named "msgb" under root_ctx the parent of every buffer that
 * msgb_alloc() allocates in the calling thread (each thread has its own), and
 * returns it. pool_size is accepted for callers
 * that pass one and otherwise unused. */
EVIK_EXPORT void *msgb_talloc_ctx_init(void *root_ctx, unsigned int pool_size);
/* The context msgb_alloc() allocates under in the calling thread (null before
 * msgb_talloc_ctx_init()). */
EVIK_EXPORT void *msgb_talloc_ctx(void);
/* Releases the buffer, or keeps it for reuse by this thread; null is accepted.
 * A queued buffer must be unlinked first. A buffer freed a second time ends the
 * process with "msgb(<address>) "<name>": freed twice" (the name left out when
 * the block went back to talloc). */
EVIK_EXPORT void msgb_free(struct msgb *msg);

/* Gives the buffers this thread keeps for reuse back to talloc, as after a
 * burst or before a memory limit is set on a context: a buffer taken from
 * them escapes such a limit. Its send buffer (below) goes too. A thread's
 * end does the same. */
EVIK_EXPORT void msgb_trim(void);

/* A buffer to build a datagram in that is sent at once and then built anew,
 * at the top level: the thread's send buffer, emptied, when it holds at
 * least size bytes, else a new one made under ctx (so that a memory limit
 * on ctx holds) and moved out of it, named name. Null when allocation fails.
 * Once sent, or refused, msgb_keep_tx() makes it the thread's send buffer
 * for the next datagram; a send queue that takes it, or msgb_free(), ends it
 * as any buffer. One buffer then serves every sender of the thread, and
 * steady sending allocates and re-parents nothing. */
EVIK_EXPORT struct msgb *msgb_take_tx(const void *ctx, uint16_t size, const char *name);
/* Makes msg, from msgb_take_tx(), the thread's send buffer, freeing the one
 * it replaces; the caller must not use msg afterwards. */
EVIK_EXPORT void msgb_keep_tx(struct msgb *msg);

/* Appends len bytes of content and returns where they start (the old tail).
 * Panics when fewer than len bytes of tailroom are left. */
EVIK_EXPORT unsigned char *msgb_put(struct msgb *msg, unsigned int len);
/* Removes len bytes from the front of the content and returns the new data.
 * Panics when the content holds fewer than len bytes. */
EVIK_EXPORT unsigned char *msgb_pull(struct msgb *msg, unsigned int len);
/* Bytes of content. */
EVIK_EXPORT uint16_t msgb_length(const struct msgb *msg);
/* Bytes of storage left after the content. */
EVIK_EXPORT int msgb_tailroom(const struct msgb *msg);
/* Bytes of storage before the content. */
EVIK_EXPORT int msgb_headroom(const struct msgb *msg);
/* Reserves len bytes of headroom. Precondition: the buffer is empty and len
 * is from 0 to its tailroom (a failed assertion stops the process). */
EVIK_EXPORT void msgb_reserve(struct msgb *msg, int len);

/* Appends msg to the queue. */
EVIK_EXPORT void msgb_enqueue(struct llist_head *queue, struct msgb *msg);
/* Unlinks and returns the first buffer of the queue, or null when it is empty. */
EVIK_EXPORT struct msgb *msgb_dequeue(struct llist_head *queue);
/* Frees every buffer of the queue and leaves it empty. */
EVIK_EXPORT void msgb_queue_free(struct llist_head *queue);

#ifdef __cplusplus
}
#endif
