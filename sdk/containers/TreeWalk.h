#pragma once
// Walks the tree back ends share. `leaf` is what ends a branch: the tree's own sentinel for the
// red-black tree, null for the AVL tree.

#include "sdk/containers/ContainerBackEnds.h"
#include "sdk/os/OsLayer.h"

// The item at `index` in sorted order, by an explicit stack so that no tree shape can exhaust
// the call stack; a tree deeper than the stack answers HALDEN_FAILURE.
template <class Node>
HaldenStatus TreeItemAtIndex(Node* root, const Node* leaf, void** item, std::int32_t index) {
    Node* stack[TREE_WALK_STACK_SLOTS];
    int top = 0;
    std::int32_t position = 0;
    Node* node = root;
    while (node != leaf || top > 0) {
        while (node != leaf) {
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

// The last item in sorted order; an empty tree answers HALDEN_FAILURE.
template <class Node>
HaldenStatus TreeLastItem(Node* root, const Node* leaf, void** item) {
    Node* node = root;
    if (node == leaf) {
        return HALDEN_FAILURE;
    }
    while (node->right != leaf) {
        node = node->right;
    }
    *item = node->item;
    return HALDEN_SUCCESS;
}

// Frees every node below and with `node`, iteratively: each left child is rotated up until the
// node has none, then the node goes.
template <class Node>
void TreeFreeSubtree(Node* node, const Node* leaf) {
    while (node != leaf) {
        if (node->left != leaf) {
            Node* left = node->left;
            node->left = left->right;
            left->right = node;
            node = left;
        } else {
            Node* right = node->right;
            os_free(node);
            node = right;
        }
    }
}
