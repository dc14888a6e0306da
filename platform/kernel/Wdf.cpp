/*
 * Implements the driver framework calls as checks and updates on the one KernelRuntime that
 * runtime() returns. Setup builds up in order: the driver is marked created, an init structure is
 * allocated and filled, a device takes over its contents, and link and queue are then accepted
 * only for that very device. Driver, device and queue handles are plain pointers into the runtime,
 * so they stay valid only as long as it holds those objects. The request calls work on the
 * WdfRequestObject passed in, where they leave status, byte count and a completed flag.
 */
#include "platform/kernel/Wdf.h"

#include <algorithm>

#include "platform/kernel/KernelRuntime.h"

using vorn::kernel::runtime;

namespace {

// Length counts bytes, so it is halved: 20 bytes give 10 characters. No terminator is needed, and
// a null string or buffer reads as empty, which the callers' checks then refuse.
std::u16string text(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr) {
        return {};
    }
    return std::u16string(s->Buffer, s->Length / sizeof(char16_t));
}

// The comparison is strict, so a bare prefix such as "\Device\" with no name after it does not
// match.
bool startsWith(const std::u16string& s, const std::u16string& prefix) {
    return s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The only security descriptor the host knows how to enforce: full access for Local System and
// Administrators, nothing for anybody else, which the transport enforces as "root peers only".
const std::u16string kRootOnlySddl = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

}  // namespace

void RtlInitUnicodeString(PUNICODE_STRING destination, const char16_t* source) {
    if (destination == nullptr) {
        return;
    }
    std::size_t n = 0;
    if (source != nullptr) {
        while (source[n] != 0) {
            ++n;
        }
    }
    // Caps the text at 16383 characters so the byte counts fit a USHORT: Length is then at most
    // 32766, and MaximumLength, with the terminator, 32768.
    n = std::min<std::size_t>(n, 0x7FFE / sizeof(char16_t));
    // The string is borrowed, not copied; source must outlive destination.
    destination->Buffer = source;
    destination->Length = static_cast<USHORT>(n * sizeof(char16_t));
    destination->MaximumLength = static_cast<USHORT>((n + 1) * sizeof(char16_t));
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES,
                         PWDF_DRIVER_CONFIG config, WDFDRIVER* driver) {
    auto& rt = runtime();
    // Accepts only the runtime's own driver object, and only once: a second call fails even with a
    // valid config.
    if (driverObject != &rt.driverObject || config == nullptr || rt.driverCreated) {
        return STATUS_INVALID_PARAMETER;
    }
    if (config->EvtDriverDeviceAdd == nullptr && !(config->DriverInitFlags & WdfDriverInitNonPnpDriver)) {
        return STATUS_INVALID_PARAMETER;
    }
    rt.driver.unload = config->EvtDriverUnload;
    rt.driverCreated = true;
    if (driver != nullptr) {
        *driver = &rt.driver;
    }
    return STATUS_SUCCESS;
}

PWDFDEVICE_INIT WdfControlDeviceInitAllocate(WDFDRIVER driver, PCUNICODE_STRING sddl) {
    auto& rt = runtime();
    // The descriptor is compared as text, so an equivalent one with its two entries swapped is
    // refused too.
    if (driver != &rt.driver || !rt.driverCreated || text(sddl) != kRootOnlySddl) {
        return nullptr;
    }
    // The caller owns the result until WdfDeviceCreate consumes it or WdfDeviceInitFree deletes
    // it.
    auto* init = new (std::nothrow) WdfDeviceInit;
    if (init != nullptr) {
        init->sddl = text(sddl);
    }
    return init;
}

void WdfDeviceInitFree(PWDFDEVICE_INIT deviceInit) {
    delete deviceInit;
}

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT deviceInit, PWDF_FILEOBJECT_CONFIG config,
                                      PWDF_OBJECT_ATTRIBUTES) {
    if (deviceInit != nullptr && config != nullptr) {
        deviceInit->files = *config;
    }
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request) {
    return request ? request->file : nullptr;
}

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING deviceName) {
    const auto name = text(deviceName);
    if (deviceInit == nullptr || !startsWith(name, u"\\Device\\")) {
        return STATUS_INVALID_PARAMETER;
    }
    deviceInit->name = name;
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, PWDF_OBJECT_ATTRIBUTES, WDFDEVICE* device) {
    auto& rt = runtime();
    if (deviceInit == nullptr || *deviceInit == nullptr || device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Returning here leaves *deviceInit untouched, so the caller still has to free it.
    if (rt.device) {
        return STATUS_OBJECT_NAME_COLLISION;  // one control device per driver here
    }
    rt.device = std::make_unique<WdfDeviceObject>();
    // Name and file callbacks are copied before the init structure is deleted; whatever is to
    // reach the device must be set on it before this call.
    rt.device->name = (*deviceInit)->name;
    rt.device->files = (*deviceInit)->files;
    delete *deviceInit;
    *deviceInit = nullptr;
    *device = rt.device.get();
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, PCUNICODE_STRING symbolicLinkName) {
    auto& rt = runtime();
    const auto link = text(symbolicLinkName);
    // The prefix is 12 characters long, so the search from index 12 covers just the name:
    // "\DosDevices\PlexaTest" passes, "\DosDevices\a\b" does not.
    if (device == nullptr || device != rt.device.get() || !startsWith(link, u"\\DosDevices\\") ||
        link.find_first_of(u"\\/", 12) != std::u16string::npos) {
        return STATUS_INVALID_PARAMETER;
    }
    // An accepted link is never empty, so a non-empty one means the device already has its link.
    if (!device->link.empty()) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    device->link = link;
    return STATUS_SUCCESS;
}

void WdfControlFinishInitializing(WDFDEVICE device) {
    if (device != nullptr) {
        device->finished = true;
    }
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES,
                          WDFQUEUE* queue) {
    auto& rt = runtime();
    if (device == nullptr || device != rt.device.get() || config == nullptr ||
        config->DispatchType != WdfIoQueueDispatchSequential || !config->DefaultQueue ||
        config->EvtIoDeviceControl == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (rt.queue) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    rt.queue = std::make_unique<WdfQueueObject>();
    // Of the config only the callback is kept; it need not live beyond this call.
    rt.queue->deviceControl = config->EvtIoDeviceControl;
    if (queue != nullptr) {
        *queue = rt.queue.get();
    }
    return STATUS_SUCCESS;
}

namespace {

// Shared by both retrieve calls; have is the caller's input or output length, not the size of the
// system buffer, which may be larger. Outputs are cleared first, so a failure leaves null and 0.
// As both calls return the same memory, a handler must read its input before writing results over
// it.
NTSTATUS retrieve(WDFREQUEST request, SIZE_T minimum, PVOID* buffer, SIZE_T* length, ULONG have) {
    if (buffer != nullptr) {
        *buffer = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
    if (request == nullptr || buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Tested before the minimum, so an absent buffer fails even when minimum is 0. With a minimum
    // of 20, a length of 0 ends here and 16 gives STATUS_BUFFER_TOO_SMALL.
    if (have == 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (have < minimum) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *buffer = request->buffer.data();
    if (length != nullptr) {
        *length = have;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, SIZE_T minimumRequiredSize, PVOID* buffer,
                                       SIZE_T* length) {
    return retrieve(request, minimumRequiredSize, buffer, length, request ? request->inputLength : 0);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, SIZE_T minimumRequiredSize, PVOID* buffer,
                                        SIZE_T* length) {
    return retrieve(request, minimumRequiredSize, buffer, length, request ? request->outputLength : 0);
}

void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
    if (request != nullptr) {
        request->information = information;
    }
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST request) {
    return request ? request->information : 0;
}

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
    if (request == nullptr) {
        return;
    }
    // The first completion wins: a later one is only logged and leaves the stored status as it
    // was.
    if (request->completed) {
        DbgPrint("WdfRequestComplete: request completed twice (status 0x%08X ignored)\n",
                 static_cast<unsigned>(status));
        return;
    }
    request->status = status;
    request->completed = true;
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
    // Keeps a second completion from changing the first one's byte count; the call below still
    // runs so that the repeat is logged.
    if (request != nullptr && !request->completed) {
        request->information = information;
    }
    WdfRequestComplete(request, status);
}

ULONG WdfRequestGetRequestorProcessId(WDFREQUEST request) {
    return request ? request->processId : 0;
}

HANDLE PsGetCurrentProcessId() {
    auto* r = vorn::kernel::currentRequest();
    // The id is widened to pointer size before it becomes a HANDLE, which carries the number
    // itself and refers to no object.
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(r ? r->processId : 0));
}
