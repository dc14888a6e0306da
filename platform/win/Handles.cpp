/*
 * Keeps the process-wide handle table, the per-thread last error and the waits built on them.
 * insertHandle stores an object in a slot and encodes the slot as the handle; lookupHandle turns
 * it back into a shared reference, and CloseHandle empties the slot for reuse. Waits run on such
 * references without the table lock, so a handle may be closed meanwhile without destroying the
 * object under the wait.
 */
#include "platform/win/Handles.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win/TestRecording.h"

namespace vorn::win {

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// The handle table of this process: slot i holds the object of handle (i + 1) * 4.
std::mutex handleTableLock;  // guards handleTable and freeSlots
// A closed slot stays in the table as a null pointer; the table does not shrink.
std::vector<std::shared_ptr<HandleObject>> handleTable;
std::vector<std::size_t> freeSlots;

// The table's lock is held across fork(), so the child never inherits it taken.
struct ForkHandlers {
    ForkHandlers() {
        pthread_atfork([] { handleTableLock.lock(); }, [] { handleTableLock.unlock(); },
                       [] { handleTableLock.unlock(); });
    }
} forkHandlers;

// The caller must hold handleTableLock. With three slots, handles 4, 8 and 12 give slots 0, 1 and
// 2, while 0, 6 and 16 are refused, as are the pseudo handles, which are no multiples of 4. ok
// speaks for the range alone: the slot may still be empty.
std::size_t slotOf(HANDLE handle, bool& ok) {
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    ok = value != 0 && value % 4 == 0 && value / 4 <= handleTable.size();
    return ok ? value / 4 - 1 : 0;
}

}  // namespace

DWORD GetLastError() {
    return lastError;
}
void SetLastError(DWORD code) {
    lastError = code;
}

// Several errno values share one Windows code, so the mapping cannot be reversed; unlisted values
// become ERROR_INVALID_FUNCTION.
DWORD winErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOEXEC:
            return ERROR_BAD_EXE_FORMAT;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case EBUSY:
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        case ENOSPC:
        case EAGAIN:
            return ERROR_NO_SYSTEM_RESOURCES;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOSYS:
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

// The default for kinds without a wait of their own, such as FileDescriptorObject.
DWORD HandleObject::wait(DWORD) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

HANDLE insertHandle(std::shared_ptr<HandleObject> object) {
    std::lock_guard lock(handleTableLock);
    std::size_t slot;
    if (!freeSlots.empty()) {
        // The slot freed last is reused first: after handle 8 is closed, the next object gets 8
        // again. A stale copy of a closed handle can therefore come to name a different object.
        slot = freeSlots.back();
        freeSlots.pop_back();
        handleTable[slot] = std::move(object);
    } else {
        slot = handleTable.size();
        handleTable.push_back(std::move(object));
    }
    return reinterpret_cast<HANDLE>((slot + 1) * 4);
}

std::shared_ptr<HandleObject> lookupHandle(HANDLE handle) {
    std::lock_guard lock(handleTableLock);
    bool ok;
    std::size_t slot = slotOf(handle, ok);
    return ok ? handleTable[slot] : nullptr;
}

HANDLE GetCurrentProcess() {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}
HANDLE GetCurrentThread() {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));
}

bool isPseudoHandle(HANDLE handle) {
    return handle == GetCurrentProcess() || handle == GetCurrentThread();
}

BOOL CloseHandle(HANDLE handle) {
    if (isPseudoHandle(handle)) {
        return TRUE;
    }
    // A destructor may itself close handles, which would deadlock on this non-recursive lock.
    std::shared_ptr<HandleObject> released;  // destroyed outside the lock
    {
        std::lock_guard lock(handleTableLock);
        bool ok;
        std::size_t slot = slotOf(handle, ok);
        // An empty slot means the handle was closed before, so a second close fails unless the
        // slot has been reused.
        if (!ok || !handleTable[slot]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        released = std::move(handleTable[slot]);
        handleTable[slot].reset();
        freeSlots.push_back(slot);
    }
    released.reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto object = lookupHandle(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return object->wait(milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > 64 || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // All handles are resolved before the first wait, so one bad handle fails the call without
    // touching the other objects, and the references keep them alive throughout.
    std::vector<std::shared_ptr<HandleObject>> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto o = lookupHandle(handles[i]);
        if (!o) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(o));
    }
    // Polling keeps every object kind waitable through its own wait; the step bounds the latency.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Remembers which objects have answered, so that none is waited on again after success; a wait
    // may change the object's state.
    std::vector<bool> done(count, false);
    for (;;) {
        bool all = true;
        for (DWORD i = 0; i < count; ++i) {
            if (done[i]) {
                continue;
            }
            DWORD r = objects[i]->wait(0);
            if (r == WAIT_FAILED) {
                return WAIT_FAILED;
            }
            if (r == WAIT_TIMEOUT) {
                all = false;
                continue;
            }
            if (!waitAll) {
                // The index is added to the object's own answer: if the third handle is the first
                // found signalled, the result is its code plus 2. The scan runs in order, so the
                // lowest index wins within a pass.
                return r + i;
            }
            done[i] = true;
        }
        if (waitAll && all) {
            return WAIT_OBJECT_0;
        }
        // Checked after a full pass, so a timeout of 0 still tests the objects once. For INFINITE
        // the computed deadline is meaningless and is skipped.
        if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline) {
            return WAIT_TIMEOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Sleep(DWORD milliseconds) {
    // When the test clock takes the sleep, no real time is spent here.
    if (sleepOnTestClock(milliseconds)) {
        return;
    }
    // Zero gives up the rest of the time slice without sleeping.
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace vorn::win
