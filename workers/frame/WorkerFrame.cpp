#include "workers/frame/WorkerFrame.h"

#include <chrono>
#include <cstdio>
#include <thread>

extern "C" {
std::uint64_t kernelSegment = 0;
std::uint64_t kernelCentre = 0;
std::uint64_t kernelAuxPage = 0;
void (*kernelThrottleCallback)() = nullptr;
std::uint32_t kernelThrottlePeriod = 0;
std::uint64_t kernelThrottleSleepNs = 0;
void* kernelEndMarkerHook = nullptr;
}

namespace vorn::workers {

namespace {

win::HANDLE pmaxEvent = nullptr;  // held, never waited on, until releaseWorker
std::uint32_t throttleCalls = 0;  // touched by the single kernel thread only

}  // namespace

Placement placeSegment(std::uint64_t& auxPage, std::uint64_t& segment, std::uint64_t& centre) {
    void* aux = win::VirtualAlloc(nullptr, kAuxPageSize, win::MEM_COMMIT | win::MEM_RESERVE,
                                  win::PAGE_EXECUTE_READWRITE);
    if (aux == nullptr) {
        return Placement::auxRefused;
    }
    auxPage = reinterpret_cast<std::uint64_t>(aux);
    // Every centre is tried, also those whose segment would wrap past zero: the system refuses
    // them, so the first usable centre is the highest one the address space holds.
    for (std::uint64_t t = std::uint64_t{1} << 63; t >= 0x100000; t >>= 1) {
        auto* wanted = reinterpret_cast<void*>(t - kSegmentHalf);
        void* got = win::VirtualAlloc(wanted, kSegmentSize, win::MEM_COMMIT | win::MEM_RESERVE,
                                      win::PAGE_EXECUTE_READWRITE);
        if (got == wanted) {
            segment = reinterpret_cast<std::uint64_t>(got);
            centre = t;
            return Placement::placed;
        }
        if (got != nullptr) {
            win::VirtualFree(got, 0, win::MEM_RELEASE);
        }
    }
    return Placement::segmentRefused;
}

int allocateSegment(WorkerRecord& record) {
    switch (placeSegment(record.auxPage, record.segment, record.centre)) {
        case Placement::placed:
            return 0;
        case Placement::auxRefused:
            std::printf("ERROR: aux memory allocation failed.\n");
            return -1;
        case Placement::segmentRefused:
            // The spelling is the message's own; callers and logs know it by this text.
            std::printf("ERRPR: segment memory allocation failed.\n");
            return -1;
    }
    return -1;
}

bool setWorkerAffinity(WorkerRecord& record, const win::GROUP_AFFINITY& affinity) {
    record.affinity = affinity;
    return win::SetThreadGroupAffinity(win::GetCurrentThread(), &affinity, nullptr) != win::FALSE;
}

int openPmaxEvent(bool wideName) {
    pmaxEvent = wideName ? win::OpenEventW(win::EVENT_ALL_ACCESS, win::FALSE, L"pmax")
                         : win::OpenEventA(win::EVENT_ALL_ACCESS, win::FALSE, "pmax");
    return pmaxEvent != nullptr ? 0 : -1;
}

int prepareWorker(WorkerRecord& record, bool wideEventName) {
    if (allocateSegment(record) != 0) {
        releaseWorker(record);
        return -1;
    }
    if ((record.test == 6 || record.test == 7) && openPmaxEvent(wideEventName) != 0) {
        // Started by hand, or after the cycle closed the event: told, not a bare failure code.
        std::printf(
            "ERROR: Test %d needs the event \"pmax\", which does not exist: tests 6 and 7 run "
            "only while the main program's pmax cycle holds it.\n",
            static_cast<int>(record.test));
        std::fflush(stdout);
        releaseWorker(record);
        return 1;
    }
    return 0;
}

void releaseWorker(WorkerRecord& record) {
    if ((record.test == 6 || record.test == 7) && pmaxEvent != nullptr) {
        win::CloseHandle(pmaxEvent);
        pmaxEvent = nullptr;
    }
    std::vector<std::uint32_t>().swap(record.signatures);
}

void publishKernelVariables(std::uint64_t auxPage, std::uint64_t segment, std::uint64_t centre) {
    kernelAuxPage = auxPage;
    kernelSegment = segment;
    kernelCentre = centre;
}

void publishKernelVariables(const WorkerRecord& record) {
    publishKernelVariables(record.auxPage, record.segment, record.centre);
}

extern "C" void throttleCallback() {
    ++throttleCalls;
    if (kernelThrottlePeriod != 0 && throttleCalls % kernelThrottlePeriod == 0) {
        // A zero duration still goes through the sleep, as the level mechanism expects.
        std::this_thread::sleep_for(std::chrono::nanoseconds(kernelThrottleSleepNs));
    }
}

std::uint32_t throttleCallCount() {
    return throttleCalls;
}

}  // namespace vorn::workers
