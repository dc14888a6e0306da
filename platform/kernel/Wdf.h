// The driver framework: driver object, one named control device with a symbolic link, its
// default sequential queue and buffered I/O control requests.
//
// Life of the driver in the host: the host creates the driver object and calls the registered
// entry point (see DriverHost.h). The entry creates the framework driver (WdfDriverCreate), a
// control device (WdfControlDeviceInitAllocate, WdfDeviceInitAssignName, WdfDeviceCreate,
// WdfDeviceCreateSymbolicLink), the default queue (WdfIoQueueCreate) and finishes the device
// (WdfControlFinishInitializing). From then on the host presents every device-control request
// of every client to the queue's callback, one at a time. At stop the host calls the driver's
// unload callback.
//
// Requests are METHOD_BUFFERED: the caller's input is copied into one system buffer of
// max(input length, output length) bytes; the handler reads its record there and writes its
// results back in place; the host returns the first min(information, output length) bytes.
// Every request must be completed exactly once; one the callback leaves uncompleted is
// completed by the host with STATUS_INTERNAL_ERROR and logged.
#pragma once

#include "platform/kernel/KernelTypes.h"

struct DRIVER_OBJECT;  // owned by the host; opaque to the driver
using PDRIVER_OBJECT = DRIVER_OBJECT*;

struct WdfDriverObject;
struct WdfDeviceObject;
struct WdfQueueObject;
struct WdfRequestObject;
struct WdfDeviceInit;
struct WdfFileObject;
using WDFDRIVER = WdfDriverObject*;
using WDFDEVICE = WdfDeviceObject*;
using WDFQUEUE = WdfQueueObject*;
using WDFREQUEST = WdfRequestObject*;
using PWDFDEVICE_INIT = WdfDeviceInit*;
using WDFFILEOBJECT = WdfFileObject*;

// The entry point the host calls once at start (registered with VORN_DRIVER_ENTRY).
using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

using PFN_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER driver);
using PFN_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
using PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void (*)(WDFQUEUE queue, WDFREQUEST request,
                                                    SIZE_T outputBufferLength, SIZE_T inputBufferLength,
                                                    ULONG ioControlCode);

enum WDF_EXECUTION_LEVEL {
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch
};
enum WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone
};

struct WDF_OBJECT_ATTRIBUTES {
    ULONG Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    WDF_EXECUTION_LEVEL ExecutionLevel = WdfExecutionLevelInheritFromParent;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;
inline void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES a) {
    *a = WDF_OBJECT_ATTRIBUTES{};
}

// Driver configuration. A driver without device-add callback sets WdfDriverInitNonPnpDriver.
constexpr ULONG WdfDriverInitNonPnpDriver = 0x00000001;
constexpr ULONG WdfDriverInitNoDispatchOverride = 0x00000002;

struct WDF_DRIVER_CONFIG {
    ULONG Size = sizeof(WDF_DRIVER_CONFIG);
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd = nullptr;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload = nullptr;
    ULONG DriverInitFlags = 0;
    ULONG DriverPoolTag = 0;
};
using PWDF_DRIVER_CONFIG = WDF_DRIVER_CONFIG*;
inline void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG c, PFN_WDF_DRIVER_DEVICE_ADD add) {
    *c = WDF_DRIVER_CONFIG{};
    c->EvtDriverDeviceAdd = add;
}

// Creates the framework driver object of this driver (once). attributes may be null
// (WDF_NO_OBJECT_ATTRIBUTES). The unload callback runs when the host stops.
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                         PWDF_OBJECT_ATTRIBUTES attributes, PWDF_DRIVER_CONFIG config, WDFDRIVER* driver);
inline constexpr PWDF_OBJECT_ATTRIBUTES WDF_NO_OBJECT_ATTRIBUTES = nullptr;
inline constexpr WDFDRIVER* WDF_NO_HANDLE = nullptr;

// Allocates the init structure of a control device. sddl is the device's security descriptor;
// the host enforces it as "root peers only" on the transport (the only descriptor it knows is
// one that grants access to Local System and Administrators and nobody else). Returns null when
// the descriptor is missing or the framework driver was not created.
PWDFDEVICE_INIT WdfControlDeviceInitAllocate(WDFDRIVER driver, PCUNICODE_STRING sddl);
// Frees an init structure that was not consumed by WdfDeviceCreate.
void WdfDeviceInitFree(PWDFDEVICE_INIT deviceInit);
// Names the device ("\Device\<name>"). STATUS_INVALID_PARAMETER for a name outside "\Device\".
NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING deviceName);
// File objects: one per open handle of a client (a connection on the transport; requests
// dispatched in process name theirs in IoRequest::file). When a handle closes (its client
// closed it, or the client's process ended) the cleanup callback runs, then the close callback,
// each serialised with the queue's requests. Handles still open when the host stops are closed
// the same way before the driver unloads. A create callback is not offered.
using PFN_WDF_FILE_CLEANUP = void (*)(WDFFILEOBJECT fileObject);
using PFN_WDF_FILE_CLOSE = void (*)(WDFFILEOBJECT fileObject);
struct WDF_FILEOBJECT_CONFIG {
    ULONG Size = sizeof(WDF_FILEOBJECT_CONFIG);
    PFN_WDF_FILE_CLOSE EvtFileClose = nullptr;
    PFN_WDF_FILE_CLEANUP EvtFileCleanup = nullptr;
};
using PWDF_FILEOBJECT_CONFIG = WDF_FILEOBJECT_CONFIG*;
inline void WDF_FILEOBJECT_CONFIG_INIT(PWDF_FILEOBJECT_CONFIG c, PFN_WDF_FILE_CLOSE close,
                                       PFN_WDF_FILE_CLEANUP cleanup) {
    *c = WDF_FILEOBJECT_CONFIG{};
    c->EvtFileClose = close;
    c->EvtFileCleanup = cleanup;
}
// Before WdfDeviceCreate: the device's file-object callbacks.
void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT deviceInit, PWDF_FILEOBJECT_CONFIG config,
                                      PWDF_OBJECT_ATTRIBUTES attributes);
// The handle a request came through.
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request);

// Creates the device; on success *deviceInit is set to null (the framework owns it now).
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* device);
// The DOS name "\DosDevices\<name>" under which user mode opens "\\.\<name>". Only a device with
// a symbolic link is reachable by clients. STATUS_OBJECT_NAME_COLLISION for a second link.
NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, PCUNICODE_STRING symbolicLinkName);
// Ends the control device's initialisation; the host starts serving requests after the entry
// point returned success and this was called.
void WdfControlFinishInitializing(WDFDEVICE device);

// Queues. Only the default queue with sequential dispatch is served: one request at a time,
// from all clients and processes.
enum WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential,
    WdfIoQueueDispatchParallel,
    WdfIoQueueDispatchManual
};
enum WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 };

struct WDF_IO_QUEUE_CONFIG {
    ULONG Size = sizeof(WDF_IO_QUEUE_CONFIG);
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType = WdfIoQueueDispatchInvalid;
    WDF_TRI_STATE PowerManaged = WdfUseDefault;
    BOOLEAN DefaultQueue = 0;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl = nullptr;
};
using PWDF_IO_QUEUE_CONFIG = WDF_IO_QUEUE_CONFIG*;
inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG c,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE dispatch) {
    *c = WDF_IO_QUEUE_CONFIG{};
    c->DispatchType = dispatch;
    c->DefaultQueue = 1;
}

// Creates the device's default queue. STATUS_INVALID_PARAMETER for a dispatch type other than
// sequential, a non-default queue or a missing device-control callback; queue may be null.
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                          WDFQUEUE* queue);

// Requests.
// The request's buffers: both name the one system buffer. Fails with STATUS_BUFFER_TOO_SMALL
// when the caller's input (output) length is below minimumRequiredSize, and with
// STATUS_INVALID_DEVICE_REQUEST when that length is 0. length may be null.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, SIZE_T minimumRequiredSize, PVOID* buffer,
                                       SIZE_T* length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, SIZE_T minimumRequiredSize, PVOID* buffer,
                                        SIZE_T* length);
// The number of bytes the request returns (copied back up to the caller's output length).
void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information);
ULONG_PTR WdfRequestGetInformation(WDFREQUEST request);
// Completes the request with the status and the information set before (or the given one).
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
// The process of the client that sent the request (its peer process id on the transport).
ULONG WdfRequestGetRequestorProcessId(WDFREQUEST request);

// The process id of the client whose request the current thread runs (0 outside a request).
HANDLE PsGetCurrentProcessId();

// I/O control codes: (device type << 16) | (access << 14) | (function << 2) | method.
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_READ_ACCESS = 1;
constexpr ULONG FILE_WRITE_ACCESS = 2;
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
