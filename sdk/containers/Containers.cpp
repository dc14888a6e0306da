// Front end of the named containers: creation, the lock around each operation, and dispatch to
// the kind's back end.

#include "sdk/containers/Containers.h"

#include <atomic>
#include <cstring>

#include "sdk/containers/ContainerBackEnds.h"
#include "sdk/containers/ContainerLock.h"
#include "sdk/os/OsLayer.h"

namespace {

// Whether the library's version record was set: it is set at every container creation and
// copied out on request (zeros before the first creation).
std::atomic<bool> gContainerLibVersionSet{false};

// Also called when a back end's init has failed. The lists then find a null first node and the
// red-black tree a null sentinel, so nothing is freed twice.
void freeNodes(ContainerHandle_t* handle) {
    switch (handle->kind) {
        case CONTAINER_LIST:
        case CONTAINER_SORTED_LIST:
            ListFreeNodes(handle);
            break;
        case CONTAINER_RB_TREE:
            RBTreeFreeNodes(handle);
            break;
        case CONTAINER_AVL_TREE:
            AVLTreeFreeNodes(handle);
            break;
        default:
            break;
    }
}

// Runs one back-end call under the container's lock.
template <typename Entry, typename... Args>
HaldenStatus dispatch(ContainerHandle_t* handle, Entry ContainerHandle_t::*entry, Args... args) {
    if (handle == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    Entry function = handle->*entry;
    // A null entry marks an operation the kind does not offer, such as Push on a red-black tree.
    // It is refused before the lock is touched.
    if (function == nullptr) {
        return HALDEN_FAILURE;
    }
    if (!ContainerLockAcquire(handle->lock)) {
        return HALDEN_FAILURE;
    }
    // The status is held across the release, so a failing back end gives the lock back just as a
    // successful one does.
    const HaldenStatus status = function(handle, args...);
    ContainerLockRelease(handle->lock);
    return status;
}

}  // namespace

// Works in a fixed order: check the arguments, complete the parameters, build the handle, run the
// kind's init, open the lock. The caller's handle pointer is written last, so it is unchanged
// after any failure, while the parameters may already have received their default functions.
HaldenStatus InitContainer(ContainerParams* params, ContainerHandle_t** handle, std::uint8_t /*unused*/) {
    // Set ahead of the argument checks, so even a refused call makes the version available. The
    // flag only ever goes from false to true, so repeated calls do no harm.
    gContainerLibVersionSet.store(true, std::memory_order_relaxed);
    if (params == nullptr || handle == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // Kinds, key types and flags outside their ranges are refused before anything is changed.
    if (params->kind > CONTAINER_AVL_TREE || params->keyType > CONTAINER_KEY_CUSTOM ||
        params->customPosition > 1) {
        return HALDEN_INVALID_ARGUMENT;
    }
    // For key types 0 to 3 a compare function supplied by the caller is overwritten. Only the
    // custom type keeps it, and it may still be null here; the sorted list and the red-black tree
    // refuse that in their init.
    switch (params->keyType) {
        case CONTAINER_KEY_INT32:
            params->compare = CompareInt32Keys;
            break;
        case CONTAINER_KEY_CHAR:
            params->compare = CompareCharKeys;
            break;
        case CONTAINER_KEY_FLOAT:
            params->compare = CompareFloatKeys;
            break;
        case CONTAINER_KEY_STRING:
            params->compare = CompareStringKeys;
            break;
        default:
            break;  // the caller's compare function stays
    }
    if (params->customPosition == 0) {
        params->position = DefaultListPosition;
    }

    auto* created = static_cast<ContainerHandle_t*>(os_malloc(sizeof(ContainerHandle_t)));
    if (created == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // The failure paths below depend on this zeroing: until an init function has run, node
    // pointers and sentinel must read as null for freeNodes.
    osMemset(created, sizeof(*created), 0, sizeof(*created));
    char name[CONTAINER_NAME_SIZE];
    // The caller's field need not be terminated: copy at most 127 characters of it.
    std::memcpy(name, params->name, CONTAINER_NAME_SIZE);
    name[CONTAINER_NAME_SIZE - 1] = '\0';
    osStrncpy(created->name, name, CONTAINER_NAME_SIZE - 1);
    created->kind = params->kind;
    created->keyType = params->keyType;
    created->customPosition = params->customPosition;
    // Copied after the defaults were filled in above. The back ends receive only the handle, so
    // they see the functions finally chosen.
    created->compare = params->compare;
    created->position = params->position;

    HaldenStatus status = HALDEN_FAILURE;
    switch (created->kind) {
        case CONTAINER_LIST:
            status = LinkedListInit(created);
            break;
        case CONTAINER_SORTED_LIST:
            status = SortedLinkedListInit(created);
            break;
        case CONTAINER_RB_TREE:
            status = RBTreeInit(created);
            break;
        case CONTAINER_AVL_TREE:
            status = AVLTreeInit(created);
            break;
        default:
            break;
    }
    // The init's own status is not passed on: running out of memory for a tree's sentinel and a
    // missing compare function both reach the caller as HALDEN_FAILURE.
    if (status != HALDEN_SUCCESS) {
        freeNodes(created);
        os_free(created);
        return HALDEN_FAILURE;
    }
    // Opened last, so a failed init has no lock to close. If opening fails, the nodes go before
    // the handle, which holds the only pointers to them.
    created->lock = ContainerLockOpen(created->name);
    if (created->lock == nullptr) {
        freeNodes(created);
        os_free(created);
        return HALDEN_FAILURE;
    }
    *handle = created;
    return HALDEN_SUCCESS;
}

// Does not go through dispatch and takes no lock. The caller must make sure that no other thread
// is using the handle or waiting on its lock, and must not use the handle afterwards.
HaldenStatus UnInitContainer(ContainerHandle_t* handle) {
    if (handle == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // Nodes still linked are released as well; the items they point to stay with the caller.
    freeNodes(handle);
    ContainerLockClose(handle->lock);
    os_free(handle);
    return HALDEN_SUCCESS;
}

HaldenStatus Insert(ContainerHandle_t* handle, void* item) {
    return dispatch(handle, &ContainerHandle_t::insert, item);
}

// A sorted list and a red-black tree leave this entry null, since a freely chosen index could
// break their order; the call then returns HALDEN_FAILURE.
HaldenStatus InsertAtIndex(ContainerHandle_t* handle, void* item, std::int32_t index) {
    return dispatch(handle, &ContainerHandle_t::insertAtIndex, item, index);
}

HaldenStatus RetrieveFromIndex(ContainerHandle_t* handle, void** item, std::int32_t index) {
    return dispatch(handle, &ContainerHandle_t::retrieveFromIndex, item, index);
}

HaldenStatus RetrieveFromEnd(ContainerHandle_t* handle, void** item) {
    return dispatch(handle, &ContainerHandle_t::retrieveFromEnd, item);
}

HaldenStatus DeleteAtIndex(ContainerHandle_t* handle, std::int32_t index) {
    return dispatch(handle, &ContainerHandle_t::deleteAtIndex, index);
}

HaldenStatus DeleteByData(ContainerHandle_t* handle, void* item) {
    return dispatch(handle, &ContainerHandle_t::deleteByData, item);
}

HaldenStatus Push(ContainerHandle_t* handle, void* item) {
    return dispatch(handle, &ContainerHandle_t::push, item);
}

HaldenStatus Pop(ContainerHandle_t* handle, void** item) {
    return dispatch(handle, &ContainerHandle_t::pop, item);
}

// The sorted list and the red-black tree carry this out as a removal and an insertion. Both run
// under one hold of the lock, so other users of the lock do not meet the state in between.
HaldenStatus UpdateNode(ContainerHandle_t* handle, void* oldItem, void* newItem) {
    return dispatch(handle, &ContainerHandle_t::updateNode, oldItem, newItem);
}

HaldenStatus GetContainerLibVersion(LibVersion* destination) {
    if (destination == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    const LibVersion version =
        gContainerLibVersionSet.load(std::memory_order_relaxed) ? sdkCarriedLibVersion : LibVersion{};
    return osMemcpy(destination, sizeof(*destination), &version, sizeof(version));
}
