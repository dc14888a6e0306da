// The back ends' rules, called directly (without the front end's lock): tie rules, index
// meaning, statuses of every edge, and the balance of both trees.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sdk/containers/ContainerBackEnds.h"

namespace {

// An item whose key is its first member; the tag tells equal keys apart.
struct Item {
    // The key has to stay the first member. The back ends get an item only as a void pointer, and
    // CompareInt32Keys reads an int32 at that address, which is the key just because nothing comes
    // before it.
    std::int32_t key;
    char tag;
};

// Owns one handle of a given kind and frees its nodes when the test ends. The items belong to the
// tests, which declare what they insert before the BackEnd, so the items outlive the nodes that
// point to them.
class BackEnd {
  public:
    // Does by hand what the front end would otherwise do: it fills in key type, comparator and
    // position function, then lets the kind's own init install the function entries. Those fields
    // must be set before the switch, because the init functions inspect them and may refuse the
    // handle.
    BackEnd(std::uint32_t kind, ContainerCompareFn compare = CompareInt32Keys) {
        std::memset(&handle_, 0, sizeof(handle_));
        handle_.kind = kind;
        // Any comparator other than the int32 one, null included, makes the key type custom.
        // Passing nullptr therefore builds a handle that has no way to compare items.
        handle_.keyType = compare == CompareInt32Keys ? CONTAINER_KEY_INT32 : CONTAINER_KEY_CUSTOM;
        handle_.compare = compare;
        handle_.position = DefaultListPosition;
        HaldenStatus status = HALDEN_FAILURE;
        switch (kind) {
            case CONTAINER_LIST:
                status = LinkedListInit(&handle_);
                break;
            case CONTAINER_SORTED_LIST:
                status = SortedLinkedListInit(&handle_);
                break;
            case CONTAINER_RB_TREE:
                status = RBTreeInit(&handle_);
                break;
            // Every kind not named above is set up as an AVL tree, while the destructor treats
            // every kind it doesn't name as a list. A new kind needs its own branch in both
            // places.
            default:
                status = AVLTreeInit(&handle_);
                break;
        }
        // A constructor can't use ASSERT_EQ, since the fatal macros return from the function, so a
        // failed init is recorded and the test goes on.
        EXPECT_EQ(status, HALDEN_SUCCESS);
    }
    ~BackEnd() {
        if (handle_.kind == CONTAINER_RB_TREE) {
            RBTreeFreeNodes(&handle_);
        } else if (handle_.kind == CONTAINER_AVL_TREE) {
            AVLTreeFreeNodes(&handle_);
        } else {
            ListFreeNodes(&handle_);
        }
    }
    // Reaches the handle's function entries, so list->insert(list.get(), item) calls whatever the
    // init function installed. The tests that name a back-end function directly skip that table.
    ContainerHandle_t* operator->() { return &handle_; }
    ContainerHandle_t* get() { return &handle_; }

    // The items by index until the first answer that is not 1, as callers walk a container.
    std::string tags() {
        // Joins the tags in index order. Because the walk ends at the first status other than
        // success, a lost item or a broken link shows up as a shorter string than the test
        // expects.
        std::string out;
        void* item = nullptr;
        for (std::int32_t i = 0; handle_.retrieveFromIndex(&handle_, &item, i) == HALDEN_SUCCESS; ++i) {
            out += static_cast<Item*>(item)->tag;
        }
        return out;
    }
    std::vector<std::int32_t> keys() {
        std::vector<std::int32_t> out;
        void* item = nullptr;
        for (std::int32_t i = 0; handle_.retrieveFromIndex(&handle_, &item, i) == HALDEN_SUCCESS; ++i) {
            out.push_back(static_cast<Item*>(item)->key);
        }
        return out;
    }

  private:
    ContainerHandle_t handle_;
};

// ---- Plain list ------------------------------------------------------------------------------

TEST(PlainList, InsertAtIndexCases) {
    // Each row starts from a fresh list ABC, so the count is 3: index 3 is the last one accepted
    // and 4 the first one refused. The refused rows also expect ABC afterwards, which proves that
    // a refusal changes nothing.
    struct Case {
        const char* what;
        std::int32_t index;
        HaldenStatus expected;
        const char* after;
    };
    const Case cases[] = {
        {"index equal to the count appends", 3, HALDEN_SUCCESS, "ABCX"},
        {"index above the count", 4, HALDEN_INVALID_ARGUMENT, "ABC"},
        {"index 0 makes it the first", 0, HALDEN_SUCCESS, "XABC"},
        {"inside: before the item at that index", 1, HALDEN_SUCCESS, "AXBC"},
        {"negative index", -1, HALDEN_INVALID_ARGUMENT, "ABC"},
    };
    for (const Case& c : cases) {
        Item a{1, 'A'}, b{2, 'B'}, cc{3, 'C'}, x{9, 'X'};
        BackEnd list(CONTAINER_LIST);
        for (Item* item : {&a, &b, &cc}) {
            ASSERT_EQ(list->insert(list.get(), item), HALDEN_SUCCESS);
        }
        EXPECT_EQ(LinkedListInsertAtIndex(list.get(), &x, c.index), c.expected) << c.what;
        EXPECT_EQ(list.tags(), c.after) << c.what;
    }
}

// With a count of 0, index 1 is already too high and index 0 is the only valid one. A null item is
// refused even at that valid index. The closing check for a lone X shows that neither refused call
// left a node behind.
TEST(PlainList, InsertAtIndexOnEmptyListAndNullItem) {
    Item x{1, 'X'};
    BackEnd list(CONTAINER_LIST);
    EXPECT_EQ(LinkedListInsertAtIndex(list.get(), &x, 1), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(LinkedListInsertAtIndex(list.get(), nullptr, 0), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(LinkedListInsertAtIndex(list.get(), &x, 0), HALDEN_SUCCESS);
    EXPECT_EQ(list.tags(), "X");
}

// The two ways of missing the range differ on a list: an index equal to the count answers
// HALDEN_FAILURE, a negative one HALDEN_INVALID_ARGUMENT. A caller that walks until the first
// failure depends on the former being anything but success.
TEST(PlainList, InsertAppendsAndIndexPastTheEndAnswers5) {
    Item a{1, 'A'}, b{2, 'B'}, c{3, 'C'};
    BackEnd list(CONTAINER_LIST);
    for (Item* item : {&a, &b, &c}) {
        ASSERT_EQ(list->insert(list.get(), item), HALDEN_SUCCESS);
    }
    void* out = nullptr;
    EXPECT_EQ(ListRetrieveFromIndex(list.get(), &out, 2), HALDEN_SUCCESS);
    EXPECT_EQ(out, &c);
    EXPECT_EQ(ListRetrieveFromIndex(list.get(), &out, 3), HALDEN_FAILURE);
    EXPECT_EQ(ListRetrieveFromIndex(list.get(), &out, -1), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(ListRetrieveFromEnd(list.get(), &out), HALDEN_SUCCESS);
    EXPECT_EQ(out, &c);
}

// An empty list has no single status. Reading or deleting by index and deleting by data answer
// HALDEN_NULL_OR_EMPTY, reading the end and popping answer HALDEN_FAILURE, and updating answers
// HALDEN_INVALID_ARGUMENT, the same as when no item matches.
TEST(PlainList, EmptyListStatuses) {
    BackEnd list(CONTAINER_LIST);
    Item a{1, 'A'};
    void* out = nullptr;
    EXPECT_EQ(ListRetrieveFromIndex(list.get(), &out, 0), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(ListRetrieveFromEnd(list.get(), &out), HALDEN_FAILURE);
    EXPECT_EQ(ListPop(list.get(), &out), HALDEN_FAILURE);
    EXPECT_EQ(ListDeleteAtIndex(list.get(), 0), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(ListDeleteByData(list.get(), &a), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(ListUpdateNode(list.get(), &a, &a), HALDEN_INVALID_ARGUMENT);
}

// Deletion has a tighter upper bound than insertion: index 3 on three items names no node and is
// refused, whereas LinkedListInsertAtIndex takes it as an append. The rows cover the first, a
// middle and the last node, the three places where links are mended differently.
TEST(PlainList, DeleteAtIndexCases) {
    struct Case {
        std::int32_t index;
        HaldenStatus expected;
        const char* after;
    };
    const Case cases[] = {
        {0, HALDEN_SUCCESS, "BC"},
        {1, HALDEN_SUCCESS, "AC"},
        {2, HALDEN_SUCCESS, "AB"},
        {3, HALDEN_INVALID_ARGUMENT, "ABC"},  // equal to the count: unchanged
        {-1, HALDEN_INVALID_ARGUMENT, "ABC"},
    };
    for (const Case& c : cases) {
        Item a{1, 'A'}, b{2, 'B'}, cc{3, 'C'};
        BackEnd list(CONTAINER_LIST);
        for (Item* item : {&a, &b, &cc}) {
            ASSERT_EQ(LinkedListPush(list.get(), item), HALDEN_SUCCESS);
        }
        EXPECT_EQ(ListDeleteAtIndex(list.get(), c.index), c.expected) << c.index;
        EXPECT_EQ(list.tags(), c.after) << c.index;
    }
}

// Push appends and pop takes from the same end, so b, pushed last, comes out first. The third pop
// finds the list empty and answers HALDEN_FAILURE.
TEST(PlainList, PushAndPopWorkAsAStack) {
    Item a{1, 'A'}, b{2, 'B'};
    BackEnd list(CONTAINER_LIST);
    ASSERT_EQ(LinkedListPush(list.get(), &a), HALDEN_SUCCESS);
    ASSERT_EQ(LinkedListPush(list.get(), &b), HALDEN_SUCCESS);
    void* out = nullptr;
    EXPECT_EQ(ListPop(list.get(), &out), HALDEN_SUCCESS);
    EXPECT_EQ(out, &b);
    EXPECT_EQ(ListPop(list.get(), &out), HALDEN_SUCCESS);
    EXPECT_EQ(out, &a);
    EXPECT_EQ(ListPop(list.get(), &out), HALDEN_FAILURE);
    EXPECT_EQ(LinkedListPush(list.get(), nullptr), HALDEN_NULL_OR_EMPTY);
}

TEST(PlainList, DeleteAndUpdateByDataTakeTheFirstEqualItem) {
    // The probe shares key 2 with b1 and b2 but is never inserted itself, so a match can come only
    // from the comparator and not from the address.
    Item a{1, 'A'}, b1{2, 'b'}, b2{2, 'B'}, probe{2, '?'}, n{7, 'N'};
    BackEnd list(CONTAINER_LIST);
    for (Item* item : {&a, &b1, &b2}) {
        ASSERT_EQ(LinkedListPush(list.get(), item), HALDEN_SUCCESS);
    }
    // The update puts n in the place of the first match, b1, giving ANB; a plain list doesn't
    // reorder by key. N has key 7, so the deletion that follows passes over it and takes b2,
    // leaving AN. After that no key 2 remains and both calls answer HALDEN_INVALID_ARGUMENT.
    EXPECT_EQ(ListUpdateNode(list.get(), &probe, &n), HALDEN_SUCCESS);
    EXPECT_EQ(list.tags(), "ANB");
    EXPECT_EQ(ListDeleteByData(list.get(), &probe), HALDEN_SUCCESS);
    EXPECT_EQ(list.tags(), "AN");
    EXPECT_EQ(ListDeleteByData(list.get(), &probe), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(ListUpdateNode(list.get(), &probe, &n), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(ListUpdateNode(list.get(), nullptr, &n), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(ListDeleteByData(list.get(), nullptr), HALDEN_NULL_OR_EMPTY);
}

// A plain list can be created without a comparator, since appending never compares. Only the
// operations that search by data need one, and they refuse with HALDEN_NULL_OR_EMPTY even though
// the list holds the very item asked for.
TEST(PlainList, WithoutCompareFunctionDeleteAndUpdateAnswer4) {
    Item a{1, 'A'};
    BackEnd list(CONTAINER_LIST, nullptr);
    ASSERT_EQ(LinkedListPush(list.get(), &a), HALDEN_SUCCESS);
    EXPECT_EQ(ListDeleteByData(list.get(), &a), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(ListUpdateNode(list.get(), &a, &a), HALDEN_NULL_OR_EMPTY);
}

// ---- Sorted list -----------------------------------------------------------------------------

TEST(SortedList, DuplicatesGoBeforeTheirEquals) {
    // The inserts build the list step by step: d, then bd, then abd, and c with the second key 3
    // lands in front of b, giving acbd.
    Item one{1, 'a'}, three1{3, 'b'}, three2{3, 'c'}, five{5, 'd'}, newThree{3, 'N'};
    BackEnd list(CONTAINER_SORTED_LIST);
    for (Item* item : {&five, &three1, &one, &three2}) {
        ASSERT_EQ(list->insert(list.get(), item), HALDEN_SUCCESS);
    }
    EXPECT_EQ(list.keys(), (std::vector<std::int32_t>{1, 3, 3, 5}));
    EXPECT_EQ(list.tags(), "acbd");  // each 3 went before the 3 already there
    // The position is that of the first item not below the new one: key 1 sits at index 0 and the
    // first 3 at index 1, so the answer is 1. Asking doesn't insert anything; the next call does.
    EXPECT_EQ(DefaultListPosition(list.get(), &newThree), 1);
    ASSERT_EQ(SortedLinkedListInsert(list.get(), &newThree), HALDEN_SUCCESS);
    EXPECT_EQ(list.tags(), "aNcbd");
}

// Push on a sorted list doesn't search for a place, it only accepts an item that may stand last.
// After 5, key 4 is refused and the list stays abc, while a second 5 and then 6 are taken. An
// equal item pushed this way lands after its equal, the opposite of what insert does.
TEST(SortedList, PushRefusesAnItemBeforeTheLast) {
    Item one{1, 'a'}, three{3, 'b'}, five{5, 'c'}, four{4, 'X'}, six{6, 'Y'}, fiveAgain{5, 'Z'};
    BackEnd list(CONTAINER_SORTED_LIST);
    for (Item* item : {&one, &three, &five}) {
        ASSERT_EQ(SortedLinkedListPush(list.get(), item), HALDEN_SUCCESS);
    }
    EXPECT_EQ(SortedLinkedListPush(list.get(), &four), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(list.tags(), "abc");
    EXPECT_EQ(SortedLinkedListPush(list.get(), &fiveAgain), HALDEN_SUCCESS);
    EXPECT_EQ(SortedLinkedListPush(list.get(), &six), HALDEN_SUCCESS);
    EXPECT_EQ(list.tags(), "abcZY");
}

// An update here is a move: key 3 leaves the middle and its replacement with key 7 goes behind 5,
// giving acN. When nothing equals the probe, the replacement isn't inserted either, so N doesn't
// appear a second time.
TEST(SortedList, UpdateMovesTheItemToItsSortedPlace) {
    Item one{1, 'a'}, three{3, 'b'}, five{5, 'c'}, seven{7, 'N'}, missing{4, '?'};
    BackEnd list(CONTAINER_SORTED_LIST);
    for (Item* item : {&one, &three, &five}) {
        ASSERT_EQ(list->insert(list.get(), item), HALDEN_SUCCESS);
    }
    EXPECT_EQ(SortedListUpdateNode(list.get(), &three, &seven), HALDEN_SUCCESS);
    EXPECT_EQ(list.tags(), "acN");
    EXPECT_EQ(SortedListUpdateNode(list.get(), &missing, &seven), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(list.tags(), "acN");
}

// Init refuses a handle whose settings call for a caller's function that is null: a custom key
// needs a comparator, and a custom position needs a position function. Each row changes one of
// these from the accepted last row.
TEST(SortedList, InitRefusals) {
    struct Case {
        const char* what;
        std::uint32_t keyType;
        ContainerCompareFn compare;
        std::uint32_t customPosition;
        ContainerPositionFn position;
        HaldenStatus expected;
    };
    const Case cases[] = {
        {"custom key without compare function", CONTAINER_KEY_CUSTOM, nullptr, 0, DefaultListPosition,
         HALDEN_NULL_OR_EMPTY},
        {"custom position without position function", CONTAINER_KEY_INT32, CompareInt32Keys, 1, nullptr,
         HALDEN_NULL_OR_EMPTY},
        {"built-in key and default position", CONTAINER_KEY_INT32, CompareInt32Keys, 0, DefaultListPosition,
         HALDEN_SUCCESS},
    };
    for (const Case& c : cases) {
        ContainerHandle_t handle{};
        handle.keyType = c.keyType;
        handle.compare = c.compare;
        handle.customPosition = c.customPosition;
        handle.position = c.position;
        EXPECT_EQ(SortedLinkedListInit(&handle), c.expected) << c.what;
        if (c.expected == HALDEN_SUCCESS) {
            // The entry stays null because inserting at a free index could break the sort order.
            EXPECT_EQ(handle.insertAtIndex, nullptr) << "a sorted list has no insert at index";
        }
    }
    EXPECT_EQ(SortedLinkedListInit(nullptr), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(LinkedListInit(nullptr), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(RBTreeInit(nullptr), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(AVLTreeInit(nullptr), HALDEN_NULL_OR_EMPTY);
}

// ---- Trees -----------------------------------------------------------------------------------

// Black height of a red-black subtree, or -1 when a rule is broken below it.
int blackHeight(const RBTreeNode* node, const RBTreeNode* nil) {
    // The sentinel counts as one black node, so an empty subtree has height 1 and 0 is never a
    // valid answer.
    if (node == nil) {
        return 1;
    }
    // A red node may not have a red child. Both children can be read without a null test because
    // an absent child is the sentinel, whose black colour redBlackRulesHold checks before it calls
    // here.
    if (node->colour == RB_RED && (node->left->colour == RB_RED || node->right->colour == RB_RED)) {
        return -1;
    }
    // Each real child must point back to this node. The sentinel is left out because it stands in
    // for every absent child at once, so its parent can't match all of them.
    if ((node->left != nil && node->left->parent != node) ||
        (node->right != nil && node->right->parent != node)) {
        return -1;
    }
    const int left = blackHeight(node->left, nil);
    const int right = blackHeight(node->right, nil);
    // One test for a negative left side is enough: if only the right side is broken, -1 differs
    // from the valid left height and the comparison catches it.
    if (left < 0 || left != right) {
        return -1;
    }
    // Red nodes add nothing, so a red node over two sentinels has height 1 and a black one has
    // height 2.
    return left + (node->colour == RB_BLACK ? 1 : 0);
}

// Adds the two rules that the recursion can't see from inside a subtree, a black root and a black
// sentinel. It reads the root's colour at once, so firstNode must point to a node; the random test
// skips the call while the tree is empty. Sort order isn't examined here.
bool redBlackRulesHold(ContainerHandle_t* handle) {
    auto* root = static_cast<RBTreeNode*>(handle->firstNode);
    auto* nil = static_cast<RBTreeNode*>(handle->treeSentinel);
    return root->colour == RB_BLACK && nil->colour == RB_BLACK && blackHeight(root, nil) > 0;
}

// Height of an AVL subtree, or -1 when a stored height or a balance is wrong.
int checkedAvlHeight(const AVLTreeNode* node) {
    if (node == nullptr) {
        return 0;
    }
    const int left = checkedAvlHeight(node->left);
    const int right = checkedAvlHeight(node->right);
    // A child's -1 must be caught before the heights are used, or 1 + max would turn it into a
    // plausible height. A left height of 2 beside a right height of 0 also fails, since the two
    // may differ by at most 1.
    if (left < 0 || right < 0 || left - right > 1 || right - left > 1) {
        return -1;
    }
    const int height = 1 + std::max(left, right);
    // The height is recomputed from below and compared with the stored one, so a node left with a
    // stale height after a rotation is found even when the shape itself is balanced.
    return node->height == height ? height : -1;
}

// Trees put an equal item after its equals, unlike the sorted list: the 3 tagged d follows the 3
// tagged b, which gives bdac. An index equal to the count answers HALDEN_INVALID_ARGUMENT here,
// where a list answers HALDEN_FAILURE, and deleting an absent key answers HALDEN_FAILURE.
TEST(RedBlackTree, EqualItemsGoAfterTheirEquals) {
    Item five{5, 'a'}, three1{3, 'b'}, eight{8, 'c'}, three2{3, 'd'}, seven{7, '?'};
    BackEnd tree(CONTAINER_RB_TREE);
    for (Item* item : {&five, &three1, &eight, &three2}) {
        ASSERT_EQ(RBTreeInsert(tree.get(), item), HALDEN_SUCCESS);
    }
    EXPECT_EQ(tree.keys(), (std::vector<std::int32_t>{3, 3, 5, 8}));
    EXPECT_EQ(tree.tags(), "bdac");
    void* out = nullptr;
    EXPECT_EQ(RBTreeRetrieveFromIndex(tree.get(), &out, 4), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(RBTreeRetrieveFromIndex(tree.get(), &out, -1), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(RBTreeDelete(tree.get(), &seven), HALDEN_FAILURE);
    EXPECT_EQ(RBTreeRetrieveFromEnd(tree.get(), &out), HALDEN_SUCCESS);
    EXPECT_EQ(out, &eight);
    EXPECT_TRUE(redBlackRulesHold(tree.get()));
}

// On an empty red-black tree a search by data ends in HALDEN_FAILURE, and so does reading the end,
// but any index is HALDEN_INVALID_ARGUMENT. A null item or replacement is reported as
// HALDEN_NULL_OR_EMPTY, even though the tree has nothing to update.
TEST(RedBlackTree, EmptyTreeStatuses) {
    BackEnd tree(CONTAINER_RB_TREE);
    Item a{1, 'a'};
    void* out = nullptr;
    EXPECT_EQ(RBTreeRetrieveFromIndex(tree.get(), &out, 0), HALDEN_INVALID_ARGUMENT);
    EXPECT_EQ(RBTreeRetrieveFromEnd(tree.get(), &out), HALDEN_FAILURE);
    EXPECT_EQ(RBTreeDelete(tree.get(), &a), HALDEN_FAILURE);
    EXPECT_EQ(RBTreeInsert(tree.get(), nullptr), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(RBTreeUpdateNode(tree.get(), &a, nullptr), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(RBTreeUpdateNode(tree.get(), &a, &a), HALDEN_FAILURE);
}

// A custom key without a comparator is refused, since a tree can't place an item without
// comparing. The entries that would let a caller choose a position must stay null; the front end
// answers HALDEN_FAILURE for them.
TEST(RedBlackTree, InitEntriesAndRefusal) {
    ContainerHandle_t handle{};
    handle.keyType = CONTAINER_KEY_CUSTOM;
    EXPECT_EQ(RBTreeInit(&handle), HALDEN_NULL_OR_EMPTY);
    BackEnd tree(CONTAINER_RB_TREE);
    EXPECT_EQ(tree->insertAtIndex, nullptr);
    EXPECT_EQ(tree->push, nullptr);
    EXPECT_EQ(tree->pop, nullptr);
    EXPECT_EQ(tree->deleteAtIndex, nullptr);
}

// Inserting 1, 2, 3 without rebalancing would leave a chain of height 3 under key 1. The third
// insert has to rotate, which puts 2 on top with 1 and 3 below it, so the height is 2.
TEST(AvlTree, AscendingInsertsRotateToTheMiddle) {
    Item one{1, 'a'}, two{2, 'b'}, three{3, 'c'}, missing{9, '?'};
    BackEnd tree(CONTAINER_AVL_TREE);
    for (Item* item : {&one, &two, &three}) {
        ASSERT_EQ(AVLTreeInsert(tree.get(), item), HALDEN_SUCCESS);
    }
    // Read only after the inserts, because the rotation replaces the root.
    auto* root = static_cast<AVLTreeNode*>(tree->firstNode);
    EXPECT_EQ(root->item, &two);
    EXPECT_EQ(root->height, 2);
    EXPECT_EQ(AVLTreeDelete(tree.get(), &missing), HALDEN_INVALID_ARGUMENT);
    void* out = nullptr;
    EXPECT_EQ(AVLTreeRetrieveFromEnd(tree.get(), &out), HALDEN_SUCCESS);
    EXPECT_EQ(out, &three);
    EXPECT_EQ(AVLTreeRetrieveFromIndex(tree.get(), &out, 3), HALDEN_INVALID_ARGUMENT);
}

// The AVL tree answers HALDEN_NULL_OR_EMPTY for nearly everything on an empty tree, where the
// red-black tree uses other statuses for the same calls. Reading the end is the exception, with
// HALDEN_FAILURE in both.
TEST(AvlTree, EmptyTreeStatuses) {
    BackEnd tree(CONTAINER_AVL_TREE);
    Item a{1, 'a'};
    void* out = nullptr;
    EXPECT_EQ(AVLTreeRetrieveFromIndex(tree.get(), &out, 0), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(AVLTreeRetrieveFromEnd(tree.get(), &out), HALDEN_FAILURE);
    EXPECT_EQ(AVLTreeDelete(tree.get(), &a), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(AVLTreeUpdateNode(tree.get(), &a, &a), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(AVLTreeInsert(tree.get(), nullptr), HALDEN_NULL_OR_EMPTY);
}

// The update deletes the old item and then inserts the new one at its own sorted place, so
// replacing key 1 by key 10 turns ab into bN. If the deletion finds nothing, its status is what
// the caller gets, here HALDEN_INVALID_ARGUMENT.
TEST(AvlTree, UpdateAnswersTheInsertionAfterASuccessfulDeletion) {
    Item one{1, 'a'}, two{2, 'b'}, ten{10, 'N'}, missing{5, '?'};
    BackEnd tree(CONTAINER_AVL_TREE);
    ASSERT_EQ(AVLTreeInsert(tree.get(), &one), HALDEN_SUCCESS);
    ASSERT_EQ(AVLTreeInsert(tree.get(), &two), HALDEN_SUCCESS);
    EXPECT_EQ(AVLTreeUpdateNode(tree.get(), &one, &ten), HALDEN_SUCCESS);
    EXPECT_EQ(tree.tags(), "bN");
    EXPECT_EQ(AVLTreeUpdateNode(tree.get(), &missing, &ten), HALDEN_INVALID_ARGUMENT);
}

// Random inserts and deletes, equal keys included: after every step both trees keep their rules,
// hold exactly the expected items in order, and equal items keep their insertion order.
TEST(Trees, StayBalancedAndOrderedUnderRandomChanges) {
    for (std::uint32_t kind : {CONTAINER_RB_TREE, CONTAINER_AVL_TREE}) {
        // The fixed seed makes each run repeat the same steps, so the step number in a failure
        // message leads back to the same change.
        std::mt19937 random(1234);
        // The pool is sized once and never grows, because the tree and the expected list hold
        // pointers into it. With 400 items on 40 keys, about ten share each key, so ties come up
        // constantly. Tags repeat after 256 items, which is why items are told apart by address.
        std::vector<Item> pool(400);
        for (std::size_t i = 0; i < pool.size(); ++i) {
            pool[i] = Item{static_cast<std::int32_t>(random() % 40), static_cast<char>(i)};
        }
        BackEnd tree(kind);
        std::vector<Item*> expected;  // stable order: key, then insertion order
        for (int step = 0; step < 1200; ++step) {
            // An empty tree always gets an insert, as there would be nothing to delete; otherwise
            // about two steps in three insert, so the tree grows over the run.
            const bool insert = expected.empty() || random() % 3 != 0;
            if (insert) {
                Item* item = &pool[random() % pool.size()];
                // An item already in the tree is skipped. Held twice, it would still be found
                // after one copy was deleted, and the search by absence below would miss the
                // deletion.
                if (std::find(expected.begin(), expected.end(), item) != expected.end()) {
                    continue;
                }
                ASSERT_EQ(tree->insert(tree.get(), item), HALDEN_SUCCESS);
                // upper_bound gives the place behind the last equal key, matching the trees' tie
                // rule: with keys 3, 3, 5 a new 3 goes to index 2.
                auto at = std::upper_bound(expected.begin(), expected.end(), item,
                                           [](const Item* a, const Item* b) { return a->key < b->key; });
                expected.insert(at, item);
            } else {
                Item probe{expected[random() % expected.size()]->key, '?'};
                ASSERT_EQ(tree->deleteByData(tree.get(), &probe), HALDEN_SUCCESS);
                // Which of several equal items goes is the tree's choice: find it by absence.
                std::vector<Item*> present;
                void* out = nullptr;
                for (std::int32_t i = 0; tree->retrieveFromIndex(tree.get(), &out, i) == HALDEN_SUCCESS;
                     ++i) {
                    present.push_back(static_cast<Item*>(out));
                }
                // Exactly one item must have gone. Without this check, the loop below would erase
                // the first absentee and hide a second one until later.
                ASSERT_EQ(present.size() + 1, expected.size());
                for (auto it = expected.begin(); it != expected.end(); ++it) {
                    if (std::find(present.begin(), present.end(), *it) == present.end()) {
                        ASSERT_EQ((*it)->key, probe.key);
                        expected.erase(it);
                        // The erase invalidates the iterator, so the loop must end here.
                        break;
                    }
                }
            }
            std::vector<std::int32_t> keys;
            for (Item* item : expected) {
                keys.push_back(item->key);
            }
            ASSERT_EQ(tree.keys(), keys) << "kind " << kind << " step " << step;
            if (kind == CONTAINER_RB_TREE) {
                // The red-black check needs a real root, so it is skipped for an empty tree. The
                // AVL check takes a null root as height 0 and needs no such exception.
                ASSERT_TRUE(expected.empty() || redBlackRulesHold(tree.get())) << "step " << step;
            } else {
                ASSERT_GE(checkedAvlHeight(static_cast<AVLTreeNode*>(tree->firstNode)), 0) << "step " << step;
            }
        }
    }
}

// Runs of equal items keep both trees shallow enough to be read by index.
TEST(Trees, ManyEqualItemsStayReadableByIndex) {
    for (std::uint32_t kind : {CONTAINER_RB_TREE, CONTAINER_AVL_TREE}) {
        // Sized before the first insert, since the tree keeps the addresses of these elements.
        std::vector<Item> items(500);
        BackEnd tree(kind);
        for (std::size_t i = 0; i < items.size(); ++i) {
            items[i] = Item{7, static_cast<char>('a' + i % 26)};
            ASSERT_EQ(tree->insert(tree.get(), &items[i]), HALDEN_SUCCESS);
        }
        void* out = nullptr;
        for (std::int32_t i = 0; i < static_cast<std::int32_t>(items.size()); ++i) {
            ASSERT_EQ(tree->retrieveFromIndex(tree.get(), &out, i), HALDEN_SUCCESS) << "kind " << kind;
            // Tags repeat every 26 items, so only the address shows that the item is the right
            // one. Rotations must keep the in-order sequence for the i-th inserted item to be
            // found at index i.
            ASSERT_EQ(out, &items[static_cast<std::size_t>(i)]) << "equal items keep insertion order";
        }
        if (kind == CONTAINER_AVL_TREE) {
            EXPECT_GE(checkedAvlHeight(static_cast<AVLTreeNode*>(tree->firstNode)), 0);
        }
    }
}

TEST(Comparators, BuiltInKeysAnswerExactlyMinusOneZeroOne) {
    const std::int32_t i1 = -5, i2 = 7;
    EXPECT_EQ(CompareInt32Keys(&i1, &i2), -1);
    EXPECT_EQ(CompareInt32Keys(&i2, &i1), 1);
    EXPECT_EQ(CompareInt32Keys(&i1, &i1), 0);
    // These values show that char keys compare as signed: read as an unsigned byte, -100 would be
    // 156 and sort after 100. Their difference, -200, wouldn't fit in eight bits either.
    const std::int8_t c1 = -100, c2 = 100;
    EXPECT_EQ(CompareCharKeys(&c1, &c2), -1);
    EXPECT_EQ(CompareCharKeys(&c2, &c1), 1);
    const float f1 = 1.5f, f2 = 2.5f, nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(CompareFloatKeys(&f2, &f1), 1);
    EXPECT_EQ(CompareFloatKeys(&f1, &f1), 0);
    EXPECT_EQ(CompareFloatKeys(&f1, &f2), -1);
    // Every ordered comparison with NaN is false, so the answer is whatever the comparator falls
    // through to. It is -1 whichever side the NaN is on, and never 0.
    EXPECT_EQ(CompareFloatKeys(&nan, &f1), -1) << "an unordered pair sorts before";
    EXPECT_EQ(CompareFloatKeys(&f1, &nan), -1);
    // strcmp promises only the sign of its result, so the exact -1 and 1 expected here are a
    // stricter rule that the comparator has to keep.
    EXPECT_EQ(CompareStringKeys("apple", "banana"), -1);
    EXPECT_EQ(CompareStringKeys("pear", "apple"), 1);
    EXPECT_EQ(CompareStringKeys("same", "same"), 0);
}

}  // namespace
