// The auxiliary kernel library: firmware tables of the simulated machine.
#pragma once

#include "platform/kernel/KernelTypes.h"

// Must be called before AuxKlibGetSystemFirmwareTable; STATUS_SUCCESS.
NTSTATUS AuxKlibInitialize();

// Firmware table providers and table ids are four characters, first character in the high byte
// ('ACPI' = 0x41435049); an ACPI table id is its signature read as a little-endian u32
// ("SDEV" = 0x56454453, "FACP" = 0x50434146).
constexpr ULONG FirmwareTableProviderAcpi = 0x41435049;
constexpr ULONG FirmwareTableProviderRsmb = 0x52534D42;

// Copies the table into buffer. With a buffer too small (or null with bufferLength 0) returns
// STATUS_BUFFER_TOO_SMALL and the required size in *returnLength; a table the machine does not
// have gives STATUS_NOT_FOUND-like STATUS_INVALID_PARAMETER with *returnLength 0.
NTSTATUS AuxKlibGetSystemFirmwareTable(ULONG firmwareTableProviderSignature, ULONG firmwareTableID,
                                       PVOID buffer, ULONG bufferLength, PULONG returnLength);
