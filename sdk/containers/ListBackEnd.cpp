// Plain and sorted doubly linked lists over caller-owned item pointers.

#include "sdk/containers/ContainerBackEnds.h"
#include "sdk/os/OsLayer.h"

namespace {

// Item pointers are kept in a doubly linked list whose ends are the handle's firstNode and
// lastNode, both null when the list is empty. An init function fills the handle's operation
// entries; plain and sorted lists share reading, deleting and popping and differ in how they add
// and replace items. Nodes enter through append or linkBefore and leave singly through
// unlinkAndFree, and these three keep the links and both ends in step. Nodes are allocated and
// freed here, while the items are never freed.
struct ListNode {
    void* item;
    ListNode* previous;
    ListNode* next;
};

ListNode* head(const ContainerHandle_t* handle) {
    return static_cast<ListNode*>(handle->firstNode);
}

ListNode* tail(const ContainerHandle_t* handle) {
    return static_cast<ListNode*>(handle->lastNode);
}

// No count is stored, so this walks the whole list each time.
std::int64_t countItems(const ContainerHandle_t* handle) {
    std::int64_t count = 0;
    for (ListNode* node = head(handle); node != nullptr; node = node->next) {
        ++count;
    }
    return count;
}

// Gives null when the index is at or past the end. A negative index would give the head, because
// the loop does not run, so callers refuse it first.
ListNode* nodeAt(const ContainerHandle_t* handle, std::int64_t index) {
    ListNode* node = head(handle);
    for (std::int64_t i = 0; node != nullptr && i < index; ++i) {
        node = node->next;
    }
    return node;
}

ListNode* newNode(void* item) {
    auto* node = static_cast<ListNode*>(os_malloc(sizeof(ListNode)));
    if (node != nullptr) {
        node->item = item;
        node->previous = nullptr;
        node->next = nullptr;
    }
    return node;
}

// On an empty list the node becomes both first and last.
void append(ContainerHandle_t* handle, ListNode* node) {
    node->previous = tail(handle);
    node->next = nullptr;
    if (tail(handle) != nullptr) {
        tail(handle)->next = node;
    } else {
        handle->firstNode = node;
    }
    handle->lastNode = node;
}

// `before` must be a node of this list, not null. lastNode needs no change, as the new node always
// has a follower.
void linkBefore(ContainerHandle_t* handle, ListNode* node, ListNode* before) {
    node->next = before;
    node->previous = before->previous;
    if (before->previous != nullptr) {
        before->previous->next = node;
    } else {
        handle->firstNode = node;
    }
    // Must come last: the steps above still need the old previous link to find the left neighbour.
    before->previous = node;
}

// A missing neighbour means the node was at that end, so the handle's end moves instead. Removing
// the only node sets both ends to null.
void unlinkAndFree(ContainerHandle_t* handle, ListNode* node) {
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        handle->firstNode = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    } else {
        handle->lastNode = node->previous;
    }
    os_free(node);
}

// Walks from the head even in a sorted list and stops at the first match. It calls compare
// unchecked, so callers must know it is set.
ListNode* firstEqual(const ContainerHandle_t* handle, const void* item) {
    for (ListNode* node = head(handle); node != nullptr; node = node->next) {
        if (handle->compare(item, node->item) == 0) {
            return node;
        }
    }
    return nullptr;
}

// Entries left null after this are the ones dispatch refuses, so an init function sets only what
// its kind supports.
void clearEntries(ContainerHandle_t* handle) {
    handle->firstNode = nullptr;
    handle->lastNode = nullptr;
    handle->insertAtIndex = nullptr;
    handle->insert = nullptr;
    handle->retrieveFromIndex = nullptr;
    handle->retrieveFromEnd = nullptr;
    handle->deleteAtIndex = nullptr;
    handle->deleteByData = nullptr;
    handle->push = nullptr;
    handle->pop = nullptr;
    handle->updateNode = nullptr;
}

}  // namespace

// With stored keys 1, 3, 3, 5, a new 3 gives index 1, ahead of its equals, and a 9 gives 4, the
// item count, which means appending. An empty list gives 0.
std::int32_t DefaultListPosition(ContainerHandle_t* handle, const void* item) {
    std::int32_t index = 0;
    for (ListNode* node = head(handle); node != nullptr; node = node->next, ++index) {
        if (handle->compare(item, node->item) <= 0) {
            return index;
        }
    }
    return index;
}

// A missing compare function is accepted here, because adding, reading and popping do not need
// one. ListDeleteByData and ListUpdateNode check for it themselves.
HaldenStatus LinkedListInit(ContainerHandle_t* handle) {
    if (handle == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    clearEntries(handle);
    handle->insertAtIndex = LinkedListInsertAtIndex;
    handle->insert = LinkedListPush;
    handle->retrieveFromIndex = ListRetrieveFromIndex;
    handle->retrieveFromEnd = ListRetrieveFromEnd;
    handle->deleteAtIndex = ListDeleteAtIndex;
    handle->deleteByData = ListDeleteByData;
    handle->push = LinkedListPush;
    handle->pop = ListPop;
    handle->updateNode = ListUpdateNode;
    return HALDEN_SUCCESS;
}

HaldenStatus SortedLinkedListInit(ContainerHandle_t* handle) {
    if (handle == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // InitContainer has already supplied the functions for the other key types and for the default
    // position, so only caller-supplied ones can be missing.
    if (handle->keyType == CONTAINER_KEY_CUSTOM && handle->compare == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    if (handle->customPosition == 1 && handle->position == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    clearEntries(handle);
    handle->insert = SortedLinkedListInsert;
    handle->retrieveFromIndex = ListRetrieveFromIndex;
    handle->retrieveFromEnd = ListRetrieveFromEnd;
    handle->deleteAtIndex = ListDeleteAtIndex;
    handle->deleteByData = ListDeleteByData;
    handle->push = SortedLinkedListPush;
    handle->pop = ListPop;
    handle->updateNode = SortedListUpdateNode;
    return HALDEN_SUCCESS;
}

// Accepts indexes from 0 to the item count. With three items, 0 puts the new one first, 3 appends
// it and 4 is refused.
HaldenStatus LinkedListInsertAtIndex(ContainerHandle_t* handle, void* item, std::int32_t index) {
    if (item == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    if (index < 0) {
        return HALDEN_INVALID_ARGUMENT;
    }
    if (head(handle) == nullptr && index != 0) {
        return HALDEN_INVALID_ARGUMENT;
    }
    const std::int64_t count = countItems(handle);
    if (index > count) {
        return HALDEN_INVALID_ARGUMENT;
    }
    // Allocated only after the index has been accepted, so no refusal has a node to free.
    ListNode* node = newNode(item);
    if (node == nullptr) {
        return HALDEN_NO_MEMORY;
    }
    if (index == count) {
        append(handle, node);
    } else {
        // The index is below the count here, so nodeAt cannot return the null that linkBefore does
        // not handle.
        linkBefore(handle, node, nodeAt(handle, index));
    }
    return HALDEN_SUCCESS;
}

HaldenStatus LinkedListPush(ContainerHandle_t* handle, void* item) {
    if (item == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    ListNode* node = newNode(item);
    if (node == nullptr) {
        return HALDEN_NO_MEMORY;
    }
    append(handle, node);
    return HALDEN_SUCCESS;
}

// An empty list answers HALDEN_NULL_OR_EMPTY, but an index past the end of a filled one answers
// HALDEN_FAILURE. ListDeleteAtIndex answers HALDEN_INVALID_ARGUMENT for the latter.
HaldenStatus ListRetrieveFromIndex(ContainerHandle_t* handle, void** item, std::int32_t index) {
    if (item == nullptr || head(handle) == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    if (index < 0) {
        return HALDEN_INVALID_ARGUMENT;
    }
    ListNode* node = nodeAt(handle, index);
    if (node == nullptr) {
        return HALDEN_FAILURE;
    }
    *item = node->item;
    return HALDEN_SUCCESS;
}

HaldenStatus ListRetrieveFromEnd(ContainerHandle_t* handle, void** item) {
    if (item == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    if (tail(handle) == nullptr) {
        return HALDEN_FAILURE;
    }
    *item = tail(handle)->item;
    return HALDEN_SUCCESS;
}

HaldenStatus ListDeleteAtIndex(ContainerHandle_t* handle, std::int32_t index) {
    if (head(handle) == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    if (index < 0) {
        return HALDEN_INVALID_ARGUMENT;
    }
    ListNode* node = nodeAt(handle, index);
    if (node == nullptr) {
        return HALDEN_INVALID_ARGUMENT;
    }
    unlinkAndFree(handle, node);
    return HALDEN_SUCCESS;
}

// Removes the first match only; further equal items stay.
HaldenStatus ListDeleteByData(ContainerHandle_t* handle, void* item) {
    if (item == nullptr || handle->compare == nullptr || head(handle) == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    ListNode* node = firstEqual(handle, item);
    if (node == nullptr) {
        return HALDEN_INVALID_ARGUMENT;
    }
    unlinkAndFree(handle, node);
    return HALDEN_SUCCESS;
}

HaldenStatus ListPop(ContainerHandle_t* handle, void** item) {
    if (item == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    ListNode* last = tail(handle);
    if (last == nullptr) {
        return HALDEN_FAILURE;
    }
    *item = last->item;
    // The item pointer is handed out before this call, since the node that holds it is freed here.
    unlinkAndFree(handle, last);
    return HALDEN_SUCCESS;
}

// Swaps the pointer in place, so the new item takes over the old one's position. This suits the
// plain list, which has no order to keep.
HaldenStatus ListUpdateNode(ContainerHandle_t* handle, void* oldItem, void* newItem) {
    if (oldItem == nullptr || newItem == nullptr || handle->compare == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    ListNode* node = firstEqual(handle, oldItem);
    if (node == nullptr) {
        return HALDEN_INVALID_ARGUMENT;
    }
    node->item = newItem;
    return HALDEN_SUCCESS;
}

HaldenStatus SortedLinkedListInsert(ContainerHandle_t* handle, void* item) {
    if (item == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    if (handle->position == nullptr) {
        return HALDEN_FAILURE;
    }
    // The position function runs before the items are counted, so the range check sees any change
    // it made to the list. An index out of range from a caller's function is refused there.
    return LinkedListInsertAtIndex(handle, item, handle->position(handle, item));
}

// Appends only when the order allows it. With 5 at the tail, 5 and 7 are accepted and 4 is
// refused. An equal item lands after its equals, whereas the default position puts it before them.
HaldenStatus SortedLinkedListPush(ContainerHandle_t* handle, void* item) {
    if (item == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    if (tail(handle) != nullptr && handle->compare(item, tail(handle)->item) < 0) {
        return HALDEN_INVALID_ARGUMENT;
    }
    ListNode* node = newNode(item);
    if (node == nullptr) {
        return HALDEN_NO_MEMORY;
    }
    append(handle, node);
    return HALDEN_SUCCESS;
}

// Removes and inserts again, because the new key may belong elsewhere. If the old item is not
// found, nothing is inserted and the removal's status is returned.
HaldenStatus SortedListUpdateNode(ContainerHandle_t* handle, void* oldItem, void* newItem) {
    if (oldItem == nullptr || newItem == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    const HaldenStatus removed = ListDeleteByData(handle, oldItem);
    if (removed == HALDEN_SUCCESS) {
        // A new item that could not be placed is reported, not hidden behind the removal's success.
        const HaldenStatus inserted = SortedLinkedListInsert(handle, newItem);
        if (inserted != HALDEN_SUCCESS) {
            return inserted;
        }
    }
    return removed;
}

void ListFreeNodes(ContainerHandle_t* handle) {
    ListNode* node = head(handle);
    while (node != nullptr) {
        // Read before the node is freed, as the link is gone with it.
        ListNode* next = node->next;
        os_free(node);
        node = next;
    }
    handle->firstNode = nullptr;
    handle->lastNode = nullptr;
}
