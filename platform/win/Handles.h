#pragma once
// Kernel-object handles of this process: one table, so CloseHandle and the waits work on every
// kind of object (named objects, processes, threads, devices added by other parts of platform/).

#include <memory>

#include "platform/win/WinTypes.h"

namespace vorn::win {

// An object a handle refers to. The object lives while a handle or an operation in progress
// holds it.
class HandleObject {
  public:
    virtual ~HandleObject() = default;
    // Waits up to `milliseconds` (INFINITE: no limit); answers a WAIT_ value and sets the last
    // error on WAIT_FAILED. Objects that cannot be waited on answer WAIT_FAILED with 6.
    virtual DWORD wait(DWORD milliseconds);
};

// Enters an object into the table and answers its new handle (never null or INVALID_HANDLE_VALUE).
HANDLE insertHandle(std::shared_ptr<HandleObject> object);
// The object of a handle; null for an unknown handle.
std::shared_ptr<HandleObject> lookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> lookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(lookupHandle(handle));
}

// Pseudo handles, as on Windows: they need no closing.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
bool isPseudoHandle(HANDLE handle);

BOOL CloseHandle(HANDLE handle);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Waits for one (bWaitAll FALSE) or all of up to 64 objects; polls in short steps for "all".
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

void Sleep(DWORD milliseconds);

}  // namespace vorn::win
