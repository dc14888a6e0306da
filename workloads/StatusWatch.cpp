#include "workloads/StatusWatch.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace vorn {
namespace {

struct Watchers {
    std::mutex mutex;  // guards byKind
    std::map<std::string, std::vector<std::function<void()>>> byKind;
};

// Never destroyed: a workload's own end at the program's exit still announces its stop.
Watchers& watchers() {
    static auto* const all = new Watchers;
    return *all;
}

}  // namespace

void watchWorkloadStatus(const std::string& kind, std::function<void()> changed) {
    if (!changed) return;
    Watchers& all = watchers();
    std::lock_guard lock(all.mutex);
    all.byKind[kind].push_back(std::move(changed));
}

void announceWorkloadStatus(const std::string& kind) {
    std::vector<std::function<void()>> told;
    {
        Watchers& all = watchers();
        std::lock_guard lock(all.mutex);
        const auto it = all.byKind.find(kind);
        if (it == all.byKind.end()) return;
        told = it->second;
    }
    for (const auto& changed : told) changed();
}

}  // namespace vorn
