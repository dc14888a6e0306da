#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/DiscreteGpu.h"
#include "platform/machine/GraphicsLoad.h"
#include "platform/machine/HostLoad.h"
#include "platform/machine/Machine.h"
#include "platform/machine/MachineTestAccess.h"
#include "platform/machine/MemoryLoad.h"

using namespace vorn::platform;

namespace {

MachineProfile profileWith(const std::string& name,
                           const nlohmann::json& changes = nlohmann::json::object()) {
    auto doc = MachineProfile::load(name).raw();
    doc.merge_patch(changes);
    return MachineProfile::fromJson(doc, name);
}

struct Rig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000'000);
    std::unique_ptr<Machine> machine;
    explicit Rig(const std::string& name = "pellor-s", const nlohmann::json& changes = {{"load", 0.5}})
        : machine(std::make_unique<Machine>(profileWith(name, changes), clock)) {}
};

// A platform state folder of the test's own (the graphics load reports live there).
struct StateFolder {
    std::filesystem::path path;
    StateFolder() {
        char name[] = "/tmp/vorn-machine-XXXXXX";
        path = ::mkdtemp(name);
        ::setenv("QUORL_STATE_DIR", path.c_str(), 1);
    }
    ~StateFolder() {
        ::unsetenv("QUORL_STATE_DIR");
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    StateFolder(const StateFolder&) = delete;
    StateFolder& operator=(const StateFolder&) = delete;
};

std::uint32_t sig(const char* s) {
    std::uint32_t v = 0;
    std::memcpy(&v, s, 4);
    return v;
}

}  // namespace

TEST(MachineMsr, UndeclaredAndReadOnlyAccessesFault) {
    Rig rig;
    auto& m = *rig.machine;
    EXPECT_THROW(m.readMsr(0, 0x12345), MachineFault);
    EXPECT_THROW(m.writeMsr(0, 0x12345, 0), MachineFault);
    EXPECT_THROW(m.writeMsr(0, 0x606, 0x1), MachineFault);                    // read-only register
    EXPECT_NO_THROW(m.writeMsr(0, 0x606, m.readMsr(0, 0x606)));               // same value: accepted
    EXPECT_THROW(m.writeMsr(0, 0x610, 0xFF00000000000000ull), MachineFault);  // outside writable bits
    EXPECT_THROW(m.readMsr(m.logicalCpuCount(), 0x10), std::out_of_range);
    try {
        m.readMsr(0, 0x12345);
    } catch (const MachineFault& f) {
        EXPECT_EQ(f.kind(), MachineFault::Kind::GeneralProtection);
    }
}

TEST(MachineMsr, ScopesShareOrSeparateState) {
    Rig rig;
    auto& m = *rig.machine;
    // Thread scope: each logical CPU has its own.
    m.writeMsr(3, 0x774, 0x1234);
    EXPECT_EQ(m.readMsr(3, 0x774), 0x1234u);
    EXPECT_EQ(m.readMsr(2, 0x774), 0x80003208u);
    // Package scope: one value for every CPU of the package.
    m.writeMsr(5, 0x610, 0x00DC828A00DD8100ull);
    EXPECT_EQ(m.readMsr(0, 0x610), 0x00DC828A00DD8100ull);
    EXPECT_EQ(m.readMsr(15, 0x610), 0x00DC828A00DD8100ull);
    // Core scope: both threads of core 1 (CPUs 2 and 3) share it, core 0 does not.
    m.writeMsr(2, 0x19B, 0x10);
    EXPECT_EQ(m.readMsr(3, 0x19B), 0x10u);
    EXPECT_EQ(m.readMsr(0, 0x19B), 0x0u);
}

TEST(MachineMsr, InjectedFailuresAndLogBits) {
    Rig rig;
    auto& m = *rig.machine;
    auto& t = m.testAccess();
    t.failMsr(0x610, true);
    EXPECT_THROW(m.readMsr(0, 0x610), MachineFault);
    t.failMsr(0x610, false);
    EXPECT_NO_THROW(m.readMsr(0, 0x610));
    EXPECT_THROW(t.failMsr(0x9999, true), std::invalid_argument);

    // One direction alone faults; the record keeps the writes the machine took, in order.
    const std::uint64_t limits = m.readMsr(0, 0x610);
    t.recordMsrWrites(true);
    t.failMsrWrites(0x610, true);
    EXPECT_EQ(m.readMsr(0, 0x610), limits);
    EXPECT_THROW(m.writeMsr(0, 0x610, limits), MachineFault);
    t.failMsrWrites(0x610, false);
    t.failMsrReads(0x610, true);
    EXPECT_THROW(m.readMsr(0, 0x610), MachineFault);
    EXPECT_NO_THROW(m.writeMsr(2, 0x610, limits ^ 0x1));
    t.failMsrReads(0x610, false);
    EXPECT_EQ(m.readMsr(0, 0x610), limits ^ 0x1);
    m.writeMsr(3, 0x19A, 0x16);
    EXPECT_EQ(t.msrWrites(), (std::vector<MsrWrite>{{2, 0x610, limits ^ 0x1}, {3, 0x19A, 0x16}}));
    t.recordMsrWrites(true);
    EXPECT_TRUE(t.msrWrites().empty()) << "a new record starts empty";
    t.recordMsrWrites(false);
    m.writeMsr(0, 0x610, limits);
    EXPECT_TRUE(t.msrWrites().empty()) << "nothing is recorded while off";
    EXPECT_THROW(t.failMsrReads(0x9999, true), std::invalid_argument);

    // A thermal log bit stays set until software writes 0 to it.
    t.setMsrBits(4, 0x19C, 0x2);
    EXPECT_EQ(m.readMsr(4, 0x19C) & 0x2, 0x2u);
    EXPECT_EQ(m.readMsr(5, 0x19C) & 0x2, 0x2u);  // the same core
    EXPECT_EQ(m.readMsr(0, 0x19C) & 0x2, 0x0u);
    m.writeMsr(4, 0x19C, 0);
    EXPECT_EQ(m.readMsr(4, 0x19C) & 0x2, 0x0u);
    EXPECT_NE(m.readMsr(4, 0x19C) & (1u << 31), 0u);  // reading valid
    t.setMsrBits(0, 0x1B1, 0x2);
    EXPECT_EQ(m.readMsr(0, 0x1B1) & 0x2, 0x2u);
    m.writeMsr(0, 0x1B1, 0);
    EXPECT_EQ(m.readMsr(0, 0x1B1) & 0x2, 0x0u);
}

TEST(MachineCpuid, IdentityAndTopologyPerCpu) {
    Rig rig;
    auto& m = *rig.machine;
    const auto& p = m.profile();
    auto l0 = m.cpuid(0, 0, 0);
    char vendor[13] = {};
    std::memcpy(vendor, &l0.ebx, 4);
    std::memcpy(vendor + 4, &l0.edx, 4);
    std::memcpy(vendor + 8, &l0.ecx, 4);
    EXPECT_STREQ(vendor, "GenuineQuorl");
    EXPECT_GE(l0.eax, 0x1Fu);
    for (unsigned cpu = 0; cpu < m.logicalCpuCount(); ++cpu) {
        const auto l1 = m.cpuid(cpu, 1, 0);
        EXPECT_EQ(l1.eax, p.signature());
        EXPECT_EQ(l1.ebx >> 24, p.cpu(cpu).apicId & 0xFF) << cpu;
        EXPECT_EQ(m.cpuid(cpu, 0xB, 0).edx, p.cpu(cpu).apicId);
        EXPECT_EQ(m.cpuid(cpu, 0xB, 1).edx, p.cpu(cpu).apicId);
    }
    // Leaf 0xB levels: SMT (type 1), core (type 2), then the end (EBX 0).
    EXPECT_EQ((m.cpuid(0, 0xB, 0).ecx >> 8) & 0xFF, 1u);
    EXPECT_EQ(m.cpuid(0, 0xB, 0).ebx, 2u);
    EXPECT_EQ((m.cpuid(0, 0xB, 1).ecx >> 8) & 0xFF, 2u);
    EXPECT_EQ(m.cpuid(0, 0xB, 1).ebx, 16u);
    EXPECT_EQ(m.cpuid(0, 0xB, 2).ebx, 0u);
    // Leaf 4 ends with type 0; the caches before it name their level.
    EXPECT_EQ(m.cpuid(0, 4, 0).eax & 0x1F, 1u);
    EXPECT_EQ((m.cpuid(0, 4, 3).eax >> 5) & 7, 3u);
    EXPECT_EQ(m.cpuid(0, 4, 4).eax & 0x1F, 0u);
    EXPECT_EQ((m.cpuid(0, 4, 0).eax >> 26) + 1, 8u);
    // Brand string.
    std::string brand;
    for (std::uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
        auto r = m.cpuid(0, leaf, 0);
        for (auto v : {r.eax, r.ebx, r.ecx, r.edx}) {
            for (int i = 0; i < 4; ++i) {
                const char c = static_cast<char>(v >> (8 * i));
                if (c != 0) {
                    brand += c;
                }
            }
        }
    }
    EXPECT_EQ(brand, p.brand());
}

TEST(MachineCpuid, HybridLegacyAndHypervisorProfiles) {
    Rig hybrid("orvane-s");
    auto& h = *hybrid.machine;
    const auto& hp = h.profile();
    for (unsigned cpu = 0; cpu < h.logicalCpuCount(); ++cpu) {
        const auto type = hp.coreTypes()[hp.cpu(cpu).coreType].cpuidCoreType;
        EXPECT_EQ(h.cpuid(cpu, 0x1A, 0).eax >> 24, type) << cpu;
    }
    EXPECT_EQ(h.cpuid(0, 0x1A, 0).eax >> 24, 0x40u);
    EXPECT_EQ(h.cpuid(h.logicalCpuCount() - 1, 0x1A, 0).eax >> 24, 0x20u);
    EXPECT_NE(h.cpuid(0, 7, 0).edx & (1u << 15), 0u);

    Rig legacy("pellor-s-legacy");
    EXPECT_EQ(legacy.machine->cpuid(0, 0, 0).eax, 3u);
    EXPECT_EQ(legacy.machine->cpuid(0, 0xB, 0), CpuidRegisters{});

    Rig hv("pellor-s-hypervisor");
    EXPECT_NE(hv.machine->cpuid(0, 1, 0).ecx >> 31, 0u);
    Rig plain;
    EXPECT_EQ(plain.machine->cpuid(0, 1, 0).ecx >> 31, 0u);
}

TEST(MachinePci, ThreePathsSeeTheSameBytes) {
    Rig rig;
    auto& m = *rig.machine;
    const auto mcfg = m.firmwareTable(0x41435049, sig("MCFG"));
    ASSERT_TRUE(mcfg.has_value());
    std::uint64_t ecam = 0;
    std::memcpy(&ecam, mcfg->data() + 44, 8);
    struct Case {
        unsigned bus, dev, fn, off;
    };
    for (const Case c : {Case{0, 0, 0, 0}, Case{0, 0, 0, 0x48}, Case{0, 2, 0, 0}, Case{0, 31, 0, 8},
                         Case{0, 5, 0, 0}, Case{3, 0, 0, 0}}) {
        const std::uint32_t hal = m.readPciConfig(c.bus, c.dev, c.fn, c.off, 4);
        m.writePort(0xCF8, 4, 0x80000000u | (c.bus << 16) | (c.dev << 11) | (c.fn << 8) | c.off);
        const std::uint32_t port = m.readPort(0xCFC, 4);
        const std::uint64_t addr = ecam + (std::uint64_t{c.bus} << 20) + (c.dev << 15) + (c.fn << 12) + c.off;
        const auto mem = static_cast<std::uint32_t>(m.readPhysical(addr, 4));
        EXPECT_EQ(hal, port) << c.dev;
        EXPECT_EQ(hal, mem) << c.dev;
    }
    EXPECT_EQ(m.readPciConfig(0, 0, 0, 0, 4), 0xA7007A11u);
    EXPECT_EQ(m.readPciConfig(0, 5, 0, 0, 4), 0xFFFFFFFFu);  // absent
    EXPECT_EQ(m.readPciConfig(0, 0, 0, 2, 2), 0xA700u);      // any offset
    // Writes through one path show in the others; read-only bits stay.
    m.writePciConfig(0, 0, 0, 0xD4, 4, 0x11223344);
    m.writePort(0xCF8, 4, 0x800000D4u);
    EXPECT_EQ(m.readPort(0xCFC, 4), 0x11223344u);
    m.writePhysical(ecam + 0xD4, 4, 0x55667788);
    EXPECT_EQ(m.readPciConfig(0, 0, 0, 0xD4, 4), 0x55667788u);
    m.writePciConfig(0, 0, 0, 0, 4, 0);
    EXPECT_EQ(m.readPciConfig(0, 0, 0, 0, 4), 0xA7007A11u);
}

TEST(MachinePci, SidebandThroughTheHostBridge) {
    Rig rig;
    auto& m = *rig.machine;
    // Extended register first, then the message word: opcode 6 (read), port 4, register 0xD8.
    m.writePciConfig(0, 0, 0, 0xD8, 4, 0);
    m.writePciConfig(0, 0, 0, 0xD0, 4, (6u << 24) | (4u << 16) | (0xD8u << 8) | 0xF0);
    EXPECT_EQ(m.readPciConfig(0, 0, 0, 0xD4, 4), 0x00001A10u);
    m.writePciConfig(0, 0, 0, 0xD0, 4, (6u << 24) | (0x14u << 16) | (0x08u << 8) | 0xF0);
    EXPECT_EQ(m.readPciConfig(0, 0, 0, 0xD4, 4), 1u);
    // Opcode 7 writes 0xD4 to a declared register; one the profile does not declare drops it, so
    // writes to any number of registers hold no memory.
    const auto sideband = [&](unsigned opcode, unsigned port, unsigned reg) {
        m.writePciConfig(0, 0, 0, 0xD0, 4, (opcode << 24) | (port << 16) | (reg << 8) | 0xF0);
        return m.readPciConfig(0, 0, 0, 0xD4, 4);
    };
    m.writePciConfig(0, 0, 0, 0xD4, 4, 0x2B20);
    sideband(7, 4, 0xD8);
    m.writePciConfig(0, 0, 0, 0xD4, 4, 0);
    EXPECT_EQ(sideband(6, 4, 0xD8), 0x2B20u);
    m.writePciConfig(0, 0, 0, 0xD4, 4, 0x1234);
    sideband(7, 0x33, 0x44);
    EXPECT_EQ(sideband(6, 0x33, 0x44), 0xFFFFFFFFu) << "undeclared: the write was dropped";
}

TEST(MachineMemory, MmioAtBarAddressesAndFaults) {
    Rig rig;
    auto& m = *rig.machine;
    const std::uint64_t mchbar = m.readPciConfig(0, 0, 0, 0x48, 4) & ~0xFu;
    EXPECT_EQ(mchbar, 0xFED10000u);
    const auto t = m.readPhysical(mchbar + 0x5978, 4);
    EXPECT_GE(t, 20u);
    EXPECT_LE(t, 110u);
    EXPECT_EQ(m.readPhysical(mchbar + 0x59A0, 8), m.readMsr(0, 0x610));
    EXPECT_THROW(m.readPhysical(mchbar + 0x10, 4), MachineFault);     // undeclared register
    EXPECT_THROW(m.readPhysical(0x1'0000'0000ull, 4), MachineFault);  // nothing there
    EXPECT_FALSE(m.physicalBacked(mchbar + 0x10, 4));
    EXPECT_TRUE(m.physicalBacked(mchbar + 0x5978, 4));
    // Byte access inside a register and a register-width write.
    m.writePhysical(mchbar + 0x5994, 4, 0x1234);
    EXPECT_EQ(m.readPhysical(mchbar + 0x5994, 1), 0x34u);
    EXPECT_EQ(m.readPhysical(mchbar + 0x5994, 4), 0x1234u);
    // GTTMBAR of the integrated graphics.
    const std::uint64_t gtt =
        (m.readPciConfig(0, 2, 0, 0x10, 4) | (std::uint64_t{m.readPciConfig(0, 2, 0, 0x14, 4)} << 32)) &
        ~0xFull;
    EXPECT_NO_THROW(m.readPhysical(gtt + 0x138128, 4));
    // RAM reads zero until written, and an injected failing range faults.
    EXPECT_EQ(m.readPhysical(0x200000, 8), 0u);
    m.writePhysical(0x200000, 8, 0x0102030405060708ull);
    EXPECT_EQ(m.readPhysical(0x200004, 4), 0x01020304u);
    m.testAccess().failPhysical(0x200000, 0x1000, true);
    EXPECT_THROW(m.readPhysical(0x200000, 4), MachineFault);
    m.testAccess().failPhysical(0x200000, 0x1000, false);
    EXPECT_EQ(m.readPhysical(0x200000, 1), 0x08u);
}

TEST(MachineMemory, ChipsetRegionsAtTheirBars) {
    Rig rig;
    auto& m = *rig.machine;
    // PWRM behind the PMC's BAR at 0:31.2 offset 0x10.
    const std::uint64_t pwrm = m.readPciConfig(0, 31, 2, 0x10, 4) & ~0xFu;
    ASSERT_EQ(pwrm, 0xFE000000u);
    m.writePhysical(pwrm + 0x30C, 4, 1u << 5);
    EXPECT_EQ(m.readPhysical(pwrm + 0x30C, 4), 1u << 5);
    EXPECT_THROW(m.readPhysical(pwrm + 0x8, 4), MachineFault);
    // The chipset thermal device is absent in this profile: its BAR region is not mapped.
    EXPECT_EQ(m.readPciConfig(0, 20, 2, 0, 4), 0xFFFFFFFFu);
    EXPECT_THROW(m.readPhysical(0xFE200000, 4), MachineFault);
}

TEST(MachineMemory, NoGraphicsMeansNoGttmbar) {
    Rig rig("pellor-s-nogfx");
    auto& m = *rig.machine;
    EXPECT_EQ(m.readPciConfig(0, 2, 0, 0, 4), 0xFFFFFFFFu);
    EXPECT_THROW(m.readPhysical(0x6000000000ull + 0x138128, 4), MachineFault);
}

TEST(MachineAcpi, TablesAreValidAndInMemory) {
    Rig rig;
    auto& m = *rig.machine;
    for (const char* name : {"FACP", "MCFG"}) {
        auto t = m.firmwareTable(0x41435049, sig(name));
        ASSERT_TRUE(t.has_value()) << name;
        std::uint32_t len = 0;
        std::memcpy(&len, t->data() + 4, 4);
        EXPECT_EQ(len, t->size());
        std::uint8_t sum = 0;
        for (auto b : *t) {
            sum = static_cast<std::uint8_t>(sum + b);
        }
        EXPECT_EQ(sum, 0) << name;
    }
    EXPECT_FALSE(m.firmwareTable(0x41435049, sig("SDEV")).has_value());
    auto facp = *m.firmwareTable(0x41435049, sig("FACP"));
    std::uint32_t facs = 0, pmPort = 0;
    std::memcpy(&facs, facp.data() + 36, 4);
    std::memcpy(&pmPort, facp.data() + 76, 4);
    EXPECT_EQ(pmPort, 0x1808u);
    std::uint8_t head[8];
    m.readPhysicalBlock(facs, head, 8);
    EXPECT_EQ(std::memcmp(head, "FACS", 4), 0);
    EXPECT_EQ(head[4], 64);

    Rig sdev("pellor-s-sdev");
    EXPECT_TRUE(sdev.machine->firmwareTable(0x41435049, sig("SDEV")).has_value());
}

TEST(MachineTime, CountersFollowTheClockAndWrap) {
    Rig rig;
    auto& m = *rig.machine;
    const double tscHz = m.profile().pstates().baseRatio * m.profile().pstates().busMhz * 1e6;
    const auto tsc0 = m.readMsr(0, 0x10);
    const auto pm0 = m.readPort(0x1808, 4);
    rig.clock->advanceNs(1'000'000'000);
    const auto tsc1 = m.readMsr(0, 0x10);
    const auto pm1 = m.readPort(0x1808, 4);
    EXPECT_NEAR(static_cast<double>(tsc1 - tsc0), tscHz, 1.0);
    EXPECT_NEAR(static_cast<double>(pm1 - pm0), 3579545.0, 1.0);
    EXPECT_EQ(m.readTsc(3), tsc1);
    // The 32-bit PM timer wraps after 2^32 ticks (about 20 minutes).
    rig.clock->setNs(static_cast<std::int64_t>(4294967296.0 / 3579545.0 * 1e9) + 2'000'000);
    EXPECT_LT(m.readPort(0x1808, 4), 3579545u / 100);
    // A 32-bit energy counter wraps at 2^32 units.
    const auto e0 = m.readMsr(0, 0x611);
    EXPECT_LE(e0, 0xFFFFFFFFull);
    // A writable 48-bit counter takes a value and counts on from it, wrapping at 48 bits.
    m.writeMsr(0, 0x30A, 0xFFFFFFFFFFF0ull);
    rig.clock->advanceNs(1'000'000);
    EXPECT_LT(m.readMsr(0, 0x30A), 0xFFFFFFFFFFF0ull);
}

TEST(MachineTime, PmTimerWidthFollowsTheFadt) {
    Rig rig("pellor-s", {{"load", 0.5}, {"acpi", {{"FACP", {{"pm_timer_width", 24}}}}}});
    auto& m = *rig.machine;
    rig.clock->setNs(static_cast<std::int64_t>(16777216.0 / 3579545.0 * 1e9) +
                     1'000'000);  // just past 2^24 ticks
    EXPECT_LT(m.readPort(0x1808, 4), 3579545u / 100);
    const auto facp = *m.firmwareTable(0x41435049, sig("FACP"));
    std::uint32_t flags = 0;
    std::memcpy(&flags, facp.data() + 112, 4);
    EXPECT_EQ(flags & (1u << 8), 0u);
}

TEST(MachineTime, ActivityCountersAgreeWithTheLoad) {
    Rig rig;  // fixed load 0.5
    auto& m = *rig.machine;
    const double tscHz = m.profile().pstates().baseRatio * m.profile().pstates().busMhz * 1e6;
    const auto mperf0 = m.readMsr(2, 0xE7), aperf0 = m.readMsr(2, 0xE8), c6_0 = m.readMsr(2, 0x3FD);
    rig.clock->advanceNs(100'000'000);
    const auto mperf1 = m.readMsr(2, 0xE7), aperf1 = m.readMsr(2, 0xE8), c6_1 = m.readMsr(2, 0x3FD);
    EXPECT_NEAR(static_cast<double>(mperf1 - mperf0), 0.5 * tscHz * 0.1, tscHz * 1e-6);
    EXPECT_GT(aperf1 - aperf0, 0u);
    // Core idle share = (1 - 0.5)^2 for two threads at 0.5, C6 takes 60 % of it.
    EXPECT_NEAR(static_cast<double>(c6_1 - c6_0), 0.25 * 0.6 * tscHz * 0.1, tscHz * 1e-6);
}

// A core's hot spot follows its load within milliseconds, not a moment of kernel code: an idle
// core that runs a driver request for 50 us reads no hotter than its package, while a core that
// turns busy runs core_hotspot_c above it 100 ms later.
TEST(MachineTime, ACoresHotSpotFollowsItsLoadNotAMomentOfKernelCode) {
    Rig rig("pellor-s", {{"load", 0.0}});
    auto& m = *rig.machine;
    rig.clock->advanceNs(1'000'000'000);
    m.power();
    m.beginExecution(0);
    rig.clock->advanceNs(50'000);
    m.endExecution(0);
    rig.clock->advanceNs(1'000);
    const PowerSnapshot moment = m.power();
    EXPECT_LT(moment.sensorC - moment.packageC, 0.05) << "core 0 after 50 us of kernel code";
    const auto readout = [&](unsigned cpu) { return (m.readMsr(cpu, 0x19C) >> 16) & 0x7F; };
    EXPECT_EQ(readout(0), readout(2));
    m.testAccess().setBusy(std::vector<double>{1.0, 1.0});
    rig.clock->advanceNs(100'000'000);
    const PowerSnapshot busy = m.power();
    EXPECT_NEAR(busy.sensorC - busy.packageC, 3.0, 0.01) << "core 0 busy for 100 ms";
}

TEST(MachineTime, FeedbackTableFollowsTheLoadNotTheKernelCode) {
    // pellor-p: rows of 4 classes after an 8-byte head and the capability row; CPU 3 is a big
    // core, CPU 12 a small one. Each class offers 12 less than the one before it.
    const auto cell = [](unsigned cpu, unsigned cls, bool efficiency) {
        return 0x7F000000ull + 8 + 8 * (cpu + 1) + 2 * cls + (efficiency ? 1 : 0);
    };
    const struct {
        double load;
        unsigned bigPerformance1, smallEfficiency0;
    } cases[] = {{0.0, 243, 255}, {1.0, 116, 179}};
    for (const auto& c : cases) {
        Rig rig("pellor-p", {{"load", c.load}});
        auto& m = *rig.machine;
        // Driver requests run on both CPUs for the whole interval the table's next refresh covers.
        m.beginExecution(3);
        m.beginExecution(12);
        rig.clock->advanceNs(2'000'000);
        EXPECT_EQ(m.readPhysical(cell(3, 1, false), 1), c.bigPerformance1) << c.load;
        EXPECT_EQ(m.readPhysical(cell(12, 0, true), 1), c.smallEfficiency0) << c.load;
        m.endExecution(3);
        m.endExecution(12);
    }
}

TEST(MachineMailbox, PcodeBusyCompletionAndInjection) {
    Rig rig;
    auto& m = *rig.machine;
    const std::uint64_t mb = 0xFED10000;
    auto command = [&](std::uint32_t word) { m.writePhysical(mb + 0x5DA4, 4, 0x80000000u | word); };
    command(0x1E03);                                              // read the power units
    EXPECT_NE(m.readPhysical(mb + 0x5DA4, 4) & 0x80000000u, 0u);  // busy until the firmware answers
    rig.clock->advanceNs(100'000);
    const auto iface = m.readPhysical(mb + 0x5DA4, 4);
    EXPECT_EQ(iface & 0x80000000u, 0u);
    EXPECT_EQ(iface & 0xFF, 0u);
    EXPECT_EQ(m.readPhysical(mb + 0x5DA0, 4), 0x000A0E03u);
    // Unknown command: completion code 1.
    command(0x77);
    rig.clock->advanceNs(100'000);
    EXPECT_EQ(m.readPhysical(mb + 0x5DA4, 4) & 0xFF, 1u);
    // Injected: stuck busy, then a forced completion code.
    m.testAccess().mailboxStuck(MailboxKind::Pcode, true);
    command(0x1E03);
    rig.clock->advanceNs(10'000'000);
    EXPECT_NE(m.readPhysical(mb + 0x5DA4, 4) & 0x80000000u, 0u);
    m.testAccess().mailboxStuck(MailboxKind::Pcode, false);
    rig.clock->advanceNs(100'000);
    EXPECT_EQ(m.readPhysical(mb + 0x5DA4, 4) & 0x80000000u, 0u);
    m.testAccess().mailboxCompletion(MailboxKind::Pcode, 0x86);
    command(0x1E03);
    rig.clock->advanceNs(100'000);
    EXPECT_EQ(m.readPhysical(mb + 0x5DA4, 4) & 0xFF, 0x86u);
}

TEST(MachineMailbox, GraphicsAndOverclocking) {
    Rig rig;
    auto& m = *rig.machine;
    const std::uint64_t gtt = 0x6000000000ull;
    m.writePhysical(gtt + 0x138124, 4, 0x80000016u);
    rig.clock->advanceNs(100'000);
    EXPECT_EQ(m.readPhysical(gtt + 0x138124, 4) & 0x80000000u, 0u);
    EXPECT_EQ(m.readPhysical(gtt + 0x138128, 4), 0x6u) << "the RC6 class of idle graphics: 95 %";
    // Overclocking mailbox: high dword = busy | p2 << 16 | p1 << 8 | command; reply in the low dword.
    m.writeMsr(0, 0x150, (0x80000000ull | 0x16) << 32);
    const auto r = m.readMsr(0, 0x150);
    EXPECT_EQ(r >> 63, 0u);
    EXPECT_EQ(r & 0xFFFFFFFFu, 0x190u);
    m.writeMsr(0, 0x150, (0x80000000ull | 0x55) << 32);
    EXPECT_EQ((m.readMsr(0, 0x150) >> 32) & 0xFF, 1u);
}

TEST(MachineInjection, ThroughTheProfile) {
    Rig rig("pellor-s",
            {{"load", 0.5},
             {"msr",
              {{"0x1B1",
                {{"scope", "package"},
                 {"behaviour", "package_thermal_status"},
                 {"clear_on_zero", "0xAAA"},
                 {"reset", "0x2"}}},
               {"0x610", {{"scope", "package"}, {"fail", true}}}}},
             {"mailboxes", {{"pcode", {{"stuck", true}}}, {"overclocking", {{"completion", "0x7"}}}}}});
    auto& m = *rig.machine;
    EXPECT_EQ(m.readMsr(0, 0x1B1) & 0x2, 0x2u);
    m.writeMsr(0, 0x1B1, 0);
    EXPECT_EQ(m.readMsr(0, 0x1B1) & 0x2, 0x0u);
    EXPECT_THROW(m.readMsr(0, 0x610), MachineFault);
    m.writePhysical(0xFED10000 + 0x5DA4, 4, 0x80001E03u);
    rig.clock->advanceNs(50'000'000);
    EXPECT_NE(m.readPhysical(0xFED10000 + 0x5DA4, 4) & 0x80000000u, 0u);
    m.writeMsr(0, 0x150, (0x80000000ull | 0x16) << 32);
    EXPECT_EQ((m.readMsr(0, 0x150) >> 32) & 0xFF, 7u);
}

// A clock that moves 20 µs each time it is read: every integration outlasts the catch-up bound.
class SlowPassClock final : public MachineClock {
  public:
    std::int64_t nowNs() const override {
        ++reads;
        return now_ += 20'000;
    }
    mutable int reads = 0;

  private:
    mutable std::int64_t now_ = 1'000'000'000;
};

// Where one pass of the model takes longer than the bound, further passes would each leave the
// same gap: a register read integrates once, then answers.
TEST(MachineMsr, AReadIntegratesOnceWhenAPassOutlastsTheCatchUpBound) {
    auto clock = std::make_shared<SlowPassClock>();
    Machine m(profileWith("pellor-s", {{"load", 0.5}}), clock);
    const auto before = m.readMsr(0, 0xE7);  // MPERF
    clock->reads = 0;
    const auto after = m.readMsr(0, 0xE7);
    EXPECT_EQ(clock->reads, 3);  // the gap, one pass, the gap left
    EXPECT_GT(after, before);
}

// A block copy of registers is one access to the model: it integrates once for the whole block, as
// for one register read, not once per byte.
TEST(MachineMemory, ABlockCopyIntegratesOnceForAllItsBytes) {
    auto clock = std::make_shared<SlowPassClock>();
    Machine m(profileWith("pellor-s", {{"load", 0.5}}), clock);
    const std::uint64_t temperature = 0xFED10000 + 0x5978;  // a register the model answers
    m.readPhysical(temperature, 4);
    clock->reads = 0;
    m.readPhysical(temperature, 4);
    const int oneAccess = clock->reads;
    clock->reads = 0;
    std::uint8_t bytes[4] = {};
    m.readPhysicalBlock(temperature, bytes, sizeof bytes);
    EXPECT_EQ(clock->reads, oneAccess);
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, 4);
    EXPECT_EQ(value, m.readPhysical(temperature, 4)) << "the block holds the register's value";
}

// While the model is held, counters answer as of one moment, the time-stamp counter too; released,
// they count on, the held time included, and the time-stamp counter follows the clock again.
TEST(MachineTime, AHeldModelAnswersAsOfOneMomentAndCountsOnWhenReleased) {
    Rig rig;  // fixed load 0.5
    auto& m = *rig.machine;
    const double tscHz = m.profile().pstates().baseRatio * m.profile().pstates().busMhz * 1e6;
    const auto mperf0 = m.readMsr(2, 0xE7);
    rig.clock->advanceNs(100'000'000);
    m.holdModel();
    m.holdModel();  // holds nest
    const auto mperf1 = m.readMsr(2, 0xE7), aperf1 = m.readMsr(2, 0xE8), tsc1 = m.readMsr(2, 0x10);
    EXPECT_NEAR(static_cast<double>(mperf1 - mperf0), 0.5 * tscHz * 0.1, tscHz * 1e-6)
        << "the first access brings the model up to date";
    rig.clock->advanceNs(100'000'000);
    EXPECT_EQ(m.readMsr(2, 0xE7), mperf1);
    EXPECT_EQ(m.readMsr(2, 0xE8), aperf1);
    EXPECT_EQ(m.readMsr(2, 0x10), tsc1) << "the time stamp, too, answers as of the held moment";
    EXPECT_EQ(m.readMsr(5, 0x10), tsc1) << "on every processor";
    m.releaseModel();
    EXPECT_EQ(m.readMsr(2, 0xE7), mperf1) << "one hold is still open";
    m.releaseModel();
    EXPECT_NEAR(static_cast<double>(m.readMsr(2, 0x10) - tsc1), tscHz * 0.1, 1.0)
        << "the clock's time stamp again";
    const auto mperf2 = m.readMsr(2, 0xE7);
    EXPECT_NEAR(static_cast<double>(mperf2 - mperf1), 0.5 * tscHz * 0.1, tscHz * 1e-6);
    EXPECT_GT(m.readMsr(2, 0xE8), aperf1);
    m.releaseModel();  // an unbalanced release changes nothing
    rig.clock->advanceNs(100'000'000);
    EXPECT_NEAR(static_cast<double>(m.readMsr(2, 0xE7) - mperf2), 0.5 * tscHz * 0.1, tscHz * 1e-6);
}

// A burst is its own thread's: held up on a busy host, it leaves a lone time-stamp or PM timer read
// of another thread, which that thread times by its own clock, at the present.
TEST(MachineTime, AnotherThreadsBurstLeavesItsTimerReadsAtThePresent) {
    Rig rig;
    auto& m = *rig.machine;
    const double tscHz = m.profile().pstates().baseRatio * m.profile().pstates().busMhz * 1e6;
    constexpr std::uint16_t kPmTimer = 0x1808;
    rig.clock->advanceNs(100'000'000);
    m.holdModel();
    const auto held = m.readMsr(2, 0x10);
    const auto heldTicks = m.readPort(kPmTimer, 4);
    rig.clock->advanceNs(80'000'000);  // the burst's thread is held up
    std::uint64_t other = 0;
    std::uint32_t otherTicks = 0;
    std::thread([&] {
        other = m.readMsr(5, 0x10);
        otherTicks = m.readPort(kPmTimer, 4);
    }).join();
    EXPECT_NEAR(static_cast<double>(other - held), tscHz * 0.08, 1.0) << "the other thread's read: now";
    EXPECT_NEAR(static_cast<double>(otherTicks - heldTicks), 0.08 * 3579545, 1.0);
    EXPECT_EQ(m.readMsr(2, 0x10), held) << "the burst's own reads: its moment";
    EXPECT_EQ(m.readPort(kPmTimer, 4), heldTicks);
    m.releaseModel();
    EXPECT_NEAR(static_cast<double>(m.readMsr(2, 0x10) - held), tscHz * 0.08, 1.0);
}

// A frequency measurement in one hold: counter cleared and timer read, a stall, counter and timer
// read again. However long the host takes between the accesses, the ticks and the count cover
// the same interval, busy all along, so the count over the ticks is the CPU's clock.
TEST(MachineTime, AStallInsideAHoldIsTimedByTheTimerAndCountedBusy) {
    Rig rig;  // fixed load 0.5
    auto& m = *rig.machine;
    constexpr unsigned kCpu = 2;
    constexpr std::uint16_t kPmTimer = 0x1808;
    constexpr std::int64_t kHostDelayNs = 40'000;
    m.writeMsr(kCpu, 0x186, (1u << 22) | 0x3C);  // the counter at 0xC1 counts unhalted cycles
    rig.clock->advanceNs(100'000'000);
    const double mhz =
        static_cast<double>((m.readMsr(kCpu, 0x198) >> 8) & 0xFF) * m.profile().pstates().busMhz;
    m.holdModel();
    m.writeMsr(kCpu, 0xC1, 0);
    rig.clock->advanceNs(kHostDelayNs);
    const std::uint32_t start = m.readPort(kPmTimer, 4);
    rig.clock->advanceNs(kHostDelayNs);
    m.beginExecution(kCpu);
    rig.clock->advanceNs(750'000);
    m.advanceHold();
    rig.clock->advanceNs(kHostDelayNs);
    m.endExecution(kCpu);
    rig.clock->advanceNs(kHostDelayNs);
    const auto count = static_cast<double>(m.readMsr(kCpu, 0xC1));
    rig.clock->advanceNs(kHostDelayNs);
    const std::uint32_t ticks = m.readPort(kPmTimer, 4) - start;
    m.releaseModel();
    // From the hold's first access to the stall's end: the two delays before the stall and the stall.
    EXPECT_NEAR(ticks, 830e-6 * 3579545, 1.0);
    EXPECT_NEAR(count / ticks * 3579545 / 1e6, mhz, mhz * 1e-3)
        << count << " cycles in " << ticks << " ticks";
    // Released, the timer follows the clock again.
    EXPECT_NEAR(static_cast<double>(m.readPort(kPmTimer, 4) - start), 950e-6 * 3579545, 1.0);
}

TEST(MachineProfiles, EveryShippedProfileBuildsAMachine) {
    for (const auto& entry : std::filesystem::directory_iterator(MachineProfile::profilesDirectory())) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        const auto profile = MachineProfile::fromFile(entry.path());
        Machine m(profile, std::make_shared<ManualClock>(0));
        EXPECT_NO_THROW(m.readMsr(0, 0x10)) << entry.path();
        EXPECT_EQ(m.readPciConfig(0, 0, 0, 0, 2), profile.pciDevice(0, 0, 0)->vendorId) << entry.path();
        const auto l1 = m.cpuid(m.logicalCpuCount() - 1, 1, 0);
        EXPECT_EQ(l1.ebx >> 24, profile.cpu(m.logicalCpuCount() - 1).apicId & 0xFF) << entry.path();
    }
}

// ---------------------------------------------------------------- graphics load

namespace {

constexpr std::int64_t kMs = 1'000'000;

struct GraphicsRig {
    StateFolder state;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000 * kMs);
    GraphicsClock now = [c = clock] { return c->nowNs(); };
};

}  // namespace

// Busy while any work is outstanding (nested), the share over the interval since the last refresh.
TEST(GraphicsLoad, BusyTimeAndShareFollowTheWorkInFlight) {
    GraphicsRig rig;
    GraphicsLoadReporter reporter(rig.state.path, rig.now);
    GraphicsLoad load(rig.state.path, rig.now);
    const auto gpu = graphics_engine::kIntegrated, card = graphics_engine::discrete(3, 0, 0);
    EXPECT_EQ(load.share(gpu), 0.0);
    reporter.begin(gpu);
    reporter.begin(gpu);  // a second launch queued behind the first
    rig.clock->advanceNs(30 * kMs);
    reporter.end(gpu);
    rig.clock->advanceNs(30 * kMs);
    EXPECT_EQ(load.busyNs(gpu), 60 * kMs) << "busy until the last launch ends";
    EXPECT_EQ(GraphicsLoad(rig.state.path, rig.now).share(gpu), 1.0) << "a first answer: work in flight";
    EXPECT_EQ(load.share(gpu), 1.0);
    reporter.end(gpu);
    rig.clock->advanceNs(20 * kMs);
    EXPECT_EQ(load.share(gpu), 1.0) << "kept until the next refresh is due";
    rig.clock->advanceNs(80 * kMs);
    EXPECT_EQ(load.share(gpu), 0.0);
    reporter.begin(gpu);
    rig.clock->advanceNs(25 * kMs);
    reporter.end(gpu);
    rig.clock->advanceNs(75 * kMs);
    EXPECT_DOUBLE_EQ(load.share(gpu), 0.25);
    EXPECT_EQ(load.busyNs(gpu), 85 * kMs);
    EXPECT_EQ(load.busyNs(card), 0) << "another engine's work is its own";
    EXPECT_EQ(GraphicsLoad(rig.state.path, rig.now).share(gpu), 0.0) << "a first answer: none in flight";
    reporter.end(gpu);  // an end without work changes nothing
    EXPECT_EQ(load.busyNs(gpu), 85 * kMs);
}

// A reporter that goes without ending its work (its process killed, as workloads end) counts up to
// its last sign of life; its slot is taken by the next reporter and the time so far is kept. A
// reader that saw the work run on past that sign never takes back what it has counted.
TEST(GraphicsLoad, AReporterThatEndsCountsUpToItsLastSignOfLife) {
    GraphicsRig rig;
    GraphicsLoad load(rig.state.path, rig.now);
    const auto card = graphics_engine::discrete(3, 0, 0);
    {
        GraphicsLoadReporter killed(rig.state.path, rig.now);
        killed.begin(card);
        rig.clock->advanceNs(40 * kMs);
        killed.heartbeat();
        rig.clock->advanceNs(10 * kMs);
        EXPECT_EQ(load.busyNs(card), 50 * kMs) << "a live reporter's work runs up to now";
    }
    rig.clock->advanceNs(500 * kMs);
    EXPECT_EQ(GraphicsLoad(rig.state.path, rig.now).busyNs(card), 40 * kMs);
    EXPECT_EQ(load.busyNs(card), 50 * kMs) << "never back";
    std::vector<std::unique_ptr<GraphicsLoadReporter>> next;
    for (int i = 0; i < 70; ++i) {  // more than there are slots: the ended one is taken again
        next.push_back(std::make_unique<GraphicsLoadReporter>(rig.state.path, rig.now));
        next.back()->begin(card);
    }
    rig.clock->advanceNs(10 * kMs);
    EXPECT_EQ(GraphicsLoad(rig.state.path, rig.now).busyNs(card), 40 * kMs + 64 * 10 * kMs)
        << "64 slots; the rest report nothing";
    EXPECT_EQ(load.busyNs(card), 50 * kMs + 64 * 10 * kMs);
}

// The integrated graphics at rest and while a program reports work on them: the clock rises from
// its lowest (550 MHz) to its highest (1750 MHz), RC6 falls from 95 % to 25 %, the graphics power
// rises from 0 to graphics_w (6 W, part of the package's), the engine warms but never above the
// package; after the work all return. A graphics frequency limit holds the clock and the power.
TEST(MachineGraphics, TheGraphicsFollowTheReportedLoad) {
    StateFolder state;
    Rig rig("pellor-s", {{"load", 0.0}});
    auto& m = *rig.machine;
    const std::uint64_t mchbar = 0xFED10000ull, gtt = 0x6000000000ull;
    const int tjMax = static_cast<int>((m.readMsr(0, 0x1A2) >> 16) & 0xFF);
    GraphicsLoadReporter reporter(state.path, [c = rig.clock] { return c->nowNs(); });
    const auto mhz = [&] { return ((m.readPhysical(mchbar + 0x5948, 4) >> 20) & 0x1FF) * 100.0 / 6.0; };
    const auto rc6 = [&] {
        m.writePhysical(gtt + 0x138124, 4, 0x80000016u);
        rig.clock->advanceNs(100'000);
        return m.readPhysical(gtt + 0x138128, 4);
    };
    const double unit = std::ldexp(1.0, -static_cast<int>((m.readMsr(0, 0x606) >> 8) & 0x1F));
    struct Watts {
        double graphics, package;
    };
    const auto watts = [&](double seconds) {  // over the next interval, from the energy counters
        const auto g0 = m.readMsr(0, 0x641), p0 = m.readMsr(0, 0x611);
        for (int i = 0; i < static_cast<int>(seconds * 20); ++i) {
            rig.clock->advanceNs(50 * kMs);
            m.power();
        }
        return Watts{static_cast<double>((m.readMsr(0, 0x641) - g0) & 0xFFFFFFFFu) * unit / seconds,
                     static_cast<double>((m.readMsr(0, 0x611) - p0) & 0xFFFFFFFFu) * unit / seconds};
    };
    const auto graphicsC = [&] {
        return tjMax - static_cast<int>((m.readPhysical(mchbar + 0x59C0, 4) >> 16) & 0x7F);
    };
    const auto packageC = [&] { return tjMax - static_cast<int>((m.readMsr(0, 0x1B1) >> 16) & 0x7F); };

    const Watts rest = watts(10);
    EXPECT_NEAR(mhz(), 550, 17);
    EXPECT_EQ(rc6(), 6u) << "95 %";
    EXPECT_NEAR(rest.graphics, 0.0, 0.01);
    const int restC = graphicsC();

    reporter.begin(graphics_engine::kIntegrated);
    const Watts busy = watts(20);
    EXPECT_NEAR(mhz(), 1750, 17);
    EXPECT_EQ(rc6(), 96u) << "25 %";
    EXPECT_NEAR(busy.graphics, 6.0, 0.1);
    EXPECT_NEAR(busy.package - rest.package, 6.0, 0.5) << "the graphics power is the package's";
    EXPECT_GE(graphicsC(), restC + 3) << "the engine warms with its load";
    EXPECT_LE(graphicsC(), packageC()) << "never above the package";

    // A limit of 1100 MHz (22 x 50 MHz) holds the clock, and the power with it.
    m.writePhysical(mchbar + 0x5994, 2, 22);
    const Watts held = watts(2);
    EXPECT_NEAR(mhz(), 1100, 17);
    EXPECT_NEAR(held.graphics, 6.0 * 1100 / 1750, 0.2);
    m.writePhysical(mchbar + 0x5994, 2, 0xFF);
    EXPECT_NEAR(mhz(), 1750, 17) << "255: no limit";

    reporter.end(graphics_engine::kIntegrated);
    const Watts after = watts(20);
    EXPECT_NEAR(mhz(), 550, 17);
    EXPECT_EQ(rc6(), 6u);
    EXPECT_EQ(after.graphics, 0.0);
    EXPECT_LE(graphicsC(), restC + 1);

    // A program killed with work in flight: its load ends at its last sign of life.
    auto killed = std::make_unique<GraphicsLoadReporter>(state.path, [c = rig.clock] { return c->nowNs(); });
    killed->begin(graphics_engine::kIntegrated);
    EXPECT_NEAR(watts(2).graphics, 6.0, 0.1);
    killed->heartbeat();
    killed.reset();
    watts(1);
    EXPECT_EQ(watts(5).graphics, 0.0);
    EXPECT_NEAR(mhz(), 550, 17);
}

// The RC6 class is the one of residency nearest the graphics' idle time.
TEST(MachineGraphics, Rc6ClassesOfTheGraphicsLoad) {
    StateFolder state;
    Rig rig("pellor-s", {{"load", 0.0}});
    auto& m = *rig.machine;
    const std::uint64_t gtt = 0x6000000000ull;
    const std::pair<double, std::uint32_t> cases[] = {{0.0, 6},   {0.09, 13}, {0.2, 32}, {0.3, 42},
                                                      {0.45, 64}, {0.6, 64},  {0.7, 96}, {1.0, 96}};
    for (const auto& [share, code] : cases) {
        m.testAccess().setGraphicsBusy(share);
        m.writePhysical(gtt + 0x138124, 4, 0x80000016u);
        rig.clock->advanceNs(100'000);
        EXPECT_EQ(m.readPhysical(gtt + 0x138128, 4), code) << share;
    }
}

// A discrete GPU asks its idle power (a tenth of its demand unless given) and, with the busy share
// reported for its PCI location, up to its demand: power, clock, temperature and energy follow,
// held to its limits; another card and the integrated graphics' work are not its own.
TEST(MachineGraphics, ADiscreteGpuFollowsTheWorkReportedForIt) {
    GraphicsRig rig;
    DiscreteGpus gpus(MachineProfile::load("pellor-s"), rig.clock, rig.state.path);
    GraphicsLoadReporter reporter(rig.state.path, rig.now);
    ASSERT_EQ(gpus.devices().size(), 3u);
    ASSERT_EQ(gpus.devices()[0].key, "3:0.0");  // demand 60 W, 300-2400 MHz, 30 degrees + 0.35 per watt
    const auto card = graphics_engine::discrete(3, 0, 0);
    const auto settle = [&](std::int64_t ms) {  // the share is refreshed at most every 50 ms
        for (std::int64_t t = 0; t < ms; t += 50) {
            rig.clock->advanceNs(50 * kMs);
            gpus.reading(0);
        }
    };
    settle(100);
    DiscreteGpuReading r = gpus.reading(0);
    EXPECT_DOUBLE_EQ(r.powerW, 6.0);
    EXPECT_DOUBLE_EQ(r.gpuMhz, 300.0);
    EXPECT_DOUBLE_EQ(r.gpuC, 30.0 + 0.35 * 6.0);
    double energy = r.energyJ;
    settle(1000);
    EXPECT_NEAR(gpus.reading(0).energyJ - energy, 6.0, 1e-6);

    reporter.begin(graphics_engine::kIntegrated);
    settle(100);
    EXPECT_DOUBLE_EQ(gpus.reading(0).powerW, 6.0) << "the integrated graphics' work";
    reporter.end(graphics_engine::kIntegrated);

    reporter.begin(card);
    settle(100);
    r = gpus.reading(0);
    EXPECT_DOUBLE_EQ(r.powerW, 60.0);
    EXPECT_DOUBLE_EQ(r.gpuMhz, 2400.0);
    // The card warms towards 30 + 0.35 x 60 degrees with its time constant of 8 s.
    EXPECT_NEAR(r.gpuC, 30.0 + 0.35 * (60.0 - 54.0 * std::exp(-0.1 / 8.0)), 0.01);
    EXPECT_FALSE(r.pl1Clipping);
    EXPECT_DOUBLE_EQ(gpus.reading(1).powerW, 2.0) << "the card on bus 4 stays idle";
    energy = r.energyJ;
    settle(1000);
    EXPECT_NEAR(gpus.reading(0).energyJ - energy, 60.0, 1e-6);

    DiscreteGpuLimits limits = gpus.limits(0);
    limits.pl1Mw = 25000;
    gpus.setLimits(0, limits);
    r = gpus.reading(0);
    EXPECT_DOUBLE_EQ(r.powerW, 25.0);
    EXPECT_TRUE(r.pl1Clipping);
    EXPECT_NEAR(r.gpuMhz, 300.0 + 2100.0 * 19.0 / 54.0, 1e-9);
    energy = r.energyJ;
    settle(1000);
    EXPECT_NEAR(gpus.reading(0).energyJ - energy, 25.0, 1e-6);

    reporter.end(card);
    settle(100);
    r = gpus.reading(0);
    EXPECT_DOUBLE_EQ(r.powerW, 6.0);
    EXPECT_FALSE(r.pl1Clipping);
    energy = r.energyJ;
    settle(1000);
    EXPECT_NEAR(gpus.reading(0).energyJ - energy, 6.0, 1e-6);
}

// A live machine follows the host's CPUs: each one's busy share over the interval between two reads
// of the kernel's counters (user, nice, system, irq, softirq and steal busy; idle and iowait not),
// the summary line left out.
TEST(HostLoad, EachCpuIsBusyForItsShareOfTheTicksBetweenTwoReads) {
    StateFolder folder;
    const auto stat = folder.path / "stat";
    const auto write = [&stat](const char* text) { std::ofstream(stat) << text; };
    write(
        "cpu  50 0 50 900 0 0 0 0 0 0\n"
        "cpu0 10 0 10 100 0 0 0 0 0 0\n"
        "cpu1 40 0 40 800 0 0 0 0 0 0\n"
        "intr 12345\n");
    HostLoad load(stat.string());
    EXPECT_EQ(load.cpuCount(), 2u);
    // cpu0: 75 busy ticks (user, system, irq, softirq, steal) of 100; cpu1: 10 of 100, its 40
    // iowait ticks idle.
    write(
        "cpu  150 0 100 1000 40 0 0 0 0 0\n"
        "cpu0 50 0 20 125 0 10 10 5 0 0\n"
        "cpu1 45 5 40 850 40 0 0 0 0 0\n");
    auto shares = load.shares(0);
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_DOUBLE_EQ(shares[0], 0.75);
    EXPECT_DOUBLE_EQ(shares[1], 0.10);
    // Within the minimum interval the shares are kept; a CPU whose ticks did not move keeps its share.
    write(
        "cpu0 150 0 20 125 0 10 10 5 0 0\n"
        "cpu1 45 5 40 850 40 0 0 0 0 0\n");
    EXPECT_EQ(load.shares(60'000'000'000), shares);
    shares = load.shares(0);
    EXPECT_DOUBLE_EQ(shares[0], 1.0);
    EXPECT_DOUBLE_EQ(shares[1], 0.10);
    // A host whose CPU count changed starts over from that read.
    write("cpu0 150 0 20 125 0 10 10 5 0 0\n");
    EXPECT_EQ(load.shares(0), std::vector<double>{0.0});
}

namespace {

std::vector<MemoryStream> sortedStreams(std::vector<MemoryStream> streams) {
    std::sort(streams.begin(), streams.end(), [](const MemoryStream& a, const MemoryStream& b) {
        return a.cpu != b.cpu ? a.cpu < b.cpu : a.kind < b.kind;
    });
    return streams;
}

std::size_t filesIn(const std::filesystem::path& folder) {
    std::error_code ec;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

// A file of the streams' folder that the test holds under its lock, as a live reporter would.
struct HeldFile {
    int fd = -1;
    HeldFile(const std::filesystem::path& path, const std::string& text) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::flock(fd, LOCK_EX);
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    ~HeldFile() { ::close(fd); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
};

}  // namespace

// A memory worker's stream counts from its report until its reporter goes; a reading stays as it
// is for its minimum interval on the clock.
TEST(MemoryLoad, AStreamCountsWhileItsReporterLives) {
    StateFolder folder;
    auto clock = std::make_shared<ManualClock>(1'000'000'000);
    MemoryLoad load(folder.path, [&clock] { return clock->nowNs(); });
    EXPECT_TRUE(load.streams().empty()) << "no folder yet";
    auto reader =
        std::make_unique<MemoryStreamReporter>(folder.path, MemoryStream{3, MemoryStreamKind::Read});
    EXPECT_TRUE(reader->reporting());
    EXPECT_TRUE(load.streams().empty()) << "within the interval the last reading holds";
    clock->advanceNs(100'000'000);
    EXPECT_EQ(load.streams(), (std::vector<MemoryStream>{{3, MemoryStreamKind::Read}}));
    {
        MemoryStreamReporter writer(folder.path, {5, MemoryStreamKind::Write});
        MemoryStreamReporter copy(folder.path, {5, memoryStreamKindOf(3)});
        clock->advanceNs(100'000'000);
        EXPECT_EQ(sortedStreams(load.streams()), (std::vector<MemoryStream>{{3, MemoryStreamKind::Read},
                                                                            {5, MemoryStreamKind::Write},
                                                                            {5, MemoryStreamKind::Copy}}));
    }
    clock->advanceNs(100'000'000);
    EXPECT_EQ(load.streams(), (std::vector<MemoryStream>{{3, MemoryStreamKind::Read}}));
    reader.reset();
    clock->advanceNs(100'000'000);
    EXPECT_TRUE(load.streams().empty());
    EXPECT_EQ(filesIn(folder.path / "memory-load"), 0u) << "a reporter takes its file with it";
    EXPECT_EQ(memoryStreamKindOf(0), MemoryStreamKind::Copy) << "any kind but read and write copies";
}

// Workers end by being killed: the stream of a killed reporter, and the files a reporter killed
// while it wrote them leaves behind, count nothing from the next reading on and are removed.
TEST(MemoryLoad, AKilledReportersStreamEndsWithItAndItsFilesGo) {
    StateFolder folder;
    auto clock = std::make_shared<ManualClock>(1'000'000'000);
    MemoryLoad load(folder.path, [&clock] { return clock->nowNs(); });
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MemoryStreamReporter stream(folder.path, {7, MemoryStreamKind::Write});
        const char byte = stream.reporting() ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(byte, 1);
    const auto streams = folder.path / "memory-load";
    // What a reporter killed in the middle of its report leaves: its file before the rename, and one
    // renamed whole but no longer held. A partial file as young as one being written (its reporter
    // has not locked it yet) is left to its reporter.
    std::ofstream(streams / ".4242-00000000deadbeef") << "stream 1 1\n";
    std::filesystem::last_write_time(streams / ".4242-00000000deadbeef",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
    std::ofstream(streams / "4242-00000000feedface") << "stream 2 1\n";
    std::ofstream(streams / ".4243-being-written");
    EXPECT_EQ(load.streams(), (std::vector<MemoryStream>{{7, MemoryStreamKind::Write}}));
    EXPECT_EQ(filesIn(streams), 2u) << "what no live reporter holds is removed";
    EXPECT_TRUE(std::filesystem::exists(streams / ".4243-being-written"));
    std::filesystem::remove(streams / ".4243-being-written");
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    clock->advanceNs(100'000'000);
    EXPECT_TRUE(load.streams().empty());
    EXPECT_EQ(filesIn(streams), 0u);
}

// A damaged, truncated, foreign or oversized file, a pipe, a folder or a link among the streams
// costs the reader that entry alone: it never waits, never faults, and counts the good streams.
TEST(MemoryLoad, DamagedAndForeignFilesCostOnlyThemselves) {
    StateFolder folder;
    auto clock = std::make_shared<ManualClock>(1'000'000'000);
    MemoryLoad load(folder.path, [&clock] { return clock->nowNs(); });
    MemoryStreamReporter good(folder.path, {2, MemoryStreamKind::Read});
    const auto streams = folder.path / "memory-load";
    std::vector<std::unique_ptr<HeldFile>> held;
    const std::vector<std::string> damaged = {"",
                                              "stream",
                                              "stream 1 1",
                                              "stream 1 9\n",
                                              "stream 1 0\n",
                                              "stream -1 1\n",
                                              "stream 99999999999 1\n",
                                              "stream 1 1 1\n",
                                              "STREAM 1 1\n",
                                              std::string("stream 1\0 1\n", 12),
                                              "stream 1 1\n" + std::string(100, 'x')};
    for (std::size_t i = 0; i < damaged.size(); ++i)
        held.push_back(std::make_unique<HeldFile>(streams / ("1-damaged" + std::to_string(i)), damaged[i]));
    ASSERT_EQ(::mkfifo((streams / "1-pipe").c_str(), 0644), 0);
    std::filesystem::create_directory(streams / "1-folder");
    std::filesystem::create_symlink(streams / "1-damaged0", streams / "1-link");
    EXPECT_EQ(load.streams(), (std::vector<MemoryStream>{{2, MemoryStreamKind::Read}}));
    // Files their holder lets go are removed at the next reading.
    held.clear();
    clock->advanceNs(100'000'000);
    EXPECT_EQ(load.streams(), (std::vector<MemoryStream>{{2, MemoryStreamKind::Read}}));
    EXPECT_FALSE(std::filesystem::exists(streams / "1-damaged0")) << "released, removed";
    EXPECT_TRUE(std::filesystem::exists(streams / "1-pipe")) << "not a file: left alone";

    // A folder that cannot hold streams: nothing is reported and nothing is read, without a fault.
    StateFolder other;
    std::ofstream(other.path / "memory-load") << "not a folder";
    MemoryStreamReporter lost(other.path, {1, MemoryStreamKind::Read});
    EXPECT_FALSE(lost.reporting());
    EXPECT_EQ(lost.failure(),
              "folder " + (other.path / "memory-load").string() + " cannot be made: Not a directory");
    EXPECT_EQ(good.failure(), "");
    EXPECT_TRUE(MemoryLoad(other.path, [&clock] { return clock->nowNs(); }).streams().empty());
}

// A card's temperatures follow its power through its time constant, as a package's do: a second
// after its load starts it has risen by an eighth of the way, within a minute it is where its power
// holds it, and it cools as slowly. Every process that reads the card sees the same temperature.
TEST(MachineGraphics, ADiscreteGpusTemperatureFollowsItsPowerWithItsTimeConstant) {
    GraphicsRig rig;
    DiscreteGpus gpus(MachineProfile::load("pellor-s"), rig.clock, rig.state.path);
    DiscreteGpus other(MachineProfile::load("pellor-s"), rig.clock, rig.state.path);
    GraphicsLoadReporter reporter(rig.state.path, rig.now);
    const auto card = graphics_engine::discrete(3, 0, 0);
    // Demand 60 W, idle 6 W, 30 degrees and 0.35 a watt; a reading every 50 ms by this process,
    // every second by the other.
    const auto run = [&](int ms) {
        for (int t = 0; t < ms; t += 50) {
            rig.clock->advanceNs(50 * kMs);
            gpus.reading(0);
            if ((t + 50) % 1000 == 0) other.reading(0);
        }
    };
    run(1000);
    EXPECT_NEAR(gpus.reading(0).gpuC, 30.0 + 0.35 * 6.0, 1e-9) << "at rest";
    EXPECT_EQ(gpus.reading(0).fanRpm, std::lround(600 + 40 * 0.35 * 6.0));
    const auto warmed = [](double seconds) { return 30.0 + 0.35 * (60.0 - 54.0 * std::exp(-seconds / 8.0)); };
    reporter.begin(card);
    run(1000);
    const DiscreteGpuReading oneSecond = gpus.reading(0);
    EXPECT_DOUBLE_EQ(oneSecond.powerW, 60.0) << "the power follows at once";
    EXPECT_NEAR(oneSecond.gpuC, warmed(1.0), 0.01);
    EXPECT_LT(oneSecond.gpuC, 35.0) << "not 51 degrees a second after its load starts";
    EXPECT_NEAR(oneSecond.memoryC, 30.0 + 0.6 * (warmed(1.0) - 30.0), 0.01);
    EXPECT_NEAR(oneSecond.socC, 30.0 + 0.8 * (warmed(1.0) - 30.0), 0.01);
    EXPECT_DOUBLE_EQ(other.reading(0).gpuC, oneSecond.gpuC) << "the other process agrees";
    run(7000);
    EXPECT_NEAR(gpus.reading(0).gpuC, warmed(8.0), 0.01);
    run(52000);
    EXPECT_NEAR(gpus.reading(0).gpuC, 30.0 + 0.35 * 60.0, 0.02) << "after a minute";
    // Read only every ten seconds, the card still warms and cools with its time constant.
    reporter.end(card);
    rig.clock->advanceNs(10'000 * kMs);
    EXPECT_NEAR(other.reading(0).gpuC, 30.0 + 0.35 * (6.0 + 54.0 * std::exp(-10.0 / 8.0)), 0.05);
    EXPECT_NEAR(gpus.reading(0).gpuC, other.reading(0).gpuC, 1e-9);
}

// A VPU card's power follows its own load, the work reported for its PCI location (3:0.0), never
// the integrated graphics' work: its idle 2 W and 10 W more fully busy. Its temperature follows its
// power with its time constant of 8 s, 2 degrees a watt above the ambient 25: not at once.
TEST(MachineGraphics, AVpuCardsPowerAndTemperatureFollowItsOwnLoadWithItsTimeConstant) {
    StateFolder folder;
    Rig rig("pellor-p", {{"load", 0.0}});
    auto& m = *rig.machine;
    GraphicsLoadReporter reporter(folder.path, [c = rig.clock] { return c->nowNs(); });
    const auto card = graphics_engine::discrete(3, 0, 0);
    const std::uint64_t bar = m.readPciConfig(3, 0, 0, 0x18, 4) & ~std::uint64_t{0xF};
    const auto read = [&](std::uint64_t offset) {
        return static_cast<std::int32_t>(m.readPhysical(bar + offset, 4));
    };
    EXPECT_EQ(read(0x2BC), 2) << "at rest";
    EXPECT_EQ(read(0x2C8), 25 + 2 * 2) << "at rest";

    // The integrated graphics busy, by a test and by a program's reported work: the card unmoved.
    m.testAccess().setGraphicsBusy(1.0);
    reporter.begin(graphics_engine::kIntegrated);
    for (int i = 0; i < 20; ++i) {
        rig.clock->advanceNs(100'000'000);
        EXPECT_EQ(read(0x2BC), 2) << "the integrated graphics' work is not the card's, " << i;
        EXPECT_EQ(read(0x2C8), 25 + 2 * 2) << i;
    }
    reporter.end(graphics_engine::kIntegrated);
    m.testAccess().setGraphicsBusy(0.0);

    reporter.begin(card);
    rig.clock->advanceNs(1'000'000'000);
    EXPECT_EQ(read(0x2BC), 12) << "the power follows at once";
    EXPECT_EQ(read(0x2C8), std::lround(25 + 2 * (12 - 10 * std::exp(-1.0 / 8.0)))) << "a second in";
    rig.clock->advanceNs(7'000'000'000);
    EXPECT_EQ(read(0x2C8), std::lround(25 + 2 * (12 - 10 * std::exp(-8.0 / 8.0)))) << "eight seconds in";
    rig.clock->advanceNs(60'000'000'000);
    EXPECT_EQ(read(0x2C8), 25 + 2 * 12) << "settled";
    reporter.end(card);
    rig.clock->advanceNs(1'000'000'000);
    EXPECT_EQ(read(0x2BC), 2) << "back at rest when its work stops";
    EXPECT_EQ(read(0x2C8), std::lround(25 + 2 * (2 + 10 * std::exp(-1.0 / 8.0)))) << "cooling as slowly";
}

// A package's memory traffic comes from the memory workers' streams on its CPUs, by their kind and
// their number, within what its channels sustain, and a small share from its cores' own work; its
// DRAM power and its uncore clock follow the traffic.
TEST(MachineMemory, MemoryWorkersMoveTheirPackagesTrafficByKindAndNumber) {
    StateFolder folder;
    Rig rig("wendro", {{"load", 0.0}});
    auto& m = *rig.machine;
    const unsigned second = m.profile().threadsPerPackage();
    const auto settle = [&] {
        rig.clock->advanceNs(200'000'000);
        m.power();
    };
    const auto read = [&](unsigned p) { return m.testAccess().memoryTraffic(p, 0, 0)[0]; };
    const auto write = [&](unsigned p) { return m.testAccess().memoryTraffic(p, 0, 0)[1]; };
    const auto uncore = [&](unsigned p) { return m.readMsr(p * second, 0x621) & 0x7F; };
    settle();
    // At rest: each of package 0's eight channels with a DIMM carries its 2400 MB/s of reads and
    // 1200 of writes; its DIMMs draw 1.5 W each and 160 uJ a MB.
    EXPECT_NEAR(read(0), 2400.0, 1e-6);
    EXPECT_NEAR(write(0), 1200.0, 1e-6);
    EXPECT_NEAR(m.testAccess().dramW(0), 8 * 1.5 + 8 * 3600 * 160e-6, 1e-6);
    const auto atRest = uncore(0);
    EXPECT_LE(atRest, 11u) << "an idle package's uncore runs low";
    EXPECT_GE(atRest, 8u) << "never under its lowest ratio";
    {
        // One reading stream: 12 GB/s more reads over the eight channels, no more writes.
        MemoryStreamReporter one(folder.path, {1, MemoryStreamKind::Read});
        settle();
        EXPECT_NEAR(read(0), 2400.0 + 12000.0 / 8, 1e-6);
        EXPECT_NEAR(write(0), 1200.0, 1e-6);
        EXPECT_NEAR(read(1), 2400.0, 1e-6) << "the other package's memory stays at rest";
        EXPECT_NEAR(m.testAccess().dramW(0), 12 + (8 * 3600 + 12000) * 160e-6, 1e-6);
        // Four: four times as much. Two streams on one CPU share it.
        MemoryStreamReporter two(folder.path, {2, MemoryStreamKind::Read}),
            three(folder.path, {3, MemoryStreamKind::Read}), four(folder.path, {4, MemoryStreamKind::Read}),
            shared(folder.path, {4, MemoryStreamKind::Read});
        settle();
        EXPECT_NEAR(read(0), 2400.0 + 48000.0 / 8, 1e-6);
        // Writing streams on the second package: its writes, not its reads, grow.
        MemoryStreamReporter w1(folder.path, {second, MemoryStreamKind::Write}),
            w2(folder.path, {second + 2, MemoryStreamKind::Write});
        settle();
        EXPECT_NEAR(read(1), 2400.0, 1e-6);
        EXPECT_NEAR(write(1), 1200.0 + 16000.0 / 6, 1e-6) << "six channels with a DIMM";
        EXPECT_GT(write(1), read(1));
    }
    {
        // A stream on every CPU of package 0 asks more than its channels carry: 90 % of their peak
        // of 8 x 25.6 GB/s, reads and writes alike, and the uncore at its highest ratio.
        std::vector<std::unique_ptr<MemoryStreamReporter>> all;
        for (unsigned cpu = 0; cpu < second; ++cpu)
            all.push_back(std::make_unique<MemoryStreamReporter>(
                folder.path,
                MemoryStream{cpu, cpu % 2 == 0 ? MemoryStreamKind::Read : MemoryStreamKind::Copy}));
        settle();
        double total = 0;
        for (unsigned c = 0; c < 4; ++c)
            for (unsigned h = 0; h < 2; ++h)
                for (unsigned k = 0; k < 4; ++k) total += m.testAccess().memoryTraffic(0, c, h)[k];
        EXPECT_NEAR(total, 0.9 * 8 * 25600, 1e-6);
        EXPECT_GT(read(0), 4 * write(0)) << "reads and copies: mostly reads";
        EXPECT_NEAR(m.testAccess().dramW(0), 12 + 0.9 * 8 * 25600 * 160e-6, 1e-6);
        EXPECT_EQ(uncore(0), 24u);
        EXPECT_EQ(uncore(1), atRest);
    }
    // Every CPU busy without a memory worker: a small share of the channels' peak, two reads to a
    // write, and the uncore at its highest ratio.
    m.testAccess().setBusy(std::vector<double>(m.logicalCpuCount(), 1.0));
    settle();
    EXPECT_NEAR(read(0), 2400.0 + 0.05 * 8 * 25600 * 2 / 3 / 8, 1e-6);
    EXPECT_NEAR(write(0), 1200.0 + 0.05 * 8 * 25600 / 3 / 8, 1e-6);
    EXPECT_EQ(uncore(0), 24u);
}

// A client part's memory without a model of its channels: `dram_w` at rest, and the traffic's
// energy on top, up to what `memory_peak_mbps` sustains.
TEST(MachineMemory, AClientPartsDramPowerFollowsItsTraffic) {
    StateFolder folder;
    Rig rig("orvane-s", {{"load", 0.0}, {"model", {{"dram_w", 2.5}, {"memory_peak_mbps", 51200}}}});
    auto& m = *rig.machine;
    const auto dramOverASecond = [&] {
        const double unit = std::ldexp(1.0, -static_cast<int>((m.readMsr(0, 0x606) >> 8) & 0x1F));
        const auto before = m.readMsr(0, 0x619);
        rig.clock->advanceNs(1'000'000'000);
        return static_cast<double>((m.readMsr(0, 0x619) - before) & 0xFFFFFFFF) * unit;
    };
    EXPECT_NEAR(dramOverASecond(), 2.5, 0.01) << "at rest";
    MemoryStreamReporter one(folder.path, {m.logicalCpuCount() - 1, MemoryStreamKind::Write});
    rig.clock->advanceNs(200'000'000);
    EXPECT_NEAR(dramOverASecond(), 2.5 + 8000 * 160e-6, 0.01) << "one writing stream";
    m.testAccess().setBusy(std::vector<double>(m.logicalCpuCount(), 1.0));
    EXPECT_NEAR(dramOverASecond(), 2.5 + (8000 + 0.05 * 51200) * 160e-6, 0.01) << "and every CPU busy";
    EXPECT_EQ(m.testAccess().memoryTraffic(0, 0, 0), (std::array<double, 4>{})) << "no channels to show";
}
