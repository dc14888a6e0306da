#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/AppSettings.h"
#include "app/IWorkloadApi.h"

namespace vorn {

class PlexaAccess;
class PlatformContext;

// Every workload name.
inline constexpr std::array<std::string_view, 4> WorkloadNames = {"CPU", "MEM", "GFX", "DG"};

// Gives the workload's shared singleton from (the factory's settings, the facade, the context).
using WorkloadInstance = std::function<std::shared_ptr<api::IWorkloadApi>(
    const AppSettings& settings, PlexaAccess* access, PlatformContext* context)>;

// Keeps each workload's singleton under its name. A workload's subsystem makes it available by
// registering its singleton accessor; a known workload with none is not available.
class WorkloadApiFactory {
  public:
    static constexpr std::int32_t kSuccess = 0;
    static constexpr std::int32_t kNotAvailable = 1;
    static constexpr std::int32_t kUnknownWorkload = 2006;

    WorkloadApiFactory(PlexaAccess* access, PlatformContext* context, AppSettings settings);

    std::int32_t createWorkload(const std::string& name);
    std::int32_t getWorkload(const std::string& name, std::shared_ptr<api::IWorkloadApi>& out);

    static void registerWorkload(std::string_view name, WorkloadInstance instance);
    static void unregisterWorkload(std::string_view name);

  private:
    PlexaAccess* access_;
    PlatformContext* context_;
    AppSettings settings_;
    std::unordered_map<std::string, std::shared_ptr<api::IWorkloadApi>> workloads_;
};

}  // namespace vorn
