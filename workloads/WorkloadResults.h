#pragma once
// The results of a workload start that callers beyond the workload tell apart: the controller's
// replies and a script row's message. 0 is a start.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>

namespace vorn {

inline constexpr std::int32_t kCpuProgramMissing = 2207;
inline constexpr std::int32_t kPmaxEventSignalFailed = 2208;
inline constexpr std::int32_t kPmaxEventCreateFailed = 2209;
inline constexpr std::int32_t kMemProgramMissing = 2211;
inline constexpr std::int32_t kMemProcessCreateFailed = 2212;
inline constexpr std::int32_t kDgProcessCreateFailed = 2215;
// A CPU test the platform's worker program has no load for (at its level), and a start of any kind
// one of whose workers ended at once: refused with the reason in the entry's "err".
inline constexpr std::int32_t kCpuTestNotRunnable = 2216;
inline constexpr std::int32_t kWorkersEnded = 2217;
// A start asking a level, size or card the workload catalogue does not offer: refused before
// anything starts.
inline constexpr std::int32_t kNotOffered = 2218;
// A CPU stop that ended the workers but could not restore the power limits the run changed.
inline constexpr std::int32_t kCpuLimitsNotRestored = 2219;
// A start that the program's end (Ctrl-C, SIGTERM, SIGHUP) or a script's stop ended while it
// launched its workers: it launched no further worker, every one it had launched has ended, and the
// kind is free; its reason is in the entry's "err".
inline constexpr std::int32_t kStartStopped = 2220;
// A stop one of whose workers has not ended within its bound after the kill (held by the kernel):
// the kind is free, the worker is reaped once it ends; the reason, naming it, is in the entry's
// "err".
inline constexpr std::int32_t kWorkersNotEnded = 2221;

// A selection of packages and cores that loads no processor of the machine: refused before
// anything starts, its text the reason the error reply carries (": " and what was asked).
class SelectionRefused : public std::out_of_range {
  public:
    explicit SelectionRefused(const std::string& reason) : std::out_of_range(reason) {}
};

// A workload that tells, before anything starts, what its Run would refuse before it starts
// anything: a start of several kinds asks each of them before it runs any.
class StartCheck {
  public:
    virtual ~StartCheck() = default;
    // 0, or the code Run would answer (with the reason in the entry's "err" where Run gives one);
    // throws SelectionRefused where Run would. Starts and changes nothing.
    virtual std::int32_t checkStart(nlohmann::json& entry) = 0;
};

}  // namespace vorn
