/*
 * Sets up a control device whose default queue serves register requests: MSR read and write, CPUID
 * and port input. Each request carries a packed record that holds the arguments on the way in and
 * the answer on the way out. The handler checks the lengths, has the access run on the chosen
 * processor with faults caught, then completes the request. Two further codes misbehave on
 * purpose, and the three public entries share one setup routine that differs only in link and
 * security descriptor.
 */
#include "platform/kernel/tests/TestDriver.h"

#include <atomic>

#include "platform/kernel/Intrinsics.h"
#include "platform/kernel/Ke.h"

namespace vorn::kernel::testdriver {

namespace {

// Counts over the life of the process and is not reset, so a test that loads the driver more than
// once should compare differences.
std::atomic<int> g_unloads{0};

void Unload(WDFDRIVER) {
    ++g_unloads;
}

// Only these two faults become a failed request. Any other exception keeps searching for a
// handler, so a different bug in an access is not reported as a bad parameter.
LONG Filter(ULONG code) {
    return (code == static_cast<ULONG>(STATUS_ACCESS_VIOLATION) ||
            code == static_cast<ULONG>(STATUS_PRIVILEGED_INSTRUCTION))
               ? EXCEPTION_EXECUTE_HANDLER
               : EXCEPTION_CONTINUE_SEARCH;
}

// Runs op on the record's CPU (or where the request runs for CPU_ANY), restoring the affinity.
template <class Op>
NTSTATUS onCpu(ULONG cpu, Op op) {
    GROUP_AFFINITY previous{};
    const bool bind = cpu != kCpuAny;
    if (bind) {
        // Checked before the affinity is touched: with 8 active processors, indexes 0 to 7 pass
        // and 8 is refused.
        if (cpu >= KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS)) {
            return STATUS_INVALID_PARAMETER;
        }
        PROCESSOR_NUMBER pn;
        KeGetProcessorNumberFromIndex(cpu, &pn);
        GROUP_AFFINITY a{};
        a.Group = pn.Group;
        // The mask is relative to the group, so it takes the number within the group and not the
        // system-wide index: number 3 gives mask 8.
        a.Mask = KAFFINITY{1} << pn.Number;
        KeSetSystemGroupAffinityThread(&a, &previous);
    }
    // The status is kept instead of returned at once, because a caught fault must still pass
    // through the affinity restore below.
    const NTSTATUS status = KxTryExcept(
        [&] {
            op();
            return STATUS_SUCCESS;
        },
        Filter, [](NTSTATUS) { return STATUS_INVALID_PARAMETER; });
    if (bind) {
        KeRevertToUserGroupAffinityThread(&previous);
    }
    return status;
}

// Except for kLeaveUncompleted, every path completes the request exactly once. A new path must do
// the same, since the queue is sequential and hands out the next request only after the current
// one is completed.
void DeviceControl(WDFQUEUE, WDFREQUEST request, SIZE_T outputLength, SIZE_T inputLength, ULONG code) {
    PVOID buffer = nullptr;
    SIZE_T need = 0;
    switch (code) {
        case kReadMsr:
        case kWriteMsr:
            need = sizeof(MsrRecord);
            break;
        case kCpuid:
            need = sizeof(CpuidRecord);
            break;
        case kReadPort:
            need = sizeof(PortRecord);
            break;
        case kLeaveUncompleted:
            return;
        case kOverReport:
            // Claims 4096 bytes whatever the caller's output length is.
            WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 4096);
            return;
        default:
            WdfRequestCompleteWithInformation(request, STATUS_INVALID_PARAMETER, 0);
            return;
    }
    // The codes are METHOD_BUFFERED, so input and output share one buffer and the answer
    // overwrites the record in place. Both lengths must therefore cover the whole record.
    if (inputLength < need || outputLength < need) {
        WdfRequestCompleteWithInformation(request, STATUS_NO_MEMORY, 0);
        return;
    }
    NTSTATUS s = WdfRequestRetrieveInputBuffer(request, need, &buffer, nullptr);
    if (!NT_SUCCESS(s)) {
        WdfRequestCompleteWithInformation(request, s, 0);
        return;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (code == kReadMsr) {
        auto* r = static_cast<MsrRecord*>(buffer);
        status = onCpu(r->cpu, [&] {
            // The read finishes before the record is changed, so a fault leaves the caller's
            // fields as they were. 0x180000002 splits into high 1 and low 0x80000002.
            const ULONG64 v = KxReadMsr(r->index);
            r->high = static_cast<ULONG>(v >> 32);
            r->low = static_cast<ULONG>(v);
        });
    } else if (code == kWriteMsr) {
        auto* r = static_cast<MsrRecord*>(buffer);
        // The high half is widened before the shift; shifting a 32-bit ULONG by 32 would be
        // undefined.
        status = onCpu(r->cpu, [&] { KxWriteMsr(r->index, (ULONG64{r->high} << 32) | r->low); });
    } else if (code == kCpuid) {
        auto* r = static_cast<CpuidRecord*>(buffer);
        status = onCpu(r->cpu, [&] {
            int info[4];
            KxCpuidEx(info, static_cast<int>(r->leaf), static_cast<int>(r->subleaf));
            r->eax = static_cast<ULONG>(info[0]);
            r->ebx = static_cast<ULONG>(info[1]);
            r->ecx = static_cast<ULONG>(info[2]);
            r->edx = static_cast<ULONG>(info[3]);
        });
    } else if (code == kReadPort) {
        auto* r = static_cast<PortRecord*>(buffer);
        status = onCpu(r->cpu, [&] {
            r->value = r->size == 1   ? KxInByte(r->port)
                       : r->size == 2 ? KxInWord(r->port)
                                      : KxInDword(r->port);
        });
    }
    // Reports the record size only when there is an answer to copy back: 20 bytes for an MSR read,
    // 52 for CPUID, 12 for a port. Writes and failures report 0.
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) && code != kWriteMsr ? need : 0);
}

NTSTATUS entry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath, bool link,
               const char16_t* sddlText) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    config.DriverInitFlags |= WdfDriverInitNonPnpDriver;
    config.EvtDriverUnload = Unload;
    WDFDRIVER driver = nullptr;
    NTSTATUS s = WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver);
    if (!NT_SUCCESS(s)) {
        return s;
    }
    UNICODE_STRING sddl;
    RtlInitUnicodeString(&sddl, sddlText);
    PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(driver, &sddl);
    if (init == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\PlexaTest");
    s = WdfDeviceInitAssignName(init, &name);
    WDFDEVICE device = nullptr;
    if (NT_SUCCESS(s)) {
        s = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    }
    // Reached when naming or creation failed. The framework takes over init only when
    // WdfDeviceCreate succeeds, so here it must still be freed, and the later error paths must not
    // free it.
    if (!NT_SUCCESS(s)) {
        WdfDeviceInitFree(init);
        return s;
    }
    if (link) {
        UNICODE_STRING dos;
        RtlInitUnicodeString(&dos, u"\\DosDevices\\PlexaTest");
        s = WdfDeviceCreateSymbolicLink(device, &dos);
        if (!NT_SUCCESS(s)) {
            return s;
        }
    }
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchSequential);
    queue.EvtIoDeviceControl = DeviceControl;
    s = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (!NT_SUCCESS(s)) {
        return s;
    }
    // A control device accepts no I/O until this call, so it comes last, once the queue exists.
    WdfControlFinishInitializing(device);
    return STATUS_SUCCESS;
}

}  // namespace

// The descriptor grants full access to the system account and administrators only.
NTSTATUS DriverEntry(PDRIVER_OBJECT d, PUNICODE_STRING r) {
    return entry(d, r, true, u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
}
NTSTATUS DriverEntryWithoutLink(PDRIVER_OBJECT d, PUNICODE_STRING r) {
    return entry(d, r, false, u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
}
// WD stands for everyone, so this device is open to all users.
NTSTATUS DriverEntryWithOpenSddl(PDRIVER_OBJECT d, PUNICODE_STRING r) {
    return entry(d, r, true, u"D:P(A;;GA;;;WD)");
}
int unloadCount() {
    return g_unloads.load();
}

}  // namespace vorn::kernel::testdriver
