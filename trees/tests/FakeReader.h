/*
 * Answers a tree build from tables that a test fills in beforehand, and keeps what the build sent
 * so the test can check it afterwards. A feature lookup goes through the answer table and falls
 * back to one default answer. The records grow in call order, also across builds that share a
 * reader, since nothing here clears them. Two helpers make matching input: description groups and
 * topology numbers.
 */
#pragma once
// A scripted reader for the tree tests: fixed capability text, fixed answers per feature, and a
// record of every request it received.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/IReaderApi.h"
#include "trees/ClientFeatureRewrite.h"

namespace vorn::test {

class FakeReader : public api::IReaderApi {
  public:
    struct Answer {
        std::int32_t result = 0;
        std::string text;
    };

    explicit FakeReader(std::string capabilities = "{}") : capabilities(std::move(capabilities)) {}

    std::int32_t Init() override { return 0; }
    // The request is recorded before the lookup, so a feature without a scripted answer still
    // shows up in the records. A request lacking "feature" is looked up under the empty name.
    std::int32_t GetValue(nlohmann::json request, std::string& output) override {
        const std::string feature = request.value("feature", "");
        asked.push_back(feature);
        valueRequests.push_back(request);
        auto it = answers.find(feature);
        if (it == answers.end()) {
            output = defaultAnswer.text;
            return defaultAnswer.result;
        }
        output = it->second.text;
        return it->second.result;
    }
    std::int32_t GetFeatureValues(std::map<std::int32_t, std::string>& /*values*/) override { return 0; }
    void SetUIDstoFeatures(nlohmann::json request) override { uidRequests.push_back(std::move(request)); }
    void GetSupportedFeatures(std::string& output) override {
        // Shares the list with the feature names, which lets a test check this call's order
        // relative to GetValue.
        asked.push_back("GetSupportedFeatures");
        output = capabilities;
    }
    void UpdateComponentFeatureSet(std::int32_t /*uid*/, bool /*selected*/) override {}

    // Replaces an earlier answer for the same feature and returns the reader so that calls can be
    // chained.
    FakeReader& answer(const std::string& feature, std::string text, std::int32_t result = 0) {
        answers[feature] = Answer{result, std::move(text)};
        return *this;
    }

    std::string capabilities;
    std::map<std::string, Answer> answers;
    Answer defaultAnswer{1, "Invalid"};
    std::vector<std::string> asked;
    std::vector<nlohmann::json> valueRequests;
    std::vector<nlohmann::json> uidRequests;
};

// A feature group with parallel arrays; type "t", unit "u" and description "d" for every entry
// unless given.
inline nlohmann::json group(const std::string& name, const std::vector<std::string>& features,
                            const std::vector<std::string>& shortNames) {
    nlohmann::json g = {{"Name", name}, {"Features", features}, {"FeatureShortName", shortNames}};
    // Created up front so a group without short names still has three empty arrays rather than
    // missing keys.
    for (const char* key : {"FeatureTypes", "FeatureUnits", "FeatureDesc"}) g[key] = nlohmann::json::array();
    // Counts short names, not feature labels: two short names give the units u0 and u1.
    for (std::size_t i = 0; i < shortNames.size(); ++i) {
        g["FeatureTypes"].push_back("t" + std::to_string(i));
        g["FeatureUnits"].push_back("u" + std::to_string(i));
        g["FeatureDesc"].push_back("d" + std::to_string(i));
    }
    return g;
}

// The five arguments share one type, so a swapped pair still compiles: topologyOf(2, 4, 4, 1, 1)
// means two cores, one of them big.
inline TopologyNumbers topologyOf(std::int32_t cores, std::int32_t logical, std::int32_t smtThreads,
                                  std::int32_t bigCores, std::int32_t packages) {
    TopologyNumbers t;
    t.coreCount = cores;
    t.logicalCount = logical;
    t.smtThreadCount = smtThreads;
    t.bigCoreCount = bigCores;
    t.packageCount = packages;
    return t;
}

}  // namespace vorn::test
