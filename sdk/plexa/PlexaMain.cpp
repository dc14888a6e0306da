// The lifecycle of the hardware access library: reference-counted per process, serialised across
// the threads of a process and across processes by the named mutex "PLEXALIB".
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/win/Win.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaForm.h"
#include "sdk/plexa/PlexaOs.h"
#include "sdk/plexa/PlexaTrace.h"

using namespace plexa::sdk;

namespace {

constexpr const char* kLifecycleMutexName = "PLEXALIB";
constexpr const char* kTracePackage = "Plexa";

// The process-wide state of the library, owned by the lifecycle pair. lifecycleLock serialises the
// threads of this process (the named mutex serialises the processes); both are held while the
// state changes.
std::mutex lifecycleLock;
vorn::win::HANDLE lifecycleMutex = nullptr;
uint32_t useCount = 0;
LibVersion libraryVersion{};

// Read by every operation on any thread, written only under lifecycleLock.
std::atomic<DebugHandle*> tracePackage{nullptr};

bool acquire(vorn::win::HANDLE mutex) {
    // An owner that died while holding the mutex hands it over; its state change never happened
    // or completed, since the use counts are written last.
    vorn::win::DWORD wait = vorn::win::WaitForSingleObject(mutex, vorn::win::INFINITE);
    return wait == vorn::win::WAIT_OBJECT_0 || wait == vorn::win::WAIT_ABANDONED;
}

void releaseTracePackage() {
    if (DebugHandle* handle = tracePackage.exchange(nullptr)) DebugReleasePackage(handle);
}

}  // namespace

namespace plexa::sdk {

DebugHandle* traceHandle() {
    return tracePackage.load(std::memory_order_acquire);
}
void setTraceHandle(DebugHandle* handle) {
    tracePackage.store(handle, std::memory_order_release);
}

}  // namespace plexa::sdk

uint32_t PlexaInitialize() {
    const char* name = "PlexaInitialize";
    std::lock_guard<std::mutex> lock(lifecycleLock);
    if (lifecycleMutex == nullptr) {
        lifecycleMutex = vorn::win::CreateMutexA(nullptr, vorn::win::FALSE, kLifecycleMutexName);
        if (lifecycleMutex == nullptr) return kFailure;
    }
    if (!acquire(lifecycleMutex)) return kFailure;
    // One registration per process while the library is open or after a failed start; a failed
    // start that is tried again does not register the package again.
    if (useCount == 0 && traceHandle() == nullptr) {
        DebugHandle* handle = nullptr;
        if (DebugRegisterPackage(kTracePackage, &handle) == kSuccess) setTraceHandle(handle);
    }
    PLEXA_TRACE(name, kEntry, "PlexaInitialize");
    uint32_t status = useCount == 0 ? OSPlexaInitialize() : kSuccess;
    libraryVersion = plexa::form::kLibraryVersion;
    if (status == kSuccess) ++useCount;
    vorn::win::ReleaseMutex(lifecycleMutex);
    PLEXA_TRACE(name, kExit, "PlexaInitialize %s", status == kSuccess ? "Success" : "Failure");
    return status;
}

uint32_t PlexaTerminate() {
    const char* name = "PlexaTerminate";
    PLEXA_TRACE(name, kEntry, "PlexaTerminate");
    std::lock_guard<std::mutex> lock(lifecycleLock);
    if (lifecycleMutex == nullptr) return kFailure;  // never initialised: nothing to balance
    if (!acquire(lifecycleMutex)) return kFailure;
    uint32_t status = kFailure;
    if (useCount > 0) {
        --useCount;
        status = useCount == 0 ? OSPlexaTerminate() : kSuccess;
        PLEXA_TRACE(name, kExit, "PlexaTerminate");
    }
    if (useCount == 0) releaseTracePackage();
    vorn::win::ReleaseMutex(lifecycleMutex);
    if (useCount == 0) {
        vorn::win::CloseHandle(lifecycleMutex);
        lifecycleMutex = nullptr;
    }
    return status;
}

uint32_t GetPlexaLibVersion(LibVersion* version) {
    const char* name = "GetPlexaLibVersion";
    PLEXA_TRACE(name, kEntry, "GetPlexaLibVersion");
    if (version == nullptr) return kNullPointer;
    {
        std::lock_guard<std::mutex> lock(lifecycleLock);
        std::memcpy(version, &libraryVersion, sizeof(LibVersion));
    }
    PLEXA_TRACE(name, kExit, "GetPlexaLibVersion");
    return kSuccess;
}
