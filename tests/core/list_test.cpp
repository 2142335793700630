/* Intrusive lists: order of insertion, the poisoned unlinked entry, counting
 * and entry iteration, including unlinking while walking. */
#include <evikworks/core/list.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

struct item {
	int value;
	struct llist_head node;
};

std::vector<int> values_of(struct llist_head *head)
{
	std::vector<int> out;
	struct item *it;
	llist_for_each_entry (it, head, node)
		out.push_back(it->value);
	return out;
}

TEST(Llist, AddTailAppendsAndAddPrepends)
{
	LLIST_HEAD(head);
	std::array<item, 4> items{{{1, {}}, {2, {}}, {3, {}}, {4, {}}}};

	EXPECT_TRUE(llist_empty(&head));
	EXPECT_EQ(0u, llist_count(&head));
	llist_add_tail(&items[1].node, &head);
	llist_add_tail(&items[2].node, &head);
	llist_add(&items[0].node, &head);
	/* Before a given entry, not only before the head. */
	llist_add_tail(&items[3].node, &items[2].node);

	EXPECT_FALSE(llist_empty(&head));
	EXPECT_EQ(4u, llist_count(&head));
	EXPECT_EQ((std::vector<int>{1, 2, 4, 3}), values_of(&head));
	EXPECT_EQ(1, llist_first_entry(&head, struct item, node)->value);
	EXPECT_EQ(3, llist_last_entry(&head, struct item, node)->value);
	/* Walked backwards the ring closes too. */
	EXPECT_EQ(&head, head.prev->next);
}

TEST(Llist, DelUnlinksAndPoisonsTheEntry)
{
	LLIST_HEAD(head);
	std::array<item, 3> items{{{1, {}}, {2, {}}, {3, {}}}};
	for (auto &it : items)
		llist_add_tail(&it.node, &head);

	llist_del(&items[1].node);
	EXPECT_EQ(reinterpret_cast<struct llist_head *>(0x00100100), items[1].node.next);
	EXPECT_EQ(reinterpret_cast<struct llist_head *>(0x00200200), items[1].node.prev);
	EXPECT_EQ((std::vector<int>{1, 3}), values_of(&head));
	EXPECT_EQ(&items[0].node, items[2].node.prev);

	llist_del(&items[0].node);
	llist_del(&items[2].node);
	EXPECT_TRUE(llist_empty(&head));
	EXPECT_EQ(nullptr, llist_first_entry_or_null(&head, struct item, node));
}

TEST(Llist, DelInitLeavesAnEmptyListOfItsOwn)
{
	LLIST_HEAD(head);
	item a{1, {}};
	llist_add_tail(&a.node, &head);
	llist_del_init(&a.node);
	EXPECT_TRUE(llist_empty(&a.node));
	EXPECT_TRUE(llist_empty(&head));
}

/* Unlinking the entry being visited (here every even one) must not derail the
 * walk; the safe form reads the next entry before the body runs. */
TEST(Llist, SafeIterationSurvivesUnlinkingTheCurrentEntry)
{
	LLIST_HEAD(head);
	std::array<item, 6> items{};
	for (int i = 0; i < int(items.size()); i++) {
		items[size_t(i)].value = i;
		llist_add_tail(&items[size_t(i)].node, &head);
	}

	struct item *it, *next;
	int visited = 0;
	llist_for_each_entry_safe (it, next, &head, node) {
		visited++;
		if (it->value % 2 == 0)
			llist_del(&it->node);
	}
	EXPECT_EQ(6, visited);
	EXPECT_EQ((std::vector<int>{1, 3, 5}), values_of(&head));

	struct llist_head *pos, *n;
	llist_for_each_safe (pos, n, &head)
		llist_del(pos);
	EXPECT_TRUE(llist_empty(&head));
}

} // namespace
