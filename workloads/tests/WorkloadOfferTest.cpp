// What the catalogue offers a start, and the reasons a start outside it is refused with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "workloads/WorkloadOffer.h"

namespace vorn {
namespace {

using nlohmann::json;

// Builds one test of a node's "DropDownList": the row sits two objects deep, under "TableData" and
// then "Row". The braces give objects because nlohmann::json reads a list made up only of pairs
// that start with a string as an object, and any other list as an array.
json test(const char* name, json row) {
    return {{"Name", name}, {"TableData", {{"Row", std::move(row)}}}};
}

// A catalogue as "GetWorkLoadData" answers it, with the rows the checks read.
json catalogue(bool withCards = true, bool withGraphics = true) {
    json data = json::array();
    // The rows differ in how they give their levels. AVX2 gives a range that is stepped through,
    // 50 to 100 by 10. A row whose min equals its max offers that one level and needs no stepping,
    // as avx512 shows. ntdp holds nulls, so it offers no levels, and a start that names one for it
    // is let through.
    data.push_back(
        {{"Name", "CPU"},
         {"DropDownList",
          {test("AVX2", {{"min", 50}, {"max", 100}, {"stepping", 10}, {"powerLevel", 50}}),
           test("avx512", {{"min", 100}, {"max", 100}, {"powerLevel", 100}}),
           test("ntdp", {{"min", nullptr}, {"powerLevel", nullptr}}),
           // The fixed tests: a range row narrowed to 100, and a row without levels of its own.
           test("Thermal Workload", {{"min", 100}, {"max", 100}, {"stepping", 10}, {"powerLevel", 100}}),
           test("TurboTest Big Core", {{"min", 100}, {"max", 100}, {"powerLevel", 100}}),
           test("turbo-bin", {{"min", 100}, {"max", 100}, {"powerLevel", 100}}),
           test("pmax", {{"min", 100}, {"max", 100}, {"powerLevel", 100}})}}});
    // A memory row carries its buffer sizes as a list of its own in place of min, max and
    // stepping. The gaps between them are uneven, so a size is matched against the list and not
    // against a range.
    data.push_back(
        {{"Name", "MEM"},
         {"DropDownList", {test("Memory Read", {{"DropDownList", {64, 128, 1024}}, {"powerLevel", 64}})}}});
    // Left out as a whole node, not as an empty one: a machine without integrated graphics has no
    // "GFX" entry to find.
    if (withGraphics)
        data.push_back({{"Name", "GFX"},
                        {"DropDownList",
                         {test("Gfx", {{"min", 60}, {"max", 100}, {"stepping", 10}, {"powerLevel", 60}})}}});
    // "PackageCount" 2 is what makes cards 0 and 1 valid and card 5 not. The row has no
    // "powerLevel", unlike the others.
    if (withCards)
        data.push_back(
            {{"Name", "DG"},
             {"DropDownList",
              {test("GEMM", {{"min", 70}, {"max", 100}, {"stepping", 10}, {"PackageCount", 2}})}}});
    return {{"Command", "GetWorkLoadData"}, {"Data", data}};
}

// The level is taken as json so that a case can pass a whole number, a fraction, a number past
// every integer type or a text, just as an entry could hold it.
json cpu(const char* name, json level) {
    return {{"workload", "CPU"},
            {"core-test", name},
            {"pkg-range", {0}},
            {"core-range", {0}},
            {"pwr-level", level}};
}

// The command line's graphics start names no test; the companion of a thermal start names "Gfx".
json gfx(json level, const char* name = nullptr) {
    // A null level is stored as null here, not left out; the tests erase the key before they ask.
    json e = {{"workload", "GFX"}, {"pwr-level", std::move(level)}};
    // Without a name the key is absent, not null, which is a different entry to the code under
    // test.
    if (name != nullptr) e["core-test"] = name;
    return e;
}

// Null cards leave "pkg-range" out, while an empty array is kept, so "no card" and "an empty card
// list" are two different entries that must get the same refusal. The default level 80 is one the
// catalogue offers, so a case that gives only cards can be refused only for its cards.
json dg(json cards, json level = 80) {
    json e = {{"workload", "DG"}, {"core-test", "GEMM"}, {"pwr-level", std::move(level)}};
    if (!cards.is_null()) e["pkg-range"] = std::move(cards);
    return e;
}

// Each reason is compared whole, from its leading ": " on, so a change to the wording, the order
// of the levels or the quoting fails here. An empty reason means the start is let through.
TEST(WorkloadOfferTest, AStartOutsideTheCatalogueIsRefusedWithWhatItAskedAndWhatIsOffered) {
    struct Case {
        const char* name;
        json entry;
        std::string reason;  // empty: offered
    };
    // 65 lies between two listed sizes, 12345 past the last, and 1024 is the last itself, which
    // has to be accepted.
    const json mem65 = {{"workload", "MEM"}, {"core-test", "Memory Read"}, {"pwr-level", 65}};
    const json mem12345 = {{"workload", "MEM"}, {"core-test", "Memory Read"}, {"pwr-level", 12345}};
    const json mem1024 = {{"workload", "MEM"}, {"core-test", "Memory Read"}, {"pwr-level", 1024}};
    // For AVX2, 55 is inside 50 to 100 but 5 past a step, so it is refused, while 90.0 is 50 plus
    // four steps and passes as a whole number. 1e300 fits no 64-bit integer and has to be refused
    // as written, not after a conversion. A long text is cut to its first 64 characters, with its
    // full length in bytes beside it. A test the catalogue does not list is not refused here,
    // whatever its level.
    const std::vector<Case> cases = {
        {"a CPU level between the steps", cpu("AVX2", 55),
         ": level 55 is not offered for AVX2: the catalogue offers 50 to 100 in steps of 10"},
        {"a CPU level past every number", cpu("AVX2", 1e300),
         ": level 1e+300 is not offered for AVX2: the catalogue offers 50 to 100 in steps of 10"},
        {"a CPU level below the range", cpu("AVX2", 40),
         ": level 40 is not offered for AVX2: the catalogue offers 50 to 100 in steps of 10"},
        {"a CPU level offered", cpu("AVX2", 60), ""},
        {"a whole level written as a fraction", cpu("AVX2", 90.0), ""},
        {"a fixed level", cpu("avx512", 90),
         ": level 90 is not offered for avx512: the catalogue offers 100"},
        {"a test whose row offers no level", cpu("ntdp", 55), ""},
        {"a thermal level the row does not offer", cpu("Thermal Workload", 90),
         ": level 90 is not offered for Thermal Workload: the catalogue offers 100"},
        {"the thermal level offered", cpu("Thermal Workload", 100), ""},
        {"a turbo test level not offered", cpu("TurboTest Big Core", 50),
         ": level 50 is not offered for TurboTest Big Core: the catalogue offers 100"},
        {"a level the stepping test would pass over", cpu("turbo-bin", 90),
         ": level 90 is not offered for turbo-bin: the catalogue offers 100"},
        {"a pmax level not offered", cpu("pmax", 70),
         ": level 70 is not offered for pmax: the catalogue offers 100"},
        {"a pmax level offered", cpu("pmax", 100), ""},
        {"a graphics level between the steps", gfx(75),
         ": level 75 is not offered for integrated graphics: the catalogue offers 60 to 100 in steps of 10"},
        {"a graphics level past the range", gfx(120),
         ": level 120 is not offered for integrated graphics: the catalogue offers 60 to 100 in steps of 10"},
        {"a graphics level offered", gfx(60), ""},
        {"a graphics start without a level", gfx(nullptr), ""},
        {"a graphics level named under the catalogue's test", gfx(55, "Gfx"),
         ": level 55 is not offered for integrated graphics: the catalogue offers 60 to 100 in steps of 10"},
        {"a test the catalogue does not list", cpu("AVX1", 55), ""},
        {"a memory size not offered", mem65,
         ": buffer size 65 MiB is not offered for Memory Read: the catalogue offers 64, 128, 1024 MiB"},
        {"a memory size past the largest", mem12345,
         ": buffer size 12345 MiB is not offered for Memory Read: the catalogue offers 64, 128, 1024 MiB"},
        {"a memory size offered", mem1024, ""},
        // A script row's level that is no whole number is asked as written, and shown as every
        // refusal shows outside text.
        {"a level written as a text", cpu("AVX2", "55x"),
         ": level \"55x\" is not offered for AVX2: the catalogue offers 50 to 100 in steps of 10"},
        {"a level of 100,000 bytes", cpu("AVX2", std::string(100'000, '5')),
         ": level \"" + std::string(64, '5') +
             "…\" (a text of 100000 bytes) is not offered for AVX2: the catalogue offers 50 to 100 in steps "
             "of 10"},
        {"a level with terminal controls",
         cpu("AVX2",
             "5\x1b[2J\x7f\xc2\x9b"
             "0"),
         ": level \"5\\u001b[2J\\u007f\\u009b0\" is not offered for AVX2: the catalogue offers 50 to 100 in "
         "steps "
         "of 10"},
        {"a memory size of 100,000 bytes",
         {{"workload", "MEM"}, {"core-test", "Memory Read"}, {"pwr-level", std::string(100'000, '6')}},
         ": buffer size \"" + std::string(64, '6') +
             "…\" (a text of 100000 bytes) MiB is not offered for Memory Read: the catalogue offers 64, 128, "
             "1024 "
             "MiB"},
        {"no card", dg(nullptr),
         ": the selection loads no card of this machine: cards none; this machine has cards 0 to 1"},
        {"an empty card list", dg(json::array()),
         ": the selection loads no card of this machine: cards none; this machine has cards 0 to 1"},
        {"a card the machine lacks", dg({5}),
         ": the selection loads no card of this machine: cards 5; this machine has cards 0 to 1"},
        {"one card of two the machine lacks", dg({0, 5}),
         ": the selection names a card this machine lacks: cards 0, 5; this machine has cards 0 to 1"},
        {"a negative card", dg({-1}),
         ": the selection loads no card of this machine: cards -1; this machine has cards 0 to 1"},
        {"a card level below those offered", dg({0}, 60),
         ": level 60 is not offered for discrete graphics: the catalogue offers 70 to 100 in steps of 10"},
        {"both cards at an offered level", dg({0, 1}, 70), ""},
        {"a card without a level", dg({1}, nullptr), ""},
    };
    const json offered = catalogue();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json entry = c.entry;
        // A null level in a case stands for no level at all, so the key goes before the call. The
        // check for the key comes first because operator[] on a json that is not const would add a
        // missing one.
        if (entry.contains("pwr-level") && entry["pwr-level"].is_null()) entry.erase("pwr-level");
        EXPECT_EQ(workloadOfferRefusal(offered, entry), c.reason);
    }
}

TEST(WorkloadOfferTest, AMachineWhoseCatalogueHasNoGraphicsRefusesEveryGraphicsStart) {
    // The same entry, card 0 at level 80, would pass with the full catalogue, so the refusal can
    // come only from the missing node.
    EXPECT_EQ(workloadOfferRefusal(catalogue(false), dg({0})),
              ": the catalogue offers no discrete graphics workload on this machine");
    // Without a graphics node (Wendro and Rennic processors, the server SKU) no level starts the
    // integrated graphics either, with or without a test name, and none at all.
    for (const json& level : {json(-1), json(75), json(100), json(1e300), json(nullptr)}) {
        // The cast gives both elements one type; a bare nullptr beside a string literal would
        // leave the list's type impossible to deduce.
        for (const char* name : {static_cast<const char*>(nullptr), "Gfx"}) {
            SCOPED_TRACE(level.dump());
            json entry = gfx(level, name);
            // The null level becomes the start that names none. Even that is refused here, though
            // the full catalogue lets it through, and so is 100, which it offers.
            if (level.is_null()) entry.erase("pwr-level");
            EXPECT_EQ(workloadOfferRefusal(catalogue(false, false), entry),
                      ": the catalogue offers no integrated graphics workload on this machine");
        }
    }
}

TEST(WorkloadOfferTest, WhatATestOffers) {
    const json offered = catalogue();
    const WorkloadOffer avx2 = workloadOffer(offered, "CPU", "AVX2");
    EXPECT_TRUE(avx2.found);
    // The range is expanded with both ends included: 50, then 10 more each time, up to 100.
    EXPECT_EQ(avx2.levels, (std::vector<std::int64_t>{50, 60, 70, 80, 90, 100}));
    EXPECT_EQ(avx2.preselected, 50);
    const WorkloadOffer memory = workloadOffer(offered, "MEM", "Memory Read");
    EXPECT_EQ(memory.levels, (std::vector<std::int64_t>{64, 128, 1024}));
    EXPECT_EQ(memory.preselected, 64);
    // The one card load takes any test name.
    const WorkloadOffer cards = workloadOffer(offered, "DG", "anything");
    EXPECT_TRUE(cards.found);
    // The count comes from the row's "PackageCount"; the cards themselves are numbered from 0.
    EXPECT_EQ(cards.cards, 2);
    EXPECT_EQ(cards.levels, (std::vector<std::int64_t>{70, 80, 90, 100}));
    // Unlike the card and graphics loads, a memory test has to be listed by its name to be found.
    EXPECT_FALSE(workloadOffer(offered, "MEM", "Memory Write").found);
    // A catalogue that is null finds nothing and does not throw.
    EXPECT_FALSE(workloadOffer(json(nullptr), "CPU", "AVX2").found);
    EXPECT_TRUE(workloadOffer(offered, "CPU", "ntdp").levels.empty());
    EXPECT_EQ(workloadOffer(offered, "CPU", "Thermal Workload").levels, (std::vector<std::int64_t>{100}));
    // The one graphics load takes any test name, as the cards do.
    const WorkloadOffer graphics = workloadOffer(offered, "GFX", "");
    EXPECT_TRUE(graphics.found);
    EXPECT_EQ(graphics.levels, (std::vector<std::int64_t>{60, 70, 80, 90, 100}));
}

// Three levels at even gaps are written as a range. 64, 128, 256 have gaps of 64 and 128, so they
// are listed, and so are two levels such as 70 and 100, although a single gap is always even. An
// empty list still gives a word, so a sentence built on it stays readable.
TEST(WorkloadOfferTest, OfferedLevelsText) {
    EXPECT_EQ(offeredLevelsText({50, 60, 70}), "50 to 70 in steps of 10");
    EXPECT_EQ(offeredLevelsText({64, 128, 256}), "64, 128, 256");
    EXPECT_EQ(offeredLevelsText({70, 100}), "70, 100");
    EXPECT_EQ(offeredLevelsText({100}), "100");
    EXPECT_EQ(offeredLevelsText({}), "none");
}

}  // namespace
}  // namespace vorn
