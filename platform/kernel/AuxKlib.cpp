/*
 * Serves firmware tables to driver code from the machine that the kernel runtime holds;
 * initialisation sets no state, so the query does not depend on it.
 */
#include "platform/kernel/AuxKlib.h"

#include <cstring>

#include "platform/kernel/KernelRuntime.h"

using namespace vorn::kernel;

NTSTATUS AuxKlibInitialize() {
    return STATUS_SUCCESS;
}

NTSTATUS AuxKlibGetSystemFirmwareTable(ULONG firmwareTableProviderSignature, ULONG firmwareTableID,
                                       PVOID buffer, ULONG bufferLength, PULONG returnLength) {
    if (returnLength != nullptr) {
        *returnLength = 0;
    }
    const auto table = runtime().machine->firmwareTable(firmwareTableProviderSignature, firmwareTableID);
    if (!table) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto size = static_cast<ULONG>(table->size());
    // Stored before the buffer check, so a first call with a null buffer learns the size to
    // allocate for a second.
    if (returnLength != nullptr) {
        *returnLength = size;
    }
    // Null is refused whatever bufferLength claims, and a short buffer is left untouched, never
    // partly filled.
    if (buffer == nullptr || bufferLength < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, table->data(), size);
    return STATUS_SUCCESS;
}
