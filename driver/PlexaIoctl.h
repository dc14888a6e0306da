// Wire format between the hardware access SDK and the driver Plexadrv: the 61 I/O control codes with
// their length rules (and the one this build adds), and every request record. Both sides include this header;
// it depends on nothing but the standard fixed-width types, so the SDK can share it unchanged.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

static_assert(std::endian::native == std::endian::little, "records are little-endian");

namespace plexa {

using NtStatus = std::uint32_t;

// Statuses the driver completes requests with.
inline constexpr NtStatus kStatusSuccess = 0x00000000;
inline constexpr NtStatus kStatusUnsuccessful = 0xC0000001;
inline constexpr NtStatus kStatusAccessViolation = 0xC0000005;
inline constexpr NtStatus kStatusInvalidParameter = 0xC000000D;
inline constexpr NtStatus kStatusNoMemory = 0xC0000017;
inline constexpr NtStatus kStatusAccessDenied = 0xC0000022;
inline constexpr NtStatus kStatusPrivilegedInstruction = 0xC0000096;
inline constexpr NtStatus kStatusInsufficientResources = 0xC000009A;
inline constexpr NtStatus kStatusNotSupported = 0xC00000BB;
inline constexpr NtStatus kStatusAccessDisabledByPolicy = 0xC0000363;
inline constexpr NtStatus kStatusNoMoreEntries = 0x8000001A;

// NT_SUCCESS: informational and success values are not negative.
constexpr bool ntSuccess(NtStatus s) {
    return static_cast<std::int32_t>(s) >= 0;
}

// The processor that happens to run the request, without binding.
inline constexpr std::uint32_t CPU_ANY = 2036;

inline constexpr std::uint32_t kPlexaDeviceType = 0x8024;
inline constexpr std::uint32_t kFileAnyAccess = 0;
inline constexpr std::uint32_t kFileReadAccess = 1;
inline constexpr std::uint32_t kFileWriteAccess = 2;

constexpr std::uint32_t plexaCode(std::uint32_t function, std::uint32_t access = kFileAnyAccess) {
    return (kPlexaDeviceType << 16) | (access << 14) | (function << 2) | 0 /* METHOD_BUFFERED */;
}
constexpr std::uint32_t codeAccess(std::uint32_t code) {
    return (code >> 14) & 3;
}
constexpr std::uint32_t codeFunction(std::uint32_t code) {
    return (code >> 2) & 0xFFF;
}

inline constexpr std::uint32_t kPlexaReadCPUID = plexaCode(0);
inline constexpr std::uint32_t kPlexaGetDriverVersion = plexaCode(1);
inline constexpr std::uint32_t kPlexaHaltCPU = plexaCode(2);
inline constexpr std::uint32_t kPlexaInvalidateCaches = plexaCode(3);
inline constexpr std::uint32_t kPlexaInvalidateTLB = plexaCode(4);
inline constexpr std::uint32_t kPlexaInvalidateWriteBack = plexaCode(5);
inline constexpr std::uint32_t kPlexaReserved6 = plexaCode(6);
inline constexpr std::uint32_t kPlexaReadAR = plexaCode(7);
inline constexpr std::uint32_t kPlexaReadControlReg = plexaCode(8);
inline constexpr std::uint32_t kPlexaReadDebugReg = plexaCode(9);
inline constexpr std::uint32_t kPlexaReadGDT = plexaCode(11);
inline constexpr std::uint32_t kPlexaReadPort = plexaCode(13);
inline constexpr std::uint32_t kPlexaReadLDT = plexaCode(14);
inline constexpr std::uint32_t kPlexaPCIMMIORead = plexaCode(15);
inline constexpr std::uint32_t kPlexaReadMSR = plexaCode(16);
inline constexpr std::uint32_t kPlexaReadMSW = plexaCode(17);
inline constexpr std::uint32_t kPlexaPCIRead = plexaCode(18);
inline constexpr std::uint32_t kPlexaWriteControlReg = plexaCode(24);
inline constexpr std::uint32_t kPlexaPCIMMIOWrite = plexaCode(31);
inline constexpr std::uint32_t kPlexaPCIWrite = plexaCode(34);
inline constexpr std::uint32_t kPlexaGetCPULibVersion = plexaCode(36);
inline constexpr std::uint32_t kPlexaGetIOLibVersion = plexaCode(37);
inline constexpr std::uint32_t kPlexaGetPCILibVersion = plexaCode(38);
inline constexpr std::uint32_t kPlexaCalcFreqNonTurbo = plexaCode(39);
inline constexpr std::uint32_t kPlexaGenerateSMI = plexaCode(42);
inline constexpr std::uint32_t kPlexaLockAndFlashKsc = plexaCode(43);
inline constexpr std::uint32_t kPlexaPhysicalMemRead = plexaCode(46);
inline constexpr std::uint32_t kPlexaPhysicalMemWrite = plexaCode(47);
inline constexpr std::uint32_t kPlexaAddTargetPool = plexaCode(48);
inline constexpr std::uint32_t kPlexaRemoveTargetPool = plexaCode(49);
inline constexpr std::uint32_t kPlexaGetTargetPoolBounds = plexaCode(50);
inline constexpr std::uint32_t kPlexaMemTargetAllocate = plexaCode(51);
inline constexpr std::uint32_t kPlexaMemTargetFree = plexaCode(52);
inline constexpr std::uint32_t kPlexaResetMemTargetStart = plexaCode(53);
inline constexpr std::uint32_t kPlexaMapMemory = plexaCode(54);
inline constexpr std::uint32_t kPlexaUnMapMemory = plexaCode(55);
inline constexpr std::uint32_t kPlexaGetTriggerMemory = plexaCode(56);
inline constexpr std::uint32_t kPlexaGenerateIPI = plexaCode(57);
inline constexpr std::uint32_t kPlexaEnterCstate = plexaCode(58);
inline constexpr std::uint32_t kPlexaGetBIOSGBTData = plexaCode(59);
inline constexpr std::uint32_t kPlexaGetNumberOfPools = plexaCode(60);
inline constexpr std::uint32_t kPlexaPCIReadHyperV = plexaCode(61);
inline constexpr std::uint32_t kPlexaPCIWriteHyperV = plexaCode(62);
inline constexpr std::uint32_t kPlexaPCIMMIOReadStored = plexaCode(95);
inline constexpr std::uint32_t kPlexaPCIMMIOReadDynamic = plexaCode(96);
inline constexpr std::uint32_t kPlexaMMIOReadGPIO = plexaCode(97);
inline constexpr std::uint32_t kPlexaPCIMMIOWriteStored = plexaCode(98);
inline constexpr std::uint32_t kPlexaPCIMMIOWriteDynamic = plexaCode(99);
inline constexpr std::uint32_t kPlexaMMIOWriteGPIO = plexaCode(100);
inline constexpr std::uint32_t kPlexaGetSystemTables = plexaCode(101);
inline constexpr std::uint32_t kPlexaPCIMMIOReadPvtPCHConfigSpace = plexaCode(102);
inline constexpr std::uint32_t kPlexaPCIExAccess = plexaCode(103);
inline constexpr std::uint32_t kPlexaDGPCIDeviceAccess = plexaCode(104);
inline constexpr std::uint32_t kPlexaDGPCIDeviceWrite = plexaCode(105);
inline constexpr std::uint32_t kPlexaDGPCIDeviceInit = plexaCode(112);
inline constexpr std::uint32_t kPlexaSystemTablesInit = plexaCode(113);
inline constexpr std::uint32_t kPlexaServerAllowlistInit = plexaCode(114);
inline constexpr std::uint32_t kPlexaAllocatePhysicalMemory = plexaCode(115);
inline constexpr std::uint32_t kPlexaFreePhysicalMemory = plexaCode(116);
inline constexpr std::uint32_t kPlexaWritePort = plexaCode(29, kFileReadAccess);
inline constexpr std::uint32_t kPlexaWriteMSR = plexaCode(32, kFileReadAccess);

// This build's own request, beyond the driver's set above: many MSR reads in one request
// (MSRListRequest), so that a pass over hundreds of processors costs one round trip per list rather
// than one per register.
inline constexpr std::uint32_t kPlexaReadMSRList = plexaCode(117);
static_assert(kPlexaReadMSRList == 0x802401D4);

static_assert(kPlexaReadMSR == 0x80240040 && kPlexaWriteMSR == 0x80244080 && kPlexaWritePort == 0x80244074);
static_assert(kPlexaFreePhysicalMemory == 0x802401D0 && kPlexaPCIExAccess == 0x8024019C);

// ---------------------------------------------------------------------------------------------
// Length rules of the code table. A variable-length record must hold its fixed header before its
// size field n is read; the whole record is then header + n bytes (computed without overflow).
enum class InRule : std::uint8_t {
    Any,          // no record needed
    AtLeast,      // inMin bytes
    HeaderPlusN,  // inMin-byte header, then header + n
    Zero,         // must be 0 (a non-zero length is refused)
};
enum class OutRule : std::uint8_t { Any, AtLeast, Zero };
// Bytes reported on success.
enum class ReplyRule : std::uint8_t {
    Fixed,         // reply bytes
    HeaderPlusN,   // header + n (the read of a variable-length record)
    EcamAccess,    // header + n for a read (operation byte 0), 0 otherwise
    OutputLength,  // the caller's output length
};

struct CodeInfo {
    std::uint32_t code;
    std::string_view name;
    InRule in;
    std::uint32_t inMin;   // AtLeast: minimum; HeaderPlusN: header length
    std::uint8_t nOffset;  // HeaderPlusN: offset of n
    std::uint8_t nWidth;   // HeaderPlusN: width of n in bytes (2 or 4)
    OutRule out;
    std::uint32_t outMin;
    ReplyRule reply;
    std::uint32_t replyBytes;  // Fixed: the count
    bool sdk;                  // the hardware access SDK issues the code
};

namespace detail {
constexpr CodeInfo fixedRec(std::uint32_t c, std::string_view n, std::uint32_t in, std::uint32_t reply,
                            bool sdk, std::uint32_t outMin = 0) {
    return {c,
            n,
            in ? InRule::AtLeast : InRule::Any,
            in,
            0,
            0,
            outMin ? OutRule::AtLeast : OutRule::Any,
            outMin,
            ReplyRule::Fixed,
            reply,
            sdk};
}
constexpr CodeInfo varRec(std::uint32_t c, std::string_view n, std::uint32_t header, std::uint8_t nOff,
                          ReplyRule reply, bool sdk = true, std::uint8_t nWidth = 4) {
    return {c, n, InRule::HeaderPlusN, header, nOff, nWidth, OutRule::Any, 0, reply, 0, sdk};
}
}  // namespace detail

// The one table of codes: names, length rules and reply sizes.
inline constexpr std::array<CodeInfo, 61> kPlexaCodes = {{
    detail::fixedRec(kPlexaReadCPUID, "kPlexaReadCPUID", 56, 56, true, 56),
    detail::fixedRec(kPlexaGetDriverVersion, "kPlexaGetDriverVersion", 0, 16, true, 16),
    detail::fixedRec(kPlexaHaltCPU, "kPlexaHaltCPU", 4, 0, false),
    detail::fixedRec(kPlexaInvalidateCaches, "kPlexaInvalidateCaches", 4, 0, false),
    detail::fixedRec(kPlexaInvalidateTLB, "kPlexaInvalidateTLB", 16, 0, false),
    detail::fixedRec(kPlexaInvalidateWriteBack, "kPlexaInvalidateWriteBack", 4, 0, true),
    detail::fixedRec(kPlexaReserved6, "kPlexaReserved6", 0, 0, false),
    detail::fixedRec(kPlexaReadAR, "kPlexaReadAR", 18, 18, false),
    detail::fixedRec(kPlexaReadControlReg, "kPlexaReadControlReg", 20, 20, false),
    detail::fixedRec(kPlexaReadDebugReg, "kPlexaReadDebugReg", 20, 20, false),
    detail::fixedRec(kPlexaReadGDT, "kPlexaReadGDT", 18, 18, false),
    detail::fixedRec(kPlexaReadPort, "kPlexaReadPort", 20, 20, true),
    detail::fixedRec(kPlexaReadLDT, "kPlexaReadLDT", 18, 18, false),
    detail::varRec(kPlexaPCIMMIORead, "kPlexaPCIMMIORead", 24, 20, ReplyRule::HeaderPlusN),
    detail::fixedRec(kPlexaReadMSR, "kPlexaReadMSR", 20, 20, true),
    detail::fixedRec(kPlexaReadMSW, "kPlexaReadMSW", 12, 12, false),
    detail::fixedRec(kPlexaPCIRead, "kPlexaPCIRead", 20, 20, true),
    detail::fixedRec(kPlexaWriteControlReg, "kPlexaWriteControlReg", 20, 20, false),
    detail::varRec(kPlexaPCIMMIOWrite, "kPlexaPCIMMIOWrite", 24, 20, ReplyRule::Fixed),
    detail::fixedRec(kPlexaPCIWrite, "kPlexaPCIWrite", 20, 20, true),
    detail::fixedRec(kPlexaGetCPULibVersion, "kPlexaGetCPULibVersion", 0, 4, true, 4),
    detail::fixedRec(kPlexaGetIOLibVersion, "kPlexaGetIOLibVersion", 0, 4, true, 4),
    detail::fixedRec(kPlexaGetPCILibVersion, "kPlexaGetPCILibVersion", 0, 4, true, 4),
    detail::fixedRec(kPlexaCalcFreqNonTurbo, "kPlexaCalcFreqNonTurbo", 20, 20, true),
    detail::fixedRec(kPlexaGenerateSMI, "kPlexaGenerateSMI", 68, 68, true),
    {kPlexaLockAndFlashKsc, "kPlexaLockAndFlashKsc", InRule::HeaderPlusN, 2060, 4, 4, OutRule::Any, 0,
     ReplyRule::OutputLength, 0, true},
    detail::varRec(kPlexaPhysicalMemRead, "kPlexaPhysicalMemRead", 24, 20, ReplyRule::HeaderPlusN),
    detail::varRec(kPlexaPhysicalMemWrite, "kPlexaPhysicalMemWrite", 24, 20, ReplyRule::Fixed),
    detail::fixedRec(kPlexaAddTargetPool, "kPlexaAddTargetPool", 32, 8, true),
    detail::fixedRec(kPlexaRemoveTargetPool, "kPlexaRemoveTargetPool", 32, 0, true),
    detail::fixedRec(kPlexaGetTargetPoolBounds, "kPlexaGetTargetPoolBounds", 32, 32, true, 32),
    detail::fixedRec(kPlexaMemTargetAllocate, "kPlexaMemTargetAllocate", 72, 72, true),
    detail::fixedRec(kPlexaMemTargetFree, "kPlexaMemTargetFree", 72, 0, true),
    {kPlexaResetMemTargetStart, "kPlexaResetMemTargetStart", InRule::Zero, 0, 0, 0, OutRule::Zero, 0,
     ReplyRule::Fixed, 0, true},
    detail::fixedRec(kPlexaMapMemory, "kPlexaMapMemory", 72, 72, true),
    detail::fixedRec(kPlexaUnMapMemory, "kPlexaUnMapMemory", 72, 0, true),
    detail::fixedRec(kPlexaGetTriggerMemory, "kPlexaGetTriggerMemory", 72, 72, true),
    detail::fixedRec(kPlexaGenerateIPI, "kPlexaGenerateIPI", 4, 4, true, 4),
    {kPlexaEnterCstate, "kPlexaEnterCstate", InRule::AtLeast, 80, 0, 0, OutRule::Zero, 0, ReplyRule::Fixed, 0,
     true},
    detail::fixedRec(kPlexaGetBIOSGBTData, "kPlexaGetBIOSGBTData", 72, 72, true, 72),
    detail::fixedRec(kPlexaGetNumberOfPools, "kPlexaGetNumberOfPools", 0, 4, true, 4),
    detail::fixedRec(kPlexaPCIReadHyperV, "kPlexaPCIReadHyperV", 20, 20, true),
    detail::fixedRec(kPlexaPCIWriteHyperV, "kPlexaPCIWriteHyperV", 20, 20, true),
    detail::varRec(kPlexaPCIMMIOReadStored, "kPlexaPCIMMIOReadStored", 24, 20, ReplyRule::HeaderPlusN),
    detail::varRec(kPlexaPCIMMIOReadDynamic, "kPlexaPCIMMIOReadDynamic", 25, 21, ReplyRule::HeaderPlusN),
    detail::varRec(kPlexaMMIOReadGPIO, "kPlexaMMIOReadGPIO", 24, 20, ReplyRule::HeaderPlusN),
    detail::varRec(kPlexaPCIMMIOWriteStored, "kPlexaPCIMMIOWriteStored", 24, 20, ReplyRule::Fixed),
    detail::varRec(kPlexaPCIMMIOWriteDynamic, "kPlexaPCIMMIOWriteDynamic", 25, 21, ReplyRule::Fixed),
    detail::varRec(kPlexaMMIOWriteGPIO, "kPlexaMMIOWriteGPIO", 24, 20, ReplyRule::Fixed),
    detail::varRec(kPlexaGetSystemTables, "kPlexaGetSystemTables", 24, 20, ReplyRule::HeaderPlusN),
    detail::varRec(kPlexaPCIMMIOReadPvtPCHConfigSpace, "kPlexaPCIMMIOReadPvtPCHConfigSpace", 28, 24,
                   ReplyRule::HeaderPlusN),
    detail::varRec(kPlexaPCIExAccess, "kPlexaPCIExAccess", 29, 25, ReplyRule::EcamAccess),
    detail::varRec(kPlexaDGPCIDeviceAccess, "kPlexaDGPCIDeviceAccess", 29, 25, ReplyRule::EcamAccess),
    detail::fixedRec(kPlexaDGPCIDeviceWrite, "kPlexaDGPCIDeviceWrite", 20, 20, true),
    detail::fixedRec(kPlexaDGPCIDeviceInit, "kPlexaDGPCIDeviceInit", 0, 0, true),
    detail::fixedRec(kPlexaSystemTablesInit, "kPlexaSystemTablesInit", 0, 0, true),
    // With no input at all the allow-list request also succeeds (the dispatcher's special case).
    detail::varRec(kPlexaServerAllowlistInit, "kPlexaServerAllowlistInit", 8, 4, ReplyRule::Fixed, true, 2),
    detail::fixedRec(kPlexaAllocatePhysicalMemory, "kPlexaAllocatePhysicalMemory", 40, 40, true),
    // Short buffers of the free request are refused as an invalid parameter, not as short.
    detail::fixedRec(kPlexaFreePhysicalMemory, "kPlexaFreePhysicalMemory", 40, 0, true, 40),
    detail::fixedRec(kPlexaWritePort, "kPlexaWritePort", 20, 0, true),
    detail::fixedRec(kPlexaWriteMSR, "kPlexaWriteMSR", 20, 0, true),
}};

namespace detail {
constexpr bool codesComplete() {
    for (std::size_t i = 0; i < kPlexaCodes.size(); ++i) {
        if (kPlexaCodes[i].code == 0 || kPlexaCodes[i].name.empty()) return false;
        if ((kPlexaCodes[i].code >> 16) != kPlexaDeviceType) return false;
        for (std::size_t j = i + 1; j < kPlexaCodes.size(); ++j)
            if (kPlexaCodes[i].code == kPlexaCodes[j].code || kPlexaCodes[i].name == kPlexaCodes[j].name)
                return false;
    }
    return true;
}
}  // namespace detail
static_assert(detail::codesComplete(), "61 distinct codes of device type 0x8024");

// The codes this build adds to the driver's set, with the same rules; n counts the bytes of the
// MSRRecord entries after the 8-byte header.
inline constexpr std::array<CodeInfo, 1> kPlexaOwnCodes = {{
    detail::varRec(kPlexaReadMSRList, "kPlexaReadMSRList", 8, 4, ReplyRule::HeaderPlusN),
}};
// The most entries one MSR list may carry: the sequential queue serves nobody else meanwhile.
inline constexpr std::uint32_t kMSRListMaxEntries = 256;

constexpr const CodeInfo* findCode(std::uint32_t code) {
    for (const auto& c : kPlexaCodes)
        if (c.code == code) return &c;
    for (const auto& c : kPlexaOwnCodes)
        if (c.code == code) return &c;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Records. Packed, little-endian; offsets are pinned below. Read and write them with loadRecord /
// storeRecord (byte copies), never by casting a buffer pointer.
#pragma pack(push, 1)

struct CpuOnlyRequest {
    std::uint32_t cpu;
};

struct TlbRequest {
    std::uint32_t cpu;
    std::uint32_t reserved;
    std::uint64_t address;
};

// Bytes 16 to 35 of CpuidRequest: the SDK's CPUID block.
struct CPUIDRecord {
    std::uint32_t reserved;
    std::uint32_t eax;
    std::uint32_t ebx;
    std::uint32_t ecx;
    std::uint32_t edx;
};

struct CpuidRequest {
    std::uint32_t reserved0;
    std::uint32_t cpu;
    std::uint8_t reserved8[8];
    CPUIDRecord regs;
    std::uint8_t reserved36[20];
};

struct MSRRecord {
    std::uint32_t reserved;
    std::uint32_t cpu;
    std::uint32_t msr;
    std::uint32_t hiContent;
    std::uint32_t loContent;
};

// The header of kPlexaReadMSRList; n bytes of MSRRecord entries follow (20 each, 1 to
// kMSRListMaxEntries). Each entry is read as kPlexaReadMSR reads its record; its `reserved` field
// comes back holding the entry's own status, and a failed entry's value as 0.
struct MSRListRequest {
    std::uint32_t reserved;
    std::uint32_t n;
};

struct RegisterRequest {
    std::uint32_t reserved;
    std::uint32_t cpu;
    std::uint32_t reg;
    std::uint64_t value;
};

struct DescriptorRequest {
    std::uint32_t reserved;
    std::uint32_t cpu;
    std::uint8_t area[10];
};

struct MswRequest {
    std::uint32_t reserved;
    std::uint32_t cpu;
    std::uint32_t value;
};

struct PortRequest {
    std::uint32_t reserved;
    std::uint32_t cpu;
    std::uint32_t port;
    std::uint32_t size;
    std::uint32_t value;
};

struct PciConfigRequest {
    std::uint32_t reserved;
    std::uint32_t bdf;
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t value;
};

struct NonTurboRequest {
    std::uint32_t cpu;
    std::uint32_t msr;
    std::uint32_t pmTimerPort;
    std::uint32_t ticks;
    std::uint32_t count;
};

// Four zero-terminated, zero-padded decimal texts in fields of 3, 3, 5 and 5 bytes.
struct VersionRecord {
    char major[3];
    char minor[3];
    char revision[5];
    char build[5];
};

struct MmioRequest {
    std::uint32_t reserved;
    std::uint32_t cpu;
    std::uint64_t base;
    std::uint32_t offset;
    std::uint32_t n;
    // n data bytes follow
};

// Bytes 8 to 20 of DynamicMmioRequest: the SDK's description of a register behind a BAR.
struct DynamicBarDescriptor {
    std::uint32_t bdf;        // bits 7:0 bus, 12:8 device, 15:13 function
    std::uint32_t barOffset;  // the BAR register in configuration space
    std::uint32_t offset;     // within the BAR's range
    std::uint8_t barKind;     // 1 a 64-bit BAR, 2 a 32-bit BAR, other values unmasked
};

// The base address a BAR register value gives: its flag bits masked off as its kind says.
constexpr std::uint64_t barBase(std::uint8_t barKind, std::uint64_t value) {
    if (barKind == 1) return value & ~std::uint64_t{0xF};
    if (barKind == 2) return value & 0xFFFFFFF0u;
    return value;
}

struct DynamicMmioRequest {
    std::uint32_t reserved;
    std::uint32_t cpu;
    DynamicBarDescriptor bar;
    std::uint32_t n;
    // n data bytes follow
};

struct PchConfigRequest {
    std::uint32_t reserved;
    std::uint32_t cpu;
    std::uint64_t base;
    std::uint32_t portId;
    std::uint32_t offset;
    std::uint32_t n;
    // n data bytes follow
};

struct PciExRequest {
    std::uint32_t reserved;
    std::uint32_t cpu;
    std::uint32_t bdf;
    std::uint64_t ecamBase;
    std::uint32_t offset;
    std::uint8_t operation;  // 0 read, 1 write
    std::uint32_t n;
    // n data bytes follow
};

struct PhysMemRequest {
    std::uint32_t reserved;
    std::uint32_t cpu;
    std::uint64_t address;
    std::uint32_t reserved16;
    std::uint32_t n;
    // n data bytes follow
};

struct mySMIStruct {
    std::uint32_t reserved;
    std::uint32_t cpu;
    std::uint32_t port;
    std::uint8_t block12[24];  // bytes 12 to 35 of the SDK's register block; not read by the driver
    std::uint64_t rax;
    std::uint64_t rbx;
    std::uint64_t rcx;  // out
    std::uint64_t rsi;  // out
};

struct CStateRequest {
    std::uint64_t reserved;
    std::uint64_t mustBeZero;
    std::uint64_t hints;
    std::uint64_t extensions;
    std::uint64_t monitorAddress;
    std::uint8_t reserved40[40];
};

struct PoolRangeRequest {
    std::uint64_t reserved;
    std::uint64_t lower;
    std::uint64_t upper;
    std::uint32_t poolIndex;
    std::uint32_t reserved28;
};

struct TargetRecord {
    std::uint64_t reserved;
    std::uint64_t size;
    std::uint64_t lowest;
    std::uint64_t highest;
    std::uint64_t physical;
    std::uint64_t userAddress;
    std::uint64_t kernelAddress;
    std::uint64_t mdlHandle;
    std::uint32_t cacheType;
    std::uint32_t reserved68;
};

struct BiosGbtRecord {
    std::uint64_t reserved0;
    std::uint64_t value;
    std::uint8_t reserved16[16];
    std::uint64_t dataAddress;
    std::uint8_t reserved40[32];
};

struct PhysicalAllocation {
    std::uint64_t reserved;
    std::uint64_t size;
    std::uint64_t upperLimit;
    std::uint64_t physical;
    std::uint64_t systemAddress;
};

struct AllowlistRequest {
    std::uint32_t reserved;
    std::uint16_t length;
    std::uint16_t reserved6;
    // the list follows
};

struct KscFlashRequest {
    std::uint32_t headerLength;
    std::uint32_t imageLength;
    std::uint8_t variant;
    std::uint8_t logSwitch;
    std::uint8_t header[2048];
    std::uint8_t padding[2];  // the image follows the header block; two bytes of padding follow it
};

#pragma pack(pop)

// Byte layouts, pinned.
static_assert(sizeof(CpuOnlyRequest) == 4);
static_assert(sizeof(TlbRequest) == 16 && offsetof(TlbRequest, address) == 8);
static_assert(sizeof(CPUIDRecord) == 20);
static_assert(sizeof(CpuidRequest) == 56 && offsetof(CpuidRequest, cpu) == 4 &&
              offsetof(CpuidRequest, regs) == 16);
static_assert(offsetof(CpuidRequest, regs) + offsetof(CPUIDRecord, eax) == 20);
static_assert(offsetof(CpuidRequest, regs) + offsetof(CPUIDRecord, ecx) == 28);
static_assert(offsetof(CpuidRequest, regs) + offsetof(CPUIDRecord, edx) == 32);
static_assert(sizeof(MSRRecord) == 20 && offsetof(MSRRecord, cpu) == 4 && offsetof(MSRRecord, msr) == 8 &&
              offsetof(MSRRecord, hiContent) == 12 && offsetof(MSRRecord, loContent) == 16);
static_assert(sizeof(RegisterRequest) == 20 && offsetof(RegisterRequest, reg) == 8 &&
              offsetof(RegisterRequest, value) == 12);
static_assert(sizeof(DescriptorRequest) == 18 && offsetof(DescriptorRequest, area) == 8);
static_assert(sizeof(MswRequest) == 12 && offsetof(MswRequest, value) == 8);
static_assert(sizeof(PortRequest) == 20 && offsetof(PortRequest, port) == 8 &&
              offsetof(PortRequest, size) == 12 && offsetof(PortRequest, value) == 16);
static_assert(sizeof(PciConfigRequest) == 20 && offsetof(PciConfigRequest, bdf) == 4 &&
              offsetof(PciConfigRequest, offset) == 8 && offsetof(PciConfigRequest, size) == 12 &&
              offsetof(PciConfigRequest, value) == 16);
static_assert(sizeof(NonTurboRequest) == 20 && offsetof(NonTurboRequest, msr) == 4 &&
              offsetof(NonTurboRequest, pmTimerPort) == 8 && offsetof(NonTurboRequest, ticks) == 12 &&
              offsetof(NonTurboRequest, count) == 16);
static_assert(sizeof(VersionRecord) == 16 && offsetof(VersionRecord, minor) == 3 &&
              offsetof(VersionRecord, revision) == 6 && offsetof(VersionRecord, build) == 11);
static_assert(sizeof(MmioRequest) == 24 && offsetof(MmioRequest, base) == 8 &&
              offsetof(MmioRequest, offset) == 16 && offsetof(MmioRequest, n) == 20);
static_assert(sizeof(DynamicBarDescriptor) == 13 && offsetof(DynamicBarDescriptor, barOffset) == 4 &&
              offsetof(DynamicBarDescriptor, offset) == 8 && offsetof(DynamicBarDescriptor, barKind) == 12);
static_assert(sizeof(DynamicMmioRequest) == 25 && offsetof(DynamicMmioRequest, bar) == 8 &&
              offsetof(DynamicMmioRequest, n) == 21);
static_assert(sizeof(PchConfigRequest) == 28 && offsetof(PchConfigRequest, base) == 8 &&
              offsetof(PchConfigRequest, portId) == 16 && offsetof(PchConfigRequest, offset) == 20 &&
              offsetof(PchConfigRequest, n) == 24);
static_assert(sizeof(PciExRequest) == 29 && offsetof(PciExRequest, bdf) == 8 &&
              offsetof(PciExRequest, ecamBase) == 12 && offsetof(PciExRequest, offset) == 20 &&
              offsetof(PciExRequest, operation) == 24 && offsetof(PciExRequest, n) == 25);
static_assert(sizeof(PhysMemRequest) == 24 && offsetof(PhysMemRequest, address) == 8 &&
              offsetof(PhysMemRequest, n) == 20);
static_assert(sizeof(mySMIStruct) == 68 && offsetof(mySMIStruct, port) == 8 &&
              offsetof(mySMIStruct, rax) == 36 && offsetof(mySMIStruct, rbx) == 44 &&
              offsetof(mySMIStruct, rcx) == 52 && offsetof(mySMIStruct, rsi) == 60);
static_assert(sizeof(CStateRequest) == 80 && offsetof(CStateRequest, mustBeZero) == 8 &&
              offsetof(CStateRequest, hints) == 16 && offsetof(CStateRequest, extensions) == 24 &&
              offsetof(CStateRequest, monitorAddress) == 32);
static_assert(sizeof(PoolRangeRequest) == 32 && offsetof(PoolRangeRequest, lower) == 8 &&
              offsetof(PoolRangeRequest, upper) == 16 && offsetof(PoolRangeRequest, poolIndex) == 24);
static_assert(sizeof(TargetRecord) == 72 && offsetof(TargetRecord, size) == 8 &&
              offsetof(TargetRecord, lowest) == 16 && offsetof(TargetRecord, highest) == 24 &&
              offsetof(TargetRecord, physical) == 32 && offsetof(TargetRecord, userAddress) == 40 &&
              offsetof(TargetRecord, kernelAddress) == 48 && offsetof(TargetRecord, mdlHandle) == 56 &&
              offsetof(TargetRecord, cacheType) == 64);
static_assert(sizeof(BiosGbtRecord) == 72 && offsetof(BiosGbtRecord, value) == 8 &&
              offsetof(BiosGbtRecord, dataAddress) == 32);
static_assert(sizeof(PhysicalAllocation) == 40 && offsetof(PhysicalAllocation, size) == 8 &&
              offsetof(PhysicalAllocation, upperLimit) == 16 &&
              offsetof(PhysicalAllocation, physical) == 24 &&
              offsetof(PhysicalAllocation, systemAddress) == 32);
static_assert(sizeof(AllowlistRequest) == 8 && offsetof(AllowlistRequest, length) == 4);
static_assert(sizeof(KscFlashRequest) == 2060 && offsetof(KscFlashRequest, imageLength) == 4 &&
              offsetof(KscFlashRequest, variant) == 8 && offsetof(KscFlashRequest, logSwitch) == 9 &&
              offsetof(KscFlashRequest, header) == 10);

// Header lengths of the variable-length records agree with the code table.
static_assert(findCode(kPlexaPCIMMIORead)->inMin == sizeof(MmioRequest));
static_assert(findCode(kPlexaPCIMMIOReadDynamic)->inMin == sizeof(DynamicMmioRequest) &&
              findCode(kPlexaPCIMMIOReadDynamic)->nOffset == offsetof(DynamicMmioRequest, n));
static_assert(findCode(kPlexaPCIMMIOReadPvtPCHConfigSpace)->inMin == sizeof(PchConfigRequest) &&
              findCode(kPlexaPCIMMIOReadPvtPCHConfigSpace)->nOffset == offsetof(PchConfigRequest, n));
static_assert(findCode(kPlexaPCIExAccess)->inMin == sizeof(PciExRequest) &&
              findCode(kPlexaPCIExAccess)->nOffset == offsetof(PciExRequest, n));
static_assert(findCode(kPlexaPhysicalMemRead)->inMin == sizeof(PhysMemRequest));
static_assert(findCode(kPlexaLockAndFlashKsc)->inMin == sizeof(KscFlashRequest));
static_assert(findCode(kPlexaReadMSRList)->inMin == sizeof(MSRListRequest) &&
              findCode(kPlexaReadMSRList)->nOffset == offsetof(MSRListRequest, n));

// Library versions and the driver's version texts.
inline constexpr std::uint32_t kPlexaLibVersion = 0x00060004;
inline constexpr VersionRecord kPlexaDriverVersion = {
    {'0', '4', 0}, {'0', '8', 0}, {'1', '3', 0, 0, 0}, {'0', 0, 0, 0, 0}};

template <class T>
T loadRecord(const void* buffer) {
    T r;
    std::memcpy(&r, buffer, sizeof(T));
    return r;
}
template <class T>
void storeRecord(void* buffer, const T& r) {
    std::memcpy(buffer, &r, sizeof(T));
}

}  // namespace plexa
