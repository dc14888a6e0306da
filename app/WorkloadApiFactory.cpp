#include "app/WorkloadApiFactory.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace vorn {
namespace {

std::mutex instancesMutex;  // guards instances
std::map<std::string, WorkloadInstance, std::less<>> instances;

bool knownWorkload(const std::string& name) {
    return std::find(WorkloadNames.begin(), WorkloadNames.end(), name) != WorkloadNames.end();
}

}  // namespace

WorkloadApiFactory::WorkloadApiFactory(PlexaAccess* access, PlatformContext* context, AppSettings settings)
    : access_(access), context_(context), settings_(std::move(settings)) {}

void WorkloadApiFactory::registerWorkload(std::string_view name, WorkloadInstance instance) {
    std::lock_guard lock(instancesMutex);
    instances[std::string(name)] = std::move(instance);
}

void WorkloadApiFactory::unregisterWorkload(std::string_view name) {
    std::lock_guard lock(instancesMutex);
    if (auto it = instances.find(name); it != instances.end()) instances.erase(it);
}

std::int32_t WorkloadApiFactory::createWorkload(const std::string& name) {
    if (workloads_.count(name) != 0) return kSuccess;
    if (!knownWorkload(name)) return kUnknownWorkload;
    WorkloadInstance instance;
    {
        std::lock_guard lock(instancesMutex);
        if (auto it = instances.find(name); it != instances.end()) instance = it->second;
    }
    // A workload whose subsystem is not part of this build is not available.
    if (!instance) return kNotAvailable;
    std::shared_ptr<api::IWorkloadApi> workload = instance(settings_, access_, context_);
    if (!workload) return kNotAvailable;
    workloads_[name] = std::move(workload);
    return kSuccess;
}

std::int32_t WorkloadApiFactory::getWorkload(const std::string& name,
                                             std::shared_ptr<api::IWorkloadApi>& out) {
    out.reset();
    const std::int32_t status = createWorkload(name);
    if (status != kSuccess) return status;
    out = workloads_[name];
    return kSuccess;
}

}  // namespace vorn
