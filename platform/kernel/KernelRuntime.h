#pragma once
// Internal state of the kernel framework while a DriverHost is alive (not for drivers).

#include "platform/kernel/DriverHost.h"
#include "platform/kernel/Ke.h"
#include "platform/kernel/Mm.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct DRIVER_OBJECT {
    int unused = 0;
};

struct WdfDriverObject {
    PFN_WDF_DRIVER_UNLOAD unload = nullptr;
};

struct WdfDeviceInit {
    std::u16string sddl;
    std::u16string name;
};

struct WdfDeviceObject {
    std::u16string name;
    std::u16string link;
    bool finished = false;
};

struct WdfQueueObject {
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL deviceControl = nullptr;
};

// One request while the driver has it.
struct WdfRequestObject {
    std::vector<std::uint8_t> buffer;  // the system buffer: max(input, output) bytes
    ULONG inputLength = 0;
    ULONG outputLength = 0;
    ULONG processId = 0;
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    bool completed = false;
};

namespace vorn::kernel {

struct Mapping {
    std::uint64_t physical = 0;
    std::size_t size = 0;
    std::vector<std::uint8_t> view;      // what the driver sees
    std::vector<std::uint8_t> original;  // the machine's bytes as last synchronised
    std::vector<bool> backed;            // bytes the machine has
    bool contiguous = false;
};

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

    std::mutex mapMutex;  // guards mappings and control registers
    std::map<std::uintptr_t, Mapping> mappings;  // by view address
    std::map<std::pair<unsigned, int>, ULONG64> controlRegisters;
};

// The runtime of the live host; throws std::logic_error when there is none.
DriverHost::Runtime& runtime();
// The calling thread's current logical CPU, IRQL and request (per thread).
unsigned currentCpu();
void setCurrentCpu(unsigned cpu);
KIRQL& currentIrql();
WdfRequestObject*& currentRequest();
// Raises the KxException for a machine fault.
[[noreturn]] void raiseMachineFault(const platform::MachineFault& fault);

}  // namespace vorn::kernel
