/* The ordered tree the timers wait in: an intrusive AVL tree whose nodes are
 * the timer records themselves (their node_* fields), ordered by (due, seq).
 * seq is the scheduling order, so no two keys are equal. Insert and removal
 * rebalance on the way back up to the root; nothing is allocated. */
#include "core/avl_tree.hpp"

#include "core/time_math.hpp"

#include <algorithm>

namespace {

using evik_core::timer_tree;

int height(const struct evik_timer *t)
{
	return t != nullptr ? t->node_rank_ : 0;
}

void update_height(struct evik_timer *t)
{
	t->node_rank_ = 1 + std::max(height(t->node_left_), height(t->node_right_));
}

bool key_less(const struct evik_timer *a, const struct evik_timer *b)
{
	if (evik::ts_before(a->due, b->due))
		return true;
	if (evik::ts_before(b->due, a->due))
		return false;
	return a->node_seq_ < b->node_seq_;
}

void replace_child(timer_tree &tree, struct evik_timer *parent, struct evik_timer *old_child,
		   struct evik_timer *new_child)
{
	if (parent == nullptr)
		tree.root = new_child;
	else if (parent->node_left_ == old_child)
		parent->node_left_ = new_child;
	else
		parent->node_right_ = new_child;
	if (new_child != nullptr)
		new_child->node_parent_ = parent;
}

struct evik_timer *rotate_left(timer_tree &tree, struct evik_timer *x)
{
	struct evik_timer *y = x->node_right_;
	x->node_right_ = y->node_left_;
	if (y->node_left_ != nullptr)
		y->node_left_->node_parent_ = x;
	replace_child(tree, x->node_parent_, x, y);
	y->node_left_ = x;
	x->node_parent_ = y;
	update_height(x);
	update_height(y);
	return y;
}

struct evik_timer *rotate_right(timer_tree &tree, struct evik_timer *x)
{
	struct evik_timer *y = x->node_left_;
	x->node_left_ = y->node_right_;
	if (y->node_right_ != nullptr)
		y->node_right_->node_parent_ = x;
	replace_child(tree, x->node_parent_, x, y);
	y->node_right_ = x;
	x->node_parent_ = y;
	update_height(x);
	update_height(y);
	return y;
}

/* Restores heights and balance from n up to the root. */
void rebalance_from(timer_tree &tree, struct evik_timer *n)
{
	while (n != nullptr) {
		update_height(n);
		const int balance = height(n->node_left_) - height(n->node_right_);
		if (balance > 1) {
			struct evik_timer *l = n->node_left_;
			if (height(l->node_left_) < height(l->node_right_))
				rotate_left(tree, l);
			n = rotate_right(tree, n);
		} else if (balance < -1) {
			struct evik_timer *r = n->node_right_;
			if (height(r->node_right_) < height(r->node_left_))
				rotate_right(tree, r);
			n = rotate_left(tree, n);
		}
		n = n->node_parent_;
	}
}

/* The leftmost node below t, or null. */
struct evik_timer *subtree_min(struct evik_timer *t)
{
	if (t == nullptr)
		return nullptr;
	while (t->node_left_ != nullptr)
		t = t->node_left_;
	return t;
}

} // namespace

namespace evik_core {

void clear_links(struct evik_timer *t)
{
	t->node_parent_ = nullptr;
	t->node_left_ = nullptr;
	t->node_right_ = nullptr;
	t->node_rank_ = 0;
}

void tree_insert(timer_tree &tree, struct evik_timer *t)
{
	clear_links(t);
	t->node_rank_ = 1;
	struct evik_timer *parent = nullptr;
	struct evik_timer **link = &tree.root;
	while (*link != nullptr) {
		parent = *link;
		link = key_less(t, parent) ? &parent->node_left_ : &parent->node_right_;
	}
	*link = t;
	t->node_parent_ = parent;
	rebalance_from(tree, parent);
}

struct evik_timer *tree_min(const timer_tree &tree)
{
	return subtree_min(tree.root);
}

void tree_remove(timer_tree &tree, struct evik_timer *z)
{
	struct evik_timer *fix_from;
	if (z->node_left_ != nullptr && z->node_right_ != nullptr) {
		/* z's in-order successor y takes z's place in the tree. */
		struct evik_timer *y = subtree_min(z->node_right_);
		if (y == z->node_right_) {
			fix_from = y;
		} else {
			fix_from = y->node_parent_;
			fix_from->node_left_ = y->node_right_;
			if (y->node_right_ != nullptr)
				y->node_right_->node_parent_ = fix_from;
			y->node_right_ = z->node_right_;
			z->node_right_->node_parent_ = y;
		}
		y->node_left_ = z->node_left_;
		z->node_left_->node_parent_ = y;
		replace_child(tree, z->node_parent_, z, y);
	} else {
		struct evik_timer *child =
			z->node_left_ != nullptr ? z->node_left_ : z->node_right_;
		fix_from = z->node_parent_;
		replace_child(tree, z->node_parent_, z, child);
	}
	rebalance_from(tree, fix_from);
	clear_links(z);
}

} // namespace evik_core
