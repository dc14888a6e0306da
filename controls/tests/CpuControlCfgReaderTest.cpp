// The control configuration: the file of each platform family, the JSON library's integer
// conversion, and every way a file can be unusable.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "controls/CpuControlCfgReader.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

// VORN_SOURCE_DIR is a macro that must be defined outside this source. The folder path lets the
// reader and the expected values below use the same files.
const std::filesystem::path kShipped = std::filesystem::path(VORN_SOURCE_DIR) / "controls";

// An absent or malformed file makes the parse throw, so the calling test fails instead of
// comparing against an empty document.
nlohmann::json shippedDocument(const std::string& file) {
    std::ifstream in(kShipped / file);
    return nlohmann::json::parse(in);
}

// The document is taken by value, so the caller's copy stays intact between cases. Under
// merge-patch rules a null in the patch would remove the key, and nested objects are merged rather
// than replaced.
nlohmann::json patched(nlohmann::json document, const nlohmann::json& patch) {
    document.merge_patch(patch);
    return document;
}

TEST(CpuControlCfgReaderTest, EachFamilyReadsItsFile) {
    const struct {
        std::int32_t family;
        const char* file;
    } cases[] = {{0, "CpuControlsCfg_OVN.json"}, {1, "CpuControlsCfg_WDO.json"},
                 {2, "CpuControlsCfg_PLR.json"}, {3, "CpuControlsCfg_PLR.json"},
                 {5, "CpuControlsCfg_PLR.json"}, {-1, "CpuControlsCfg_PLR.json"}};
    // Families 2, 3, 5 and -1 share one file, so a number without its own file, even a negative
    // one, falls back to PLR.
    for (const auto& c : cases) {
        EXPECT_EQ(CpuControlCfgReader::fileNameForFamily(c.family), c.file) << "family " << c.family;
        CpuControlCfgReader reader(c.family, kShipped);
        EXPECT_EQ(reader.document(), shippedDocument(c.file)) << "family " << c.family;
        EXPECT_EQ(reader.getPL1Max(), shippedDocument(c.file)["PL1Max"].get<int>());
    }
}

// What the shipped files offer covers every simulated machine of their families: the profiles'
// PL1 and PL2 lie inside the lists (whole watts: 45.3 W for PLR), with power units of 1/8 W.
TEST(CpuControlCfgReaderTest, ShippedRangesCoverTheSimulatedMachines) {
    const struct {
        std::int32_t family;
        double pl1Low, pl1High, pl2Low, pl2High;
    } cases[] = {{0, 6, 65, 7.5, 81.25}, {1, 185, 205, 231.25, 256.25}, {2, 15, 125, 18.75, 156.25}};
    for (const auto& c : cases) {
        CpuControlCfgReader r(c.family, kShipped);
        EXPECT_EQ(r.getTauCalcAlgo(), 1) << "units of MSR 0x606: 1/8 W";
        // Rebuilds the highest PL1 level as min + (count - 1) * step / divisor, where count is
        // (max - min) * divisor / step. The maximum itself is therefore not offered: 5 to 10 W
        // with step 1 and divisor 8 gives 40 levels, the last at 9.875 W. The cast keeps the
        // division from dropping fractions.
        const double pl1Last = r.getPL1Min() + (static_cast<double>(r.getPL1Max() - r.getPL1Min()) *
                                                    r.getPL1StepDivisor() / r.getPL1Step() -
                                                1) *
                                                   r.getPL1Step() / r.getPL1StepDivisor();
        EXPECT_LE(r.getPL1Min(), c.pl1Low);
        EXPECT_GE(pl1Last, c.pl1High);
        EXPECT_LE(r.getPL2Min(), c.pl2Low);
        EXPECT_GE(r.getPL2Max(), c.pl2High);
        // Levels count from zero, so the 20th has index 19 and the list needs at least 20 entries.
        EXPECT_GT(r.getPL1TauLevels(), 19) << "28 s is the 20th computed level";
    }
    CpuControlCfgReader plr(2, kShipped);
    EXPECT_LE(plr.getPL1Min(), 45.3);
    EXPECT_GT(plr.getPL1Max(), 45.3);
}

TEST(CpuControlCfgReaderTest, NumbersConvertAsTheJsonLibraryDoes) {
    nlohmann::json d = shippedDocument("CpuControlsCfg_PLR.json");
    // Fractions are cut towards zero, so 4.9 becomes 4 and -3.7 becomes -3, not -4. The boolean
    // true reads as 1.
    d["PL1Min"] = 4.9;
    d["PL1Max"] = true;
    d["PL2Min"] = -3.7;
    d["PL2Max"] = 1;
    d["PL2Step"] = 500;  // values are not compared with each other
    d["unknown"] = "ignored";
    CpuControlCfgReader r(d);
    EXPECT_EQ(r.getPL1Min(), 4);
    EXPECT_EQ(r.getPL1Max(), 1);
    EXPECT_EQ(r.getPL2Min(), -3);
    EXPECT_EQ(r.getPL2Max(), 1);
    EXPECT_EQ(r.getPL2Step(), 500);
}

TEST(CpuControlCfgReaderTest, AnUnusableFileFailsConstruction) {
    const nlohmann::json good = shippedDocument("CpuControlsCfg_PLR.json");
    const struct {
        const char* name;
        nlohmann::json document;
    } cases[] = {
        {"missing PstateCyclesMax",
         [&] {
             auto d = good;
             d.erase("PstateCyclesMax");
             return d;
         }()},
        {"a text", patched(good, {{"PL1Min", "10"}})},
        {"an object", patched(good, {{"PL1Step", {{"a", 1}}}})},
        {"an array",
         [&] {
             auto d = good;
             d["TauCalcAlgo"] = nlohmann::json::array({1});
             return d;
         }()},
        {"beyond int", patched(good, {{"PL1Max", 1e12}})},
        {"beyond int, integer", patched(good, {{"PL1Max", 4294967296}})},
        {"below int", patched(good, {{"PL1Max", -4294967296}})},
        {"not an object", nlohmann::json::array()},
    };
    for (const auto& c : cases) {
        // The JSON library's own exceptions do not derive from std::runtime_error, so the reader
        // has to translate them for this to hold.
        EXPECT_THROW(CpuControlCfgReader{c.document}, std::runtime_error) << c.name;
    }

    test::TempFolder folder("vorn-cfg");
    EXPECT_THROW(CpuControlCfgReader(2, folder.path()), std::runtime_error) << "no file";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // reader opens the file. The later write truncates this one.
    std::ofstream(folder.path() / "CpuControlsCfg_PLR.json") << "{ \"TauCalcAlgo\": ";
    EXPECT_THROW(CpuControlCfgReader(2, folder.path()), std::runtime_error) << "not JSON";
    std::ofstream(folder.path() / "CpuControlsCfg_PLR.json") << good.dump();
    // Family 3 reads the PLR file here too, which shows the fallback also applies in a folder
    // given by the caller.
    EXPECT_EQ(CpuControlCfgReader(3, folder.path()).getPL1Min(), good["PL1Min"].get<int>());
}

}  // namespace
}  // namespace vorn
