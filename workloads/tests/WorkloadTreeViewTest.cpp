// The workload catalogue: golden replies over a table of (catalogue, machine, SKU, devices), the
// failures that become error replies, the shipped catalogue files, and the power-level worker's
// run on a Pellor client (with the test worker in its place, on a clock the test moves).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/Clock.h"
#include "testing/TempFolder.h"
#include "testing/TestSupport.h"
#include "workloads/WorkloadTreeView.h"

namespace vorn::catalogue_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;

// A test of the catalogue with the three texts every test has.
json test(json extra = json::object()) {
    json t = {{"supported", true}, {"Tooltip", "t"}, {"Note", "n"}};
    // Keys in `extra` replace those above, so a case can pass "supported" as false or even as a
    // text.
    t.update(extra);
    return t;
}

// The result is what stands under one SKU's key, {"CPU":{"core_tests":...}}; callers put it under
// "server" or "client".
json cpuSection(json tests) {
    return {{"CPU", {{"core_tests", std::move(tests)}}}};
}

// An installation folder with a SKU file and the family's catalogue.
struct Installation {
    // The family alone decides the catalogue's file name, so it has to be that of the machine
    // passed to build(), or the catalogue would not be found. The power-level file is not written
    // here; tests that need one add it.
    Installation(const std::string& sku, const json& catalogue, std::int32_t family) {
        folder.write("platform_sku.json", json{{"platform_sku", sku}}.dump());
        folder.write(catalogueFileName(family), catalogue.dump());
    }
    test::TempFolder folder{"vorn-catalogue"};
};

// Cases give the values in this order and leave out the tail: {1, 6, true} is one package with 8
// processors and no DG device, {1, 6, true, 1, 8, 2} the same machine with two devices.
struct Machine {
    std::int32_t family;
    std::int32_t variant;
    bool smt;
    std::int32_t packages = 1;
    std::int32_t logical = 8;
    std::int32_t dgDevices = 0;
};

CatalogueMachine machineOf(const Machine& m) {
    CatalogueMachine c;
    c.family = m.family;
    c.variant = m.variant;
    c.smt = m.smt;
    c.packages = m.packages;
    c.logicalProcessors = m.logical;
    // The catalogue takes the device count as a function to call. The function holds a copy of the
    // number, so it does not depend on `m`, which callers often pass as a temporary.
    const std::int32_t devices = m.dgDevices;
    c.dgDevices = [devices] { return devices; };
    return c;
}

// With `measure` false no power-level worker is started, and the reply depends only on the files
// in the folder and on the machine. PowerLevelRunTest covers the run of the worker.
std::string build(const Installation& in, const Machine& m, bool measure = false) {
    CatalogueOptions options;
    options.folder = in.folder.path();
    options.measurePowerLevels = measure;
    return buildWorkloadCatalogue(machineOf(m), options);
}

// The outer object is left open on purpose: a case's expected text goes on with ,"Data":[...]} or,
// for a reply without any node, with the closing brace alone.
constexpr const char* kEnvelope =
    R"({"Command":"GetWorkLoadData","CommandStatus":{"Message":"","Status":"Success"})";

struct GoldenCase {
    const char* name;
    const char* sku;
    Machine machine;
    json catalogue;
    // With null no workload_powerlevels.json is written, which matters for a Pellor machine with
    // SMT, where the measured levels take the place of the catalogue's.
    const char* powerLevels;  // the power-level file, or null
    std::string expected;     // after the envelope's keys
};

// The first interval becomes the chosen one: {64, 128} gives a "DropDownList" of [64,128] and a
// "powerLevel" of 64 in kMemNode.
const json kMemory = {{"read_with_delay", test({{"intervals", {64, 128}}})}};
const json kGfx = {{"Gfx", test({{"power_levels", {60, 70, 80, 90, 100}}})}};
// A single level gives equal "min" and "max" of 100 and no "stepping", and the list under
// "noParallelTest" comes back as "DisableList".
const json kDg = {{"GEMM", test({{"power_levels", {100}}, {"noParallelTest", {"x"}}})}};

// The memory node for kMemory at slot 1 on 1 package of 8 processors.
const std::string kMemNode =
    R"({"DropDownList":[{"DisableList":[],"Index":"0","Name":"Memory Read","Note":"n","TableData":{"Header":["Instance","Levels","Action","Status"],"Row":{"CoreCount":8,"CoreEnd":"Core 7","CoreStart":"Core 0","DropDownList":[64,128],"DroporCheck":1,"PackageAllSelected":1,"PackageCount":1,"PackageEnd":"CPU 0","PackageStart":"CPU 0","SelectAllThread":1,"Status":"Stopped","isSelected":1,"powerLevel":64}},"ToolTip":"t","isPowerLevelDropDownRequired":1}],"Index":"1","Name":"MEM","expand":"true"})";
// The levels 60 to 100 of kGfx become "min" 60, "max" 100, a "powerLevel" that starts at the
// minimum, and a "stepping" of 10. The text carries "Index" "1", so it fits only cases where this
// node lands in slot 1.
const std::string kGfxNode =
    R"({"DropDownList":[{"DisableList":[],"Index":"0","Name":"Gfx","Note":"n","TableData":{"Header":["Instance","Levels","Action","Status"],"Row":{"DroporCheck":1,"PackageAllSelected":1,"PackageCount":1,"PackageEnd":"CPU 0","PackageStart":"CPU 0","Status":"Stopped","isSelected":1,"max":100,"min":60,"powerLevel":60,"stepping":10}},"ToolTip":"t","isPowerLevelDropDownRequired":1}],"Index":"1","Name":"GFX","expand":"true"})";

// Builds the text of one CPU entry with its keys in byte order, capitals first, as the reply has
// them. `rowLevels` closes the row and has no comma at its end; `flag` is either empty or brings
// its own leading comma; `cores`, where given, must end with one, because it stands before
// "DroporCheck".
std::string cpuEntry(const char* name, const char* index, const std::string& header,
                     const std::string& rowLevels, const std::string& flag, const std::string& cores = "",
                     const std::string& disable = "[]") {
    return R"({"DisableList":)" + disable + R"(,"Index":")" + index + R"(","Name":")" + name +
           R"(","Note":"n","TableData":{"Header":)" + header + R"(,"Row":{)" + cores +
           R"("DroporCheck":1,"PackageAllSelected":1,"PackageCount":1,"PackageEnd":"CPU 0","PackageStart":"CPU 0","Status":"Stopped","isSelected":1,)" +
           rowLevels + R"(}},"ToolTip":"t")" + flag + "}";
}
// Header of the entries whose test lists power levels in the catalogue; kNote is that of the tests
// without levels or with an empty list.
const std::string kFour = R"(["Instance","Levels","Action","Status"])";
const std::string kNote = R"(["Note"])";

// The cases fix which slot of "Data" a node takes. CPU has slot 0, which stays null when a
// client's catalogue has no CPU tests but a later node exists. Memory or Gfx follows in slot 1,
// and DG takes the next free one: 1 without Gfx, 2 after it. A server lists the CPU and MEM nodes
// even when they are empty, and neither Gfx nor DG. Without any node "Data" itself is missing.
const std::vector<GoldenCase>& goldenCases() {
    // For the levels, a list {50, 100} gives "min" 50 and "powerLevel" 50 with a "stepping" of 10.
    // On Pellor with SMT the measured file wins: the catalogue says {70, 100}, the file 50 to 100,
    // and "min" becomes 50. Without SMT, or without levels in that file, AVX1 is fixed at 100
    // there. Family 0, variant 3 without SMT starts AVX2 at 80. The thermal and turbo tests stay
    // at 100 whatever their list says.
    static const std::vector<GoldenCase> cases = {
        {"ServerWithGfxAndDgListsCpuAndMemoryOnly",
         "server",
         {1, 6, true, 1, 8, 2},
         {{"server", cpuSection({{"AVX2", test({{"power_levels", {50, 100}}})}})},
          {"memory", kMemory},
          {"gfx", kGfx},
          {"DG", kDg}},
         nullptr,
         R"(,"Data":[{"DropDownList":[)" +
             cpuEntry("AVX2", "0", kFour, R"("max":100,"min":50,"powerLevel":50,"stepping":10)",
                      R"(,"isPowerLevelDropDownRequired":1)") +
             R"(],"Index":"0","Name":"CPU","expand":"true"},)" + kMemNode + "]}"},
        {"ServerWithoutMemoryStillHasTheMemoryNode",
         "server",
         {1, 6, true},
         {{"server", cpuSection(json::object())}},
         nullptr,
         R"(,"Data":[{"Index":"0","Name":"CPU","expand":"true"},{"Index":"1","Name":"MEM","expand":"true"}]})"},
        {"ClientWithoutCpuLeavesSlotZeroNull",
         "client",
         {0, 1, true},
         {{"client", json::object()}, {"memory", kMemory}},
         nullptr,
         R"(,"Data":[null,)" + kMemNode + "]}"},
        {"GfxOnOrvane",
         "client",
         {0, 1, true},
         {{"gfx", kGfx}},
         nullptr,
         R"(,"Data":[null,)" + kGfxNode + "]}"},
        {"GfxOnQuillet",
         "client",
         {3, 8, true},
         {{"gfx", kGfx}},
         nullptr,
         R"(,"Data":[null,)" + kGfxNode + "]}"},
        {"GfxOnPellor",
         "client",
         {2, 7, true},
         {{"gfx", kGfx}},
         R"({"power_levels":[100]})",
         R"(,"Data":[null,)" + kGfxNode + "]}"},
        {"NoGfxOnWendro", "client", {1, 6, true}, {{"gfx", kGfx}}, nullptr, "}"},
        {"NoGfxOnRennicAndDgTakesTheNextSlot",
         "client",
         {5, 9, true, 1, 8, 1},
         {{"gfx", kGfx}, {"DG", kDg}},
         nullptr,
         R"(,"Data":[null,{"DropDownList":[{"DisableList":["x"],"Index":"0","Name":"GEMM","Note":"n","TableData":{"Header":["Instance","Levels","Action","Status"],"Row":{"DroporCheck":1,"PackageAllSelected":1,"PackageCount":1,"PackageEnd":"DG 0","PackageStart":"DG 0","Status":"Stopped","isSelected":1,"max":100,"min":100,"powerLevel":100}},"ToolTip":"t","isPowerLevelDropDownRequired":1}],"Index":"1","Name":"DG","expand":"true"}]})"},
        {"TwoDgDevicesAfterGfx",
         "client",
         {0, 1, true, 1, 8, 2},
         {{"gfx", kGfx}, {"DG", kDg}},
         nullptr,
         R"(,"Data":[null,)" + kGfxNode +
             R"(,{"DropDownList":[{"DisableList":["x"],"Index":"0","Name":"GEMM","Note":"n","TableData":{"Header":["Instance","Levels","Action","Status"],"Row":{"DroporCheck":1,"PackageAllSelected":1,"PackageCount":2,"PackageEnd":"DG 1","PackageStart":"DG 0","Status":"Stopped","isSelected":1,"max":100,"min":100,"powerLevel":100}},"ToolTip":"t","isPowerLevelDropDownRequired":1}],"Index":"2","Name":"DG","expand":"true"}]})"},
        {"NoDgDeviceNoDgNode", "client", {0, 1, true, 1, 8, 0}, {{"DG", kDg}}, nullptr, "}"},
        {"TestsInByteOrderIndexConsecutivePastAnUnsupportedOne",
         "client",
         {0, 1, true},
         {{"client", cpuSection({{"pmax", test()},
                                 {"avx512", test({{"supported", false}})},
                                 {"AVX1", test()},
                                 {"turbo-bin", test({{"noParallelTest", {"pmax"}}})}})}},
         nullptr,
         R"(,"Data":[{"DropDownList":[)" +
             cpuEntry("AVX1", "0", kNote, R"("min":null,"powerLevel":null)", "") + "," +
             cpuEntry("pmax", "1", kNote, R"("min":null,"powerLevel":null)", "") + "," +
             cpuEntry("turbo-bin", "2", kNote, R"("min":null,"powerLevel":null)", "", "", R"(["pmax"])") +
             R"(],"Index":"0","Name":"CPU","expand":"true"}]})"},
        {"PellorWithSmtTakesTheMeasuredLevels",
         "client",
         {2, 7, true},
         {{"client", cpuSection({{"AVX1", test({{"power_levels", {70, 100}}})}, {"pmax", test()}})}},
         R"({"power_levels":[50,60,70,80,90,100],"tdp":65})",
         R"(,"Data":[{"DropDownList":[)" +
             cpuEntry("AVX1", "0", kFour, R"("max":100,"min":50,"powerLevel":50,"stepping":10)",
                      R"(,"isPowerLevelDropDownRequired":1)") +
             "," +
             cpuEntry("pmax", "1", kNote, R"("max":100,"min":100,"powerLevel":100)",
                      R"(,"isPowerLevelDropDownRequired":0)") +
             R"(],"Index":"0","Name":"CPU","expand":"true"}]})"},
        // The server of a Pellor processor offers the measured levels as the client does.
        {"PellorServerWithSmtTakesTheMeasuredLevels",
         "server",
         {2, 7, true},
         {{"server", cpuSection({{"AVX2", test({{"power_levels", {50, 100}}})}, {"pmax", test()}})}},
         R"({"power_levels":[60,70,80,90,100]})",
         R"(,"Data":[{"DropDownList":[)" +
             cpuEntry("AVX2", "0", kFour, R"("max":100,"min":60,"powerLevel":60,"stepping":10)",
                      R"(,"isPowerLevelDropDownRequired":1)") +
             "," +
             cpuEntry("pmax", "1", kNote, R"("max":100,"min":100,"powerLevel":100)",
                      R"(,"isPowerLevelDropDownRequired":0)") +
             R"(],"Index":"0","Name":"CPU","expand":"true"},{"Index":"1","Name":"MEM","expand":"true"}]})"},
        {"PellorServerWithoutMeasuredLevelsOffersFullOnly",
         "server",
         {2, 7, true},
         {{"server", cpuSection({{"AVX2", test({{"power_levels", {50, 100}}})}})}},
         nullptr,
         R"(,"Data":[{"DropDownList":[)" +
             cpuEntry("AVX2", "0", kFour, R"("max":100,"min":100,"powerLevel":100)",
                      R"(,"isPowerLevelDropDownRequired":0)") +
             R"(],"Index":"0","Name":"CPU","expand":"true"},{"Index":"1","Name":"MEM","expand":"true"}]})"},
        {"PellorWithSmtOneMeasuredLevel",
         "client",
         {2, 7, true},
         {{"client", cpuSection({{"AVX1", test({{"power_levels", {70, 100}}})}})}},
         R"({"power_levels":[100]})",
         R"(,"Data":[{"DropDownList":[)" +
             cpuEntry("AVX1", "0", kFour, R"("max":100,"min":100,"powerLevel":100)",
                      R"(,"isPowerLevelDropDownRequired":1)") +
             R"(],"Index":"0","Name":"CPU","expand":"true"}]})"},
        {"PellorWithSmtWithoutMeasuredLevelsIsFixed",
         "client",
         {2, 7, true},
         {{"client", cpuSection({{"AVX1", test({{"power_levels", {70, 100}}})}})}},
         R"({"tdp":65})",
         R"(,"Data":[{"DropDownList":[)" +
             cpuEntry("AVX1", "0", kFour, R"("max":100,"min":100,"powerLevel":100)",
                      R"(,"isPowerLevelDropDownRequired":0)") +
             R"(],"Index":"0","Name":"CPU","expand":"true"}]})"},
        {"PellorWithoutSmtLeavesOutTheFullLevelTests",
         "client",
         {2, 7, false},
         {{"client", cpuSection({{"AVX1", test({{"power_levels", {50, 100}}})},
                                 {"Thermal Workload", test()},
                                 {"TurboTest Big Core", test()},
                                 {"TurboTest Small Core", test()},
                                 {"ntdp", test()}})}},
         R"({"power_levels":[50,100]})",
         R"(,"Data":[{"DropDownList":[)" +
             cpuEntry("AVX1", "0", kFour, R"("max":100,"min":100,"powerLevel":100)",
                      R"(,"isPowerLevelDropDownRequired":0)") +
             "," + cpuEntry("ntdp", "1", kNote, R"("min":null,"powerLevel":null)", "") +
             R"(],"Index":"0","Name":"CPU","expand":"true"}]})"},
        {"OrvaneNWithoutSmtStartsAt80AndOffersThermal",
         "client",
         {0, 3, false},
         {{"client", cpuSection({{"AVX2", test({{"power_levels", {50, 100}}})},
                                 {"Thermal Workload", test({{"power_levels", {50, 100}}})},
                                 {"ntdp", test()}})}},
         nullptr,
         R"(,"Data":[{"DropDownList":[)" +
             cpuEntry("AVX2", "0", kFour, R"("max":100,"min":80,"powerLevel":80,"stepping":10)",
                      R"(,"isPowerLevelDropDownRequired":1)") +
             "," +
             cpuEntry("Thermal Workload", "1", kFour, R"("max":100,"min":100,"powerLevel":100,"stepping":10)",
                      R"(,"isPowerLevelDropDownRequired":1)") +
             "," + cpuEntry("ntdp", "2", kNote, R"("max":100,"min":100,"powerLevel":100)", "") +
             R"(],"Index":"0","Name":"CPU","expand":"true"}]})"},
        {"OrvaneWithoutSmtLeavesOutThermalOnly",
         "client",
         {0, 1, false},
         {{"client", cpuSection({{"Thermal Workload", test()},
                                 {"TurboTest Big Core", test({{"power_levels", {50, 100}}})}})}},
         nullptr,
         R"(,"Data":[{"DropDownList":[)" +
             cpuEntry("TurboTest Big Core", "0", kFour, R"("max":100,"min":100,"powerLevel":100)",
                      R"(,"isPowerLevelDropDownRequired":0)") +
             R"(],"Index":"0","Name":"CPU","expand":"true"}]})"},
        {"ThermalAndTurboFixedAtFullWithTheirRange",
         "client",
         {0, 1, true},
         {{"client", cpuSection({{"Thermal Workload", test({{"power_levels", {50, 100}}})},
                                 {"TurboTest Small Core", test({{"power_levels", {50, 100}}})}})}},
         nullptr,
         R"(,"Data":[{"DropDownList":[)" +
             cpuEntry("Thermal Workload", "0", kFour, R"("max":100,"min":100,"powerLevel":100,"stepping":10)",
                      R"(,"isPowerLevelDropDownRequired":1)") +
             "," +
             cpuEntry("TurboTest Small Core", "1", kFour,
                      R"("max":100,"min":100,"powerLevel":100,"stepping":10)",
                      R"(,"isPowerLevelDropDownRequired":1)") +
             R"(],"Index":"0","Name":"CPU","expand":"true"}]})"},
        {"EmptyLevelListCountsAsNone",
         "client",
         {0, 1, true},
         {{"client", cpuSection({{"AVX1", test({{"power_levels", json::array()}})}})}},
         nullptr,
         R"(,"Data":[{"DropDownList":[)" +
             cpuEntry("AVX1", "0", kNote, R"("min":null,"powerLevel":null)", "") +
             R"(],"Index":"0","Name":"CPU","expand":"true"}]})"},
        {"MemoryNamesByKeyAndAnUnknownKeyHasNoName",
         "client",
         {0, 1, true},
         {{"memory",
           {{"write_with_delay", test({{"intervals", {1}}})},
            {"other", test({{"intervals", {2}}})},
            {"empty", test({{"intervals", json::array()}})},
            {"read_with_delay", test({{"intervals", {3, 4}}})}}}},
         nullptr,
         ""},
        {"AFaultEndsOnlyItsOwnSubtree",
         "client",
         {0, 1, true},
         {{"client", cpuSection({{"AVX1", test()}, {"Bad", test({{"supported", "yes"}})}, {"pmax", test()}})},
          {"gfx", kGfx}},
         nullptr,
         R"(,"Data":[{"DropDownList":[)" +
             cpuEntry("AVX1", "0", kNote, R"("min":null,"powerLevel":null)", "") +
             R"(],"Index":"0","Name":"CPU","expand":"true"},)" + kGfxNode + "]}"},
    };
    return cases;
}

// The parameter is an index into goldenCases(), so the case and the name of its test come from the
// same table.
class CatalogueGoldenTest : public ::testing::TestWithParam<int> {};

TEST_P(CatalogueGoldenTest, Reply) {
    const auto& c = goldenCases()[static_cast<std::size_t>(GetParam())];
    Installation in(c.sku, c.catalogue, c.machine.family);
    // Written before build(), which reads it as it stands because no worker is run to replace it.
    if (c.powerLevels != nullptr) in.folder.write("workload_powerlevels.json", c.powerLevels);
    const std::string reply = build(in, c.machine);
    // This case is picked out by its name and has an empty expected text. Under another name it
    // would fall through to the comparison at the end and fail against the bare envelope.
    if (std::string(c.name) == "MemoryNamesByKeyAndAnUnknownKeyHasNoName") {
        // Checked by its parts: the names and indexes in byte order of the keys.
        const json data = json::parse(reply).at("Data").at(1).at("DropDownList");
        // The catalogue has four keys, in byte order "empty", "other", "read_with_delay" and
        // "write_with_delay". The one with no intervals is left out, and the indexes run on over
        // the other three as 0, 1 and 2.
        ASSERT_EQ(data.size(), 3u);
        EXPECT_EQ(data[0].at("Index"), "0");
        // An unknown key still gets its entry and its index; only the name is missing.
        EXPECT_FALSE(data[0].contains("Name")) << "other";
        EXPECT_EQ(data[1].at("Name"), "Memory Read");
        // The first of the intervals {3, 4} is the chosen one.
        EXPECT_EQ(data[1].at("TableData").at("Row").at("powerLevel"), 3);
        EXPECT_EQ(data[1].at("TableData").at("Row").at("DropDownList"), json({3, 4}));
        EXPECT_EQ(data[2].at("Name"), "Memory Write");
        EXPECT_EQ(data[2].at("Index"), "2");
        return;
    }
    // Comparing the text and not the parsed value also holds the reply to its key order, its
    // spacing and its explicit nulls.
    EXPECT_EQ(reply, kEnvelope + c.expected);
}

// GoogleTest allows only letters, digits and underscores in these names and wants each one once,
// so a new golden case needs a name without spaces, unlike the cases of the other tables here.
INSTANTIATE_TEST_SUITE_P(Catalogues, CatalogueGoldenTest,
                         ::testing::Range(0, static_cast<int>(goldenCases().size())),
                         [](const auto& info) { return std::string(goldenCases()[info.param].name); });

// A test whose worker program has no load for it on the platform is not offered there: the package
// worker of Wendro and Quillet runs only the vector tests and pmax (turbo-bin runs them in turn);
// the Pellor and Orvane workers run every test.
TEST(CatalogueTest, TestsThePlatformsWorkerCannotRunAreNotOffered) {
    json tests = json::object();
    for (const char* name : {"AVX1", "AVX2", "avx512", "Thermal Workload", "TurboTest Big Core",
                             "TurboTest Small Core", "pmax", "pmax-app", "turbo-bin", "ntdp"}) {
        // All ten tests are supported and have the same levels, so one that is missing from the
        // reply was left out because of the machine.
        tests[name] = test({{"power_levels", {50, 100}}});
    }
    // Both lists are in the byte order of the reply, where capitals come before small letters:
    // "TurboTest Small Core" stands before "avx512".
    const std::vector<std::string> packageWorker = {"AVX1", "AVX2", "avx512", "pmax", "turbo-bin"};
    const std::vector<std::string> every = {
        "AVX1", "AVX2", "Thermal Workload", "TurboTest Big Core", "TurboTest Small Core", "avx512",
        "ntdp", "pmax", "pmax-app",         "turbo-bin"};
    const struct {
        const char* name;
        Machine machine;
        // A reference to one of the two lists above, which live until the end of the test.
        const std::vector<std::string>& offered;
    } cases[] = {
        {"Wendro", {1, 6, true}, packageWorker},    {"Quillet S", {3, 11, true}, packageWorker},
        {"Rennic M", {5, 15, true}, packageWorker}, {"Pellor S", {2, 7, true}, every},
        {"Orvane S", {0, 0, true}, every},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* sku : {"server", "client"}) {
            Installation in(sku, {{sku, cpuSection(tests)}}, c.machine.family);
            // A Pellor client with SMT and no such file answers with the envelope alone, and the
            // lookup of "Data" below would throw. The file is written for every family, as it does
            // no harm to the others' expected lists.
            in.folder.write("workload_powerlevels.json", R"({"power_levels":[50,100]})");
            const json reply = json::parse(build(in, c.machine));
            std::vector<std::string> names;
            for (const auto& entry : reply.at("Data").at(0).at("DropDownList"))
                names.push_back(entry.at("Name").get<std::string>());
            // The whole list is compared, so a test too many, one too few or a changed order fails
            // alike.
            EXPECT_EQ(names, c.offered) << sku;
        }
    }
}

TEST(CatalogueTest, TwoPackagesAndTheirProcessorsInTheRanges) {
    // "core_info" is what brings the core keys into a CPU entry's row; the golden CPU entries,
    // made without it, have none.
    Installation in("client", {{"client", cpuSection({{"AVX1", test({{"core_info", true}})}})}}, 0);
    const json row = json::parse(build(in, {0, 1, true, 2, 24}))
                         .at("Data")
                         .at(0)
                         .at("DropDownList")
                         .at(0)
                         .at("TableData")
                         .at("Row");
    // Counts are passed on and the ends are the last numbers counted from 0: 2 packages end at
    // "CPU 1", 24 processors at "Core 23". The 24 is the machine's total and is not multiplied by
    // the packages.
    EXPECT_EQ(row.at("PackageCount"), 2);
    EXPECT_EQ(row.at("PackageEnd"), "CPU 1");
    EXPECT_EQ(row.at("CoreCount"), 24);
    EXPECT_EQ(row.at("CoreEnd"), "Core 23");
    EXPECT_EQ(row.at("SelectAllThread"), 1);
}

TEST(CatalogueTest, RennicUsesTheOrvaneCatalogue) {
    // Family 5 shares the file of family 0; the other three have one each. EXPECT_STREQ compares
    // the characters, where EXPECT_EQ on these pointers would compare addresses.
    EXPECT_STREQ(catalogueFileName(5), "workload_features_OVN.json");
    EXPECT_STREQ(catalogueFileName(0), "workload_features_OVN.json");
    EXPECT_STREQ(catalogueFileName(1), "workload_features_WDO.json");
    EXPECT_STREQ(catalogueFileName(2), "workload_features_PLR.json");
    EXPECT_STREQ(catalogueFileName(3), "workload_features_QLT.json");
}

struct FailureCase {
    const char* name;
    // Spoils an installation that is complete until then, so each case differs from a good one in
    // a single point.
    std::function<void(test::TempFolder&)> prepare;
    Machine machine;
    // A part of the message that has to appear, or null where it is enough that a
    // std::runtime_error is thrown.
    const char* reason;
};

TEST(CatalogueTest, WhatCannotServeIsReportedWithItsReason) {
    // The cases spoil the SKU file first, then the catalogue. The last one leaves the folder alone
    // and passes -1 for packages and processors, so the fault is in the machine.
    const std::vector<FailureCase> cases = {
        {"no SKU file",
         [](auto& f) { fs::remove(f.path() / "platform_sku.json"); },
         {0, 1, true},
         "platform_sku.json: does not exist"},
        {"SKU in capitals",
         [](auto& f) { f.write("platform_sku.json", R"({"platform_sku":"Server"})"); },
         {0, 1, true},
         "Unknown SKU type in platform_sku config"},
        {"SKU not text",
         [](auto& f) { f.write("platform_sku.json", R"({"platform_sku":1})"); },
         {0, 1, true},
         "platform_sku.json: no platform_sku text"},
        {"SKU not JSON", [](auto& f) { f.write("platform_sku.json", "{"); }, {0, 1, true}, nullptr},
        {"no catalogue",
         [](auto& f) { fs::remove(f.path() / "workload_features_OVN.json"); },
         {0, 1, true},
         "workload_features_OVN.json: does not exist"},
        {"catalogue not JSON",
         [](auto& f) { f.write("workload_features_OVN.json", "[1,"); },
         {0, 1, true},
         nullptr},
        {"catalogue null",
         [](auto& f) { f.write("workload_features_OVN.json", "null"); },
         {0, 1, true},
         "Json object is null"},
        {"catalogue not an object",
         [](auto& f) { f.write("workload_features_OVN.json", "[1]"); },
         {0, 1, true},
         "workload_features_OVN.json: not a JSON object"},
        {"text that is not UTF-8",
         [](auto& f) {
             // A raw string takes no escapes, so the byte 0xFF is joined on from an ordinary
             // literal. That byte occurs nowhere in valid UTF-8.
             f.write("workload_features_OVN.json",
                     std::string(R"({"client":{"CPU":{"core_tests":{"AVX1":{"supported":true,"Tooltip":")") +
                         "\xff" + R"(","Note":"n"}}}}})");
         },
         {0, 1, true},
         nullptr},
        {"topology without details", [](auto&) {}, {0, 1, true, -1, -1}, "Topology not available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Family 0 fixes the catalogue's name as workload_features_OVN.json, the file the cases
        // above remove or overwrite; every case has to use a machine of that family.
        Installation in("client", json::object(), 0);
        c.prepare(in.folder);
        // Failures must arrive as std::runtime_error. The JSON library's own exceptions derive
        // from std::exception directly, so one that build() let through unchanged would escape
        // this handler and fail the test.
        try {
            build(in, c.machine);
            // Reached only when build() returns a reply instead of throwing.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            if (c.reason != nullptr) {
                EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            }
        }
    }
}

TEST(CatalogueTest, PellorClientWithoutPowerLevelFileRepliesWithTheEnvelope) {
    // The folder has the CPU and memory sections but no workload_powerlevels.json, so the missing
    // file alone decides the reply.
    Installation in("client", {{"client", cpuSection({{"AVX1", test()}})}, {"memory", kMemory}}, 2);
    ::testing::internal::CaptureStdout();
    const std::string reply = build(in, {2, 7, true});
    // Fetching the text also ends the capture. It is compared whole, with the blank before its
    // line end.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Not able to open file: workload_powerlevels.json \n");
    // Even the memory node, which does not depend on power levels, is missing. A server in the
    // same position replies differently: the golden case
    // PellorServerWithoutMeasuredLevelsOffersFullOnly lists its tests fixed at 100.
    EXPECT_EQ(reply, std::string(kEnvelope) + "}");
}

// Every shipped catalogue: CPU tests among the ten, memory keys among the three, boolean
// "supported", non-empty level and interval lists.
TEST(CatalogueTest, ShippedCataloguesHoldOnlyKnownTestsWithValidLists) {
    const std::set<std::string> cpuTests = {"AVX1",
                                            "AVX2",
                                            "avx512",
                                            "Thermal Workload",
                                            "TurboTest Big Core",
                                            "TurboTest Small Core",
                                            "pmax",
                                            "pmax-app",
                                            "turbo-bin",
                                            "ntdp"};
    const std::set<std::string> memoryKeys = {"read_with_delay", "write_with_delay", "write_read_ratio"};
    for (const char* file : {"workload_features_PLR.json", "workload_features_WDO.json",
                             "workload_features_QLT.json", "workload_features_OVN.json"}) {
        SCOPED_TRACE(file);
        std::ifstream in(fs::path(VORN_BIN_DIR) / file);
        // Stops here when the file is missing, as parsing an unopened stream would only give a
        // less telling error.
        ASSERT_TRUE(in) << "shipped beside the executables";
        const json catalogue = json::parse(in);
        // An ASSERT inside the lambda leaves only the lambda, so a malformed entry ends its own
        // checks and the loops go on to the next one.
        auto checkTest = [](const std::string& name, const json& t, bool withSupported) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(t.is_object());
            // Memory tests are passed with false, because "supported" is not demanded of them
            // here; the CPU, gfx and DG tests must have it.
            if (withSupported) {
                EXPECT_TRUE(t.at("supported").is_boolean());
            }
            EXPECT_TRUE(t.contains("Tooltip"));
            EXPECT_TRUE(t.contains("Note"));
            // The list may be absent, but an empty one is refused: the catalogue treats it like no
            // list at all, as the case EmptyLevelListCountsAsNone shows, so the test would lose
            // its levels without an error.
            if (t.contains("power_levels")) {
                EXPECT_TRUE(t.at("power_levels").is_array());
                EXPECT_FALSE(t.at("power_levels").empty());
            }
            if (t.contains("noParallelTest")) {
                EXPECT_TRUE(t.at("noParallelTest").is_array());
            }
        };
        // Both SKUs must be there with their CPU tests, since at() throws on a missing key and so
        // fails the test.
        for (const char* sku : {"server", "client"}) {
            for (const auto& [name, t] : catalogue.at(sku).at("CPU").at("core_tests").items()) {
                EXPECT_EQ(cpuTests.count(name), 1u) << name;
                checkTest(name, t, true);
            }
        }
        for (const auto& [key, t] : catalogue.at("memory").items()) {
            EXPECT_EQ(memoryKeys.count(key), 1u) << key;
            checkTest(key, t, false);
            // Unlike the power levels, intervals are required. A memory test with an empty list
            // would drop out of the reply altogether.
            EXPECT_TRUE(t.at("intervals").is_array());
            EXPECT_FALSE(t.at("intervals").empty());
        }
        for (const char* section : {"gfx", "DG"}) {
            // These two sections are optional; a catalogue without them is still complete.
            if (!catalogue.contains(section)) continue;
            for (const auto& [name, t] : catalogue.at(section).items()) checkTest(name, t, true);
        }
        // Each family's shipped catalogue builds for both SKUs.
        for (const char* sku : {"server", "client"}) {
            // Each file is installed under the name that family 0 uses and built for a machine of
            // that family, whichever family it was shipped for. This tries the contents of the
            // catalogue; the choice of file by family is checked in RennicUsesTheOrvaneCatalogue.
            Installation inst(sku, catalogue, 0);
            const json reply = json::parse(build(inst, {0, 1, true, 1, 8, 1}));
            EXPECT_EQ(reply.at("Data").at(0).at("Name"), "CPU");
            EXPECT_FALSE(reply.at("Data").at(0).at("DropDownList").empty());
            // Memory holds slot 1 for the client as well, although this machine has a DG device
            // and the catalogue may have a gfx section.
            EXPECT_EQ(reply.at("Data").at(1).at("Name"), "MEM");
        }
    }
}

// ---- the power-level worker on a Pellor client ----

std::vector<json> startsIn(const fs::path& log) {
    // The records can be moved out because the list that readLines returns is a temporary of the
    // loop. Without a log, which means no worker ever started, the result is empty.
    std::vector<json> out;
    for (json& record : test::readLines(log)) {
        if (record.at("event") == "start") out.push_back(std::move(record));
    }
    return out;
}

// These tests leave measurePowerLevels at its default, so a build on this Pellor client starts
// plr_stress from the folder and then reads workload_powerlevels.json. The worker's behaviour is
// set through the environment, its starts are read from the log, and the wait for it runs on a
// clock that the test holds.
class PowerLevelRunTest : public ::testing::Test {
  protected:
    // The 2 is the Pellor family and has to agree with the machine in buildOn(), or the catalogue
    // would be written under a name the build does not look for.
    PowerLevelRunTest()
        : in("client", {{"client", cpuSection({{"AVX1", test({{"power_levels", {50, 100}}})}})}}, 2) {}

    // Called by the tests and not by the constructor, because
    // AMissingWorkerIsReportedAndThePreviousFileUsed needs the folder without it.
    void installWorker() { fs::copy_file(VORN_TEST_WORKER, in.folder.path() / "plr_stress"); }
    // The lowest level offered tells which power-level file was used, since each file in these
    // tests begins with another number: 60, 50, 70 or 80.
    json levelsOfAvx1(const std::string& reply) {
        return json::parse(reply)
            .at("Data")
            .at(0)
            .at("DropDownList")
            .at(0)
            .at("TableData")
            .at("Row")
            .at("min");
    }
    // The clock is shared with the build, so a test can keep its own hold on it and move the time
    // while the build waits.
    std::string buildOn(const std::shared_ptr<Clock>& clock) {
        CatalogueOptions options;
        options.folder = in.folder.path();
        options.clock = clock;
        return buildWorkloadCatalogue(machineOf({2, 7, true}), options);
    }

    // The order of these three members matters: the log's path needs the folder, and the variable
    // needs the path. They are destroyed the other way round, so the variable is gone before the
    // folder is.
    Installation in;
    fs::path log = in.folder.path() / "workers.log";
    ScopedEnv logEnv{"VORN_TEST_WORKER_LOG", log.string()};
};

TEST_F(PowerLevelRunTest, RunsOncePerBuildAndItsFileIsRead) {
    installWorker();
    // The clock is never moved here. The worker ends by itself, so the build must return without
    // the bound being reached.
    auto clock = std::make_shared<ManualClock>();
    {
        // The levels are set for one build at a time, so the second build can only answer 50 if it
        // ran the worker again.
        ScopedEnv levels("VORN_TEST_WORKER_POWERLEVELS", R"({"power_levels":[60,70,100]})");
        EXPECT_EQ(levelsOfAvx1(buildOn(clock)), 60);
    }
    // An ASSERT, because the next line reads the first record and there has to be one.
    ASSERT_EQ(startsIn(log).size(), 1u);
    EXPECT_EQ(startsIn(log)[0].at("argv"), json({"plr_stress.exe", "s"}));
    {
        ScopedEnv levels("VORN_TEST_WORKER_POWERLEVELS", R"({"power_levels":[50,100]})");
        // The file left by the first run begins with 60, so 50 shows that it was replaced and read
        // anew.
        EXPECT_EQ(levelsOfAvx1(buildOn(clock)), 50);
    }
    EXPECT_EQ(startsIn(log).size(), 2u);
}

TEST_F(PowerLevelRunTest, OneThatNeverEndsIsKilledAtTheBoundAndThePreviousFileUsed) {
    installWorker();
    // The file of an earlier run. The hanging worker writes none, so 70 in the reply can only come
    // from here.
    in.folder.write("workload_powerlevels.json", R"({"power_levels":[70,100]})");
    auto clock = std::make_shared<ManualClock>();
    ScopedEnv hang("VORN_TEST_WORKER_HANG", "1");
    // The build blocks until the clock moves, and this thread is the one that moves it. With
    // std::launch::async it runs on its own thread at once; a deferred call would start only at
    // get(), and the wait on the next line would not be met.
    auto reply = std::async(std::launch::async, [&] { return buildOn(clock); });
    // Time may move only after the build has begun to wait. Advanced earlier, the 29 seconds could
    // pass before the bound is set and would not count towards it.
    ASSERT_TRUE(clock->waitForWaiting(1));
    // The worker runs before the bound is reached (bounded, for a loaded machine).
    for (int i = 0; i < 2000 && startsIn(log).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Not yet at the bound: the build still waits.
    clock->advance(29'000);
    // A zero wait only asks whether the reply is there. After 29,000 ms it must not be, so the
    // bound lies above 29 seconds.
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Now 29,000 + 1,000 = 30,000 ms have passed, which must be enough for the build to give up on
    // the worker.
    clock->advance(1'000);
    // get() waits for the build's thread to finish, so the log and the process can be looked at
    // afterwards without a race.
    EXPECT_EQ(levelsOfAvx1(reply.get()), 70);
    const auto starts = startsIn(log);
    ASSERT_EQ(starts.size(), 1u);
    // Signal 0 fails only when no such process is left. A worker that was killed but not yet
    // waited for would still answer, so this shows that it was reaped as well.
    EXPECT_NE(::kill(starts[0].at("pid").get<int>(), 0), 0) << "the worker was ended";
}

TEST_F(PowerLevelRunTest, AMissingWorkerIsReportedAndThePreviousFileUsed) {
    // No worker is installed in this test, so the start itself fails and the levels come from this
    // file.
    in.folder.write("workload_powerlevels.json", R"({"power_levels":[80,100]})");
    ::testing::internal::CaptureStdout();
    const std::string reply = buildOn(std::make_shared<ManualClock>());
    // The failed start is printed and not thrown, and the build goes on to a full reply.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "CreateProcess failed (2).\n");
    EXPECT_EQ(levelsOfAvx1(reply), 80);
}

}  // namespace
}  // namespace vorn::catalogue_tests
