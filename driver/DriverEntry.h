// The driver's entry point and framework callbacks.
#pragma once

#include "platform/kernel/Wdf.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
// Takes the address of the init pointer because the framework clears it once the device exists;
// the caller frees what is left.
NTSTATUS CreateControlDevice(WDFDRIVER driver, PWDFDEVICE_INIT* deviceInit);
void EvtDriverUnload(WDFDRIVER driver);
void EvtFileCleanup(WDFFILEOBJECT file);
void EvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, SIZE_T outputBufferLength,
                        SIZE_T inputBufferLength, ULONG ioControlCode);
