// Red-black tree over caller-owned item pointers. Each tree has a sentinel leaf of its own: the
// deletion fix-up writes the sentinel's parent link, so a shared sentinel would let trees changed
// on different threads corrupt each other.

#include "sdk/containers/ContainerBackEnds.h"
#include "sdk/containers/TreeWalk.h"
#include "sdk/os/OsLayer.h"

namespace {

// Item pointers are kept in a binary search tree, ordered by the handle's compare function and
// balanced by node colours. RBTreeInit must run first: it makes the black sentinel that stands for
// every absent child and for the root's parent, so the code tests against the sentinel rather than
// null. Insertion and deletion descend from the root, relink nodes and leave the colour rules to a
// fix-up, which recolours and rotates. Reading and freeing pass the root and the sentinel to the
// shared tree walks.
RBTreeNode* nil(const ContainerHandle_t* handle) {
    return static_cast<RBTreeNode*>(handle->treeSentinel);
}

RBTreeNode* root(const ContainerHandle_t* handle) {
    return static_cast<RBTreeNode*>(handle->firstNode);
}

void setRoot(ContainerHandle_t* handle, RBTreeNode* node) {
    handle->firstNode = node;
}

// A link of a node to one of its children; the fix-ups below are written once for a side and
// its mirror.
using Side = RBTreeNode* RBTreeNode::*;

// Lifts x's child on side `up` into x's place; x becomes that child's child on side `down`.
void rotate(ContainerHandle_t* handle, RBTreeNode* x, Side up, Side down) {
    RBTreeNode* y = x->*up;
    // The subtree between x and y changes owner, which keeps the sort order. With x = 10, y = 20
    // on its right and 15 on y's left, 15 becomes x's right child.
    x->*up = y->*down;
    // The sentinel's parent must not change here: during a deletion it can be the link by which
    // deleteFixup climbs from x.
    if (y->*down != nil(handle)) {
        (y->*down)->parent = x;
    }
    y->parent = x->parent;
    if (x->parent == nil(handle)) {
        setRoot(handle, y);
    } else if (x == x->parent->*down) {
        x->parent->*down = y;
    } else {
        x->parent->*up = y;
    }
    y->*down = x;
    x->parent = y;
}

// z is red, so the one rule it can break is that a red node has no red parent. The loop ends at
// the root at the latest, because the root's parent is the black sentinel.
void insertFixup(ContainerHandle_t* handle, RBTreeNode* z) {
    while (z->parent->colour == RB_RED) {
        RBTreeNode* grandparent = z->parent->parent;
        // `near` is the side of the grandparent that z's parent hangs on.
        const Side near = z->parent == grandparent->left ? &RBTreeNode::left : &RBTreeNode::right;
        const Side far = near == &RBTreeNode::left ? &RBTreeNode::right : &RBTreeNode::left;
        RBTreeNode* uncle = grandparent->*far;
        // With a red uncle, recolouring is enough: the red moves up two levels and the check goes
        // on from the grandparent.
        if (uncle->colour == RB_RED) {
            z->parent->colour = RB_BLACK;
            uncle->colour = RB_BLACK;
            grandparent->colour = RB_RED;
            z = grandparent;
        } else {
            // z on the inner side is first turned to the outer side, since the rotation below
            // lifts only the parent.
            if (z == z->parent->*far) {
                z = z->parent;
                rotate(handle, z, far, near);
            }
            // Inserting 1, 2, 3 ends here: 2 turns black, 1 turns red, and the rotation makes 2
            // the root with 1 and 3 as red children.
            z->parent->colour = RB_BLACK;
            z->parent->parent->colour = RB_RED;
            rotate(handle, z->parent->parent, near, far);
        }
    }
    // The root may be a new red node or have been reddened above. Blackening it adds one black
    // node to every path alike.
    root(handle)->colour = RB_BLACK;
}

// Paths through x are one black node short. The shortage is moved up until it meets a red node,
// which can be blackened, or the root, where it affects all paths alike. x may be the sentinel,
// whose parent link RBTreeDelete has just set.
void deleteFixup(ContainerHandle_t* handle, RBTreeNode* x) {
    while (x != root(handle) && x->colour == RB_BLACK) {
        // `near` is the side of its parent that x hangs on.
        const Side near = x == x->parent->left ? &RBTreeNode::left : &RBTreeNode::right;
        const Side far = near == &RBTreeNode::left ? &RBTreeNode::right : &RBTreeNode::left;
        RBTreeNode* sibling = x->parent->*far;
        // A red sibling is rotated above the parent, so that x gets a black sibling for the cases
        // below.
        if (sibling->colour == RB_RED) {
            sibling->colour = RB_BLACK;
            x->parent->colour = RB_RED;
            rotate(handle, x->parent, far, near);
            sibling = x->parent->*far;
        }
        // Reddening the sibling makes its side equally short, so the shortage now belongs to the
        // parent.
        if ((sibling->*near)->colour == RB_BLACK && (sibling->*far)->colour == RB_BLACK) {
            sibling->colour = RB_RED;
            x = x->parent;
        } else {
            // The last rotation needs a red far child. If only the near one is red, this rotation
            // brings a red node to the far side.
            if ((sibling->*far)->colour == RB_BLACK) {
                (sibling->*near)->colour = RB_BLACK;
                sibling->colour = RB_RED;
                rotate(handle, sibling, near, far);
                sibling = x->parent->*far;
            }
            // The sibling takes over the parent's place and colour, and the blackened parent
            // supplies the missing black on x's side. Setting x to the root then ends the loop.
            sibling->colour = x->parent->colour;
            x->parent->colour = RB_BLACK;
            (sibling->*far)->colour = RB_BLACK;
            rotate(handle, x->parent, far, near);
            x = root(handle);
        }
    }
    x->colour = RB_BLACK;
}

}  // namespace

HaldenStatus RBTreeInit(ContainerHandle_t* handle) {
    if (handle == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    if (handle->keyType == CONTAINER_KEY_CUSTOM && handle->compare == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    auto* sentinel = static_cast<RBTreeNode*>(os_malloc(sizeof(RBTreeNode)));
    if (sentinel == nullptr) {
        return HALDEN_NO_MEMORY;
    }
    // Linked to itself and black, the sentinel can be read like any node. It is also the root of
    // an empty tree.
    sentinel->left = sentinel;
    sentinel->right = sentinel;
    sentinel->parent = sentinel;
    sentinel->colour = RB_BLACK;
    sentinel->item = nullptr;
    handle->treeSentinel = sentinel;
    handle->firstNode = sentinel;
    handle->lastNode = nullptr;
    handle->insertAtIndex = nullptr;
    handle->insert = RBTreeInsert;
    handle->retrieveFromIndex = RBTreeRetrieveFromIndex;
    handle->retrieveFromEnd = RBTreeRetrieveFromEnd;
    handle->deleteAtIndex = nullptr;
    handle->deleteByData = RBTreeDelete;
    handle->push = nullptr;
    handle->pop = nullptr;
    handle->updateNode = RBTreeUpdateNode;
    return HALDEN_SUCCESS;
}

HaldenStatus RBTreeInsert(ContainerHandle_t* handle, void* item) {
    if (item == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    auto* z = static_cast<RBTreeNode*>(os_malloc(sizeof(RBTreeNode)));
    if (z == nullptr) {
        return HALDEN_NO_MEMORY;
    }
    // Stays the sentinel if the tree is empty, which gives the new root the parent that rotate and
    // the fix-ups expect.
    RBTreeNode* parent = nil(handle);
    RBTreeNode* x = root(handle);
    bool goesLeft = false;
    while (x != nil(handle)) {
        parent = x;
        // Equal items go to the right, after the stored items equal to them.
        goesLeft = handle->compare(item, x->item) < 0;
        x = goesLeft ? x->left : x->right;
    }
    z->item = item;
    z->parent = parent;
    z->left = nil(handle);
    z->right = nil(handle);
    // A red node leaves the number of black nodes on each path unchanged, so only a red parent
    // needs repair.
    z->colour = RB_RED;
    if (parent == nil(handle)) {
        setRoot(handle, z);
    } else if (goesLeft) {
        parent->left = z;
    } else {
        parent->right = z;
    }
    insertFixup(handle, z);
    return HALDEN_SUCCESS;
}

// Removes one item, the first equal one met on the way down from the root. A missing item gives
// HALDEN_FAILURE, where the lists give HALDEN_INVALID_ARGUMENT.
HaldenStatus RBTreeDelete(ContainerHandle_t* handle, void* item) {
    if (item == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    RBTreeNode* z = root(handle);
    while (z != nil(handle)) {
        const std::int32_t order = handle->compare(item, z->item);
        if (order == 0) {
            break;
        }
        z = order < 0 ? z->left : z->right;
    }
    if (z == nil(handle)) {
        return HALDEN_FAILURE;
    }
    // y is the node actually unlinked. It has at most one real child, because a z with two is
    // replaced by its successor, which has no left child.
    RBTreeNode* y = z;
    if (z->left != nil(handle) && z->right != nil(handle)) {
        y = z->right;  // in-order successor: the leftmost node of the right subtree
        while (y->left != nil(handle)) {
            y = y->left;
        }
    }
    RBTreeNode* x = y->left != nil(handle) ? y->left : y->right;
    // Written even when x is the sentinel, because deleteFixup starts its climb from this link.
    x->parent = y->parent;
    if (y->parent == nil(handle)) {
        setRoot(handle, x);
    } else if (y == y->parent->left) {
        y->parent->left = x;
    } else {
        y->parent->right = x;
    }
    if (y != z) {
        // Only the item moves: z keeps its links and colour, and the successor's node is freed in
        // its place.
        z->item = y->item;
    }
    // Removing a red node shortens no path's black count, so only a black one needs the fix-up.
    if (y->colour == RB_BLACK) {
        deleteFixup(handle, x);
    }
    os_free(y);
    return HALDEN_SUCCESS;
}

HaldenStatus RBTreeUpdateNode(ContainerHandle_t* handle, void* oldItem, void* newItem) {
    if (oldItem == nullptr || newItem == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    const HaldenStatus removed = RBTreeDelete(handle, oldItem);
    if (removed == HALDEN_SUCCESS) {
        // A new item that could not be placed is reported, not hidden behind the removal's success.
        const HaldenStatus inserted = RBTreeInsert(handle, newItem);
        if (inserted != HALDEN_SUCCESS) {
            return inserted;
        }
    }
    return removed;
}

HaldenStatus RBTreeRetrieveFromIndex(ContainerHandle_t* handle, void** item, std::int32_t index) {
    if (item == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // An empty tree and a negative index share one status here, unlike in the lists.
    if (root(handle) == nil(handle) || index < 0) {
        return HALDEN_INVALID_ARGUMENT;
    }
    return TreeItemAtIndex(root(handle), nil(handle), item, index);
}

HaldenStatus RBTreeRetrieveFromEnd(ContainerHandle_t* handle, void** item) {
    if (item == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    return TreeLastItem(root(handle), nil(handle), item);
}

void RBTreeFreeNodes(ContainerHandle_t* handle) {
    // The sentinel is null when RBTreeInit failed before making it, and InitContainer still calls
    // this to clean up.
    if (handle->treeSentinel == nullptr) {
        return;
    }
    // The nodes go first, since the walk needs the sentinel to recognise where branches end.
    TreeFreeSubtree(root(handle), nil(handle));
    os_free(handle->treeSentinel);
    handle->treeSentinel = nullptr;
    handle->firstNode = nullptr;
}
