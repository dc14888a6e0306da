/*
 * Checks what SolverFeatures keeps of its JSON file when constructed on a folder: the shape of the
 * file beside the program, the picking of the Data member, and the text of load errors. The last
 * two tests write their own file into a temporary folder, so they do not depend on the shipped
 * one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/SolverFeatures.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;

TEST(SolverFeaturesTest, ShippedFileHasTheReadShape) {
    const SolverFeatures features(VORN_BIN_DIR);
    ASSERT_TRUE(features.data.is_array());
    // at() throws on an absent key, so a missing member fails the test just as one of the wrong
    // type does.
    for (const auto& component : features.data) {
        EXPECT_TRUE(component.at("TreeItemName").is_string());
        for (const auto& analysis : component.at("Treelist"))
            EXPECT_TRUE(analysis.at("AnalysisName").is_string());
    }
}

TEST(SolverFeaturesTest, DataMember) {
    test::TempFolder folder;
    struct Case {
        const char* content;
        nlohmann::json data;
    };
    // A nullptr case expects a JSON null: an object without Data and a top-level array both load
    // without an error.
    const Case cases[] = {
        {R"({"Data":[{"TreeItemName":"Core","Treelist":[{"AnalysisName":"Power"}]}],"Other":1})",
         nlohmann::json::parse(R"([{"TreeItemName":"Core","Treelist":[{"AnalysisName":"Power"}]}])")},
        {R"({"Other":1})", nullptr},
        {R"([1,2])", nullptr},
    };
    for (const auto& c : cases) {
        folder.write(SolverFeatures::kFileName, c.content);
        EXPECT_EQ(SolverFeatures(folder.path()).data, c.data) << c.content;
    }
}

TEST(SolverFeaturesTest, LoadErrorsCarryTheLoaderMessage) {
    test::TempFolder folder;
    auto errorOf = [&] {
        try {
            SolverFeatures features(folder.path());
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // The folder is still empty here, so this call has to come before the first write.
    EXPECT_EQ(errorOf(), "solver_features.json: does not exist");
    folder.write(SolverFeatures::kFileName, "{ not json");
    EXPECT_THAT(errorOf(), HasSubstr("parse error"));
    folder.write(SolverFeatures::kFileName, "null");
    EXPECT_EQ(errorOf(), "Json object is null");
}

}  // namespace
}  // namespace vorn
