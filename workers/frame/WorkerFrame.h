#pragma once
// The execution frame every CPU worker shares: the aux page and the segment placed around a
// power-of-two centre, pinning, the named event "pmax", the throttle callback and the kernel entry.

#include <cstdint>
#include <vector>

#include "platform/win/Win.h"
#include "workers/frame/KernelVariables.h"

namespace vorn::workers {

inline constexpr std::uint64_t kSegmentSize = 0xA00000;
inline constexpr std::uint64_t kSegmentHalf = 0x500000;
inline constexpr std::uint64_t kAuxPageSize = 4096;

struct WorkerRecord {
    std::int32_t test = 0;
    std::int32_t level = 100;
    std::int32_t option5 = 0;
    std::int32_t option6 = 0;
    win::GROUP_AFFINITY affinity{};
    std::uint64_t auxPage = 0;
    std::uint64_t segment = 0;
    std::uint64_t centre = 0;
    std::vector<std::uint32_t> signatures;
};

enum class Placement { placed, auxRefused, segmentRefused };

// The aux page, then the segment at T - 0x500000 for the first T from 2^63 down to 2^20 that the
// system grants at exactly that address. No message.
Placement placeSegment(std::uint64_t& auxPage, std::uint64_t& segment, std::uint64_t& centre);

// placeSegment for `plr_stress` and `peak_stress`: prints their messages; 0 or -1.
int allocateSegment(WorkerRecord& record);

// The first steps of `plr_stress` and `peak_stress` alike: segment placement, then for tests 6
// and 7 the event "pmax". 0; -1 after releaseWorker when the segment is refused; 1 after
// releaseWorker and a line that says so when "pmax" does not exist.
int prepareWorker(WorkerRecord& record, bool wideEventName);

// Pins the calling thread (SetThreadGroupAffinity, no previous affinity).
bool setWorkerAffinity(WorkerRecord& record, const win::GROUP_AFFINITY& affinity);

// Opens "pmax" (wide or narrow name) with full access and keeps the handle; 0 or -1.
int openPmaxEvent(bool wideName);

// Closes the "pmax" handle of tests 6 and 7 and frees the signature list.
void releaseWorker(WorkerRecord& record);

// Publishes the record's segment, centre and aux page as kernel variables.
void publishKernelVariables(const WorkerRecord& record);
void publishKernelVariables(std::uint64_t auxPage, std::uint64_t segment, std::uint64_t centre);

// The throttle callback's own work: counts calls and sleeps for kernelThrottleSleepNs on every
// call whose count is a multiple of kernelThrottlePeriod (never for period 0).
extern "C" void throttleCallback();
// The call counter, for the program that reports it.
std::uint32_t throttleCallCount();

}  // namespace vorn::workers
