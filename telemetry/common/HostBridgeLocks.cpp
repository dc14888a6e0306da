#include "telemetry/common/HostBridgeLocks.h"

#include <unistd.h>

#include "platform/win/Handles.h"
#include "platform/win/NamedObjects.h"

namespace telemetry {

MailboxLock::~MailboxLock() {
    // Closed at process end, so the mutex vanishes with the last process that uses it.
    if (open_ != nullptr && openedBy_ == ::getpid())
        vorn::win::CloseHandle(static_cast<vorn::win::HANDLE>(open_));
}

bool MailboxLock::lock() {
    local_.lock();
    namespace win = vorn::win;
    // Kept open across transactions, but always the mutex of the platform state folder of the
    // moment. A child made by fork() forgets its parent's handle without closing it (they share
    // the open file) and opens its own.
    if (open_ != nullptr &&
        (openedBy_ != ::getpid() || !win::IsNamedObjectCurrent(static_cast<win::HANDLE>(open_)))) {
        if (openedBy_ == ::getpid()) win::CloseHandle(static_cast<win::HANDLE>(open_));
        open_ = nullptr;
    }
    if (open_ == nullptr) {
        open_ = win::CreateMutexA(nullptr, 0, name_);
        if (open_ == nullptr) {
            // No named objects to be had: the threads of this process are still kept apart.
            named_ = nullptr;
            return true;
        }
        openedBy_ = ::getpid();
    }
    auto* handle = static_cast<win::HANDLE>(open_);
    const win::DWORD result = win::WaitForSingleObject(handle, kPeerWaitMs);
    if (result != win::WAIT_OBJECT_0 && result != win::WAIT_ABANDONED) {
        local_.unlock();
        return false;
    }
    named_ = handle;
    return true;
}

void MailboxLock::unlock() {
    namespace win = vorn::win;
    if (named_ != nullptr) {
        auto* handle = static_cast<win::HANDLE>(named_);
        named_ = nullptr;
        win::ReleaseMutex(handle);
    }
    local_.unlock();
}

MailboxLock& PcodeMailboxLock() {
    static MailboxLock lock("Global\\VornPcodeMailbox");
    return lock;
}

MailboxLock& SidebandLock() {
    static MailboxLock lock("Global\\VornSidebandMailbox");
    return lock;
}

}  // namespace telemetry
