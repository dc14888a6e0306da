#pragma once
// The busy share of each host CPU, from /proc/stat.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::platform {

class HostLoad {
  public:
    explicit HostLoad(std::string statFile = "/proc/stat");
    // Number of host CPUs found.
    unsigned cpuCount() const;
    // Busy share (0..1) of each host CPU since the previous refresh; the shares are refreshed when
    // at least minimumIntervalNs of real time have passed (the kernel counts in ticks, so shorter
    // intervals carry no information) and kept otherwise.
    std::vector<double> shares(std::int64_t minimumIntervalNs = 50'000'000);

  private:
    struct Times {
        std::uint64_t busy = 0, total = 0;
    };
    std::vector<Times> read() const;

    std::string statFile_;
    std::mutex mutex_;  // guards the members below
    std::vector<Times> last_;
    std::vector<double> shares_;
    std::int64_t lastNs_ = 0;
};

}  // namespace vorn::platform
