// The containers' locks over the platform's named mutexes.

#include "sdk/containers/ContainerLock.h"

#include "platform/win/Win.h"

namespace win = vorn::win;

void* ContainerLockOpen(const char* name) {
    // An empty name makes a lock of this container alone.
    return win::CreateMutexA(nullptr, win::FALSE, (name != nullptr && *name != '\0') ? name : nullptr);
}

bool ContainerLockAcquire(void* lock) {
    // An abandoned mutex is ours all the same: its holder died, and the operations of a container
    // leave its nodes consistent in this process whatever another process was doing.
    const win::DWORD result = win::WaitForSingleObject(lock, win::INFINITE);
    return result == win::WAIT_OBJECT_0 || result == win::WAIT_ABANDONED;
}

void ContainerLockRelease(void* lock) {
    win::ReleaseMutex(lock);
}

void ContainerLockClose(void* lock) {
    if (lock != nullptr) {
        win::CloseHandle(lock);
    }
}
