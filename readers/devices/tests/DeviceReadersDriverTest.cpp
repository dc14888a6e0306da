// The device readers through the real driver host: the readerq program on several machines, and
// the readers in this process over the process's hardware access facade and topology.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "platform/win/ServiceManager.h"
#include "readers/devices/CStateReader.h"
#include "readers/devices/PCHReader.h"
#include "readers/devices/TopoReader.h"
#include "readers/devices/tests/Readerq.h"
#include "sdk/plexa/PlexaOs.h"
#include "testing/DriverHost.h"

namespace {

using vorn::test::readerq;

using vorn::AppSettings;

// One run of readerq: the machine to simulate, the reader to ask, and the output expected. The
// value and noValue fields together choose between three outcomes: not available, answered, and
// answered without a value.
struct ReaderqCase {
    // This becomes the end of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char* name;
    const char* profile;
    // Handed to profileDocument along with the profile name to alter single parts of the machine,
    // such as one register; null where the case needs no change.
    nlohmann::json changes;
    const char* key;
    nlohmann::json request;
    const char* value;  // null: the reader is not available (Init answers 1)
    // readerq's reason when the reader answered with no value (GetValue not 0); it then ends with 1
    const char* noValue = nullptr;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of ReaderqCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const ReaderqCase& c, std::ostream* out) {
    *out << c.name;
}

class ReaderqTest : public ::testing::TestWithParam<ReaderqCase> {};

// The host has to exist before readerq runs and stay until it has ended, hence the local variable.
// The output comes back as a map from label to text, and each check supplies a default for an
// absent label that makes the comparison fail where the label is required.
TEST_P(ReaderqTest, PrintsTheReadersAnswer) {
    const ReaderqCase& c = GetParam();
    vorn::test::DriverHost host(vorn::test::profileDocument(c.profile, c.changes));
    const auto lines = readerq(c.key, c.request);
    if (c.value == nullptr) {
        // The default here is "0", the opposite of the later checks, because this one demands a
        // value other than 0 and an absent exit line must not pass.
        EXPECT_NE(lines.count("exit") ? lines.at("exit") : "0", "0");
        EXPECT_EQ(lines.count("Init") ? lines.at("Init") : "", "1");
        EXPECT_EQ(lines.count("Value"), 0u);
        return;
    }
    // The exit text is a wait status, which holds the exit code in its second byte: code 1 shows
    // as 1 * 256 = 256.
    EXPECT_EQ(lines.count("exit") ? lines.at("exit") : "", c.noValue == nullptr ? "0" : "256");
    EXPECT_EQ(lines.count("Init") ? lines.at("Init") : "", "0");
    EXPECT_EQ(lines.count("Value") ? lines.at("Value") : "<none>", c.value);
    // When no reason is expected, both sides are empty, so a stray readerq line fails the case as
    // well.
    EXPECT_EQ(lines.count("readerq") ? lines.at("readerq") : "", c.noValue == nullptr ? "" : c.noValue);
}

// Load 0 makes the feedback capabilities fixed numbers that the cases can compare exactly.
const nlohmann::json kIdle = {{"load", 0.0}};
// Makes reads of register 0x17D1 fail, so that the feedback reader has to report itself as not
// available.
const nlohmann::json kConfigFaults = {{"msr", {{"0x17D1", {{"fail", true}}}}}};
// Puts a raw 1 in the register, from which the dvpu_total case expects the text "1000.000000".
const nlohmann::json kPackagePowerOne = {{"mmio", {{"dvpu", {{"registers", {{"0x2BC", "0x1"}}}}}}}};

// Builds the three texts that pick out one capability. For ("PERF", 3, 1) they are "PERF_CPBLTY",
// "VNT-CPU3" and "Performance capability-C1". A kind other than "PERF" gets the energy efficiency
// name.
nlohmann::json kCapability(const std::string& kind, int cpu, int cls) {
    const std::string prefix = kind == "PERF" ? "Performance capability-C" : "Energy Efficiency capability-C";
    return {{"feature", kind + "_CPBLTY"},
            {"groupName", "VNT-CPU" + std::to_string(cpu)},
            {"name", prefix + std::to_string(cls)}};
}

// 0x1FB is 507; read as a signed number of 9 bits it is 507 - 512 = -5, the text that
// pch_minimum_negative expects. Without the sign extension the answer would be a large positive
// number.
const nlohmann::json kMinimumFive = {{"mmio", {{"pwrm", {{"registers", {{"0x1500", "0x1FB"}}}}}}}};

// On pellor-s each core holds two processors, so PHYCORE_3 lists 2 * 3 and 2 * 3 + 1, "6;7". On
// pellor-p the six big cores take processors 0 to 11, which makes CPU 12 the first small one. CPU
// 3 at class 1 gives 255 - 12 = 243, and CPU 12 at class 0 gives the full 255. A core number
// beyond the last is still an answer, "invalid" with exit 0, whereas a CPU beyond the last makes
// the feedback reader fail the request.
INSTANTIATE_TEST_SUITE_P(
    Machines, ReaderqTest,
    ::testing::Values(
        ReaderqCase{"pch_minimum_negative", "pellor-s", kMinimumFive, "PCH", {{"feature", "MIN_DTS"}}, "-5"},
        ReaderqCase{"smt_core", "pellor-s", nullptr, "Topology", {{"feature", "PHYCORE_0"}}, "0;1"},
        ReaderqCase{"trailing_text", "pellor-s", nullptr, "Topology", {{"feature", "PHYCORE_3x"}}, "6;7"},
        ReaderqCase{
            "beyond_the_cores", "pellor-s", nullptr, "Topology", {{"feature", "PHYCORE_99"}}, "invalid"},
        ReaderqCase{"small_core", "orvane-s", nullptr, "Topology", {{"feature", "PHYCORE_13"}}, "19"},
        // rennic-m: a hybrid part without SMT; its big cores list the one processor they have.
        ReaderqCase{
            "big_core_of_one_thread", "rennic-m", nullptr, "Topology", {{"feature", "PHYCORE_0"}}, "0"},
        ReaderqCase{
            "last_big_core_of_one_thread", "rennic-m", nullptr, "Topology", {{"feature", "PHYCORE_3"}}, "3"},
        ReaderqCase{"ht", "pellor-s", nullptr, "Topology", {{"feature", "HT_CAPABILITY"}}, "HT Enabled"},
        // pellor-p: 6 big cores of two threads, then 8 small cores; idle, every capability is its
        // core type's top less 12 per class.
        ReaderqCase{"feedback_big_core", "pellor-p", kIdle, "VNT", kCapability("PERF", 3, 1), "243"},
        ReaderqCase{"feedback_small_core", "pellor-p", kIdle, "VNT", kCapability("ENER_EFF", 12, 0), "255"},
        ReaderqCase{"feedback_beyond_the_cpus", "pellor-p", kIdle, "VNT", kCapability("PERF", 999, 0),
                    "Invalid", "no value: the reader could not answer the request (status 1)"},
        ReaderqCase{"no_feature", "pellor-s", nullptr, "CPU", nlohmann::json::object(), "Invalid",
                    "no value: the request names no \"feature\" text"},
        ReaderqCase{"feedback_enabled", "pellor-p", nullptr, "VNT", {{"feature", "VNTENABLECHECK"}}, "Yes"},
        // The CPU reader reports the feedback disabled when 0x17D1 cannot be read or the processor
        // has no table: the feedback reader is then not available.
        ReaderqCase{"feedback_config_faults",
                    "pellor-p",
                    kConfigFaults,
                    "VNT",
                    {{"feature", "VNTMSRCHECK"}},
                    nullptr},
        ReaderqCase{"no_feedback", "orvane-s", nullptr, "VNT", {{"feature", "HFICheck"}}, nullptr},
        ReaderqCase{"ivpu_frequency", "pellor-p", nullptr, "iVPU", {{"feature", "VPU_FREQ"}}, "1400.000000"},
        ReaderqCase{"ivpu_turbo", "pellor-p", nullptr, "iVPU", {{"feature", "TURBO_CAP"}}, "Enabled"},
        ReaderqCase{
            "dvpu_total", "pellor-p", kPackagePowerOne, "dVPU", {{"feature", "QVBD0_PWR"}}, "1000.000000"},
        ReaderqCase{"dvpu_above_4gib", "pellor-px", nullptr, "dVPU", {{"feature", "THROTTLING_TEMP"}}, "29"}),
    [](const auto& info) { return std::string(info.param.name); });

// readerq ends as Vorn does: the driver service that its run installed and started is stopped and
// removed, and the device goes with the host.
TEST(Readerq, StopsAndRemovesTheDriverServiceItStarted) {
    vorn::test::DriverHost host("pellor-s");
    const auto lines = readerq("Topology", {{"feature", "PHYCORE_0"}});
    EXPECT_EQ(lines.count("Init") ? lines.at("Init") : "", "0");
    EXPECT_EQ(lines.at("exit"), "0");
    namespace win = vorn::win;
    // The connect right is enough to look up a service. The lookup comes after readerq has ended,
    // so it sees what the run left behind.
    win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    win::SC_HANDLE service = win::OpenServiceA(manager, plexa::kDriverServiceName, win::SERVICE_QUERY_STATUS);
    // A null handle is the expected result: a service that is not installed cannot be opened. The
    // check does not end the test, so the handles below are closed either way.
    EXPECT_EQ(service, nullptr) << "the service is still installed";
    if (service != nullptr) win::CloseServiceHandle(service);
    win::CloseServiceHandle(manager);
    // The host is still in scope here, so the socket's absence is not the work of the host's
    // destructor.
    EXPECT_FALSE(std::filesystem::exists(host.state() / "devices" / "Plexadrv.sock"));
}

// The key is checked before the feature: the request itself is a valid one for the topology
// reader, and yet the run ends with code 1 and names the key.
TEST(Readerq, NamesAReaderKeyItDoesNotKnowAndEndsWithOne) {
    vorn::test::DriverHost host("pellor-s");
    const auto lines = readerq("Nope", {{"feature", "PHYCORE_0"}});
    EXPECT_EQ(lines.count("Init") ? lines.at("Init") : "", "2005");
    EXPECT_EQ(lines.count("readerq") ? lines.at("readerq") : "", "no reader is named \"Nope\"");
    EXPECT_EQ(lines.at("exit"), "256");
}

// The readers in this process over the driver host of the default machine.
class DeviceReadersOnDriverTest : public ::testing::Test {
  protected:
    // The order is fixed: the driver host first, then the access facade that connects to it, then
    // the topology. A fatal failure here skips the test body, but TearDown still runs.
    void SetUp() override {
        host = std::make_unique<vorn::test::DriverHost>("pellor-s");
        access = vorn::PlexaAccess::getInstance();
        // This call answers 1 for success, unlike the Init of the readers, where 0 is success.
        ASSERT_EQ(access->initialize(), 1u);
        topology = vorn::Topology::getInstance();
        ASSERT_NE(topology, nullptr);
        settings.platformFamily = 2;
        settings.platformDisplayName = "Pellor S Quorl Processor";
    }
    // Undoes SetUp in reverse order. The topology and the access facade are shared by the whole
    // process, so leaving them set up would carry this machine into the next test, and the host
    // must outlast the connection to it.
    void TearDown() override {
        vorn::Topology::releaseLibrary();
        access->terminate();
        host.reset();
    }
    // A pointer and not a plain member, so that SetUp decides when the host starts and TearDown
    // can end it after the facade has let go.
    std::unique_ptr<vorn::test::DriverHost> host;
    // Both pointers come from getInstance and are not deleted here; TearDown ends them through
    // their own calls.
    vorn::PlexaAccess* access = nullptr;
    vorn::Topology* topology = nullptr;
    AppSettings settings;
};

// The pause lies between Init and the one GetValue, so that the driver's clock moves on before the
// power is asked for.
TEST_F(DeviceReadersOnDriverTest, ChipsetPowerIsPositiveAfterTheFirstReading) {
    vorn::api::PCHReader reader("PCH", settings, access, topology, VORN_BIN_DIR "/PCHThermal_KeyValue.json");
    ASSERT_EQ(reader.Init(), 0);
    std::string features;
    reader.GetSupportedFeatures(features);
    EXPECT_EQ(features, R"({"$MAX_DTS":1,"$MIN_DTS":1,"$PCH_POWER":1})");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // real time: the driver's clock
    std::string power;
    ASSERT_EQ(reader.GetValue({{"feature", "PCH_POWER"}}, power), 0);
    // A text that is no number makes stod throw, which fails the test too.
    EXPECT_GT(std::stod(power), 0.0) << power;
}

// An older chipset finds its sensor behind a thermal device; an older family reads it.
TEST(OlderChipsetOnDriverTest, ReadsItsSensorThroughTheThermalDevice) {
    auto profile = vorn::test::profileDocument("pellor-s");
    // Starts from the default machine, gives the device at 0:31.0 another id and adds a device at
    // 0:20.2. Together with family 5 below, this leads the reader to a different feature list from
    // that of the default machine.
    profile["pci"]["0:31.0"]["device"] = "0xA2C4";
    profile["pci"]["0:20.2"] = {{"vendor", "0x7A11"}, {"device", "0xA2B1"}, {"class", "0x118000"}};
    vorn::test::DriverHost host(profile);
    vorn::PlexaAccess* access = vorn::PlexaAccess::getInstance();
    ASSERT_EQ(access->initialize(), 1u);
    AppSettings settings;
    settings.platformFamily = 5;
    settings.platformDisplayName = "Rennic M Quorl Processor";
    {
        // The inner block destroys the reader before terminate is called, so it does not outlive
        // the connection it was given. The topology is null, as the chipset features asked for
        // here are read without it.
        vorn::api::PCHReader reader("PCH", settings, access, nullptr,
                                    VORN_BIN_DIR "/PCHThermal_KeyValue.json");
        ASSERT_EQ(reader.Init(), 0);
        EXPECT_EQ(reader.chipsetType(), 2);
        EXPECT_EQ(reader.algorithm(), 0);
        std::string features;
        reader.GetSupportedFeatures(features);
        // Four features where the default machine lists three, and with no minimum or maximum. The
        // list is sorted by key, so the text can be compared as a whole.
        EXPECT_EQ(features, R"({"$PCH_CAT_TRIP_POINT":1,"$PCH_DTS":1,"$PCH_POWER":1,"$THROTTLING_LEVEL":1})");
        std::string text;
        ASSERT_EQ(reader.GetValue({{"feature", "PCH_DTS"}}, text), 0);
        EXPECT_GT(std::stoi(text), 20);
        ASSERT_EQ(reader.GetValue({{"feature", "THROTTLING_LEVEL"}}, text), 0);
        EXPECT_EQ(text, "No Throttling");
        // Just the status is checked here; the trip point's text is left open.
        EXPECT_EQ(reader.GetValue({{"feature", "PCH_CAT_TRIP_POINT"}}, text), 0);
    }
    access->terminate();
}

// The counts fit together: one package with 8 cores of two threads gives 16 logical processors.
TEST_F(DeviceReadersOnDriverTest, TopologyCounts) {
    vorn::api::TopoReader reader("Topology", settings, access, topology);
    ASSERT_EQ(reader.Init(), 0);
    const std::pair<const char*, const char*> cases[] = {{"TOTAL_PROC", "1"},
                                                         {"TOTAL_PHY_CORES", "8"},
                                                         {"TOTAL_LOG_CORES", "16"},
                                                         {"HT_CAPABILITY", "HT Enabled"}};
    for (const auto& [feature, text] : cases) {
        std::string out;
        EXPECT_EQ(reader.GetValue({{"feature", feature}}, out), 0) << feature;
        EXPECT_EQ(out, text) << feature;
    }
    std::string out;
    // The prefix without a number is a failed request, with status 1 and "Invalid". A number past
    // the last core, as in the beyond_the_cores case, is answered with "invalid" in small letters.
    EXPECT_EQ(reader.GetValue({{"feature", "PHYCORE_"}}, out), 1);
    EXPECT_EQ(out, "Invalid");
    // The prefilled text shows that this reader leaves the output alone and does not write an
    // empty list.
    std::string unchanged = "given";
    reader.GetSupportedFeatures(unchanged);
    EXPECT_EQ(unchanged, "given");
}

// Selects 7 package features and 3 features for each of 16 processors, 7 + 16 * 3 = 55 uids, so
// that one pass must serve them all. The features of a processor share their names; the number in
// the group name tells the processors apart.
TEST_F(DeviceReadersOnDriverTest, ResidenciesOfEveryCoreInOnePass) {
    vorn::api::CStateReader reader("CState", settings, access, topology);
    ASSERT_EQ(reader.Init(), 0);
    nlohmann::json uids = nlohmann::json::object();
    nlohmann::json selection = nlohmann::json::array();
    // Always the next free uid: it is used for the entry and then advanced in the selection, so
    // both hold the same number. It ends at 56, which is why the size check subtracts 1.
    int uid = 1;
    for (const char* feature : {"PKG_C2", "PKG_C3", "PKG_C6", "PKG_C7", "PKG_C8", "PKG_C9", "PKG_C10"}) {
        uids[std::to_string(uid)] = {{"feature", feature}, {"uid", uid}};
        selection.push_back({uid++, true});
    }
    for (int core = 0; core < 16; ++core) {
        for (const char* feature : {"CORE_C3", "CORE_C6", "CORE_C7"}) {
            uids[std::to_string(uid)] = {{"feature", feature},
                                         {"groupName", "CPU" + std::to_string(core) + " CState Residency"}};
            selection.push_back({uid++, true});
        }
    }
    reader.SetUIDstoFeatures({{"UIDs", uids}, {"Selection", selection}});
    std::map<std::int32_t, std::string> values;
    reader.GetFeatureValues(values);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The second pass writes into the same map, so the checks below see the texts taken after the
    // pause.
    reader.GetFeatureValues(values);
    // A uid that got no text would otherwise go unnoticed, since the loop looks only at what is in
    // the map.
    ASSERT_EQ(values.size(), static_cast<std::size_t>(uid - 1));
    for (const auto& [id, text] : values) {
        // An answer such as "Invalid" makes stod throw, so this line also proves that each uid got
        // a number.
        const double percent = std::stod(text);
        EXPECT_GE(percent, 0.0) << id;
        EXPECT_LE(percent, 100.0) << id;
    }
}

}  // namespace
