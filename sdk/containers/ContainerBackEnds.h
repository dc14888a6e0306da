#pragma once
// The back ends of the named containers. Each runs with the container's lock already taken and
// a handle already checked by the front end; they are declared here for the front end and for
// tests of their own rules.

#include "sdk/containers/Containers.h"

// Built-in comparators of key types 0 to 3 (each answers exactly 1, 0 or -1).
std::int32_t CompareInt32Keys(const void* callerItem, const void* storedItem);
std::int32_t CompareCharKeys(const void* callerItem, const void* storedItem);
std::int32_t CompareFloatKeys(const void* callerItem, const void* storedItem);
std::int32_t CompareStringKeys(const void* callerItem, const void* storedItem);
// Sorted lists: the index of the first stored item the new item does not sort after.
std::int32_t DefaultListPosition(ContainerHandle_t* handle, const void* item);

// Plain and sorted lists.
HaldenStatus LinkedListInit(ContainerHandle_t* handle);
HaldenStatus SortedLinkedListInit(ContainerHandle_t* handle);
HaldenStatus LinkedListInsertAtIndex(ContainerHandle_t* handle, void* item, std::int32_t index);
HaldenStatus LinkedListPush(ContainerHandle_t* handle, void* item);
HaldenStatus ListRetrieveFromIndex(ContainerHandle_t* handle, void** item, std::int32_t index);
HaldenStatus ListRetrieveFromEnd(ContainerHandle_t* handle, void** item);
HaldenStatus ListDeleteAtIndex(ContainerHandle_t* handle, std::int32_t index);
HaldenStatus ListDeleteByData(ContainerHandle_t* handle, void* item);
HaldenStatus ListPop(ContainerHandle_t* handle, void** item);
HaldenStatus ListUpdateNode(ContainerHandle_t* handle, void* oldItem, void* newItem);
HaldenStatus SortedLinkedListInsert(ContainerHandle_t* handle, void* item);
HaldenStatus SortedLinkedListPush(ContainerHandle_t* handle, void* item);
HaldenStatus SortedListUpdateNode(ContainerHandle_t* handle, void* oldItem, void* newItem);
void ListFreeNodes(ContainerHandle_t* handle);

// Red-black tree.
HaldenStatus RBTreeInit(ContainerHandle_t* handle);
HaldenStatus RBTreeInsert(ContainerHandle_t* handle, void* item);
HaldenStatus RBTreeDelete(ContainerHandle_t* handle, void* item);
HaldenStatus RBTreeUpdateNode(ContainerHandle_t* handle, void* oldItem, void* newItem);
HaldenStatus RBTreeRetrieveFromIndex(ContainerHandle_t* handle, void** item, std::int32_t index);
HaldenStatus RBTreeRetrieveFromEnd(ContainerHandle_t* handle, void** item);
void RBTreeFreeNodes(ContainerHandle_t* handle);

// AVL tree.
HaldenStatus AVLTreeInit(ContainerHandle_t* handle);
HaldenStatus AVLTreeInsert(ContainerHandle_t* handle, void* item);
HaldenStatus AVLTreeDelete(ContainerHandle_t* handle, void* item);
HaldenStatus AVLTreeUpdateNode(ContainerHandle_t* handle, void* oldItem, void* newItem);
HaldenStatus AVLTreeRetrieveFromIndex(ContainerHandle_t* handle, void** item, std::int32_t index);
HaldenStatus AVLTreeRetrieveFromEnd(ContainerHandle_t* handle, void** item);
void AVLTreeFreeNodes(ContainerHandle_t* handle);

// Tree nodes as the back ends keep them, for tests that check the shape of a tree.
struct RBTreeNode {
    RBTreeNode* left;
    RBTreeNode* right;
    RBTreeNode* parent;
    std::int32_t colour;  // 1 red, 0 black
    void* item;
};
inline constexpr std::int32_t RB_RED = 1;
inline constexpr std::int32_t RB_BLACK = 0;

struct AVLTreeNode {
    std::int32_t height;  // a leaf has height 1, an absent child counts 0
    AVLTreeNode* left;
    AVLTreeNode* right;
    void* item;
};

// Depth of the explicit stack of the walks by index: the deepest tree that can be read by index.
inline constexpr int TREE_WALK_STACK_SLOTS = 99;
