#include "platform/machine/GraphicsLoad.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "platform/machine/GraphicsLoadFile.h"
#include "platform/machine/MachineClock.h"

namespace vorn::platform {
namespace {

namespace gl = graphics_load_file;

// The whole file as one read brings it.
struct Snapshot {
    gl::Header header;
    gl::Retired retired[gl::kSlots];
    gl::Slot slots[gl::kSlots];
};
static_assert(sizeof(Snapshot) == gl::kBytes);

// A reporter waits this long at most for the file (an exclusive holder keeps it for microseconds);
// a reader never waits.
constexpr int kClaimTries = 200;
constexpr int kWriteTries = 20;
constexpr auto kLockPause = std::chrono::milliseconds(1);
// A record torn by a write in progress is read again this many times at most, without waiting.
constexpr int kTornRereads = 3;

// A claim or instance no other process draws: from the kernel each time (a process forked from
// another shares any generator's state with it).
std::uint64_t randomWord() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t value = 0;
    while (value == 0) {
        if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
            // splitmix64 over the time, the process and a count
            std::uint64_t z = static_cast<std::uint64_t>(monotonicNowNs()) ^
                              (static_cast<std::uint64_t>(::getpid()) << 40) ^
                              (++counter * 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            value = z ^ (z >> 31);
        }
    }
    return value;
}

GraphicsClock graphicsClockOrMonotonic(GraphicsClock clock) {
    return clock ? std::move(clock) : GraphicsClock(&monotonicNowNs);
}

// What a slot adds to its engine's busy time at `now`; a slot whose owner ended adds its work up
// to the owner's last sign of life.
std::int64_t contribution(const gl::Slot& s, bool lives, std::int64_t now) {
    const std::int64_t end = lives ? now : s.aliveNs;
    return s.busyNs + (s.sinceNs != gl::kIdle ? std::max<std::int64_t>(0, end - s.sinceNs) : 0);
}

bool soundHeader(const gl::Header& h) {
    return gl::valid(h) && h.magic == gl::kMagic && h.version == gl::kVersion && h.slots == gl::kSlots &&
           h.instance != 0;
}

}  // namespace

// The open file of one process's reporter or reader. Not thread-safe: its owner's lock guards it.
class GraphicsLoadFile {
  public:
    // Opens (and makes, where it can) the file of the folder; nothing when it cannot be opened.
    static std::unique_ptr<GraphicsLoadFile> open(const std::filesystem::path& folder) {
        auto path = folder / "graphics-load";
        bool writable = true;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            writable = false;
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (fd < 0) return nullptr;
        return std::unique_ptr<GraphicsLoadFile>(new GraphicsLoadFile(std::move(path), fd, writable));
    }
    ~GraphicsLoadFile() { ::close(fd_); }
    GraphicsLoadFile(const GraphicsLoadFile&) = delete;
    GraphicsLoadFile& operator=(const GraphicsLoadFile&) = delete;

    bool writable() const { return writable_; }

    // The folder's name now stands for another file, or none (removed, or replaced).
    bool replaced() const {
        struct stat named {};
        struct stat held {};
        return ::stat(path_.c_str(), &named) != 0 || ::fstat(fd_, &held) != 0 ||
               named.st_ino != held.st_ino || named.st_dev != held.st_dev;
    }

    // Whole-file locks, tried at most `tries` times.
    bool lock(int operation, int tries) {
        for (int i = 0; i < tries; ++i) {
            if (::flock(fd_, operation | LOCK_NB) == 0) return true;
            if (errno != EWOULDBLOCK && errno != EINTR) return false;
            if (i + 1 < tries) std::this_thread::sleep_for(kLockPause);
        }
        return false;
    }
    void unlock() { ::flock(fd_, LOCK_UN); }

    // The owner's lock of a slot: held for the life of this open file, so it goes with the process
    // however that ends, and a file made afresh keeps it.
    bool takeOwnerLock(unsigned i) {
        struct flock lock = ownerLock(i);
        return ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
    }
    bool ownerLives(unsigned i) const {
        struct flock lock = ownerLock(i);
        return ::fcntl(fd_, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    }

    template <class Record>
    bool read(std::size_t at, Record& record) const {
        return ::pread(fd_, &record, sizeof record, static_cast<off_t>(at)) ==
               static_cast<ssize_t>(sizeof record);
    }
    template <class Record>
    bool write(std::size_t at, const Record& record) {
        const Record out = gl::sealed(record);
        return ::pwrite(fd_, &out, sizeof out, static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof out);
    }
    // The whole file, when it has the size and header it must have.
    bool readAll(Snapshot& snapshot) const {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 && static_cast<std::size_t>(st.st_size) == gl::kBytes &&
               read(0, snapshot) && soundHeader(snapshot.header);
    }
    // A slot's record, read again while a write in progress tears it.
    bool readSlot(unsigned i, gl::Slot& slot) const {
        for (int k = 0; k < kTornRereads; ++k) {
            if (read(gl::slotAt(i), slot) && gl::valid(slot)) return true;
        }
        return false;
    }
    // The instance of the file as it stands, or nothing when it is damaged.
    std::optional<std::uint64_t> instance() const {
        struct stat st {};
        gl::Header header{};
        if (::fstat(fd_, &st) != 0 || static_cast<std::size_t>(st.st_size) != gl::kBytes ||
            !read(0, header) || !soundHeader(header))
            return std::nullopt;
        return header.instance;
    }

    // Under the exclusive lock: the file's instance, made afresh first when it is damaged.
    std::optional<std::uint64_t> soundOrAfresh() {
        if (auto current = instance()) return current;
        if (!writable_ || ::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, gl::kBytes) != 0) return std::nullopt;
        gl::Header header{};
        header.magic = gl::kMagic;
        header.version = gl::kVersion;
        header.slots = gl::kSlots;
        header.instance = randomWord();
        if (!write(0, header)) return std::nullopt;
        return header.instance;
    }

    // Under the exclusive lock: frees every slot whose fold was cut short (its time already counted
    // in its engine's retired time).
    void finishFolds() {
        std::set<std::uint64_t> folded;
        for (unsigned k = 0; k < gl::kSlots; ++k) {
            gl::Retired r{};
            if (read(gl::retiredAt(k), r) && gl::valid(r) && r.lastClaim != 0) folded.insert(r.lastClaim);
        }
        for (unsigned i = 0; i < gl::kSlots && !folded.empty(); ++i) {
            gl::Slot s{};
            if (read(gl::slotAt(i), s) && gl::valid(s) && s.claim != 0 && folded.count(s.claim) != 0) {
                write(gl::slotAt(i), gl::Slot{});
            }
        }
    }

    // Under the exclusive lock, with the slot's owner lock taken: moves a slot of an ended process
    // into its engine's retired time and frees it. A damaged record is freed with nothing to move.
    void fold(unsigned i) {
        gl::Slot s{};
        if (read(gl::slotAt(i), s) && gl::valid(s) && s.claim != 0) {
            std::optional<unsigned> entry, unused;
            gl::Retired r{};
            for (unsigned k = 0; k < gl::kSlots && !entry; ++k) {
                if (!read(gl::retiredAt(k), r)) continue;
                if (gl::valid(r) && r.engine == s.engine) {
                    entry = k;
                } else if (!unused && (!gl::valid(r) || r.engine == 0)) {
                    unused = k;  // a damaged entry has lost its time: it is taken again
                }
            }
            if (!entry && unused) {
                entry = unused;
                r = gl::Retired{};
                r.engine = s.engine;
            }
            if (entry && r.lastClaim != s.claim) {
                r.busyNs += contribution(s, false, 0);
                r.lastClaim = s.claim;
                write(gl::retiredAt(*entry), r);
            }
        }
        write(gl::slotAt(i), gl::Slot{});
    }

  private:
    GraphicsLoadFile(std::filesystem::path path, int fd, bool writable)
        : path_(std::move(path)), fd_(fd), writable_(writable) {}

    static struct flock ownerLock(unsigned i) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(gl::kOwnerLocksAt + i);
        lock.l_len = 1;
        return lock;
    }

    const std::filesystem::path path_;
    const int fd_;
    const bool writable_;
};

// ---------------------------------------------------------------- reporter

GraphicsLoadReporter::GraphicsLoadReporter(std::filesystem::path stateFolder, GraphicsClock clock)
    : stateFolder_(std::move(stateFolder)), clock_(graphicsClockOrMonotonic(std::move(clock))) {}

GraphicsLoadReporter::~GraphicsLoadReporter() = default;

bool GraphicsLoadReporter::claim(std::uint32_t key, Engine& e) {
    if (!file_ || !file_->writable() || !file_->lock(LOCK_EX, kClaimTries)) return false;
    const auto instance = file_->soundOrAfresh();
    bool claimed = false;
    if (instance) {
        if (instance_ != instance) forgetHistory(*instance);
        file_->finishFolds();
        for (unsigned i = 0; i < graphics_load_file::kSlots && !claimed; ++i) {
            const bool mine = std::any_of(engines_.begin(), engines_.end(), [i](const auto& other) {
                return other.second.slot == static_cast<int>(i);
            });
            if (mine || !file_->takeOwnerLock(i)) continue;
            file_->fold(i);  // free, or left by a process that ended, in whatever state
            e.slot = static_cast<int>(i);
            claimed = writeSlot(key, e, true);
            if (!claimed) e.slot = -1;
        }
    }
    file_->unlock();
    return claimed;
}

void GraphicsLoadReporter::forgetHistory(std::uint64_t instance) {
    // The file was made afresh: what it held is gone, and readers start again from nothing.
    instance_ = instance;
    const std::int64_t now = clock_();
    for (auto& [key, e] : engines_) {
        e.busyNs = 0;
        e.sinceNs = e.outstanding != 0 ? now : graphics_load_file::kIdle;
        e.claim = 0;
    }
}

bool GraphicsLoadReporter::writeSlot(std::uint32_t key, Engine& e, bool newClaim) {
    if (newClaim || e.claim == 0) e.claim = randomWord();
    graphics_load_file::Slot s{};
    s.claim = e.claim;
    s.pid = static_cast<std::int32_t>(::getpid());
    s.engine = key;
    s.busyNs = e.busyNs;
    s.sinceNs = e.sinceNs;
    s.aliveNs = e.aliveNs;
    e.dirty = !file_->write(graphics_load_file::slotAt(static_cast<unsigned>(e.slot)), s);
    return !e.dirty;
}

void GraphicsLoadReporter::rejoin() {
    // The file was removed or replaced: this process's slots went with the old one.
    if (file_->replaced()) {
        file_ = GraphicsLoadFile::open(stateFolder_);
        instance_.reset();
        for (auto& [key, e] : engines_) e.slot = -1;
    }
    if (!file_ || !file_->writable() || !file_->lock(LOCK_EX, kClaimTries)) return;
    const auto instance = file_->soundOrAfresh();
    if (instance && instance != instance_) {
        forgetHistory(*instance);
        for (auto& [key, e] : engines_) {
            if (e.slot >= 0) writeSlot(key, e, true);  // its owner lock outlived the old contents
        }
    }
    file_->unlock();
    for (auto& [key, e] : engines_) {
        if (e.slot < 0) claim(key, e);
    }
}

void GraphicsLoadReporter::publish(std::uint32_t key, Engine& e) {
    e.dirty = true;
    if (!file_) return;
    if (file_->replaced()) return rejoin();
    if (!file_->lock(LOCK_SH, kWriteTries)) return;  // kept dirty: the next write or sign of life
    const auto instance = file_->instance();
    if (instance && instance == instance_) {
        if (e.slot >= 0) writeSlot(key, e, false);
        file_->unlock();
        return;
    }
    file_->unlock();
    rejoin();
}

GraphicsLoadReporter::Engine& GraphicsLoadReporter::engine(std::uint32_t key) {
    auto [it, added] = engines_.try_emplace(key);
    Engine& e = it->second;
    if (!opened_) {
        opened_ = true;
        file_ = GraphicsLoadFile::open(stateFolder_);
    }
    // A slot that could not be had is asked for again, at most once a second.
    const std::int64_t now = clock_();
    if (e.slot < 0 && (added || now - e.lastClaimTryNs >= 1'000'000'000)) {
        e.lastClaimTryNs = now;
        e.aliveNs = now;
        if (file_ && file_->replaced()) rejoin();
        if (e.slot < 0) claim(key, e);
    }
    return e;
}

void GraphicsLoadReporter::begin(std::uint32_t key) {
    std::lock_guard lock(mutex_);
    Engine& e = engine(key);
    if (e.outstanding++ != 0) return;
    e.sinceNs = e.aliveNs = clock_();
    if (e.slot >= 0) publish(key, e);
}

void GraphicsLoadReporter::end(std::uint32_t key) {
    std::lock_guard lock(mutex_);
    Engine& e = engine(key);
    if (e.outstanding == 0 || --e.outstanding != 0) return;
    const std::int64_t now = clock_();
    if (e.sinceNs != graphics_load_file::kIdle) e.busyNs += std::max<std::int64_t>(0, now - e.sinceNs);
    e.sinceNs = graphics_load_file::kIdle;
    e.aliveNs = now;
    if (e.slot >= 0) publish(key, e);
}

void GraphicsLoadReporter::heartbeat() {
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock_();
    for (auto& [key, e] : engines_) {
        if (e.outstanding == 0 && !e.dirty) continue;
        if (e.outstanding != 0) e.aliveNs = now;
        if (e.slot < 0) engine(key);
        if (e.slot >= 0) publish(key, e);
    }
}

// ---------------------------------------------------------------- reader

GraphicsLoad::GraphicsLoad(std::filesystem::path stateFolder, GraphicsClock clock)
    : stateFolder_(std::move(stateFolder)), clock_(graphicsClockOrMonotonic(std::move(clock))) {}

GraphicsLoad::~GraphicsLoad() = default;

std::optional<std::int64_t> GraphicsLoad::busyLocked(std::uint32_t engine, std::int64_t now, bool* inFlight) {
    if (inFlight != nullptr) *inFlight = false;
    if (file_ && file_->replaced()) {
        file_.reset();  // opened again at once: the one the folder names now
        triedOpen_ = false;
    }
    if (!file_ && (!triedOpen_ || now - lastOpenTryNs_ >= 1'000'000'000)) {
        triedOpen_ = true;
        lastOpenTryNs_ = now;
        file_ = GraphicsLoadFile::open(stateFolder_);
    }
    Totals& totals = totals_[engine];
    if (!file_) return totals.reported;
    // Never a wait: while a claim or a fold holds the file, the answer is the one before.
    if (!file_->lock(LOCK_SH, 1)) return std::nullopt;
    Snapshot snap{};
    if (!file_->readAll(snap)) {
        file_->unlock();
        // Damaged (cut short, grown, overwritten): made afresh where this process may, by the
        // first reader or reporter that gets the file to itself.
        if (file_->lock(LOCK_EX, 1)) {
            file_->soundOrAfresh();
            file_->unlock();
            return std::nullopt;
        }
        return totals.reported;
    }
    if (snap.header.instance != instance_) {
        // A file made afresh starts from nothing; the busy time reported so far stands.
        instance_ = snap.header.instance;
        for (auto& [key, t] : totals_) {
            t.base = t.reported;
            t.raw = 0;
        }
        lastGood_.clear();
    }
    std::set<std::uint64_t> folded;
    std::int64_t raw = 0;
    for (const auto& r : snap.retired) {
        if (!graphics_load_file::valid(r) || r.engine == 0) continue;
        if (r.lastClaim != 0) folded.insert(r.lastClaim);
        if (r.engine == engine) raw += r.busyNs;
    }
    for (unsigned i = 0; i < graphics_load_file::kSlots; ++i) {
        graphics_load_file::Slot s = snap.slots[i];
        if (!graphics_load_file::valid(s) && !file_->readSlot(i, s)) {
            // Torn for good (its writer ended in the middle, or the bytes were overwritten): its
            // last good record stands until the slot is written or taken again.
            auto it = lastGood_.find(i);
            if (it == lastGood_.end()) continue;
            s = it->second;
        }
        if (s.claim == 0) {
            lastGood_.erase(i);
            continue;
        }
        lastGood_[i] = s;
        if (s.engine != engine || folded.count(s.claim) != 0) continue;
        const bool lives = file_->ownerLives(i);
        raw += contribution(s, lives, now);
        // Work that started after `now` is another clock's (a reader on a clock of its own).
        if (inFlight != nullptr && lives && s.sinceNs != graphics_load_file::kIdle && s.sinceNs <= now)
            *inFlight = true;
    }
    file_->unlock();
    // Busy time only grows: what this file holds drops only where a slot was lost (torn, and taken
    // again before anyone saw it whole), and that time has been reported already.
    if (raw < totals.raw) totals.base += totals.raw - raw;
    totals.raw = raw;
    totals.reported = std::max(totals.reported, totals.base + raw);
    return totals.reported;
}

std::int64_t GraphicsLoad::busyNs(std::uint32_t engine) {
    std::lock_guard lock(mutex_);
    const auto busy = busyLocked(engine, clock_());
    return busy ? *busy : totals_[engine].reported;
}

double GraphicsLoad::share(std::uint32_t engine, std::int64_t minimumIntervalNs) {
    return shareAt(engine, clock_(), minimumIntervalNs);
}

double GraphicsLoad::shareAt(std::uint32_t engine, std::int64_t now, std::int64_t minimumIntervalNs) {
    std::lock_guard lock(mutex_);
    auto it = samples_.find(engine);
    if (it == samples_.end()) {
        bool inFlight = false;
        const auto busy = busyLocked(engine, now, &inFlight);
        if (!busy) return 0.0;
        Sample& s = samples_[engine];
        s.atNs = now;
        s.busyNs = *busy;
        s.share = inFlight ? 1.0 : 0.0;
        return s.share;
    }
    Sample& s = it->second;
    if (now - s.atNs < std::max<std::int64_t>(1, minimumIntervalNs)) return s.share;
    const auto busy = busyLocked(engine, now);
    if (!busy) return s.share;
    s.share = std::clamp(static_cast<double>(*busy - s.busyNs) / static_cast<double>(now - s.atNs), 0.0, 1.0);
    s.atNs = now;
    s.busyNs = *busy;
    return s.share;
}

}  // namespace vorn::platform
