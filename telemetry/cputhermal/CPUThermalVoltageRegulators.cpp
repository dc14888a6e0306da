// Voltage-regulator settings and current limits, over the pcode and overclocking mailboxes, and
// the package current limit.
#include <cmath>

#include "telemetry/cputhermal/CPUThermalInternal.h"

namespace cputhermal {
namespace {

constexpr std::uint32_t kVrCommand = 0x18;
constexpr std::uint32_t kTdcCommand = 0x19;
constexpr std::uint32_t kAcousticCommand = 0x07;
// The values from here to kPsysPmax are sent as param1 together with kVrCommand and select what is
// asked of the regulator.
constexpr std::uint32_t kSlewRate = 0x1C;
constexpr std::uint32_t kLoadLine = 0x01;
constexpr std::uint32_t kPsCutoff = 0x13;
constexpr std::uint32_t kVoltage = 7;
constexpr std::uint32_t kCurrentLimit = 5;
constexpr std::uint32_t kPsysPmax = 0x0A;
constexpr std::uint8_t kOcVrTopology = 4;
constexpr std::uint8_t kOcIccMax = 0x16;
// Sits just above the 4-bit address, so a 5-bit topology field carries both: 0x02 is a regulator
// at address 2, while 0x12 means the rail has none.
constexpr std::uint32_t kNoRegulator = 1u << 4;
constexpr std::uint32_t kRunBusy = 0x80000000u;

// Packs the command in bits 7 to 0, param1 in 15 to 8 and param2 in 23 to 16, with the run bit on
// top. Command 0x18, param1 0x1C and param2 2 give 0x80021C18.
std::uint32_t PcodeWord(std::uint32_t command, std::uint32_t param1, std::uint32_t param2) {
    return kRunBusy | (param2 & 0xFF) << 16 | (param1 & 0xFF) << 8 | (command & 0xFF);
}

// The argument order differs from PcodeWord: param2 comes first here. All three have the same
// type, so a swap would compile unnoticed.
MailboxRequest Request(std::uint32_t param2, std::uint32_t command, std::uint32_t param1) {
    return MailboxRequest{param2 & 0xFF, command & 0xFF, param1 & 0xFF};
}

// Maps rail numbers 0 to 4 to the address fields, with bit 4 still in place for the caller to
// test. Other numbers give 0.
std::uint32_t RailAddress(const VrConfig& config, std::int32_t rail) {
    switch (rail) {
        case 0:
            return config.iaVrAddress;
        case 1:
            return config.gtVrAddress;
        case 2:
            return config.saVrAddress;
        case 3:
            return config.gtuVrAddress;
        case 4:
            return config.clrVrAddress;
        default:
            return 0;
    }
}

// Takes no lock itself; GetVRAddress is the locking entry point. The address is written whatever
// the status, so callers must check the status before using it.
HaldenStatus GetVRAddressUnlocked(std::int32_t rail, std::uint32_t* address) {
    VrConfig config{};
    const HaldenStatus status = ReadVRConfigFromMailBox(&config);
    *address = RailAddress(config, rail);
    return status;
}

// A command on one regulator. A failed configuration read is reported, never a guessed address;
// a rail without a regulator answers 5 without a second command.
HaldenStatus RailCommand(std::int32_t rail, std::uint32_t param1, std::uint32_t* reply) {
    std::uint32_t address = 0;
    HaldenStatus status = GetVRAddressUnlocked(rail, &address);
    if (status != kSuccess) return status;
    // Must be tested before the address is masked with 0xF below, because the mask removes this
    // bit.
    if ((address & kNoRegulator) != 0) return kFailure;
    std::uint32_t value = 0;
    // The answer goes to a local first, so the caller's reply stays unchanged when the command
    // fails.
    status = PcodeCommandAndRead(PcodeWord(kVrCommand, param1, address & 0xF), &value);
    if (status != kSuccess) return status;
    *reply = value;
    return kSuccess;
}

// The direct (0) or solver (1) data read of the fixed mailbox registers.
HaldenStatus MailboxRead(std::int32_t algo, MailboxRequest request, std::uint32_t* reply) {
    // Both paths use the same interface and data registers and differ in the helper that runs the
    // exchange. Another algo fails without touching the mailbox.
    if (algo == 0) return getDataFromMmioMailBox(request, kMailboxInterface, kMailboxData, reply);
    if (algo == 1) return getMailBoxDataForSolver(request, kMailboxInterface, kMailboxData, reply);
    return kFailure;
}

// Both results come from the high half of the MSR. The offset is a signed byte in steps of 100 /
// 2048, so 0xFF gives about -0.0488; a slope field of 0x200 gives 1.0.
HaldenStatus GetVRAlgo1(double* offset, double* slope) {
    std::uint32_t high = 0, low = 0;
    const HaldenStatus status = ReadSharedMsr(Registers().MSR_VR_MISC_CONFIG_OFFSET, &high, &low);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n Read MSR failed");
        return status;
    }
    *offset = static_cast<std::int8_t>(Bits(high, 7, 0)) * std::ldexp(1.0, -11) * 100.0;
    // One integer bit, nine fraction bits.
    *slope = Bits(high, 17, 8) / 512.0;
    return kSuccess;
}

// Works in two exchanges: the first reads the topology word to find the rail's address, the second
// asks that address for its limit. The limit is in quarter units, so a reply of 0x190 gives 100.
HaldenStatus getVRImaxValueAlgo1(std::int32_t rail, double* amps) {
    std::uint32_t topology = 0;
    const HaldenStatus topologyStatus = GetOCMailBoxInfo(0, 0, kOcVrTopology, &topology);
    const CPUThermalRegisters& r = Registers();
    // The shift comes from the register map and is reduced modulo 32, since shifting a 32-bit
    // value by 32 or more is undefined. With shift 5 and mask 0x1F, a topology of 0x340 gives
    // 0x1A, whose bit 4 marks an absent regulator.
    auto field = [topology](std::uint32_t shift, std::uint32_t mask) {
        return (topology >> (shift % 32)) & mask;
    };
    // The initialisers are positional and must follow the member order of VrConfig. The three
    // trailing zeros do not matter here, because RailAddress reads the five addresses alone.
    const VrConfig config{field(r.IAVR_SHIFT, r.IAVR_MASK),
                          field(r.GTVR_SHIFT, r.GTVR_MASK),
                          field(r.SAVR_SHIFT, r.SAVR_MASK),
                          field(r.GTUVR_SHIFT, r.GTUVR_MASK),
                          field(r.VRCLR_SHIFT, r.VRCLR_MASK),
                          0,
                          0,
                          0};
    const std::uint32_t address = RailAddress(config, rail);
    // The topology status is checked only now; topology starts at 0, so the fields above are well
    // defined even after a failed read.
    if (topologyStatus != kSuccess || (address & kNoRegulator) != 0) return kFailure;
    std::uint32_t reply = 0;
    // The mailbox's own status is replaced by kFailure, so callers cannot tell which of the two
    // exchanges failed.
    if (GetOCMailBoxInfo(static_cast<std::uint8_t>(address & 0xF), 0, kOcIccMax, &reply) != kSuccess)
        return kFailure;
    *amps = Bits(reply, 11, 0) * 0.25;
    return kSuccess;
}

// Takes the address from the configuration read instead of the overclocking topology, then asks
// for the limit through the solver path.
HaldenStatus getVRImaxValueAlgo2(std::int32_t rail, double* amps) {
    CT_TRACE(telemetry::kTraceEntry, "iccMax 0x%x", static_cast<unsigned>(rail));
    std::uint32_t address = 0;
    HaldenStatus status = GetVRAddressUnlocked(rail, &address);
    std::uint32_t reply = 0;
    // Skipped when the address lookup failed, so both failures leave through the one error exit
    // below with their own status.
    if (status == kSuccess) status = MailboxRead(1, Request(address, kVrCommand, kCurrentLimit), &reply);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n getDataFromMmioMailBox failed");
        return status;
    }
    *amps = Bits(reply, 11, 0) / 4.0;
    return kSuccess;
}

// Fetches the raw TDC word by one of three routes: a pcode command for 0 and 1, the direct mailbox
// for 2, and the solver mailbox for 3. Whatever goes wrong is reported as kFailure.
HaldenStatus TdcReply(std::int32_t algo, std::uint32_t rail, std::uint32_t* reply) {
    std::uint32_t address = 0;
    switch (algo) {
        case 0:
        case 1: {
            if (GetVRAddressUnlocked(static_cast<std::int32_t>(rail), &address) != kSuccess) return kFailure;
            if ((address & kNoRegulator) != 0) return kFailure;
            // Not built with PcodeWord, because the address position here comes from the register
            // map. With a shift of 8, address 2 gives 0x80000219.
            const std::uint32_t word =
                kRunBusy | kTdcCommand | (address & 0xF) << (Registers().VR_ADDRESS_SHIFT % 32);
            return PcodeCommandAndRead(word, reply) == kSuccess ? kSuccess : kFailure;
        }
        case 2:  // the rail number itself, as this generation's firmware takes it
            return MailboxRead(0, Request(rail, kTdcCommand, 0), reply) == kSuccess ? kSuccess : kFailure;
        case 3:
            // Unlike case 2, this route translates the rail number into a regulator address first.
            if (GetVRAddressUnlocked(static_cast<std::int32_t>(rail), &address) != kSuccess) return kFailure;
            return MailboxRead(1, Request(address, kTdcCommand, 0), reply) == kSuccess ? kSuccess : kFailure;
        default:
            return kFailure;
    }
}

// out[0] is the current in eighths, so a field of 0x50 gives 10. out[1] is the time window and
// depends on the units read here. Both are written before the status of that read is returned, so
// check it before using the window.
HaldenStatus DecodeTdc(std::uint32_t reply, double out[2]) {
    PowerSkuUnits units{};
    const HaldenStatus status = GetPackagePECIPowerSkuUnitAlgo1(&units);
    out[0] = Bits(reply, 14, 0) * 0.125;
    out[1] = PowerPlaneContTimeWindowSizeAlgo1(reply, units.timeUnit);
    return status;
}

}  // namespace
}  // namespace cputhermal

using namespace cputhermal;

HaldenStatus GetVR(std::int32_t Algo, double* offset, double* slope) {
    return RunFacade(__func__, Algo, offset, true,
                     [&]() -> HaldenStatus {
                         // The facade is handed only the offset pointer, so slope has to be
                         // checked here.
                         if (offset == nullptr || slope == nullptr) return kNullPointer;
                         return IsBaseAlgo(Algo) ? GetVRAlgo1(offset, slope) : kFailure;
                     },
                     {"\n CPUthermalLib not initialised"});
}

// Algorithms 0 and 1 or their equivalents under IsBaseAlgo use the overclocking mailbox; 2 uses
// the solver mailbox.
HaldenStatus GetVRImaxInfo(std::int32_t Algo, std::int32_t rail, double* amps) {
    return RunFacade(__func__, Algo, amps, true, [&]() -> HaldenStatus {
        if (amps == nullptr) return kNullPointer;
        if (IsBaseAlgo(Algo)) return getVRImaxValueAlgo1(rail, amps);
        return Algo == 2 ? getVRImaxValueAlgo2(rail, amps) : kFailure;
    });
}

// out is really a pointer, so the compiler does not enforce its size: the caller must provide room
// for two doubles.
HaldenStatus GetVRTDCInfo(std::int32_t Algo, std::uint32_t rail, double out[2]) {
    return RunFacade(__func__, Algo, out, true, [&]() -> HaldenStatus {
        if (out == nullptr) return kNullPointer;
        std::uint32_t reply = 0;
        const HaldenStatus status = TdcReply(Algo, rail, &reply);
        if (status != kSuccess) return status;
        return DecodeTdc(reply, out);
    });
}

// The request names no rail, so param2 is 0. The reply is in 1/64 units: 0x1900 is 6400, which
// gives 100.
HaldenStatus getPsysPmaxVRInfo(std::int32_t Algo, double* pmax) {
    return RunFacade(__func__, Algo, pmax, true, [&]() -> HaldenStatus {
        if (pmax == nullptr) return kNullPointer;
        if (!IsBaseAlgo(Algo)) return kFailure;
        std::uint32_t reply = 0;
        if (PcodeCommandAndRead(PcodeWord(kVrCommand, kPsysPmax, 0), &reply) != kSuccess) return kFailure;
        *pmax = std::ldexp(static_cast<double>(Bits(reply, 15, 0)), -6);
        return kSuccess;
    });
}

// On a failed read the output is set to 0.0 rather than left alone, so the status is what tells a
// failure from a zero limit. The field counts eighths: 0x320 gives 100.
HaldenStatus getICCMaxMsr(std::int32_t Algo, double* amps) {
    return RunFacade(__func__, Algo, amps, true, [&]() -> HaldenStatus {
        if (amps == nullptr) return kNullPointer;
        if (!IsBaseAlgo(Algo)) return kFailure;
        std::uint32_t high = 0, low = 0;
        const HaldenStatus status = ReadSharedMsr(Registers().MSR_ICCMAX, &high, &low);
        *amps = status == kSuccess ? Bits(low, 12, 0) * 0.125 : 0.0;
        return status;
    });
}

// The mailbox request is the same for the accepted algorithms and only the decoding differs: the
// base ones take 13 bits in eighths, so 0x0320 gives 100, while 2 takes 15 bits in 1/256 units, so
// 0x6400 gives 100.
HaldenStatus getICCMaxPECIMMIO(std::int32_t Algo, double* amps) {
    return RunFacade(__func__, Algo, amps, true, [&]() -> HaldenStatus {
        if (amps == nullptr) return kNullPointer;
        if (!IsBaseAlgo(Algo) && Algo != 2) return kFailure;
        std::uint32_t reply = 0;
        const HaldenStatus status = GetPECIMmioMailBox(Registers().ICCMAX_PECI_INDEX, 0, &reply);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n GetPECIMmioMailBox failed");
            return status;
        }
        *amps =
            Algo == 2 ? std::ldexp(static_cast<double>(Bits(reply, 14, 0)), -8) : Bits(reply, 12, 0) * 0.125;
        return kSuccess;
    });
}

// The domain number is sent as param2 as it is, cut to one byte, with no lookup of a regulator
// address. The reply is a 10-bit count of quarters, at most 255.75.
HaldenStatus getFIVRIccMaxFromMailBox(std::int32_t Algo, std::int32_t domain, double* amps) {
    return RunFacade(__func__, Algo, amps, true, [&]() -> HaldenStatus {
        CT_TRACE(telemetry::kTraceEntry, "iccMax 0x%x", static_cast<unsigned>(domain));
        if (amps == nullptr) return kNullPointer;
        if (Algo != 0 && Algo != 1) return kFailure;
        std::uint32_t reply = 0;
        const HaldenStatus status =
            MailboxRead(Algo, Request(static_cast<std::uint32_t>(domain), kVrCommand, kCurrentLimit), &reply);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n getDataFromMmioMailBox failed");
            return status;
        }
        *amps = Bits(reply, 9, 0) / 4.0;
        return kSuccess;
    });
}

// Does the null test, the locking and the initialised test itself instead of going through
// RunFacade. The flag is read under the lock, which is held until the mailbox read has finished.
HaldenStatus GetVRAddress(std::int32_t rail, std::uint32_t* address) {
    if (address == nullptr) return kNullPointer;
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    if (!State().initialised) return kFailure;
    return GetVRAddressUnlocked(rail, address);
}

// The slew rate is a 2-bit code from 0 to 3, returned without conversion; rate is unchanged on
// failure.
HaldenStatus getVRSlewRateFromMailBox(std::int32_t rail, std::uint32_t* rate) {
    if (rate == nullptr) return kNullPointer;
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    if (!State().initialised) return kFailure;
    std::uint32_t reply = 0;
    const HaldenStatus status = RailCommand(rail, kSlewRate, &reply);
    if (status == kSuccess) *rate = Bits(reply, 1, 0);
    return status;
}

// Hands back the whole reply word undecoded, so interpreting it is left to the caller.
HaldenStatus getVRLoadLineFromMailBox(std::int32_t rail, std::uint32_t* value) {
    if (value == nullptr) return kNullPointer;
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    if (!State().initialised) return kFailure;
    return RailCommand(rail, kLoadLine, value);
}

HaldenStatus getVRPsCutoffFromMailBox(std::int32_t rail, std::uint32_t* value) {
    if (value == nullptr) return kNullPointer;
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    if (!State().initialised) return kFailure;
    return RailCommand(rail, kPsCutoff, value);
}

// Applies to no particular rail, so there is no address lookup and both parameters are 0.
HaldenStatus getAcousticMitigationFromMailBox(std::uint32_t* value) {
    if (value == nullptr) return kNullPointer;
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    if (!State().initialised) return kFailure;
    return PcodeCommandAndRead(PcodeWord(kAcousticCommand, 0, 0), value);
}

HaldenStatus getVRVoltageFromMailBox(std::int32_t Algo, std::int32_t rail, double* volts) {
    if (volts == nullptr) return kNullPointer;
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    CT_TRACE(telemetry::kTraceEntry, "voltage 0x%x", static_cast<unsigned>(rail));
    if (!State().initialised) return kFailure;
    // Starting from kFailure sends an unsupported Algo to the error exit below without a mailbox
    // access.
    HaldenStatus status = kFailure;
    std::uint32_t reply = 0;
    if (Algo == 0 || Algo == 1) {
        std::uint32_t address = 0;
        status = GetVRAddressUnlocked(rail, &address);
        // The reply's low 16 bits count 1/8192 units, so 0x2000 becomes 1.0 and 0x1C00 becomes
        // 0.875.
        if (status == kSuccess) status = MailboxRead(Algo, Request(address, kVrCommand, kVoltage), &reply);
    }
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n getDataFromMmioMailBox failed");
        return status;
    }
    *volts = std::ldexp(static_cast<double>(Bits(reply, 15, 0)), -13);
    return kSuccess;
}
