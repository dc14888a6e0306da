// The C-state reader on a simulated machine in this process, on a clock the test moves: the
// topology comes through the driver's dispatch in place of the device, the C-state library
// through the hardware seam bound to the same machine.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hardware/tests/SimulatedPackage.h"
#include "platform/machine/MachineTestAccess.h"
#include "readers/devices/CStateReader.h"
#include "telemetry/cstate/CStateInternal.h"
#include "testing/SimulatedMachineHardware.h"

namespace {

using vorn::AppSettings;
using vorn::api::CStateReader;

// The machine seen by a reader whose requests wait behind other readers' and keep the processor
// they run on busy: while `slowCpu` is set, every MSR read on it takes 1 ms of the machine's time,
// during which that processor is fully busy (the rest stay idle).
class SlowMachineHardware : public vorn::test::SimulatedMachineHardware {
  public:
    SlowMachineHardware(vorn::platform::Machine& machine, std::shared_ptr<vorn::platform::ManualClock> clock)
        : SimulatedMachineHardware(machine, clock), machine_(machine), clock_(std::move(clock)) {}
    HaldenStatus ReadMSR(std::uint32_t cpu, std::uint32_t msr, std::uint32_t* high,
                         std::uint32_t* low) override {
        if (slowCpu && cpu == *slowCpu) {
            std::vector<double> busy(machine_.logicalCpuCount(), 0.0);
            busy[cpu] = 1.0;
            machine_.testAccess().setBusy(busy);
            clock_->advanceNs(1'000'000);
            machine_.testAccess().setBusy(std::vector<double>(machine_.logicalCpuCount(), 0.0));
        }
        return SimulatedMachineHardware::ReadMSR(cpu, msr, high, low);
    }
    std::optional<std::uint32_t> slowCpu;

  private:
    vorn::platform::Machine& machine_;
    std::shared_ptr<vorn::platform::ManualClock> clock_;
};

class CStateReaderTest : public ::testing::Test {
  protected:
    void start(std::int32_t family, const char* profile = "pellor-s") {
        reader.reset();
        access.reset();
        hardware.reset();
        package.reset();
        package = std::make_unique<vorn::test::SimulatedPackage>(profile, nlohmann::json{{"load", 0.5}});
        hardware = std::make_unique<SlowMachineHardware>(package->machine(), package->clock);
        access = std::make_unique<vorn::PlexaAccess>(*hardware);
        cstate::ResetLibraryForTesting();
        telemetry::BindHardware(hardware.get());
        AppSettings settings;
        settings.platformFamily = family;
        reader = std::make_unique<CStateReader>("CState", settings, access.get(), &package->topology);
        ASSERT_EQ(reader->Init(), 0);
    }
    void TearDown() override {
        telemetry::BindHardware(nullptr);
        cstate::ResetLibraryForTesting();
    }
    void run(std::int64_t ms) {
        for (std::int64_t i = 0; i < ms / 10; ++i) {
            package->advanceMs(10);
            package->machine().power();
        }
    }
    std::pair<std::int32_t, std::string> read(const nlohmann::json& request) {
        std::string out = "untouched";
        const std::int32_t status = reader->GetValue(request, out);
        return {status, out};
    }
    static nlohmann::json core(int index, const char* feature) {
        return {{"feature", feature}, {"groupName", "CPU" + std::to_string(index) + " CState Residency"}};
    }
    static double percent(const std::string& text) {
        const double value = std::stod(text);
        EXPECT_GE(value, 0.0) << text;
        EXPECT_LE(value, 100.0) << text;
        return value;
    }

    std::unique_ptr<vorn::test::SimulatedPackage> package;
    std::unique_ptr<SlowMachineHardware> hardware;
    std::unique_ptr<vorn::PlexaAccess> access;
    std::unique_ptr<CStateReader> reader;
};

TEST_F(CStateReaderTest, PolledResidenciesStayWithinAHundredPercent) {
    start(2);
    nlohmann::json uids = {{"1", {{"feature", "PKG_C6"}, {"uid", 1}}},
                           {"2", {{"feature", "PKG_C0"}, {"uid", 2}}},
                           {"3", core(3, "CORE_C7")},
                           {"4", core(3, "CORE_C6")},
                           {"5", core(3, "CORE_C3")}};
    reader->SetUIDstoFeatures(
        {{"UIDs", uids}, {"Selection", {{1, true}, {2, true}, {3, true}, {4, true}, {5, true}}}});
    std::map<std::int32_t, std::string> values;
    {
        // A poll whose stop is requested reads nothing, the package residencies included.
        std::stop_source stopped;
        stopped.request_stop();
        const vorn::api::PollStopScope scope(stopped.get_token());
        const auto requests = hardware->requests();
        reader->GetFeatureValues(values);
        EXPECT_TRUE(values.empty());
        EXPECT_EQ(hardware->requests(), requests);
    }
    reader->GetFeatureValues(values);  // the first pass sets the counters' starting points
    run(1000);
    const auto before = hardware->requests();
    reader->GetFeatureValues(values);
    ASSERT_EQ(values.size(), 5u);
    double coreSum = 0;
    for (int uid : {3, 4, 5}) coreSum += percent(values[uid]);
    EXPECT_LE(coreSum, 100.5);
    EXPECT_GT(coreSum, 0.0);  // one reading of the core serves all three
    percent(values[1]);
    percent(values[2]);
    // One package reading (TSC and seven state counters) and one core reading (TSC and three counters, twice
    // for the TSC) per pass; the guard keeps the core's other features off the driver.
    EXPECT_LE(hardware->requests() - before, 24u);
}

// A reading of a core that outlasts the 2 ms guard (its requests wait behind other readers', and
// keep its processor busy meanwhile) still serves every feature of that core in the pass: each
// covers the whole poll interval, not the few milliseconds of the reading itself.
TEST_F(CStateReaderTest, ASlowReadingServesEveryFeatureOfItsCoreForThePollInterval) {
    start(3);  // the getter's algorithm measures C1 as well
    package->machine().testAccess().setBusy(std::vector<double>(16, 0.0));
    nlohmann::json uids = nlohmann::json::object();
    nlohmann::json selection = nlohmann::json::object();
    const char* features[] = {"CORE_C0", "CORE_C1", "CORE_C3", "CORE_C6", "CORE_C7"};
    for (int cpu : {0, 1}) {
        for (int i = 0; i < 5; ++i) {
            const int uid = 10 * cpu + i + 1;
            uids[std::to_string(uid)] = core(cpu, features[i]);
            uids[std::to_string(uid)]["uid"] = uid;
            selection[std::to_string(uid)] = true;
        }
    }
    std::vector<std::pair<int, bool>> selected;
    for (const auto& [key, on] : selection.items()) selected.emplace_back(std::stoi(key), on.get<bool>());
    reader->SetUIDstoFeatures({{"UIDs", uids}, {"Selection", selected}});
    std::map<std::int32_t, std::string> values;
    reader->GetFeatureValues(values);  // the library's first call answers zeros and reads nothing
    run(10);
    reader->GetFeatureValues(values);  // the counters' starting points
    run(1000);
    for (std::uint32_t slow : {0u, 1u}) {
        hardware->slowCpu = slow;
        reader->GetFeatureValues(values);
        hardware->slowCpu.reset();
        run(1000);
        for (int cpu : {0, 1}) {
            // Idle: a tenth of the time in C1, six in C6, three in C7, none in C0 or C3 (the
            // reading's own milliseconds are well under 1 %).
            const int uid = 10 * cpu;
            ASSERT_EQ(values.size(), 10u);
            EXPECT_NEAR(percent(values[uid + 1]), 0.0, 1.0) << "C0 of CPU" << cpu << ", slow CPU" << slow;
            EXPECT_NEAR(percent(values[uid + 2]), 10.0, 1.0) << "C1 of CPU" << cpu << ", slow CPU" << slow;
            EXPECT_NEAR(percent(values[uid + 3]), 0.0, 1.0) << "C3 of CPU" << cpu << ", slow CPU" << slow;
            EXPECT_NEAR(percent(values[uid + 4]), 60.0, 1.0) << "C6 of CPU" << cpu << ", slow CPU" << slow;
            EXPECT_NEAR(percent(values[uid + 5]), 30.0, 1.0) << "C7 of CPU" << cpu << ", slow CPU" << slow;
        }
    }
}

TEST_F(CStateReaderTest, WithinTwoMillisecondsTheLastReadingAnswersAgain) {
    start(2);
    read({{"feature", "PKG_C6"}});
    read(core(2, "CORE_C6"));
    run(500);
    const auto first = read({{"feature", "PKG_C6"}});
    const auto firstCore = read(core(2, "CORE_C6"));
    const auto requests = hardware->requests();
    package->advanceMs(1);
    EXPECT_EQ(read({{"feature", "PKG_C6"}}), first);
    EXPECT_EQ(read(core(2, "CORE_C6")), firstCore);
    EXPECT_EQ(hardware->requests(), requests);
    EXPECT_EQ(first.first, 0);
    percent(first.second);
}

TEST_F(CStateReaderTest, AlgorithmsFollowTheFamily) {
    EXPECT_EQ(CStateReader::getterAlgorithm(0), 1);
    EXPECT_EQ(CStateReader::getterAlgorithm(2), 1);
    EXPECT_EQ(CStateReader::getterAlgorithm(3), 2);
    EXPECT_EQ(CStateReader::getterAlgorithm(1), 2);
    EXPECT_EQ(CStateReader::fillAlgorithm(3), 1);
    EXPECT_EQ(CStateReader::fillAlgorithm(1), 2);
    EXPECT_EQ(CStateReader::fillAlgorithm(5), 2);

    // Family 3: the package fill uses the algorithm without a measured C0, the getter the one with it.
    start(3);
    reader->SetUIDstoFeatures(
        {{"UIDs", {{"9", {{"feature", "PKG_C0"}, {"uid", 9}}}}}, {"Selection", {{9, true}}}});
    std::map<std::int32_t, std::string> values;
    reader->GetFeatureValues(values);
    read({{"feature", "PKG_C0"}});
    run(1000);
    reader->GetFeatureValues(values);
    EXPECT_EQ(values[9], "0.000000");
    const auto direct = read({{"feature", "PKG_C0"}});
    EXPECT_EQ(direct.first, 0);
    EXPECT_GT(percent(direct.second), 0.0);
}

TEST_F(CStateReaderTest, StatesTheAlgorithmDoesNotServeLeaveTheOutput) {
    start(2);
    EXPECT_EQ(read({{"feature", "PKG_C0"}}), std::make_pair(0, std::string("untouched")));
    EXPECT_EQ(read({{"feature", "PKG_C4"}}), std::make_pair(0, std::string("untouched")));
    EXPECT_EQ(read(core(0, "CORE_C1")), std::make_pair(0, std::string("untouched")));
    EXPECT_EQ(read({{"feature", "CORE_C7"}, {"groupName", "CPU7"}}).first, 0);  // no suffix: core 0
}

TEST_F(CStateReaderTest, BadRequestsAnswerWithoutADriverRequest) {
    start(2);
    const auto before = hardware->requests();
    const struct {
        nlohmann::json request;
        std::pair<std::int32_t, std::string> answer;
    } cases[] = {
        {core(4096, "CORE_C7"), {1, "Invalid"}},
        {core(16, "CORE_C7"), {1, "Invalid"}},  // 16 logical processors: 0 to 15
        {core(-1, "CORE_C7"), {1, "Invalid"}},
        {{{"feature", "CORE_C7"}}, {1, "Invalid"}},  // no group
        {{{"feature", "CORE_C7"}, {"groupName", "CP"}}, {1, "Invalid"}},
        {{{"feature", "CORE_C7"}, {"groupName", "CPUx CState Residency"}}, {1, "Invalid"}},
        {core(1, "CORE"), {1, "Invalid"}},
        {{{"feature", "PKG"}}, {1, "Invalid"}},
        {{{"feature", "PKG_Cx"}}, {1, "Invalid"}},
        {nlohmann::json::object(), {1, "Invalid"}},
        {{{"feature", "RING"}}, {1, "untouched"}},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.request), c.answer) << c.request.dump();
    EXPECT_EQ(hardware->requests(), before);
    EXPECT_EQ(read(core(15, "CORE_C7")).first, 0);  // still usable
}

// The states offered: those whose residency counters answer, and on family 1 the computed C0 and
// C1 as well. A generation without core C3 and C7 counters offers neither, where they would read
// 0 % for ever.
TEST_F(CStateReaderTest, SupportedFeaturesAreTheStatesWithCounters) {
    const std::string packageStates = R"("$PKG_C10":1,"$PKG_C2":1,"$PKG_C3":1,"$PKG_C6":1,"$PKG_C7":1,)"
                                      R"("$PKG_C8":1,"$PKG_C9":1)";
    const struct {
        std::int32_t family;
        const char* profile;
        std::string expected;
    } cases[] = {
        {0, "pellor-s", R"({"$CORE_C3":1,"$CORE_C6":1,"$CORE_C7":1,)" + packageStates + "}"},
        {1, "pellor-s",
         R"({"$CORE_C0":1,"$CORE_C1":1,"$CORE_C3":1,"$CORE_C6":1,"$CORE_C7":1,"$PKG_C0":1,"$PKG_C1":1,)" +
             packageStates + "}"},
        {1, "wendro",
         R"({"$CORE_C0":1,"$CORE_C1":1,"$CORE_C6":1,"$PKG_C0":1,"$PKG_C1":1,)" + packageStates + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " family " + std::to_string(c.family));
        start(c.family, c.profile);
        std::string text;
        reader->GetSupportedFeatures(text);
        EXPECT_EQ(text, c.expected);
    }
}

// A residency needs an interval between two readings: every residency, polled or asked directly,
// shows "-" until its reading covers one, and from the next poll on its share of that interval
// (the cores idle all of the last second: core C6 is 60 % of the idle time).
TEST_F(CStateReaderTest, EveryResidencyShowsNothingBeforeItsFirstInterval) {
    for (std::int32_t family : {1, 2, 3}) {
        SCOPED_TRACE(family);
        start(family);
        run(500);
        nlohmann::json uids = {{"1", {{"feature", "PKG_C6"}, {"uid", 1}}},
                               {"2", {{"feature", "PKG_C2"}, {"uid", 2}}},
                               {"3", core(3, "CORE_C6")},
                               {"4", core(3, "CORE_C3")},
                               {"5", core(0, "CORE_C6")}};
        reader->SetUIDstoFeatures(
            {{"UIDs", uids}, {"Selection", {{1, true}, {2, true}, {3, true}, {4, true}, {5, true}}}});
        std::map<std::int32_t, std::string> values;
        reader->GetFeatureValues(values);
        ASSERT_EQ(values.size(), 5u);
        for (const auto& [uid, text] : values) EXPECT_EQ(text, "-") << uid;
        EXPECT_EQ(read(core(7, "CORE_C6")), std::make_pair(0, std::string("-")));
        EXPECT_EQ(read({{"feature", "PKG_C6"}}), std::make_pair(0, std::string("-")));
        package->machine().testAccess().setBusy(std::vector<double>(16, 0.0));
        run(1000);
        reader->GetFeatureValues(values);
        for (const auto& [uid, text] : values) percent(text);
        EXPECT_NEAR(percent(values[5]), 60.0, 0.5);
        EXPECT_NEAR(percent(read(core(7, "CORE_C6")).second), 60.0, 0.5);
        percent(read({{"feature", "PKG_C6"}}).second);
    }
}

}  // namespace
