// The reader "CPU" made by the reader factory over the real driver host: start-up with the
// shipped register files, the package power and CPUID end to end, the capability object, the
// server table, and start-ups that must leave no reader behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/GlobalSettings.h"
#include "app/PlatformContext.h"
#include "app/ReaderApiFactory.h"
#include "app/Subsystems.h"
#include "platform/machine/MachineProfile.h"
#include "readers/cpu/CPUReader.h"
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

}  // namespace
}  // namespace vorn
