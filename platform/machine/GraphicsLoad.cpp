#include "platform/machine/GraphicsLoad.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/machine/MachineClock.h"

namespace vorn::platform {
namespace {

constexpr std::uint32_t kGraphicsLoadMagic = 0x47465842;  // "GFXB"
constexpr unsigned kGraphicsSlots = 64;
constexpr std::int64_t kGraphicsIdle = -1;  // no work in flight

struct GraphicsLoadHeader {
    std::uint32_t magic;
    std::uint32_t slots;
    std::uint64_t generation;  // odd while a slot of an ended process is folded into the totals
    char reserved[48];
};

// The busy time of ended processes, per engine.
struct GraphicsRetired {
    std::uint32_t engine;  // 0: unused
    std::uint32_t reserved;
    std::int64_t busyNs;
};

struct GraphicsSlot {
    std::uint32_t seq;  // odd while its owner writes it
    std::int32_t pid;   // 0: free
    std::uint32_t engine;
    std::uint32_t reserved;
    std::int64_t busyNs;   // finished work
    std::int64_t sinceNs;  // start of the work in flight, or kGraphicsIdle
    std::int64_t aliveNs;  // the owner's last sign of life
    char padding[24];
};
static_assert(sizeof(GraphicsLoadHeader) == 64 && sizeof(GraphicsRetired) == 16 &&
              sizeof(GraphicsSlot) == 64);

constexpr std::size_t kGraphicsRetiredAt = sizeof(GraphicsLoadHeader);
constexpr std::size_t kGraphicsSlotsAt = kGraphicsRetiredAt + kGraphicsSlots * sizeof(GraphicsRetired);
constexpr std::size_t kGraphicsLoadBytes = kGraphicsSlotsAt + kGraphicsSlots * sizeof(GraphicsSlot);

template <class T>
std::atomic_ref<T> graphicsAtomic(T& field) {
    return std::atomic_ref<T>(field);
}

struct GraphicsSlotValues {
    std::int32_t pid = 0;
    std::uint32_t engine = 0;
    std::int64_t busyNs = 0, sinceNs = kGraphicsIdle, aliveNs = 0;
};

GraphicsClock graphicsClockOrMonotonic(GraphicsClock clock) {
    return clock ? std::move(clock) : GraphicsClock(&monotonicNowNs);
}

}  // namespace

// The mapped file. Every field is reached through atomic references: other processes change it.
class GraphicsLoadFile {
  public:
    // Opens (and makes, where it can) the file of the folder; nothing when it cannot be used.
    static std::unique_ptr<GraphicsLoadFile> open(const std::filesystem::path& folder) {
        const auto path = folder / "graphics-load";
        bool writable = true;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            writable = false;
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (fd < 0) return nullptr;
        auto file = std::unique_ptr<GraphicsLoadFile>(new GraphicsLoadFile(fd, writable));
        if (!file->lockFile()) return nullptr;
        struct stat st {};
        GraphicsLoadHeader header{};
        const bool current = ::fstat(fd, &st) == 0 &&
                             static_cast<std::size_t>(st.st_size) >= kGraphicsLoadBytes &&
                             ::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                             header.magic == kGraphicsLoadMagic && header.slots == kGraphicsSlots;
        bool ready = current;
        if (!current && writable && ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, kGraphicsLoadBytes) == 0) {
            GraphicsLoadHeader fresh{};
            fresh.magic = kGraphicsLoadMagic;
            fresh.slots = kGraphicsSlots;
            ready = ::pwrite(fd, &fresh, sizeof fresh, 0) == static_cast<ssize_t>(sizeof fresh);
        }
        file->unlockFile();
        if (!ready) return nullptr;
        void* map = ::mmap(nullptr, kGraphicsLoadBytes, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                           MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) return nullptr;
        file->base_ = static_cast<char*>(map);
        return file;
    }
    ~GraphicsLoadFile() {
        if (base_ != nullptr) ::munmap(base_, kGraphicsLoadBytes);
        ::close(fd_);
    }
    GraphicsLoadFile(const GraphicsLoadFile&) = delete;
    GraphicsLoadFile& operator=(const GraphicsLoadFile&) = delete;

    bool writable() const { return writable_; }

    // The whole file, exclusively, for a claim; bounded: a holder keeps it for microseconds.
    bool lockFile() {
        for (int i = 0; i < 2000; ++i) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno != EWOULDBLOCK && errno != EINTR) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void unlockFile() { ::flock(fd_, LOCK_UN); }

    // The owner's lock of a slot: held for the life of the process's open file, so it goes with
    // the process however it ends.
    bool takeSlotLock(unsigned i) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(kGraphicsSlotsAt + i * sizeof(GraphicsSlot));
        lock.l_len = 1;
        return ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
    }
    bool ownerLives(unsigned i) const {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(kGraphicsSlotsAt + i * sizeof(GraphicsSlot));
        lock.l_len = 1;
        return ::fcntl(fd_, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    }

    GraphicsLoadHeader& header() { return *reinterpret_cast<GraphicsLoadHeader*>(base_); }
    GraphicsRetired& retired(unsigned i) {
        return reinterpret_cast<GraphicsRetired*>(base_ + kGraphicsRetiredAt)[i];
    }
    GraphicsSlot& slot(unsigned i) { return reinterpret_cast<GraphicsSlot*>(base_ + kGraphicsSlotsAt)[i]; }

    GraphicsSlotValues read(unsigned i) {
        GraphicsSlot& s = slot(i);
        GraphicsSlotValues v;
        for (int tries = 0; tries < 1000; ++tries) {
            const std::uint32_t before = graphicsAtomic(s.seq).load(std::memory_order_acquire);
            if (before & 1u) {
                std::this_thread::yield();
                continue;
            }
            v.pid = graphicsAtomic(s.pid).load(std::memory_order_relaxed);
            v.engine = graphicsAtomic(s.engine).load(std::memory_order_relaxed);
            v.busyNs = graphicsAtomic(s.busyNs).load(std::memory_order_relaxed);
            v.sinceNs = graphicsAtomic(s.sinceNs).load(std::memory_order_relaxed);
            v.aliveNs = graphicsAtomic(s.aliveNs).load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (graphicsAtomic(s.seq).load(std::memory_order_relaxed) == before) break;
        }
        return v;
    }
    void write(unsigned i, const GraphicsSlotValues& v) {
        GraphicsSlot& s = slot(i);
        const std::uint32_t seq = graphicsAtomic(s.seq).load(std::memory_order_relaxed);
        graphicsAtomic(s.seq).store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        graphicsAtomic(s.pid).store(v.pid, std::memory_order_relaxed);
        graphicsAtomic(s.engine).store(v.engine, std::memory_order_relaxed);
        graphicsAtomic(s.busyNs).store(v.busyNs, std::memory_order_relaxed);
        graphicsAtomic(s.sinceNs).store(v.sinceNs, std::memory_order_relaxed);
        graphicsAtomic(s.aliveNs).store(v.aliveNs, std::memory_order_relaxed);
        graphicsAtomic(s.seq).store(seq + 2, std::memory_order_release);
    }

    // What a slot adds to its engine's busy time at `now`; a slot whose owner ended adds its work
    // up to the owner's last sign of life.
    static std::int64_t contribution(const GraphicsSlotValues& v, bool lives, std::int64_t now) {
        const std::int64_t end = lives ? now : v.aliveNs;
        return v.busyNs + (v.sinceNs != kGraphicsIdle ? std::max<std::int64_t>(0, end - v.sinceNs) : 0);
    }

    // Moves a slot of an ended process into its engine's retired time and frees it (file locked).
    void fold(unsigned i) {
        const GraphicsSlotValues v = read(i);
        auto generation = graphicsAtomic(header().generation);
        generation.fetch_add(1, std::memory_order_acq_rel);
        GraphicsRetired* entry = nullptr;
        for (unsigned k = 0; k < kGraphicsSlots && entry == nullptr; ++k) {
            if (graphicsAtomic(retired(k).engine).load() == v.engine) entry = &retired(k);
        }
        for (unsigned k = 0; k < kGraphicsSlots && entry == nullptr; ++k) {
            if (graphicsAtomic(retired(k).engine).load() == 0) {
                entry = &retired(k);
                graphicsAtomic(entry->engine).store(v.engine);
            }
        }
        if (entry != nullptr) graphicsAtomic(entry->busyNs).fetch_add(contribution(v, false, 0));
        write(i, GraphicsSlotValues{});
        generation.fetch_add(1, std::memory_order_acq_rel);
    }

  private:
    GraphicsLoadFile(int fd, bool writable) : fd_(fd), writable_(writable) {}

    int fd_;
    bool writable_;
    char* base_ = nullptr;
};

// ---------------------------------------------------------------- reporter

GraphicsLoadReporter::GraphicsLoadReporter(std::filesystem::path stateFolder, GraphicsClock clock)
    : stateFolder_(std::move(stateFolder)), clock_(graphicsClockOrMonotonic(std::move(clock))) {}

GraphicsLoadReporter::~GraphicsLoadReporter() = default;

GraphicsLoadReporter::Engine& GraphicsLoadReporter::engine(std::uint32_t key) {
    if (auto it = engines_.find(key); it != engines_.end()) return it->second;
    Engine& e = engines_[key];
    if (!opened_) {
        opened_ = true;
        file_ = GraphicsLoadFile::open(stateFolder_);
    }
    if (!file_ || !file_->writable() || !file_->lockFile()) return e;
    for (unsigned i = 0; i < kGraphicsSlots; ++i) {
        const bool mine = std::any_of(engines_.begin(), engines_.end(), [i](const auto& other) {
            return other.second.slot == static_cast<int>(i);
        });
        if (mine || !file_->takeSlotLock(i)) continue;
        // Free, or left by a process that ended.
        if (file_->read(i).pid != 0) file_->fold(i);
        GraphicsSlotValues v;
        v.pid = static_cast<std::int32_t>(::getpid());
        v.engine = key;
        v.aliveNs = clock_();
        file_->write(i, v);
        e.slot = static_cast<int>(i);
        break;
    }
    file_->unlockFile();
    return e;
}

void GraphicsLoadReporter::begin(std::uint32_t key) {
    std::lock_guard lock(mutex_);
    Engine& e = engine(key);
    if (e.slot < 0 || e.outstanding++ != 0) return;
    GraphicsSlotValues v = file_->read(static_cast<unsigned>(e.slot));
    v.sinceNs = v.aliveNs = clock_();
    file_->write(static_cast<unsigned>(e.slot), v);
}

void GraphicsLoadReporter::end(std::uint32_t key) {
    std::lock_guard lock(mutex_);
    Engine& e = engine(key);
    if (e.slot < 0 || e.outstanding == 0 || --e.outstanding != 0) return;
    GraphicsSlotValues v = file_->read(static_cast<unsigned>(e.slot));
    const std::int64_t now = clock_();
    if (v.sinceNs != kGraphicsIdle) v.busyNs += std::max<std::int64_t>(0, now - v.sinceNs);
    v.sinceNs = kGraphicsIdle;
    v.aliveNs = now;
    file_->write(static_cast<unsigned>(e.slot), v);
}

void GraphicsLoadReporter::heartbeat() {
    std::lock_guard lock(mutex_);
    for (const auto& [key, e] : engines_) {
        if (e.slot < 0 || e.outstanding == 0) continue;
        GraphicsSlotValues v = file_->read(static_cast<unsigned>(e.slot));
        v.aliveNs = clock_();
        file_->write(static_cast<unsigned>(e.slot), v);
    }
}

// ---------------------------------------------------------------- reader

GraphicsLoad::GraphicsLoad(std::filesystem::path stateFolder, GraphicsClock clock)
    : stateFolder_(std::move(stateFolder)), clock_(graphicsClockOrMonotonic(std::move(clock))) {}

GraphicsLoad::~GraphicsLoad() = default;

std::int64_t GraphicsLoad::busyLocked(std::uint32_t engine, std::int64_t now, bool* inFlight) {
    if (!file_ && (!triedOpen_ || now - lastOpenTryNs_ >= 1'000'000'000)) {
        triedOpen_ = true;
        lastOpenTryNs_ = now;
        file_ = GraphicsLoadFile::open(stateFolder_);
    }
    if (!file_) return 0;
    std::int64_t total = 0;
    for (int tries = 0; tries < 1000; ++tries) {
        auto generation = graphicsAtomic(file_->header().generation);
        const std::uint64_t before = generation.load(std::memory_order_acquire);
        if (before & 1u) {
            std::this_thread::yield();
            continue;
        }
        total = 0;
        if (inFlight != nullptr) *inFlight = false;
        for (unsigned k = 0; k < kGraphicsSlots; ++k) {
            if (graphicsAtomic(file_->retired(k).engine).load() == engine)
                total += graphicsAtomic(file_->retired(k).busyNs).load();
        }
        for (unsigned i = 0; i < kGraphicsSlots; ++i) {
            const GraphicsSlotValues v = file_->read(i);
            if (v.pid == 0 || v.engine != engine) continue;
            const bool lives = file_->ownerLives(i);
            total += GraphicsLoadFile::contribution(v, lives, now);
            // Work that started after `now` is another clock's (a reader on a clock of its own).
            if (inFlight != nullptr && lives && v.sinceNs != kGraphicsIdle && v.sinceNs <= now)
                *inFlight = true;
        }
        if (generation.load(std::memory_order_acquire) == before) break;
    }
    return total;
}

std::int64_t GraphicsLoad::busyNs(std::uint32_t engine) {
    std::lock_guard lock(mutex_);
    return busyLocked(engine, clock_());
}

double GraphicsLoad::share(std::uint32_t engine, std::int64_t minimumIntervalNs) {
    return shareAt(engine, clock_(), minimumIntervalNs);
}

double GraphicsLoad::shareAt(std::uint32_t engine, std::int64_t now, std::int64_t minimumIntervalNs) {
    std::lock_guard lock(mutex_);
    auto [it, first] = samples_.try_emplace(engine);
    Sample& s = it->second;
    if (first) {
        bool inFlight = false;
        s.atNs = now;
        s.busyNs = busyLocked(engine, now, &inFlight);
        s.share = inFlight ? 1.0 : 0.0;
        return s.share;
    }
    if (now - s.atNs < std::max<std::int64_t>(1, minimumIntervalNs)) return s.share;
    const std::int64_t busy = busyLocked(engine, now);
    s.share = std::clamp(static_cast<double>(busy - s.busyNs) / static_cast<double>(now - s.atNs), 0.0, 1.0);
    s.atNs = now;
    s.busyNs = busy;
    return s.share;
}

}  // namespace vorn::platform
