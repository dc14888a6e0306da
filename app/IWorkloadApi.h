#pragma once

#include <string>

namespace vorn::api {

// A workload launcher as the factories see it: one shared singleton per kind. Its operations come
// with the workload subsystem.
class IWorkloadApi {
  public:
    virtual ~IWorkloadApi() = default;
    virtual std::string getName() const = 0;
};

}  // namespace vorn::api
