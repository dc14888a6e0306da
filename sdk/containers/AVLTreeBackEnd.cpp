// AVL tree over caller-owned item pointers. Equal items go to the right of the stored ones.

#include "sdk/containers/ContainerBackEnds.h"
#include "sdk/containers/TreeWalk.h"
#include "sdk/os/OsLayer.h"

namespace {

// An absent subtree counts as 0 and a leaf as 1, so callers can compare two children without
// testing for null.
std::int32_t height(const AVLTreeNode* node) {
    return node == nullptr ? 0 : node->height;
}

// Trusts the heights stored in the children, so nodes have to be updated from the bottom up.
void updateHeight(AVLTreeNode* node) {
    const std::int32_t left = height(node->left);
    const std::int32_t right = height(node->right);
    node->height = 1 + (left > right ? left : right);
}

// Positive when the left side is higher, negative when the right side is. Between operations it
// stays within -1 and 1 for each node.
std::int32_t balanceOf(const AVLTreeNode* node) {
    return node == nullptr ? 0 : height(node->left) - height(node->right);
}

// The left child must exist. Its right subtree holds the items between the two nodes and so
// becomes the left subtree of the lowered node, which keeps the order. The caller must store the
// returned root in place of the old one.
AVLTreeNode* rotateRight(AVLTreeNode* node) {
    AVLTreeNode* pivot = node->left;
    node->left = pivot->right;
    pivot->right = node;
    updateHeight(node);  // the lower node first
    updateHeight(pivot);
    return pivot;
}

// The mirror image: the right child must exist and rises, and its left subtree passes to the
// lowered node.
AVLTreeNode* rotateLeft(AVLTreeNode* node) {
    AVLTreeNode* pivot = node->right;
    node->right = pivot->left;
    pivot->left = node;
    updateHeight(node);
    updateHeight(pivot);
    return pivot;
}

// The rotation is chosen by the heavy child's balance, after insertion and deletion alike, so
// that runs of equal items keep the tree balanced as well.
AVLTreeNode* rebalance(AVLTreeNode* node) {
    // A child link may just have changed, so the stored height is out of date until this runs. The
    // ancestors read it next.
    updateHeight(node);
    const std::int32_t balance = balanceOf(node);
    if (balance > 1) {
        // A left child that leans right needs a turn of its own first. With 3 above 1 above 2,
        // turning 3 alone would put 1 on top with 3 and 2 below it, just as uneven; turning 1
        // first gives 2 above 1 and 3.
        if (balanceOf(node->left) < 0) {
            node->left = rotateLeft(node->left);
        }
        return rotateRight(node);
    }
    if (balance < -1) {
        // A child with balance 0, which a deletion can leave behind, needs no turn of its own: the
        // single rotation is enough.
        if (balanceOf(node->right) > 0) {
            node->right = rotateRight(node->right);
        }
        return rotateLeft(node);
    }
    return node;
}

// Answers the new root of the subtree, which each caller links in, so rotations reach the parent
// without parent pointers.
AVLTreeNode* insertNode(const ContainerHandle_t* handle, AVLTreeNode* node, AVLTreeNode* fresh) {
    if (node == nullptr) {
        return fresh;
    }
    // Equal items take the other branch. Rotations keep the order from left to right, so equal
    // items stay in the order they were inserted, although a rotation can place an older one to
    // the left of a newer one.
    if (handle->compare(fresh->item, node->item) < 0) {
        node->left = insertNode(handle, node->left, fresh);
    } else {
        node->right = insertNode(handle, node->right, fresh);
    }
    return rebalance(node);
}

// Unlinks the leftmost node of a subtree into *leftmost and answers the rebalanced subtree.
AVLTreeNode* removeLeftmost(AVLTreeNode* node, AVLTreeNode** leftmost) {
    // The subtree must not be empty. The node found may still have a right child, which moves up
    // into its place.
    if (node->left == nullptr) {
        *leftmost = node;
        return node->right;
    }
    node->left = removeLeftmost(node->left, leftmost);
    return rebalance(node);
}

// Frees nodes but not the items they point to. The flag is only ever set to true, so the caller
// has to clear it first.
AVLTreeNode* deleteNode(const ContainerHandle_t* handle, AVLTreeNode* node, const void* item, bool* found) {
    if (node == nullptr) {
        return nullptr;
    }
    // The search ends at the first equal item on the way down, which need not be the oldest one or
    // the very pointer that was passed.
    const std::int32_t order = handle->compare(item, node->item);
    if (order < 0) {
        node->left = deleteNode(handle, node->left, item, found);
    } else if (order > 0) {
        node->right = deleteNode(handle, node->right, item, found);
    } else {
        *found = true;
        if (node->left != nullptr && node->right != nullptr) {
            // The in-order successor's item takes this node's place and that very node is
            // removed, so that among equal items none is duplicated or lost.
            AVLTreeNode* successor = nullptr;
            node->right = removeLeftmost(node->right, &successor);
            node->item = successor->item;
            os_free(successor);
        } else {
            // With one child or none, the child, possibly null, replaces the node. It is read
            // before the node is freed, and its own subtree is unchanged, so only the ancestors
            // need rebalancing.
            AVLTreeNode* child = node->left != nullptr ? node->left : node->right;
            os_free(node);
            return child;
        }
    }
    return rebalance(node);
}

AVLTreeNode* avlRoot(const ContainerHandle_t* handle) {
    return static_cast<AVLTreeNode*>(handle->firstNode);
}

}  // namespace

// Clears the root without freeing anything, so it must not be called on a handle that still holds
// nodes. Operations by position, and push and pop, are null because the comparison alone decides
// where an item goes.
HaldenStatus AVLTreeInit(ContainerHandle_t* handle) {
    if (handle == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    if (handle->keyType == CONTAINER_KEY_CUSTOM && handle->compare == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    handle->firstNode = nullptr;
    handle->lastNode = nullptr;
    handle->treeSentinel = nullptr;
    handle->insertAtIndex = nullptr;
    handle->insert = AVLTreeInsert;
    handle->retrieveFromIndex = AVLTreeRetrieveFromIndex;
    handle->retrieveFromEnd = AVLTreeRetrieveFromEnd;
    handle->deleteAtIndex = nullptr;
    handle->deleteByData = AVLTreeDelete;
    handle->push = nullptr;
    handle->pop = nullptr;
    handle->updateNode = AVLTreeUpdateNode;
    return HALDEN_SUCCESS;
}

HaldenStatus AVLTreeInsert(ContainerHandle_t* handle, void* item) {
    if (item == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // The node is allocated before the descent, so a failure leaves the tree as it was.
    auto* fresh = static_cast<AVLTreeNode*>(os_malloc(sizeof(AVLTreeNode)));
    if (fresh == nullptr) {
        return HALDEN_NO_MEMORY;
    }
    fresh->height = 1;
    fresh->left = nullptr;
    fresh->right = nullptr;
    fresh->item = item;
    // Stored back each time, since a rotation at the top changes the root.
    handle->firstNode = insertNode(handle, avlRoot(handle), fresh);
    return HALDEN_SUCCESS;
}

// An empty tree and an item that is not found give different statuses. The item only has to
// compare equal to a stored one, and the caller keeps ownership of both.
HaldenStatus AVLTreeDelete(ContainerHandle_t* handle, void* item) {
    if (item == nullptr || avlRoot(handle) == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    bool found = false;
    handle->firstNode = deleteNode(handle, avlRoot(handle), item, &found);
    return found ? HALDEN_SUCCESS : HALDEN_INVALID_ARGUMENT;
}

// Removes and inserts again because the new item may belong elsewhere in the order. The old item
// must still compare as it did when it was stored, or the search would go down the wrong side.
HaldenStatus AVLTreeUpdateNode(ContainerHandle_t* handle, void* oldItem, void* newItem) {
    if (oldItem == nullptr || newItem == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    const HaldenStatus removed = AVLTreeDelete(handle, oldItem);
    if (removed != HALDEN_SUCCESS) {
        return removed;
    }
    return AVLTreeInsert(handle, newItem);
}

HaldenStatus AVLTreeRetrieveFromIndex(ContainerHandle_t* handle, void** item, std::int32_t index) {
    if (item == nullptr || avlRoot(handle) == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    if (index < 0) {
        return HALDEN_INVALID_ARGUMENT;
    }
    return TreeItemAtIndex<AVLTreeNode>(avlRoot(handle), nullptr, item, index);
}

// An empty tree is not turned away here: the null root is passed on, and the status comes from
// TreeLastItem.
HaldenStatus AVLTreeRetrieveFromEnd(ContainerHandle_t* handle, void** item) {
    if (item == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    return TreeLastItem<AVLTreeNode>(avlRoot(handle), nullptr, item);
}

// The root is cleared afterwards so that the handle does not point at freed nodes. Its operations
// stay set, so it can be filled again.
void AVLTreeFreeNodes(ContainerHandle_t* handle) {
    TreeFreeSubtree<AVLTreeNode>(avlRoot(handle), nullptr);
    handle->firstNode = nullptr;
}
