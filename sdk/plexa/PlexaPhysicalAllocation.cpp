// The contiguous physical allocations of the hardware access library. Only the main program's form
// carries them: the power-level worker's copy of the library has neither.
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"
#include "sdk/plexa/PlexaTrace.h"

using namespace plexa::sdk;

uint32_t AllocatePhysicalMemory(PlexaPhysicalAllocRecord* record) {
    const char* name = "AllocatePhysicalMemory";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (record == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "%s: size = 0x%llx upper limit  = 0x%llx", name,
                static_cast<unsigned long long>(record->size),
                static_cast<unsigned long long>(record->upperLimit));
    return traceExit(name, OSAllocatePhysicalMemory(record));
}

uint32_t FreePhysicalMemory(PlexaPhysicalAllocRecord* record) {
    const char* name = "FreePhysicalMemory";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (record == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "%s: base address = 0x%llx system address  = 0x%llx", name,
                static_cast<unsigned long long>(record->physical),
                static_cast<unsigned long long>(record->systemAddress));
    return traceExit(name, OSFreePhysicalMemory(record));
}
