#include "telemetry/common/HostBridgeLocks.h"

#include "platform/win/Handles.h"
#include "platform/win/NamedObjects.h"

namespace telemetry {

bool MailboxLock::lock() {
    local_.lock();
    // Opened for each transaction, so the mutex lives in the platform state folder of the moment
    // and vanishes with the last process that uses it.
    namespace win = vorn::win;
    win::HANDLE handle = win::CreateMutexA(nullptr, 0, name_);
    if (handle == nullptr) {
        // No named objects to be had: the threads of this process are still kept apart.
        named_ = nullptr;
        return true;
    }
    const win::DWORD result = win::WaitForSingleObject(handle, kPeerWaitMs);
    if (result != win::WAIT_OBJECT_0 && result != win::WAIT_ABANDONED) {
        win::CloseHandle(handle);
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
        win::CloseHandle(handle);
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
