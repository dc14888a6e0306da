// Plexa: the hardware access library. User-mode register access (MSR, CPUID, PCI configuration
// space, memory-mapped I/O, port I/O, physical memory, ACPI tables) through the driver Plexadrv.
//
// Conventions of every operation: an unsigned 32-bit status, 1 for success; 2 invalid argument,
// 3 out of memory, 4 null pointer; a request the driver refused answers 0, so callers test for 1.
// Arguments run from the target (CPU, bdf, port, address) to the caller-owned buffer or record.
// No operation takes a lock or checks that the library is initialised: before the first
// PlexaInitialize and after the last PlexaTerminate every request fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/PlexaIoctl.h"
#include "sdk/os/OsLayer.h"
#include "sdk/plexa/PlexaOperationTable.h"
#include "sdk/status/HaldenStatus.h"

// The CPU number that runs a request on whichever logical CPU the calling thread is on.
using plexa::CPU_ANY;

// The records the driver executes, under the names the library's callers use.
using MSRRecord = plexa::MSRRecord;                          // MSR read and write, sent unchanged
using CPUIDRecord = plexa::CPUIDRecord;                      // leaf in eax, subleaf in ecx
using NonTurboRequest = plexa::NonTurboRequest;              // the non-turbo frequency measurement
using PlexaTargetRecord = plexa::TargetRecord;               // memory targets and mappings
using PlexaPhysicalAllocRecord = plexa::PhysicalAllocation;  // contiguous allocations
using PlexaCstateRecord = plexa::CStateRequest;              // MONITOR/MWAIT
using PlexaFlashRecord = plexa::KscFlashRequest;             // embedded-controller flashing, image follows
using PlexaAllowlistRecord = plexa::AllowlistRequest;        // server allow-list, list follows

// Where a dynamic base-address-register access goes: the BAR at barOffset of device bdf, masked
// by barKind (1: 64-bit, 2: 32-bit; low 4 bits cleared), plus offset. Passed by value; the driver
// record carries these 13 bytes unchanged.
using DynamicBarDescriptor = plexa::DynamicBarDescriptor;

// The 56-byte register block of an SMI request; the driver record carries it from its byte 12 on.
struct SmiRegisterBlock {
    uint32_t reserved;
    uint32_t cpu;  // the CPU the SMI is raised on (CPU_ANY: no binding)
    uint8_t unused[16];
    uint64_t rax;  // in: its low 32 bits are written to the SMI port
    uint64_t rbx;  // in
    uint64_t rcx;  // out
    uint64_t rsi;  // out
};
static_assert(sizeof(SmiRegisterBlock) == sizeof(plexa::mySMIStruct) - offsetof(plexa::mySMIStruct, block12));
static_assert(offsetof(plexa::mySMIStruct, block12) + offsetof(SmiRegisterBlock, rax) ==
                  offsetof(plexa::mySMIStruct, rax) &&
              offsetof(plexa::mySMIStruct, block12) + offsetof(SmiRegisterBlock, rbx) ==
                  offsetof(plexa::mySMIStruct, rbx) &&
              offsetof(plexa::mySMIStruct, block12) + offsetof(SmiRegisterBlock, rcx) ==
                  offsetof(plexa::mySMIStruct, rcx) &&
              offsetof(plexa::mySMIStruct, block12) + offsetof(SmiRegisterBlock, rsi) ==
                  offsetof(plexa::mySMIStruct, rsi));

// Variable-length data: a byte count, then that many data bytes. The caller allocates 4 + size.
struct SizedBuffer {
    uint32_t size;
};
static_assert(sizeof(SizedBuffer) == 4);

inline uint8_t* SizedBufferData(SizedBuffer* buffer) {
    return reinterpret_cast<uint8_t*>(buffer) + sizeof(uint32_t);
}
inline const uint8_t* SizedBufferData(const SizedBuffer* buffer) {
    return reinterpret_cast<const uint8_t*>(buffer) + sizeof(uint32_t);
}

// The chipset's private configuration space: the driver reads at base + portId * 0x10000 + offset.
struct PCHSidebandAddress {
    uint64_t base;
    uint32_t portId;
    uint32_t offset;
};

// A thread binding: the CPU to bind to, and the affinity it replaced (written by BindCPUEx).
struct BindRecord {
    uint32_t cpu;
    GROUP_AFFINITY saved;
};

// One allocation of the PCI Express enhanced configuration space, as the MCFG table gives it.
#pragma pack(push, 1)
struct SegBusInfo {
    uint32_t segment;
    uint32_t startBus;
    uint32_t endBus;
    uint64_t baseAddress;
    uint32_t count;  // number of entries in the list, the same in every entry
};
#pragma pack(pop)
static_assert(sizeof(SegBusInfo) == 24);

// The most segment entries a caller's table holds.
inline constexpr uint32_t kMaxSegBusInfo = 256;

// Lifecycle.
uint32_t PlexaInitialize();
uint32_t PlexaTerminate();
uint32_t GetPlexaLibVersion(LibVersion* version);

// Configuration space: (bdf, register offset, buffer).
#define PLEXA_DECLARE_CONFIG(op, limit, osFunction) \
    uint32_t op(uint32_t bdf, uint32_t RegisterOffset, SizedBuffer* data);
PLEXA_CONFIG_SPACE_OPERATIONS(PLEXA_DECLARE_CONFIG)
#undef PLEXA_DECLARE_CONFIG

// Memory by address: (base address, register offset, buffer).
#define PLEXA_DECLARE_ADDRESS(op, traceName, osFunction, zeroSizeStatus, tracesRefusal) \
    uint32_t op(uint64_t BarAddress, uint32_t RegisterOffset, SizedBuffer* data);
PLEXA_ADDRESS_OPERATIONS(PLEXA_DECLARE_ADDRESS)
#undef PLEXA_DECLARE_ADDRESS

// Memory-mapped registers through a byte buffer: (base address, register offset, bytes, count).
#define PLEXA_DECLARE_BYTES(op, sizedOperation, isRead) \
    uint32_t op(uint64_t BarAddress, uint32_t RegisterOffset, void* bytes, uint32_t noOfBytes);
PLEXA_BYTE_BUFFER_OPERATIONS(PLEXA_DECLARE_BYTES)
#undef PLEXA_DECLARE_BYTES

// Physical memory: (CPU, physical address, buffer).
#define PLEXA_DECLARE_PHYSICAL(op, osFunction) \
    uint32_t op(uint32_t theCpu, uint64_t BaseAddress, SizedBuffer* data);
PLEXA_PHYSICAL_MEMORY_OPERATIONS(PLEXA_DECLARE_PHYSICAL)
#undef PLEXA_DECLARE_PHYSICAL

// Dynamic base address registers: (descriptor, buffer).
#define PLEXA_DECLARE_DYNAMIC(wrapper, osFunction, op)                    \
    uint32_t wrapper(DynamicBarDescriptor descriptor, SizedBuffer* data); \
    uint32_t op(DynamicBarDescriptor descriptor, SizedBuffer* data);
PLEXA_DYNAMIC_BAR_OPERATIONS(PLEXA_DECLARE_DYNAMIC)
#undef PLEXA_DECLARE_DYNAMIC

uint32_t ReadPCHPrivateConfigSpace(PCHSidebandAddress address, uint32_t* value);

// Ports: (port, buffer whose size is the access width 1, 2 or 4).
#define PLEXA_DECLARE_PORT(op, osFunction) uint32_t op(uint16_t PortAddress, SizedBuffer* data);
PLEXA_PORT_OPERATIONS(PLEXA_DECLARE_PORT)
#undef PLEXA_DECLARE_PORT

// MSR, CPUID and the non-turbo frequency measurement.
uint32_t ReadMSR(MSRRecord* record);
uint32_t WriteMSR(MSRRecord* record);
// This build's own: count MSR reads in as few driver requests as the driver takes, for a pass over
// every processor. records[i] is read as ReadMSR reads it and statuses[i] receives what ReadMSR
// answers for it; a driver that refuses the list request answers the reads one by one. Answers 1
// once every entry has its status, 4 for a null array.
uint32_t ReadMSRList(MSRRecord* records, uint32_t count, uint32_t* statuses);
uint32_t ReadCPUID(uint32_t cpu, CPUIDRecord* record);
uint32_t CalcFreqNonTurbo(NonTurboRequest* record);

// Firmware tables and PCI Express addressing.
uint32_t GetACPITable(const char* myTableName, SizedBuffer** table);  // caller frees *table with os_free
uint32_t GetACPITableEx(const char* myTableName, SizedBuffer* buffer, uint32_t* size);
uint32_t GetPCIExCfgBaseAddr(uint64_t* pBarAddress, uint32_t bdf);
uint32_t GetSegBusInfo(SegBusInfo* segBusInfo);  // room for kMaxSegBusInfo entries

// Thread binding.
uint32_t BindCPUEx(BindRecord* record);
uint32_t UnBindCPUEx(BindRecord* record);
uint32_t BindCPU(uint32_t cpu);
uint32_t UnBindCPU();

// Physical memory pools, memory targets and contiguous allocations.
#define PLEXA_DECLARE_POOL(op, osFunction) \
    uint32_t op(uint64_t physAddrLowerBound, uint64_t physAddrUpperBound);
PLEXA_POOL_OPERATIONS(PLEXA_DECLARE_POOL)
#undef PLEXA_DECLARE_POOL
uint32_t GetTargetPoolBounds(uint32_t blockIndex, uint64_t* physAddrLowerBound, uint64_t* physAddrUpperBound);
uint32_t GetNumberOfPools(uint32_t* count);
#define PLEXA_DECLARE_TARGET(op, traceName, osFunction) uint32_t op(PlexaTargetRecord* record);
PLEXA_TARGET_OPERATIONS(PLEXA_DECLARE_TARGET)
#undef PLEXA_DECLARE_TARGET
uint32_t GetTriggerMemory(uint64_t* physicalAddress, uint64_t* size);
// The main program's form only: the power-level worker's copy of the library has neither.
uint32_t AllocatePhysicalMemory(PlexaPhysicalAllocRecord* record);
uint32_t FreePhysicalMemory(PlexaPhysicalAllocRecord* record);

// Processor actions, driver set-up requests and version queries.
uint32_t InvalidateWriteBack(uint32_t cpu);
uint32_t GenerateIPI(uint32_t cpu);
uint32_t EnterCstate(PlexaCstateRecord* record);
uint32_t GenerateSMI(uint16_t smiPort, const void* notUsed, SmiRegisterBlock* block);
uint32_t LockAndFlashKsc(PlexaFlashRecord* record, uint32_t* result);
uint32_t ServerAllowlistInit(PlexaAllowlistRecord* record);
uint32_t GetPlexaDriverVersion(LibVersion* version);
#define PLEXA_DECLARE_PLAIN(op, osFunction) uint32_t op();
PLEXA_PLAIN_OPERATIONS(PLEXA_DECLARE_PLAIN)
#undef PLEXA_DECLARE_PLAIN
#define PLEXA_DECLARE_VERSION_WORD(op, osFunction) uint32_t op(uint32_t* version);
PLEXA_VERSION_WORD_OPERATIONS(PLEXA_DECLARE_VERSION_WORD)
#undef PLEXA_DECLARE_VERSION_WORD
