/*
 * Connects the driver logic to the Windows driver framework. DriverEntry registers the driver and
 * has CreateControlDevice build the named device, the shared driver state and the request queue.
 * Each control request then arrives in EvtIoDeviceControl, which turns it into an IoRequest,
 * passes it to the shared PlexaDriver and completes it with the answer. File cleanup and unload
 * reach the same object, so these callbacks first test that it exists.
 */
#include "driver/DriverEntry.h"

#include <limits>
#include <memory>

#include "driver/KernelPlatform.h"
#include "driver/PlexaDriver.h"
#include "platform/kernel/Ke.h"

namespace {

// Driver-wide state: created at entry, released at unload. Requests reach it one at a time
// through the sequential queue, so it needs no lock of its own.
struct DriverState {
    // Must stay declared before driver, which is constructed from it; members are destroyed in
    // reverse order, so the platform also outlives the driver.
    plexa::drv::KernelPlatform platform;
    plexa::drv::PlexaDriver driver{platform};
};
std::unique_ptr<DriverState> gDriverState;

constexpr char16_t kDeviceName[] = u"\\Device\\Plexadrv";
constexpr char16_t kDosDeviceName[] = u"\\DosDevices\\Plexadrv";
// Full access for Local System and the built-in Administrators, nothing for anybody else.
constexpr char16_t kDeviceSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    // A driver without Plug and Play has no device-add callback, hence the null argument above,
    // and creates its control device itself.
    config.DriverInitFlags |= WdfDriverInitNonPnpDriver;
    config.EvtDriverUnload = EvtDriverUnload;
    WDFDRIVER driver = nullptr;
    NTSTATUS status = WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver);
    if (!NT_SUCCESS(status)) return status;

    UNICODE_STRING sddl;
    RtlInitUnicodeString(&sddl, kDeviceSddl);
    PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(driver, &sddl);
    if (!init) return STATUS_INSUFFICIENT_RESOURCES;
    status = CreateControlDevice(driver, &init);
    // The framework sets init to null once the device exists, so it is freed here only after a
    // failure before that point.
    if (!NT_SUCCESS(status) && init) WdfDeviceInitFree(init);
    return status;
}

NTSTATUS CreateControlDevice(WDFDRIVER, PWDFDEVICE_INIT* deviceInit) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kDeviceName);
    NTSTATUS status = WdfDeviceInitAssignName(*deviceInit, &name);
    if (!NT_SUCCESS(status)) return status;
    // A closing handle takes the memory targets of its client with it.
    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, nullptr, EvtFileCleanup);
    // The file object settings belong to the init structure and have to be in place before
    // WdfDeviceCreate consumes it.
    WdfDeviceInitSetFileObjectConfig(*deviceInit, &files, WDF_NO_OBJECT_ATTRIBUTES);
    WDFDEVICE device = nullptr;
    status = WdfDeviceCreate(deviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kDosDeviceName);
    status = WdfDeviceCreateSymbolicLink(device, &link);
    if (!NT_SUCCESS(status)) return status;

    // Libraries (CPU, PCI, I/O) and the vendor and SDEV gates.
    gDriverState = std::make_unique<DriverState>();
    // Started before the queue is created, so no request can arrive while the libraries are still
    // being set up.
    status = static_cast<NTSTATUS>(gDriverState->driver.start());
    if (!NT_SUCCESS(status)) return status;

    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchSequential);
    queueConfig.EvtIoDeviceControl = EvtIoDeviceControl;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ExecutionLevel = WdfExecutionLevelInheritFromParent;
    attributes.SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
    status = WdfIoQueueCreate(device, &queueConfig, &attributes, nullptr);
    if (!NT_SUCCESS(status)) return status;
    // A control device accepts no I/O until this call, which is why it comes last, after the queue
    // is ready.
    WdfControlFinishInitializing(device);
    return STATUS_SUCCESS;
}

// unload() runs while the platform still exists; only then are both destroyed.
void EvtDriverUnload(WDFDRIVER) {
    if (gDriverState) gDriverState->driver.unload();
    gDriverState.reset();
}

// The file object's address serves as the client number, the same value EvtIoDeviceControl stores
// in io.client, so cleanup finds what that handle's requests left behind.
void EvtFileCleanup(WDFFILEOBJECT file) {
    if (gDriverState) gDriverState->driver.EvtFileCleanup(reinterpret_cast<std::uintptr_t>(file));
}

void EvtIoDeviceControl(WDFQUEUE, WDFREQUEST request, SIZE_T outputBufferLength, SIZE_T inputBufferLength,
                        ULONG ioControlCode) {
    // IoRequest carries 32-bit lengths. Without this check a length of 0x100000010 would be cut to
    // 0x10 by the casts below.
    if (!gDriverState || inputBufferLength > std::numeric_limits<std::uint32_t>::max() ||
        outputBufferLength > std::numeric_limits<std::uint32_t>::max()) {
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_PARAMETER, 0);
        return;
    }
    // Both retrievals name the one system buffer; a zero length leaves that buffer absent.
    PVOID in = nullptr;
    PVOID out = nullptr;
    if (inputBufferLength) {
        const NTSTATUS s = WdfRequestRetrieveInputBuffer(request, inputBufferLength, &in, nullptr);
        if (!NT_SUCCESS(s)) {
            WdfRequestCompleteWithInformation(request, s, 0);
            return;
        }
    }
    if (outputBufferLength) {
        const NTSTATUS s = WdfRequestRetrieveOutputBuffer(request, outputBufferLength, &out, nullptr);
        if (!NT_SUCCESS(s)) {
            WdfRequestCompleteWithInformation(request, s, 0);
            return;
        }
    }
    plexa::drv::IoRequest io;
    io.code = ioControlCode;
    // Null only when both lengths are zero. Otherwise input and output share these bytes, so
    // writing an answer overwrites the request.
    io.buffer = static_cast<std::uint8_t*>(in ? in : out);
    io.inLength = static_cast<std::uint32_t>(inputBufferLength);
    io.outLength = static_cast<std::uint32_t>(outputBufferLength);
    io.client = reinterpret_cast<std::uintptr_t>(WdfRequestGetFileObject(request));
    const plexa::drv::IoCompletion done = gDriverState->driver.EvtIoDeviceControl(io);
    WdfRequestCompleteWithInformation(request, static_cast<NTSTATUS>(done.status), done.information);
}
