// Firmware tables from the system firmware table provider 'ACPI', the PCI Express segment list
// of the MCFG table, and binding the calling thread to a logical CPU.
#include <cstring>
#include <memory>

#include "platform/win/FirmwareTables.h"
#include "platform/win/Processors.h"
#include "sdk/plexa/PlexaForm.h"
#include "sdk/plexa/PlexaOs.h"
#include "sdk/plexa/PlexaTrace.h"

using namespace plexa::sdk;

namespace {

// Reads ACPI tables through the Windows firmware table interface, length before data: a call
// without a buffer asks for the size, a second copies the table, and a table that no longer fits
// counts as a failure. The MCFG is parsed into segment records, from which the configuration base
// address for one bus is looked up. That path goes back through the public GetACPITableEx, so its
// reads are checked and traced there too. Thread binding is independent of the tables: the old
// affinity is kept in the caller's record and must be handed back on the same thread.
constexpr vorn::win::DWORD kAcpiProvider = vorn::win::ACPI_PROVIDER;
constexpr uint32_t kFacsSize = 64;
constexpr uint32_t kFacpFirmwareCtrl = 36;
constexpr uint32_t kMcfgLengthOffset = 4;
constexpr uint32_t kMcfgFirstEntry = 44;
constexpr uint32_t kMcfgEntrySize = 16;

// The provider's identifier of a 4-character table name: the first character in the lowest byte.
vorn::win::DWORD tableId(const char* name) {
    vorn::win::DWORD id = 0;
    // Going from the last character to the first leaves the first one lowest: "MCFG" becomes
    // 0x4746434D. The cast stops a negative char from spreading its sign over the higher bytes.
    for (int i = 3; i >= 0; --i) id = (id << 8) | static_cast<uint8_t>(name[i]);
    return id;
}

// Reads a table into `into` (room for `room` bytes); answers the bytes delivered, or 0 when the
// table is absent or larger than the room.
uint32_t readTable(vorn::win::DWORD id, void* into, uint32_t room) {
    // When the buffer is too small, Windows answers the size it needs instead of a byte count, so
    // a result above the room means the data is unusable.
    uint32_t delivered = vorn::win::GetSystemFirmwareTable(kAcpiProvider, id, into, room);
    return delivered <= room ? delivered : 0;
}

// Copies instead of casting the pointer, because a field inside a table need not be aligned for a
// 32-bit load.
uint32_t loadU32(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Lets unique_ptr return os_malloc memory through os_free, so the early returns below need no
// cleanup of their own.
struct FreeBlock {
    void operator()(void* block) const { os_free(block); }
};

}  // namespace

// On success the caller owns the block in *table, which came from os_malloc and has to go back
// through os_free. On failure *table is left as it was.
uint32_t OSGetACPITable(const char* name, SizedBuffer** table) {
    const char* fn = "OSGetACPITable";
    if (name == nullptr || table == nullptr) return kNullPointer;
    // tableId reads exactly four characters, so a shorter name must not reach it.
    if (std::strlen(name) != 4) {
        PLEXA_TRACE(fn, kExit, " OSGetACPITable  ACPI table Name not correct Status = 0x%x", kInvalid);
        return kInvalid;
    }
    vorn::win::DWORD id = tableId(name);
    PLEXA_TRACE(fn, kInfo, "\nfirmwareTableId = %lx \n", static_cast<unsigned long>(id));
    uint32_t size = vorn::win::GetSystemFirmwareTable(kAcpiProvider, id, nullptr, 0);
    if (size == 0) {
        PLEXA_TRACE(fn, kError, "Error in reading ACPI %s table", name);
        return kFailure;
    }
    PLEXA_TRACE(fn, kInfo, "\n Size of Table %s is %lx \n", name, static_cast<unsigned long>(size));
    // Header and table share one allocation. The size is widened first, so that with a 64-bit
    // size_t the sum cannot wrap.
    auto* block = static_cast<SizedBuffer*>(os_malloc(sizeof(SizedBuffer) + size_t{size}));
    if (block == nullptr) {
        PLEXA_TRACE(fn, kError, "Error in Memory allocation ");
        PLEXA_TRACE(fn, kExit, " OSGetACPITable Status = 0x%x", kNoMemory);
        return kNoMemory;
    }
    // A table that changed between the two calls is not handed out half read.
    uint32_t delivered = readTable(id, SizedBufferData(block), size);
    if (delivered == 0) {
        os_free(block);
        PLEXA_TRACE(fn, kError, "Error in reading ACPI %s table", name);
        return kFailure;
    }
    // Records the bytes really delivered, which may be fewer than were allocated if the table
    // shrank after the size query.
    block->size = delivered;
    *table = block;
    return kSuccess;
}

// Meant to be called twice: with a null buffer it answers the needed size in *size, then with a
// buffer whose size field states its room it fills in the table.
uint32_t OSGetACPITableEx(const char* name, SizedBuffer* buffer, uint32_t* size) {
    const char* fn = "OSGetACPITableEx";
    if (name == nullptr || size == nullptr) return kNullPointer;
    if (std::strlen(name) != 4) {
        PLEXA_TRACE(fn, kExit, " OSGetACPITable  ACPI table Name not correct Status = 0x%x", kInvalid);
        return kInvalid;
    }
    if (!plexa::form::kReadsFacsThroughFacp || std::strcmp(name, "FACS") != 0) {
        vorn::win::DWORD id = tableId(name);
        PLEXA_TRACE(fn, kInfo, "\nfirmwareTableId = %lx \n", static_cast<unsigned long>(id));
        *size = vorn::win::GetSystemFirmwareTable(kAcpiProvider, id, nullptr, 0);
        PLEXA_TRACE(fn, kInfo, "\n Size of Table %s is %lx \n", name, static_cast<unsigned long>(*size));
        if (*size == 0) {
            PLEXA_TRACE(fn, kError, "Error in reading ACPI %s table", name);
            return kFailure;
        }
        if (buffer == nullptr) return kSuccess;
        // *size already holds the needed length here, so a refused caller can allocate that much
        // and try again.
        if (buffer->size < *size) {
            PLEXA_TRACE(fn, kExit, " OSGetACPITable Status = 0x%x", kInvalid);
            return kInvalid;
        }
        // Offers the whole room of the buffer, not just the size queried above, so a table that
        // grew in between is still accepted if it fits.
        uint32_t delivered = readTable(id, SizedBufferData(buffer), buffer->size);
        if (delivered == 0) {
            PLEXA_TRACE(fn, kError, "Error in reading ACPI %s table", name);
            return kFailure;
        }
        *size = delivered;
        return kSuccess;
    }

    // The FACS is no table of the provider: it lies in physical memory where the FACP points.
    const vorn::win::DWORD facpId = tableId("FACP");
    // The FACP is looked up even for a pure size query, so a machine without one reports failure
    // rather than the fixed 64 bytes.
    uint32_t facpSize = vorn::win::GetSystemFirmwareTable(kAcpiProvider, facpId, nullptr, 0);
    *size = facpSize;
    if (facpSize == 0) {
        PLEXA_TRACE(fn, kError, "Error in reading ACPI FACP table");
        return kFailure;
    }
    *size = kFacsSize;
    if (buffer == nullptr) return kSuccess;
    if (buffer->size < kFacsSize) {
        PLEXA_TRACE(fn, kExit, " OSGetACPITable Status = 0x%x", kInvalid);
        return kInvalid;
    }
    std::unique_ptr<uint8_t, FreeBlock> facp(static_cast<uint8_t*>(os_malloc(facpSize)));
    if (!facp) return kNoMemory;
    uint32_t delivered = readTable(facpId, facp.get(), facpSize);
    // The pointer field occupies bytes 36 to 39, so at least 40 bytes must have arrived before it
    // is read.
    if (delivered < kFacpFirmwareCtrl + sizeof(uint32_t)) return kInvalid;
    uint32_t facsAddress = loadU32(facp.get() + kFacpFirmwareCtrl);
    PLEXA_TRACE(fn, kInfo, "\nACPI baraddress =  \n%x", facsAddress);
    // Goes through the checked operation, which refuses address 0, so an empty pointer field ends
    // as kInvalid. Other failures of the read are folded into the same status.
    if (GetSystemTables(facsAddress, 0, buffer) != kSuccess) return kInvalid;
    return kSuccess;
}

// The table must have room for kMaxSegBusInfo entries, since the caller cannot state a smaller
// size.
uint32_t OSGetSegBusInfoWithCount(SegBusInfo* table, uint32_t* count) {
    const char* fn = "OSGetSegBusInfo";
    if (count == nullptr) return kInvalid;
    if (table == nullptr) return kNullPointer;
    uint32_t size = 0;
    uint32_t status = GetACPITableEx("MCFG", nullptr, &size);
    if (status != kSuccess) {
        osPrintf("Error getting ACPI table size\n");
        return status;
    }
    std::unique_ptr<SizedBuffer, FreeBlock> buffer(
        static_cast<SizedBuffer*>(os_malloc(sizeof(SizedBuffer) + size_t{size})));
    if (!buffer) return kNoMemory;
    // The size field tells GetACPITableEx how much room there is; it has to be set before the
    // second call.
    buffer->size = size;
    status = GetACPITableEx("MCFG", buffer.get(), &size);
    if (status != kSuccess) {
        PLEXA_TRACE(fn, kError, "ERROR in OSGetSegBusInfo status =  %d", static_cast<int>(status));
        return status;
    }
    // The entries come from the table's own length, held to the bytes delivered and to the
    // caller's table, so a short or oversized MCFG cannot run past either.
    const uint8_t* mcfg = SizedBufferData(buffer.get());
    uint32_t length = size >= kMcfgLengthOffset + sizeof(uint32_t) ? loadU32(mcfg + kMcfgLengthOffset) : 0;
    if (length > size) length = size;
    // A length of 76 gives (76 - 44) / 16 = 2 entries; at 70 the incomplete second entry is
    // dropped by the division, and at 44 or less there are none.
    uint32_t entries = length > kMcfgFirstEntry ? (length - kMcfgFirstEntry) / kMcfgEntrySize : 0;
    if (entries > kMaxSegBusInfo) entries = kMaxSegBusInfo;
    *count = entries;
    PLEXA_TRACE(fn, kInfo, "Total Number of segments = %d", static_cast<int>(entries));
    if (entries == 0) {
        PLEXA_TRACE(fn, kError | kExit,
                    "OSGetSegBusInfo: No PCI segment found. This might not be a Orsino based system!!\n");
        return kFailure;
    }
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* entry = mcfg + kMcfgFirstEntry + i * kMcfgEntrySize;
        uint64_t base;
        uint16_t segment;
        std::memcpy(&base, entry, sizeof base);
        std::memcpy(&segment, entry + 8, sizeof segment);
        table[i].segment = segment;
        table[i].startBus = entry[10];
        table[i].endBus = entry[11];
        table[i].baseAddress = base;
    }
    // The total is repeated in each record, which is how callers of OSGetSegBusInfo, who get no
    // separate count, learn how many are valid.
    for (uint32_t i = 0; i < entries; ++i) table[i].count = entries;
    return kSuccess;
}

uint32_t OSGetSegBusInfo(SegBusInfo* table) {
    uint32_t count = 0;
    return OSGetSegBusInfoWithCount(table, &count);
}

// Looks the segment up in a freshly read MCFG on each call and answers the base as the table gives
// it, with nothing added for the bus.
uint32_t OSGetPCIExCfgBaseAddr(uint64_t* base, uint32_t bdf) {
    const char* fn = "OSGetPCIExCfgBaseAddr";
    if (base == nullptr) return kNullPointer;
    SegBusInfo table[kMaxSegBusInfo] = {};
    uint32_t count = 0;
    uint32_t status = OSGetSegBusInfoWithCount(table, &count);
    if (status != kSuccess) {
        PLEXA_TRACE(fn, kError, "ERROR in OSGetPCIExCgfBaseAddr status =  %d", static_cast<int>(status));
        return status;
    }
    PLEXA_TRACE(fn, kInfo, "Total Number of segments = %d", static_cast<int>(count));
    // A bdf of 0x00010020 means segment 1, bus 0x20; the bits between them play no part in this
    // lookup.
    const uint32_t segment = bdf >> 16;
    const uint32_t bus = bdf & 0xFF;
    for (uint32_t i = 0; i < count; ++i) {
        if (table[i].segment != segment) continue;
        PLEXA_TRACE(fn, kInfo, "Start Bus =  %d", static_cast<int>(table[i].startBus));
        PLEXA_TRACE(fn, kInfo, "End Bus =  %d", static_cast<int>(table[i].endBus));
        // Both ends of the bus range are inclusive, and a bus outside it ends the search.
        if (bus < table[i].startBus || bus > table[i].endBus) return kInvalid;
        *base = table[i].baseAddress;
        return kSuccess;
    }
    return kInvalid;
}

uint32_t OSBindThread(BindRecord* record) {
    const char* fn = "OSBindThread";
    if (record == nullptr) return kNullPointer;
    uint32_t count = vorn::win::GetActiveProcessorCount(vorn::win::ALL_PROCESSOR_GROUPS);
    PLEXA_TRACE(fn, kInfo, "Number of logical processors : %d", static_cast<int>(count));
    // The index counts across all processor groups. A failed count is 0, which refuses any index.
    if (record->cpu >= count) return kInvalid;
    GROUP_AFFINITY target{};
    if (osGetCPUGroupAffinity(record->cpu, &target) != kSuccess) return kInvalid;
    vorn::win::HANDLE thread = vorn::win::GetCurrentThread();
    // The old affinity must be saved before the new one is set, or OSUnBindThread would have
    // nothing to restore.
    if (!vorn::win::GetThreadGroupAffinity(thread, &record->saved)) return kFailure;
    // A binding that did not take effect is reported, not passed off as done.
    if (!vorn::win::SetThreadGroupAffinity(thread, &target, nullptr)) return kFailure;
    return kSuccess;
}

// Expects a record filled by a successful OSBindThread on this same thread, because it acts on
// whichever thread calls it.
uint32_t OSUnBindThread(BindRecord* record) {
    if (record == nullptr) return kNullPointer;
    vorn::win::SetThreadGroupAffinity(vorn::win::GetCurrentThread(), &record->saved, nullptr);
    return kSuccess;
}
