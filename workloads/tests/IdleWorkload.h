#pragma once
// A kind that starts and stops without workers: the companions of a Thermal Workload, for tests
// that look at the CPU run alone.

#include <cstdint>
#include <nlohmann/json.hpp>

#include "app/IWorkloadApi.h"

namespace vorn::test {

class IdleWorkload : public api::IWorkloadApi {
  public:
    std::int32_t Init() override { return 0; }
    std::int32_t Run(nlohmann::json& entry) override {
        status_ = entry;
        return 0;
    }
    std::int32_t Stop(nlohmann::json&) override {
        status_ = nullptr;
        return 0;
    }
    nlohmann::json GetStatus() override { return status_; }

  private:
    nlohmann::json status_;
};

}  // namespace vorn::test
