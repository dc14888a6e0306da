#pragma once
// Internal state of the kernel framework while a DriverHost is alive (not for drivers).

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/DriverHost.h"
#include "platform/kernel/Ke.h"
#include "platform/kernel/Mm.h"
#include "platform/kernel/SystemBuffer.h"

struct DRIVER_OBJECT {
    int unused = 0;
};

struct WdfDriverObject {
    PFN_WDF_DRIVER_UNLOAD unload = nullptr;
};

struct WdfDeviceInit {
    std::u16string sddl;
    std::u16string name;
    WDF_FILEOBJECT_CONFIG files{};
};

struct WdfDeviceObject {
    std::u16string name;
    std::u16string link;
    bool finished = false;
    WDF_FILEOBJECT_CONFIG files{};
};

// One open handle of a client.
struct WdfFileObject {
    ULONG64 id = 0;
};

struct WdfQueueObject {
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL deviceControl = nullptr;
};

// One request while the driver has it.
struct WdfRequestObject {
    vorn::kernel::SystemBuffer buffer;  // the system buffer: max(input, output) bytes
    ULONG inputLength = 0;
    ULONG outputLength = 0;
    ULONG processId = 0;
    WdfFileObject* file = nullptr;
    std::vector<vorn::kernel::CallerMapping> callerMappings;  // views made or removed in the caller
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    bool completed = false;
};

namespace vorn::kernel {

// A kernel view. Of plain RAM it maps the machine's own memory (`shared`, `sharedSize` whole
// pages), so plain loads and stores meet the machine at once; of anything else it is a copy
// written back at unmap.
struct Mapping {
    std::uint64_t physical = 0;
    std::size_t size = 0;
    void* shared = nullptr;
    std::size_t sharedSize = 0;
    std::vector<std::uint8_t> view;      // the copy the driver sees
    std::vector<std::uint8_t> original;  // the machine's bytes as last synchronised
    std::vector<bool> backed;            // bytes the machine has
    bool contiguous = false;
};

// A view of simulated RAM in a client's process: the client maps the machine's memory itself.
struct UserMapping {
    std::uint64_t size = 0;  // whole pages
    std::uint64_t physical = 0;
};
// Where user views live in a client: 4 GiB slots from here, far from what the system and the
// sanitizers place.
constexpr std::uint64_t kUserMappingBase = 0x3E0000000000ull;
constexpr std::uint64_t kUserMappingSlots = 0x1000;

struct DriverHost::Runtime {
    std::shared_ptr<platform::Machine> machine;
    DRIVER_OBJECT driverObject;
    WdfDriverObject driver;
    bool driverCreated = false;
    std::unique_ptr<WdfDeviceObject> device;
    std::unique_ptr<WdfQueueObject> queue;

    std::mutex dpcMutex;  // guards the DPC queue and every KDPC's Inserted flag
    std::condition_variable dpcCv;
    std::deque<KDPC*> dpcQueue;
    bool dpcStop = false;
    bool dpcBusy = false;
    std::thread dpcThread;

    std::mutex mapMutex;                         // guards mappings, user mappings and control registers
    std::map<std::uintptr_t, Mapping> mappings;  // by view address
    std::map<std::uint64_t, UserMapping> userMappings;  // by the address the caller sees
    std::uint64_t nextUserSlot = 0;

    // Open handles; touched with the queue's lock held (requests and file cleanup).
    std::map<ULONG64, std::unique_ptr<WdfFileObject>> files;
    std::map<std::pair<unsigned, int>, ULONG64> controlRegisters;
};

// The runtime of the live host; throws std::logic_error when there is none.
DriverHost::Runtime& runtime();
// The calling thread's current logical CPU, IRQL and request (per thread).
unsigned currentCpu();
void setCurrentCpu(unsigned cpu);
// While a thread runs driver code (a request, a DPC), the processor it runs on is busy in the
// machine's model for as long as a real processor would take, a few microseconds per stay; binding
// moves it to the next processor. A stall (KeStallExecutionProcessor) keeps its processor busy for
// all of its time.
void beginDriverExecution(unsigned cpu);
void endDriverExecution();
KIRQL& currentIrql();
WdfRequestObject*& currentRequest();
// Views of simulated RAM in the caller's process (UserMappings.cpp): made during a request for
// [physical, physical + size) of RAM; null when there is no request or the range cannot be lent.
void* mapIntoCaller(DriverHost::Runtime& rt, std::uint64_t physical, std::size_t size);
// Removes the view at the address the caller sees; false when there is none.
bool unmapFromCaller(DriverHost::Runtime& rt, std::uint64_t address);
// Host teardown: every view still made in a caller or the kernel goes.
void releaseUserMappings(DriverHost::Runtime& rt);
// Raises the KxException for a machine fault.
[[noreturn]] void raiseMachineFault(const platform::MachineFault& fault);

}  // namespace vorn::kernel
