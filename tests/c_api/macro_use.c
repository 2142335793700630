/* Expands every function-like macro and inline function of the public
 * headers, so that compiling this file as C and as C++ checks what they turn
 * into, not only their declarations. Compiled, never run. */
#ifndef __cplusplus
#define _POSIX_C_SOURCE 200809L
#endif

#include <evikworks/core/list.h>
#include <evikworks/core/log.h>
#include <evikworks/core/loop.h>
#include <evikworks/core/panic.h>
#include <evikworks/core/socket.h>
#include <evikworks/core/vty.h>
#include <evikworks/netif/rtp.h>

struct item {
	int value;
	struct llist_head list;
};

unsigned long evik_macro_use(struct vty *vty, const struct rtp_hdr *h,
			     const struct llist_head *fixed);

unsigned long evik_macro_use(struct vty *vty, const struct rtp_hdr *h,
			     const struct llist_head *fixed)
{
	LLIST_HEAD(queue);
	struct item a, b;
	struct item *pos, *next;
	struct llist_head *node, *tmp;
	unsigned long sum = 0;

	a.value = 1;
	b.value = 2;
	llist_add_tail(&a.list, &queue);
	llist_add(&b.list, &queue);
	llist_for_each_entry (pos, &queue, list)
		sum += pos->value > 0;
	llist_for_each (node, &queue)
		sum++;
	llist_for_each_safe (node, tmp, &queue)
		sum++;
	sum += llist_first_entry(&queue, struct item, list)->value > 0;
	sum += llist_last_entry(&queue, struct item, list)->value > 0;
	sum += llist_first_entry_or_null(&queue, struct item, list) != NULL;
	sum += llist_entry(fixed, struct item, list)->value > 0;
	llist_for_each_entry_safe (pos, next, &queue, list)
		llist_del(&pos->list);
	sum += a.list.next == LLIST_POISON1 && a.list.prev == LLIST_POISON2;
	sum += llist_empty(&queue) + llist_count(&queue);

	EVIK_ASSERT(sum > 0);
	LOGP(DLGLOBAL, LOGL_DEBUG, "%lu %s", sum, VTY_NEWLINE(vty));
	LOGP(DLGLOBAL, LOGL_DEBUG, "no arguments\n");
	sum += EVIK_FD_READ | EVIK_FD_WRITE | EVIK_SOCK_F_BIND | EVIK_SOCK_F_NONBLOCK;
	sum += evik_rtp_hdr_version(h) + evik_rtp_hdr_padding(h) + evik_rtp_hdr_extension(h) +
	       evik_rtp_hdr_csrc_count(h) + evik_rtp_hdr_marker(h) + evik_rtp_hdr_payload_type(h) +
	       evik_rtp_hdr_seq(h);
	return sum + (evik_rtp_hdr_timestamp(h) ^ evik_rtp_hdr_ssrc(h));
}
