// Chipset thermal library: initialisation, register map, chipset identity and type, the
// operations that take an algorithm, and the chipset power from the firmware mailbox.
#include <cstring>

#include "sdk/os/OsTimedRead.h"
#include "telemetry/common/HostBridgeLocks.h"
#include "telemetry/pchthermal/PCHThermalInternal.h"

namespace pchthermal {
namespace {

using telemetry::kFailure;
using telemetry::kNullPointer;
using telemetry::kSuccess;

LibraryState g_state;  // guarded by g_stateLock
// Recursive because operations nest: GetThrottleLevel holds it while it calls GetPCHTemp, which
// takes it again in RunFacade. A plain mutex would deadlock there.
std::recursive_mutex g_stateLock;

constexpr std::uint32_t kMailboxInterface = 0x5DA4;
constexpr std::uint32_t kMailboxData = 0x5DA0;
constexpr std::uint32_t kChipsetEnergyCommand = 0x8000012E;
// Bit 31 of the interface word. It is set in the command that is written, and the answer may be
// read only once it is found clear again.
constexpr std::uint32_t kRunBusy = 0x80000000u;
constexpr std::uint32_t kMchBarOffset = 0x48;
constexpr std::uint32_t kPowerUnitMsr = 0x606;
constexpr std::uint64_t kMinimumIntervalMs = 2;

telemetry::IHardwareAccess& Hw() {
    return telemetry::Hardware();
}

// Types 0 to 3 and 5 have the bar; type 4 and types 6 to 9 do not, and for them the library keeps
// a thermalBar of 0.
bool HasThermalBar(std::int32_t type) {
    return type != 4 && (type < 6 || type > 9);
}

// The thermal device's 64-bit bar, with memory decoding switched on.
HaldenStatus GetTPCHBarAddress(const PCHThermalRegisters& registers, std::uint64_t* bar) {
    const std::uint32_t bdf =
        telemetry::PciBdf(registers.TBAR_BUS, registers.TBAR_DEVICE, registers.TBAR_FUNCTION);
    std::uint64_t value = 0;
    HaldenStatus status = Hw().PCIRead(bdf, registers.TBAR_OFFSET, &value, sizeof(value));
    std::uint8_t command = 0;
    // Byte 4 of the configuration space is the command register, whose bit 1 enables memory
    // decoding. It is read first so that the write back keeps the other bits as they were.
    if (status == kSuccess) status = Hw().PCIRead(bdf, 4, &command, sizeof(command));
    if (status == kSuccess) {
        command |= 0x2;
        status = Hw().PCIWrite(bdf, 4, &command, sizeof(command));
    }
    if (status != kSuccess) {
        PCH_TRACE(telemetry::kTraceError, "\n PCIRead failed 1");
        return status;
    }
    // All ones is what a read of an absent PCI device gives, so it is not taken for an address.
    // The low 12 bits hold flags, not address: 0xFE0A1004 gives the base 0xFE0A1000. A bar of zero
    // passes here, but ReadThermalBar later treats it as no bar.
    if (value == ~std::uint64_t{0}) return kFailure;
    *bar = value & ~std::uint64_t{0xFFF};
    return kSuccess;
}

// The host bridge's bar: a register of zero fails; one whose enable bit is clear gives no base
// (0), which leaves the library started and the power reading, which needs the bar, answering 5.
HaldenStatus getMCHBarAddress(std::uint64_t* base) {
    std::uint64_t value = 0;
    const HaldenStatus status = Hw().PCIRead(kHostBridge, kMchBarOffset, &value, sizeof(value));
    if (status != kSuccess) {
        PCH_TRACE(telemetry::kTraceError, "\n PCIRead failed 1");
        return status;
    }
    if (value == 0) return kFailure;
    *base = telemetry::MchBarBase(value);
    return kSuccess;
}

// Types 4 to 9 keep the base at offset 0x10 of the device, the others at 0x48. A failed read, zero
// or all ones falls back to kDefaultPwrmBase, so this step cannot make the initialisation fail.
std::uint64_t GetPWRMBaseAddress(std::int32_t type) {
    const std::uint32_t offset = type >= 4 && type <= 9 ? 0x10 : 0x48;
    std::uint32_t value = 0;
    if (Hw().PCIRead(kPmcDevice, offset, &value, sizeof(value)) != kSuccess || value == 0 ||
        value == 0xFFFFFFFFu)
        return kDefaultPwrmBase;
    return value;
}

// The first configuration word holds the vendor in its low 16 bits and the device identifier in
// its high 16 bits; callers split it themselves.
HaldenStatus ReadDeviceWord(std::uint32_t* word) {
    return Hw().PCIRead(kLpcDevice, 0, word, sizeof(*word));
}

// The facade convention: entry trace, the initialisation check, the body, the exit trace.
template <class Body>
HaldenStatus RunFacade(const char* name, std::int32_t algo, Body&& body) {
    // Held until the exit trace is out, so the body and the register routines it calls may use the
    // state without locking again.
    std::lock_guard<std::recursive_mutex> guard(g_stateLock);
    telemetry::TracePrint(g_state.trace, __FILE__, name, __LINE__, telemetry::kTraceEntry, "Algo %d", algo);
    HaldenStatus status = kFailure;
    if (!g_state.initialised) {
        telemetry::TracePrint(g_state.trace, __FILE__, name, __LINE__, telemetry::kTraceError,
                              "\n PCHThermalLib not initialised");
    } else {
        status = body();
    }
    telemetry::TracePrint(g_state.trace, __FILE__, name, __LINE__, telemetry::kTraceExit,
                          "\n return status : 0x%x", status);
    return status;
}

// One transaction of the chipset-energy command; the caller holds the mailbox lock.
HaldenStatus ReadChipsetEnergy(std::uint64_t mchBar, std::uint32_t* counter) {
    if (mchBar == 0) return kFailure;  // a bar with no base: no mailbox to ask
    std::uint32_t value = 0;
    HaldenStatus status = Hw().ReadMMIOStored(mchBar, kMailboxInterface, &value, sizeof(value));
    if (status != kSuccess) return status;
    // Another command is still running. Writing now would disturb it, so the call gives up before
    // it has changed anything.
    if ((value & kRunBusy) != 0) return kFailure;
    const std::uint32_t word = kChipsetEnergyCommand;
    status = Hw().WriteMMIOStored(mchBar, kMailboxInterface, &word, sizeof(word));
    if (status != kSuccess) return status;
    // One fixed wait and one check, not a polling loop: a command that still runs after it counts
    // as failed.
    Hw().SleepMilliSec(1);
    status = Hw().ReadMMIOStored(mchBar, kMailboxInterface, &value, sizeof(value));
    if (status != kSuccess) return status;
    if ((value & kRunBusy) != 0) return kFailure;
    // Read again after the busy bit has cleared, so that the completion code in the low byte
    // belongs to the finished command. Zero is success; with anything else the data register is
    // not read.
    status = Hw().ReadMMIOStored(mchBar, kMailboxInterface, &value, sizeof(value));
    if (status != kSuccess) return status;
    if ((value & 0xFF) != 0) return kFailure;
    return Hw().ReadMMIOStored(mchBar, kMailboxData, counter, sizeof(*counter));
}

// Power is the energy counted between two calls divided by the time between their counter reads.
// Two successful answers leave *power as the caller set it: the first sample, and a call that
// comes less than kMinimumIntervalMs after the previous sample.
HaldenStatus GetPCHPowerFromMailBox(double* power) {
    std::uint32_t high = 0, low = 0;
    if (Hw().ReadMSR(CPU_ANY, kPowerUnitMsr, &high, &low) != kSuccess) return kFailure;
    // Bits 12:8 are an exponent: 14 makes one count 1/16384 joule. The mask keeps the shift at 31
    // or below, where it is defined for a 32-bit value.
    const double energyUnit = 1.0 / static_cast<double>(1u << ((low >> 8) & 0x1F));
    if (!(energyUnit > 0.0)) return kFailure;
    std::uint64_t now = 0;
    HaldenStatus status = Hw().GetCurrentTimeInMilliSec(&now);
    if (status != kSuccess) return status;
    LibraryState::Power& state = g_state.power;
    // The subtraction is unsigned, so a clock that went back gives a huge difference and passes;
    // the comparison of the read times further down then keeps the old sample.
    if (state.havePrevious && now - state.previousTime < kMinimumIntervalMs) return kSuccess;

    // The counter and the time it was read at, as one moment: neither the wait for the mailbox nor
    // a host that holds the thread up between the accesses moves the one away from the other.
    std::uint32_t counter = 0;
    double at = 0.0;
    {
        // The inner block ends the transaction before the arithmetic, so other users of the
        // mailbox wait only for the counter read itself.
        telemetry::MailboxTransaction mailbox(telemetry::PcodeMailboxLock());
        if (!mailbox.held()) return telemetry::kFailure;
        status =
            osReadAtOneMoment([](std::uint64_t* ms) { return Hw().GetCurrentTimeInMilliSec(ms); },
                              [](std::uint32_t* value) { return ReadChipsetEnergy(g_state.mchBar, value); },
                              &counter, &at, kOsMailboxBracketMs);
    }
    // A failure leaves the previous sample in place, so the next good reading is averaged over the
    // longer interval.
    if (status != kSuccess) return status;
    if (!state.havePrevious) {
        // The first sample is the baseline: there is no interval to divide by yet.
        state.havePrevious = true;
        state.previousTime = now;
        state.previousAt = at;
        state.previousCounter = counter;
        return kSuccess;
    }
    // Without a later read time there is nothing to divide by: the last power is given again and
    // the baseline stays.
    if (at > state.previousAt) {
        // Unsigned subtraction carries over one wrap of the counter: from 0xFFFFFFF0 to 0x10 the
        // delta is 0x20.
        const std::uint32_t delta = counter - state.previousCounter;  // modulo 2^32
        // Counts per millisecond times joules per count, times 1000, gives watts. With a unit of
        // 1/16384 J, 8192 counts in 500 ms are 0.5 J in half a second, which is 1 W.
        state.lastPower = static_cast<double>(delta) / (at - state.previousAt) * energyUnit * 1000.0;
        state.previousTime = now;
        state.previousAt = at;
        state.previousCounter = counter;
    }
    *power = state.lastPower;
    return kSuccess;
}

}  // namespace

// Applies the key table with no list, so the register map has its defaults before any
// initialisation. g_state is defined ahead of kRegisterKeys, so the table has to stay
// constant-initialised; otherwise this would run over a table not yet filled.
LibraryState::LibraryState() {
    InitialisePCHThermalData(nullptr, &registers);
}
LibraryState& State() {
    return g_state;
}
std::recursive_mutex& StateLock() {
    return g_stateLock;
}

// Assigns in place, so references from State() stay valid. The trace handle, the bars and the
// power baseline all go back to their initial values.
void ResetLibraryForTesting() {
    std::lock_guard<std::recursive_mutex> guard(g_stateLock);
    g_state = LibraryState();
}

// Each row is a key name, its default and the member it fills. The bound is fixed by
// kRegisterKeyCount, so a row taken out without lowering the count would leave an empty entry at
// the end.
const RegisterKey kRegisterKeys[kRegisterKeyCount] = {
    {"DTS_TEMPERATURE", 0x0, &PCHThermalRegisters::DTS_TEMPERATURE},
    {"HOT_TRIP_TEMPERATURE", 0x60, &PCHThermalRegisters::HOT_TRIP_TEMPERATURE},
    {"CAT_TRIP_TEMPERATURE", 0x10, &PCHThermalRegisters::CAT_TRIP_TEMPERATURE},
    {"THERMAL_THROTTLING", 0x40, &PCHThermalRegisters::THERMAL_THROTTLING},
    {"PCH_CROSS_THR_CONFIG", 0x33C4, &PCHThermalRegisters::PCH_CROSS_THR_CONFIG},
    {"TBAR_BUS", 0, &PCHThermalRegisters::TBAR_BUS},
    {"TBAR_DEVICE", 0x14, &PCHThermalRegisters::TBAR_DEVICE},
    {"TBAR_FUNCTION", 2, &PCHThermalRegisters::TBAR_FUNCTION},
    {"TBAR_OFFSET", 0x10, &PCHThermalRegisters::TBAR_OFFSET},
};

HaldenStatus InitialisePCHThermalData(const KeyValueNode* list, PCHThermalRegisters* registers) {
    telemetry::ApplyRegisterKeys(kRegisterKeys, list, registers);
    return kSuccess;
}

std::int32_t PchTypeOf(std::uint32_t id) {
    struct Range {
        std::uint32_t first, last;
        std::int32_t type;
    };
    // Looked up before the bit test below, because the two can disagree: 0x0280 is type 5 here,
    // while its masked bits would make it type 2.
    static constexpr Range kRanges[] = {
        {0x3480, 0x349F, 4}, {0x3D80, 0x3D9F, 4}, {0x3880, 0x389F, 4}, {0xA080, 0xA09F, 6},
        {0x4380, 0x439F, 6}, {0x0280, 0x029F, 5}, {0x0680, 0x069F, 5}, {0x4D80, 0x4D9F, 7},
        {0x7A80, 0x7A9F, 8}, {0x5180, 0x519F, 8}, {0x5480, 0x549F, 8}, {0x7A00, 0x7A1F, 9},
    };
    if (id == 0xFFFF) return 0;
    for (const Range& range : kRanges) {
        if (id >= range.first && id <= range.last) return range.type;
    }
    // Identifiers outside the ranges are told apart by bits 9:7. 0xA2C4 masks to 0x280 and is type
    // 2. A pattern not listed shares type 0 with 0x100.
    switch (id & 0x380) {
        case 0x100:
            return 0;
        case 0x180:
            return 1;
        case 0x280:
            return 2;
        case 0x300:
            return 3;
        default:
            return 0;
    }
}

}  // namespace pchthermal

using namespace pchthermal;
using telemetry::kFailure;
using telemetry::kNullPointer;
using telemetry::kSuccess;

HaldenStatus GetPCHDid(std::int32_t, std::uint32_t* deviceId) {
    if (deviceId == nullptr) return kNullPointer;
    std::uint32_t word = 0;
    const HaldenStatus status = ReadDeviceWord(&word);
    if (status != kSuccess) return status;
    *deviceId = word >> 16;
    // The vendor half decides whether a device answered. *deviceId has been written by then, even
    // when the result is a failure.
    return (word & 0xFFFF) == 0xFFFF ? kFailure : kSuccess;
}

// Reads the device afresh and neither takes the lock nor asks for an initialised library, since
// InitPCHThermalLib itself calls it before the state is set.
HaldenStatus GetPCHType(std::int32_t* type) {
    if (type == nullptr) return kNullPointer;
    std::uint32_t word = 0;
    const HaldenStatus status = ReadDeviceWord(&word);
    if (status != kSuccess) return status;
    const std::uint32_t id = word >> 16;
    *type = PchTypeOf(id);
    return id == 0xFFFF ? kFailure : kSuccess;
}

HaldenStatus InitPCHThermalLib(const KeyValueNode* list) {
    std::lock_guard<std::recursive_mutex> guard(g_stateLock);
    // Comes first so that the failures below already have a trace handle to go to.
    telemetry::TraceRegisterPackage("PCHThermalLib", &g_state.trace);
    PCH_TRACE(telemetry::kTraceEntry, "KeyValuePtr 0x%p", static_cast<const void*>(list));
    HaldenStatus status = Hw().InitCPUUtility();
    if (status != kSuccess) {
        PCH_TRACE(telemetry::kTraceError, "\n PlexaUtils Initialize failed ");
        return status;
    }
    // Built aside, so a failed initialisation leaves the previous one in force.
    PCHThermalRegisters registers{};
    InitialisePCHThermalData(list, &registers);
    std::int32_t type = 0;
    status = GetPCHType(&type);
    if (status != kSuccess) {
        PCH_TRACE(telemetry::kTraceError, "\n PCH Thermal key-value pair not passed");
        return status;
    }
    // These types have their thermal device at device 18, function 0. This runs after the keys are
    // applied and so overrides the list too; only the bus number still comes from it.
    if (type == 1 || type == 3 || type == 5) {
        registers.TBAR_DEVICE = 18;
        registers.TBAR_FUNCTION = 0;
        registers.TBAR_OFFSET = 0x10;
    }
    std::uint64_t thermalBar = 0;
    if (HasThermalBar(type)) {
        status = GetTPCHBarAddress(registers, &thermalBar);
        if (status != kSuccess) {
            PCH_TRACE(telemetry::kTraceError, "\n PCH Thermal baraddress failed");
            return status;
        }
    }
    std::uint64_t mchBar = 0;
    status = getMCHBarAddress(&mchBar);
    if (status != kSuccess) {
        PCH_TRACE(telemetry::kTraceError, "\n MCH baraddress failed");
        return status;
    }
    // Nothing from here on can fail, so the new values take effect together. The power baseline is
    // not touched: a repeated initialisation goes on from the earlier sample.
    g_state.registers = registers;
    g_state.type = type;
    g_state.thermalBar = thermalBar;
    g_state.mchBar = mchBar;
    g_state.pwrmBase = GetPWRMBaseAddress(type);
    g_state.initialised = true;
    PCH_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", kSuccess);
    return kSuccess;
}

HaldenStatus GetPCHTemp(std::int32_t Algo, std::int32_t* temperature) {
    // Tested ahead of the facade, so a null pointer is reported as such even when the library is
    // not initialised, and without a trace.
    if (temperature == nullptr) return kNullPointer;
    // __func__ is taken out here, where it names this function; inside the lambda it would name
    // the call operator.
    return RunFacade(__func__, Algo, [&]() -> HaldenStatus {
        if (Algo != 0 && Algo != 1) {
            *temperature = 0;
            return kFailure;
        }
        const HaldenStatus status = GetDtsYRP(temperature);
        if (status != kSuccess) PCH_TRACE(telemetry::kTraceError, "\n GetPCHTemp - failed ");
        return status;
    });
}

HaldenStatus GetHotTripTemperature(std::int32_t Algo, std::int32_t* temperature) {
    if (temperature == nullptr) return kNullPointer;
    return RunFacade(__func__, Algo, [&]() -> HaldenStatus {
        if (Algo != 0 && Algo != 1) {
            *temperature = 0;
            return kFailure;
        }
        return GetHotTripTempYRP(temperature);
    });
}

HaldenStatus GetCatTripTemperature(std::int32_t Algo, std::int32_t* temperature) {
    if (temperature == nullptr) return kNullPointer;
    return RunFacade(__func__, Algo, [&]() -> HaldenStatus {
        if (Algo != 0 && Algo != 1) {
            *temperature = 0;
            return kFailure;
        }
        return GetCatTripTempYRP(temperature);
    });
}

HaldenStatus GetThrottleTemperature(std::int32_t Algo, ThrottleLevels* levels) {
    // No null check here: both routines test levels themselves, so an uninitialised library or an
    // unknown Algo is reported first. Algo 0 to 2 read through the thermal bar, 3 at the
    // power-management base.
    return RunFacade(__func__, Algo, [&]() -> HaldenStatus {
        if (Algo >= 0 && Algo <= 2) return GetThrottleTempYRP(levels);
        if (Algo == 3) return GetThrottleTempMRP(levels);
        return kFailure;
    });
}

HaldenStatus GetThrottleLevel(std::int32_t Algo, const ThrottleLevels* levels, std::int32_t* level) {
    std::lock_guard<std::recursive_mutex> guard(g_stateLock);
    if (levels == nullptr) {
        PCH_TRACE(telemetry::kTraceError, "\n Input throttle temperature invalid");
        return kFailure;
    }
    if (level == nullptr) return kNullPointer;
    std::int32_t t = 0;
    // Algo only selects the temperature read, so it must be 0 or 1 even when the levels were read
    // with 2 or 3.
    const HaldenStatus status = GetPCHTemp(Algo, &t);
    if (status != kSuccess) {
        PCH_TRACE(telemetry::kTraceError, "\n GetDts - failed ");
        return status;
    }
    // Expects T0L <= T1L <= T2L. With 90, 100 and 110, a temperature of 89 is level 0, 90 to 99
    // level 1, 100 to 109 level 2, and 110 or more level 3. With throttling disabled the level is
    // 0.
    std::int32_t result = 0;
    if (levels->enable != 0 && t >= levels->T0L) {
        if (t < levels->T1L)
            result = 1;
        else if (t >= levels->T2L)
            result = 3;
        else
            result = 2;
    }
    *level = result;
    return kSuccess;
}

// The older generations read the same register at the same power-management base as the HLN
// generation: their thermal bar is a single page, which the register's offset lies beyond.
HaldenStatus GetCrossThrottleInfo(std::int32_t Algo, CrossThrottleInfo* info) {
    return RunFacade(__func__, Algo, [&]() -> HaldenStatus {
        if (Algo == 0 || Algo == 1) return GetCrossThrottleInfoYRP(g_state.pwrmBase, info);
        if (Algo == 2) return GetCrossThrottleInfoHLN(g_state.pwrmBase, info);
        return kFailure;
    });
}

HaldenStatus GetPCHPowerValue(std::int32_t Algo, double* power) {
    if (power == nullptr) return kNullPointer;
    return RunFacade(__func__, Algo, [&]() -> HaldenStatus {
        // Unlike the temperature calls, an unknown Algo leaves the output as it was.
        if (Algo != 0 && Algo != 1) return kFailure;
        return GetPCHPowerFromMailBox(power);
    });
}
