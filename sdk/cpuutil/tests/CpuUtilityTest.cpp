// The CPU utility library over the driver's dispatch in process, on simulated machines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine/MachineTestAccess.h"
#include "platform/win/Win.h"
#include "sdk/cpuutil/CpuUtility.h"
#include "sdk/cpuutil/CpuUtilitySeams.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaDevice.h"
#include "sdk/plexa/PlexaPoll.h"
#include "sdk/trace/Trace.h"
#include "testing/InProcessDriver.h"
#include "testing/TempFolder.h"

namespace {

using nlohmann::json;
using vorn::platform::MachineClock;
using vorn::platform::ManualClock;
using vorn::test::InProcessDriver;
using vorn::test::StateFolder;
using vorn::test::useProfile;

// A state folder, a profile and the driver over its machine.
struct Rig {
    // Initialisers run in member order, so the state folder exists before useProfile and
    // state.path() are evaluated for the driver. Without a clock the rig takes the shared clock of
    // its folder; timing tests pass a ManualClock instead, so that the machine's counter moves
    // only when the test advances it.
    explicit Rig(std::string_view profile, const json& changes = json::object(),
                 std::shared_ptr<MachineClock> clock = nullptr)
        : driver(useProfile(profile, changes), clock ? clock : MachineClock::shared(state.path())) {}
    // Must stay declared before the driver: the driver's initialiser reads state.path(), and
    // destruction in reverse order takes the driver down while the folder still exists.
    StateFolder state;
    InProcessDriver driver;
};

// The hardware access library's start and end, counted; the start answers initStatus.
struct CountingAccess {
    int initialized = 0;
    int terminated = 0;
    // Read at each call of the start, not when installed, so a test can change the answer between
    // two InitCPUUtility calls without installing again.
    std::uint32_t initStatus = HALDEN_SUCCESS;
    // The two functions hold a pointer to this object, so it must not be moved or copied while
    // installed; the destructor takes them out again.
    void install() {
        CpuUtilitySetHardwareAccess({[this] {
                                         ++initialized;
                                         return initStatus;
                                     },
                                     [this] {
                                         ++terminated;
                                         return std::uint32_t{HALDEN_SUCCESS};
                                     }});
    }
    // An empty record puts the real start and end back, also when a failed ASSERT leaves the test
    // early, so no later test calls into a dead counter.
    ~CountingAccess() { CpuUtilitySetHardwareAccess({}); }
};

// ---- Identification --------------------------------------------------------------------------

struct FieldCase {
    // The cases run in one loop, so the name goes into each failure message to tell which query
    // failed.
    const char* name;
    HaldenStatus (*query)(std::uint32_t*);
    std::uint32_t expected;
};

// The signature 0x906A3 splits by nibbles: stepping 3 in bits 3:0, model 0xA in 7:4, family 6 in
// 11:8, type 0 in 13:12, extended model 9 in 19:16, extended family 0 above. GetprocessorID drops
// the stepping and puts 9, 6 and 0xA together as 0x906A.
TEST(CpuUtilityIdentification, LeafOneFieldsOfSignature906A3) {
    Rig rig("pellor-s", {{"signature", "0x906A3"}});
    const FieldCase cases[] = {
        {"GetprocessorID", GetprocessorID, 0x906A},
        {"GetCPUSteppingID", GetCPUSteppingID, 3},
        {"GetCPUModel", GetCPUModel, 0xA},
        {"GetCPUFamily", GetCPUFamily, 6},
        {"GetCPUType", GetCPUType, 0},
        {"GetCPUExtendedModel", GetCPUExtendedModel, 9},
        {"GetCPUExtendedFamily", GetCPUExtendedFamily, 0},
        {"GetCPUBrandIndex", GetCPUBrandIndex, 0},
    };
    for (const FieldCase& c : cases) {
        // No case expects 0xDEAD, so a query that answers success without writing its output fails
        // the comparison, even where the expected value is 0.
        std::uint32_t value = 0xDEAD;
        EXPECT_EQ(c.query(&value), HALDEN_SUCCESS) << c.name;
        EXPECT_EQ(value, c.expected) << c.name;
        EXPECT_EQ(c.query(nullptr), HALDEN_NULL_OR_EMPTY) << c.name;
    }
}

TEST(CpuUtilityIdentification, DefaultProfileProcessorId) {
    Rig rig("pellor-s");
    std::uint32_t id = 0;
    ASSERT_EQ(GetprocessorID(&id), HALDEN_SUCCESS);
    // Extended model 0xB in bits 15:12, family 6 in 7:4 and model 7 in 3:0.
    EXPECT_EQ(id, 0xB067u);
}

// A driver that refuses every request.
struct Refuse final : plexa::DeviceIo {
    // Refuses as a driver does: it sets the thread's last error, returns false and leaves both the
    // output buffer and the returned length untouched, so whatever a query reports afterwards
    // comes from the library itself.
    bool control(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*) override {
        vorn::win::SetLastError(vorn::win::ERROR_INVALID_PARAMETER);
        return false;
    }
};

// The outputs start with values other than their cleared ones (77, 9, "x"), which shows that a
// failing query overwrites them: numbers become 0 and the brand becomes an empty string. For the
// caches only the status is checked.
TEST(CpuUtilityIdentification, RefusedRequestsReturnTheirStatusWithTheOutputCleared) {
    Rig rig("pellor-s");
    Refuse refuse;
    // The exchange returns the device that was in place. It has to go back before the end of the
    // test, because the refusing one lives on this stack frame; the checks in between are EXPECTs,
    // so a failing one does not skip the last line.
    plexa::DeviceIo* refusing = plexa::exchangeDevice(&refuse);
    std::uint32_t value = 77;
    EXPECT_NE(GetCPUSteppingID(&value), HALDEN_SUCCESS);
    EXPECT_EQ(value, 0u);
    std::uint8_t quorl = 9;
    EXPECT_NE(GenuineQuorl(&quorl), HALDEN_SUCCESS);
    EXPECT_EQ(quorl, 0u);
    char brand[CPU_BRAND_STRING_SIZE] = "x";
    EXPECT_NE(GetCPUBrandString(brand), HALDEN_SUCCESS);
    EXPECT_STREQ(brand, "");
    CacheInfo cache{};
    EXPECT_NE(GetCacheInfo(&cache), HALDEN_SUCCESS);
    plexa::exchangeDevice(refusing);
}

// The lines a failed read traces, with their levels: two queries have their own.
std::vector<std::pair<std::uint32_t, std::string>> tracedLines;
// A plain function has no object to write to, hence the vector at namespace scope. The text is
// copied into a string, so the line outlives the tracer's buffer.
void collectTrace(std::uint32_t levels, char* text, std::uint32_t) {
    tracedLines.emplace_back(levels, text);
}

// Compares the exact text and level of what each query traces when its CPUID read is refused. The
// counted hardware access stands in for the real start, so InitCPUUtility needs only its success.
// The refusing device goes in after the set-up and comes out before the release, which leaves only
// the queries running against it.
TEST(CpuUtilityIdentification, AFailedReadTracesTheQuerysOwnLine) {
    Rig rig("pellor-s");
    CountingAccess access;
    access.install();
    ASSERT_EQ(InitCPUUtility(), HALDEN_SUCCESS);
    DebugHandle* package = nullptr;
    ASSERT_EQ(DebugRegisterPackage("UsrCPUUtility", &package), HALDEN_SUCCESS);
    ASSERT_EQ(DebugSetCallback(package, collectTrace), HALDEN_SUCCESS);
    Refuse refuse;
    plexa::DeviceIo* previous = plexa::exchangeDevice(&refuse);
    using Lines = std::vector<std::pair<std::uint32_t, std::string>>;
    const struct {
        const char* name;
        HaldenStatus (*query)(std::uint32_t*);
        Lines lines;
    } cases[] = {
        {"IsMonitorMwaitSupported",
         IsMonitorMwaitSupported,
         {{TRACE_ERROR, "\n ReadCPUID failed with return status 0x0"}}},
        {"GetprocessorID",
         GetprocessorID,
         {{TRACE_ERROR, "ReadCPUID failed"}, {TRACE_EXIT, "return status 0x0"}}},
        {"GetCPUModel", GetCPUModel, {{TRACE_ERROR, "\n ReadCPUID failed with return status : 0x0"}}},
    };
    for (const auto& c : cases) {
        std::uint32_t value = 0;
        tracedLines.clear();
        // A refused request passes on status 0, the same 0x0 that the expected lines print.
        EXPECT_EQ(c.query(&value), 0u) << c.name;
        Lines failures;
        for (const auto& line : tracedLines) {
            // Keeps the query's own lines: entry lines are dropped, and so are lines that begin
            // with "ReadCPUID:". The colon matters, since "ReadCPUID failed" begins with the same
            // word and must be kept.
            if (line.second.find("ReadCPUID:") != 0 && line.first != TRACE_ENTRY) failures.push_back(line);
        }
        EXPECT_EQ(failures, c.lines) << c.name;
    }
    plexa::exchangeDevice(previous);
    // The callback is taken out before its package is released, and the use count taken at the top
    // is given back last.
    DebugSetCallback(package, nullptr);
    DebugReleasePackage(package);
    EXPECT_EQ(UnInitCPUUtility(), HALDEN_SUCCESS);
}

// ---- Feature flags ---------------------------------------------------------------------------

struct FlagCase {
    const char* what;
    const char* profile;
    // JSON laid over the named profile by useProfile; an empty object runs the profile as it
    // stands.
    json changes;
    HaldenStatus (*query)(std::uint32_t*);
    std::uint32_t expected;
};

class CpuUtilityFlag : public ::testing::TestWithParam<FlagCase> {};

// Each case builds its own machine, queries it with an output preset to 0xDEAD so that an expected
// 0 proves a write, and then checks that a null output is answered as such.
TEST_P(CpuUtilityFlag, Reads) {
    const FlagCase& c = GetParam();
    Rig rig(c.profile, c.changes);
    std::uint32_t value = 0xDEAD;
    ASSERT_EQ(c.query(&value), HALDEN_SUCCESS);
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(c.query(nullptr), HALDEN_NULL_OR_EMPTY);
}

// The changes replace single CPUID registers. EBX 0x00010000 in leaf 1 puts 1 in bits 23:16, the
// count of logical processors. In leaf 0x1A the top byte of EAX decides the core type: 0x20 gives
// pebblet and 0x10 gives other, while the unchanged pellor-s, which is not hybrid, answers big.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuUtilityFlag,
    ::testing::Values(FlagCase{"MonitorMwait", "pellor-s", json::object(), IsMonitorMwaitSupported, 1},
                      FlagCase{"MonitorMwaitAbsent",
                               "pellor-s",
                               {{"cpuid", {{"0x1", {{"ecx", "0x0"}}}}}},
                               IsMonitorMwaitSupported,
                               0},
                      FlagCase{"PaceShift", "pellor-s", json::object(), IsPaceShiftTechnologySupported, 1},
                      FlagCase{"HyperThreading", "pellor-s", json::object(), IsHTSupported, 1},
                      // HTT set but one logical processor per package: no hyper-threading.
                      FlagCase{"HyperThreadingOneLogical",
                               "pellor-s",
                               {{"cpuid", {{"0x1", {{"ebx", "0x00010000"}}}}}},
                               IsHTSupported,
                               0},
                      FlagCase{"Throttle", "pellor-s", json::object(), IsThrottleSupported, 1},
                      FlagCase{"BigCoreType", "orvane-s", json::object(), GetCoreType, CPU_CORE_BIG},
                      FlagCase{"PebbletCoreType",
                               "pellor-s",
                               {{"cpuid", {{"0x1A", {{"eax", "0x20000001"}}}}}},
                               GetCoreType,
                               CPU_CORE_PEBBLET},
                      FlagCase{"NonHybridCoreType", "pellor-s", json::object(), GetCoreType, CPU_CORE_BIG},
                      FlagCase{"OtherCoreType",
                               "pellor-s",
                               {{"cpuid", {{"0x1A", {{"eax", "0x10000000"}}}}}},
                               GetCoreType,
                               CPU_CORE_OTHER}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.what); });

// Runs on orvane-s, the hybrid profile. Together with the test below it covers both answers of
// IsHybridCPU.
TEST(CpuUtilityFeatures, VendorHybridAndAvx) {
    {
        Rig rig("orvane-s");
        std::uint8_t quorl = 0, hybrid = 0;
        ASSERT_EQ(GenuineQuorl(&quorl), HALDEN_SUCCESS);
        EXPECT_EQ(quorl, 1u);
        ASSERT_EQ(IsHybridCPU(&hybrid), HALDEN_SUCCESS);
        EXPECT_EQ(hybrid, 1u);
        // GetAVXSupport takes a bare pointer and fills up to three bytes, so a caller needs room
        // for three. It must also zero them first: a byte whose feature is missing is not written.
        std::uint8_t avx[3] = {0, 0, 0};
        ASSERT_EQ(GetAVXSupport(avx), HALDEN_SUCCESS);
        EXPECT_EQ(avx[0], 1u);
        EXPECT_EQ(avx[1], 1u);
        EXPECT_EQ(avx[2], 0u);
        // Bytes are only ever set.
        std::uint8_t preset[3] = {1, 1, 1};
        ASSERT_EQ(GetAVXSupport(preset), HALDEN_SUCCESS);
        // The same machine left this byte at 0 in the first call, so the 1 seen here is the
        // caller's own preset and not a detected feature.
        EXPECT_EQ(preset[2], 1u);
        EXPECT_EQ(GetAVXSupport(nullptr), HALDEN_NULL_OR_EMPTY);
        EXPECT_EQ(IsHybridCPU(nullptr), HALDEN_NULL_OR_EMPTY);
        EXPECT_EQ(GenuineQuorl(nullptr), HALDEN_NULL_OR_EMPTY);
    }
}

// EBX 0x00010020 has bit 5, which gives AVX2, and bit 16, the AVX-512 foundation; ECX 0x1 adds bit
// 0. With both registers set this way byte 2 becomes 1. The hybrid flag is preset to 7 to show
// that the answer 0 is written.
TEST(CpuUtilityFeatures, Avx512NeedsBothLeaves) {
    Rig rig("pellor-s", {{"cpuid", {{"0x7/0", {{"ebx", "0x00010020"}, {"ecx", "0x1"}}}}}});
    std::uint8_t avx[3] = {0, 0, 0};
    ASSERT_EQ(GetAVXSupport(avx), HALDEN_SUCCESS);
    EXPECT_EQ(avx[1], 1u);
    EXPECT_EQ(avx[2], 1u);
    std::uint8_t hybrid = 7;
    ASSERT_EQ(IsHybridCPU(&hybrid), HALDEN_SUCCESS);
    EXPECT_EQ(hybrid, 0u);
}

// Answers CPUID leaf 0 with another vendor's text (the driver itself serves Quorl processors only).
TEST(CpuUtilityFeatures, AnotherVendorIsNotQuorl) {
    struct OtherVendor final : plexa::DeviceIo {
        // Serves the CPUID read alone and refuses every other code or a buffer shorter than the
        // request. It answers without a machine behind it, which is why this test has no Rig.
        bool control(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                     std::uint32_t outLength, std::uint32_t* bytesReturned) override {
            if (code != plexa::kPlexaReadCPUID || inLength < sizeof(plexa::CpuidRequest) ||
                outLength < sizeof(plexa::CpuidRequest)) {
                return false;
            }
            // The request is copied first and sent back with three registers changed, so its other
            // fields return as the caller sent them. Memcpy avoids assuming anything about the
            // alignment of the raw buffers.
            plexa::CpuidRequest request{};
            std::memcpy(&request, in, sizeof request);
            // CPUID spreads the twelve vendor letters over EBX, EDX and ECX in that order, not in
            // alphabetical order. Read back that way, these three pieces give "GenuineQuorm".
            std::memcpy(&request.regs.ebx, "Genu", 4);
            std::memcpy(&request.regs.edx, "ineQ", 4);
            std::memcpy(&request.regs.ecx, "uorm", 4);
            std::memcpy(out, &request, sizeof request);
            *bytesReturned = sizeof request;
            return true;
        }
    } device;
    plexa::DeviceIo* previous = plexa::exchangeDevice(&device);
    // Starts at 1 so that the expected 0 must have been written by the query.
    std::uint8_t quorl = 1;
    EXPECT_EQ(GenuineQuorl(&quorl), HALDEN_SUCCESS);
    EXPECT_EQ(quorl, 0u);
    plexa::exchangeDevice(previous);
}

// ---- Turbo, throttling, hardware P-states ----------------------------------------------------

struct TurboCase {
    const char* what;
    const char* leaf6Eax;
    const char* miscEnable;
    std::uint32_t expected;
};

// Two sources decide the state: bit 1 of EAX in CPUID leaf 6, and bit 38 of MSR 0x1A0, which is
// the 0x40 in the high half of 0x0000004000850089. The disengage bit counts first: with it set the
// answer is disabled even where leaf 6 reports no turbo. Only with the bit clear does leaf 6
// choose between enabled and not supported.
TEST(CpuUtilityRegisters, TurboStates) {
    const TurboCase cases[] = {
        {"available and engaged", "0x2", "0x0000000000850089", CPU_FEATURE_ENABLED},
        {"available and disengaged", "0x2", "0x0000004000850089", CPU_FEATURE_DISABLED},
        {"not available but disengaged", "0x0", "0x0000004000850089", CPU_FEATURE_DISABLED},
        {"not available", "0x0", "0x0000000000850089", CPU_FEATURE_NOT_SUPPORTED},
    };
    for (const TurboCase& c : cases) {
        // One machine per case: the driver host is one per process, so cases run one after another.
        Rig rig("pellor-s",
                {{"cpuid", {{"0x6", {{"eax", c.leaf6Eax}}}}},
                 {"msr",
                  {{"0x1A0",
                    {{"scope", "package"}, {"reset", c.miscEnable}, {"writable", "0x0000004000010000"}}}}}});
        // The register has package scope here, so CPU 0, CPU 5 and CPU_ANY must all report the
        // same state. The cast brings CPU_ANY to the type of the other list elements, which a
        // braced list needs.
        for (std::uint32_t core : {0u, 5u, static_cast<std::uint32_t>(CPU_ANY)}) {
            std::uint32_t state = 0xDEAD;
            EXPECT_EQ(IsTurboSupportEnabled(core, &state), HALDEN_SUCCESS) << c.what;
            EXPECT_EQ(state, c.expected) << c.what << " core " << core;
        }
    }
}

// With the register unreadable the output is still written, as not supported, so a caller must
// look at the status to tell a failure from a processor without turbo. IsHWPsupported behaves
// differently and leaves its output alone.
TEST(CpuUtilityRegisters, TurboWithAnUnreadableRegisterReportsTheFailure) {
    Rig rig("pellor-s");
    rig.driver.machine().testAccess().failMsr(0x1A0, true);
    std::uint32_t state = 0xDEAD;
    EXPECT_NE(IsTurboSupportEnabled(0, &state), HALDEN_SUCCESS);
    EXPECT_EQ(state, CPU_FEATURE_NOT_SUPPORTED);
    EXPECT_EQ(IsTurboSupportEnabled(0, nullptr), HALDEN_NULL_OR_EMPTY);
}

// The on-demand output follows MSR 0x19A and the automatic one MSR 0x19C, both of the asked CPU.
// Each starts inactive, then both are switched on for CPU 2 and asked again.
TEST(CpuUtilityRegisters, ThrottlingFollowsClockModulationAndThermalStatus) {
    Rig rig("pellor-s");
    std::uint32_t onDemand = 0, automatic = 0;
    ASSERT_EQ(IsThrottleEnabled(2, &onDemand, &automatic), HALDEN_SUCCESS);
    EXPECT_EQ(onDemand, CPU_THROTTLE_INACTIVE);
    EXPECT_EQ(automatic, CPU_THROTTLE_INACTIVE);

    // The fields are group, CPU, register, high half and low half, so this sets bit 4 of 0x19A on
    // CPU 2 through the ordinary write path. The thermal status is set through the machine's test
    // access in the step after it.
    MSRRecord modulation{0, 2, 0x19A, 0, 0x10};
    ASSERT_EQ(WriteMSR(&modulation), HALDEN_SUCCESS);
    rig.driver.machine().testAccess().setMsrBits(2, 0x19C, 0x1);
    ASSERT_EQ(IsThrottleEnabled(2, &onDemand, &automatic), HALDEN_SUCCESS);
    EXPECT_EQ(onDemand, CPU_THROTTLE_ACTIVE);
    EXPECT_EQ(automatic, CPU_THROTTLE_ACTIVE);

    EXPECT_EQ(IsThrottleEnabled(2, nullptr, &automatic), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(IsThrottleEnabled(2, &onDemand, nullptr), HALDEN_NULL_OR_EMPTY);
}

// The two registers are read independently: a failure on 0x19A does not stop the read of 0x19C,
// and the later success does not hide the earlier status. Bit 2 of 0x19C alone makes the automatic
// output active, as bit 0 does in the test above.
TEST(CpuUtilityRegisters, ThrottlingReportsAnEarlierFailureAfterLaterSuccesses) {
    Rig rig("pellor-s");
    rig.driver.machine().testAccess().failMsr(0x19A, true);
    rig.driver.machine().testAccess().setMsrBits(1, 0x19C, 0x4);
    std::uint32_t onDemand = 0, automatic = 0;
    EXPECT_NE(IsThrottleEnabled(1, &onDemand, &automatic), HALDEN_SUCCESS);
    EXPECT_EQ(onDemand, CPU_THROTTLE_INACTIVE);
    EXPECT_EQ(automatic, CPU_THROTTLE_ACTIVE);  // the later step still filled its output
}

// Counts the CPUID and MSR reads that reach the driver while it is in place.
struct ReadCounter final : plexa::DeviceIo {
    // Installs itself and keeps the device it displaced as the next in the chain. The destructor
    // puts that one back, so such counters must be destroyed in the reverse order of their
    // creation.
    ReadCounter() : next(plexa::exchangeDevice(this)) {}
    ~ReadCounter() override { plexa::exchangeDevice(next); }
    bool control(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                 std::uint32_t outLength, std::uint32_t* bytesReturned) override {
        if (code == plexa::kPlexaReadCPUID) ++cpuid;
        if (code == plexa::kPlexaReadMSR) ++msr;
        // Each request goes on unchanged, so counting does not alter what the queries see.
        return next->control(code, in, inLength, out, outLength, bytesReturned);
    }
    plexa::DeviceIo* next;
    int cpuid = 0;
    int msr = 0;
};

// Inside one PollScope a register is read from the driver once per processor, however often the
// queries ask; a new scope starts afresh. MSR 0x1A0 has thread scope here so that CPU 0 and CPU 5
// can differ, which would expose an answer kept without regard to the processor.
TEST(CpuUtilityRegisters, APollReadsTheTurboAndThrottleRegistersOncePerProcessor) {
    Rig rig(
        "pellor-s",
        {{"msr",
          {{"0x1A0", {{"scope", "thread"}, {"reset", "0x850089"}, {"writable", "0x0000004000010000"}}}}}});
    // The high half 0x40 is bit 38, which disengages turbo on CPU 5 only; the low half repeats the
    // reset value.
    MSRRecord disengage{0, 5, 0x1A0, 0x40, 0x850089};
    ASSERT_EQ(WriteMSR(&disengage), HALDEN_SUCCESS);
    const auto turbo = [](std::uint32_t core) {
        std::uint32_t state = 0xDEAD;
        EXPECT_EQ(IsTurboSupportEnabled(core, &state), HALDEN_SUCCESS);
        return state;
    };
    // Created after the write, so it counts only what the queries send. It outlives the first
    // scope, and its totals run on into the second.
    ReadCounter counter;
    {
        // Three rounds ask for the same registers, yet the counts after them are those of one
        // round. Both counts are checked before the scope ends.
        const plexa::PollScope poll;
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(turbo(0), CPU_FEATURE_ENABLED);
            EXPECT_EQ(turbo(5), CPU_FEATURE_DISABLED) << "each processor's own register";
            std::uint32_t onDemand = 0, automatic = 0;
            EXPECT_EQ(IsThrottleEnabled(5, &onDemand, &automatic), HALDEN_SUCCESS);
        }
        // Leaf 6 and MSR 0x1A0 of CPUs 0 and 5; leaf 1 of CPU 5, of CPU 0 (throttle support),
        // MSRs 0x19A and 0x19C of CPU 5.
        EXPECT_EQ(counter.cpuid, 4);
        EXPECT_EQ(counter.msr, 4);
    }
    // The next poll reads afresh and sees what changed in between.
    MSRRecord engage{0, 5, 0x1A0, 0, 0x850089};
    ASSERT_EQ(WriteMSR(&engage), HALDEN_SUCCESS);
    const plexa::PollScope poll;
    EXPECT_EQ(turbo(5), CPU_FEATURE_ENABLED);
    EXPECT_EQ(turbo(5), CPU_FEATURE_ENABLED);
    // Four reads from the first scope and one for the first query of the second; the repeated
    // query of CPU 5 adds none. The new state also shows that the old value did not survive into
    // this scope.
    EXPECT_EQ(counter.msr, 5);
}

struct HwpCase {
    const char* misc;
    const char* pmEnable;
    std::uint32_t expected;
};

// Support comes from bit 6 (0x40) of MSR 0x1AA and the state from bit 0 of MSR 0x770. Without the
// support bit the answer is not supported, even when the enable bit is set.
TEST(CpuUtilityRegisters, HardwarePStates) {
    const HwpCase cases[] = {
        {"0x40", "0x1", CPU_FEATURE_ENABLED},
        {"0x40", "0x0", CPU_FEATURE_DISABLED},
        {"0x0", "0x1", CPU_FEATURE_NOT_SUPPORTED},
        {"0x0", "0x0", CPU_FEATURE_NOT_SUPPORTED},
    };
    for (const HwpCase& c : cases) {
        Rig rig("pellor-s",
                {{"msr",
                  {{"0x1AA", {{"scope", "package"}, {"reset", c.misc}, {"writable", "0x0"}}},
                   {"0x770", {{"scope", "package"}, {"reset", c.pmEnable}, {"writable", "0x1"}}}}}});
        std::uint32_t hwp = 0xDEAD;
        ASSERT_EQ(IsHWPsupported(&hwp), HALDEN_SUCCESS);
        EXPECT_EQ(hwp, c.expected) << c.misc << " " << c.pmEnable;
    }
}

// MSR 0x1AA stays readable, but one of the two registers is not enough for an answer: the output
// keeps 0xDEAD. A caller that skips the status would go on with its own old value.
TEST(CpuUtilityRegisters, HardwarePStatesUnreadableLeavesTheOutput) {
    Rig rig("pellor-s");
    rig.driver.machine().testAccess().failMsr(0x770, true);
    std::uint32_t hwp = 0xDEAD;
    EXPECT_NE(IsHWPsupported(&hwp), HALDEN_SUCCESS);
    EXPECT_EQ(hwp, 0xDEADu);
    EXPECT_EQ(IsHWPsupported(nullptr), HALDEN_NULL_OR_EMPTY);
}

// The reset value 0x89 has bit 16 clear and the writable mask admits it, so finding 0x10000
// afterwards proves that the call wrote it. With the register made to fail, the status must not be
// success.
TEST(CpuUtilityRegisters, EnablePaceShiftSetsTheEnableBitAndReportsARefusedWrite) {
    Rig rig("pellor-s",
            {{"msr",
              {{"0x1A0", {{"scope", "package"}, {"reset", "0x89"}, {"writable", "0x0000004000010000"}}}}}});
    ASSERT_EQ(EnablePaceShiftTech(), HALDEN_SUCCESS);
    MSRRecord misc{0, 0, 0x1A0, 0, 0};
    ASSERT_EQ(ReadMSR(&misc), HALDEN_SUCCESS);
    EXPECT_EQ(misc.loContent & 0x10000u, 0x10000u);

    rig.driver.machine().testAccess().failMsr(0x1A0, true);
    EXPECT_NE(EnablePaceShiftTech(), HALDEN_SUCCESS);
}

// ---- Brand string and caches -----------------------------------------------------------------

TEST(CpuUtilityBrand, BrandStringUpToTheHighestExtendedLeaf) {
    {
        // Leaf 0x80000004 is the last of the three brand leaves, so this is the lowest limit at
        // which a brand can be read. Each leaf gives 16 bytes, 48 in all.
        Rig rig("pellor-s", {{"cpuid", {{"0x80000000", {{"eax", "0x80000004"}}}}}});
        char brand[128];
        // With no zero in the buffer beforehand, the string comparison holds only if the query
        // ends the text itself.
        std::memset(brand, 'z', sizeof brand);
        ASSERT_EQ(GetCPUBrandString(brand), HALDEN_SUCCESS);
        EXPECT_STREQ(brand, rig.driver.machine().profile().brand().c_str());
        EXPECT_EQ(GetCPUBrandString(nullptr), HALDEN_NULL_OR_EMPTY);
    }
}

// A highest extended leaf of 0x80000001 lies below the brand leaves. That is not an error: the
// status is success, the text is empty and a line goes to standard output, which the test captures
// and compares.
TEST(CpuUtilityBrand, NoBrandLeavesTheStringEmpty) {
    Rig rig("pellor-s", {{"cpuid", {{"0x80000000", {{"eax", "0x80000001"}}}}}});
    char brand[CPU_BRAND_STRING_SIZE];
    std::memset(brand, 'z', sizeof brand);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(GetCPUBrandString(brand), HALDEN_SUCCESS);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Processor does not support brand identification\n");
    EXPECT_STREQ(brand, "");
}

// Forty-seven characters and their terminator fill the 48 bytes of the three leaves exactly, and
// the text comes back whole in a buffer of the minimum size.
TEST(CpuUtilityBrand, FortySevenCharacterBrandIsCut) {
    const std::string longBrand(47, 'Q');
    Rig rig("pellor-s", {{"brand", longBrand}});
    char brand[CPU_BRAND_STRING_SIZE];
    ASSERT_EQ(GetCPUBrandString(brand), HALDEN_SUCCESS);
    EXPECT_EQ(std::string(brand), longBrand);
}

// Checks that each cache of the default profile lands in its own field and that sizes are in
// bytes: the second level is 1280 * 1024 = 1310720.
TEST(CpuUtilityCaches, FourCacheLeaves) {
    Rig rig("pellor-s");
    CacheInfo cache{};
    ASSERT_EQ(GetCacheInfo(&cache), HALDEN_SUCCESS);
    EXPECT_EQ(cache.l1DataSize, 48u * 1024);
    EXPECT_EQ(cache.l1InstructionSize, 32u * 1024);
    EXPECT_EQ(cache.l2Size, 1280u * 1024);
    EXPECT_EQ(cache.l3Size, 24u * 1024 * 1024);
    EXPECT_EQ(cache.l1DataLineSize, 64u);
    EXPECT_EQ(GetCacheInfo(nullptr), HALDEN_NULL_OR_EMPTY);
}

TEST(CpuUtilityCaches, CacheLeavesWithoutAnEndAreRefused) {
    // Every subleaf of leaf 4 describes a cache: the count must stop rather than loop.
    Rig rig("pellor-s", {{"cpuid", {{"0x4", {{"eax", "0x21"}, {"ebx", "0x01C0003F"}, {"ecx", "0x3F"}}}}}});
    // Each subleaf here describes the same 32 KB first-level data cache: 8 ways of 64-byte lines
    // in 64 sets. A subleaf of type 0, which normally ends the list, never comes, so the query has
    // to give up by itself. The preset 1 shows that it does so before writing the data size.
    CacheInfo cache{1, 2, 3, 4, 5};
    EXPECT_EQ(GetCacheInfo(&cache), HALDEN_FAILURE);
    EXPECT_EQ(cache.l1DataSize, 1u);
}

// ---- Bus clock and TSC -----------------------------------------------------------------------

// The bus clock measured on a manual clock: each wait moves the machine by `machineMs` while the
// caller's millisecond clock moves by 1000.
struct ManualTiming {
    // The machine's clock, separate from callerMs. The measured rate is the machine's time over
    // the caller's, so moving the two by different amounts sets the result: 1002 ms against 1000
    // ms turns 3000 MHz into 3006.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000'000);
    std::uint64_t callerMs = 5000;
    // How far the machine moves at each wait, whatever length was asked for. Tests change it
    // between measurements, and the installed wait reads it when it is called.
    std::int64_t machineMs = 1000;
    // The sum of all waits asked for. No real time passes, so this is how a test sees how long a
    // caller would have been blocked.
    std::uint32_t waited = 0;

    // The clock answers without moving, so both clock reads around a counter read agree and the
    // moment of that read is known exactly; only the wait moves time.
    void install() {
        CpuUtilitySetClock({[this](std::uint64_t* ms) {
                                *ms = callerMs;
                                return HaldenStatus{HALDEN_SUCCESS};
                            },
                            [this](std::uint32_t ms) {
                                waited += ms;
                                callerMs += ms;
                                clock->advanceNs(machineMs * 1'000'000);
                            }});
    }
    ~ManualTiming() { CpuUtilitySetClock({}); }
};

TEST(CpuUtilityBusClock, MeasuresOneHundredMegahertzAndAveragesHalfway) {
    ManualTiming timing;
    Rig rig("pellor-s", json::object(), timing.clock);
    timing.install();
    CpuUtilityResetBusClock();

    // The measurement binds the calling thread to CPU 1, so the affinity is saved here and
    // compared at the end to show that it was put back.
    const vorn::win::GROUP_AFFINITY before = [] {
        vorn::win::GROUP_AFFINITY a{};
        vorn::win::GetThreadGroupAffinity(vorn::win::GetCurrentThread(), &a);
        return a;
    }();

    double bus = 0, tsc = 0;
    timing.machineMs = 1002;  // 3006 MHz over a ratio of 30: 100.2
    ASSERT_EQ(GetBusClockFrequency(&bus, &tsc), HALDEN_SUCCESS);
    EXPECT_EQ(timing.waited, 1000u);
    EXPECT_NEAR(tsc, 3006.0, 0.01);
    // The reported bus clock is rounded: 100.2 here and the average of 99.9 below both come out as
    // 100.0. The counter rate is not rounded and shows the difference.
    EXPECT_EQ(bus, 100.0);

    timing.machineMs = 996;  // 99.6; (100.2 + 99.6) / 2 = 99.9
    ASSERT_EQ(GetBusClockFrequency(&bus, &tsc), HALDEN_SUCCESS);
    // Without BeginBusClockMeasurement each call takes its own first reading: 996 ms over 1000 ms
    // gives 2988 MHz. Measured from the start of the first call it would be 1998 over 2000, or
    // 2997.
    EXPECT_NEAR(tsc, 2988.0, 0.01);
    EXPECT_EQ(bus, 100.0);

    vorn::win::GROUP_AFFINITY after{};
    vorn::win::GetThreadGroupAffinity(vorn::win::GetCurrentThread(), &after);
    EXPECT_EQ(after.Group, before.Group);
    EXPECT_EQ(after.Mask, before.Mask);
    EXPECT_EQ(GetBusClockFrequency(nullptr, &tsc), HALDEN_NULL_OR_EMPTY);
}

// After a begun measurement the calls share one first reading, and each waits only until a second
// has passed since then. Both clocks are moved by hand to stand for other work.
TEST(CpuUtilityBusClock, MeasurementsAfterABegunOneWaitOnlyForWhatIsLeftOfItsSecond) {
    ManualTiming timing;
    Rig rig("pellor-s", json::object(), timing.clock);
    timing.install();
    CpuUtilityResetBusClock();
    ASSERT_EQ(BeginBusClockMeasurement(), HALDEN_SUCCESS);
    // 400 ms of other start-up work.
    timing.callerMs += 400;
    timing.clock->advanceNs(400'000'000);
    ASSERT_EQ(BeginBusClockMeasurement(), HALDEN_SUCCESS) << "keeps the first reading";

    double bus = 0, tsc = 0;
    timing.machineMs = 602;  // 1002 ms of the machine over the caller's 1000: 3006 MHz
    ASSERT_EQ(GetBusClockFrequency(&bus, &tsc), HALDEN_SUCCESS);
    EXPECT_EQ(timing.waited, 600u);
    EXPECT_NEAR(tsc, 3006.0, 0.01);
    EXPECT_EQ(bus, 100.0);

    // The next library's measurement overlaps it: from the same first reading, no wait.
    timing.callerMs += 50;
    timing.clock->advanceNs(50'000'000);
    ASSERT_EQ(GetBusClockFrequency(&bus, &tsc), HALDEN_SUCCESS);
    EXPECT_EQ(timing.waited, 600u);
    // Both spans still count from the first reading: the machine is at 400 + 602 + 50 = 1052 ms
    // and the caller at 400 + 600 + 50 = 1050 ms, about 3005.7 MHz.
    EXPECT_NEAR(tsc, 3000.0 * 1052 / 1050, 0.01);
    EXPECT_EQ(bus, 100.0);

    // Forgotten with the running average.
    CpuUtilityResetBusClock();
    ASSERT_EQ(GetBusClockFrequency(&bus, &tsc), HALDEN_SUCCESS);
    // A full second is added to the 600 ms, so the reset dropped the first reading too. Only the
    // wait is checked, because the machine still moves by 602 ms for it.
    EXPECT_EQ(timing.waited, 1600u);
}

// One time base for the machine and the caller, as on a real processor, but a host that holds the
// caller up: before the n-th answer of the caller's clock, heldMs[n] pass on both (the thread was
// preempted between the counter's read and the clock's).
struct HeldUpTiming {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000'000);
    std::uint64_t callerMs = 5000;
    // Indexed by the number of the clock's answer, counted from 0 over the whole life of this
    // object; answers past the end are not held up.
    std::vector<std::uint64_t> heldMs;
    std::size_t answers = 0;

    // Both clocks move by the same amount, so the true rate stays 3000 MHz whatever the delays. A
    // deviation can come only from timing a counter read at the wrong moment.
    void pass(std::uint64_t ms) {
        callerMs += ms;
        clock->advanceNs(static_cast<std::int64_t>(ms) * 1'000'000);
    }
    void install() {
        CpuUtilitySetClock({[this](std::uint64_t* ms) {
                                // The delay passes before the clock answers, and so after any
                                // counter read that came just ahead of it: the machine's counter
                                // has been taken, and the time given for it is late.
                                if (answers < heldMs.size()) pass(heldMs[answers]);
                                ++answers;
                                *ms = callerMs;
                                return HaldenStatus{HALDEN_SUCCESS};
                            },
                            [this](std::uint32_t ms) { pass(ms); }});
    }
    ~HeldUpTiming() { CpuUtilitySetClock({}); }
};

// The counter is timed by the clock as of its read, wherever the host holds the caller up: at a
// time-stamp rate of 3000 MHz over the ratio 30 every case measures 3000 MHz and 100 MHz.
TEST(CpuUtilityBusClock, AHostThatHoldsTheCallerUpBetweenTheAccessesDoesNotSkewIt) {
    struct Case {
        const char* name;
        bool begun;  // the first reading taken ahead, 300 ms before the measurement
        std::vector<std::uint64_t> heldMs;
        const char* tscMHz;  // to 0.1 MHz
    };
    // The delays go in pairs, the clock read before a counter read and the one after it. {0, 0, 0,
    // 160} leaves the first end alone and stretches the last by 160 ms; {0, 40, 0, 0, 0, 150}
    // disturbs the first try of each end and lets the next one through.
    const Case cases[] = {
        {"held up after the first counter read", false, {0, 160}, "3000.0"},
        {"held up after the last counter read", false, {0, 0, 0, 160}, "3000.0"},
        {"held up after both reads, longer at the end", false, {0, 40, 0, 0, 0, 150}, "3000.0"},
        {"held up on every try of the first read", false, {0, 30, 0, 20, 0, 2, 0, 3}, "3000.0"},
        {"held up on the reading taken ahead", true, {160, 0, 160}, "3000.0"},
        {"held up past the budget: the narrowest bracket", false, std::vector<std::uint64_t>(32, 20),
         "3000.0"},
        // One stall longer than a bracket's budget leaves a reading that knows its moment only to
        // 1.5 s: its midpoint would put the read 750 ms late (1714 MHz, or 1.32 times the rate with
        // a stall of 640 ms). Further readings give a pair known to a tick.
        {"held up past the budget after the last counter read", false, {0, 0, 0, 1500}, "3000.0"},
        {"held up past the budget after the first counter read", false, {0, 1500}, "3000.0"},
        {"held up past the budget on the reading taken ahead", true, {0, 1500}, "3000.0"},
        {"held up past the budget on both ends", false, {0, 1200, 0, 1300}, "3000.0"},
    };
    for (const Case& c : cases) {
        HeldUpTiming timing;
        Rig rig("pellor-s", json::object(), timing.clock);
        timing.install();
        // Clears the running average and any first reading taken ahead by the case before, so each
        // case measures from its own start.
        CpuUtilityResetBusClock();
        timing.heldMs = c.heldMs;
        if (c.begun) {
            ASSERT_EQ(BeginBusClockMeasurement(), HALDEN_SUCCESS) << c.name;
            // Work between the reading taken ahead and the measurement; it moves both clocks, so
            // it shortens the wait but not the rate.
            timing.pass(300);
        }
        double bus = 0, tsc = 0;
        ASSERT_EQ(GetBusClockFrequency(&bus, &tsc), HALDEN_SUCCESS) << c.name;
        char text[32];
        // One decimal allows an error of about 0.05 MHz. Over one second, a counter read timed
        // wrongly by a single millisecond already shifts the rate by about 3 MHz and fails the
        // case.
        std::snprintf(text, sizeof(text), "%.1f", tsc);
        EXPECT_EQ(std::string(text), c.tscMHz) << c.name;
        EXPECT_EQ(bus, 100.0) << c.name;
    }
}

// A caller's clock that never moves gives no time to divide by: the measurement takes its further
// readings (twenty, a fifth of a second apart), then fails and writes nothing.
TEST(CpuUtilityBusClock, AClockThatDoesNotMoveGivesNoBusClockAndEnds) {
    // Used for its machine clock, its wait counter and its destructor, which restores the real
    // clock. Its own install is left out because that clock moves with each wait.
    ManualTiming timing;
    Rig rig("pellor-s", json::object(), timing.clock);
    CpuUtilitySetClock({[](std::uint64_t* ms) {
                            *ms = 5000;
                            return HaldenStatus{HALDEN_SUCCESS};
                        },
                        [&timing](std::uint32_t ms) {
                            timing.waited += ms;
                            // The machine goes on while the caller's clock stands still, so the
                            // counter does advance; only the elapsed time to divide by is missing.
                            timing.clock->advanceNs(std::int64_t{ms} * 1'000'000);
                        }});
    CpuUtilityResetBusClock();
    double bus = -1, tsc = -1;
    EXPECT_EQ(GetBusClockFrequency(&bus, &tsc), HALDEN_FAILURE);
    EXPECT_EQ(bus, -1.0);
    EXPECT_EQ(tsc, -1.0);
    // The first second and then twenty further waits of 200 ms, 5000 ms in all: the search for a
    // better pair is bounded and ends.
    EXPECT_EQ(timing.waited, 1000u + 20u * 200u);
}

// The maximum non-turbo ratio comes from MSR 0xCE, which reads 0 here. The measurement answers not
// supported instead of dividing by it, and the bus clock output keeps its -1.
TEST(CpuUtilityBusClock, ARatioOfZeroGivesNoBusClock) {
    ManualTiming timing;
    Rig rig("pellor-s", {{"msr", {{"0xCE", {{"scope", "package"}, {"reset", "0x0"}, {"writable", "0x0"}}}}}},
            timing.clock);
    timing.install();
    CpuUtilityResetBusClock();
    double bus = -1, tsc = 0;
    EXPECT_EQ(GetBusClockFrequency(&bus, &tsc), HALDEN_NOT_SUPPORTED);
    EXPECT_EQ(bus, -1.0);
}

TEST(CpuUtilityBusClock, AFailedReadRestoresTheAffinityAndWritesNothing) {
    ManualTiming timing;
    Rig rig("pellor-s", json::object(), timing.clock);
    timing.install();
    // MSR 0x10 is the time-stamp counter that the measurement reads. Its failure comes when the
    // thread may already be bound to CPU 1, so the way out has to restore the affinity as well as
    // the normal end does.
    rig.driver.machine().testAccess().failMsr(0x10, true);
    vorn::win::GROUP_AFFINITY before{};
    vorn::win::GetThreadGroupAffinity(vorn::win::GetCurrentThread(), &before);
    double bus = -1, tsc = -1;
    EXPECT_NE(GetBusClockFrequency(&bus, &tsc), HALDEN_SUCCESS);
    EXPECT_EQ(bus, -1.0);
    EXPECT_EQ(tsc, -1.0);
    vorn::win::GROUP_AFFINITY after{};
    vorn::win::GetThreadGroupAffinity(vorn::win::GetCurrentThread(), &after);
    EXPECT_EQ(after.Mask, before.Mask);
}

// The register read lies between two ReadTSC calls, so on one time base its value must lie between
// theirs. Equal values are allowed, as the clock may not have moved.
TEST(CpuUtilityTsc, ReadTscAgreesWithTheTimeStampCounterRegister) {
    Rig rig("pellor-s");
    std::uint64_t first = 0, last = 0;
    ASSERT_EQ(ReadTSC(&first), HALDEN_SUCCESS);
    MSRRecord record{0, 0, 0x10, 0, 0};
    ASSERT_EQ(ReadMSR(&record), HALDEN_SUCCESS);
    ASSERT_EQ(ReadTSC(&last), HALDEN_SUCCESS);
    // The high half is widened to 64 bits before the shift; shifting a 32-bit value by 32 would be
    // undefined.
    const std::uint64_t msr = (std::uint64_t{record.hiContent} << 32) | record.loContent;
    EXPECT_LE(first, msr);
    EXPECT_LE(msr, last);
    EXPECT_EQ(ReadTSC(nullptr), HALDEN_NULL_OR_EMPTY);
}

// ---- Lifecycle -------------------------------------------------------------------------------

TEST(CpuUtilityLifecycle, CountsUsersAndInitialisesHardwareAccessOnce) {
    // No driver is needed, because the hardware access library's start and end are replaced by
    // counters.
    StateFolder state;
    CountingAccess access;
    access.install();
    EXPECT_EQ(InitCPUUtility(), HALDEN_SUCCESS);
    EXPECT_EQ(InitCPUUtility(), HALDEN_SUCCESS);
    // Only the first of several users starts the hardware access library, and only the last
    // UnInitCPUUtility ends it; the calls between them change the count alone.
    EXPECT_EQ(access.initialized, 1);
    EXPECT_EQ(UnInitCPUUtility(), HALDEN_SUCCESS);
    EXPECT_EQ(access.terminated, 0);
    EXPECT_EQ(UnInitCPUUtility(), HALDEN_SUCCESS);
    EXPECT_EQ(access.terminated, 1);
    // Unbalanced: refused, and the count does not wrap.
    EXPECT_EQ(UnInitCPUUtility(), HALDEN_FAILURE);
    EXPECT_EQ(access.terminated, 1);
    EXPECT_EQ(InitCPUUtility(), HALDEN_SUCCESS);
    // After the count has returned to zero the library can be opened again, and that starts the
    // hardware access a second time.
    EXPECT_EQ(access.initialized, 2);
    EXPECT_EQ(UnInitCPUUtility(), HALDEN_SUCCESS);

    // Asked after the last user has gone: the version does not depend on the library being open.
    LibVersion version{};
    ASSERT_EQ(GetUsrCPUUtilityLibVersion(&version), HALDEN_SUCCESS);
    EXPECT_STREQ(version.major, "04");
    EXPECT_STREQ(version.minor, "02");
    EXPECT_STREQ(version.build, "00");
    EXPECT_STREQ(version.revision, "1017");
    EXPECT_EQ(GetUsrCPUUtilityLibVersion(nullptr), HALDEN_NULL_OR_EMPTY);
}

// A failed start is passed on and not counted as a user, so the caller must not balance it with
// UnInitCPUUtility. A later attempt starts from the beginning.
TEST(CpuUtilityLifecycle, AFailedFirstInitialiseLeavesTheLibraryClosed) {
    StateFolder state;
    CountingAccess access;
    access.initStatus = HALDEN_FAILURE;
    access.install();
    EXPECT_EQ(InitCPUUtility(), HALDEN_FAILURE);
    EXPECT_EQ(UnInitCPUUtility(), HALDEN_FAILURE);  // nothing to balance
    access.initStatus = HALDEN_SUCCESS;
    EXPECT_EQ(InitCPUUtility(), HALDEN_SUCCESS);
    // One failed and one successful start. The end below is counted once, since the failed start
    // was not followed by one.
    EXPECT_EQ(access.initialized, 2);
    EXPECT_EQ(UnInitCPUUtility(), HALDEN_SUCCESS);
    EXPECT_EQ(access.terminated, 1);
}

}  // namespace
