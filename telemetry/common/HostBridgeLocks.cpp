#include "telemetry/common/HostBridgeLocks.h"

namespace telemetry {

std::mutex& PcodeMailboxLock() {
    static std::mutex lock;
    return lock;
}

std::mutex& SidebandLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace telemetry
