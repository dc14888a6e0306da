#include "telemetry/common/TelemetryHardware.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace telemetry {
namespace {

// Production binding. The register operations answer 5 until the hardware access library is
// linked in here; time and sleep are the process's own.
class SdkHardware final : public IHardwareAccess {
 public:
  HaldenStatus ReadMSR(std::uint32_t, std::uint32_t, std::uint32_t*, std::uint32_t*) override {
    return kFailure;
  }
  HaldenStatus WriteMSR(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
    return kFailure;
  }
  HaldenStatus PCIRead(std::uint32_t, std::uint32_t, void*, std::uint32_t) override {
    return kFailure;
  }
  HaldenStatus PCIWrite(std::uint32_t, std::uint32_t, const void*, std::uint32_t) override {
    return kFailure;
  }
  HaldenStatus ReadMMIOStored(std::uint64_t, std::uint32_t, void*, std::uint32_t) override {
    return kFailure;
  }
  HaldenStatus WriteMMIOStored(std::uint64_t, std::uint32_t, const void*, std::uint32_t) override {
    return kFailure;
  }
  HaldenStatus InitCPUUtility() override { return kFailure; }
  HaldenStatus GetBusClockFrequency(double*, double*) override { return kFailure; }
  HaldenStatus GetLogicalProcessorCount(std::uint32_t*) override { return kFailure; }
  HaldenStatus GetCurrentTimeInMilliSec(std::uint64_t* milliseconds) override {
    if (milliseconds == nullptr) return kNullPointer;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    *milliseconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    return kSuccess;
  }
  void SleepMilliSec(std::uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

std::atomic<IHardwareAccess*> g_bound{nullptr};  // the binding; null means production

}  // namespace

IHardwareAccess& ProductionHardware() {
  static SdkHardware hardware;
  return hardware;
}

IHardwareAccess& Hardware() {
  IHardwareAccess* bound = g_bound.load(std::memory_order_acquire);
  return bound != nullptr ? *bound : ProductionHardware();
}

void BindHardware(IHardwareAccess* hardware) { g_bound.store(hardware, std::memory_order_release); }

}  // namespace telemetry
