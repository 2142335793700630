/* The ordered tree the timers wait in (core-private): an intrusive AVL tree
 * of timer records, ordered by due time and, among equal due times, by
 * scheduling order (node_seq_). A node's rank is its subtree's height, 1 for
 * a leaf; rank 0 and null links mean the record is in no tree. */
#pragma once

#include <evikworks/core/timer.h>

namespace evik_core {

struct timer_tree {
	struct evik_timer *root = nullptr;
};

/* Files t, whose due and node_seq_ are set, in the tree. */
void tree_insert(timer_tree &tree, struct evik_timer *t);
/* Takes t, which is in the tree, out of it and clears its links. */
void tree_remove(timer_tree &tree, struct evik_timer *t);
/* The earliest timer of the tree, or null when it is empty. */
struct evik_timer *tree_min(const timer_tree &tree);
/* Leaves t's node fields as those of a record in no tree. */
void clear_links(struct evik_timer *t);

} // namespace evik_core
