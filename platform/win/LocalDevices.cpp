#include "platform/win/LocalDevices.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorn::platform::deviceio {

namespace {

struct Providers {
    std::mutex mutex;  // guards list
    std::vector<std::pair<std::string, LocalDeviceOpener>> list;
};

// Function-local so that providers registering during static initialisation find it built.
Providers& providers() {
    static Providers instance;
    return instance;
}

}  // namespace

void registerLocalDevices(std::string_view providerName, LocalDeviceOpener opener) {
    auto& p = providers();
    std::lock_guard lock(p.mutex);
    for (auto& entry : p.list) {
        if (entry.first == providerName) {
            entry.second = std::move(opener);
            return;
        }
    }
    p.list.emplace_back(std::string(providerName), std::move(opener));
}

void unregisterLocalDevices(std::string_view providerName) {
    auto& p = providers();
    std::lock_guard lock(p.mutex);
    std::erase_if(p.list, [&](const auto& entry) { return entry.first == providerName; });
}

LocalOpenResult openLocalDevice(std::string_view path, std::uint32_t desiredAccess) {
    std::vector<LocalDeviceOpener> openers;
    {
        auto& p = providers();
        std::lock_guard lock(p.mutex);
        for (const auto& entry : p.list) {
            openers.push_back(entry.second);
        }
    }
    // Openers run outside the lock: they may take their own locks and must not deadlock with a
    // provider registering meanwhile.
    for (const auto& opener : openers) {
        LocalOpenResult result = opener(path, desiredAccess);
        if (result.claimed) {
            return result;
        }
    }
    return {};
}

}  // namespace vorn::platform::deviceio
