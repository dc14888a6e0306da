// The reader "CPU" made by the reader factory over the real driver host: start-up with the
// shipped register files, the package power and CPUID end to end, the capability object, the
// server table, and start-ups that must leave no reader behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/GlobalSettings.h"
#include "app/PlatformContext.h"
#include "app/ReaderApiFactory.h"
#include "hardware/LogicalProcessors.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "hardware/tests/SimulatedPackage.h"
#include "platform/machine/MachineProfile.h"
#include "platform/win/Power.h"
#include "program/Subsystems.h"
#include "readers/cpu/CPUReader.h"
#include "readers/cpu/CPUReaderLimitValues.h"
#include "testing/DriverHost.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Used twice, in the profile document that start() builds and in the power model of the first
// test, so a change of the load moves the machine and the expected watts together.
constexpr double kLoad = 0.25;

// Fixture of the tests below. It starts through start() in the test body instead of SetUp(),
// because each test picks its own profile, SKU and register files; TearDown() then takes things
// apart in the reverse order, with the host last.
class CpuReaderDriverTest : public ::testing::Test {
  protected:
    // The host on `profile` under a fixed load, the platform detected as the program does it, and
    // a factory with the build's readers registered. `files`: the shipped register files to put
    // in the working folder.
    void start(const std::string& profile, std::int32_t clientSku,
               std::initializer_list<const char*> files = {api::CPUReader::kThermalFile,
                                                           api::CPUReader::kFrequencyFile},
               json changes = json::object()) {
        // Written after the caller's changes are in, so a "load" passed by a test is overwritten
        // by the fixed one.
        changes["load"] = kLoad;
        // Kept as a member because the host and this process's profile are both built from it,
        // which makes them describe the same machine, and because the first test takes the idle
        // and busy watts from it.
        document_ = test::profileDocument(profile, changes);
        host_ = std::make_unique<test::DriverHost>(document_);
        platform::MachineProfile::useForThisProcess(platform::MachineProfile::fromJson(document_, profile));
        // Only the files asked for are copied, so a test leaves one out to see its absence.
        // copy_file throws when the target exists, so a test that wants contents of its own writes
        // them after start().
        for (const char* file : files) fs::copy_file(fs::path(VORN_BIN_DIR) / file, folder_.path() / file);
        // The processor table outlives a single test in this process, so it is dropped here before
        // detection and again in TearDown(); otherwise one profile's processors could be taken for
        // the next one's.
        resetLogicalProcessorTableForTesting();
        access_ = PlexaAccess::getInstance();
        ASSERT_EQ(access_->initialize(), 1u);
        // Detection writes its findings into the global settings. Starting from defaults keeps the
        // result of an earlier test's profile out of them.
        GlobalSettings::instance().set(AppSettings{});
        PlatformContext context(PlatformProbes::production());
        ASSERT_EQ(context.PlatformDetection(), 0);
        settings_ = GlobalSettings::instance().get();
        // The SKU is forced in the fixture's copy alone, which is what the factory gets; the
        // global settings keep what detection found. This lets a test choose the client or the
        // server reader independently of detection.
        settings_.isClientSku = clientSku;
        factory_ = std::make_unique<ReaderApiFactory>(readers(), access_, nullptr, settings_);
    }
    // The order matters: the reader and the factory go while the access object still works, the
    // topology library is released before the access is terminated, and the host stops when
    // nothing is left to call it.
    void TearDown() override {
        reader_.reset();
        factory_.reset();
        // Null when start() did not get as far as fetching the instance, in which case there is
        // neither a library nor an access to end.
        if (access_ != nullptr) {
            Topology::releaseLibrary();
            access_->terminate();
        }
        resetLogicalProcessorTableForTesting();
        host_.reset();
    }

    // Call it after getReader has succeeded: it dereferences reader_, and the cast to a reference
    // throws std::bad_cast if the factory made another type.
    api::CPUReader& cpuReader() { return dynamic_cast<api::CPUReader&>(*reader_); }

    // Returns status and text as a pair so that one comparison covers both. The text starts empty,
    // so an empty second member means that the getter wrote nothing or wrote an empty text.
    std::pair<std::int32_t, std::string> ask(const json& request) {
        std::string output;
        const std::int32_t status = reader_->GetValue(request, output);
        return {status, output};
    }

    // Declared first and therefore destroyed last, so the working folder outlives the members
    // below it.
    test::ScopedWorkingFolder folder_;
    json document_;
    std::unique_ptr<test::DriverHost> host_;
    // Not owned: it comes from PlexaAccess::getInstance(), so TearDown() terminates it but does
    // not delete it.
    PlexaAccess* access_ = nullptr;
    AppSettings settings_;
    std::unique_ptr<ReaderApiFactory> factory_;
    std::shared_ptr<api::IReaderApi> reader_;
};

// Runs one client reader through its life: start-up, polls under a changing selection, a stopped
// poll, direct requests and the capability object. The steps build on each other, since later
// polls use the table and the selection set earlier.
TEST_F(CpuReaderDriverTest, ClientPollsPackagePowerAndCpuidAndReadsPowerOnlyWhenSelected) {
    start("pellor-s", 1);
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);
    EXPECT_EQ(reader_->getName(), "CPU");
    // 12 is bits 4 and 8 together, so the masked value equals 12 when both are set; one file alone
    // would leave 4 or 8.
    EXPECT_EQ(cpuReader().flags() & 12, 12) << "both register files loaded";
    EXPECT_EQ(cpuReader().featureId("HFM"), 1);
    EXPECT_EQ(cpuReader().featureId("GFX_PN_FREQ"), 176);
    EXPECT_EQ(cpuReader().featureId("CORE_ACTIVE_FREQ"), 0);
    EXPECT_FALSE(cpuReader().isVntSupported());

    // The UID table is keyed by text while the selection pairs a number with a flag. UID 11 is in
    // the table but switched off, which is what the later check for its absence relies on.
    reader_->SetUIDstoFeatures({{"UIDs",
                                 {{"7", {{"feature", "CPUPKG_POWER"}, {"uid", 7}}},
                                  {"9", {{"feature", "CPUID"}, {"uid", 9}}},
                                  {"11", {{"feature", "PKG_GT_POWER"}, {"uid", 11}}}}},
                                {"Selection", {{7, true}, {9, true}, {11, false}}}});
    std::map<std::int32_t, std::string> values;
    EXPECT_EQ(reader_->GetFeatureValues(values), 0);
    // The value is checked after the second poll, so the power has a full second between the polls
    // to be taken over; a very short interval would make the five per cent tolerance below hard to
    // meet.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(reader_->GetFeatureValues(values), 0);
    EXPECT_EQ(values[9], "0xB067");
    EXPECT_EQ(values.count(11), 0u) << "not selected";
    const std::string& text = values[7];
    ASSERT_NE(text.find('.'), std::string::npos) << text;
    // The difference counts the point as well as the decimals: "12.345678" has 9 characters with
    // the point at index 2, and 9 - 2 = 7.
    EXPECT_EQ(text.size() - text.find('.'), 7u) << "six decimals: " << text;
    const auto& power = document_["power"];
    // A core counts as busy when at least one of its two threads is. With a load of 0.25 both are
    // idle 0.75 * 0.75 = 0.5625 of the time, so a core is busy 0.4375 of it and eight cores make
    // 3.5 busy cores.
    const double cores = 8 * (1 - (1 - kLoad) * (1 - kLoad));
    const double model = power["idle_w"].get<double>() + cores * power["busy_w_per_core"].get<double>();
    EXPECT_NEAR(std::stod(text), model, 0.05 * model);

    // Without a package-power UID selected the poll makes no register request at all.
    reader_->UpdateComponentFeatureSet(7, false);
    {
        // The counter covers the life of this object, so each measured poll sits in a block of its
        // own.
        test::CountingDevice device;
        EXPECT_EQ(reader_->GetFeatureValues(values), 0);
        EXPECT_EQ(device.requests, 0u);
    }
    // UID 11 is another package-power name. Selecting it must bring the register requests back
    // although UID 7 stays off.
    reader_->UpdateComponentFeatureSet(11, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        test::CountingDevice device;
        EXPECT_EQ(reader_->GetFeatureValues(values), 0);
        EXPECT_GT(device.requests, 0u);
    }
    // A missing UID 11 fails here too: operator[] would insert an empty text, whose size 0 minus
    // npos wraps round to 1, not 7.
    EXPECT_EQ(values[11].size() - values[11].find('.'), 7u);
    // A poll whose stop is requested reads nothing, the package power group included.
    {
        std::stop_source stopped;
        // Stop is requested before the scope is made, and the scope has to stay alive during the
        // poll. The map is filled beforehand to show that a stopped poll still returns 0 and
        // leaves the caller's last values in place instead of clearing them.
        stopped.request_stop();
        const api::PollStopScope scope(stopped.get_token());
        std::map<std::int32_t, std::string> untouched = {{9, "last"}};
        test::CountingDevice device;
        EXPECT_EQ(reader_->GetFeatureValues(untouched), 0);
        EXPECT_EQ(device.requests, 0u);
        EXPECT_EQ(untouched, (std::map<std::int32_t, std::string>{{9, "last"}}));
    }

    // A direct request reads on its own.
    const auto [status, direct] = ask({{"feature", "PKG_EWMA_POWER"}});
    EXPECT_EQ(status, 0);
    EXPECT_GT(std::stod(direct), 0.0);
    // Names match by exact case, so "cpuid" is unknown although "CPUID" was polled above. The next
    // line asks a client for a name with a package index, which it refuses in the same way.
    EXPECT_EQ(ask({{"feature", "cpuid"}}), std::make_pair(1, std::string("Invalid")));
    EXPECT_EQ(ask({{"feature", "CMN_ID"}, {"pkg", 0}}), std::make_pair(1, std::string("Invalid")));
    EXPECT_EQ(ask({{"feature", "TJMAX"}}), std::make_pair(0, std::string("100")));

    // Capability keys carry a leading "$". A part with one kind of core lists the plain HWP name
    // and no core type; the hybrid test below expects the opposite.
    std::string capabilities;
    reader_->GetSupportedFeatures(capabilities);
    const json object = json::parse(capabilities);
    EXPECT_TRUE(object.contains("$Gfx Component")) << capabilities;
    EXPECT_TRUE(object.contains("$HWP_HIGH_PERF"));
    EXPECT_FALSE(object.contains("$CORE_TYPE"));
}

// On a hybrid part the plain HWP entry gives way to one per core kind, prefixed P_ or E_, so
// finding the plain name as well would be an error.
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

// The core type comes from the hybrid leaf on every processor, hybrid part or not.
struct CoreTypeCase {
    // Becomes the last part of the test's name, so it must be unique in the list and consist of
    // letters, digits and underscores.
    const char* name;
    const char* leafEax;  // CPUID 0x1A EAX on every processor; null: the profile's own (0x40000001)
    const char* type;
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure message instead
// of the raw bytes of the struct.
void PrintTo(const CoreTypeCase& c, std::ostream* out) {
    *out << c.name;
}

class CoreTypeDriverTest : public CpuReaderDriverTest, public ::testing::WithParamInterface<CoreTypeCase> {};

TEST_P(CoreTypeDriverTest, EveryProcessorAnswersTheTypeOfItsLeaf) {
    json changes = json::object();
    // A null leaf adds no override, which leaves the profile's own value in force. Otherwise the
    // same EAX is given to the whole machine, so a single expected answer serves the loop below.
    if (GetParam().leafEax != nullptr) changes["cpuid"] = {{"0x1A", {{"eax", GetParam().leafEax}}}};
    start("pellor-s", 1, {api::CPUReader::kThermalFile, api::CPUReader::kFrequencyFile}, changes);
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);
    const auto expected = std::make_pair(0, std::string(GetParam().type));
    for (std::int32_t cpu = 0; cpu < Topology::getInstance()->getLogicalProcessorCount(); ++cpu) {
        EXPECT_EQ(ask({{"feature", "CORE_TYPE"}, {"groupName", "CPU" + std::to_string(cpu)}}), expected)
            << cpu;
    }
    // "core" counts logical processors here: this profile has eight cores of two threads, so 15 is
    // the last of the sixteen.
    EXPECT_EQ(ask({{"feature", "CORE_TYPE"}, {"core", 15}}), expected);
    EXPECT_EQ(ask({{"feature", "CORE_TYPE"}}), expected) << "core 0 by default";
    EXPECT_EQ(ask({{"feature", "CORE_TYPE"}, {"groupName", "CPU-Info"}}), expected)
        << "a group of no processor";
}

// The type is in the top byte once bit 31 is masked off: 0x40000001 gives 0x40, a P core;
// 0xA0000000 becomes 0x20000000 and gives 0x20, an E core; zero means that the leaf tells nothing.
INSTANTIATE_TEST_SUITE_P(Leaves, CoreTypeDriverTest,
                         ::testing::Values(CoreTypeCase{"big", nullptr, "P Core"},
                                           CoreTypeCase{"small_bit31_masked", "0xA0000000", "E Core"},
                                           CoreTypeCase{"no_hybrid_information", "0x00000000", "No Hetero"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server needs neither register file, so none is copied and start-up must still succeed with
// every flag clear.
TEST_F(CpuReaderDriverTest, ServerStartsWithoutFilesOrLibrariesAndAnswersPerPackage) {
    start("wendro", 0, {});
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);
    EXPECT_EQ(cpuReader().flags(), 0);
    for (std::int32_t pkg : {0, 1}) {
        EXPECT_EQ(ask({{"feature", "CMN_MICROCODE_UPDATE_REVISION"}, {"pkg", pkg}}),
                  std::make_pair(0, std::string("00000119")))
            << pkg;
    }
    // Index 2 is the first past the two packages. The name is known but there is nothing to read,
    // which answers 2025 and "-", unlike the 1 and "Invalid" of a name the reader does not have.
    EXPECT_EQ(ask({{"feature", "CMN_MICROCODE_UPDATE_REVISION"}, {"pkg", 2}}),
              std::make_pair(2025, std::string("-")));
    // The same name is polled on a client in the first test; with the client flag at 0 it is not
    // among the names answered.
    EXPECT_EQ(ask({{"feature", "CPUID"}}), std::make_pair(1, std::string("Invalid")));
}

// Asks twice on purpose: a factory that stored the reader before its start-up had succeeded would
// hand the failed one out on the second call.
TEST_F(CpuReaderDriverTest, ClientWithoutFrequencyFileIsNotAvailable) {
    start("pellor-s", 1, {api::CPUReader::kThermalFile});
    EXPECT_EQ(factory_->getReader("CPU", reader_), 1);
    EXPECT_EQ(reader_, nullptr);
    EXPECT_NE(factory_->getReader("CPU", reader_), 0) << "no reader is kept";
    EXPECT_EQ(reader_, nullptr);
}

TEST_F(CpuReaderDriverTest, ThermalFileWithoutPlatformsIsNotAvailable) {
    start("pellor-s", 1, {api::CPUReader::kFrequencyFile});
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a reader opens it. The text is valid JSON, which makes the lacking key the cause of
    // the failure and not a parse error.
    std::ofstream(folder_.path() / api::CPUReader::kThermalFile) << R"({"Blocks": []})";
    {
        // Built directly because the factory hands back no failed reader, and the error text can
        // be read only from one. The block ends its life before the factory makes its own attempt.
        api::CPUReader reader("CPU", settings_, access_, Topology::getInstance());
        EXPECT_EQ(reader.Init(), 1);
        EXPECT_EQ(reader.initError(), "Platforms key does not exist");
        // Neither file bit is set, the frequency file's included, although that file is in the
        // folder.
        EXPECT_EQ(reader.flags() & 12, 0);
    }
    EXPECT_EQ(factory_->getReader("CPU", reader_), 1);
    EXPECT_EQ(reader_, nullptr);
}

// ---- Values and the snapshot table ----

constexpr const char* kPackageRows[] = {"FREQ", "UFREQ", "UTIL", "IPC",   "C0",      "C1",
                                        "C6",   "PC2",   "PC6",  "TEMP",  "DTS",     "VOLT",
                                        "PWR",  "TSTAT", "TLOG", "NTLOG", "TMARGIN", "ALERT"};
// The order of the names is part of the test, since the keys are numbered in it. A core of two
// threads has 13 rows here and 3 for each thread, 19 in all.
constexpr const char* kCoreRows[] = {"IPC", "FREQ", "UTIL",  "C0",   "C1",    "C6",   "TEMP",
                                     "DTS", "VOLT", "TSTAT", "TLOG", "NTLOG", "ALERT"};
constexpr const char* kThreadRows[] = {"FREQ", "UTIL", "IPC"};

// A key table for every package, core and thread of the topology, and each key's row in the
// order the table is written (rows a generation leaves out are dropped when comparing).
struct SnapshotKeys {
    // Nested by package, core and thread number as text. Rows and the next level share one object,
    // so a package holds "FREQ" beside "0", and each row is an object with its "key".
    json table = json::object();
    // Package and core rows have fewer parts, as in "0/FREQ" and "0/3/FREQ"; the tests tell the
    // level of a row by counting the slashes.
    std::vector<std::pair<std::int64_t, std::string>> order;  // key, "p/c/t/ROW"
};

// threadsOf gets the core's number within its package. It decides which keys exist, not which
// threads the machine has, so a test may offer keys for threads that are not there.
SnapshotKeys snapshotKeys(Topology& topology, std::int32_t packages,
                          const std::function<std::int32_t(std::int32_t)>& threadsOf) {
    SnapshotKeys keys;
    // One counter runs through the whole table, so keys are unique and rise in writing order:
    // package 0 takes 1000 to 1017, its core 0 takes 1018 to 1030, and that core's thread 0 starts
    // at 1031.
    std::int64_t next = 1000;
    const auto add = [&](json& scope, const char* row, const std::string& where) {
        scope[row] = {{"key", next}};
        keys.order.emplace_back(next++, where + row);
    };
    for (std::int32_t p = 0; p < packages; ++p) {
        // Indexing an absent name creates a null that turns into an object with its first row. The
        // reference stays valid while further entries are added, because the library's default
        // object is a std::map.
        json& package = keys.table[std::to_string(p)];
        for (const char* row : kPackageRows) add(package, row, std::to_string(p) + "/");
        for (std::int32_t c = 0; c < topology.getCoreCount(p); ++c) {
            json& core = package[std::to_string(c)];
            const std::string where = std::to_string(p) + "/" + std::to_string(c) + "/";
            for (const char* row : kCoreRows) add(core, row, where);
            for (std::int32_t t = 0; t < threadsOf(c); ++t) {
                json& thread = core[std::to_string(t)];
                for (const char* row : kThreadRows) add(thread, row, where + std::to_string(t) + "/");
            }
        }
    }
    return keys;
}

// The rows of a snapshot text by key.
std::map<std::int64_t, json> rowsByKey(const json& rows) {
    // Sorts by key and keeps the last of two rows with the same key, so order and duplicates have
    // to be checked on the raw rows. Each row must have a "Key", since indexing a const object by
    // an absent name is not allowed.
    std::map<std::int64_t, json> byKey;
    for (const json& row : rows) byKey[row["Key"].get<std::int64_t>()] = row;
    return byKey;
}

// The reset value 0xA has bits 1 and 3 set, and the snapshot packs these log bits together, so
// they appear as bits 0 and 1, which is 0x3. Reading clears them in the register, so the second
// snapshot can only know them from the reader's own history.
TEST_F(CpuReaderDriverTest, SnapshotWritesEveryRowInOrderAndKeepsCoreLogsSticky) {
    // Core log bits 1 and 3 set at reset, on every core.
    start("pellor-s", 1, {api::CPUReader::kThermalFile, api::CPUReader::kFrequencyFile},
          {{"msr",
            {{"0x19C",
              {{"scope", "core"},
               {"behaviour", "thermal_status"},
               {"clear_on_zero", "0xAAA"},
               {"reset", "0xA"}}}}}});
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);
    Topology& topology = *Topology::getInstance();
    const SnapshotKeys keys = snapshotKeys(topology, 1, [](std::int32_t) { return 2; });
    // A null request asks for the snapshot. Without a key table it fails and must leave the
    // caller's text alone, which the preset word makes visible.
    std::string before = "untouched";
    EXPECT_EQ(reader_->GetValue(json(), before), 1) << "no key table yet";
    EXPECT_EQ(before, "untouched");
    // The snapshot is governed by the key table and not by the selection: the empty selection does
    // not hold back a row below.
    reader_->SetUIDstoFeatures({{"UIDs", keys.table}, {"Selection", json::array()}});

    const auto [status, text] = ask(json());
    ASSERT_EQ(status, 0) << text;
    const json rows = json::parse(text);
    // Taken from the rows as they were written, because the comparison with the expected keys is
    // also one of order.
    std::vector<std::int64_t> written;
    for (const json& row : rows) written.push_back(row["Key"].get<std::int64_t>());
    std::vector<std::int64_t> expected;
    std::map<std::int64_t, std::string> where;
    for (const auto& [key, name] : keys.order) {
        where[key] = name;
        // The length tells the levels apart: "0/VOLT" has 6 characters and stays expected, while
        // "0/0/VOLT" has 8 and is left out.
        const bool left = name.ends_with("/VOLT") && name.size() > 7;  // core voltage: some generations
        // Three slashes mark a thread row, such as "0/0/1/IPC"; the IPC rows of cores and packages
        // stay expected.
        const bool threadIpc = std::count(name.begin(), name.end(), '/') == 3 && name.ends_with("/IPC");
        if (!left && !threadIpc) expected.push_back(key);
    }
    EXPECT_EQ(written, expected) << text;

    const auto byKey = rowsByKey(rows);
    // Gives null for an unknown name or an unwritten row, so that a comparison of its "Value"
    // fails as a normal check.
    const auto value = [&](const std::string& name) -> json {
        for (const auto& [key, n] : keys.order) {
            if (n == name) return byKey.count(key) ? byKey.at(key) : json();
        }
        return json();
    };
    const std::int32_t cores = topology.getCoreCount(0);
    for (std::int32_t c = 0; c < cores; ++c) {
        const std::string core = "0/" + std::to_string(c) + "/";
        EXPECT_EQ(value(core + "TLOG")["Value"], "0x3") << core;
        EXPECT_EQ(value(core + "TLOG")["Color"], "red") << core;
        // Two log bits are set, yet the count is 1: the register is read once and what it holds
        // counts as one event. The status stays black because only the log is set, not a current
        // condition.
        EXPECT_EQ(value(core + "NTLOG")["Value"], "1") << core;
        EXPECT_EQ(value(core + "ALERT")["Value"], "!") << core;
        EXPECT_EQ(value(core + "TSTAT")["Color"], "black") << core;
        // Read past the reader, on the core's own OS thread, to show that the snapshot itself
        // cleared the bits.
        std::uint64_t msr = 0;
        ASSERT_TRUE(access_->readMsr(topology.getOsThreadForPhysicalCore(0, c), 0x19C, &msr));
        EXPECT_EQ(msr & 0xA, 0u) << "log bits cleared on core " << c;
    }
    // Formats of the package rows; no rate yet in the first snapshot.
    EXPECT_EQ(value("0/FREQ")["Value"], "-");
    EXPECT_EQ(value("0/UTIL")["Value"], "-");
    // The fifth character from the end is the point and the last is a blank, as in "5.123 ", which
    // is also the shortest form that passes the length check.
    const std::string margin = value("0/TMARGIN")["Value"];
    ASSERT_GE(margin.size(), 6u);
    EXPECT_EQ(margin.substr(margin.size() - 5, 1), ".") << margin;
    EXPECT_EQ(margin.back(), ' ') << margin;
    EXPECT_EQ(value("0/TEMP")["Value"].get<std::string>().back(), 'C');

    // A second snapshot keeps the history: no new event, the count stays. Its rates cover the time
    // since the first.
    const auto [again, second] = ask(json());
    ASSERT_EQ(again, 0);
    const json secondRows = json::parse(second);
    const auto secondByKey = rowsByKey(secondRows);
    // Answers an empty text for a missing row, on which the ends_with checks below fail.
    const auto secondValue = [&](const std::string& name) -> std::string {
        for (const auto& [key, n] : keys.order) {
            if (n == name)
                return secondByKey.count(key) ? secondByKey.at(key)["Value"].get<std::string>() : "";
        }
        return "";
    };
    EXPECT_TRUE(secondValue("0/FREQ").ends_with(" MHz")) << secondValue("0/FREQ");
    EXPECT_TRUE(secondValue("0/UTIL").ends_with(" %")) << secondValue("0/UTIL");
    for (const auto& [key, name] : keys.order) {
        // Exactly two slashes means a core row, so package and thread rows are skipped.
        if (!name.starts_with("0/") || std::count(name.begin(), name.end(), '/') != 2) continue;
        if (name.ends_with("/NTLOG")) {
            EXPECT_EQ(secondByKey.at(key)["Value"], "1") << name;
        }
        if (name.ends_with("/TLOG")) {
            EXPECT_EQ(secondByKey.at(key)["Value"], "0x3") << name;
        }
    }
}

// A hybrid part without SMT (rennic-m: four big cores, then four small ones, one thread each):
// its big cores are big by their type, so the core-active values of the first four cores come
// from the big cores' turbo table and those after them from the small cores'.
TEST_F(CpuReaderDriverTest, HybridWithoutSmtTakesItsBigCoresByType) {
    start("rennic-m", 1);
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);
    EXPECT_EQ(Topology::getInstance()->getBigCoreCount(), 4);
    EXPECT_EQ(cpuReader().getTurboBinCount(), 4);
    EXPECT_EQ(cpuReader().getSmallTurboBinCount(), 4);
    // Uses EXPECT because ASSERT needs a function that returns void. A failed read is reported and
    // yields 0, which then produces an empty table and stops the test at the size checks.
    const auto msr = [&](std::uint32_t index) {
        std::uint64_t v = 0;
        EXPECT_TRUE(access_->readMsr(0, index, &v));
        return v;
    };
    // Each table as the turbo ratio limits give it: group g's ratio up to group g's core count.
    const auto table = [&](std::uint32_t ratios, std::uint32_t counts) {
        std::vector<std::string> out;
        const std::uint64_t r = msr(ratios), c = msr(counts);
        // k runs on across the groups because the counts are cumulative. With ratios 50 and 48 and
        // counts 2 and 4, group 0 covers the first two entries and group 1 the next two, giving
        // 5000, 5000, 4800, 4800. Four entries are enough for the four cores of each kind.
        for (std::uint32_t g = 0, k = 0; g < 8 && out.size() < 4; ++g) {
            for (; k < ((c >> (8 * g)) & 0xFF) && out.size() < 4; ++k)
                out.push_back(std::to_string(((r >> (8 * g)) & 0xFF) * 100));
        }
        return out;
    };
    const auto big = table(0x1AD, 0x1AE);
    const auto small = table(0x650, 0x651);
    // The loop below indexes up to entry 3 of both tables, so a short one has to stop the test
    // here.
    ASSERT_EQ(big.size(), 4u);
    ASSERT_EQ(small.size(), 4u);
    // With equal tables the loop could not tell whether a value came from the right one.
    EXPECT_NE(big, small) << "the two kinds of core have tables of their own";
    for (std::int32_t k = 1; k <= 8; ++k) {
        const std::string feature = "CORE_ACTIVE_FREQ_" + std::to_string(k);
        const bool bigRow = k <= 4;
        // "isBigCore" is passed as text. Small rows go on counting after the big ones, so
        // CORE_ACTIVE_FREQ_5 is entry 5 - 5 = 0 of the small table.
        EXPECT_EQ(ask({{"feature", feature}, {"isBigCore", bigRow ? "1" : "0"}}),
                  std::make_pair(0, bigRow ? big[static_cast<std::size_t>(k - 1)]
                                           : small[static_cast<std::size_t>(k - 5)]))
            << feature;
    }
}

TEST_F(CpuReaderDriverTest, HybridSnapshotGivesBigCoresTwoThreadRowSetsAndSmallCoresTheirOwnFrequency) {
    start("orvane-s", 1);
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);
    Topology& topology = *Topology::getInstance();
    // Six big cores of two threads, then eight small cores of one.
    const auto threadsOf = [](std::int32_t core) { return core < 6 ? 2 : 1; };
    // Two threads are offered for every core, although the small cores have one. The key of the
    // missing second thread must then stay without a row, which could not be seen if the table
    // lacked it.
    const SnapshotKeys keys = snapshotKeys(topology, 1, [](std::int32_t) { return 2; });
    reader_->SetUIDstoFeatures({{"UIDs", keys.table}, {"Selection", json::array()}});
    const auto [status, text] = ask(json());
    ASSERT_EQ(status, 0) << text;
    const auto byKey = rowsByKey(json::parse(text));
    std::map<std::string, std::int64_t> keyOf;
    for (const auto& [key, name] : keys.order) keyOf[name] = key;
    std::int32_t bigCores = 0, smallCores = 0;
    for (std::int32_t c = 0; c < topology.getCoreCount(0); ++c) {
        const std::string core = "0/" + std::to_string(c) + "/";
        const std::int32_t threads = threadsOf(c);
        for (std::int32_t t = 0; t < 2; ++t) {
            const bool shown = byKey.count(keyOf[core + std::to_string(t) + "/FREQ"]) != 0;
            EXPECT_EQ(shown, t < threads) << core << t;
        }
        (threads == 2 ? bigCores : smallCores)++;
        // A core with a single thread has nothing to combine, so its own row and its thread's row
        // must show the same frequency.
        if (threads == 1) {
            EXPECT_EQ(byKey.at(keyOf[core + "FREQ"])["Value"], byKey.at(keyOf[core + "0/FREQ"])["Value"])
                << core;
        }
    }
    // Together these fix the core count at 14, since the loop runs over the cores the topology
    // reports.
    EXPECT_EQ(bigCores, 6);
    EXPECT_EQ(smallCores, 8);

    // Core types per CPU, as the profile lays them out: the big cores' threads first.
    for (std::int32_t cpu = 0; cpu < topology.getLogicalProcessorCount(); ++cpu) {
        const auto [typeStatus, type] =
            ask({{"feature", "CORE_TYPE"}, {"groupName", "CPU" + std::to_string(cpu)}});
        EXPECT_EQ(typeStatus, 0);
        // Six big cores of two threads take CPUs 0 to 11, so the first small core is CPU 12; the
        // register reads below rely on this too.
        EXPECT_EQ(type, cpu < 12 ? "P Core" : "E Core") << cpu;
    }
    // Turbo bins: the small-core counts follow the six big cores.
    EXPECT_EQ(cpuReader().getTurboBinCount(), 6);
    EXPECT_GT(cpuReader().getSmallTurboBinCount(), 0);
    // Number 7 is the first after the six big cores, so it is answered for the small kind and
    // refused for the big one.
    const auto [smallStatus, smallBin] = ask({{"feature", "CORE_ACTIVE_FREQ_7"}, {"isBigCore", "0"}});
    EXPECT_EQ(smallStatus, 0) << smallBin;
    EXPECT_EQ(ask({{"feature", "CORE_ACTIVE_FREQ_7"}, {"isBigCore", "1"}}),
              std::make_pair(1, std::string("Invalid")));
    EXPECT_EQ(ask({{"feature", "CORE_ACTIVE_FREQ_1"}, {"isBigCore", "1"}}).first, 0);

    // The HWP values of each core kind come from a core of that kind.
    const auto msrOn = [&](std::int32_t cpu, std::uint32_t index) {
        std::uint64_t v = 0;
        EXPECT_TRUE(access_->readMsr(cpu, index, &v));
        return v;
    };
    const std::uint64_t bigCaps = msrOn(0, 0x771);
    const std::uint64_t smallCaps = msrOn(12, 0x771);
    EXPECT_EQ(ask({{"feature", "P_HWP_HIGH_PERF"}}), std::make_pair(0, std::to_string(bigCaps & 0xFF)));
    EXPECT_EQ(ask({{"feature", "E_HWP_HIGH_PERF"}}), std::make_pair(0, std::to_string(smallCaps & 0xFF)));
    EXPECT_EQ(ask({{"feature", "E_HWP_LOW_PERF"}}),
              std::make_pair(0, std::to_string((smallCaps >> 24) & 0xFF)));
    const std::uint64_t smallRequest = msrOn(12, 0x774);
    EXPECT_EQ(ask({{"feature", "E_OSPM_MAX_PERF"}}),
              std::make_pair(0, std::to_string((smallRequest >> 8) & 0xFF)));
    EXPECT_EQ(ask({{"feature", "P_OSPM_MIN_PERF"}}),
              std::make_pair(0, std::to_string(msrOn(0, 0x774) & 0xFF)));
}

TEST_F(CpuReaderDriverTest, ValuesFollowTheMachine) {
    // An OS request image of 8, 50, 100, 128 and window 384 on every thread; a load-line reply of
    // 0x0A00 (DC) and 0x00A0 (AC) on every rail.
    json pcode = json::parse(std::ifstream(
        fs::path(VORN_SOURCE_DIR) / "platform/machine/profiles/registers/client.json"))["mailboxes"]["pcode"];
    // The whole shipped mailbox is passed with a single reply altered, so its other commands are
    // kept. The halves of that reply are 2560 and 160; times 1000 and divided by 2 to the 20th
    // they give the 2.441406 and 0.152588 expected below.
    pcode["commands"]["0x18/0x01"] = {{"reply", "0x0A0000A0"}};
    // The request image reads from the low byte up: 0x08 is 8, 0x32 is 50, 0x64 is 100 and 0x80 is
    // 128; the window starts at bit 32, where 0x180 is 384.
    start(
        "pellor-s", 1, {api::CPUReader::kThermalFile, api::CPUReader::kFrequencyFile},
        {{"msr",
          {{"0x774", {{"scope", "thread"}, {"reset", "0x0000018080643208"}, {"writable", "0x7FFFFFFFFFF"}}}}},
         {"mailboxes", {{"pcode", pcode}}}});
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);
    Topology& topology = *Topology::getInstance();
    EXPECT_EQ(cpuReader().getTurboBinCount(), 8);
    EXPECT_EQ(cpuReader().getSmallTurboBinCount(), 0);
    EXPECT_EQ(cpuReader().storedTjMax(), 100u) << "read at start";

    struct Case {
        const char* feature;
        const char* expected;
    };
    const Case cases[] = {
        {"TJMAX_TEMP", "100"},
        {"PKG_TEMP_GREATER_THAN_TJMAX", "0"},
        {"OSPM_MIN_PERF", "8"},
        {"OSPM_MAX_PERF", "50"},
        {"OSPM_DESIRED_PERF", "100"},
        {"OSPM_ENERGY_PERF", "128"},
        {"OSPM_ACTIVITY_WINDOW", "384"},
        {"HWP_CAP", "Supported and Enabled"},
        {"TURBO_CAPABILITY", "Supported and Enabled"},
        {"VNT_ENABLE", "Disabled"},
        {"CPU_NAME", settings_.platformDisplayName.c_str()},
        {"STEPPING", "0x1"},
        {"IA_DC_LOADLINE", "2.441406"},
        {"VCCIN_AC_LOADLINE", "0.152588"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ask({{"feature", c.feature}}), std::make_pair(0, std::string(c.expected))) << c.feature;
    EXPECT_EQ(ask({{"feature", "HWP_HIGH_PERF"}}).first, 0);
    EXPECT_FALSE(ask({{"feature", "CPU_BRAND"}}).second.empty());

    // Per CPU: DTS and frequency against the machine's own registers.
    for (std::int32_t cpu = 0; cpu < topology.getLogicalProcessorCount(); ++cpu) {
        const std::string group = "CPU" + std::to_string(cpu);
        std::uint64_t status = 0;
        ASSERT_TRUE(access_->readMsr(cpu, 0x19C, &status));
        const auto [dtsStatus, dts] = ask({{"feature", "CLIENT_CORE_DTS"}, {"groupName", group}});
        // Must hold before the conversion: std::stoi throws on a text such as "Invalid".
        ASSERT_EQ(dtsStatus, 0) << group;
        // The register gives the distance below the limit in seven bits from bit 16, so a reading
        // of 40 means 100 - 40 = 60 degrees. The two reads happen at different moments, which the
        // margin of 2 allows for.
        EXPECT_NEAR(std::stoi(dts), 100 - static_cast<int>((status >> 16) & 0x7F), 2) << group;
        std::uint64_t perf = 0;
        ASSERT_TRUE(access_->readMsr(cpu, 0x198, &perf));
        // The ratio is in bits 8 to 15 and counts steps of 100 MHz, so a ratio of 50 stands for
        // 5000.
        const double model = static_cast<double>((perf >> 8) & 0xFF) * 100;
        const auto [freqStatus, freq] = ask({{"feature", "CLIENT_CORE_FREQ"}, {"groupName", group}});
        ASSERT_EQ(freqStatus, 0) << group;
        // The measurement spans the interval since the library's previous reading; the status
        // register holds the ratio of this moment.
        EXPECT_NEAR(std::stod(freq), model, 0.1 * model) << group;
    }
    std::uint64_t package = 0;
    ASSERT_TRUE(access_->readMsr(0, 0x1B1, &package));
    const auto [tempStatus, temp] = ask({{"feature", "CLIENT_MSR_PKG_TEMP"}});
    ASSERT_EQ(tempStatus, 0);
    EXPECT_NEAR(std::stoi(temp), 100 - static_cast<int>((package >> 16) & 0x7F), 2);

    // Turbo disengaged: the capability follows.
    std::uint64_t misc = 0;
    ASSERT_TRUE(access_->readMsr(0, 0x1A0, &misc));
    // Only bit 38 is added to what was just read, so the other settings in the register are kept.
    // It stays set for the rest of the test.
    ASSERT_TRUE(access_->writeMsr(0, 0x1A0, misc | (1ull << 38)));
    EXPECT_EQ(ask({{"feature", "TURBO_CAPABILITY"}, {"core", 0}}),
              std::make_pair(0, std::string("Supported and Disabled")));
    // With "solver" the answer is about support alone, so it remains "Yes" while turbo is switched
    // off.
    EXPECT_EQ(ask({{"feature", "TURBO_CAPABILITY"}, {"solver", 1}}), std::make_pair(0, std::string("Yes")));

    // A poll reads each reply once: names that are fields of one reply, and the IPC pass of every
    // CORE_IPC name, cost what one of them costs.
    const auto pollRequests = [&](const std::vector<json>& entries) {
        json uids = json::object();
        json selection = json::array();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            json entry = entries[i];
            entry["uid"] = static_cast<int>(i + 1);
            uids[std::to_string(i + 1)] = entry;
            selection.push_back({static_cast<int>(i + 1), true});
        }
        reader_->SetUIDstoFeatures({{"UIDs", uids}, {"Selection", selection}});
        std::map<std::int32_t, std::string> values;
        test::CountingDevice device;
        EXPECT_EQ(reader_->GetFeatureValues(values), 0);
        // UIDs start at 1 and the entries at 0, hence the subtraction in the message.
        for (const auto& [uid, text] : values) EXPECT_NE(text, "Invalid") << entries[uid - 1];
        return device.requests.load();
    };
    const auto ipc = [](int cpu) {
        return json{{"feature", "CORE_IPC"}, {"groupName", "CPU" + std::to_string(cpu)}};
    };
    // Names that are fields of one mailbox reply share its transaction. The firmware may still be
    // busy at the first poll of a transaction, which costs a read or two more.
    const auto expectShared = [&](const std::vector<json>& one, const std::vector<json>& several) {
        EXPECT_LE(pollRequests(several), pollRequests(one) + 2) << several.size() << " names";
    };
    expectShared({{{"feature", "IA_DC_LOADLINE"}}},
                 {{{"feature", "IA_DC_LOADLINE"}}, {{"feature", "IA_AC_LOADLINE"}}});
    expectShared(
        {{{"feature", "IA_PS1_CUTOFF"}}},
        {{{"feature", "IA_PS1_CUTOFF"}}, {{"feature", "IA_PS2_CUTOFF"}}, {{"feature", "IA_PS3_CUTOFF"}}});
    const std::uint64_t oneIpc = pollRequests({ipc(0)});
    // If one name costs 10 requests, four must stay below 15; a pass for each name would come to
    // about 40.
    EXPECT_LT(pollRequests({ipc(0), ipc(1), ipc(2), ipc(3)}), oneIpc + oneIpc / 2);

    // Bad requests answer the getter's failure without a driver request.
    struct Bad {
        json request;
        std::int32_t status;
        const char* text;
    };
    // The cases cover an unknown name, a processor out of range, text that is no number or has
    // something after it, a negative core, and a flag given as a number where text is wanted. Only
    // the out-of-range CORE_IPC answers 2025 and "-".
    const Bad bad[] = {
        {{{"feature", "NO_SUCH_VALUE"}}, 1, "Invalid"},
        {{{"feature", "CLIENT_CORE_FREQ"}, {"groupName", "CPU99"}}, 1, "Invalid"},
        {{{"feature", "CLIENT_CORE_FREQ"}, {"groupName", "CPUx"}}, 1, "Invalid"},
        {{{"feature", "CLIENT_CORE_DTS"}, {"groupName", "CPU1x"}}, 1, "Invalid"},
        {{{"feature", "CORE_TYPE"}, {"core", -1}}, 1, "Invalid"},
        {{{"feature", "CORE_ACTIVE_FREQ_x"}, {"isBigCore", "1"}}, 1, "Invalid"},
        {{{"feature", "CORE_ACTIVE_FREQ"}, {"isBigCore", "1"}}, 1, "Invalid"},
        {{{"feature", "CORE_ACTIVE_FREQ_1"}, {"isBigCore", 1}}, 1, "Invalid"},
        {{{"feature", "CORE_IPC"}, {"groupName", "CPU999"}}, 2025, "-"},
    };
    test::CountingDevice device;
    for (const Bad& b : bad)
        EXPECT_EQ(ask(b.request), std::make_pair(b.status, std::string(b.text))) << b.request;
    // Zero shows that each of these requests is turned down before the hardware is touched.
    EXPECT_EQ(device.requests, 0u);
}

TEST_F(CpuReaderDriverTest, TwoPackageSnapshotAndServerPollTakeOneSnapshot) {
    start("wendro", 0, {});
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);
    Topology& topology = *Topology::getInstance();
    const SnapshotKeys keys = snapshotKeys(topology, 2, [](std::int32_t) { return 2; });

    // A key table without package 1: package 0's rows are written all the same, and only they.
    json onlyFirst = keys.table;
    // The erased package stays in the machine; only its keys are gone.
    onlyFirst.erase("1");
    reader_->SetUIDstoFeatures(onlyFirst);
    std::string output = "untouched";
    EXPECT_EQ(reader_->GetValue(json(), output), 0);
    std::map<std::int64_t, std::string> placeOf(keys.order.begin(), keys.order.end());
    const json partial = json::parse(output);
    // The full table has 2 * (18 + 16 * 19) = 644 keys. Each of the 32 cores loses its voltage row
    // and two thread IPC rows, 96 in all, which leaves 548, or 274 for one package.
    EXPECT_EQ(partial.size(), (keys.order.size() - 2u * 16u * 3u) / 2) << "every row of package 0";
    // A key from outside the table would look up as an empty place and fail the prefix check.
    for (const json& row : partial) EXPECT_TRUE(placeOf[row["Key"].get<std::int64_t>()].starts_with("0/"));

    // Server trees hand the nested key table itself; every table UID is polled.
    reader_->SetUIDstoFeatures(keys.table);
    for (const auto& [key, name] : keys.order)
        reader_->UpdateComponentFeatureSet(static_cast<std::int32_t>(key), true);
    std::map<std::int32_t, std::string> values;
    EXPECT_EQ(reader_->GetFeatureValues(values), 0);
    // The snapshot goes once, under the first UID; its rows name the others, and each UID that
    // no row names (this generation's core voltage and thread IPC) reads "-".
    ASSERT_EQ(values.size(), 1u + 2u * 16u * 3u);
    // The map is sorted, so its first entry is the lowest UID, which is the first key handed out.
    EXPECT_EQ(values.begin()->first, keys.order.front().first);
    for (const auto& [uid, value] : values) {
        if (uid != values.begin()->first) {
            EXPECT_EQ(value, "-") << uid;
        }
    }
    const std::string& text = values.begin()->second;
    const auto byKey = rowsByKey(json::parse(text));
    for (const auto& [key, name] : keys.order) {
        // These rates need an earlier reading to start from. The snapshot above had no keys for
        // package 1, yet that package shows a frequency here, so its counters must have been read
        // all the same.
        if (name == "0/FREQ" || name == "1/FREQ" || name == "1/0/FREQ" || name == "1/0/1/UTIL") {
            ASSERT_EQ(byKey.count(key), 1u) << name;
            EXPECT_TRUE(
                byKey.at(key)["Value"].get<std::string>().ends_with(name.ends_with("UTIL") ? " %" : " MHz"));
        }
    }
}

// A server tree's uid map files a core's own rows in the core's object and each thread's rows in
// the thread's: every row of the snapshot goes to its own key and no key appears twice.
TEST_F(CpuReaderDriverTest, ServerSnapshotWritesEachKeyOnce) {
    start("wendro", 0, {});
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);
    Topology& topology = *Topology::getInstance();
    const SnapshotKeys keys = snapshotKeys(topology, 2, [](std::int32_t) { return 2; });
    reader_->SetUIDstoFeatures(keys.table);
    std::string output;
    ASSERT_EQ(reader_->GetValue(json(), output), 0);
    // The first snapshot has no interval to measure over: its rates read "-".
    const auto first = rowsByKey(json::parse(output));
    // Rate rows of the package, one of each kind; they must be written even without a value,
    // because at() throws on a missing key.
    for (const char* rate : {"FREQ", "UTIL", "IPC", "C0", "PWR"}) {
        EXPECT_EQ(first.at(keys.table["0"][rate]["key"].get<std::int64_t>())["Value"], "-") << rate;
    }
    EXPECT_EQ(first.at(keys.table["0"]["0"]["0"]["FREQ"]["key"].get<std::int64_t>())["Value"], "-");
    ASSERT_EQ(reader_->GetValue(json(), output), 0);
    std::map<std::int64_t, int> seen;
    // Counted on the raw rows, since rowsByKey would fold a repeated key into one.
    for (const json& row : json::parse(output)) ++seen[row["Key"].get<std::int64_t>()];
    const auto byKey = rowsByKey(json::parse(output));
    // Taken before the loop, because seen[key] inserts a zero for each key that was not written
    // and so makes the map grow.
    const std::size_t written = seen.size();
    for (const auto& [key, name] : keys.order) {
        // This generation shows no core voltage and no thread IPC.
        const auto depth = std::count(name.begin(), name.end(), '/');
        const bool shown =
            !(depth == 2 && name.ends_with("/VOLT")) && !(depth == 3 && name.ends_with("/IPC"));
        EXPECT_EQ(seen[key], shown ? 1 : 0) << name;
    }
    // 644 keys less the 96 rows left out make 548. A row with a key from outside the table would
    // raise the count although every check in the loop passed.
    EXPECT_EQ(written, keys.order.size() - 2u * 16u * 3u) << "no row outside the table";
    // A core's frequency is its pair's, in its own row; its thread's is the thread's own.
    EXPECT_TRUE(byKey.at(keys.table["0"]["0"]["FREQ"]["key"].get<std::int64_t>())["Value"]
                    .get<std::string>()
                    .ends_with(" MHz"));
    EXPECT_TRUE(byKey.at(keys.table["0"]["0"]["0"]["FREQ"]["key"].get<std::int64_t>())["Value"]
                    .get<std::string>()
                    .ends_with(" MHz"));
}

// ---- Limits, platform info, graphics, workload ----

// Every name of the limit, platform, graphics, workload and power-plan features.
std::vector<std::string> limitFeatureNames() {
    // Collects the names from the reader's own feature list, so a feature added there is tested
    // without a change here.
    std::vector<std::string> names;
    for (const auto& binding : api::CPUReader::clientFeatures()) {
        api::cpuvalues::Call call{};
        api::cpuvalues::StatusDecoding decoding{};
        const std::string name(binding.name);
        if (api::cpuvalues::callOf(name, call)) {
            // The CTDP_ names take a level as their suffix and are refused without one, so level 1
            // is asked for.
            names.push_back(name.rfind("CTDP_", 0) == 0 ? name + "_1" : name);
        } else if (api::cpuvalues::statusDecoding(name, 0, decoding)) {
            names.push_back(name);
        }
    }
    // These are matched by neither of the two lookups above and have to be named by hand.
    for (const char* name : {"CPU_WORKLOAD_0", "GFX_WORKLOAD", "POWER_PLAN", "ACTIVE_DURATION_IN_CYCLE",
                             "IDLE_DURATION_IN_CYCLE", "START_DELAY", "CUR_CYCLE_NUMBER", "WORKLOAD"}) {
        names.emplace_back(name);
    }
    return names;
}

struct ClipCase {
    const char* profile;
    // The text differs between the profiles and ends in a semicolon, so it matches a whole entry
    // of the list of reasons.
    const char* pl1Clipped;  // the name a PL1 clip adds to "IA_CLIP_REASON"
};

void PrintTo(const ClipCase& c, std::ostream* out) {
    *out << c.profile;
}

class CpuReaderLimitsDriverTest : public CpuReaderDriverTest,
                                  public ::testing::WithParamInterface<ClipCase> {};

// Compares what the reader says about the first power limit with the register, before and after
// the limit is lowered, and then waits for the cores to report being held back by it.
TEST_P(CpuReaderLimitsDriverTest, LoweredPl1ClipsTheCoresAndTheLimitsAgreeWithTheRegister) {
    start(GetParam().profile, 1);
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);

    // Every name answers one of its texts; none throws or hangs.
    for (const auto& name : limitFeatureNames()) {
        const auto [status, text] = ask({{"feature", name}});
        // Either status will do, as a profile need not have every feature; what matters is that a
        // text comes back. Names starting with "Get" may answer an empty one, because they are
        // asked without "param" here.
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
        // The counter runs on from the single request above, so the total after the poll must be
        // twice this: seven selected names cost as much as one.
        const std::uint64_t one = device.requests;
        std::map<std::int32_t, std::string> values;
        EXPECT_EQ(reader_->GetFeatureValues(values), 0);
        EXPECT_EQ(device.requests, 2 * one);
        ASSERT_EQ(values.size(), 7u);
        // UIDs follow the order of the list, so 3 is the PL1 power and 5 the PL2 enable status.
        // These requests come after the count was checked and do not disturb it.
        EXPECT_EQ(values[3], ask({{"feature", "MSR_PKG_PL1_POWER"}}).second);
        EXPECT_EQ(values[5], ask({{"feature", "MSR_PKG_PL2_ENABLE_STATUS"}}).second);
    }

    std::uint64_t units = 0;
    std::uint64_t limit = 0;
    ASSERT_TRUE(access_->readMsr(0, 0x606, &units));
    ASSERT_TRUE(access_->readMsr(0, 0x610, &limit));
    // The low four bits are an exponent: 3 gives 1/8 watt, so a limit field of 1000 means 125
    // watts.
    const double powerUnit = 1.0 / static_cast<double>(1u << (units & 0xF));
    // Captures limit by reference, so agree() compares with the new value once limit has been
    // changed below.
    const auto pl1Power = [&] { return static_cast<double>(limit & 0x7FFF) * powerUnit; };
    const auto agree = [&] {
        const auto [status, text] = ask({{"feature", "MSR_PKG_PL1_POWER"}});
        EXPECT_EQ(status, 0);
        EXPECT_DOUBLE_EQ(std::stod(text), pl1Power()) << text;
        // The object is given only when "param" is present, even as null.
        const auto [objectStatus, object] = ask({{"feature", "GetPLInfoFromMSR"}, {"param", nullptr}});
        EXPECT_EQ(objectStatus, 0);
        const json parsed = json::parse(object);
        EXPECT_DOUBLE_EQ(parsed["PowerLimit1"].get<double>(), pl1Power()) << object;
        EXPECT_EQ(parsed["PowerLimit1Enabled"], (limit & 0x8000) != 0 ? "Yes" : "No");
    };
    agree();

    // PL1 at one watt, enabled, on every package: far below what the load draws.
    limit = (limit & ~std::uint64_t{0xFFFF}) | 0x8000 | static_cast<std::uint64_t>(1.0 / powerUnit);
    // Writing through every processor reaches each package without having to know which processor
    // belongs to which. With a unit of 1/8 watt the low 16 bits written are 0x8008: the enable bit
    // and a field of 8.
    for (std::int32_t cpu = 0; cpu < Topology::getInstance()->getLogicalProcessorCount(); ++cpu) {
        ASSERT_TRUE(access_->writeMsr(cpu, 0x610, limit));
    }
    // Run again at once, so a value remembered from before the write would show up as a mismatch.
    agree();
    std::string clip;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The machine needs time to react to the new limit, so the reason is asked for every 50 ms and
    // the loop ends as soon as it appears. The last text is kept for the message if the ten
    // seconds run out.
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
                             // Test names may hold letters, digits and underscores only, so
                             // "pellor-s" becomes "pellor_s".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A workload of the test's own in the workload registry, in place of the build's.
class StatusWorkload final : public api::IWorkloadApi {
  public:
    explicit StatusWorkload(json status) : status_(std::move(status)) {}
    std::int32_t Init() override { return 0; }
    std::int32_t Run(json&) override { return 0; }
    // Sets the status to null, which is how "no workload running" is told to the reader; the entry
    // passed in is not looked at.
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

TEST_F(CpuReaderDriverTest, WorkloadLevelsPowerPlanAndBadRequests) {
    start("pellor-s", 1);
    auto cpu = std::make_shared<StatusWorkload>(
        json{{"core-test", "AVX2"}, {"core-range", {0, 1, 2, 3}}, {"pwr-level", 90}});
    std::shared_ptr<StatusWorkload> gfx;  // none runs until the test starts one
    ASSERT_EQ(factory_->getReader("CPU", reader_), 0);
    // The graphics pointer is captured by reference, so assigning it later in the test is enough
    // to make a workload appear, without setting this function again.
    cpuReader().setWorkloadStatus([cpu, &gfx](const std::string& kind) -> json {
        if (kind == "CPU") return cpu->GetStatus();
        return kind == "GFX" && gfx ? gfx->GetStatus() : json(nullptr);
    });

    const auto answer = [&](const char* feature, std::int32_t status, const char* text) {
        EXPECT_EQ(ask({{"feature", feature}}), std::make_pair(status, std::string(text))) << feature;
    };
    // CPU 2 is in the workload's core range and gets its level; CPU 7 is not, and fails with "0"
    // while the workload runs.
    answer("CPU_WORKLOAD_2", 0, "90");
    answer("CPU_WORKLOAD_7", 1, "0");
    answer("GFX_WORKLOAD", 1, "0");  // no graphics workload: none runs
    json entry;
    cpu->Stop(entry);
    // With the workload stopped, both processors answer "0" with success, the one outside the old
    // range included.
    answer("CPU_WORKLOAD_2", 0, "0");
    answer("CPU_WORKLOAD_7", 0, "0");
    gfx = std::make_shared<StatusWorkload>(json{{"pwr-level", 80}});
    answer("GFX_WORKLOAD", 0, "80");
    for (const char* name : {"ACTIVE_DURATION_IN_CYCLE", "IDLE_DURATION_IN_CYCLE", "START_DELAY",
                             "CUR_CYCLE_NUMBER", "WORKLOAD"}) {
        // These names are known, so the status is 0 although the text is "Invalid"; an unknown
        // name answers 1.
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
        // Returns 0 on success. The plan is asked for after each change, so an answer kept from
        // the round before would be caught.
        ASSERT_EQ(win::PowerSetActiveScheme(nullptr, &scheme), 0u);
        answer("POWER_PLAN", 0, name);
    }

    // Requests that name no value reach no register.
    test::CountingDevice device;
    // A suffix that is no number, a missing suffix and one letter too many are each refused, so
    // names have to match in full.
    answer("CTDP_FREQ_x", 1, "Invalid");
    answer("CTDP_PKG_TDP", 1, "Invalid");
    answer("CPU_WORKLOAD_x", 1, "Invalid");
    answer("GetPLInfoFromMSRs", 1, "Invalid");
    std::string text;
    // A request that is not an object, and one whose feature is not text, are answered with status
    // 1 instead of an exception.
    EXPECT_EQ(reader_->GetValue(json::array({"IA_CLIP_REASON"}), text), 1);
    EXPECT_EQ(text, "Invalid");
    EXPECT_EQ(reader_->GetValue({{"feature", 7}}, text), 1);
    EXPECT_EQ(device.requests, 0u);
    // Kept after the check for zero requests, because this call does read registers.
    answer("GetPLInfoFromMSR", 0, "");
    EXPECT_GT(device.requests, 0u) << "an object name without \"param\" still reads";
}

}  // namespace
}  // namespace vorn
