/*
 * Checks the JSON that commonDataOf builds from a monitor tree and a map of readers. A fixture
 * builds a small tree whose "PCH" group is served by a FakeReader; a test first scripts that
 * reader's answers, then adds leaves, and only then asks for the page. The cases cover how answer
 * text, result code and unit become entries, which leaves are dropped, and what a tree without
 * leaves gives.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "trees/MonitorTreeView.h"
#include "trees/tests/FakeReader.h"

namespace vorn {
namespace {

using nlohmann::json;
using test::FakeReader;

// CommonInfo ─ "PCH" ─ "Information" ─ one leaf per case.
struct CommonInfo {
    MonComposite node{"CommonInfo", 1, true, true, "CommonInfo"};
    // Borrowed from the tree under node, so it is valid only as long as node lives.
    TreeNode* information = nullptr;
    std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
    // Must stay declared after reader, whose pointer it copies; both then share one FakeReader, so
    // a test can script and inspect it through reader.
    ReaderMap readers{{"PCH", reader}};

    CommonInfo() {
        std::unique_ptr<TreeNode> group = std::make_unique<MonComposite>("PCH", 2, false, false, "PCH");
        // The raw pointer is taken before add(), which receives the unique_ptr itself, because the
        // group is still needed as the parent of "Information".
        TreeNode* raw = group.get();
        node.add(group);
        std::unique_ptr<TreeNode> sub =
            std::make_unique<MonComposite>("Information", 3, false, false, "Information");
        information = sub.get();
        raw->add(sub);
    }
    void leaf(const std::string& name, json param) {
        // Overwrites any "name" the caller put in param, on a by-value copy.
        param["name"] = name;
        std::unique_ptr<TreeNode> leaf = std::make_unique<MonLeaf>(name, 4, true, true, "");
        leaf->setParam(param);
        information->add(leaf);
    }
};

TEST(CommonData, EntriesPerReaderAnswer) {
    struct Row {
        const char* what;
        FakeReader::Answer answer;
        json unit;
        json expected;  // entries of this leaf
    };
    // Text holding #CHILD becomes a parent with an empty value plus child entries. In
    // "lead#CHILDa#VALUE1#CHILDb#VALUE2" the "lead" is dropped, a gets 1, b gets 2, and the unit
    // "U" appears nowhere.
    const Row rows[] = {
        {"plain value and unit, no separator",
         {0, "5"},
         " W",
         json::parse(R"([{"Key":"k","Value":"5 W","type":"Parent"}])")},
        {"a failure still shows its text",
         {1, "Invalid"},
         "C",
         json::parse(R"([{"Key":"k","Value":"InvalidC","type":"Parent"}])")},
        {"no value on this processor", {4, "x"}, "", json::array()},
        {"missing unit reads as empty",
         {0, "7"},
         nullptr,
         json::parse(R"([{"Key":"k","Value":"7","type":"Parent"}])")},
        {"non-text unit reads as empty",
         {0, "7"},
         12,
         json::parse(R"([{"Key":"k","Value":"7","type":"Parent"}])")},
        {"two records",
         {0, "lead#CHILDa#VALUE1#CHILDb#VALUE2"},
         "U",
         json::parse(
             R"([{"Key":"k","Value":"","type":"Parent"},{"Key":"a","Parent":"k","Value":"1","type":"Child"},
                         {"Key":"b","Parent":"k","Value":"2","type":"Child"}])")},
        {"empty key and value",
         {0, "#CHILD#VALUE"},
         "U",
         json::parse(
             R"([{"Key":"k","Value":"","type":"Parent"},{"Key":"EMPTY","Parent":"k","Value":"","type":"Child"}])")},
        {"record without #VALUE ends parsing",
         {0, "#CHILDa#VALUE1#CHILDrest#CHILDmore"},
         "U",
         json::parse(
             R"([{"Key":"k","Value":"","type":"Parent"},{"Key":"a","Parent":"k","Value":"1","type":"Child"},
                         {"Key":"rest#CHILDmore","Parent":"k","Value":"","type":"Child"}])")},
    };
    for (const auto& row : rows) {
        // A fresh fixture per row keeps valueRequests.at(0) below the request of this row's leaf.
        CommonInfo info;
        info.reader->answer("F", row.answer.text, row.answer.result);
        json param = {{"reader", "PCH"}, {"feature", "F"}, {"name", "k"}};
        // A null unit stands for a missing key, while 12 is passed on as a number.
        if (!row.unit.is_null()) param["unit"] = row.unit;
        info.leaf("k", param);
        const json page = commonDataOf(info.node, info.readers);
        // Fatal, because page[0] is indexed next.
        ASSERT_EQ(page.size(), 1u) << row.what;
        EXPECT_EQ(page[0]["pluginName"], "PCH Component");
        const json& sub = page[0]["Information"][0];
        EXPECT_EQ(sub["Index"], 3);
        EXPECT_EQ(sub["Name"], "Information");
        EXPECT_EQ(sub["expand"], 1);
        // An empty expectation means that the "Value" key is absent, not that it holds an empty
        // array.
        if (row.expected.empty()) {
            EXPECT_FALSE(sub.contains("Value")) << row.what;
        } else {
            EXPECT_EQ(sub["Value"], row.expected) << row.what;
        }
        // The reader must be handed the leaf's whole parameter object, unchanged.
        EXPECT_EQ(info.reader->valueRequests.at(0), param) << row.what;
    }
}

TEST(CommonData, LeavesOfReadersNotHeldAreLeftOut) {
    CommonInfo info;
    info.reader->answer("F", "1");
    info.leaf("absent", {{"reader", "MEM"}, {"feature", "F"}, {"unit", ""}});
    // Without a "reader" key the leaf is skipped like one naming an unknown reader, and neither
    // leaves a placeholder entry.
    info.leaf("no reader key", {{"feature", "F"}, {"unit", ""}});
    info.leaf("held", {{"reader", "PCH"}, {"feature", "F"}, {"unit", ""}});
    const json page = commonDataOf(info.node, info.readers);
    EXPECT_EQ(page[0]["Information"][0]["Value"],
              json::parse(R"([{"Key":"held","Value":"1","type":"Parent"}])"));
}

TEST(CommonData, EmptyShapes) {
    MonComposite empty("CommonInfo", 1, true, true, "CommonInfo");
    // A root without groups gives null, not an empty array.
    EXPECT_TRUE(commonDataOf(empty, {}).is_null());
    std::unique_ptr<TreeNode> group = std::make_unique<MonComposite>("CPU", 2, false, false, "CPU");
    empty.add(group);
    // Comparing the dumped text also proves that a childless group carries no key besides
    // pluginName.
    EXPECT_EQ(commonDataOf(empty, {}).dump(), R"([{"pluginName":"CPU Component"}])");
}

}  // namespace
}  // namespace vorn
