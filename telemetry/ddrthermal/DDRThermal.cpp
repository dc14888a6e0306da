// Memory thermal library: initialisation, register map, DIMM thermal values, configuration
// registers, the memory frequency and the sideband read.
#include <cstring>

#include "telemetry/common/HostBridgeLocks.h"
#include "telemetry/ddrthermal/DDRThermalInternal.h"

namespace ddrthermal {
namespace {

using telemetry::kFailure;
using telemetry::kInvalidArgument;
using telemetry::kNullPointer;
using telemetry::kSuccess;

// Answers requests for memory temperatures, status, thresholds and frequency from the host
// bridge's registers. InitDDRThermal builds the register map from a table and the caller's key
// list, reads the MCH base and keeps both in this one process-wide state. The getters run their
// work through Run, read a 32-bit word at an offset from the map and cut their field out of it.
// One frequency algorithm goes through MEMSideBandRead instead, which sends a message through PCI
// configuration registers and reads the answer back.
LibraryState g_state;  // guarded by g_stateLock
// Recursive because MEMSideBandRead locks it itself and is also called from inside Run by
// GetMemoryFrequency; a thread that already holds it can take it again. It lives outside
// LibraryState so that the state can be replaced as a whole while the lock is held.
std::recursive_mutex g_stateLock;

// This offset and the next two are in the host bridge's configuration space and are used with
// PCIRead and PCIWrite, not added to the MCH base.
constexpr std::uint32_t kSidebandMessage = 0xD0;
constexpr std::uint32_t kSidebandData = 0xD4;
constexpr std::uint32_t kSidebandExtendedRegister = 0xD8;
// An MCH offset that has no row in kRegisterKeys, so a key list cannot change it.
constexpr std::uint32_t kMemoryFrequencyAlgo4 = 0x7094;

// The host bridge's MCH base; 0 while the bar's enable bit is clear, which leaves the library
// started and its registers answering 5.
HaldenStatus GetMCHPhyAddress(std::uint32_t configOffset, std::uint64_t* base) {
    // Eight bytes, because the base is a 64-bit value and may lie above 4 GB. On a failed read
    // *base is left as the caller set it.
    std::uint64_t value = 0;
    const HaldenStatus status =
        telemetry::Hardware().PCIRead(kHostBridge, configOffset, &value, sizeof(value));
    if (status != kSuccess) {
        DDR_TRACE(telemetry::kTraceError, "\n PCI Read failed ");
        return status;
    }
    *base = telemetry::MchBarBase(value);
    return kSuccess;
}

}  // namespace

// Runs for g_state during program start and reads kRegisterKeys, which is defined further down.
// That works while the table is constant-initialised; a row that needed run-time code would not be
// filled in yet.
LibraryState::LibraryState() {
    GetDDRThermalData(nullptr, &registers);
}
// Hands out a reference without locking, so callers must hold StateLock() for as long as they use
// it.
LibraryState& State() {
    return g_state;
}
std::recursive_mutex& StateLock() {
    return g_stateLock;
}

void ResetLibraryForTesting() {
    std::lock_guard<std::recursive_mutex> guard(g_stateLock);
    g_state = LibraryState();
}

// The numbers are of different kinds, and each must suit the call that uses it: 0x48 is a
// configuration offset for PCIRead, 0x58B0 is added to the MCH base, and 1 and 7 are sideband
// ports for MEMSideBandRead. If kRegisterKeyCount is larger than the number of rows, the rest are
// empty entries without a name or a member.
const RegisterKey kRegisterKeys[kRegisterKeyCount] = {
    {"MCHBAR", 0x48, &DDRThermalRegisters::MCHBAR},
    {"MEM_FREQ", 0x5E04, &DDRThermalRegisters::MEM_FREQ},
    {"PWM_RDDATA_COUNT", 0x5050, &DDRThermalRegisters::PWM_RDDATA_COUNT},
    {"PWM_WRDATA_COUNT", 0x5054, &DDRThermalRegisters::PWM_WRDATA_COUNT},
    {"PWM_COMMAND_COUNT", 0x5058, &DDRThermalRegisters::PWM_COMMAND_COUNT},
    {"DDR_PTM_CTL", 0x5880, &DDRThermalRegisters::DDR_PTM_CTL},
    {"RAPL_CHANNEL_POWER_FLOOR", 0x5888, &DDRThermalRegisters::RAPL_CHANNEL_POWER_FLOOR},
    {"DIMM_IDLE_ENERGY", 0x42EC, &DDRThermalRegisters::DIMM_IDLE_ENERGY},
    {"DIMM_PD_ENERGY", 0x42F0, &DDRThermalRegisters::DIMM_PD_ENERGY},
    {"DIMM_ACT_ENERGY", 0x42F4, &DDRThermalRegisters::DIMM_ACT_ENERGY},
    {"PM_DIMM_RD_ENERGY", 0x42F8, &DDRThermalRegisters::PM_DIMM_RD_ENERGY},
    {"DIMM_WR_ENERGY", 0x42FC, &DDRThermalRegisters::DIMM_WR_ENERGY},
    {"DRAM_RAPL_LIMIT", 0x58E0, &DDRThermalRegisters::DRAM_RAPL_LIMIT},
    {"DRAM_RAPL_LIMIT_MSR", 0x618, &DDRThermalRegisters::DRAM_RAPL_LIMIT_MSR},
    {"MSR_POWER_SKU_UNIT", 0x606, &DDRThermalRegisters::MSR_POWER_SKU_UNIT},
    {"DDR_WARM_BUDGET", 0x58D0, &DDRThermalRegisters::DDR_WARM_BUDGET},
    {"DDR_THROTTLE_DURATION", 0x58C0, &DDRThermalRegisters::DDR_THROTTLE_DURATION},
    {"DIMM_TEMPERATURE", 0x58B0, &DDRThermalRegisters::DIMM_TEMPERATURE},
    {"DIMM_TEMPERATURE_STATUS", 0x588C, &DDRThermalRegisters::DIMM_TEMPERATURE_STATUS},
    {"PDWN_CONFIG", 0x4CB0, &DDRThermalRegisters::PDWN_CONFIG},
    {"DDR_THERM_HAVERINE_STATUS", 0x6204, &DDRThermalRegisters::DDR_THERM_HAVERINE_STATUS},
    {"DDR_RAPL_PERF_STATUS", 0x58EC, &DDRThermalRegisters::DDR_RAPL_PERF_STATUS},
    {"DDR_DIMM_HOTTEST_ABSOLUTE", 0x58B8, &DDRThermalRegisters::DDR_DIMM_HOTTEST_ABSOLUTE},
    {"DDR_WARM_THRESHOLD", 0x5890, &DDRThermalRegisters::DDR_WARM_THRESHOLD},
    {"DDR_ENERGY_STATUS", 0x58E8, &DDRThermalRegisters::DDR_ENERGY_STATUS},
    {"DDR_ENERGY_SCALE_FACTOR", 0x5884, &DDRThermalRegisters::DDR_ENERGY_SCALE_FACTOR},
    {"DDR_RAPL_PERF_STATUS_MSR", 0x61B, &DDRThermalRegisters::DDR_RAPL_PERF_STATUS_MSR},
    {"DDR_CH0_PORT", 1, &DDRThermalRegisters::DDR_CH0_PORT},
    {"DDR_CH1_PORT", 7, &DDRThermalRegisters::DDR_CH1_PORT},
    {"DDR_FREQ_OFFSET", 3, &DDRThermalRegisters::DDR_FREQ_OFFSET},
    {"DDR_REFRESH_OFFSET", 8, &DDRThermalRegisters::DDR_REFRESH_OFFSET},
    {"DDR_TYPE_OFFSET", 0, &DDRThermalRegisters::DDR_TYPE_OFFSET},
    {"DDR_DYNAMIC_SELF_REFRESH_OFFSET", 6, &DDRThermalRegisters::DDR_DYNAMIC_SELF_REFRESH_OFFSET},
    {"DDR_BTHMASK_OFFSET", 0x3F, &DDRThermalRegisters::DDR_BTHMASK_OFFSET},
    {"DDR_BTHMASK_PORT", 3, &DDRThermalRegisters::DDR_BTHMASK_PORT},
};

// Reports success whatever the list holds, which is why the callers here ignore the result.
HaldenStatus GetDDRThermalData(const KeyValueNode* list, DDRThermalRegisters* registers) {
    telemetry::ApplyRegisterKeys(kRegisterKeys, list, registers);
    return kSuccess;
}

// A base of 0 answers kFailure without touching the hardware and leaves the same trace as a failed
// read. It takes no lock, so the caller must hold StateLock() to keep the base from changing.
HaldenStatus ReadMch32(std::uint32_t offset, std::uint32_t* value) {
    const HaldenStatus status = g_state.mchBase == 0 ? kFailure
                                                     : telemetry::Hardware().ReadMMIOStored(
                                                           g_state.mchBase, offset, value, sizeof(*value));
    if (status != kSuccess) DDR_TRACE(telemetry::kTraceError, "\n PCI MMIO Read failed ");
    return status;
}

// Same rules as ReadMch32, but the read goes through telemetry::SharedReadMMIO. The getters below
// use this one.
HaldenStatus ReadSharedMch32(std::uint32_t offset, std::uint32_t* value) {
    const HaldenStatus status = g_state.mchBase == 0
                                    ? kFailure
                                    : telemetry::SharedReadMMIO(telemetry::Hardware(), g_state.mchBase,
                                                                offset, value, sizeof(*value));
    if (status != kSuccess) DDR_TRACE(telemetry::kTraceError, "\n PCI MMIO Read failed ");
    return status;
}

}  // namespace ddrthermal

using namespace ddrthermal;
using telemetry::kFailure;
using telemetry::kInvalidArgument;
using telemetry::kNullPointer;
using telemetry::kSuccess;

namespace {

bool ValidChannel(unsigned channel) {
    return channel < kChannels;
}
// The bound also keeps the shifts and offsets below inside a DIMM's own field; the threshold
// offsets and status bits are laid out for two DIMMs a channel.
bool ValidDimm(unsigned dimm) {
    return dimm < kDimmsPerChannel;
}
// A 32-bit word has four bytes, so the shift byte * 8 is at most 24.
bool ValidByte(unsigned byte) {
    return byte < 4;
}

}  // namespace

HaldenStatus InitDDRThermal(const KeyValueNode* list) {
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    LibraryState& state = State();
    telemetry::TraceRegisterPackage("\n DDRThermal", &state.trace);
    DDR_TRACE(telemetry::kTraceEntry, "KeyValuePtr 0x%p", static_cast<const void*>(list));
    HaldenStatus status = telemetry::Hardware().InitCPUUtility();
    if (status != kSuccess) {
        DDR_TRACE(telemetry::kTraceError, "\n Plexa Initialize failed ");
        return status;
    }
    // Starts from an empty map, so keys given to an earlier call do not linger.
    DDRThermalRegisters registers{};
    GetDDRThermalData(list, &registers);
    state.registers = registers;
    std::uint64_t base = 0;
    // The map has to be filled before this, because the list may move the MCHBAR offset itself.
    status = GetMCHPhyAddress(registers.MCHBAR, &base);
    if (status != kSuccess) {
        DDR_TRACE(telemetry::kTraceError, "\n Get MCH Physical address failed ");
        return status;
    }
    state.mchBase = base;
    // Values remembered from before this start are dropped, so nothing computed later is based on
    // them.
    state.pl1TimeWindow = 0.0;
    state.haveEnergySample = false;
    state.lastEnergyTime = 0;
    // Set last, so a first start that fails on the way does not count as initialised.
    state.initialised = true;
    return kSuccess;
}

HaldenStatus GetDDRdimmTemperartureMmio(std::int32_t, std::uint8_t channel, std::uint8_t dimm,
                                        double* temperature) {
    return Run(temperature, [&]() -> HaldenStatus {
        if (!ValidChannel(channel) || !ValidDimm(dimm)) return kInvalidArgument;
        std::uint32_t word = 0;
        // One word per channel, one byte per DIMM, in steps of 0.5. With the default offset,
        // channel 1 is read at 0x58B4; a word of 0x5046 gives 0x46 = 70, so 35.0 for DIMM 0, and
        // 0x50 = 80, so 40.0 for DIMM 1.
        const HaldenStatus status = ReadSharedMch32(State().registers.DIMM_TEMPERATURE + channel * 4u, &word);
        if (status != kSuccess) return status;
        *temperature = ((word >> (dimm * 8u)) & 0xFF) * 0.5;
        return kSuccess;
    });
}

HaldenStatus GetDDRdimmHotestAbsoluteMmio(std::int32_t, double* temperature) {
    return Run(temperature, [&]() -> HaldenStatus {
        std::uint32_t word = 0;
        // One value for all channels, in the low byte and in steps of 0.5: 0x5F = 95 gives 47.5.
        const HaldenStatus status = ReadSharedMch32(State().registers.DDR_DIMM_HOTTEST_ABSOLUTE, &word);
        if (status != kSuccess) return status;
        *temperature = (word & 0xFF) * 0.5;
        return kSuccess;
    });
}

HaldenStatus GetDDRdimmStatusMmio(std::int32_t, std::uint8_t channel, std::uint8_t dimm,
                                  std::uint32_t* status) {
    return Run(status, [&]() -> HaldenStatus {
        if (!ValidChannel(channel) || !ValidDimm(dimm)) return kInvalidArgument;
        std::uint32_t word = 0;
        // One word serves all channels, with a byte per channel and two bits per DIMM in its low
        // half. For channel 1, DIMM 1, a word of 0x0400 shifts down to 4, then to 1. The result is
        // called read because status is the output parameter.
        const HaldenStatus read = ReadSharedMch32(State().registers.DIMM_TEMPERATURE_STATUS, &word);
        if (read != kSuccess) return read;
        *status = (((word >> (channel * 8u)) & 0xF) >> (dimm * 2u)) & 3;
        return kSuccess;
    });
}

HaldenStatus GetDdrTempThresholdMmio(std::int32_t, std::uint8_t channel, std::uint8_t dimm, std::uint8_t byte,
                                     double* threshold) {
    return Run(threshold, [&]() -> HaldenStatus {
        if (!ValidChannel(channel) || !ValidDimm(dimm) || !ValidByte(byte)) return kInvalidArgument;
        std::uint32_t word = 0;
        // One word per DIMM, with the DIMMs of a channel side by side. Channel 1, DIMM 1 is word
        // 3, at 0x589C by default; byte 2 of 0x00AA0000 is 170, which gives 85.0.
        const HaldenStatus status =
            ReadSharedMch32(State().registers.DDR_WARM_THRESHOLD + (dimm + 2u * channel) * 4u, &word);
        if (status != kSuccess) return status;
        *threshold = ((word >> (byte * 8u)) & 0xFF) * 0.5;
        return kSuccess;
    });
}

HaldenStatus GetDDRHaverineStatusMmmio(std::int32_t, std::uint32_t* value) {
    // The whole word goes to the caller unmasked, unlike in the two getters that follow.
    return Run(value, [&]() { return ReadSharedMch32(State().registers.DDR_THERM_HAVERINE_STATUS, value); });
}

HaldenStatus GetDdrPtmCtlStatus(std::int32_t, std::uint32_t* value) {
    return Run(value, [&]() -> HaldenStatus {
        std::uint32_t word = 0;
        // Only the low byte of *value is replaced, and its top bit becomes 0. The upper 24 bits
        // stay the caller's, so *value must be set beforehand: 0x11223344 with a word of 0xFF
        // becomes 0x1122337F.
        const HaldenStatus status = ReadSharedMch32(State().registers.DDR_PTM_CTL, &word);
        if (status != kSuccess) return status;
        *value = (*value & 0xFFFFFF00u) | (word & 0x7F);
        return kSuccess;
    });
}

HaldenStatus GetPmPdwnConfig(std::int32_t, std::uint32_t* value) {
    return Run(value, [&]() -> HaldenStatus {
        std::uint32_t word = 0;
        // Replaces the low 16 bits and keeps the caller's upper half: 0xAAAABBBB with a word of
        // 0x12345678 becomes 0xAAAA5678.
        const HaldenStatus status = ReadSharedMch32(State().registers.PDWN_CONFIG, &word);
        if (status != kSuccess) return status;
        *value = (*value & 0xFFFF0000u) | (word & 0xFFFF);
        return kSuccess;
    });
}

HaldenStatus GetMemoryFrequency(std::int32_t Algo, std::int32_t channel, std::uint32_t* frequency) {
    return Run(frequency, [&]() -> HaldenStatus {
        const DDRThermalRegisters& registers = State().registers;
        std::uint32_t v = 0;
        HaldenStatus status = kSuccess;
        // Only algorithm 2 looks at channel; the others read one register for the whole memory.
        switch (Algo) {
            case 1: {
                if ((status = ReadSharedMch32(registers.MEM_FREQ, &v)) != kSuccess) return status;
                // The low four bits count double steps and bit 8 adds a single one. 0x006 gives 12
                // * 133.33 = 1599.96, rounded to 1600; 0x106 gives 13 steps, 1733. Any bit set in
                // 4 to 7 selects steps of 100, so 0x018 gives 16 * 100 = 1600.
                const std::uint32_t ratio = 2 * (v & 0xF) + ((v >> 8) & 1);
                const double scale = ((v >> 4) & 0xF) != 0 ? 100.0 : 133.33;
                *frequency = static_cast<std::uint32_t>(ratio * scale + 0.5);
                return kSuccess;
            }
            case 2: {
                const std::uint32_t port = channel == 0   ? registers.DDR_CH0_PORT
                                           : channel == 1 ? registers.DDR_CH1_PORT
                                                          : 0;
                // Bits 20 to 22 come back already shifted down to 0 to 2. The result starts at 800
                // and grows by 266.5 a step: 3 gives 799.5 + 800.5 = 1600, and 5 gives 2133.
                status = MEMSideBandRead(static_cast<std::uint8_t>(port), registers.DDR_FREQ_OFFSET, 22, 20,
                                         6, &v);
                if (status != kSuccess) {
                    DDR_TRACE(telemetry::kTraceError, "\n SideBand Read failed ");
                    return status;
                }
                *frequency = static_cast<std::uint32_t>((v & 7) * 266.5 + 0.5 + 800);
                return kSuccess;
            }
            case 3: {
                if ((status = ReadSharedMch32(registers.MEM_FREQ, &v)) != kSuccess) return status;
                // Here the low byte counts single steps, bit 16 adds one, and bits 8 to 11 choose
                // the scale. 0x18 gives 24 * 133.33, rounded to 3200, and 0x10018 gives 3333.
                const std::uint32_t ratio = (v & 0xFF) + ((v >> 16) & 1);
                const double scale = ((v >> 8) & 0xF) != 0 ? 100.0 : 133.33;
                *frequency = static_cast<std::uint32_t>(ratio * scale + 0.5);
                return kSuccess;
            }
            case 4: {
                // The top byte counts steps of 400 / 3 in integer arithmetic, so the fraction is
                // cut off before 1 is added: 10 gives 4000 / 3 = 1333, then 1334.
                if ((status = ReadSharedMch32(kMemoryFrequencyAlgo4, &v)) != kSuccess) return status;
                *frequency = ((v >> 24) * 400) / 3 + 1;
                return kSuccess;
            }
            default:
                // An unknown algorithm leaves *frequency as it was.
                return kFailure;
        }
    });
}

// The sideband is reached through the host bridge's configuration registers, as the CPU thermal
// library does, under the same process-wide lock for the whole transaction.
HaldenStatus MEMSideBandRead(std::uint8_t port, std::uint32_t reg, std::uint8_t highBit, std::uint8_t lowBit,
                             std::uint8_t opcode, std::uint32_t* value) {
    if (value == nullptr) return kNullPointer;
    // Keeps the width between 1 and 32 bits and the shift by lowBit below 32, before any lock is
    // taken or register written.
    if (highBit > 31 || lowBit > highBit) return kInvalidArgument;
    std::lock_guard<std::recursive_mutex> guard(StateLock());  // the library's lock first
    // Held from the first write to the data read; another message sent in between would replace
    // the answer. Code that takes both locks must keep this order, or two threads could each wait
    // for the other's.
    telemetry::MailboxTransaction sideband(telemetry::SidebandLock());
    if (!sideband.held()) return telemetry::kFailure;
    telemetry::IHardwareAccess& hardware = telemetry::Hardware();
    HaldenStatus status = kSuccess;
    // The message has room for only the low eight bits of reg. The rest must be in the extended
    // register before the message goes out: 0x1234 puts 0x1200 there and 0x34 into the message.
    if (reg > 0xFF) {
        const std::uint32_t extended = reg & 0xFFFFFF00u;
        status = hardware.PCIWrite(kHostBridge, kSidebandExtendedRegister, &extended, sizeof(extended));
        if (status != kSuccess) {
            DDR_TRACE(telemetry::kTraceError, "\n PCI Write failed for 0xD8");
            return status;
        }
    }
    // Opcode 6, port 1 and register 3 give 0x060103F0. The operands are widened to unsigned first,
    // because a std::uint8_t would be promoted to int and an opcode of 0x80 or more would shift
    // into the sign bit.
    const std::uint32_t message =
        std::uint32_t{opcode} << 24 | std::uint32_t{port} << 16 | (reg & 0xFF) << 8 | 0xF0;
    status = hardware.PCIWrite(kHostBridge, kSidebandMessage, &message, sizeof(message));
    if (status != kSuccess) {
        DDR_TRACE(telemetry::kTraceError, "\n WriteMMIOStored failed");
        return status;
    }
    std::uint32_t data = 0;
    // The answer to the message just written, so this read has to come after it.
    status = hardware.PCIRead(kHostBridge, kSidebandData, &data, sizeof(data));
    if (status != kSuccess) {
        DDR_TRACE(telemetry::kTraceError, "\n PCI Read failed for 0xD4");
        return status;
    }
    const unsigned width = highBit - lowBit + 1u;
    // Bits 22 to 20 give a width of 3 and a mask of 7. The full width is a case of its own because
    // shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
    *value = (data >> lowBit) & mask;
    return kSuccess;
}
