#pragma once
// The memory streams of the machine's memory workers, as the workers report them.
//
// A worker thread that walks a memory region for ever reports one stream: the logical CPU it runs
// on and what it does there (read, write or copy). The simulated machine counts the memory traffic
// of each package from the streams on its CPUs, as it takes the cores' load from the host's CPU
// times. Each stream is a small file of its own under "memory-load" in the platform state folder,
// written whole before it takes its final name and never changed after, and held under a lock by
// its reporter for as long as the stream lives: a reader that can take the lock knows the reporter
// is gone (ended, or killed as workers are) and removes the file. A reader never maps a file and
// never waits on a lock, so a damaged, truncated or foreign file costs the reader that one stream
// and nothing more.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::platform {

// What a stream does with each cache line it walks (the memory worker's kinds).
enum class MemoryStreamKind : std::uint8_t { Read = 1, Write = 2, Copy = 3 };

// The worker's kind number as a stream: 1 reads, 2 writes, any other copies.
MemoryStreamKind memoryStreamKindOf(std::int32_t workerKind);

struct MemoryStream {
    unsigned cpu = 0;
    MemoryStreamKind kind = MemoryStreamKind::Read;
    bool operator==(const MemoryStream&) const = default;
};

// One stream, reported from construction until destruction (or the end of the process).
class MemoryStreamReporter {
  public:
    MemoryStreamReporter(const std::filesystem::path& stateFolder, MemoryStream stream);
    ~MemoryStreamReporter();
    MemoryStreamReporter(const MemoryStreamReporter&) = delete;
    MemoryStreamReporter& operator=(const MemoryStreamReporter&) = delete;

    // False when the stream could not be reported: the machine does not see it, and the worker
    // walks its memory all the same.
    bool reporting() const { return fd_ >= 0; }
    // Why it could not: the file or folder and the system's reason; empty while reporting.
    const std::string& failure() const { return failure_; }

  private:
    int fd_ = -1;  // holds the lock of the stream's file
    std::filesystem::path path_;
    std::string failure_;
};

// The live streams of a state folder, read by the simulated machine. Thread-safe.
class MemoryLoad {
  public:
    // Nanoseconds of the clock the machine counts on.
    using Clock = std::function<std::int64_t()>;
    explicit MemoryLoad(std::filesystem::path stateFolder, Clock clock = {});

    // The live streams, read again when at least minimumIntervalNs have passed on the clock since
    // the last reading and kept otherwise (a stream lives for seconds at least).
    std::vector<MemoryStream> streams(std::int64_t minimumIntervalNs = 100'000'000);
    // The same as of nowNs, a time of the clock the caller has just read.
    std::vector<MemoryStream> streamsAt(std::int64_t nowNs, std::int64_t minimumIntervalNs = 100'000'000);
    // The same into `streams`, only when they differ from it (true then): a caller that asks at
    // every step copies nothing while the streams stay as they are.
    bool updateAt(std::int64_t nowNs, std::vector<MemoryStream>& streams,
                  std::int64_t minimumIntervalNs = 100'000'000);

    // At most this many files are looked at in one reading: a folder filled with junk costs the
    // machine a bounded time.
    static constexpr std::size_t kMaximumFiles = 4096;

  private:
    void read();
    void readWhenDue(std::int64_t nowNs, std::int64_t minimumIntervalNs);

    std::filesystem::path folder_;
    Clock clock_;
    std::mutex mutex_;  // guards the members below
    bool read_ = false;
    std::int64_t readAtNs_ = 0;
    std::vector<MemoryStream> streams_;
    // Streams already parsed, by file name: a stream's file never changes while it lives.
    std::map<std::string, MemoryStream> known_;
};

}  // namespace vorn::platform
