// The reader "CPU" made by the reader factory over the real driver host: start-up with the
// shipped register files, the package power and CPUID end to end, the capability object, the
// server table, and start-ups that must leave no reader behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/GlobalSettings.h"
#include "app/PlatformContext.h"
#include "app/ReaderApiFactory.h"
#include "app/Subsystems.h"
#include "app/WorkloadApiFactory.h"
#include "platform/machine/MachineProfile.h"
#include "platform/win/Power.h"
#include "readers/cpu/CPUReader.h"
#include "readers/cpu/CPUReaderLimitValues.h"
#include "readers/cpu/LogicalProcessors.h"
#include "readers/cpu/PlexaAccess.h"
#include "readers/cpu/Topology.h"
#include "readers/cpu/tests/SimulatedPackage.h"
#include "testing/DriverHost.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kLoad = 0.25;

class CpuReaderDriverTest : public ::testing::Test {
  protected:
    // The host on `profile` under a fixed load, the platform detected as the program does it, and
    // a factory with the build's readers registered. `files`: the shipped register files to put
    // in the working folder.
    void start(const std::string& profile, std::int32_t clientSku,
               std::initializer_list<const char*> files = {api::CPUReader::kThermalFile,
                                                           api::CPUReader::kFrequencyFile}) {
        document_ = test::profileDocument(profile, {{"load", kLoad}});
        host_ = std::make_unique<test::DriverHost>(document_);
        platform::MachineProfile::useForThisProcess(platform::MachineProfile::fromJson(document_, profile));
        for (const char* file : files) fs::copy_file(fs::path(VORN_BIN_DIR) / file, folder_.path() / file);
        resetLogicalProcessorTableForTesting();
        access_ = PlexaAccess::getInstance();
        ASSERT_EQ(access_->initialize(), 1u);
        GlobalSettings::instance().set(AppSettings{});
        PlatformContext context(PlatformProbes::production());
        ASSERT_EQ(context.PlatformDetection(), 0);
        settings_ = GlobalSettings::instance().get();
        settings_.isClientSku = clientSku;
        registerReadersAndWorkloads();
        factory_ = std::make_unique<ReaderApiFactory>(access_, nullptr, settings_);
    }
    void TearDown() override {
        reader_.reset();
        factory_.reset();
        if (access_ != nullptr) {
            Topology::releaseLibrary();
            access_->terminate();
        }
        resetLogicalProcessorTableForTesting();
        host_.reset();
    }

    api::CPUReader& cpuReader() { return dynamic_cast<api::CPUReader&>(*reader_); }

    std::pair<std::int32_t, std::string> ask(const json& request) {
        std::string output;
        const std::int32_t status = reader_->GetValue(request, output);
        return {status, output};
    }

    test::ScopedWorkingFolder folder_;
    json document_;
    std::unique_ptr<test::DriverHost> host_;
    PlexaAccess* access_ = nullptr;
    AppSettings settings_;
    std::unique_ptr<ReaderApiFactory> factory_;
    std::shared_ptr<api::IReaderApi> reader_;
};

TEST_F(CpuReaderDriverTest, ClientPollsPackagePowerAndCpuidAndReadsPowerOnlyWhenSelected) {
    start("pellor-s", 1);
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);
    EXPECT_EQ(reader_->getName(), "CPU");
    EXPECT_EQ(cpuReader().flags() & 12, 12) << "both register files loaded";
    EXPECT_EQ(cpuReader().featureId("HFM"), 1);
    EXPECT_EQ(cpuReader().featureId("GFX_PN_FREQ"), 176);
    EXPECT_EQ(cpuReader().featureId("CORE_ACTIVE_FREQ"), 0);
    EXPECT_FALSE(cpuReader().isVntSupported());

    reader_->SetUIDstoFeatures({{"UIDs",
                                 {{"7", {{"feature", "CPUPKG_POWER"}, {"uid", 7}}},
                                  {"9", {{"feature", "CPUID"}, {"uid", 9}}},
                                  {"11", {{"feature", "PKG_GT_POWER"}, {"uid", 11}}}}},
                                {"Selection", {{7, true}, {9, true}, {11, false}}}});
    std::map<std::int32_t, std::string> values;
    EXPECT_EQ(reader_->GetFeatureValues(values), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(reader_->GetFeatureValues(values), 0);
    EXPECT_EQ(values[9], "0xB067");
    EXPECT_EQ(values.count(11), 0u) << "not selected";
    const std::string& text = values[7];
    ASSERT_NE(text.find('.'), std::string::npos) << text;
    EXPECT_EQ(text.size() - text.find('.'), 7u) << "six decimals: " << text;
    const auto& power = document_["power"];
    const double cores = 8 * (1 - (1 - kLoad) * (1 - kLoad));
    const double model = power["idle_w"].get<double>() + cores * power["busy_w_per_core"].get<double>();
    EXPECT_NEAR(std::stod(text), model, 0.05 * model);

    // Without a package-power UID selected the poll makes no register request at all.
    reader_->UpdateComponentFeatureSet(7, false);
    {
        test::CountingDevice device;
        EXPECT_EQ(reader_->GetFeatureValues(values), 0);
        EXPECT_EQ(device.requests, 0u);
    }
    reader_->UpdateComponentFeatureSet(11, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        test::CountingDevice device;
        EXPECT_EQ(reader_->GetFeatureValues(values), 0);
        EXPECT_GT(device.requests, 0u);
    }
    EXPECT_EQ(values[11].size() - values[11].find('.'), 7u);

    // A direct request reads on its own.
    const auto [status, direct] = ask({{"feature", "PKG_EWMA_POWER"}});
    EXPECT_EQ(status, 0);
    EXPECT_GT(std::stod(direct), 0.0);
    EXPECT_EQ(ask({{"feature", "cpuid"}}), std::make_pair(1, std::string("Invalid")));
    EXPECT_EQ(ask({{"feature", "CMN_ID"}, {"pkg", 0}}), std::make_pair(1, std::string("Invalid")));
    EXPECT_EQ(ask({{"feature", "TJMAX"}}), std::make_pair(1, std::string("Invalid")))
        << "a value this build does not read yet";

    std::string capabilities;
    reader_->GetSupportedFeatures(capabilities);
    const json object = json::parse(capabilities);
    EXPECT_TRUE(object.contains("$Gfx Component")) << capabilities;
    EXPECT_TRUE(object.contains("$HWP_HIGH_PERF"));
    EXPECT_FALSE(object.contains("$CORE_TYPE"));
}

TEST_F(CpuReaderDriverTest, HybridClientListsCoreTypesAndPerClassGroups) {
    start("orvane-s", 1);
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);
    std::string capabilities;
    reader_->GetSupportedFeatures(capabilities);
    const json object = json::parse(capabilities);
    EXPECT_TRUE(object.contains("$CORE_TYPE")) << capabilities;
    EXPECT_TRUE(object.contains("$P_HWP_HIGH_PERF"));
    EXPECT_TRUE(object.contains("$E_OSPM_ACTIVITY_WINDOW"));
    EXPECT_FALSE(object.contains("$HWP_HIGH_PERF"));
}

TEST_F(CpuReaderDriverTest, ServerStartsWithoutFilesOrLibrariesAndAnswersPerPackage) {
    start("wendro", 0, {});
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);
    EXPECT_EQ(cpuReader().flags(), 0);
    for (std::int32_t pkg : {0, 1}) {
        EXPECT_EQ(ask({{"feature", "CMN_MICROCODE_UPDATE_REVISION"}, {"pkg", pkg}}),
                  std::make_pair(0, std::string("00000119")))
            << pkg;
    }
    EXPECT_EQ(ask({{"feature", "CMN_MICROCODE_UPDATE_REVISION"}, {"pkg", 2}}),
              std::make_pair(2025, std::string("-")));
    EXPECT_EQ(ask({{"feature", "CPUID"}}), std::make_pair(1, std::string("Invalid")));
}

TEST_F(CpuReaderDriverTest, ClientWithoutFrequencyFileIsNotAvailable) {
    start("pellor-s", 1, {api::CPUReader::kThermalFile});
    EXPECT_EQ(factory_->getReader("CPU", reader_), 1);
    EXPECT_EQ(reader_, nullptr);
    EXPECT_NE(factory_->getReader("CPU", reader_), 0) << "no reader is kept";
    EXPECT_EQ(reader_, nullptr);
}

TEST_F(CpuReaderDriverTest, ThermalFileWithoutPlatformsIsNotAvailable) {
    start("pellor-s", 1, {api::CPUReader::kFrequencyFile});
    std::ofstream(folder_.path() / api::CPUReader::kThermalFile) << R"({"Blocks": []})";
    {
        api::CPUReader reader("CPU", settings_, access_, Topology::getInstance());
        EXPECT_EQ(reader.Init(), 1);
        EXPECT_EQ(reader.initError(), "Platforms key does not exist");
        EXPECT_EQ(reader.flags() & 12, 0);
    }
    EXPECT_EQ(factory_->getReader("CPU", reader_), 1);
    EXPECT_EQ(reader_, nullptr);
}

// ---- Limits, platform info, graphics, workload ----

// Every name of the limit, platform, graphics, workload and power-plan features.
std::vector<std::string> limitFeatureNames() {
    std::vector<std::string> names;
    for (const auto& binding : api::CPUReader::clientFeatures()) {
        api::cpuvalues::Call call{};
        api::cpuvalues::StatusDecoding decoding{};
        const std::string name(binding.name);
        if (api::cpuvalues::callOf(name, call)) {
            names.push_back(name.rfind("CTDP_", 0) == 0 ? name + "_1" : name);
        } else if (api::cpuvalues::statusDecoding(name, 0, decoding)) {
            names.push_back(name);
        }
    }
    for (const char* name : {"CPU_WORKLOAD_0", "GFX_WORKLOAD", "POWER_PLAN", "ACTIVE_DURATION_IN_CYCLE",
                             "IDLE_DURATION_IN_CYCLE", "START_DELAY", "CUR_CYCLE_NUMBER", "WORKLOAD"}) {
        names.emplace_back(name);
    }
    return names;
}

struct ClipCase {
    const char* profile;
    const char* pl1Clipped;  // the name a PL1 clip adds to "IA_CLIP_REASON"
};

void PrintTo(const ClipCase& c, std::ostream* out) {
    *out << c.profile;
}

class CpuReaderLimitsDriverTest : public CpuReaderDriverTest,
                                  public ::testing::WithParamInterface<ClipCase> {};

TEST_P(CpuReaderLimitsDriverTest, LoweredPl1ClipsTheCoresAndTheLimitsAgreeWithTheRegister) {
    start(GetParam().profile, 1);
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);

    // Every name answers one of its texts; none throws or hangs.
    for (const auto& name : limitFeatureNames()) {
        const auto [status, text] = ask({{"feature", name}});
        EXPECT_TRUE(status == 0 || status == 1) << name;
        EXPECT_FALSE(text.empty() && name.rfind("Get", 0) != 0) << name;
    }

    // A poll takes each reading once, however many of its names are selected.
    {
        json uids = json::object();
        json selection = json::array();
        int uid = 1;
        for (const char* name :
             {"MSR_PKG_PL1_ENABLE_STATUS", "MSR_PKG_PL1_CRITICAL_CLAMP", "MSR_PKG_PL1_POWER",
              "MSR_PKG_PL1_TIME", "MSR_PKG_PL2_ENABLE_STATUS", "MSR_PKG_PL2_POWER", "MSR_PKG_PL2_TIME"}) {
            uids[std::to_string(uid)] = {{"feature", name}, {"uid", uid}};
            selection.push_back({uid++, true});
        }
        reader_->SetUIDstoFeatures({{"UIDs", uids}, {"Selection", selection}});
        test::CountingDevice device;
        ask({{"feature", "MSR_PKG_PL1_POWER"}});
        const std::uint64_t one = device.requests;
        std::map<std::int32_t, std::string> values;
        EXPECT_EQ(reader_->GetFeatureValues(values), 0);
        EXPECT_EQ(device.requests, 2 * one);
        ASSERT_EQ(values.size(), 7u);
        EXPECT_EQ(values[3], ask({{"feature", "MSR_PKG_PL1_POWER"}}).second);
        EXPECT_EQ(values[5], ask({{"feature", "MSR_PKG_PL2_ENABLE_STATUS"}}).second);
    }

    std::uint64_t units = 0;
    std::uint64_t limit = 0;
    ASSERT_TRUE(access_->readMsr(0, 0x606, &units));
    ASSERT_TRUE(access_->readMsr(0, 0x610, &limit));
    const double powerUnit = 1.0 / static_cast<double>(1u << (units & 0xF));
    const auto pl1Power = [&] { return static_cast<double>(limit & 0x7FFF) * powerUnit; };
    const auto agree = [&] {
        const auto [status, text] = ask({{"feature", "MSR_PKG_PL1_POWER"}});
        EXPECT_EQ(status, 0);
        EXPECT_DOUBLE_EQ(std::stod(text), pl1Power()) << text;
        const auto [objectStatus, object] = ask({{"feature", "GetPLInfoFromMSR"}, {"param", nullptr}});
        EXPECT_EQ(objectStatus, 0);
        const json parsed = json::parse(object);
        EXPECT_DOUBLE_EQ(parsed["PowerLimit1"].get<double>(), pl1Power()) << object;
        EXPECT_EQ(parsed["PowerLimit1Enabled"], (limit & 0x8000) != 0 ? "Yes" : "No");
    };
    agree();

    // PL1 at one watt, enabled, on every package: far below what the load draws.
    limit = (limit & ~std::uint64_t{0xFFFF}) | 0x8000 | static_cast<std::uint64_t>(1.0 / powerUnit);
    for (std::int32_t cpu = 0; cpu < Topology::getInstance()->getLogicalProcessorCount(); ++cpu) {
        ASSERT_TRUE(access_->writeMsr(cpu, 0x610, limit));
    }
    agree();
    std::string clip;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        clip = ask({{"feature", "IA_CLIP_REASON"}}).second;
        if (clip.find(GetParam().pl1Clipped) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(clip.find(GetParam().pl1Clipped), std::string::npos) << clip;
}

INSTANTIATE_TEST_SUITE_P(Families, CpuReaderLimitsDriverTest,
                         ::testing::Values(ClipCase{"pellor-s", "PBM_PL1;"}, ClipCase{"orvane-s", "PBM_PL1;"},
                                           ClipCase{"wendro", "RAPL PL1;"},
                                           ClipCase{"rennic-m", "RAPL PL1;"}),
                         [](const auto& info) {
                             std::string name = info.param.profile;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A workload of the test's own in the workload registry, in place of the build's.
class StatusWorkload final : public api::IWorkloadApi {
  public:
    explicit StatusWorkload(json status) : status_(std::move(status)) {}
    std::int32_t Init() override { return 0; }
    std::int32_t Run(json&) override { return 0; }
    std::int32_t Stop(json&) override {
        std::lock_guard lock(mutex_);
        status_ = nullptr;
        return 0;
    }
    json GetStatus() override {
        std::lock_guard lock(mutex_);
        return status_;
    }

  private:
    std::mutex mutex_;  // guards status_
    json status_;
};

// Puts the build's own workload accessors back, or none where the build has none.
struct RegisteredWorkloads {
    ~RegisteredWorkloads() {
        for (const auto name : WorkloadNames) WorkloadApiFactory::unregisterWorkload(name);
        for (const auto& workload : workloads())
            WorkloadApiFactory::registerWorkload(workload.name, workload.instance);
    }
};

TEST_F(CpuReaderDriverTest, WorkloadLevelsPowerPlanAndBadRequests) {
    start("pellor-s", 1);
    RegisteredWorkloads restore;
    WorkloadApiFactory::unregisterWorkload("GFX");
    auto cpu = std::make_shared<StatusWorkload>(
        json{{"core-test", "AVX2"}, {"core-range", {0, 1, 2, 3}}, {"pwr-level", 90}});
    WorkloadApiFactory::registerWorkload(
        "CPU", [cpu](const AppSettings&, PlexaAccess*, PlatformContext*) { return cpu; });
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);

    const auto answer = [&](const char* feature, std::int32_t status, const char* text) {
        EXPECT_EQ(ask({{"feature", feature}}), std::make_pair(status, std::string(text))) << feature;
    };
    answer("CPU_WORKLOAD_2", 0, "90");
    answer("CPU_WORKLOAD_7", 1, "0");
    answer("GFX_WORKLOAD", 1, "0");  // no graphics workload in the registry: none runs
    json entry;
    cpu->Stop(entry);
    answer("CPU_WORKLOAD_2", 0, "0");
    answer("CPU_WORKLOAD_7", 0, "0");
    auto gfx = std::make_shared<StatusWorkload>(json{{"pwr-level", 80}});
    WorkloadApiFactory::registerWorkload(
        "GFX", [gfx](const AppSettings&, PlexaAccess*, PlatformContext*) { return gfx; });
    answer("GFX_WORKLOAD", 0, "80");
    for (const char* name : {"ACTIVE_DURATION_IN_CYCLE", "IDLE_DURATION_IN_CYCLE", "START_DELAY",
                             "CUR_CYCLE_NUMBER", "WORKLOAD"}) {
        answer(name, 0, "Invalid");
    }

    // The active scheme of the power stand-in.
    const std::pair<const char*, const char*> schemes[] = {
        {"{381B4222-F694-41F0-9685-FF5BB260DF2E}", "Balanced"},
        {"{A1841308-3541-4FAB-BC81-F71556F20B4A}", "Power Saver"},
        {"{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}", "High Performance"},
    };
    for (const auto& [guid, name] : schemes) {
        win::GUID scheme{};
        ASSERT_TRUE(win::guidFromText(guid, scheme));
        ASSERT_EQ(win::PowerSetActiveScheme(nullptr, &scheme), 0u);
        answer("POWER_PLAN", 0, name);
    }

    // Requests that name no value reach no register.
    test::CountingDevice device;
    answer("CTDP_FREQ_x", 1, "Invalid");
    answer("CTDP_PKG_TDP", 1, "Invalid");
    answer("CPU_WORKLOAD_x", 1, "Invalid");
    answer("GetPLInfoFromMSRs", 1, "Invalid");
    std::string text;
    EXPECT_EQ(reader_->GetValue(json::array({"IA_CLIP_REASON"}), text), 1);
    EXPECT_EQ(text, "Invalid");
    EXPECT_EQ(reader_->GetValue({{"feature", 7}}, text), 1);
    EXPECT_EQ(device.requests, 0u);
    answer("GetPLInfoFromMSR", 0, "");
    EXPECT_GT(device.requests, 0u) << "an object name without \"param\" still reads";
}

}  // namespace
}  // namespace vorn
