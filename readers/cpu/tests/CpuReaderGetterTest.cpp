// The CPU reader's value getters through the driver's dispatch in process, on a client machine whose
// registers and firmware replies the test sets: for each group of getters a table of register
// values and the texts they decode to, so that a swapped field, a wrong mask or a wrong unit shows;
// the snapshot's clamps and the IPC's rounding.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/GlobalSettings.h"
#include "app/PlatformContext.h"
#include "hardware/PlexaAccess.h"
#include "hardware/tests/SimulatedPackage.h"
#include "platform/machine/MachineTestAccess.h"
#include "platform/machine/UserMode.h"
#include "readers/cpu/CPUReader.h"
#include "readers/cpu/tests/ClientReader.h"
#include "sdk/cpuutil/CpuUtilitySeams.h"
#include "sdk/os/OsPowerScheme.h"
#include "telemetry/cputhermal/CPUThermalInternal.h"
#include "telemetry/freq/FreqSystem.h"
#include "telemetry/pstate/PStateSystem.h"
#include "testing/ClockedDriverHardware.h"
#include "testing/TempFolder.h"

namespace vorn::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Scratch registers the firmware answers from (its energy counters, the VR configuration, the
// clip-duration counters), so that the test can set what a mailbox command replies.
constexpr std::uint32_t kSaEnergy = 0x6F0;
constexpr std::uint32_t kEdramEnergy = 0x6F1;
constexpr std::uint32_t kPsysPeciEnergy = 0x6F2;
constexpr std::uint32_t kVrConfig = 0x6F3;
constexpr std::uint32_t kClipCounter0 = 0x6F4;
constexpr std::uint32_t kClipCounter3 = 0x6F5;

// VR addresses: IA 3 (bits 9:5), GT 1 (bits 24:20), SA 2 (bits 4:0), GTU 4 (bits 19:15), CLR 5
// (bits 14:10); VCCIN, rail 5, has address 0.
constexpr std::uint64_t kVrAddresses = 0x00121462;

// A register that holds what software writes; a behaviour the profile gives it is dropped.
json plainRegister(const char* scope, std::uint64_t reset, std::uint64_t writable) {
    return {{"scope", scope},
            {"reset", reset},
            {"writable", writable},
            {"behaviour", nullptr},
            {"domain", nullptr}};
}

// The client machine: per-CPU loads for the snapshot, an IPC of 1.26, and the registers and
// replies every table below decodes.
json clientMachine() {
    json pcode = json::parse(std::ifstream(
        fs::path(VORN_SOURCE_DIR) / "platform/machine/profiles/registers/client.json"))["mailboxes"]["pcode"];
    json& commands = pcode["commands"];
    commands["0x03/0x00/0x4"] = {{"reply", "0x00C0FFEE"}};  // firmware version
    commands["0x07"] = {{"reply", "0xAB123456"}};           // acoustic mitigation
    commands["0x18/0x00"] = {{"msr", kVrConfig}};
    // Per VR address: slew rates with bits above 1:0 set, and maximum voltages in 1/8192 V.
    const std::pair<const char*, std::uint32_t> slew[] = {
        {"0x3", 0xFD}, {"0x1", 0xFE}, {"0x2", 0xFF}, {"0x0", 0xFC}};
    const std::pair<const char*, std::uint32_t> volts[] = {
        {"0x3", 0xFFFF2000}, {"0x1", 0x1800}, {"0x2", 0x0A00}, {"0x0", 0x3C00}};
    for (const auto& [address, reply] : slew)
        commands[std::string("0x18/0x1C/") + address] = {{"reply", reply}};
    for (const auto& [address, reply] : volts)
        commands[std::string("0x18/0x07/") + address] = {{"reply", reply}};
    commands["0x2E/0x0"] = {{"msr", kSaEnergy}};
    commands["0x2E/0x3"] = {{"msr", kEdramEnergy}};
    commands["0x03/0x03/0xFE"] = {{"msr", kPsysPeciEnergy}};
    commands["0x25/0x0"] = {{"msr", kClipCounter0}};
    commands["0x25/0x3"] = {{"msr", kClipCounter3}};

    json loads = json::array();
    // Core 0 at 98.95 %, core 1 at 98.5 %, core 2 idle, the rest half busy.
    for (const double load : {0.9895, 0.9895, 0.985, 0.985, 0.0, 0.0}) loads.push_back(load);
    while (loads.size() < 16) loads.push_back(0.5);

    json msr = {
        // LFM ratio 8 (bits 55:48), Pn 12 (47:40), HFM 30 (15:8).
        {"0xCE", plainRegister("package", 0x00080C0000001E00, 0x00FF000000000000)},
        // Current ratio 0x2A in bits 14:8 under a set bit 15; requested ratio 0x1F likewise.
        {"0x198", plainRegister("thread", 0xAA00, 0)},
        {"0x199", plainRegister("thread", 0x9F00, 0x10000FFFF)},
        {"0x1A1", plainRegister("package", 0xFF00, 0xFFFF)},
        {"0x1A2", plainRegister("package", 0x8A640FE5, 0xFFFFFFFF)},
        // Units: 1/8 W, 1/8192 J, 1/512 s.
        {"0x606", plainRegister("package", 0x00090D03, 0)},
        {"0x1AA", plainRegister("package", 0x1240, 0x1FFE)},
        {"0x3A", plainRegister("thread", 0x40005, 0xFFFFFFFF)},
        {"0x603", plainRegister("package", 0x000300F000000000, 0x0003FFFF00000000)},
        {"0x652", plainRegister("package", 0x1C00E5, 0x7FFFFFF)},
        // Psys PL1 50 W over 2^12 / 512 = 8 s, PL2 60 W.
        {"0x65C", plainRegister("package", 0x000081E000188190, 0x80FFFFFF00FFFFFF)},
        {"0x3FD", plainRegister("core", 0, ~std::uint64_t{0})},
        {"0x60D", plainRegister("package", 0, ~std::uint64_t{0})},
    };
    for (const std::uint32_t counter : {0x611u, 0x639u, 0x641u, 0x64Du, kSaEnergy, kEdramEnergy,
                                        kPsysPeciEnergy, kClipCounter0, kClipCounter3}) {
        char index[8];
        std::snprintf(index, sizeof index, "0x%X", counter);
        msr[index] = plainRegister("package", 0, 0xFFFFFFFF);
    }
    char vrConfig[8];
    std::snprintf(vrConfig, sizeof vrConfig, "0x%X", kVrConfig);
    msr[vrConfig] = plainRegister("package", kVrAddresses, 0xFFFFFFFF);

    return {{"load", loads},
            {"power", {{"ipc", 1.26}}},
            {"msr", msr},
            {"pci", {{"0:2.0", {{"vendor", "0x7A11"}, {"device", "0x4C8B"}, {"class", "0x030000"}}}}},
            {"mmio", {{"mchbar", {{"registers", {{"0x5978", "0x1234"}}}}}}},
            {"mailboxes", {{"pcode", pcode}}}};
}

// A register write through the driver, done before a row's request (and kept for later rows).
struct Write {
    std::int32_t cpu;
    std::uint32_t msr;
    std::uint64_t value;
};

struct Case {
    std::vector<Write> writes;
    json request;
    std::int32_t status;
    std::string text;
};

class CpuReaderGetterTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(client.reader->Init(), 0) << client.reader->initError(); }

    std::pair<std::int32_t, std::string> ask(const json& request) {
        std::string output = "untouched";
        const std::int32_t status = client.reader->GetValue(request, output);
        return {status, output};
    }

    void write(std::int32_t cpu, std::uint32_t msr, std::uint64_t value) {
        ASSERT_TRUE(client.access.writeMsr(cpu, msr, value)) << std::hex << msr;
    }

    // Each row in order: its writes, then its request against the expected answer.
    void expectCases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            for (const Write& w : c.writes) write(w.cpu, w.msr, w.value);
            EXPECT_EQ(ask(c.request), std::make_pair(c.status, c.text)) << c.request.dump();
        }
    }

    // Moves the machine's clock forward to `ms` milliseconds after `start`.
    void at(std::int64_t start, std::int64_t ms) {
        const std::int64_t target = start + ms * 1'000'000;
        ASSERT_LE(client.sim.clock->nowNs(), target);
        client.sim.clock->advanceNs(target - client.sim.clock->nowNs());
    }

    ClientReader client{clientMachine()};
};

json feature(const char* name) {
    return {{"feature", name}};
}
json onCpu(const char* name, const char* group) {
    return {{"feature", name}, {"groupName", group}};
}

TEST_F(CpuReaderGetterTest, IdentityFrequencyLimitsAndPStates) {
    expectCases({
        {{}, feature("FW_VERSION"), 0, "0xC0FFEE"},
        {{}, feature("GRAPHICS_ID"), 0, "0x4C8B"},
        {{}, feature("HOST_ID"), 0, "0xA700"},
        {{}, feature("LFM"), 0, "800"},
        {{}, feature("HFM"), 0, "3000"},
        {{}, feature("PN_FREQ"), 0, "1200"},
        {{{0, 0xCE, 0x00000C0000001E00}}, feature("LFM"), 1, "Invalid"},
        {{}, feature("PN_FREQ"), 0, "1200"},
        {{}, feature("CUR_PSTATE_RATIO"), 0, "42"},
        {{}, feature("CLIENT_CORE_PSTATE"), 0, "31"},
        // The power scheme holds the processor at 100 %: 3000 MHz, the first state of the report.
        {{}, feature("CUR_PSTATE"), 0, "0"},
    });
    // At 50 % the processor runs at 1500 MHz, between the report's states 10 (ratio 16) and 11
    // (ratio 14): the report steps from ratio 30 down to 8 in fifteen steps of 22/15, rounded down.
    const PStateEntry half{1500, 1, 50};
    ASSERT_EQ(osSetPState(&half), 1u);
    EXPECT_EQ(ask(feature("CUR_PSTATE")), std::make_pair(0, std::string("10")));

    // A failed firmware-version read still answers, with 0.
    client.sim.machine().testAccess().mailboxCompletion(platform::MailboxKind::Pcode, 1);
    EXPECT_EQ(ask(feature("FW_VERSION")), std::make_pair(0, std::string("0x0")));
    client.sim.machine().testAccess().mailboxCompletion(platform::MailboxKind::Pcode, std::nullopt);

    // A time-stamp counter reading of this moment, in decimal.
    const std::uint64_t before = platform::userRdtsc();
    const auto [status, tsc] = ask(feature("RDTSC"));
    const std::uint64_t after = platform::userRdtsc();
    ASSERT_EQ(status, 0);
    ASSERT_FALSE(tsc.empty());
    ASSERT_EQ(tsc.find_first_not_of("0123456789"), std::string::npos) << tsc;
    EXPECT_LE(before, std::stoull(tsc));
    EXPECT_GE(after, std::stoull(tsc));
}

TEST_F(CpuReaderGetterTest, CapabilityHwpAndHdcValues) {
    expectCases({
        // Clock modulation on CPU 3 alone.
        {{{3, 0x19A, 0x10}}, onCpu("CPU_THROT", "CPU3"), 0, "1"},
        {{}, onCpu("CPU_THROT", "CPU2"), 0, "0"},
        {{{3, 0x19A, 0}}, onCpu("CPU_THROT", "CPU3"), 0, "0"},
        // A group that is not one processor's ("Miscellaneous", "CPU-Info") reads CPU 0, except
        // where a value is one processor's only.
        {{{3, 0x19A, 0x10}}, onCpu("CPU_THROT", "Miscellaneous"), 0, "0"},
        {{{0, 0x19A, 0x10}}, onCpu("CPU_THROT", "Miscellaneous"), 0, "1"},
        {{{0, 0x19A, 0}, {3, 0x19A, 0}}, onCpu("CPU_THROT", "Miscellaneous"), 0, "0"},
        {{}, onCpu("TURBO_CAPABILITY", "CPU-Info"), 0, "Supported and Enabled"},
        {{{0, 0x1A0, 0x4000850089}}, onCpu("TURBO_CAPABILITY", "CPU-Info"), 0, "Supported and Disabled"},
        {{{0, 0x1A0, 0x850089}}, onCpu("CLIENT_CORE_FREQ", "Miscellaneous"), 1, "Invalid"},
        {{}, onCpu("QPE", "CPU-Info"), 1, "Invalid"},
        // The enclave enable bit 18 of CPU 0, and of CPU 5 once cleared there.
        {{{5, 0x3A, 0x5}}, onCpu("QPE", "CPU0"), 0, "Enabled"},
        {{}, onCpu("QPE", "CPU5"), 0, "Disabled"},
        // None of the VR configuration's disable bits, then the SVID disable bit 30.
        {{}, feature("PSYS_ENABLE_STATUS"), 0, "1"},
        {{{0, kVrConfig, kVrAddresses | 1u << 30}}, feature("PSYS_ENABLE_STATUS"), 0, "0"},
        {{{0, kVrConfig, kVrAddresses}}, feature("PSYS_ENABLE_STATUS"), 0, "1"},
        // MSR 0x1AA: bit 12 the CPPC version, bits 10:9 the HDC status (bit 6 keeps HWP on).
        {{}, feature("HWP_CAP_VER"), 0, "CPPC ver 2"},
        {{}, feature("HDC_STATUS"), 0, "BiosControlled"},
        {{{0, 0x1AA, 0x0440}}, feature("HWP_CAP_VER"), 0, "CPPC Ver 1"},
        {{}, feature("HDC_STATUS"), 0, "OSControlled"},
        {{{0, 0x1AA, 0x0640}}, feature("HDC_STATUS"), 0, "Invalid"},
        {{{0, 0x1AA, 0x0040}}, feature("HDC_STATUS"), 0, "Disabled"},
        // MSR 0x652: threads 2:0, idle 10:5 x 50, direct control 18:12 / 127 x 100, active 26:19 x 50.
        {{}, feature("HDC_THREAD_ENABLE"), 0, "5"},
        {{}, feature("HDC_IDLE_DURATION"), 0, "350"},
        {{}, feature("HDC_DIRECT_CTL"), 0, "50.393701"},
        {{}, feature("HDC_MIN_ACT_TIME"), 0, "150"},
        {{{0, 0x652, 0x7FFF7E2}}, feature("HDC_THREAD_ENABLE"), 0, "2"},
        {{}, feature("HDC_IDLE_DURATION"), 0, "3150"},
        {{}, feature("HDC_DIRECT_CTL"), 0, "100.000000"},
        {{}, feature("HDC_MIN_ACT_TIME"), 0, "12750"},
        // The clip duration: the first request programs the counters; then counter 3 over counter 0.
        {{}, feature("EPP_FREQ_CLIP_DURATION"), 0, "0"},
        {{{0, kClipCounter0, 1000}, {0, kClipCounter3, 379}}, feature("EPP_FREQ_CLIP_DURATION"), 0, "37"},
        // 120 % cannot be: the previous percentage stays.
        {{{0, kClipCounter0, 2000}, {0, kClipCounter3, 1579}}, feature("EPP_FREQ_CLIP_DURATION"), 0, "37"},
        {{{0, kClipCounter0, 3000}, {0, kClipCounter3, 1829}}, feature("EPP_FREQ_CLIP_DURATION"), 0, "25"},
    });
}

TEST_F(CpuReaderGetterTest, TemperatureTargetMarginAndAcousticValues) {
    expectCases({
        // MSR 0x1A2 low dword 0x8A640FE5: TCC offset 10 in bits 30:24 (bit 31 set), TjMax 100,
        // T-control offset 15 in bits 15:8, clamp bit 7, window 2^5 x 1.75 time units of 1/512 s.
        {{}, feature("TCC_OFF_TEMP"), 0, "10"},
        {{}, feature("TCONTROL_OFF"), 0, "15"},
        {{}, feature("TCC_OFF_CLAMP"), 0, "1"},
        {{}, feature("TCC_OFF_TAU"), 0, "0.109375"},
        // 0x05641E45: offset 5, T-control 30, no clamp, window 2^5 x 1.5 / 512 s.
        {{{0, 0x1A2, 0x05641E45}}, feature("TCC_OFF_TEMP"), 0, "5"},
        {{}, feature("TCONTROL_OFF"), 0, "30"},
        {{}, feature("TCC_OFF_CLAMP"), 0, "0"},
        {{}, feature("TCC_OFF_TAU"), 0, "0.093750"},
        // The thermal margin, signed 8.8.
        {{}, feature("THERMAL_MARGINING"), 0, "-1.000000"},
        {{{0, 0x1A1, 0x0180}}, feature("THERMAL_MARGINING"), 0, "1.500000"},
        // The package temperature of MCHBAR + 0x5978, bits 7:0.
        {{}, feature("CLIENT_MMIO_PKG_TEMP"), 0, "52"},
        // Reply 0xAB123456: bytes 2, 1 and 0.
        {{}, feature("ACOUSTIC_MITIGATION_RAMPUP"), 0, "18"},
        {{}, feature("ACOUSTIC_MITIGATION_RAMPDOWN"), 0, "52"},
        {{}, feature("ACOUSTIC_MITIGATION_PREWAKE"), 0, "86"},
    });
}

TEST_F(CpuReaderGetterTest, VoltageRegulatorValues) {
    expectCases({
        // Each rail's own VR address: IA 3, GT 1, SA 2, VCCIN 0; the slew code is bits 1:0.
        {{}, feature("IA_VR_SLEW_RATE"), 0, "Fast/4"},
        {{}, feature("GT_VR_SLEW_RATE"), 0, "Fast/8"},
        {{}, feature("SA_VR_SLEW_RATE"), 0, "Fast/16"},
        {{}, feature("VCCIN_SLEW_RATE"), 0, "Fast/2"},
        // Bits 15:0 of each rail's reply in 1/8192 V.
        {{}, feature("IA_VR_MAX_VOLT"), 0, "1.000000"},
        {{}, feature("GT_VR_MAX_VOLT"), 0, "0.750000"},
        {{}, feature("SA_VR_MAX_VOLT"), 0, "0.312500"},
        {{}, feature("VCCIN_VR_MAX_VOLT"), 0, "1.875000"},
        // MSR 0x603: offset bits 39:32 signed x 2^-11 x 100 (% of IccMax), slope bits 49:40 / 512.
        {{}, feature("VR_OFFSET"), 0, "-0.781% of IccMax"},
        {{}, feature("VR_SLOPE"), 0, "1.500000"},
        {{{0, 0x603, 0x0000010000000000}}, feature("VR_OFFSET"), 0, "0% of IccMax"},
        {{}, feature("VR_SLOPE"), 0, "0.001953"},
        {{{0, 0x603, 0x0003FF1900000000}}, feature("VR_OFFSET"), 0, "1.221% of IccMax"},
        {{}, feature("VR_SLOPE"), 0, "1.998047"},
    });
}

// The energy powers over whole seconds of the machine's clock: each reading one second after the
// one before. Package, core and graphics energy count 1/8192 J (MSR 0x606), and so do the firmware's
// system-agent and EDRAM counters; the platform counters count 1/8192 J too (the calibration).
TEST_F(CpuReaderGetterTest, PowersFromEnergyCounters) {
    const std::int64_t start = client.sim.clock->nowNs() + 1'000'000'000;
    struct Counters {
        std::uint64_t package, cores, graphics, platform, platformPeci, systemAgent, edram;
    };
    Counters counters{0x10000000, 0x20000000, 0x30000000, 0x40000000, 0x50000000, 0x60000000, 0x70000000};
    const auto add = [&](double packageW, double coresW, double graphicsW, double platformW, double peciW,
                         double saW, double edramW) {
        const auto counts = [](double watts) { return static_cast<std::uint64_t>(watts * 8192); };
        counters.package += counts(packageW);
        counters.cores += counts(coresW);
        counters.graphics += counts(graphicsW);
        counters.platform += counts(platformW);
        counters.platformPeci += counts(peciW);
        counters.systemAgent += counts(saW);
        counters.edram += counts(edramW);
    };
    // Features that share one reading are asked at one moment; the others 10 ms apart, so that each
    // reading is exactly one second after its previous one, mailbox waits included.
    const std::vector<std::vector<const char*>> slots = {{"PKG_IA_POWER", "REST_PKG_POWER"},
                                                         {"MSR_PSYS_POWER", "PSYS_EWMA_POWER"},
                                                         {"PECI_PSYS_POWER"},
                                                         {"SA_POWER"},
                                                         {"EDRAM_POWER"}};
    const auto round = [&](int second) {
        write(0, 0x611, counters.package);
        write(0, 0x639, counters.cores);
        write(0, 0x641, counters.graphics);
        write(0, 0x64D, counters.platform);
        write(0, kPsysPeciEnergy, counters.platformPeci);
        write(0, kSaEnergy, counters.systemAgent);
        write(0, kEdramEnergy, counters.edram);
        std::map<std::string, std::string> texts;
        for (std::size_t s = 0; s < slots.size(); ++s) {
            at(start, 1000 * second + 10 * static_cast<std::int64_t>(s));
            for (const char* name : slots[s]) {
                const auto [status, text] = ask(feature(name));
                EXPECT_EQ(status, 0) << name << " " << text;
                texts[name] = text;
            }
        }
        return texts;
    };
    // Two readings take the counters' baselines: a power of a counter that has not given a rate
    // reads "-", not 0.
    const std::map<std::string, std::string> baselines = {
        {"PKG_IA_POWER", "-"},    {"REST_PKG_POWER", "-"}, {"MSR_PSYS_POWER", "-"}, {"PSYS_EWMA_POWER", "-"},
        {"PECI_PSYS_POWER", "-"}, {"SA_POWER", "-"},       {"EDRAM_POWER", "-"},
    };
    EXPECT_EQ(round(0), baselines);
    EXPECT_EQ(round(1), baselines);
    add(20, 12.5, 3.25, 16, 30, 7.5, 1.25);
    const std::map<std::string, std::string> first = {
        {"PKG_IA_POWER", "12.500000"},   {"REST_PKG_POWER", "4.250000"},  // 20 - (12.5 + 3.25)
        {"MSR_PSYS_POWER", "16.000000"}, {"PSYS_EWMA_POWER", "16.000000"}, {"PECI_PSYS_POWER", "30.000000"},
        {"SA_POWER", "7.500000"},        {"EDRAM_POWER", "1.250000"},
    };
    EXPECT_EQ(round(2), first);
    // The platform average moves by one second over the 8 s window: 16 + (24 - 16) / 8.
    add(30, 20, 4, 24, 10, 2.5, 0.75);
    const std::map<std::string, std::string> second = {
        {"PKG_IA_POWER", "20.000000"},    {"REST_PKG_POWER", "6.000000"},   {"MSR_PSYS_POWER", "24.000000"},
        {"PSYS_EWMA_POWER", "17.000000"}, {"PECI_PSYS_POWER", "10.000000"}, {"SA_POWER", "2.500000"},
        {"EDRAM_POWER", "0.750000"},
    };
    EXPECT_EQ(round(3), second);
}

// The package powers of one reading, from their first intervals: graphics that start from a counter
// at rest (0) show in the first reading that holds them in the package, and cores whose first
// sample lies above the spike cap (PL2 81.25 W) show no value, nor does the rest of the package,
// until a sample under the cap is taken.
TEST_F(CpuReaderGetterTest, PackagePowersOfTheFirstIntervals) {
    const std::int64_t start = client.sim.clock->nowNs() + 1'000'000'000;
    std::uint64_t package = 0x10000000, cores = 0x20000000, graphics = 0;
    const char* const names[] = {"CPUPKG_POWER", "PKG_IA_POWER", "PKG_GT_POWER", "REST_PKG_POWER"};
    const auto round = [&](int second, double packageW, double coresW, double graphicsW) {
        const auto counts = [](double watts) { return static_cast<std::uint64_t>(watts * 8192); };
        package += counts(packageW);
        cores += counts(coresW);
        graphics += counts(graphicsW);
        write(0, 0x611, package);
        write(0, 0x639, cores);
        write(0, 0x641, graphics);
        at(start, 1000 * second);
        std::vector<std::string> texts;
        for (const char* name : names) {
            const auto [status, text] = ask(feature(name));
            EXPECT_EQ(status, 0) << name << " " << text;
            texts.push_back(text);
        }
        return texts;
    };
    using Texts = std::vector<std::string>;
    round(0, 0, 0, 0);
    EXPECT_EQ(round(1, 0, 0, 0), (Texts{"-", "-", "-", "-"}));
    EXPECT_EQ(round(2, 80, 90, 0), (Texts{"80.000000", "-", "0.000000", "-"}));
    EXPECT_EQ(round(3, 80, 70, 6), (Texts{"80.000000", "70.000000", "6.000000", "4.000000"}));
    // A later spike repeats the cores' last power.
    EXPECT_EQ(round(4, 80, 90, 6), (Texts{"80.000000", "70.000000", "6.000000", "4.000000"}));
}

// "Averaged Package Power" over a PL1 window under a second (a power workload's run window, field 8:
// 0.5 s in these units) takes no average: it reads "-", also after an average was taken (that one
// would stand for the whole run), never 0; a window again starts a new average at the power. A
// disabled PL2 (its field at 60 W) caps neither the cores nor the average.
TEST_F(CpuReaderGetterTest, AveragedPackagePowerOfAShortWindowAndADisabledPL2) {
    const std::int64_t start = client.sim.clock->nowNs() + 1'000'000'000;
    constexpr std::uint64_t kLongWindow = 0x00DC828A'00DD8208;   // PL2 81.25 W, PL1 65 W over 56 s
    constexpr std::uint64_t kRunWindow = 0x00DC828A'00118208;    // the same, PL1 over 0.5 s
    constexpr std::uint64_t kDisabledPl2 = 0x00DC01E0'00DD8208;  // PL2 disabled at 60 W, 56 s
    std::uint64_t package = 0x10000000, cores = 0x20000000;
    const char* const names[] = {"PKG_EWMA_POWER", "CPUPKG_POWER", "PKG_IA_POWER", "REST_PKG_POWER"};
    using Texts = std::vector<std::string>;
    struct Step {
        std::uint64_t limits;
        double packageW, coresW;
        Texts texts;
    };
    const Step steps[] = {
        {kRunWindow, 0, 0, {"-", "-", "-", "-"}},  // the counters' baseline
        {kRunWindow, 37, 30, {"-", "37.000000", "30.000000", "7.000000"}},
        {kLongWindow, 37, 30, {"37.000000", "37.000000", "30.000000", "7.000000"}},
        {kRunWindow, 54, 45, {"-", "54.000000", "45.000000", "9.000000"}},
        // Seconds of 87 W and 31 W against the 56 s window, over the disabled PL2's field.
        {kDisabledPl2, 87, 80, {"87.000000", "87.000000", "80.000000", "7.000000"}},
        {kDisabledPl2, 31, 25, {"86.000000", "31.000000", "25.000000", "6.000000"}},
    };
    write(0, 0x610, kRunWindow);
    write(0, 0x611, package);
    write(0, 0x639, cores);
    at(start, 0);
    for (const char* name : names) ask(feature(name));
    int second = 0;
    for (const Step& step : steps) {
        const auto counts = [](double watts) { return static_cast<std::uint64_t>(watts * 8192); };
        package += counts(step.packageW);
        cores += counts(step.coresW);
        write(0, 0x610, step.limits);
        write(0, 0x611, package);
        write(0, 0x639, cores);
        at(start, 1000 * ++second);
        Texts texts;
        for (const char* name : names) {
            const auto [status, text] = ask(feature(name));
            EXPECT_EQ(status, 0) << name << " " << text;
            texts.push_back(text);
        }
        EXPECT_EQ(texts, step.texts) << "second " << second;
    }
}

// The platform average without a psys window to average over (no psys limits, as the machines
// start, or a psys PL1 whose window field is one time unit) and the MMIO/PECI package average under
// a package PL1 window of 0.5 s (both windows mirror MSR 0x610 here): each reads "-", also after an
// average was taken, never 0; a window again starts a new average at the power.
TEST_F(CpuReaderGetterTest, AveragesWithoutAWindowReadNoValue) {
    const std::int64_t start = client.sim.clock->nowNs() + 1'000'000'000;
    constexpr std::uint64_t kLongWindow = 0x00DC828A'00DD8208;  // PL2 81.25 W, PL1 65 W over 56 s
    constexpr std::uint64_t kRunWindow = 0x00DC828A'00118208;   // the same, PL1 over 0.5 s
    constexpr std::uint64_t kNoPsys = 0;
    constexpr std::uint64_t kPsysOverEight = 0x000081E0'00188190;  // psys PL1 50 W over 8 s, PL2 60 W
    constexpr std::uint64_t kPsysOverOneUnit = 0x000081E0'00008190;
    std::uint64_t package = 0x10000000, platform = 0x40000000;
    using Texts = std::vector<std::string>;
    struct Step {
        std::uint64_t packageLimits, psysLimits;
        double packageW, platformW;
        Texts texts;  // EFF_EWMA_PECIMMIO, PSYS_EWMA_POWER, MSR_PSYS_POWER
    };
    const Step steps[] = {
        {kRunWindow, kNoPsys, 0, 0, {"-", "-", "-"}},  // the counters' baselines
        {kRunWindow, kNoPsys, 37, 20, {"-", "-", "20.000000"}},
        {kLongWindow, kPsysOverEight, 37, 20, {"37.000000", "20.000000", "20.000000"}},
        {kRunWindow, kPsysOverOneUnit, 54, 30, {"-", "-", "30.000000"}},
        {kRunWindow, kNoPsys, 54, 30, {"-", "-", "30.000000"}},
        {kLongWindow, kPsysOverEight, 40, 25, {"40.000000", "25.000000", "25.000000"}},
    };
    const auto round = [&](int second) {
        Texts texts;
        at(start, 1000 * second);
        texts.push_back(ask(feature("EFF_EWMA_PECIMMIO")).second);
        at(start, 1000 * second + 10);
        // The average first: asked alone, it takes the reading itself.
        for (const char* name : {"PSYS_EWMA_POWER", "MSR_PSYS_POWER"}) {
            const auto [status, text] = ask(feature(name));
            EXPECT_EQ(status, 0) << name << " " << text;
            texts.push_back(text);
        }
        return texts;
    };
    write(0, 0x610, kRunWindow);
    write(0, 0x65C, kNoPsys);
    write(0, 0x611, package);
    write(0, 0x64D, platform);
    round(0);
    int second = 0;
    for (const Step& step : steps) {
        const auto counts = [](double watts) { return static_cast<std::uint64_t>(watts * 8192); };
        package += counts(step.packageW);
        platform += counts(step.platformW);
        write(0, 0x610, step.packageLimits);
        write(0, 0x65C, step.psysLimits);
        write(0, 0x611, package);
        write(0, 0x64D, platform);
        EXPECT_EQ(round(++second), step.texts) << "second " << second;
    }
}

// Keys for every row of package 0, its eight cores and their two threads each, and the key of each
// row by its path ("UTIL", "1/UTIL", "1/0/UTIL").
json snapshotKeys(std::map<std::string, std::int64_t>& keyOf) {
    static const char* const packageRows[] = {"FREQ", "UFREQ", "UTIL", "IPC",   "C0",      "C1",
                                              "C6",   "PC2",   "PC6",  "TEMP",  "DTS",     "VOLT",
                                              "PWR",  "TSTAT", "TLOG", "NTLOG", "TMARGIN", "ALERT"};
    static const char* const coreRows[] = {"IPC", "FREQ", "UTIL",  "C0",   "C1",    "C6",   "TEMP",
                                           "DTS", "VOLT", "TSTAT", "TLOG", "NTLOG", "ALERT"};
    static const char* const threadRows[] = {"FREQ", "UTIL", "IPC"};
    std::int64_t next = 100;
    const auto add = [&](json& scope, const char* const* rows, std::size_t count, const std::string& path) {
        for (std::size_t i = 0; i < count; ++i) {
            scope[rows[i]] = {{"key", next}};
            keyOf[path + rows[i]] = next++;
        }
    };
    json package = json::object();
    add(package, packageRows, std::size(packageRows), "");
    for (int c = 0; c < 8; ++c) {
        json& core = package[std::to_string(c)];
        add(core, coreRows, std::size(coreRows), std::to_string(c) + "/");
        for (int t = 0; t < 2; ++t)
            add(core[std::to_string(t)], threadRows, std::size(threadRows),
                std::to_string(c) + "/" + std::to_string(t) + "/");
    }
    return {{"0", package}};
}

TEST_F(CpuReaderGetterTest, SnapshotClampsAndIpcRounding) {
    std::map<std::string, std::int64_t> keyOf;
    client.reader->SetUIDstoFeatures({{"UIDs", snapshotKeys(keyOf)}, {"Selection", json::array()}});
    std::string text;
    ASSERT_EQ(client.reader->GetValue(json(), text), 0);
    // Over one second: core 0's C6 counter and the package C2 counter run far beyond the time.
    client.sim.clock->advanceNs(1'000'000'000);
    write(0, 0x3FD, std::uint64_t{1} << 62);
    write(0, 0x60D, std::uint64_t{1} << 62);
    ASSERT_EQ(client.reader->GetValue(json(), text), 0);
    std::map<std::int64_t, std::string> byKey;
    for (const json& row : json::parse(text)) byKey[row["Key"].get<std::int64_t>()] = row["Value"];
    const std::pair<const char*, const char*> rows[] = {
        // 98.95 % shows as 100; 98.5 % as it is.
        {"0/UTIL", "100.00 %"},
        {"0/0/UTIL", "100.00 %"},
        {"0/1/UTIL", "100.00 %"},
        {"1/UTIL", "98.50 %"},
        {"1/0/UTIL", "98.50 %"},
        // Residencies above 100 % count as 100, also in the package's average over its cores.
        {"0/C6", "100.00 %"},
        {"C6", "12.50 %"},
        {"PC2", "100.00 %"},
        {"1/C6", "0.00 %"},
        // IPC with two decimals; an idle core's 0.
        {"0/IPC", "0.79"},
        {"2/IPC", "0.00"},
    };
    for (const auto& [path, value] : rows) EXPECT_EQ(byKey[keyOf.at(path)], value) << path;

    // A logical processor's IPC with one decimal, and 0 without one.
    EXPECT_EQ(ask(onCpu("CORE_IPC", "CPU0")), std::make_pair(0, std::string("0.8")));
    EXPECT_EQ(ask(onCpu("CORE_IPC", "CPU4")), std::make_pair(0, std::string("0")));
}

// A host bridge whose MCHBAR enable bit is clear: the limits' copy in the bar reads nothing, and its
// names say so, while the limits of the MSR read as ever.
TEST(DisabledMchBarTest, TheBarsLimitNamesAnswerInvalid) {
    json changes;
    changes["pci"]["0:0.0"]["config"]["0x48"] = "0xFED10000";
    ClientReader client(changes);
    ASSERT_EQ(client.reader->Init(), 0) << client.reader->initError();
    const auto ask = [&](const char* name) {
        std::string output = "untouched";
        const std::int32_t status = client.reader->GetValue({{"feature", name}}, output);
        return std::make_pair(status, output);
    };
    for (const char* name : {"MMIO_PKG_PL1_ENABLE_STATUS", "MMIO_PKG_PL1_POWER", "MMIO_PKG_PL1_TIME",
                             "MMIO_PKG_PL2_ENABLE_STATUS", "MMIO_PKG_PL2_POWER", "MMIO_PKG_PL2_TIME"})
        EXPECT_EQ(ask(name), std::make_pair(1, std::string("Invalid"))) << name;
    const auto [status, power] = ask("MSR_PKG_PL1_POWER");
    EXPECT_EQ(status, 0);
    EXPECT_GT(std::stod(power), 0.0) << power;
}

// A client on the two-package server: every processor's "Core IPC" comes from its own package's
// counters, and a processor no package has answers "-".
TEST(CoreIpcTest, EachPackageAnswersFromItsOwnCounters) {
    std::vector<double> load(64, 0.5);
    load[3] = 0.0;   // package 0
    load[40] = 0.0;  // package 1
    ClientReader client({{"load", load}}, "wendro");
    ASSERT_EQ(client.reader->Init(), 0) << client.reader->initError();
    client.sim.clock->advanceNs(1'000'000'000);
    const auto ask = [&](const std::string& group) {
        std::string output = "untouched";
        const std::int32_t status =
            client.reader->GetValue({{"feature", "CORE_IPC"}, {"groupName", group}}, output);
        return std::make_pair(status, output);
    };
    // Half busy beside a half-busy sibling: 1.5 x (0.4 + 0.6 x 0.5) / (1 + 0.6 x 0.5).
    for (const char* busy : {"CPU0", "CPU31", "CPU32", "CPU33", "CPU63"})
        EXPECT_EQ(ask(busy), std::make_pair(0, std::string("0.8"))) << busy;
    EXPECT_EQ(ask("CPU3"), std::make_pair(0, std::string("0"))) << "idle on package 0";
    EXPECT_EQ(ask("CPU40"), std::make_pair(0, std::string("0"))) << "idle on package 1";
    EXPECT_EQ(ask("CPU64"), std::make_pair(2025, std::string("-")));
}

// A host that holds the reader up between its accesses while the libraries measure the bus clock:
// before some answers of the millisecond clock 160 ms pass on the machine (the thread was
// preempted between a counter read and its clock read). The bus clock stays 100 MHz in every
// library, and the frequencies it scales read the ratios times 100.
TEST(BusClockOnABusyHostTest, HeldUpClockReadsLeaveTheBusClockAndItsFrequencies) {
    for (const std::size_t heldEvery : {2u, 3u, 5u}) {
        ClientReader client(clientMachine());
        const auto clock = client.sim.clock;
        std::size_t answers = 0;
        CpuUtilitySetClock({[clock, &answers, heldEvery](std::uint64_t* ms) {
                                if (answers++ % heldEvery == 1) clock->advanceNs(160'000'000);
                                *ms = static_cast<std::uint64_t>(clock->nowNs() / 1'000'000);
                                return HaldenStatus{1};
                            },
                            [clock](std::uint32_t ms) { clock->advanceNs(std::int64_t{ms} * 1'000'000); }});
        ASSERT_EQ(client.reader->Init(), 0) << client.reader->initError();
        const auto ask = [&](const char* name) {
            std::string output = "untouched";
            const std::int32_t status = client.reader->GetValue({{"feature", name}}, output);
            return std::make_pair(status, output);
        };
        EXPECT_EQ(ask("HFM"), std::make_pair(0, std::string("3000"))) << heldEvery;
        EXPECT_EQ(ask("LFM"), std::make_pair(0, std::string("800"))) << heldEvery;
        EXPECT_EQ(ask("PN_FREQ"), std::make_pair(0, std::string("1200"))) << heldEvery;
        char text[32];
        std::snprintf(text, sizeof(text), "%.1f", freq::State().baseClkFrequency);
        EXPECT_EQ(std::string(text), "100.0") << heldEvery;
        EXPECT_GT(answers, 4u) << "the clock was read";
    }
}

}  // namespace
}  // namespace vorn::api
