// membw_stress's access loop at work: each kind, pinned, with one thread and with one thread per
// CPU this run may use, over regions of 100 MiB, against STREAM-style loops of the same run
// (copy, full-line read, 64-byte non-temporal fill). Usage: membw_bench [MiB per thread].

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "workers/frame/FeatureGuard.h"
#include "workers/membw/MemWorker.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::workers::membw::memAccessLoop;

// Serves both as the step handed to memAccessLoop and as the divisor that turns a region's bytes
// into its element count in main, so the two cannot drift apart.
constexpr std::uint64_t kStride = 64;

// Owns both buffers through raw pointers, so a copied Region would free them twice; the threads
// therefore hold each one in a unique_ptr.
struct Region {
    explicit Region(std::uint64_t bytes) : size(bytes) {
        // The 64-byte alignment is required by the aligned 16-byte loads and the streaming stores
        // below, which fault on a misaligned address.
        walked = static_cast<std::uint8_t*>(std::aligned_alloc(64, bytes));
        other = static_cast<std::uint8_t*>(std::aligned_alloc(64, bytes));
        // Writing every byte makes the kernel back the pages now, on the thread that will use
        // them, so page faults stay out of the timed rounds.
        std::memset(walked, 0x5A, bytes);
        std::memset(other, 0xA5, bytes);
    }
    ~Region() {
        std::free(walked);
        std::free(other);
    }
    std::uint64_t size;
    std::uint8_t* walked;
    std::uint8_t* other;
};

// Storing the sum in a volatile keeps the compiler from dropping the loads of fullLineRead as
// unused.
volatile std::uint64_t sink;

void streamCopy(Region& r) {
    std::memcpy(r.other, r.walked, r.size);
}

// Loads all four 16-byte quarters of each line. The size must be a multiple of 64, which whole MiB
// guarantee.
void fullLineRead(Region& r) {
    __m128i sum = _mm_setzero_si128();
    for (std::uint64_t i = 0; i < r.size; i += 64) {
        const auto* p = reinterpret_cast<const __m128i*>(r.walked + i);
        sum = _mm_add_epi64(sum, _mm_add_epi64(_mm_add_epi64(_mm_load_si128(p), _mm_load_si128(p + 1)),
                                               _mm_add_epi64(_mm_load_si128(p + 2), _mm_load_si128(p + 3))));
    }
    sink = static_cast<std::uint64_t>(_mm_cvtsi128_si64(sum));
}

// The target attribute lets this one function use AVX-512 whatever the file is built for, so a
// caller must first check the processor, as main does with wide.
__attribute__((target("avx512f"))) void ntFill64(Region& r) {
    const __m512i v = _mm512_set1_epi8(0x11);
    for (std::uint64_t i = 0; i < r.size; i += 64)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(r.walked + i), v);
    // Streaming stores are weakly ordered and may linger in write-combining buffers; the fence
    // completes them before the pass counts as finished.
    _mm_sfence();
}

// Stores only the first 16 bytes of each 64-byte line, so a line here carries a quarter of the
// data of ntFill64 although report counts 64 bytes for both.
void ntFill16(Region& r) {
    const __m128i v = _mm_set1_epi8(0x11);
    for (std::uint64_t i = 0; i < r.size; i += 64)
        _mm_stream_si128(reinterpret_cast<__m128i*>(r.walked + i), v);
    _mm_sfence();
}

// Lines per second of `pass` over every thread's region: each of `cpus` threads pinned to its CPU,
// best of three timed rounds of `passes` passes after one to warm up.
double linesPerSecond(const std::vector<int>& cpus, std::uint64_t bytes, int passes,
                      const std::function<void(Region&)>& pass) {
    // Sized before any thread starts, so each thread fills only its own slot and the vector never
    // reallocates under them.
    std::vector<std::unique_ptr<Region>> regions(cpus.size());
    std::atomic<int> ready{0};
    // Starts below the first round number, which holds the warmed-up threads at their wait until
    // round 0 is released.
    std::atomic<int> round{-1};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < cpus.size(); ++t) {
        // The index is captured by value because the loop changes it while threads already run.
        threads.emplace_back([&, t] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpus[t], &set);
            // Pinning comes before the Region is built, so that its pages are first touched from
            // the CPU that will walk them.
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            regions[t] = std::make_unique<Region>(bytes);
            pass(*regions[t]);
            ++ready;
            for (int r = 0; r < 3; ++r) {
                while (round.load() < r) std::this_thread::yield();
                for (int p = 0; p < passes; ++p) pass(*regions[t]);
                ++done;
            }
        });
    }
    while (ready.load() < static_cast<int>(cpus.size()))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double best = 0;
    for (int r = 0; r < 3; ++r) {
        // The done counter is never reset, so the target accumulates: with 4 threads the rounds
        // end at 4, 8 and 12.
        const int target = static_cast<int>(cpus.size()) * (r + 1);
        // The clock is read before the release, and the round lasts until its slowest thread is
        // done.
        const auto start = Clock::now();
        round = r;
        while (done.load() < target) std::this_thread::yield();
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        // With 2 threads, 100 MiB and 3 passes a round covers 2 x 1638400 x 3 = 9830400 lines.
        best =
            std::max(best, static_cast<double>(cpus.size()) * static_cast<double>(bytes / 64) * passes / s);
    }
    for (auto& t : threads) t.join();
    return best;
}

// Takes both rates in lines per second and prints them as 64 bytes a line. The goal is a fraction,
// and 0 prints no verdict.
void report(const char* what, double lines, double reference, const char* against, double goal) {
    const double share = lines / reference;
    std::printf("  %-34s %8.2f GB/s  %-30s %8.2f GB/s  %6.1f%%", what, lines * 64 / 1e9, against,
                reference * 64 / 1e9, 100 * share);
    if (goal > 0) std::printf("  goal %.0f%%%s", 100 * goal, share >= goal ? "" : " (below goal)");
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
    // Each thread allocates two buffers of this size, so the default takes 200 MiB per thread.
    const std::uint64_t bytes = mib << 20;
    // For 100 MiB this is 1638400 - 1 = 1638399.
    const std::uint64_t n = bytes / kStride - 1;  // as the worker passes it
    const bool wide = vorn::workers::missingFeatures(vorn::workers::featureAvx512F) == 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> all;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) all.push_back(c);
    // The worker's elements are count - 2 of the region's lines: its rate is counted in those.
    const double walkedShare = static_cast<double>(n - 1) / static_cast<double>(bytes / 64);
    auto loop = [&](std::int32_t kind, bool w) {
        // Captures by value, since the returned pass outlives the parameters of this call.
        return [=](Region& r) { memAccessLoop(kind, r.walked, r.other, n, kStride, w, 1); };
    };
    // With a single allowed CPU both rounds of this loop measure the same thing.
    for (const auto& cpus : {std::vector<int>{all.front()}, all}) {
        std::printf("%zu thread(s), %llu MiB each, stride 64:\n", cpus.size(),
                    static_cast<unsigned long long>(mib));
        auto rate = [&](const std::function<void(Region&)>& pass) {
            return linesPerSecond(cpus, bytes, 3, pass);
        };
        // A copy moves one line in and one line out per element; STREAM's copy moves each line once
        // each way too.
        report("copy (kind 3), lines/s x 64 B", rate(loop(3, false)) * walkedShare, rate(streamCopy),
               "STREAM copy (memcpy)", 0.90);
        report("read (kind 1)", rate(loop(1, false)) * walkedShare, rate(fullLineRead), "full-line read",
               0.90);
        const double line16 = rate(loop(2, false)) * walkedShare;
        if (wide) {
            // The 64-byte stores run only in this branch, behind the processor check.
            const double line64 = rate(loop(2, true)) * walkedShare;
            report("write 64 B (kind 2, wide)", line64, rate(ntFill64), "64-byte NT fill", 0.90);
            report("write 16 B per line (kind 2)", line16, line64, "kind 2 with 64-byte stores", 0);
        } else {
            report("write 16 B per line (kind 2)", line16, rate(ntFill16), "16-byte NT fill", 0);
        }
    }
    return 0;
}
