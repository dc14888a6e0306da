// Basic kernel-mode types and status values of the framework under the driver.
//
// The driver is written against the kernel's own type names; they are declared here for the
// Linux host that runs it. Sizes follow the 64-bit kernel (ULONG is 32 bits, ULONG64 64 bits).
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using ULONG64 = std::uint64_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using BOOLEAN = std::uint8_t;
using PVOID = void*;
using PUCHAR = UCHAR*;
using PUSHORT = USHORT*;
using PULONG = ULONG*;
using PULONG64 = ULONG64*;
using KAFFINITY = ULONG_PTR;
using HANDLE = void*;

constexpr BOOLEAN TRUE_B = 1;
constexpr BOOLEAN FALSE_B = 0;

// NTSTATUS: negative values are errors, 0x8xxxxxxx warnings.
using NTSTATUS = std::int32_t;
constexpr bool NT_SUCCESS(NTSTATUS s) {
    return s >= 0;
}
constexpr NTSTATUS NtStatus(std::uint32_t v) {
    return static_cast<NTSTATUS>(v);
}

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = NtStatus(0x8000001A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = NtStatus(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NtStatus(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = NtStatus(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = NtStatus(0xC000000D);
constexpr NTSTATUS STATUS_NO_MEMORY = NtStatus(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = NtStatus(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NtStatus(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NtStatus(0xC0000035);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = NtStatus(0xC0000005);
constexpr NTSTATUS STATUS_PRIVILEGED_INSTRUCTION = NtStatus(0xC0000096);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NtStatus(0xC000009A);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = NtStatus(0xC00000BB);
constexpr NTSTATUS STATUS_INTERNAL_ERROR = NtStatus(0xC00000E5);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NtStatus(0xC0000010);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = NtStatus(0xC0000184);
constexpr NTSTATUS STATUS_ACCESS_DISABLED_BY_POLICY_DEFAULT = NtStatus(0xC0000361);
constexpr NTSTATUS STATUS_ACCESS_DISABLED_BY_POLICY_OTHER = NtStatus(0xC0000363);

// A counted UTF-16 string, as the kernel passes names. Length and MaximumLength count bytes.
struct UNICODE_STRING {
    USHORT Length = 0;
    USHORT MaximumLength = 0;
    const char16_t* Buffer = nullptr;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// Points the string at a zero-terminated UTF-16 text (not copied).
void RtlInitUnicodeString(PUNICODE_STRING destination, const char16_t* source);

union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
using PHYSICAL_ADDRESS = LARGE_INTEGER;

// Processor groups: a logical processor is named by its group and its number inside the group
// (at most 64 per group), or by its system-wide index.
struct PROCESSOR_NUMBER {
    USHORT Group = 0;
    UCHAR Number = 0;
    UCHAR Reserved = 0;
};
using PPROCESSOR_NUMBER = PROCESSOR_NUMBER*;

struct GROUP_AFFINITY {
    KAFFINITY Mask = 0;
    USHORT Group = 0;
    USHORT Reserved[3] = {0, 0, 0};
};
using PGROUP_AFFINITY = GROUP_AFFINITY*;
static_assert(sizeof(GROUP_AFFINITY) == 16);

constexpr USHORT ALL_PROCESSOR_GROUPS = 0xFFFF;

enum KPROCESSOR_MODE : UCHAR { KernelMode = 0, UserMode = 1 };
