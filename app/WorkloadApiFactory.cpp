/*
 * Builds workloads on demand from a table of rows and hands out the one instance kept under each
 * name. getWorkload goes through createWorkload, which fills the map on the first request for a
 * name. Both lock the same mutex around the map.
 */
#include "app/WorkloadApiFactory.h"

#include <algorithm>
#include <utility>

namespace vorn {

WorkloadApiFactory::WorkloadApiFactory(std::span<const WorkloadRow> workloads, PlexaAccess* access,
                                       PlatformContext* context, AppSettings settings)
    : rows_(workloads), access_(access), context_(context), settings_(std::move(settings)) {}

std::int32_t WorkloadApiFactory::createWorkload(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (workloads_.count(name) != 0) return kSuccess;
    const auto row =
        std::find_if(rows_.begin(), rows_.end(), [&](const WorkloadRow& r) { return r.name == name; });
    if (row == rows_.end()) return kUnknownWorkload;
    // A row without an accessor gives no workload.
    if (!row->instance) return kNotAvailable;
    // The accessor runs with mutex_ held, so it must not call back into this factory: std::mutex
    // is not recursive.
    std::shared_ptr<api::IWorkloadApi> workload = row->instance(settings_, access_, context_);
    // Nothing is stored for a null result, so a later call asks the accessor again.
    if (!workload) return kNotAvailable;
    workloads_[name] = std::move(workload);
    return kSuccess;
}

std::int32_t WorkloadApiFactory::getWorkload(const std::string& name,
                                             std::shared_ptr<api::IWorkloadApi>& out) {
    out.reset();
    // createWorkload locks mutex_ itself, so it has to return before this method locks. Entries
    // are never erased, so the name is still there afterwards.
    const std::int32_t status = createWorkload(name);
    if (status != kSuccess) return status;
    std::lock_guard lock(mutex_);
    out = workloads_[name];
    return kSuccess;
}

}  // namespace vorn
