/* Circular, doubly linked intrusive lists. The head is a sentinel: an empty
 * list is a head whose next and prev point at itself. An entry embeds a
 * struct llist_head and is found again with llist_entry(). */
#pragma once

#include <stddef.h>

#include <evikworks/core/cast.h>

#ifdef __cplusplus
extern "C" {
#endif

struct llist_head {
	struct llist_head *next;
	struct llist_head *prev;
};

/* Left in an unlinked entry, so that a use after llist_del() faults at a
 * recognisable address instead of corrupting a neighbour. */
#define LLIST_POISON1 EVIK_REINTERPRET_CAST(struct llist_head *, 0x00100100)
#define LLIST_POISON2 EVIK_REINTERPRET_CAST(struct llist_head *, 0x00200200)

#define LLIST_HEAD_INIT(name)                                                                      \
	{                                                                                          \
		&(name), &(name)                                                                   \
	}
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

static inline void INIT_LLIST_HEAD(struct llist_head *head)
{
	head->next = head;
	head->prev = head;
}

static inline void llist_link_between_(struct llist_head *entry, struct llist_head *prev,
				       struct llist_head *next)
{
	next->prev = entry;
	entry->next = next;
	entry->prev = prev;
	prev->next = entry;
}

/* Links entry right after head (at the front of the list). */
static inline void llist_add(struct llist_head *entry, struct llist_head *head)
{
	llist_link_between_(entry, head, head->next);
}

/* Links entry just before position; with the head as position, at the tail. */
static inline void llist_add_tail(struct llist_head *entry, struct llist_head *position)
{
	llist_link_between_(entry, position->prev, position);
}

/* Unlinks entry and poisons its pointers. */
static inline void llist_del(struct llist_head *entry)
{
	entry->next->prev = entry->prev;
	entry->prev->next = entry->next;
	entry->next = LLIST_POISON1;
	entry->prev = LLIST_POISON2;
}

/* Unlinks entry and leaves it as an empty list of its own. */
static inline void llist_del_init(struct llist_head *entry)
{
	entry->next->prev = entry->prev;
	entry->prev->next = entry->next;
	INIT_LLIST_HEAD(entry);
}

/* Nonzero when the list holds no entry. */
static inline int llist_empty(const struct llist_head *head)
{
	return head->next == head;
}

/* Number of entries; walks the list. */
static inline unsigned int llist_count(const struct llist_head *head)
{
	unsigned int n = 0;
	const struct llist_head *pos;

	for (pos = head->next; pos != head; pos = pos->next)
		n++;
	return n;
}

/* The entry that embeds the list node ptr as its member. */
#define llist_entry(ptr, type, member)                                                             \
	EVIK_REINTERPRET_CAST(type *,                                                              \
			      EVIK_CONST_CAST(char *, EVIK_REINTERPRET_CAST(const char *, ptr)) -  \
				      offsetof(type, member))
#define llist_first_entry(head, type, member) llist_entry((head)->next, type, member)
#define llist_last_entry(head, type, member) llist_entry((head)->prev, type, member)
/* The first entry, or null for an empty list. */
#define llist_first_entry_or_null(head, type, member)                                              \
	(llist_empty(head) ? NULL : llist_first_entry(head, type, member))

#define llist_for_each(pos, head) for ((pos) = (head)->next; (pos) != (head); (pos) = (pos)->next)
/* Safe against unlinking pos inside the loop. */
#define llist_for_each_safe(pos, n, head)                                                          \
	for ((pos) = (head)->next, (n) = (pos)->next; (pos) != (head);                             \
	     (pos) = (n), (n) = (pos)->next)

#define llist_for_each_entry(pos, head, member)                                                    \
	for ((pos) = llist_entry((head)->next, __typeof__(*(pos)), member);                        \
	     &(pos)->member != (head);                                                             \
	     (pos) = llist_entry((pos)->member.next, __typeof__(*(pos)), member))

/* Safe against unlinking or freeing pos inside the loop. */
#define llist_for_each_entry_safe(pos, n, head, member)                                            \
	for ((pos) = llist_entry((head)->next, __typeof__(*(pos)), member),                        \
	    (n) = llist_entry((pos)->member.next, __typeof__(*(pos)), member);                     \
	     &(pos)->member != (head);                                                             \
	     (pos) = (n), (n) = llist_entry((n)->member.next, __typeof__(*(n)), member))

#ifdef __cplusplus
}
#endif
