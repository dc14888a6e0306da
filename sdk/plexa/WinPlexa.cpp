// The driver Plexadrv as a service, and the device handle every request travels through.
// The first user on the machine registers and starts the service, the last one stops and deletes
// it; a service that starts with the system is never touched. Who is a user is kept machine-wide
// in the shared block "Global\PLEXALINKSharedMemory".
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/deviceio/DeviceIo.h"
#include "platform/win/FirmwareTables.h"
#include "platform/win/Handles.h"
#include "platform/win/NamedObjects.h"
#include "platform/win/Paths.h"
#include "platform/win/Registry.h"
#include "platform/win/ServiceManager.h"
#include "platform/win/SystemInfo.h"
#include "sdk/plexa/PlexaDevice.h"
#include "sdk/plexa/PlexaForm.h"
#include "sdk/plexa/PlexaOs.h"
#include "sdk/plexa/PlexaTrace.h"

using namespace plexa::sdk;
namespace win = vorn::win;

namespace {

// Load order group handed to CreateServiceA in RegisterDriver. The service is registered there as
// demand-start, so it is StartDriver that actually brings the driver up.
constexpr const char* kDriverLoadOrderGroup = "Extended Base";
constexpr win::DWORD kSdevTableId = 0x56454453;  // "SDEV", first character in the lowest byte

// Every process that holds the device open also holds one of these named marks, so the users of
// the library can be counted even after one of them was killed: a dead holder's mark vanishes with
// its handles, while a plain counter would keep its increment for ever.
constexpr uint32_t kUserSlots = 256;
constexpr const char* kUserSlotPrefix = "Global\\PLEXALINKUser.";

// StopDriver's wait for a stop-pending service.
constexpr uint64_t kStopTimeoutMs = 30000;
// Lower and upper bound of one sleep between two status queries; the service's own wait hint
// decides where in this range the sleep falls.
constexpr win::DWORD kStopPollMinMs = 1000;
constexpr win::DWORD kStopPollMaxMs = 10000;

// Layout of the shared block as each process maps it. A change of size or field order would make
// processes with different builds of the library misread each other's count, which is what the
// assertion below guards.
struct SharedBlock {
    int32_t ReferenceCount;
};
static_assert(sizeof(SharedBlock) == 4);

// The state of the layer. OSPlexaInitialize and OSPlexaTerminate change it only while the library's
// lifecycle locks are held; requests on any thread read the device handle and the two flags.
std::atomic<win::HANDLE> plexaDeviceHandle{nullptr};  // null or INVALID_HANDLE_VALUE: not open
// Kept open between calls on purpose: RegisterDriver leaves it for StartDriver, and StopDriver
// leaves it for RemoveDriver, which closes it at the end.
win::SC_HANDLE scManagerHandle = nullptr;
// Filled by setServiceName. StartDriver uses it without filling it, so checkDriverAutoLoaded,
// RegisterDriver or StopDriver has to run first.
char driverServiceName[64] = "";
// Set by RegisterDriver from the registry or the default path, and read by lockInstallFile; empty
// until a registration was attempted in this process.
char driverFilePath[plexa::kDriverPathSize] = "";
// Non-null only in a process whose own StartServiceA call succeeded; a process that found the
// service running holds no lock.
OsFile* installFileLock = nullptr;
win::HANDLE sharedMemoryMapping = nullptr;
SharedBlock* SharedMemory = nullptr;
// This process's mark. It has to be closed before users are counted on the way out, or the process
// would count itself.
win::HANDLE userSlot = nullptr;
// Set when the service is configured to start with the system. It keeps OSPlexaTerminate and
// releaseServiceOfNoUser from stopping or deleting the service.
bool driverAutoLoaded = false;
std::atomic<uint8_t> hyperVEnabledFlag{0};
std::atomic<uint8_t> sdevTablePresentFlag{0};

// Both values have to be tested: CreateFileA reports failure with INVALID_HANDLE_VALUE, while a
// handle that was never opened or has been closed is null here.
bool validHandle(win::HANDLE handle) {
    return handle != nullptr && handle != win::INVALID_HANDLE_VALUE;
}

// Carries no state of its own. The handle is loaded anew for each request, so a reference to this
// object stays usable across a terminate and a later initialize.
class OpenedDevice final : public plexa::DeviceIo {
  public:
    // Sends one synchronous request to the driver. With no open device it fails with
    // ERROR_INVALID_HANDLE as last error, so callers see the same kind of failure as from a
    // refused call, and bytesReturned is left as it was.
    bool control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                 uint32_t* bytesReturned) override {
        // The acquire load pairs with the release store in OSPlexaInitialize.
        win::HANDLE device = plexaDeviceHandle.load(std::memory_order_acquire);
        if (!validHandle(device)) {
            win::SetLastError(win::ERROR_INVALID_HANDLE);
            return false;
        }
        // DeviceIoControl needs a place for the byte count when no OVERLAPPED structure is passed,
        // so a local takes it and the caller's pointer may be null.
        win::DWORD returned = 0;
        // The const_cast only satisfies the signature of DeviceIoControl, whose input buffer
        // parameter is not const.
        bool ok = win::DeviceIoControl(device, code, const_cast<void*>(in), inLength, out, outLength,
                                       &returned, nullptr) != win::FALSE;
        if (bytesReturned != nullptr) *bytesReturned = returned;
        return ok;
    }
};

std::string userSlotName(uint32_t slot) {
    return kUserSlotPrefix + std::to_string(slot);
}

// The number of processes whose mark exists, that is, which hold the library open.
int32_t liveUsers() {
    int32_t users = 0;
    for (uint32_t slot = 0; slot < kUserSlots; ++slot) {
        // Opening, unlike creating, never brings a mark into being, so counting cannot invent a
        // user. The handle is closed at once, because a mark exists as long as anyone holds a
        // handle to it.
        win::HANDLE mark = win::OpenFileMappingA(win::FILE_MAP_READ, win::FALSE, userSlotName(slot).c_str());
        if (mark != nullptr) {
            ++users;
            win::CloseHandle(mark);
        }
    }
    return users;
}

// Whether any process holds the library open; the first one found is enough.
bool anyLiveUser() {
    for (uint32_t slot = 0; slot < kUserSlots; ++slot) {
        win::HANDLE mark = win::OpenFileMappingA(win::FILE_MAP_READ, win::FALSE, userSlotName(slot).c_str());
        if (mark != nullptr) {
            win::CloseHandle(mark);
            return true;
        }
    }
    return false;
}

// Takes the first free slot by trying to create its mark, which makes test and claim one atomic
// step: of two processes racing for slot 0, one creates it and the other moves on to slot 1.
// Returns false when no slot of the 256 could be taken.
bool claimUserSlot() {
    for (uint32_t slot = 0; slot < kUserSlots; ++slot) {
        win::HANDLE mark = win::CreateFileMappingA(win::INVALID_HANDLE_VALUE, nullptr, win::PAGE_READWRITE, 0,
                                                   sizeof(uint32_t), userSlotName(slot).c_str());
        // A slot whose mark cannot be created is passed over like an occupied one.
        if (mark == nullptr) continue;
        // CreateFileMappingA also succeeds when the name exists and then returns a handle to the
        // existing object; only the last error tells the two cases apart, so it has to be read
        // before any other call.
        if (win::GetLastError() != win::ERROR_ALREADY_EXISTS) {
            userSlot = mark;
            return true;
        }
        // This handle refers to another process's mark. Keeping it would hold that slot occupied
        // after its owner had gone.
        win::CloseHandle(mark);
    }
    return false;
}

// Closing the only handle makes the mark vanish. A second call does nothing, since the handle is
// cleared.
void releaseUserSlot() {
    if (userSlot != nullptr) win::CloseHandle(userSlot);
    userSlot = nullptr;
}

// Brings ReferenceCount to the number of live users: the plain increment or decrement of a
// process that counts itself in or out, and the decrement of every user that died meanwhile.
int32_t reconcileReferenceCount() {
    // The count is derived from the marks and not adjusted by one: if it says 3, one user was
    // killed and another leaves, a decrement would give 2, while counting gives the true 1.
    // SharedMemory must be mapped, as there is no null test here.
    SharedMemory->ReferenceCount = liveUsers();
    return SharedMemory->ReferenceCount;
}

// Copes with a half-finished set-up, such as a mapping without a view, and with being called
// twice. When the last process lets go of the block, Windows discards it, and the next one to
// create it starts from zeroed memory.
void closeSharedMemory() {
    if (SharedMemory != nullptr) win::UnmapViewOfFile(SharedMemory);
    SharedMemory = nullptr;
    if (sharedMemoryMapping != nullptr) win::CloseHandle(sharedMemoryMapping);
    sharedMemoryMapping = nullptr;
}

// The exchange publishes null before the handle is closed, so requests that start afterwards are
// turned away in control(), and a second call finds nothing left to close.
void closeDevice() {
    win::HANDLE device = plexaDeviceHandle.exchange(nullptr);
    if (validHandle(device)) win::CloseHandle(device);
}

void closeScManager() {
    if (scManagerHandle != nullptr) win::CloseServiceHandle(scManagerHandle);
    scManagerHandle = nullptr;
}

// A name longer than 63 characters would be cut, never overrun the buffer.
void setServiceName() {
    std::snprintf(driverServiceName, sizeof driverServiceName, "%s", plexa::kDriverServiceName);
}

}  // namespace

namespace plexa {

// The function-local static is built on first use, thread-safely, so it does not depend on the
// initialization order of other globals.
DeviceIo& openedDevice() {
    static OpenedDevice device;
    return device;
}

// Reports what the last successful probePlatform stored; false before that.
bool hyperVEnabled() {
    return hyperVEnabledFlag.load(std::memory_order_acquire) != 0;
}
bool sdevTablePresent() {
    return sdevTablePresentFlag.load(std::memory_order_acquire) != 0;
}

// Fills the two platform flags. A failure of the Hyper-V query is passed on unchanged and leaves
// both flags as they were; OSPlexaInitialize then undoes the whole opening.
uint32_t probePlatform() {
    uint8_t hyperV = 0;
    uint32_t status = getHyperVStatus(&hyperV);
    if (status != kSuccess) return status;
    hyperVEnabledFlag.store(hyperV, std::memory_order_release);
    if (!plexa::form::kChecksSdevTable) return kSuccess;  // the flag stays 0
    PLEXA_TRACE("OSPlexaInitialize", kInfo, "\nHyperV is enabled %u", unsigned{hyperV});
    uint8_t sdev = 0;
    // The result can be ignored: the only failure is a null pointer, which cannot occur here.
    SDEVACPITableCheck(&sdev);
    sdevTablePresentFlag.store(sdev, std::memory_order_release);
    PLEXA_TRACE("OSPlexaInitialize", kInfo, "\nSDEVACPITableChecked\n ");
    return kSuccess;
}

// The count as last written by some process, not a fresh count of the marks; -1 while this process
// has no block mapped, which keeps "unknown" apart from 0 users.
int32_t sharedReferenceCount() {
    return SharedMemory != nullptr ? SharedMemory->ReferenceCount : -1;
}

}  // namespace plexa

namespace {

// A start that fails once the driver service may be running: when no process holds the library,
// nobody would ever stop the service, so it is stopped and removed as its last user would.
void releaseServiceOfNoUser(const char* name) {
    // This process must not hold a mark of its own when it gets here, or anyLiveUser would find it
    // and the service would stay. One caller has not claimed a slot yet, the other has just
    // released it.
    if (driverAutoLoaded || anyLiveUser()) return;
    PLEXA_TRACE(name, kInfo, "Removing the driver if driver is not auto loaded");
    // Removal is tried only after a successful stop. Failures are traced and not returned, since
    // the caller already has an error of its own to report.
    if (StopDriver() == 0) {
        PLEXA_TRACE(name, kError, "OSPlexaInitialize: StopDriver failed");
    } else if (RemoveDriver() == 0) {
        PLEXA_TRACE(name, kError, "OSPlexaInitialize: RemoveDriver failed");
    }
}

}  // namespace

// Opens the block, makes sure the service runs, opens the device, claims a mark and probes the
// platform, in that order. Steps already taken are undone in the failure branches. Repeated calls
// do not nest: after three successful calls one OSPlexaTerminate closes the device, and a second
// one returns kInvalid.
uint32_t OSPlexaInitialize() {
    const char* name = "OSPlexaInitialize";
    if (validHandle(plexaDeviceHandle.load())) {
        // This process is counted already; it is counted once however often it asks.
        PLEXA_TRACE(name, kInfo, "OSPlexaInitialize: Plexa already open");
        return kSuccess;
    }
    // Default security: the count is the machine's administrators' alone, never open to every
    // account, since whoever may write it decides when the driver is removed.
    sharedMemoryMapping = win::CreateFileMappingA(win::INVALID_HANDLE_VALUE, nullptr, win::PAGE_READWRITE, 0,
                                                  sizeof(SharedBlock), plexa::kSharedMemoryName);
    if (sharedMemoryMapping == nullptr) {
        PLEXA_TRACE(name, kError, "OSPlexaInitialize: CreateFileMapping failed %u\n",
                    unsigned{win::GetLastError()});
        return kFailure;
    }
    // The view is what the count is read and written through; the mapping handle is kept beside it
    // so that closeSharedMemory can release both.
    SharedMemory = static_cast<SharedBlock*>(
        win::MapViewOfFile(sharedMemoryMapping, win::FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SharedBlock)));
    if (SharedMemory == nullptr) {
        PLEXA_TRACE(name, kError, "OSPlexaInitialize: MapViewOfFile failed %u\n",
                    unsigned{win::GetLastError()});
        closeSharedMemory();
        return kFailure;
    }
    // Every failure from here on leaves nothing behind: no count, no view, no device.
    if (checkDriverAutoLoaded() == 1) {
        PLEXA_TRACE(name, kInfo, "Driver is auto loaded");
        driverAutoLoaded = true;
    } else {
        PLEXA_TRACE(name, kInfo, "OSPlexaInitialize: Driver is not auto loaded");
        // No live user: users that died are counted out, and this process is the machine's first.
        if (!anyLiveUser()) {
            SharedMemory->ReferenceCount = 0;
            if (RegisterDriver() == 0) {
                PLEXA_TRACE(name, kError, "OSPlexaInitialize: RegisterDriver failed");
                closeSharedMemory();
                return kFailure;
            }
            if (StartDriver() == 0) {
                PLEXA_TRACE(name, kError, "OSPlexaInitialize: StartDriver failed");
                closeSharedMemory();
                return kFailure;
            }
        }
    }
    // The device path can be opened only once the driver is running, hence after the start above.
    // A process that found live users skips the start and relies on the service they keep running.
    win::HANDLE device = win::CreateFileA(plexa::kDriverDevicePath, win::GENERIC_READ | win::GENERIC_WRITE, 0,
                                          nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!validHandle(device)) {
        // The last error is tested before the first trace call, which could overwrite it.
        if (win::GetLastError() == win::ERROR_ACCESS_DISABLED_BY_POLICY)
            PLEXA_TRACE(name, kError, "Driver does not support non-quorl platforms");
        PLEXA_TRACE(name, kError, "OSPlexaInitialize: Error opening Plexa");
        releaseServiceOfNoUser(name);
        closeSharedMemory();
        return kFailure;
    }
    // Claimed only after the device is open, so the failures above have no mark to give back.
    if (!claimUserSlot()) {
        PLEXA_TRACE(name, kError, "OSPlexaInitialize: too many users of Plexa");
        // The handle is still local at this point; closeDevice would not find it, as it closes
        // only what has been stored in plexaDeviceHandle.
        win::CloseHandle(device);
        closeSharedMemory();
        return kFailure;
    }
    // From this store on, control() passes requests to the driver. It comes before probePlatform
    // so that the device is already available during the probe.
    plexaDeviceHandle.store(device, std::memory_order_release);
    PLEXA_TRACE(name, kInfo, "OSPlexaInitialize: Plexa Already open");
    int32_t count = reconcileReferenceCount();
    PLEXA_TRACE(name, kInfo, "\n SharedMemory->ReferenceCount = %d", static_cast<int>(count));
    uint32_t status = plexa::probePlatform();
    if (status != kSuccess) {
        // A processor the driver does not serve: count this process out again and close the device,
        // so the next attempt starts clean; a service that no process uses is removed.
        releaseUserSlot();
        // Must follow the release of the mark: with this process as the sole user the count goes
        // from 1 to 0, whereas counting first would leave 1 behind.
        reconcileReferenceCount();
        // The device is closed before the service may be stopped, because a kernel driver does not
        // finish unloading while handles to its device are open.
        closeDevice();
        releaseServiceOfNoUser(name);
        closeSharedMemory();
        return status;
    }
    return kSuccess;
}

// Counts this process out and, as the last user of a service that is not auto-started, stops and
// deletes it. Even when that fails and kFailure is returned, the device, the mark and the block
// have been released, so a repeated call answers kInvalid.
uint32_t OSPlexaTerminate() {
    const char* name = "OSPlexaTerminate";
    if (!validHandle(plexaDeviceHandle.load())) {
        PLEXA_TRACE(name, kError, "OSPlexaTerminate: Plexa not initialized");
        return kInvalid;
    }
    closeDevice();
    if (SharedMemory == nullptr) {
        releaseUserSlot();
        return kSuccess;
    }
    releaseUserSlot();
    // The mark is gone by now, so the result is the number of other users: with two processes open
    // the first to leave gets 1 and keeps the service, the second gets 0 and removes it.
    int32_t count = reconcileReferenceCount();
    PLEXA_TRACE(name, kInfo, "\n SharedMemory->ReferenceCount = %d", static_cast<int>(count));
    uint32_t status = kSuccess;
    if (count == 0 && !driverAutoLoaded) {
        PLEXA_TRACE(name, kInfo, "Removing the driver if driver is not auto loaded");
        if (StopDriver() == 0) {
            PLEXA_TRACE(name, kError, "OSPlexaTerminate: StopDriver failed");
            status = kFailure;
        } else if (RemoveDriver() == 0) {
            PLEXA_TRACE(name, kError, "OSPlexaTerminate: RemoveDriver failed");
            status = kFailure;
        }
    }
    closeSharedMemory();
    return status;
}

// Returns 1 only if the service exists and its start type is boot, system or auto. Failures along
// the way give 0 as well, so a start type that cannot be read is treated like a service that is
// managed here. One registered by RegisterDriver is demand-start and gives 0.
uint32_t checkDriverAutoLoaded() {
    const char* name = "checkDriverAutoLoaded";
    // Connecting and reading the configuration need fewer rights than registering, so no more than
    // those are asked for.
    win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        PLEXA_TRACE(name, kError, "checkDriverAutoLoaded: OpenSCManager failed %u\n",
                    unsigned{win::GetLastError()});
        return 0;
    }
    setServiceName();
    win::SC_HANDLE service = win::OpenServiceA(manager, driverServiceName, win::SERVICE_QUERY_CONFIG);
    if (service == nullptr) {
        PLEXA_TRACE(name, kInfo, "checkDriverAutoLoaded: OpenService failed %u\n",
                    unsigned{win::GetLastError()});
        win::CloseServiceHandle(manager);
        return 0;
    }
    uint32_t result = 0;
    win::DWORD needed = 0;
    // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
    // leaving the required size in needed. The size varies because the strings the structure
    // points to are stored behind it in the same buffer.
    if (win::QueryServiceConfigA(service, nullptr, 0, &needed) == win::FALSE &&
        win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) {
        PLEXA_TRACE(name, kError, "checkDriverAutoLoaded:QueryServiceConfig failed %u\n",
                    unsigned{win::GetLastError()});
    } else if (auto* config =
                   static_cast<win::QUERY_SERVICE_CONFIGA*>(os_malloc(std::max<win::DWORD>(needed, 1)));
               config == nullptr) {
        PLEXA_TRACE(name, kError, "checkDriverAutoLoaded: No memory %u\n", unsigned{win::GetLastError()});
    } else {
        if (win::QueryServiceConfigA(service, config, needed, &needed) == win::FALSE) {
            PLEXA_TRACE(name, kError, "checkDriverAutoLoaded: QueryServiceConfig failed %u\n",
                        unsigned{win::GetLastError()});
        } else if (config->dwStartType == win::SERVICE_BOOT_START ||
                   config->dwStartType == win::SERVICE_SYSTEM_START ||
                   config->dwStartType == win::SERVICE_AUTO_START) {
            PLEXA_TRACE(name, kInfo, "The driver is autoloaded");
            result = 1;
        }
        // Reached whether or not the second query succeeded, so the buffer is released on both
        // paths.
        os_free(config);
    }
    win::CloseServiceHandle(service);
    win::CloseServiceHandle(manager);
    return result;
}

// Creates the service entry without starting it. Returns 1 also when the entry exists already; its
// stored configuration then stays as it is, including a driver path that may be outdated, which
// StartDriver deals with.
uint32_t RegisterDriver() {
    const char* name = "RegisterDriver";
    setServiceName();
    // Drops a handle left from an earlier call, which would otherwise leak when the next line
    // overwrites it.
    closeScManager();
    scManagerHandle = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    if (scManagerHandle == nullptr) {
        PLEXA_TRACE(name, kError, "RegisterDriver: OpenSCManager failed %u\n", unsigned{win::GetLastError()});
        return 0;
    }
    // An absent or unreadable registry value is no error for the caller: the default path takes
    // its place.
    if (getPlexainstallPath(driverFilePath) != kSuccess)
        std::snprintf(driverFilePath, sizeof driverFilePath, "%s", plexa::kDefaultDriverPath);
    PLEXA_TRACE(name, kInfo, "RegisterDriver: DriverPath : %s", driverFilePath);
    win::SC_HANDLE service =
        win::CreateServiceA(scManagerHandle, driverServiceName, driverServiceName, win::SERVICE_ALL_ACCESS,
                            win::SERVICE_KERNEL_DRIVER, win::SERVICE_DEMAND_START, win::SERVICE_ERROR_NORMAL,
                            driverFilePath, kDriverLoadOrderGroup, nullptr, nullptr, nullptr, nullptr);
    if (service != nullptr) {
        // Only the entry is needed; StartDriver opens the service again by name.
        win::CloseServiceHandle(service);
        return 1;
    }
    if (win::GetLastError() == win::ERROR_SERVICE_EXISTS) {
        PLEXA_TRACE(name, kInfo, "RegisterDriver: Service already registered");
        return 1;
    }
    PLEXA_TRACE(name, kError, "RegisterDriver: Error CreateService %u\n", unsigned{win::GetLastError()});
    return 0;
}

// Reads the driver path from the registry. The buffer must hold kDriverPathSize bytes, as the size
// is not passed in. After a failure its contents must not be used, which is why RegisterDriver
// overwrites them with the default.
uint32_t getPlexainstallPath(char* path) {
    const char* name = "getPlexaInstallPath";
    if (path == nullptr) return kNullPointer;
    win::HKEY key = nullptr;
    win::LSTATUS ret =
        win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, plexa::kDriverPathKey, 0, win::KEY_READ, &key);
    if (ret != win::ERROR_SUCCESS) {
        PLEXA_TRACE(name, kError, "getPlexaInstallPath: RegOpenKeyEx failed systemError = %u\n",
                    unsigned{win::GetLastError()});
        PLEXA_TRACE(name, kError, "getPlexaInstallPath: RegOpenKeyEx failed ret = %u\n",
                    static_cast<unsigned>(ret));
        return kFailure;
    }
    // One byte stays free for the terminator: a value that fills the whole buffer is no path.
    win::DWORD size = plexa::kDriverPathSize - 1;
    ret = win::RegQueryValueExA(key, plexa::kDriverPathValue, nullptr, nullptr,
                                reinterpret_cast<win::BYTE*>(path), &size);
    if (ret != win::ERROR_SUCCESS || size > plexa::kDriverPathSize - 1) {
        PLEXA_TRACE(name, kError, "getPlexaInstallPath: RegQueryValueEx failed systemError = %u\n",
                    unsigned{win::GetLastError()});
        PLEXA_TRACE(name, kError, "getPlexaInstallPath: RegQueryValueEx failed ret = %u\n",
                    static_cast<unsigned>(ret));
        win::RegCloseKey(key);
        return kFailure;
    }
    // Registry strings need not be stored with a terminator, so one is added. On success size is
    // at most kDriverPathSize - 1, which makes this index the last byte of the buffer at most.
    path[size] = '\0';
    ret = win::RegCloseKey(key);
    if (ret != win::ERROR_SUCCESS) {
        PLEXA_TRACE(name, kError, "getPlexaInstallPath: RegCloseKey failed systemError = %u\n",
                    unsigned{win::GetLastError()});
        PLEXA_TRACE(name, kError, "getPlexaInstallPath: RegCloseKey failed ret = %u\n",
                    static_cast<unsigned>(ret));
        return kFailure;
    }
    return kSuccess;
}

// The process that started the service holds the driver file open for reading while it runs.
uint32_t lockInstallFile() {
    // A lock already held is kept, so a repeated call neither leaks a file nor opens a second one.
    if (installFileLock != nullptr) return kSuccess;
    installFileLock = osFopen(win::executablePath(driverFilePath).c_str(), "rbe");
    if (installFileLock == nullptr) {
        PLEXA_TRACE("lockInstallFile", kError, "lockInstallFile: Error opening Plexadrv.sys\n");
        return kFailure;
    }
    return kSuccess;
}

// Releasing without a lock counts as success, so StopDriver can call this in a process that did
// not start the service.
uint32_t unlockInstallFile() {
    if (installFileLock == nullptr) return kSuccess;
    OsFile* file = installFileLock;
    // Cleared before the close, so even a failing close leaves no pointer to a file that was
    // already handed to osFclose.
    installFileLock = nullptr;
    if (osFclose(file) != 0) {
        PLEXA_TRACE("unlockInstallFile", kError, "unlockInstallFile: Error closing Plexadrv.sys\n");
        return kFailure;
    }
    return kSuccess;
}

// Starts the registered service and returns 1 if it runs, whoever started it. A missing driver
// file is answered with one fresh registration and one more attempt, not a loop.
uint32_t StartDriver() {
    const char* name = "StartDriver";
    if (scManagerHandle == nullptr)
        scManagerHandle = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    win::SC_HANDLE service = win::OpenServiceA(scManagerHandle, driverServiceName, win::SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        PLEXA_TRACE(name, kError, "StartDriver: OpenService failed %u\n", unsigned{win::GetLastError()});
        return 0;
    }
    if (win::StartServiceA(service, 0, nullptr) != win::FALSE) {
        // Locked only by the process whose call started the service. If the file cannot be opened
        // the result is 0, although the start itself succeeded.
        uint32_t locked = lockInstallFile();
        win::CloseServiceHandle(service);
        return locked == kSuccess ? 1 : 0;
    }
    // Saved at once, since the traces and service calls below may change the last error.
    win::DWORD error = win::GetLastError();
    // Another process may have started the service in the meantime. That serves this caller just
    // as well, but the file lock stays with the one that did it.
    if (error == win::ERROR_SERVICE_ALREADY_RUNNING || error == win::ERROR_ALREADY_EXISTS) {
        PLEXA_TRACE(name, kInfo, "StartDriver: Service already exsits/running.\n");
        win::CloseServiceHandle(service);
        return 1;
    }
    if (error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_PATH_NOT_FOUND) {
        // The service points at a driver file that is gone: register it afresh with today's path.
        PLEXA_TRACE(name, kInfo, "StartDriver: StartService failed  trying stop + remove + register%u\n",
                    unsigned{error});
        // Closed before the removal, because Windows deletes a service only when the last handle
        // to it is closed; an open one here would get in the way of registering the same name
        // again.
        win::CloseServiceHandle(service);
        // The three results are not looked at: whether the repair worked shows when the service is
        // opened and started below. RemoveDriver closes the manager handle on its way out, and
        // RegisterDriver opens the one used next.
        StopDriver();
        RemoveDriver();
        RegisterDriver();
        service = win::OpenServiceA(scManagerHandle, driverServiceName, win::SERVICE_ALL_ACCESS);
        if (service == nullptr) {
            PLEXA_TRACE(name, kError, "StartDriver: OpenService failed %u\n", unsigned{win::GetLastError()});
            return 0;
        }
        bool started = win::StartServiceA(service, 0, nullptr) != win::FALSE;
        PLEXA_TRACE(name, kInfo, "StartDriver: StartService %s successfull \n", started ? "" : "not");
        win::CloseServiceHandle(service);
        if (!started) return 0;
        return lockInstallFile() == kSuccess ? 1 : 0;
    }
    PLEXA_TRACE(name, kError, "StartDriver: StartService failed %u\n", unsigned{error});
    win::CloseServiceHandle(service);
    return 0;
}

namespace {

// The service's status; a failed query is traced in the name of `name`.
bool queryStatus(const char* name, win::SC_HANDLE service, win::SERVICE_STATUS_PROCESS* status) {
    // The structure has a fixed size, so the required size reported here is of no interest.
    win::DWORD needed = 0;
    if (win::QueryServiceStatusEx(service, win::SC_STATUS_PROCESS_INFO, reinterpret_cast<win::BYTE*>(status),
                                  sizeof(*status), &needed) != win::FALSE)
        return true;
    PLEXA_TRACE(name, kError, "StopDriver: QueryServiceStatusEx failed %u\n", unsigned{win::GetLastError()});
    return false;
}

}  // namespace

// Returns 1 only when the service is known to be stopped. A stop already under way is waited for
// first; otherwise a stop request is sent and the state checked once. On success the manager
// handle stays open for RemoveDriver.
uint32_t StopDriver() {
    const char* name = "StopDriver";
    // Taken at entry, so the time limit covers the whole wait and not a single poll. The 64-bit
    // counter avoids the wraparound of the 32-bit one after about 49.7 days.
    const uint64_t start = win::GetTickCount64();
    closeScManager();
    scManagerHandle = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    setServiceName();
    win::SC_HANDLE service = win::OpenServiceA(scManagerHandle, driverServiceName, win::SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        PLEXA_TRACE(name, kError, "StopDriver: OpenService failed %u\n", unsigned{win::GetLastError()});
        return 0;
    }
    win::SERVICE_STATUS_PROCESS status{};
    if (!queryStatus(name, service, &status)) {
        win::CloseServiceHandle(service);
        return 0;
    }
    // Asking a stopped service to stop would fail in ControlService, so this case is settled
    // before.
    if (status.dwCurrentState == win::SERVICE_STOPPED) {
        PLEXA_TRACE(name, kInfo, "StopDriver: Service is already stopped.\n");
        win::CloseServiceHandle(service);
        return 1;
    }
    while (status.dwCurrentState == win::SERVICE_STOP_PENDING) {
        PLEXA_TRACE(name, kInfo, "StopDriver: Service stop pending...\n");
        // Sleeps a tenth of the hint within the bounds: a hint of 30000 ms gives 3000, 5000 gives
        // 500 and is raised to 1000, 200000 gives 20000 and is cut to 10000.
        win::Sleep(std::clamp<win::DWORD>(status.dwWaitHint / 10, kStopPollMinMs, kStopPollMaxMs));
        if (!queryStatus(name, service, &status)) {
            win::CloseServiceHandle(service);
            return 0;
        }
        if (status.dwCurrentState == win::SERVICE_STOPPED) {
            PLEXA_TRACE(name, kInfo, "StopDriver: Service stopped.\n");
            win::CloseServiceHandle(service);
            return 1;
        }
        // Tested after the query, so a service that stopped during the last sleep still counts as
        // stopped. The wait can therefore exceed the limit by about one sleep.
        if (win::GetTickCount64() - start > kStopTimeoutMs) {
            PLEXA_TRACE(name, kError, "StopDriver: Wait timed out %u\n", unsigned{win::GetLastError()});
            win::CloseServiceHandle(service);
            return 0;
        }
    }
    // Reached also when the loop ended in a state other than stopped, for instance running again;
    // the stop request then goes out as for a service that was never pending.
    win::SERVICE_STATUS control{};
    if (win::ControlService(service, win::SERVICE_CONTROL_STOP, &control) == win::FALSE) {
        PLEXA_TRACE(name, kError, "StopDriver: ControlService SERVICE_CONTROL_STOP failed %u\n",
                    unsigned{win::GetLastError()});
        win::CloseServiceHandle(service);
        return 0;
    }
    if (!queryStatus(name, service, &status)) {
        win::CloseServiceHandle(service);
        return 0;
    }
    if (status.dwCurrentState != win::SERVICE_STOPPED) {
        PLEXA_TRACE(name, kInfo, "StopDriver: Service has not stopped \n");
        win::CloseServiceHandle(service);
        closeScManager();
        return 0;
    }
    // The driver file is released only once the service has stopped, so the lock lasts as long as
    // the driver runs. In a process that holds no lock this succeeds without doing anything.
    if (unlockInstallFile() != kSuccess) {
        PLEXA_TRACE(name, kInfo, "StopDriver: Could not unlock file : Plexadrv.sys \n");
        win::CloseServiceHandle(service);
        return 0;
    }
    win::CloseServiceHandle(service);
    return 1;
}

// Deletes the service entry, not the driver file. It does not stop anything itself: Windows only
// marks a running service for deletion, so callers run StopDriver first.
uint32_t RemoveDriver() {
    const char* name = "RemoveDriver";
    if (scManagerHandle == nullptr) {
        scManagerHandle = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
        if (scManagerHandle == nullptr) {
            PLEXA_TRACE(name, kError, "RemoveDriver: OpenSCManager failed %u\n",
                        unsigned{win::GetLastError()});
            return 0;
        }
    }
    setServiceName();
    win::SC_HANDLE service = win::OpenServiceA(scManagerHandle, driverServiceName, win::SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        PLEXA_TRACE(name, kError, "RemoveDriver: OpenService failed %u\n", unsigned{win::GetLastError()});
        return 0;
    }
    win::BOOL deleted = win::DeleteService(service);
    // The deletion takes effect once the handles to the service are closed, so this close is part
    // of removing it.
    win::CloseServiceHandle(service);
    closeScManager();
    return deleted != win::FALSE ? 1 : 0;
}

// Reads CPUID leaf 1 and reports ECX bit 31, the bit a hypervisor sets to show its presence. It is
// not specific to one hypervisor. On failure the flag is not written.
uint32_t getHyperVStatus(uint8_t* flag) {
    const char* name = "getHyperVStatus";
    if (flag == nullptr) return kNullPointer;
    CPUIDRecord record{};
    // The record carries the request in and the result out: eax selects the leaf and ecx the
    // subleaf, and after the call ecx holds the feature bits. An ecx of 0x80000000 gives 1,
    // 0x7FFFFFFF gives 0.
    record.eax = 1;
    record.ecx = 0;
    uint32_t status = ReadCPUID(0, &record);
    if (status != kSuccess) {
        PLEXA_TRACE(name, kError, "\n read CPUID failed ");
        PLEXA_TRACE(name, kExit, "\n return status : 0x%x", status);
        return status;
    }
    *flag = static_cast<uint8_t>((record.ecx >> 31) & 1u);
    PLEXA_TRACE(name, kInfo, "\n HyperV value : %u", unsigned{*flag});
    return kSuccess;
}

// Asks only for the table's size by passing no buffer. Windows answers with the number of bytes
// needed, or 0 when the table cannot be obtained, so a failed query reads as "not present" and
// still returns kSuccess.
uint32_t SDEVACPITableCheck(uint8_t* flag) {
    if (flag == nullptr) return kNullPointer;
    *flag = win::GetSystemFirmwareTable(win::ACPI_PROVIDER, kSdevTableId, nullptr, 0) > 0 ? 1 : 0;
    return kSuccess;
}
