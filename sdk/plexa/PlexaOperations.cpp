// The register and memory operations of the hardware access library: each checks its arguments,
// traces, and hands the request to one function of the OS layer. A family's shell is written once
// here and instantiated for every operation of its list in PlexaOperationTable.h.
#include <cstdlib>
#include <cstring>
#include <optional>

#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"
#include "sdk/plexa/PlexaTrace.h"

using namespace plexa::sdk;

namespace {

using SizedFunction = uint32_t (*)(uint64_t, uint32_t, SizedBuffer*);
using ConfigFunction = uint32_t (*)(uint32_t, uint32_t, SizedBuffer*);
using PhysicalFunction = uint32_t (*)(uint32_t, uint64_t, SizedBuffer*);
using DynamicFunction = uint32_t (*)(DynamicBarDescriptor, SizedBuffer*);

// Puts a checked and traced layer over the OS functions: pointers and ranges are tested first, and
// what passes is handed to the OS layer, whose status goes back to the caller. The family shells
// receive their target as a function pointer, and the macros further down turn list rows into
// public functions that call a shell. The byte-buffer and dynamic families are stacked on other
// public operations, so their requests pass through two sets of checks. The state kept here
// between calls is the thread-local binding that BindCPU stores and UnBindCPU consumes, so the two
// belong on one thread.
constexpr uint32_t kInvalidOffset = 0xFFFF;
// Compared for equality in addressOperation: 0xFFFF itself is refused, while 0x10000 passes.
constexpr uint64_t kInvalidAddress = 0xFFFF;

// The limit applies to the end of the access, not its start. With a limit of 256, offset 252 and
// size 4 reach exactly 256 and pass, while offset 253 with the same size is refused. Size 0 gets
// no special treatment here and goes on to the OS layer if the offset is within the limit.
uint32_t configSpaceOperation(const char* name, uint32_t limit, ConfigFunction os, uint32_t bdf,
                              uint32_t offset, SizedBuffer* data) {
    PLEXA_TRACE(name, kEntry, "%s", name);
    // Must come before the parameter trace, which already reads data->size.
    if (data == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "%s:RegisterOffset = %u size  = %u", name, offset, data->size);
    // The sum is taken in 64 bits, so a huge size cannot wrap past the limit.
    if (uint64_t{offset} + data->size > limit || offset == kInvalidOffset) return traceExit(name, kInvalid);
    return traceExit(name, os(bdf, offset, data));
}

// Shared by the list's memory, table, stored and GPIO rows. They differ in the OS function, the
// name in the parameter line, the answer to an empty request and whether a refusal is traced as an
// error; the checks are the same.
uint32_t addressOperation(const char* name, const char* traceName, SizedFunction os, uint32_t zeroSizeStatus,
                          bool tracesRefusal, uint64_t base, uint32_t offset, SizedBuffer* data) {
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (data == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "%s:Bar address  = %lluRegisterOffset = %u size  = %u", traceName,
                static_cast<unsigned long long>(base), offset, data->size);
    // Tested before the size, so an empty request with a bad address reports kInvalid and not the
    // row's zero-size status.
    if (offset == kInvalidOffset || base == kInvalidAddress || base == 0) {
        if (tracesRefusal)
            PLEXA_TRACE(name, kError, "%s: Invalid register offset status = %u\n", traceName, kInvalid);
        return traceExit(name, kInvalid);
    }
    // The OS function is not called for an empty buffer; the row decides which status the caller
    // sees instead.
    if (data->size == 0) return traceExit(name, zeroSizeStatus);
    return traceExit(name, os(base, offset, data));
}

// Wraps the caller's plain bytes in a temporary sized buffer and runs the public sized operation
// on it. Address and offset are not checked here, because the sized operation does that and its
// refusal comes back as the status.
uint32_t byteBufferOperation(const char* name, const char* sizedName, SizedFunction sized, bool isRead,
                             uint64_t base, uint32_t offset, void* bytes, uint32_t count) {
    if (isRead)
        PLEXA_TRACE(name, kEntry, "BarAddress 0x%llx Register Offset %d pDest %p  noOfBytes %d",
                    static_cast<unsigned long long>(base), offset, bytes, count);
    else
        PLEXA_TRACE(name, kEntry, "BarAddress 0x%llx Register Offset %d pSource %p   noOfBytes %d",
                    static_cast<unsigned long long>(base), offset, bytes, count);
    // With count at least 1 from here on, the zero-size branch of the sized operation cannot be
    // reached by this route.
    if (bytes == nullptr || count == 0) {
        PLEXA_TRACE(name, kError, "invalid input data");
        PLEXA_TRACE(name, kExit, " return status : 0x%x", kInvalid);
        return kInvalid;
    }
    // The block starts zeroed, so bytes that a successful read leaves unfilled reach the caller as
    // zeros, not as old heap contents. It is paired with std::free below, not with os_free.
    auto* buffer = static_cast<SizedBuffer*>(std::calloc(1, sizeof(SizedBuffer) + size_t{count}));
    if (buffer == nullptr) {
        PLEXA_TRACE(name, kError, "\n os_malloc failed ");
        PLEXA_TRACE(name, kExit, "\n return status : 0x%x", kNoMemory);
        return kNoMemory;
    }
    buffer->size = count;
    // A write needs its payload in place before the call; a read copies in the other direction
    // afterwards.
    if (!isRead) std::memcpy(SizedBufferData(buffer), bytes, count);
    uint32_t status = sized(base, offset, buffer);
    if (status == kSuccess) {
        // Copied on success only, so a failed read leaves the caller's bytes as they were.
        if (isRead) std::memcpy(bytes, SizedBufferData(buffer), count);
    } else {
        PLEXA_TRACE(name, kError, "\n %s failed ", sizedName);
    }
    std::free(buffer);
    PLEXA_TRACE(name, kExit, "\n return status : 0x%x", status);
    return status;
}

// Checks neither the address nor the CPU number; both go to the OS layer as given.
uint32_t physicalMemoryOperation(const char* name, PhysicalFunction os, uint32_t cpu, uint64_t address,
                                 SizedBuffer* data) {
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (data == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "%s:Base address  = %llusize = %u theCpu  = %u", name,
                static_cast<unsigned long long>(address), data->size, cpu);
    // Unlike the address family, an empty request counts as done, so callers may pass a length of
    // 0 without treating it as an error.
    if (data->size == 0) return traceExit(name, kSuccess);
    return traceExit(name, os(cpu, address, data));
}

// The sentinel test covers barOffset, the register that locates the bar; descriptor.offset is
// passed on unchecked.
uint32_t dynamicWrapper(const char* name, DynamicFunction os, DynamicBarDescriptor descriptor,
                        SizedBuffer* data) {
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (data == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "%s: PCIRegisterOffset = %u MMIOIffset = %u size  = %u", name,
                descriptor.barOffset, descriptor.offset, data->size);
    if (descriptor.barOffset == kInvalidOffset) {
        PLEXA_TRACE(name, kError, "%s: Invalid register offset status = %u\n", name, kInvalid);
        return traceExit(name, kInvalid);
    }
    // An empty buffer is an error here, whereas physicalMemoryOperation reports success for it.
    if (data->size == 0) return traceExit(name, kInvalid);
    DynamicBarDescriptor copy = descriptor;
    return traceExit(name, os(copy, data));
}

// Adds a failure line and an exit line under its own name around the wrapper, and returns the
// wrapper's status unchanged. The entry and parameter lines come from the wrapper.
uint32_t dynamicOperation(const char* name, const char* wrapperName, DynamicFunction wrapper,
                          DynamicBarDescriptor descriptor, SizedBuffer* data) {
    if (data == nullptr) return kNullPointer;
    uint32_t status = wrapper(descriptor, data);
    if (status != kSuccess) PLEXA_TRACE(name, kError, "\n %s failed ", wrapperName);
    PLEXA_TRACE(name, kExit, "\n return status : 0x%x", status);
    return status;
}

// The buffer size is traced but not tested, so choosing a valid access width is left to the OS
// layer, and size 0 reaches it too.
uint32_t portOperation(const char* name, uint32_t (*os)(uint16_t, SizedBuffer*), uint16_t port,
                       SizedBuffer* data) {
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (data == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "%s: PortAddress = %u size  = %u", name, unsigned{port}, data->size);
    // The two ports are matched exactly; 254 and 256 both pass.
    if (port == 0 || port == 255) return traceExit(name, kInvalid);
    return traceExit(name, os(port, data));
}

// The record goes to the OS layer by pointer with none of its fields checked. They are traced
// before the call and so show what the caller passed in, not the outcome.
uint32_t targetOperation(const char* name, uint32_t (*os)(PlexaTargetRecord*), PlexaTargetRecord* record) {
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (record == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "%s: phys = %llxvirt = %llxsize = %llx", name,
                static_cast<unsigned long long>(record->physical),
                static_cast<unsigned long long>(record->userAddress),
                static_cast<unsigned long long>(record->size));
    return traceExit(name, os(record));
}

// The bounds are not compared with each other here; a lower bound above the upper one is passed on
// as it is.
uint32_t poolOperation(const char* name, uint32_t (*os)(uint64_t, uint64_t), uint64_t lower, uint64_t upper) {
    PLEXA_TRACE(name, kEntry, "%s", name);
    PLEXA_TRACE(name, kParam, "%s: physAddrLowerBound = %llxphysAddrUpperBound = %llx", name,
                static_cast<unsigned long long>(lower), static_cast<unsigned long long>(upper));
    return traceExit(name, os(lower, upper));
}

// With no arguments to check, the shell adds nothing but the entry and exit traces.
uint32_t plainOperation(const char* name, uint32_t (*os)()) {
    PLEXA_TRACE(name, kEntry, "%s", name);
    return traceExit(name, os());
}

// The version word is written by the OS function itself; a null pointer is refused before that
// call.
uint32_t versionWordOperation(const char* name, uint32_t (*os)(uint32_t*), uint32_t* version) {
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (version == nullptr) return traceExit(name, kNullPointer);
    return traceExit(name, os(version));
}

// The binding that BindCPU made on this thread, for UnBindCPU to undo.
thread_local std::optional<BindRecord> threadBinding;

}  // namespace

// The operation name is used twice, as the function's identifier and, through #op, as the text of
// its trace lines, so renaming a list row renames both.
#define PLEXA_DEFINE_CONFIG(op, limit, osFunction)                                      \
    uint32_t op(uint32_t bdf, uint32_t RegisterOffset, SizedBuffer* data) {             \
        return configSpaceOperation(#op, limit, osFunction, bdf, RegisterOffset, data); \
    }
// The row PCIRead, for example, becomes a function that calls configSpaceOperation("PCIRead",
// 256u, OSPCIRead, ...). A new row in the list therefore needs no code here, only an OS function
// of matching signature.
PLEXA_CONFIG_SPACE_OPERATIONS(PLEXA_DEFINE_CONFIG)
#undef PLEXA_DEFINE_CONFIG

#define PLEXA_DEFINE_ADDRESS(op, traceName, osFunction, zeroSizeStatus, tracesRefusal)                 \
    uint32_t op(uint64_t BarAddress, uint32_t RegisterOffset, SizedBuffer* data) {                     \
        return addressOperation(#op, traceName, osFunction, zeroSizeStatus, tracesRefusal, BarAddress, \
                                RegisterOffset, data);                                                 \
    }
PLEXA_ADDRESS_OPERATIONS(PLEXA_DEFINE_ADDRESS)
#undef PLEXA_DEFINE_ADDRESS

#define PLEXA_DEFINE_BYTES(op, sizedOperation, isRead)                                                       \
    uint32_t op(uint64_t BarAddress, uint32_t RegisterOffset, void* bytes, uint32_t noOfBytes) {             \
        return byteBufferOperation(#op, #sizedOperation, sizedOperation, isRead, BarAddress, RegisterOffset, \
                                   bytes, noOfBytes);                                                        \
    }
PLEXA_BYTE_BUFFER_OPERATIONS(PLEXA_DEFINE_BYTES)
#undef PLEXA_DEFINE_BYTES

#define PLEXA_DEFINE_PHYSICAL(op, osFunction)                                       \
    uint32_t op(uint32_t theCpu, uint64_t BaseAddress, SizedBuffer* data) {         \
        return physicalMemoryOperation(#op, osFunction, theCpu, BaseAddress, data); \
    }
PLEXA_PHYSICAL_MEMORY_OPERATIONS(PLEXA_DEFINE_PHYSICAL)
#undef PLEXA_DEFINE_PHYSICAL

#define PLEXA_DEFINE_DYNAMIC(wrapper, osFunction, op)                      \
    uint32_t wrapper(DynamicBarDescriptor descriptor, SizedBuffer* data) { \
        return dynamicWrapper(#wrapper, osFunction, descriptor, data);     \
    }                                                                      \
    uint32_t op(DynamicBarDescriptor descriptor, SizedBuffer* data) {      \
        return dynamicOperation(#op, #wrapper, wrapper, descriptor, data); \
    }
PLEXA_DYNAMIC_BAR_OPERATIONS(PLEXA_DEFINE_DYNAMIC)
#undef PLEXA_DEFINE_DYNAMIC

#define PLEXA_DEFINE_PORT(op, osFunction)                         \
    uint32_t op(uint16_t PortAddress, SizedBuffer* data) {        \
        return portOperation(#op, osFunction, PortAddress, data); \
    }
PLEXA_PORT_OPERATIONS(PLEXA_DEFINE_PORT)
#undef PLEXA_DEFINE_PORT

#define PLEXA_DEFINE_TARGET(op, traceName, osFunction)         \
    uint32_t op(PlexaTargetRecord* record) {                   \
        return targetOperation(traceName, osFunction, record); \
    }
PLEXA_TARGET_OPERATIONS(PLEXA_DEFINE_TARGET)
#undef PLEXA_DEFINE_TARGET

#define PLEXA_DEFINE_POOL(op, osFunction)                                              \
    uint32_t op(uint64_t physAddrLowerBound, uint64_t physAddrUpperBound) {            \
        return poolOperation(#op, osFunction, physAddrLowerBound, physAddrUpperBound); \
    }
PLEXA_POOL_OPERATIONS(PLEXA_DEFINE_POOL)
#undef PLEXA_DEFINE_POOL

#define PLEXA_DEFINE_PLAIN(op, osFunction)      \
    uint32_t op() {                             \
        return plainOperation(#op, osFunction); \
    }
PLEXA_PLAIN_OPERATIONS(PLEXA_DEFINE_PLAIN)
#undef PLEXA_DEFINE_PLAIN

#define PLEXA_DEFINE_VERSION_WORD(op, osFunction)              \
    uint32_t op(uint32_t* version) {                           \
        return versionWordOperation(#op, osFunction, version); \
    }
PLEXA_VERSION_WORD_OPERATIONS(PLEXA_DEFINE_VERSION_WORD)
#undef PLEXA_DEFINE_VERSION_WORD

uint32_t ReadPCHPrivateConfigSpace(PCHSidebandAddress address, uint32_t* value) {
    // Reads one 32-bit word without the heap, by building a sized buffer on the stack.
    const char* name = "ReadPCHPrivateConfigSpace";
    if (value == nullptr) return kNullPointer;
    // The word has to follow the header directly, because the OS layer receives just the header's
    // address and finds the payload behind it. A member placed between the two would shift the
    // result.
    struct {
        SizedBuffer header;
        uint32_t data;
    } buffer{{sizeof(uint32_t)}, 0};
    uint32_t status = OSPCIMMIOReadPvtPCHConfigSpace(address, &buffer.header);
    // *value is assigned only after a successful read, so on failure the caller keeps its earlier
    // content.
    if (status == kSuccess)
        *value = buffer.data;
    else
        PLEXA_TRACE(name, kError, "\n PCIMMIOReadPvtPCHConfigSpace failed ");
    PLEXA_TRACE(name, kExit, "\n return status : 0x%x", status);
    return status;
}

uint32_t ReadMSR(MSRRecord* record) {
    const char* name = "ReadMSR";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (record == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "ReadMSR: cpu = %u , msr =  %u", record->cpu, record->msr);
    // Register numbers 0 and 0xFFFF are refused before the request leaves this layer; WriteMSR
    // applies the same test.
    if (record->msr == 0 || record->msr == 0xFFFF) return traceExit(name, kInvalid);
    return traceExit(name, OSReadMSR(record));
}

// The OS layer gets the whole list in one request, with a second array for the statuses. The count
// and the register numbers are not examined here, so both arrays must really have room for count
// elements.
uint32_t ReadMSRList(MSRRecord* records, uint32_t count, uint32_t* statuses) {
    const char* name = "ReadMSRList";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (records == nullptr || statuses == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "ReadMSRList: count = %u", count);
    return traceExit(name, OSReadMSRList(records, count, statuses));
}

uint32_t WriteMSR(MSRRecord* record) {
    const char* name = "WriteMSR";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (record == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "WriteMSR:cpu =  ,%u  msr =  %u", record->cpu, record->msr);
    // The value is carried as two 32-bit halves, traced before the register number is checked, so
    // a refused write still shows what was to be written.
    PLEXA_TRACE(name, kParam, "WriteMSR:hiContent = %u , loContent =  %u", record->hiContent,
                record->loContent);
    if (record->msr == 0 || record->msr == 0xFFFF) return traceExit(name, kInvalid);
    return traceExit(name, OSWriteMSR(record));
}

uint32_t ReadCPUID(uint32_t cpu, CPUIDRecord* record) {
    const char* name = "ReadCPUID";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (record == nullptr) return traceExit(name, kNullPointer);
    // eax and ecx are traced before the call, so the line shows the leaf and subleaf the caller
    // asked for.
    PLEXA_TRACE(name, kParam, "ReadCPUID: cpu = %u eax = %uecx =  %u", cpu, record->eax, record->ecx);
    return traceExit(name, OSReadCPUID(cpu, record));
}

// The record's core, register and timer port are traced but not checked; judging them is left to
// the OS layer.
uint32_t CalcFreqNonTurbo(NonTurboRequest* record) {
    const char* name = "CalcFreqNonTurbo";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (record == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "CalcFreqNonTurbo: Core = %uMSR = %uPMTimer Address = %u", record->cpu,
                record->msr, record->pmTimerPort);
    return traceExit(name, OSCalcNonTurbo(record));
}

// On success the caller receives a block that OSGetACPITable took from os_malloc, and has to
// release it with os_free.
uint32_t GetACPITable(const char* myTableName, SizedBuffer** table) {
    const char* name = "GetACPITable";
    // Tested ahead of the traces, since the name is printed with %s.
    if (myTableName == nullptr || table == nullptr) return kNullPointer;
    PLEXA_TRACE(name, kEntry, "%s", name);
    PLEXA_TRACE(name, kParam, "GetACPITable: myTableName = %s", myTableName);
    return traceExit(name, OSGetACPITable(myTableName, table));
}

// A null buffer is valid and asks for the size alone, so it is not refused with the other
// pointers. OSGetSegBusInfoWithCount relies on this for its first call.
uint32_t GetACPITableEx(const char* myTableName, SizedBuffer* buffer, uint32_t* size) {
    const char* name = "GetACPITableEx";
    if (myTableName == nullptr || size == nullptr) return kNullPointer;
    PLEXA_TRACE(name, kEntry, "%s", name);
    PLEXA_TRACE(name, kParam, "GetACPITableEx: myTableName = %s", myTableName);
    return traceExit(name, OSGetACPITableEx(myTableName, buffer, size));
}

uint32_t GetPCIExCfgBaseAddr(uint64_t* pBarAddress, uint32_t bdf) {
    const char* name = "GetPCIExCfgBaseAddr";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (pBarAddress == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "GetPCIExCfgBaseAddr: pBarAddress = %p", static_cast<void*>(pBarAddress));
    // The upper 16 bits are the segment. Numbers from kMaxSegBusInfo upwards are turned away here,
    // before the MCFG is read at all.
    if ((bdf >> 16) >= kMaxSegBusInfo) return traceExit(name, kInvalid);
    return traceExit(name, OSGetPCIExCfgBaseAddr(pBarAddress, bdf));
}

uint32_t GetSegBusInfo(SegBusInfo* segBusInfo) {
    const char* name = "GetSegBusInfo";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (segBusInfo == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "GetSegBusInfo: segBusInfo = %p", static_cast<void*>(segBusInfo));
    // The count is dropped after the call, as callers find it in the count field of the filled
    // records. The array they pass needs room for kMaxSegBusInfo of them.
    uint32_t count = 0;
    return traceExit(name, OSGetSegBusInfoWithCount(segBusInfo, &count));
}

// Leaves the saved affinity in the caller's record instead of in threadBinding. Bindings made this
// way are unknown to UnBindCPU and have to be undone with UnBindCPUEx and the same record.
uint32_t BindCPUEx(BindRecord* record) {
    const char* name = "BindCPUX";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (record == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "BindCPUX: cpu = %u", record->cpu);
    return traceExit(name, OSBindThread(record));
}

// Must run on the thread that made the binding, with its record unchanged, because the saved
// affinity is applied to the calling thread.
uint32_t UnBindCPUEx(BindRecord* record) {
    const char* name = "UnBindCPUX";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (record == nullptr) return traceExit(name, kNullPointer);
    return traceExit(name, OSUnBindThread(record));
}

// Keeps the record for the caller in thread-local storage, so a binding made on one thread cannot
// be undone from another.
uint32_t BindCPU(uint32_t cpu) {
    const char* name = "BindCPU";
    PLEXA_TRACE(name, kEntry, "%s", name);
    PLEXA_TRACE(name, kParam, "BindCPU: cpu = %u", cpu);
    BindRecord record{};
    record.cpu = cpu;
    uint32_t status = OSBindThread(&record);
    // A second BindCPU keeps the affinity from before the first, so one UnBindCPU restores it.
    if (status == kSuccess && !threadBinding) threadBinding = record;
    return traceExit(name, status);
}

uint32_t UnBindCPU() {
    const char* name = "UnBindCPU";
    PLEXA_TRACE(name, kEntry, "%s", name);
    // Without an earlier successful BindCPU on this thread there is no affinity to restore, and
    // the call is refused.
    if (!threadBinding) return traceExit(name, kInvalid);
    uint32_t status = OSUnBindThread(&*threadBinding);
    // Clearing the record lets the next BindCPU save a fresh affinity, and makes a second
    // UnBindCPU in a row answer kInvalid.
    threadBinding.reset();
    return traceExit(name, status);
}

uint32_t GetTargetPoolBounds(uint32_t blockIndex, uint64_t* physAddrLowerBound,
                             uint64_t* physAddrUpperBound) {
    const char* name = "GetTargetPoolBounds";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (physAddrLowerBound == nullptr || physAddrUpperBound == nullptr) return traceExit(name, kNullPointer);
    PLEXA_TRACE(name, kParam, "Block index = %x", blockIndex);
    uint32_t status = OSGetTargetPoolBounds(blockIndex, physAddrLowerBound, physAddrUpperBound);
    // Traced after the call because the bounds are outputs; the block index is checked by neither
    // this function nor its traces.
    PLEXA_TRACE(name, kInfo, "Block index = %xphysAddrLowerBound = %llxphysAddrUpperBound = %llx", blockIndex,
                static_cast<unsigned long long>(*physAddrLowerBound),
                static_cast<unsigned long long>(*physAddrUpperBound));
    return traceExit(name, status);
}

uint32_t GetNumberOfPools(uint32_t* count) {
    const char* name = "GetNumberOfPools";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (count == nullptr) return traceExit(name, kNullPointer);
    return traceExit(name, OSGetNumberOfPools(count));
}

uint32_t GetTriggerMemory(uint64_t* physicalAddress, uint64_t* size) {
    const char* name = "GetTriggerMemory";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (physicalAddress == nullptr || size == nullptr) return kNullPointer;
    uint32_t status = OSGetTriggerMemory(physicalAddress, size);
    // The parameter line comes after the request here, since both values are results and not
    // inputs.
    PLEXA_TRACE(name, kParam, "GetTriggerMemory: phys = %llxsize = %llx",
                static_cast<unsigned long long>(*physicalAddress), static_cast<unsigned long long>(*size));
    return status;
}

// The CPU number is passed on without a range check, as in GenerateIPI.
uint32_t InvalidateWriteBack(uint32_t cpu) {
    const char* name = "InvalidateWriteBack";
    PLEXA_TRACE(name, kEntry, "%s", name);
    PLEXA_TRACE(name, kParam, "InvalidateWriteBack: cpu = %u", cpu);
    return traceExit(name, OSInvalidateWriteBack(cpu));
}

uint32_t GenerateIPI(uint32_t cpu) {
    const char* name = "GenerateIPI";
    PLEXA_TRACE(name, kEntry, "%s", name);
    PLEXA_TRACE(name, kParam, "GenerateIPI: cpu = %d", static_cast<int>(cpu));
    return traceExit(name, OSGenerateIPI(cpu));
}

// Beyond the null test the record is not looked at, and its contents are not traced.
uint32_t EnterCstate(PlexaCstateRecord* record) {
    const char* name = "EnterCstate";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (record == nullptr) return traceExit(name, kNullPointer);
    return traceExit(name, OSEnterCstate(record));
}

uint32_t GenerateSMI(uint16_t smiPort, const void* notUsed, SmiRegisterBlock* block) {
    const char* name = "GenerateSMI";
    PLEXA_TRACE(name, kEntry, "%s", name);
    // notUsed must be non-null despite its name: a null there is refused like a null block, and
    // the pointer is passed on to the OS layer.
    if (notUsed == nullptr || block == nullptr) return traceExit(name, kNullPointer);
    return traceExit(name, OSGenerateSMI(smiPort, notUsed, block));
}

uint32_t LockAndFlashKsc(PlexaFlashRecord* record, uint32_t* result) {
    const char* name = "LockAndFlashKsc";
    PLEXA_TRACE(name, kEntry, "%s", name);
    // Both pointers are required; a caller with no interest in the result still has to supply a
    // place for it.
    if (record == nullptr || result == nullptr) return traceExit(name, kNullPointer);
    return traceExit(name, OSLockAndFlashKsc(record, result));
}

uint32_t ServerAllowlistInit(PlexaAllowlistRecord* record) {
    const char* name = "ServerAllowlistInit";
    if (record == nullptr) return kNullPointer;
    PLEXA_TRACE(name, kEntry, "%s", name);
    return traceExit(name, OSServerAllowlistInit(record));
}

// Asks the OS layer for the version, whereas GetPlexaLibVersion copies the record that
// PlexaInitialize stored in this process.
uint32_t GetPlexaDriverVersion(LibVersion* version) {
    const char* name = "GetPlexaDriverVersion";
    PLEXA_TRACE(name, kEntry, "%s", name);
    if (version == nullptr) return traceExit(name, kNullPointer);
    return traceExit(name, OSGetPlexaDriverVersion(version));
}
