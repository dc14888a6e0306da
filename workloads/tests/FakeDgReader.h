#pragma once
// A discrete graphics reader for the graphics workload tests.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/IReaderApi.h"

namespace vorn::test {

// Answers the device count and each device's PCI identifier, as the discrete graphics reader does;
// a device number it does not know leaves the text empty.
class FakeDgReader final : public api::IReaderApi {
  public:
    explicit FakeDgReader(std::vector<unsigned> ids) : ids_(std::move(ids)) { name_ = "DG"; }
    std::int32_t Init() override { return 0; }
    std::int32_t GetValue(nlohmann::json request, std::string& output) override {
        if (request.at("feature") == "DG_DEVICES") output = std::to_string(ids_.size());
        if (request.at("feature") == "DG_DEVID") {
            const auto n = request.at("devNum").get<std::int64_t>();
            if (n >= 0 && n < static_cast<std::int64_t>(ids_.size())) output = std::to_string(ids_[n]);
        }
        return 0;
    }
    std::int32_t GetFeatureValues(std::map<std::int32_t, std::string>&) override { return 0; }
    void SetUIDstoFeatures(nlohmann::json) override {}
    void GetSupportedFeatures(std::string&) override {}
    void UpdateComponentFeatureSet(std::int32_t, bool) override {}

  private:
    std::vector<unsigned> ids_;
};

}  // namespace vorn::test
