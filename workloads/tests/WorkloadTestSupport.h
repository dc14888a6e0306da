#pragma once
// What the workload tests share: an environment variable for the life of an object, the JSON
// lines a test worker or the process recorder wrote, a bounded wait for a condition, and a discrete
// graphics reader that answers device identifiers.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/IReaderApi.h"

namespace vorn::test {

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
};

// The file's non-empty lines, each a JSON text.
inline std::vector<nlohmann::json> readLines(const std::filesystem::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

// True once `condition` holds; false when it has not within `timeoutMs` (a bound, not a pause).
inline bool eventually(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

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
