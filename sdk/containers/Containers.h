#pragma once
// Named containers: collections of caller-owned item pointers (plain list, sorted list,
// red-black tree, AVL tree) behind one procedural interface. Every operation runs under a
// system-wide mutex named after the container, so containers of the same name share one lock,
// also across processes.

#include <cstdint>

#include "sdk/status/HaldenStatus.h"

enum ContainerKind : std::uint32_t {
    CONTAINER_LIST = 0,
    CONTAINER_SORTED_LIST = 1,
    CONTAINER_RB_TREE = 2,
    CONTAINER_AVL_TREE = 3,
};

enum ContainerKeyType : std::uint32_t {
    CONTAINER_KEY_INT32 = 0,   // 32-bit signed integer at the start of each item
    CONTAINER_KEY_CHAR = 1,    // 8-bit signed character at the start of each item
    CONTAINER_KEY_FLOAT = 2,   // 32-bit float at the start of each item
    CONTAINER_KEY_STRING = 3,  // NUL-terminated text at the start of each item
    CONTAINER_KEY_CUSTOM = 4,  // the caller's compare function
};

inline constexpr std::uint32_t CONTAINER_NAME_SIZE = 128;

struct ContainerHandle_t;

// compare(caller's item, stored item): negative, 0 or positive as the caller's item sorts
// before, equal to or after the stored one.
using ContainerCompareFn = std::int32_t (*)(const void* callerItem, const void* storedItem);
// position(handle, item): the index at which a sorted list inserts the item. It runs while the
// container's lock is held; the lock is recursive, so it may call the container's operations.
using ContainerPositionFn = std::int32_t (*)(ContainerHandle_t* handle, const void* item);

struct ContainerParams {
    char name[CONTAINER_NAME_SIZE];
    std::uint32_t kind;
    std::uint32_t keyType;
    std::uint32_t customPosition;  // 1: use the caller's position function (sorted lists)
    ContainerCompareFn compare;
    ContainerPositionFn position;
};

// The back ends' operation entries.
using ContainerInsertAtIndexFn = HaldenStatus (*)(ContainerHandle_t*, void* item, std::int32_t index);
using ContainerInsertFn = HaldenStatus (*)(ContainerHandle_t*, void* item);
using ContainerRetrieveFromIndexFn = HaldenStatus (*)(ContainerHandle_t*, void** item, std::int32_t index);
using ContainerRetrieveFromEndFn = HaldenStatus (*)(ContainerHandle_t*, void** item);
using ContainerDeleteAtIndexFn = HaldenStatus (*)(ContainerHandle_t*, std::int32_t index);
using ContainerDeleteByDataFn = HaldenStatus (*)(ContainerHandle_t*, void* item);
using ContainerPushFn = HaldenStatus (*)(ContainerHandle_t*, void* item);
using ContainerPopFn = HaldenStatus (*)(ContainerHandle_t*, void** item);
using ContainerUpdateNodeFn = HaldenStatus (*)(ContainerHandle_t*, void* oldItem, void* newItem);

// Created by InitContainer and owned by the library until UnInitContainer; callers hold it as an
// opaque pointer.
struct ContainerHandle_t {
    char name[CONTAINER_NAME_SIZE];
    void* firstNode;  // list head or tree root
    void* lastNode;   // list tail
    std::uint32_t kind;
    std::uint32_t keyType;
    std::uint32_t customPosition;
    ContainerCompareFn compare;
    ContainerPositionFn position;
    ContainerInsertAtIndexFn insertAtIndex;
    ContainerInsertFn insert;
    ContainerRetrieveFromIndexFn retrieveFromIndex;
    ContainerRetrieveFromEndFn retrieveFromEnd;
    ContainerDeleteAtIndexFn deleteAtIndex;
    ContainerDeleteByDataFn deleteByData;
    ContainerPushFn push;
    ContainerPopFn pop;
    ContainerUpdateNodeFn updateNode;
    void* lock;          // the named system mutex
    void* treeSentinel;  // the red-black tree's own sentinel leaf
};

// Creates a container. The parameters themselves receive the compare function of key types 0 to 3
// and the default position function unless the custom-position flag is set. The last argument is
// not used.
HaldenStatus InitContainer(ContainerParams* params, ContainerHandle_t** handle, std::uint8_t unused);
// Releases the lock and the handle (and any node still linked; items stay with the caller).
HaldenStatus UnInitContainer(ContainerHandle_t* handle);

HaldenStatus Insert(ContainerHandle_t* handle, void* item);
HaldenStatus InsertAtIndex(ContainerHandle_t* handle, void* item, std::int32_t index);
HaldenStatus RetrieveFromIndex(ContainerHandle_t* handle, void** item, std::int32_t index);
HaldenStatus RetrieveFromEnd(ContainerHandle_t* handle, void** item);
HaldenStatus DeleteAtIndex(ContainerHandle_t* handle, std::int32_t index);
HaldenStatus DeleteByData(ContainerHandle_t* handle, void* item);
HaldenStatus Push(ContainerHandle_t* handle, void* item);
HaldenStatus Pop(ContainerHandle_t* handle, void** item);
HaldenStatus UpdateNode(ContainerHandle_t* handle, void* oldItem, void* newItem);

HaldenStatus GetContainerLibVersion(LibVersion* destination);
