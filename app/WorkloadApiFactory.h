#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/AppSettings.h"
#include "app/IWorkloadApi.h"

namespace vorn {

class PlexaAccess;
class PlatformContext;

// Gives the workload's shared singleton from (the factory's settings, the facade, the context).
using WorkloadInstance = std::function<std::shared_ptr<api::IWorkloadApi>(
    const AppSettings& settings, PlexaAccess* access, PlatformContext* context)>;

// One workload of the program: its name and its singleton accessor. The program's table
// (program/Subsystems.cpp) lists every workload.
struct WorkloadRow {
    std::string_view name;
    WorkloadInstance instance;
};

// Keeps each workload of its table under its name. A script's row check and a start under way ask
// for workloads from two threads at once.
class WorkloadApiFactory {
  public:
    static constexpr std::int32_t kSuccess = 0;
    static constexpr std::int32_t kNotAvailable = 1;
    static constexpr std::int32_t kUnknownWorkload = 2006;

    // `workloads` outlives the factory.
    WorkloadApiFactory(std::span<const WorkloadRow> workloads, PlexaAccess* access, PlatformContext* context,
                       AppSettings settings);

    std::int32_t createWorkload(const std::string& name);
    std::int32_t getWorkload(const std::string& name, std::shared_ptr<api::IWorkloadApi>& out);

  private:
    std::span<const WorkloadRow> rows_;
    PlexaAccess* access_;
    PlatformContext* context_;
    AppSettings settings_;
    std::mutex mutex_;  // guards workloads_
    std::unordered_map<std::string, std::shared_ptr<api::IWorkloadApi>> workloads_;
};

}  // namespace vorn
