// Red-black tree over caller-owned item pointers. Each tree has a sentinel leaf of its own: the
// deletion fix-up writes the sentinel's parent link, so a shared sentinel would let trees changed
// on different threads corrupt each other.

#include "sdk/containers/ContainerBackEnds.h"
#include "sdk/os/OsLayer.h"

namespace {

RBTreeNode* nil(const ContainerHandle_t* handle) {
    return static_cast<RBTreeNode*>(handle->treeSentinel);
}

RBTreeNode* root(const ContainerHandle_t* handle) {
    return static_cast<RBTreeNode*>(handle->firstNode);
}

void setRoot(ContainerHandle_t* handle, RBTreeNode* node) {
    handle->firstNode = node;
}

void rotateLeft(ContainerHandle_t* handle, RBTreeNode* x) {
    RBTreeNode* y = x->right;
    x->right = y->left;
    if (y->left != nil(handle)) {
        y->left->parent = x;
    }
    y->parent = x->parent;
    if (x->parent == nil(handle)) {
        setRoot(handle, y);
    } else if (x == x->parent->left) {
        x->parent->left = y;
    } else {
        x->parent->right = y;
    }
    y->left = x;
    x->parent = y;
}

void rotateRight(ContainerHandle_t* handle, RBTreeNode* x) {
    RBTreeNode* y = x->left;
    x->left = y->right;
    if (y->right != nil(handle)) {
        y->right->parent = x;
    }
    y->parent = x->parent;
    if (x->parent == nil(handle)) {
        setRoot(handle, y);
    } else if (x == x->parent->right) {
        x->parent->right = y;
    } else {
        x->parent->left = y;
    }
    y->right = x;
    x->parent = y;
}

void insertFixup(ContainerHandle_t* handle, RBTreeNode* z) {
    while (z->parent->colour == RB_RED) {
        RBTreeNode* grandparent = z->parent->parent;
        if (z->parent == grandparent->left) {
            RBTreeNode* uncle = grandparent->right;
            if (uncle->colour == RB_RED) {
                z->parent->colour = RB_BLACK;
                uncle->colour = RB_BLACK;
                grandparent->colour = RB_RED;
                z = grandparent;
            } else {
                if (z == z->parent->right) {
                    z = z->parent;
                    rotateLeft(handle, z);
                }
                z->parent->colour = RB_BLACK;
                z->parent->parent->colour = RB_RED;
                rotateRight(handle, z->parent->parent);
            }
        } else {
            RBTreeNode* uncle = grandparent->left;
            if (uncle->colour == RB_RED) {
                z->parent->colour = RB_BLACK;
                uncle->colour = RB_BLACK;
                grandparent->colour = RB_RED;
                z = grandparent;
            } else {
                if (z == z->parent->left) {
                    z = z->parent;
                    rotateRight(handle, z);
                }
                z->parent->colour = RB_BLACK;
                z->parent->parent->colour = RB_RED;
                rotateLeft(handle, z->parent->parent);
            }
        }
    }
    root(handle)->colour = RB_BLACK;
}

void deleteFixup(ContainerHandle_t* handle, RBTreeNode* x) {
    while (x != root(handle) && x->colour == RB_BLACK) {
        if (x == x->parent->left) {
            RBTreeNode* sibling = x->parent->right;
            if (sibling->colour == RB_RED) {
                sibling->colour = RB_BLACK;
                x->parent->colour = RB_RED;
                rotateLeft(handle, x->parent);
                sibling = x->parent->right;
            }
            if (sibling->left->colour == RB_BLACK && sibling->right->colour == RB_BLACK) {
                sibling->colour = RB_RED;
                x = x->parent;
            } else {
                if (sibling->right->colour == RB_BLACK) {
                    sibling->left->colour = RB_BLACK;
                    sibling->colour = RB_RED;
                    rotateRight(handle, sibling);
                    sibling = x->parent->right;
                }
                sibling->colour = x->parent->colour;
                x->parent->colour = RB_BLACK;
                sibling->right->colour = RB_BLACK;
                rotateLeft(handle, x->parent);
                x = root(handle);
            }
        } else {
            RBTreeNode* sibling = x->parent->left;
            if (sibling->colour == RB_RED) {
                sibling->colour = RB_BLACK;
                x->parent->colour = RB_RED;
                rotateRight(handle, x->parent);
                sibling = x->parent->left;
            }
            if (sibling->right->colour == RB_BLACK && sibling->left->colour == RB_BLACK) {
                sibling->colour = RB_RED;
                x = x->parent;
            } else {
                if (sibling->left->colour == RB_BLACK) {
                    sibling->right->colour = RB_BLACK;
                    sibling->colour = RB_RED;
                    rotateLeft(handle, sibling);
                    sibling = x->parent->left;
                }
                sibling->colour = x->parent->colour;
                x->parent->colour = RB_BLACK;
                sibling->left->colour = RB_BLACK;
                rotateRight(handle, x->parent);
                x = root(handle);
            }
        }
    }
    x->colour = RB_BLACK;
}

void freeSubtree(const ContainerHandle_t* handle, RBTreeNode* node) {
    // Iterative, so that no tree shape can exhaust the call stack.
    while (node != nil(handle)) {
        if (node->left != nil(handle)) {
            RBTreeNode* left = node->left;
            node->left = left->right;
            left->right = node;
            node = left;
        } else {
            RBTreeNode* right = node->right;
            os_free(node);
            node = right;
        }
    }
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
    RBTreeNode* y = z;
    if (z->left != nil(handle) && z->right != nil(handle)) {
        y = z->right;  // in-order successor: the leftmost node of the right subtree
        while (y->left != nil(handle)) {
            y = y->left;
        }
    }
    RBTreeNode* x = y->left != nil(handle) ? y->left : y->right;
    x->parent = y->parent;
    if (y->parent == nil(handle)) {
        setRoot(handle, x);
    } else if (y == y->parent->left) {
        y->parent->left = x;
    } else {
        y->parent->right = x;
    }
    if (y != z) {
        z->item = y->item;
    }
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
    if (root(handle) == nil(handle) || index < 0) {
        return HALDEN_INVALID_ARGUMENT;
    }
    RBTreeNode* stack[TREE_WALK_STACK_SLOTS];
    int top = 0;
    std::int32_t position = 0;
    RBTreeNode* node = root(handle);
    while (node != nil(handle) || top > 0) {
        while (node != nil(handle)) {
            if (top == TREE_WALK_STACK_SLOTS) {
                return HALDEN_FAILURE;
            }
            stack[top++] = node;
            node = node->left;
        }
        node = stack[--top];
        if (position == index) {
            *item = node->item;
            return HALDEN_SUCCESS;
        }
        ++position;
        node = node->right;
    }
    return HALDEN_INVALID_ARGUMENT;
}

HaldenStatus RBTreeRetrieveFromEnd(ContainerHandle_t* handle, void** item) {
    if (item == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    RBTreeNode* node = root(handle);
    if (node == nil(handle)) {
        return HALDEN_FAILURE;
    }
    while (node->right != nil(handle)) {
        node = node->right;
    }
    *item = node->item;
    return HALDEN_SUCCESS;
}

void RBTreeFreeNodes(ContainerHandle_t* handle) {
    if (handle->treeSentinel == nullptr) {
        return;
    }
    freeSubtree(handle, root(handle));
    os_free(handle->treeSentinel);
    handle->treeSentinel = nullptr;
    handle->firstNode = nullptr;
}
