// The register model and the per-package sampler through the real driver host, on fixed-load
// copies of the simulated machines: what they measure against what the machine's model runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "hardware/CpuGenerations.h"
#include "hardware/LogicalProcessors.h"
#include "hardware/PackageSampler.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "platform/machine/MachineProfile.h"
#include "testing/DriverHost.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// A copy of a named profile with changes, written to a folder of its own.
class ProfileCopy {
  public:
    ProfileCopy(const std::string& name, const nlohmann::json& changes) {
        nlohmann::json document = test::profileDocument(name, changes);
        document["name"] = name + "-fixed";
        file_ = test::writeProfile(folder_.path(), name + "-fixed", document);
    }
    std::string path() const { return file_.string(); }

  private:
    test::TempFolder folder_{"vorn-profile"};
    fs::path file_;
};

constexpr std::uint32_t kGlobalControl = 0x38F;
constexpr std::uint32_t kFixedControl = 0x38D;

class SamplerOverDriverTest : public ::testing::Test {
  protected:
    SamplerOverDriverTest(const std::string& profile, const nlohmann::json& changes)
        : copy_(profile, changes), host_(copy_.path()) {}

    void SetUp() override {
        resetLogicalProcessorTableForTesting();
        profile_ =
            &platform::MachineProfile::useForThisProcess(platform::MachineProfile::fromFile(copy_.path()));
        access_ = PlexaAccess::getInstance();
        ASSERT_EQ(access_->initialize(), 1u);
        topology_ = Topology::getInstance();
        ASSERT_NE(topology_, nullptr);
    }
    void TearDown() override {
        Topology::releaseLibrary();
        access_->terminate();
        resetLogicalProcessorTableForTesting();
    }

    std::unique_ptr<PackageSampler> sampler(std::int32_t package) {
        auto s = std::make_unique<PackageSampler>(package, createCpuModel(package, access_, topology_),
                                                  access_, topology_);
        s->setCounterSource(PackageSampler::kSourceFixedCounters);
        s->init(true);
        return s;
    }

    static CPUExtSamples records(const PackageSampler& s) {
        CPUExtSamples r;
        r.cores.resize(s.getCpu()->getPackageLogicalProcessorCount());
        return r;
    }

    // Two snapshots a second apart: the rates of the second cover that second.
    static void measure(std::vector<std::pair<PackageSampler*, CPUExtSamples*>> packages) {
        for (auto& [s, r] : packages) sampleSnapshot(*s, *r);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (auto& [s, r] : packages) sampleSnapshot(*s, *r);
    }

    // The busy share of a core whose threads are busy by the given shares.
    static double coreBusy(std::initializer_list<double> threads) {
        double idle = 1;
        for (double b : threads) idle *= 1 - b;
        return 1 - idle;
    }

    ProfileCopy copy_;
    test::DriverHost host_;
    const platform::MachineProfile* profile_ = nullptr;
    PlexaAccess* access_ = nullptr;
    Topology* topology_ = nullptr;
};

// The model's IPC of a thread busy by `busy` beside a sibling busy by `sibling`: 1.5 alone on a
// fully busy core, less at rest and beside a busy sibling.
double threadIpc(double busy, double sibling) {
    return 1.5 * (0.4 + 0.6 * busy) / (1 + 0.6 * sibling);
}

// The default client machine with a PP0 signature and a fixed load per logical processor.
const std::vector<double> kClientLoad = {1.0, 0.0, 0.5, 0.5, 0.25, 0.0, 0.75, 0.25,
                                         0.0, 0.0, 0.0, 0.0, 0.1,  0.1, 0.0,  0.6};

class ClientSamplerTest : public SamplerOverDriverTest {
  protected:
    ClientSamplerTest()
        : SamplerOverDriverTest("pellor-s", {{"signature", "0x406E3"}, {"load", kClientLoad}}) {}
};

TEST_F(ClientSamplerTest, PowerFrequencyUtilisationAndCStatesFollowTheModel) {
    // Counter controls as another tool left them: the sampler must put them back.
    const unsigned cpus = profile_->logicalCpuCount();
    for (unsigned p = 0; p < cpus; ++p) {
        ASSERT_TRUE(access_->writeMsr(static_cast<std::int32_t>(p), kGlobalControl, 0x3));
        ASSERT_TRUE(access_->writeMsr(static_cast<std::int32_t>(p), kFixedControl, 0x0B0));
    }
    {
        auto s = sampler(0);
        CPU& cpu = *s->getCpu();
        EXPECT_NE(dynamic_cast<HollinUCPU*>(&cpu), nullptr);
        EXPECT_TRUE(cpu.hasPp0Energy());
        EXPECT_TRUE(cpu.isSmtEnabled());
        EXPECT_EQ(cpu.getCachedTjMax(), 100u);
        EXPECT_EQ(s->getGenerationName(), "");
        std::uint64_t global = 0;
        ASSERT_TRUE(access_->readMsr(3, kGlobalControl, &global));
        EXPECT_EQ(global, 0x70000000Full) << "programmed while the sampler lives";

        CPUExtSamples r = records(*s);
        measure({{s.get(), &r}});

        // 3.6 of the eight cores busy at once: four active cores, whose turbo ratio limit (MSR 0x1AD
        // byte 3) the busy processors run at, with a share of a core's power at the maximum turbo.
        std::uint64_t limits = 0;
        ASSERT_TRUE(access_->readMsr(0, 0x1AD, &limits));
        const double ratio = static_cast<double>((limits >> 24) & 0xFF);
        ASSERT_EQ(ratio, profile_->pstates().maxTurboRatio - 2);
        const double busyWPerCore =
            profile_->power().busyWPerCore * ratio / profile_->pstates().maxTurboRatio;
        double cores = 0;
        for (std::size_t c = 0; c < 8; ++c) cores += coreBusy({kClientLoad[2 * c], kClientLoad[2 * c + 1]});
        const double pp0 = cores * busyWPerCore;
        const double package = profile_->power().idleW + pp0;
        // Kernel work of the driver keeps processors busy too, so measured values may be a little higher.
        EXPECT_NEAR(r.pkgEnergyTrack.rate, package, 0.05 * package);
        EXPECT_NEAR(r.pp0EnergyTrack.rate, pp0, 0.05 * pp0);
        EXPECT_NEAR(r.uncorePowerTrack.rate, profile_->power().idleW, 0.1 * package);

        const double turboHz = ratio * profile_->pstates().busMhz * 1e6;
        for (unsigned i = 0; i < cpus; ++i) {
            SCOPED_TRACE(i);
            const CPUCoreSamples& q = r.cores[i];
            EXPECT_NEAR(q.utilisation, 100 * kClientLoad[i], 3.0);
            // An idle processor runs only the driver's short requests: too few cycles to measure.
            if (kClientLoad[i] > 0) {
                EXPECT_NEAR(q.frequency, turboHz, 0.03 * turboHz);
                EXPECT_NEAR(q.ipc, threadIpc(kClientLoad[i], kClientLoad[i ^ 1]), 0.05);
            }
            EXPECT_NEAR(q.c0Track.rate, 100 * kClientLoad[i], 3.0) << "C0 follows the load";
            const CPUCoreSamples& core = r.cores[i / 2];
            EXPECT_NEAR(q.c0Track.rate + q.c1Track.rate + core.c6Track.rate, 100.0, 1e-6);
            EXPECT_GE(q.c1Track.rate, -3.0);
        }
        EXPECT_NEAR(r.cores[0].pairUtilisation, 50.0, 3.0) << "the core's threads averaged";
        EXPECT_NEAR(r.cores[1].pairUtilisation, 0.0, 3.0) << "the second thread keeps its own value";
        EXPECT_NEAR(r.avgUtilisation, 25.0, 3.0);
        EXPECT_GT(r.avgTemperature, 20.0);
        EXPECT_GT(r.packageVoltage.current, 0.5);
    }
    for (unsigned p = 0; p < cpus; ++p) {
        std::uint64_t global = 0, fixed = 0;
        ASSERT_TRUE(access_->readMsr(static_cast<std::int32_t>(p), kGlobalControl, &global));
        ASSERT_TRUE(access_->readMsr(static_cast<std::int32_t>(p), kFixedControl, &fixed));
        EXPECT_EQ(global, 0x3u) << p;
        EXPECT_EQ(fixed, 0x0B0u) << p;
    }
}

// The hybrid client: six two-thread cores, then eight one-thread cores.
const std::vector<double> kHybridLoad = {0.8, 0.2, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                                         0.0, 0.0, 0.3, 0.9, 0.0, 0.0, 0.0, 0.0, 0.0, 0.5};

class HybridSamplerTest : public SamplerOverDriverTest {
  protected:
    HybridSamplerTest() : SamplerOverDriverTest("orvane-s", {{"load", kHybridLoad}}) {}
};

TEST_F(HybridSamplerTest, OneThreadCoresKeepTheirOwnValues) {
    auto s = sampler(0);
    ASSERT_EQ(s->getCpu()->getPackageLogicalProcessorCount(), 20u);
    ASSERT_EQ(s->getCpu()->getCoreCount(), 14u);
    EXPECT_EQ(s->getCpu()->getCoreOfLogical(13), 7);
    CPUExtSamples r = records(*s);
    measure({{s.get(), &r}});
    EXPECT_NEAR(r.cores[0].pairUtilisation, 50.0, 3.0);
    for (std::size_t i : {12u, 13u, 19u}) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(r.cores[i].utilisation, 100 * kHybridLoad[i], 3.0);
        EXPECT_DOUBLE_EQ(r.cores[i].pairUtilisation, r.cores[i].utilisation);
        EXPECT_DOUBLE_EQ(r.cores[i].pairC0, r.cores[i].c0Track.rate);
        EXPECT_DOUBLE_EQ(r.cores[i].pairFrequency, r.cores[i].frequency);
    }
    // Core C6 of the small core that runs logical processor 13 sits in record 7.
    EXPECT_NEAR(r.cores[13].c1Track.rate, 100.0 - r.cores[13].c0Track.rate - r.cores[7].c6Track.rate, 1e-6);
    // 14 cores: the six pairs' means and the eight single threads.
    double sum = 0;
    for (std::size_t c = 0; c < 6; ++c) sum += (100 * kHybridLoad[2 * c] + 100 * kHybridLoad[2 * c + 1]) / 2;
    for (std::size_t i = 12; i < 20; ++i) sum += 100 * kHybridLoad[i];
    EXPECT_NEAR(r.pkgC0, sum / 14, 3.0);
}

// The two-package server: each package busy by its own share.
class ServerSamplerTest : public SamplerOverDriverTest {
  protected:
    static nlohmann::json load() {
        std::vector<double> shares(64, 0.2);
        for (std::size_t i = 0; i < 32; ++i) shares[i] = 0.8;
        return shares;
    }
    ServerSamplerTest() : SamplerOverDriverTest("wendro", {{"load", load()}}) {}
};

TEST_F(ServerSamplerTest, EachPackageAveragesItsOwnProcessors) {
    auto first = sampler(0);
    auto second = sampler(1);
    CPU& cpu = *second->getCpu();
    EXPECT_NE(dynamic_cast<SorvelSPCPU*>(&cpu), nullptr);
    EXPECT_EQ(second->getGenerationName(), "Sorvel");
    EXPECT_EQ(cpu.getPackageLogicalProcessorCount(), 32u);
    EXPECT_EQ(cpu.getLogicalProcessorCount(), 64u);
    EXPECT_EQ(cpu.getFirstLogicalProcessor(), 32);
    EXPECT_EQ(cpu.getCachedBusNumber(1), 144u) << "the second package's own buses";
    EXPECT_EQ(cpu.getCachedBusNumber(6), 0u);
    EXPECT_DOUBLE_EQ(cpu.getDramEnergyUnits(), 16384.0);
    CPUExtSamples r0 = records(*first), r1 = records(*second);
    measure({{first.get(), &r0}, {second.get(), &r1}});
    EXPECT_NEAR(r0.avgUtilisation, 80.0, 3.0);
    EXPECT_NEAR(r1.avgUtilisation, 20.0, 3.0);
    EXPECT_NEAR(r0.avgIpc, 2 * threadIpc(0.8, 0.8), 0.1) << "a core's IPC is the sum of its threads' here";
    // Per-core residencies: C1 and C6 share a core's idle time 1 : 9, so C0 (100 - C1 - C6) is
    // the cores' utilisation.
    const double idle0 = 100 * (1 - coreBusy({0.8, 0.8})), idle1 = 100 * (1 - coreBusy({0.2, 0.2}));
    EXPECT_NEAR(r0.pkgC1, 0.1 * idle0, 1.0);
    EXPECT_NEAR(r1.pkgC1, 0.1 * idle1, 1.0);
    EXPECT_NEAR(r1.avgCoreC6, 0.9 * idle1, 2.0);
    EXPECT_NEAR(r1.pkgC0 + r1.pkgC1 + r1.avgCoreC6, 100.0, 1e-6);
    EXPECT_NEAR(r0.pkgC0, 100 - idle0, 2.0);
    EXPECT_NEAR(r1.pkgC0, 100 - idle1, 2.0);
    std::uint64_t global = 0;
    ASSERT_TRUE(access_->readMsr(40, kGlobalControl, &global));
    EXPECT_EQ(global, 0xF0000000Full) << "fixed counter 3 enabled on this generation";
}

}  // namespace
}  // namespace vorn
