#pragma once
// The busy time of the machine's graphics engines, as the programs that give them work report it.
//
// A process that runs work on a graphics engine (the OpenCL stand-in, for every program that loads
// a device through it) reports when the engine has work outstanding; the simulated machine reads
// each engine's busy time and takes its busy share from it, as it takes the cores' from the host's
// CPU times. The reports live in "graphics-load" in the platform state folder (GraphicsLoadFile.h):
// one slot per process and engine (busy time so far, the start of the work in flight, the last sign
// of life), and per engine the busy time of processes that have ended. A process holds a lock of its
// slot while it lives, so a reader tells a live reporter from one that ended (killed, as workloads
// end): the work in flight of a process that ended counts up to its last sign of life, and its slot
// is taken again, whatever state it was left in. A file of the wrong size or shape is made afresh;
// nothing here waits on another process for more than a moment, and a reader never waits.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/machine/GraphicsLoadFile.h"

namespace vorn::platform {

// An engine: the processor's integrated graphics, or a discrete device at a PCI location.
namespace graphics_engine {
constexpr std::uint32_t kIntegrated = 1;
// A discrete device's key: this bit over bus << 8 | device << 3 | function.
constexpr std::uint32_t kDiscreteBit = 0x1000000u;
constexpr std::uint32_t discrete(unsigned bus, unsigned device, unsigned function) {
    return kDiscreteBit | ((bus & 0xFFu) << 8) | ((device & 0x1Fu) << 3) | (function & 7u);
}
}  // namespace graphics_engine

// Nanoseconds: reporters and readers of one folder count on one clock (the machine's: CLOCK_MONOTONIC
// by default).
using GraphicsClock = std::function<std::int64_t()>;

class GraphicsLoadFile;

// One process's reports. Thread-safe.
class GraphicsLoadReporter {
  public:
    explicit GraphicsLoadReporter(std::filesystem::path stateFolder, GraphicsClock clock = {});
    ~GraphicsLoadReporter();
    GraphicsLoadReporter(const GraphicsLoadReporter&) = delete;
    GraphicsLoadReporter& operator=(const GraphicsLoadReporter&) = delete;

    // Work given to the engine / finished: it is busy while any is outstanding (calls nest).
    void begin(std::uint32_t engine);
    void end(std::uint32_t engine);
    // A sign of life while work is in flight (a process that ends is busy up to its last one); also
    // makes the writes that found the file busy.
    void heartbeat();

  private:
    struct Engine {
        int slot = -1;  // -1: none could be had (yet)
        unsigned outstanding = 0;
        std::uint64_t claim = 0;
        std::int64_t busyNs = 0, sinceNs = graphics_load_file::kIdle, aliveNs = 0;
        bool dirty = false;  // a write that could not be made yet
        std::int64_t lastClaimTryNs = 0;
    };
    Engine& engine(std::uint32_t key);
    bool claim(std::uint32_t key, Engine& e);
    void forgetHistory(std::uint64_t instance);
    bool writeSlot(std::uint32_t key, Engine& e, bool newClaim);
    void publish(std::uint32_t key, Engine& e);
    void rejoin();

    std::filesystem::path stateFolder_;
    GraphicsClock clock_;
    std::mutex mutex_;  // guards the members below
    std::unique_ptr<GraphicsLoadFile> file_;
    bool opened_ = false;
    std::optional<std::uint64_t> instance_;  // of the file this process's slots belong to
    std::map<std::uint32_t, Engine> engines_;
};

// The engines' busy time and share, read by the simulated machine and the discrete GPUs.
// Thread-safe.
class GraphicsLoad {
  public:
    explicit GraphicsLoad(std::filesystem::path stateFolder, GraphicsClock clock = {});
    ~GraphicsLoad();
    GraphicsLoad(const GraphicsLoad&) = delete;
    GraphicsLoad& operator=(const GraphicsLoad&) = delete;

    // The engine's busy nanoseconds over every report this reader has seen; never decreases (a file
    // made afresh starts again from the total so far).
    std::int64_t busyNs(std::uint32_t engine);
    // Its busy share (0..1) since the previous refresh; refreshed when at least minimumIntervalNs
    // have passed (a shorter interval weighs a single launch's edges too much), kept otherwise. The
    // first answer has no interval: 1 while work is in flight on the engine, 0 otherwise.
    double share(std::uint32_t engine, std::int64_t minimumIntervalNs = 50'000'000);
    // The same as of nowNs, a time of the clock the caller has just read.
    double shareAt(std::uint32_t engine, std::int64_t nowNs, std::int64_t minimumIntervalNs = 50'000'000);

  private:
    // Nothing while another process has the file to itself for a moment (the answer before stands).
    std::optional<std::int64_t> busyLocked(std::uint32_t engine, std::int64_t now, bool* inFlight = nullptr);

    std::filesystem::path stateFolder_;
    GraphicsClock clock_;
    std::mutex mutex_;  // guards the members below
    std::unique_ptr<GraphicsLoadFile> file_;
    std::int64_t lastOpenTryNs_ = 0;
    bool triedOpen_ = false;
    std::uint64_t instance_ = 0;
    struct Totals {
        std::int64_t base = 0;      // what files made before this one held, and what this one lost
        std::int64_t raw = 0;       // what this file held at the last read
        std::int64_t reported = 0;  // base and raw; never decreasing
    };
    std::map<std::uint32_t, Totals> totals_;
    std::map<unsigned, graphics_load_file::Slot> lastGood_;  // per slot, its last whole record
    struct Sample {
        std::int64_t atNs = 0, busyNs = 0;
        double share = 0;
    };
    std::map<std::uint32_t, Sample> samples_;
};

}  // namespace vorn::platform
