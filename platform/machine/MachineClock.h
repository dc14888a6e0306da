#pragma once
// The simulated machine's time base: nanoseconds since one epoch shared by every process.
//
// Every counter of the machine (TSC, APERF/MPERF, fixed counters, residencies, energy, the ACPI
// PM timer) is a function of this one clock, so values read in different processes, through
// the driver or in user mode, agree with each other.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace vorn::platform {

class MachineClock {
  public:
    virtual ~MachineClock() = default;
    // Nanoseconds since the machine's epoch; never decreases.
    virtual std::int64_t nowNs() const = 0;

    // CLOCK_MONOTONIC with the epoch kept in "machine-epoch" in the state folder: the first
    // process of a boot writes it, later ones read it (a file from an earlier boot is replaced).
    static std::shared_ptr<MachineClock> shared(const std::filesystem::path& stateFolder);
    // CLOCK_MONOTONIC from an epoch of its own (now).
    static std::shared_ptr<MachineClock> monotonic();
};

// A clock that moves only when told: for tests.
class ManualClock final : public MachineClock {
  public:
    explicit ManualClock(std::int64_t startNs = 0) : now_(startNs) {}
    std::int64_t nowNs() const override { return now_.load(); }
    void advanceNs(std::int64_t ns) { now_ += ns; }
    void setNs(std::int64_t ns) { now_ = ns; }

  private:
    std::atomic<std::int64_t> now_;
};

// Ticks of a counter at hz (up to 10 GHz) after ns nanoseconds, exact (no floating point).
constexpr std::uint64_t ticksAt(std::int64_t ns, std::uint64_t hz) {
    if (ns <= 0) {
        return 0;
    }
    const auto n = static_cast<std::uint64_t>(ns);
    return (n / 1'000'000'000u) * hz + (n % 1'000'000'000u) * hz / 1'000'000'000u;
}

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonicNowNs();

}  // namespace vorn::platform
