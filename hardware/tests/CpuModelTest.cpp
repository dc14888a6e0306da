// The register model and its generation classes over the simulated machine in process.
#include <gtest/gtest.h>

#include <string>

#include "hardware/CpuGenerations.h"
#include "hardware/tests/SimulatedPackage.h"
#include "platform/machine/MachineTestAccess.h"

namespace vorn {
namespace {

using test::SimulatedPackage;

// The casts are tried in order and the first match wins. dynamic_cast also succeeds for a base
// class, so a class derived from another one listed here has to be tried before it.
std::string classOf(CPU& cpu) {
    if (dynamic_cast<CorrinCPU*>(&cpu)) return "CorrinCPU";
    if (dynamic_cast<CorrinEPCPU*>(&cpu)) return "CorrinEPCPU";
    if (dynamic_cast<FenwyrEPCPU*>(&cpu)) return "FenwyrEPCPU";
    if (dynamic_cast<GarrowUCPU*>(&cpu)) return "GarrowUCPU";
    if (dynamic_cast<HollinUCPU*>(&cpu)) return "HollinUCPU";
    if (dynamic_cast<HollinEPCPU*>(&cpu)) return "HollinEPCPU";
    if (dynamic_cast<MarrelSPCPU*>(&cpu)) return "MarrelSPCPU";
    if (dynamic_cast<SorvelSPCPU*>(&cpu)) return "SorvelSPCPU";
    if (dynamic_cast<GenericQuorlCPU*>(&cpu)) return "GenericQuorlCPU";
    return "CPU";
}

// Bus-number registers with a distinct byte in every position: 0x300 bits 15:8 are 0xEE.
const nlohmann::json kBusRegisters = {
    {"0x300", {{"scope", "package"}, {"reset", "0x0000AABBCCDDEE11"}}},
    {"0x128", {{"scope", "package"}, {"reset", "0x0000665544332211"}}},
};

// Each row starts a machine of its own from the same profile and bus registers, so whatever
// differs between rows follows from the signature alone.
TEST(CpuModelTest, ClassUnitsBusNumbersAndGenerationBySignature) {
    constexpr double kPackageUnits = 16384.0;  // 0x606 bits 12:8 of the default machine
    // The expected bus numbers, by position. kWord repeats byte 1 of 0x300 in all eight places;
    // the other two list the bytes of 0x300 and of 0x128 from the lowest up, where the two top
    // bytes are zero.
    const std::array<std::uint32_t, 8> kWord = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    const std::array<std::uint32_t, 8> kBytes300 = {0x11, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0, 0};
    const std::array<std::uint32_t, 8> kBytes128 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0};
    struct Case {
        const char* signature;
        const char* cls;
        bool pp0;
        std::int32_t model;
        double dramUnits;
        std::array<std::uint32_t, 8> bus;
        const char* generation;
    };
    // Close signatures are listed on purpose: 0x50654, 0x50657 and 0x5065B differ in the last
    // digit alone and share a class, yet each has its own generation name. The generic rows show
    // that the name does not follow the class, as three of them have one and 0xB0671 has none.
    // DRAM units are a column because they can differ from the package's: 0x306C3 and 0x306F2
    // share a class but expect 16384 and 65536.
    const Case cases[] = {
        {"0x206A7", "CorrinCPU", true, 7, kPackageUnits, kWord, ""},
        {"0x306A3", "CorrinEPCPU", true, 7, kPackageUnits, kWord, ""},
        {"0x306E4", "CorrinEPCPU", true, 7, kPackageUnits, kWord, "Dellet"},
        {"0x306C3", "FenwyrEPCPU", false, 7, kPackageUnits, kWord, "Fenwyr"},
        {"0x306F2", "FenwyrEPCPU", false, 7, 65536.0, kWord, "Fenwyr"},
        {"0x406F1", "FenwyrEPCPU", false, 7, 65536.0, kWord, "Garrow"},
        {"0x306D4", "GarrowUCPU", true, 7, kPackageUnits, kWord, ""},
        {"0x406E3", "HollinUCPU", true, 8, kPackageUnits, kWord, ""},
        {"0x50654", "HollinEPCPU", false, 8, 65536.0, kBytes300, "Hollin"},
        {"0x50657", "HollinEPCPU", false, 8, 65536.0, kBytes300, "Ulvane"},
        {"0x5065B", "HollinEPCPU", false, 8, 65536.0, kBytes300, "Varrin"},
        {"0x606A6", "MarrelSPCPU", false, 11, 65536.0, kBytes128, "Marrel"},
        {"0x606C1", "MarrelSPCPU", false, 11, 65536.0, kBytes128, "Marrel D"},
        {"0x806F8", "SorvelSPCPU", false, 11, 16384.0, kBytes128, "Sorvel"},
        {"0x106A5", "GenericQuorlCPU", false, 1, kPackageUnits, kWord, "Sorvel"},
        {"0xA06D1", "GenericQuorlCPU", false, 1, kPackageUnits, kWord, "Tarrek"},
        {"0x50660", "GenericQuorlCPU", false, 1, kPackageUnits, kWord, "Garrow"},
        {"0xB0671", "GenericQuorlCPU", false, 1, kPackageUnits, kWord, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signature);
        SimulatedPackage machine("pellor-s", {{"signature", c.signature}, {"msr", kBusRegisters}});
        auto sampler = machine.sampler(0, false);
        CPU& cpu = *sampler->getCpu();
        EXPECT_EQ(classOf(cpu), c.cls);
        // With base 16, stoul accepts the 0x prefix, so the string given to the machine also
        // serves as the expected number.
        EXPECT_EQ(cpu.getSignature(), std::stoul(c.signature, nullptr, 16));
        EXPECT_TRUE(cpu.hasPkgEnergy());
        EXPECT_EQ(cpu.hasPp0Energy(), c.pp0);
        EXPECT_EQ(cpu.getModelIndex(), c.model);
        EXPECT_DOUBLE_EQ(cpu.getBusClock(), 100e6);
        EXPECT_DOUBLE_EQ(cpu.getPkgEnergyUnits(), kPackageUnits);
        EXPECT_DOUBLE_EQ(cpu.getDramEnergyUnits(), c.dramUnits);
        for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(cpu.getCachedBusNumber(i), c.bus[i]) << i;
        // The getter without the cache must agree with the cached one; byte 1 is 0xEE for the rows
        // that use 0x300 and 0x22 for those that use 0x128.
        EXPECT_EQ(cpu.getBusNumber(1), c.bus[1]);
        EXPECT_EQ(sampler->getGenerationName(), c.generation);
    }
}

// GoogleTest builds a new fixture for each test, so time advanced, registers written or failures
// set in one test do not reach the next.
class CpuModelOnMachineTest : public ::testing::Test {
  protected:
    // A fixed load: the counters run whatever the host is doing.
    SimulatedPackage machine{"pellor-s", {{"load", 0.5}}};
    // Declared after the machine because it is given the machine's access and topology: members
    // are destroyed in reverse order, so the model goes first.
    std::unique_ptr<CPU> cpu = createCpuModel(0, machine.access, &machine.topology);
    // Tests take the difference of this count around a call to tell whether, and how often, the
    // model went to the machine.
    std::uint64_t requests() const { return machine.device.requests; }
};

TEST_F(CpuModelOnMachineTest, IdentityAndUnitsOfTheDefaultMachine) {
    EXPECT_EQ(classOf(*cpu), "GenericQuorlCPU");
    EXPECT_EQ(cpu->getSignature(), 0xB0671u);
    EXPECT_TRUE(cpu->isSmtEnabled());
    EXPECT_EQ(cpu->getCoreCount(), 8u);
    EXPECT_EQ(cpu->getPackageLogicalProcessorCount(), 16u);
    EXPECT_EQ(cpu->getCachedTjMax(), 100u);
    EXPECT_DOUBLE_EQ(cpu->getPowerUnits(), 8.0);
    EXPECT_DOUBLE_EQ(cpu->getTimeUnits(), 1024.0);
    // Two threads to a core: logical processor 5 is 5 / 2 = core 2, with remainder 1 as its
    // thread.
    EXPECT_EQ(cpu->getCoreOfLogical(5), 2);
    EXPECT_EQ(cpu->getThreadOfLogical(5), 1);
    // MSR 0x61C: 15 W specified, 5 W minimum, 30 W maximum, a window of 2^10 time units.
    EXPECT_DOUBLE_EQ(*cpu->getDramSpecPower(), 15.0);
    EXPECT_DOUBLE_EQ(*cpu->getDramMinPower(), 5.0);
    EXPECT_DOUBLE_EQ(*cpu->getDramMaxPower(), 30.0);
    // 2^10 = 1024 time units at 1024 units to the second make 1.0 second.
    EXPECT_DOUBLE_EQ(*cpu->getDramMaxTimeWindow(), 1.0);
    const auto platformId = cpu->getPlatformId();
    ASSERT_TRUE(platformId);
    // The platform id is a field of three bits, so 7 is its highest value.
    EXPECT_LE(*platformId, 7u);
    const auto temperature = cpu->getPackageTemperature();
    ASSERT_TRUE(temperature);
    // The readout counts degrees below the limit of 100: a readout of 40 means a temperature of
    // 60.
    EXPECT_EQ(*temperature, 100 - static_cast<std::int32_t>(cpu->getStoredPackageDtsReadout()));
}

TEST_F(CpuModelOnMachineTest, FixedCountersZeroToThreeOnlyAreRead) {
    const std::uint64_t before = requests();
    EXPECT_FALSE(cpu->getFixedCounter(0, 4));
    EXPECT_FALSE(cpu->getCoreCstateResidency(0, 2));
    EXPECT_FALSE(cpu->getPkgCstateResidency(6));
    EXPECT_EQ(requests(), before) << "no register behind them: nothing is read";
    EXPECT_TRUE(cpu->getFixedCounter(0, 0));
    EXPECT_FALSE(cpu->getFixedCounter(0, 3)) << "fixed counter 3 is absent on this machine";
    // A read that fails at the machine still costs a request. This sets the absent counter 3 apart
    // from the three calls above, which are turned down before any request is made.
    EXPECT_EQ(requests(), before + 2);
}

// Snapshot reads: a per-processor register of the whole package in one request, each value the
// one a single read gives and serving one read; a further read, one after a write, and the next
// snapshot read afresh.
TEST_F(CpuModelOnMachineTest, SnapshotReadsFetchARegisterOfEveryProcessorOnceAndStayFresh) {
    // Reference values, read one at a time before the snapshot. They can be compared for equality
    // below because time is not advanced until both loops are done.
    std::vector<std::uint64_t> alone(16);
    for (std::int32_t i = 0; i < 16; ++i) alone[i] = *cpu->getAperf(i);
    std::vector<std::uint64_t> residencies(8);
    for (std::int32_t c = 0; c < 8; ++c) residencies[c] = *cpu->getCoreCstateResidency(c, 3);

    cpu->beginSnapshotReads();
    std::uint64_t before = requests();
    for (std::int32_t i = 0; i < 16; ++i) EXPECT_EQ(cpu->getAperf(i), alone[i]) << i;
    for (std::int32_t c = 0; c < 8; ++c) EXPECT_EQ(cpu->getCoreCstateResidency(c, 3), residencies[c]) << c;
    // Twenty-four reads cost two requests, one for each register, however many processors or cores
    // are asked about.
    EXPECT_EQ(requests(), before + 2) << "APERF of every processor, C6 of every core";

    machine.advanceMs(100);
    before = requests();
    // The loop above already used up processor 3's value, so this read has to make a request and
    // sees the counter 100 ms later.
    const auto again = cpu->getAperf(3);
    EXPECT_EQ(requests(), before + 1);
    ASSERT_TRUE(again);
    EXPECT_GT(*again, alone[3]) << "a second read of a register goes to the machine";

    // A write through the model: the value fetched before it answers no read.
    EXPECT_EQ(cpu->getFixedCounter(0, 1), machine.machine().readMsr(0, 0x30A));
    // Core 1's value of 0x30A was fetched along with core 0's just above but has not been read
    // yet. If the write did not drop it, the check on core 1 would get the old value and not
    // 0x1234.
    const std::int32_t second = cpu->getOsThreadForCore(1);
    ASSERT_TRUE(cpu->writeMsr(second, 0x30A, 0x1234));
    EXPECT_EQ(cpu->getFixedCounter(1, 1), 0x1234u);
    cpu->endSnapshotReads();

    cpu->beginSnapshotReads();
    machine.advanceMs(100);
    const auto next = cpu->getAperf(0);
    ASSERT_TRUE(next);
    // alone[0] was read before both advances, so a value kept from the first snapshot would equal
    // it and fail here.
    EXPECT_GT(*next, alone[0]) << "the next snapshot fetches afresh";
    cpu->endSnapshotReads();
}

TEST_F(CpuModelOnMachineTest, NoAccessOnAProcessorTheTopologyCannotName) {
    const std::uint64_t before = requests();
    // The machine has cores 0 to 7 and processors 0 to 15, so 8 and 16 are the first numbers past
    // the end, and -1 lies just before the start.
    EXPECT_FALSE(cpu->getCoreVoltage(8));
    EXPECT_FALSE(cpu->getAperf(16));
    EXPECT_FALSE(cpu->clearCoreThermLog(-1));
    EXPECT_EQ(requests(), before);
}

TEST_F(CpuModelOnMachineTest, FailedReadsReportFailureAndClearsWriteNothing) {
    auto& test = machine.machine().testAccess();
    test.failMsr(0x611, true);
    test.failMsr(0x19C, true);
    EXPECT_FALSE(cpu->getPkgEnergyStatus());
    EXPECT_FALSE(cpu->getCoreDtsReadout(0));
    const std::uint64_t before = requests();
    EXPECT_FALSE(cpu->clearCoreThermLog(0));
    // Clearing reads the register and then writes it back, which would make two requests; one
    // shows that it stopped after the read.
    EXPECT_EQ(requests(), before + 1) << "the read failed: no write";
    test.failMsr(0x611, false);
    // With the failure lifted the same call works again, so the model does not hold on to an
    // earlier failure.
    EXPECT_TRUE(cpu->getPkgEnergyStatus());
}

TEST_F(CpuModelOnMachineTest, ClearingTheThermalLogsClearsTheLogBits) {
    auto& test = machine.machine().testAccess();
    test.setMsrBits(0, 0x1B1, 0x2);
    // Processor 2 is the first thread of core 1, the core that is cleared below.
    test.setMsrBits(2, 0x19C, 0x2);
    ASSERT_TRUE(cpu->getPackageThermStatus());
    EXPECT_TRUE(cpu->isPkgThermalLog());
    EXPECT_TRUE(cpu->clearPkgThermLog());
    EXPECT_TRUE(cpu->clearCoreThermLog(1));
    // Read again after the clear, so that the second look at the flag does not rest on the status
    // from before it.
    ASSERT_TRUE(cpu->getPackageThermStatus());
    EXPECT_FALSE(cpu->isPkgThermalLog());
    EXPECT_EQ(*cpu->getCoreThermStatus(1) & 0x2u, 0u);
}

// The expected counts: logical covers the whole machine, while own and cores cover the tested
// package. The server has 64 logical processors, of which 32 belong to package 1.
struct TopologyCase {
    const char* name;
    const char* profile;
    nlohmann::json changes;
    std::int32_t package;
    bool smt;
    std::uint32_t logical, own, cores;
};

// GoogleTest finds this through the type's namespace and prints the name in place of the object's
// raw bytes.
void PrintTo(const TopologyCase& c, std::ostream* out) {
    *out << c.name;
}

// Each machine in a process of its own (CTest runs every case alone): the platform keeps the
// process's affinity from the first machine it saw.
class CpuModelTopologyTest : public ::testing::TestWithParam<TopologyCase> {};

TEST_P(CpuModelTopologyTest, SmtFollowsEachPackagesOwnThreads) {
    const TopologyCase& c = GetParam();
    SimulatedPackage machine(c.profile, c.changes);
    auto cpu = createCpuModel(c.package, machine.access, &machine.topology);
    EXPECT_EQ(cpu->isSmtEnabled(), c.smt);
    EXPECT_EQ(cpu->getLogicalProcessorCount(), c.logical);
    EXPECT_EQ(cpu->getPackageLogicalProcessorCount(), c.own);
    EXPECT_EQ(cpu->getCoreCount(), c.cores);
    // Package 1's processors follow those of package 0, so its first core starts at 1 * 32 = 32 on
    // the server and at 1 * 16 = 16 with one thread per core.
    EXPECT_EQ(cpu->getOsThreadForCore(0), static_cast<std::int32_t>(c.package * c.own));
}

// Sixteen cores of one thread in each package, so the two packages have 32 logical processors
// between them.
const nlohmann::json kOneThreadServer = {
    {"topology",
     {{"cores", {{{"type", "big"}, {"threads", 1}, {"count", 16}, {"cpuid_core_type", "0x40"}}}}}}};

// The hybrid row mixes both kinds of core: six of two threads and eight of one make 20 processors
// on 14 cores, and SMT still counts as enabled. In the one-thread rows the package's processor
// count equals its core count.
INSTANTIATE_TEST_SUITE_P(
    Machines, CpuModelTopologyTest,
    ::testing::Values(TopologyCase{"server", "wendro", nlohmann::json::object(), 1, true, 64, 32, 16},
                      TopologyCase{"server_one_thread", "wendro", kOneThreadServer, 1, false, 32, 16, 16},
                      TopologyCase{"hybrid", "orvane-s", nlohmann::json::object(), 0, true, 20, 20, 14},
                      TopologyCase{"small_cores", "orvane-n", nlohmann::json::object(), 0, false, 8, 8, 8}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn
