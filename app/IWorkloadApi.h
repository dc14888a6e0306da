#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace vorn::api {

// A workload kind ("CPU", "MEM", "GFX", "DG"): one shared singleton per kind, driven by the
// workload controller and read by the readers that report workload levels. A request entry is one
// element of the "params" array of "StartWorkload" or "StopWorkload"; Run and Stop may add keys
// to it ("err"), which the reply then shows.
class IWorkloadApi {
  public:
    virtual ~IWorkloadApi() = default;
    // Prepares the kind; 0 when ready.
    virtual std::int32_t Init() = 0;
    // Starts what the entry describes; 0 when started, else an error code.
    virtual std::int32_t Run(nlohmann::json& entry) = 0;
    // Stops it; 0 when stopped, else an error code.
    virtual std::int32_t Stop(nlohmann::json& entry) = 0;
    // A copy of the kind's status: null while nothing runs, else the entry of the running workload.
    virtual nlohmann::json GetStatus() = 0;
};

}  // namespace vorn::api
