/*
 * Keeps callbacks by name under one mutex; a dispatch copies the matching list under the lock,
 * then runs the copies on the calling thread.
 */
#include "workloads/TurboCheckCallbacks.h"

#include <algorithm>

namespace vorn {

TurboCheckCallbacks& TurboCheckCallbacks::getInstance() {
    static TurboCheckCallbacks registry;
    return registry;
}

std::uint64_t TurboCheckCallbacks::add(const std::string& name, Callback callback) {
    std::lock_guard lock(mutex_);
    // One counter serves every name, so an id alone is enough for remove.
    const std::uint64_t id = nextId_++;
    callbacks_[name].emplace_back(id, std::move(callback));
    return id;
}

void TurboCheckCallbacks::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (auto& [name, list] : callbacks_) {
        // An unknown id erases nothing.
        std::erase_if(list, [id](const auto& entry) { return entry.first == id; });
    }
}

void TurboCheckCallbacks::dispatch(const std::string& name, std::uint64_t value) {
    if (name != kTurboCheckData) return;
    // A callback removed after this copy is taken is still called in this round, so what it
    // captures must stay valid until then.
    std::vector<Callback> list;
    {
        std::lock_guard lock(mutex_);
        auto it = callbacks_.find(name);
        if (it == callbacks_.end()) return;
        for (const auto& entry : it->second) list.push_back(entry.second);
    }
    // Called without the lock, so a callback may register or remove.
    for (const auto& callback : list) callback(value);
}

}  // namespace vorn
