#pragma once
// A small driver that proves the host frame: register requests over the kernel framework.
//
// Records (little-endian): MSR {u32 cpu, u32 reserved, u32 index, u32 high, u32 low} (20 bytes);
// CPUID {u32 cpu, u32 reserved[4], u32 leaf, u32 pad, u32 subleaf, u32 pad, u32 eax, ebx, ecx, edx}
// answered at offsets 20..35 (36 bytes); PORT {u32 cpu, u16 port, u16 size, u32 value} (12
// bytes). cpu 2036 means the processor the request runs on.
#include "platform/kernel/KernelTypes.h"
#include "platform/kernel/Wdf.h"

namespace vorn::kernel::testdriver {

constexpr ULONG kCpuAny = 2036;
constexpr ULONG kReadMsr = CTL_CODE(0x8024, 16, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kWriteMsr = CTL_CODE(0x8024, 32, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr ULONG kCpuid = CTL_CODE(0x8024, 0, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kReadPort = CTL_CODE(0x8024, 13, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Requests that exercise the frame's failure paths.
constexpr ULONG kLeaveUncompleted = CTL_CODE(0x8024, 200, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kOverReport = CTL_CODE(0x8024, 201, METHOD_BUFFERED, FILE_ANY_ACCESS);

#pragma pack(push, 1)
struct MsrRecord {
    ULONG cpu;
    ULONG reserved;
    ULONG index;
    ULONG high;
    ULONG low;
};
struct CpuidRecord {
    ULONG cpu;
    ULONG reserved[4];
    ULONG leaf;
    ULONG pad1;
    ULONG subleaf;
    ULONG pad2;
    ULONG eax, ebx, ecx, edx;
};
struct PortRecord {
    ULONG cpu;
    USHORT port;
    USHORT size;
    ULONG value;
};
#pragma pack(pop)
static_assert(sizeof(MsrRecord) == 20);
static_assert(sizeof(CpuidRecord) == 52);
static_assert(sizeof(PortRecord) == 12);

NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// Entries that fail in the ways the frame must notice (for tests).
NTSTATUS DriverEntryWithoutLink(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
NTSTATUS DriverEntryWithOpenSddl(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// How many times the unload callback ran (tests).
int unloadCount();

}  // namespace vorn::kernel::testdriver
