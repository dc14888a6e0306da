#include "platform/machine/MemoryLoad.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <system_error>

#include "platform/machine/MachineClock.h"

namespace vorn::platform {
namespace {

constexpr const char* kFolder = "memory-load";
constexpr std::size_t kMaximumText = 64;  // a stream's whole text is far shorter
// A reporter's file is written under this prefix and renamed when whole: a reader never takes a
// file being written for a stream.
constexpr char kPartial = '.';

std::string streamText(const MemoryStream& stream) {
    return "stream " + std::to_string(stream.cpu) + " " + std::to_string(static_cast<int>(stream.kind)) +
           "\n";
}

// "stream <cpu> <kind>\n" and nothing else; anything other is no stream.
bool parseStream(std::string_view text, MemoryStream& out) {
    constexpr std::string_view head = "stream ";
    if (text.substr(0, head.size()) != head || text.empty() || text.back() != '\n') return false;
    text.remove_prefix(head.size());
    text.remove_suffix(1);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return false;
    unsigned cpu = 0, kind = 0;
    const auto cpuText = text.substr(0, space), kindText = text.substr(space + 1);
    const auto c = std::from_chars(cpuText.data(), cpuText.data() + cpuText.size(), cpu);
    const auto k = std::from_chars(kindText.data(), kindText.data() + kindText.size(), kind);
    if (cpuText.empty() || c.ec != std::errc() || c.ptr != cpuText.data() + cpuText.size() ||
        kindText.empty() || k.ec != std::errc() || k.ptr != kindText.data() + kindText.size() || kind < 1 ||
        kind > 3 || cpu > 0xFFFF)
        return false;
    out = {cpu, static_cast<MemoryStreamKind>(kind)};
    return true;
}

// Unique among the live reporters: the process and thread, a count of this process's names and the
// moment. A name left by a dead reporter only costs the next attempt (the file is made exclusively).
std::string uniqueName() {
    static std::atomic<std::uint64_t> made{0};
    char text[96];
    std::snprintf(text, sizeof text, "%d-%ld-%llx-%llx", static_cast<int>(::getpid()),
                  static_cast<long>(::gettid()), static_cast<unsigned long long>(made.fetch_add(1)),
                  static_cast<unsigned long long>(monotonicNowNs()));
    return text;
}

// A file being written keeps its partial name for microseconds, unlocked until its reporter locks
// it; one that old was left by a reporter that died before the rename.
constexpr std::int64_t kAbandonedPartialNs = 10'000'000'000;

bool abandonedPartial(const struct stat& st) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t ageNs = (static_cast<std::int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
                               (now.tv_nsec - st.st_mtim.tv_nsec);
    return ageNs > kAbandonedPartialNs;
}

std::string errorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace

MemoryStreamKind memoryStreamKindOf(std::int32_t workerKind) {
    return workerKind == 1   ? MemoryStreamKind::Read
           : workerKind == 2 ? MemoryStreamKind::Write
                             : MemoryStreamKind::Copy;
}

MemoryStreamReporter::MemoryStreamReporter(const std::filesystem::path& stateFolder, MemoryStream stream) {
    const auto folder = stateFolder / kFolder;
    const std::string text = streamText(stream);
    // What one attempt can meet and the next one mends at once, with a new name: a name left by a
    // dead reporter, a folder removed since it was made, or a file a reader took for a dead
    // reporter's and removed before the rename.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            failure_ = "folder " + folder.string() + " cannot be made: " + ec.message();
            return;
        }
        const std::string name = uniqueName();
        const auto partial = folder / (kPartial + name);
        const auto fault = [&partial](const char* what, int error) {
            return "file " + partial.string() + " cannot be " + what + ": " + errorText(error);
        };
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int error = errno;
            failure_ = fault("made", error);
            if (error == EEXIST || error == ENOENT) continue;
            return;
        }
        const auto whole = folder / name;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            failure_ = fault("locked", errno);
        } else if (const ssize_t n = ::write(fd, text.data(), text.size());
                   n != static_cast<ssize_t>(text.size())) {
            failure_ =
                n < 0 ? fault("written", errno) : "file " + partial.string() + " is written in part only";
        } else if (::rename(partial.c_str(), whole.c_str()) != 0) {
            failure_ = fault("renamed", errno);
        } else {
            fd_ = fd;
            path_ = whole;
            failure_.clear();
            return;
        }
        ::unlink(partial.c_str());
        ::close(fd);
    }
}

MemoryStreamReporter::~MemoryStreamReporter() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
}

MemoryLoad::MemoryLoad(std::filesystem::path stateFolder, Clock clock)
    : folder_(std::move(stateFolder) / kFolder), clock_(clock ? std::move(clock) : Clock(&monotonicNowNs)) {}

std::vector<MemoryStream> MemoryLoad::streams(std::int64_t minimumIntervalNs) {
    return streamsAt(clock_(), minimumIntervalNs);
}

std::vector<MemoryStream> MemoryLoad::streamsAt(std::int64_t nowNs, std::int64_t minimumIntervalNs) {
    std::lock_guard lock(mutex_);
    readWhenDue(nowNs, minimumIntervalNs);
    return streams_;
}

bool MemoryLoad::updateAt(std::int64_t nowNs, std::vector<MemoryStream>& streams,
                          std::int64_t minimumIntervalNs) {
    std::lock_guard lock(mutex_);
    readWhenDue(nowNs, minimumIntervalNs);
    if (streams == streams_) return false;
    streams = streams_;
    return true;
}

void MemoryLoad::readWhenDue(std::int64_t nowNs, std::int64_t minimumIntervalNs) {
    if (read_ && nowNs - readAtNs_ < minimumIntervalNs && nowNs >= readAtNs_) return;
    read();
    read_ = true;
    readAtNs_ = nowNs;
}

void MemoryLoad::read() {
    streams_.clear();
    DIR* dir = ::opendir(folder_.c_str());
    if (dir == nullptr) {
        known_.clear();
        return;
    }
    const int dirFd = ::dirfd(dir);
    std::map<std::string, MemoryStream> live;
    std::size_t looked = 0;
    for (const dirent* entry = ::readdir(dir); entry != nullptr && looked < kMaximumFiles;
         entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        ++looked;
        // Never waits: not on a FIFO put here, not on a lock.
        const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            continue;
        }
        if (name.front() == kPartial && !abandonedPartial(st)) {
            // Its reporter may be between making it and locking it.
            ::close(fd);
            continue;
        }
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            // Nobody holds it: its reporter is gone (or it never was one).
            ::unlinkat(dirFd, name.c_str(), 0);
            ::close(fd);
            continue;
        }
        const bool held = errno == EWOULDBLOCK;
        if (!held || name.front() == kPartial) {
            ::close(fd);
            continue;
        }
        if (const auto known = known_.find(name); known != known_.end()) {
            live.insert(*known);
            ::close(fd);
            continue;
        }
        char text[kMaximumText];
        const ssize_t got = ::pread(fd, text, sizeof text, 0);
        ::close(fd);
        MemoryStream stream;
        if (got > 0 && static_cast<std::size_t>(got) < sizeof text &&
            parseStream(std::string_view(text, static_cast<std::size_t>(got)), stream))
            live.emplace(name, stream);
    }
    ::closedir(dir);
    for (const auto& [name, stream] : live) streams_.push_back(stream);
    known_ = std::move(live);
}

}  // namespace vorn::platform
