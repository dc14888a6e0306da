#pragma once
// The end of a program's use of the hardware: what the platform context started (the topology
// library, the hardware access facade) is given back once, and so is every hold the telemetry
// libraries took of the hardware access library (they have no release step of their own), so the
// last user on the machine stops and removes the driver service. A program makes one at the start
// of its run, before the platform context, and it gives everything back when the run ends,
// whatever road it took; it must end before the process's static objects are destroyed, since the
// platform layer's per-thread state is gone by then.

namespace vorn {

class HardwareRelease {
  public:
    HardwareRelease() = default;
    ~HardwareRelease();
    HardwareRelease(const HardwareRelease&) = delete;
    HardwareRelease& operator=(const HardwareRelease&) = delete;

    // A bound on the holds given back, so a library that never stops answering success cannot
    // keep the end waiting.
    static constexpr int kMaxHardwareHolds = 4096;
};

}  // namespace vorn
