/*
 * Provides Windows-style mutexes, events and memory sections on Linux, for use between processes.
 * A named object is a file in the "objects" folder of the state directory; an unnamed one is a
 * memfd. Its first page holds a header and the mutex or event, and a section's bytes follow from
 * the second page. Openers keep a shared flock on the file, so whoever can get the exclusive lock
 * knows that no one else holds the object; a store-wide lock makes opening and removal one step at
 * a time. The exported functions turn names into bytes, call openObject and wrap the result in a
 * handle, while per-thread and per-process lists keep owned mutexes and mapped views alive after
 * their handles close.
 */
#include "platform/win/NamedObjects.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine/PlatformState.h"
#include "platform/win/Files.h"
#include "platform/win/WideText.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_THREAD_SANITIZER 1
#endif
#endif
#ifndef VORN_THREAD_SANITIZER
#define VORN_THREAD_SANITIZER 0
#endif

namespace vorn::win {

namespace {

namespace fs = std::filesystem;

// The value is written into the shared header and compared by other processes, so existing numbers
// must keep their meaning.
enum class Kind : std::uint32_t { Mutex = 1, Event = 2, Section = 3 };

constexpr std::size_t kHeaderPage = 4096;
// Header takes 24 bytes, so the mutex or event at byte 64 lies clear of it and is suitably aligned
// for pthread_mutex_t.
constexpr std::size_t kBlockOffset = 64;
// The largest section not backed by a file: 1 GiB itself is still accepted, one byte more is
// refused.
constexpr std::uint64_t kMaxSection = 1ull << 30;
constexpr std::uint64_t kViewGranularity = 65536;
// Exactly eight characters with no terminating null, so it is copied and compared with sizeof,
// never as a C string.
constexpr char kMagic[8] = {'Q', 'U', 'O', 'R', 'L', 'O', 'B', 'J'};

// Layout shared by the processes that map the same file: changing a field's size or order breaks
// objects that are already open elsewhere. Openers take payloadSize from here, not from their own
// request.
struct Header {
    char magic[8];
    Kind kind;
    std::uint32_t reserved;
    std::uint64_t payloadSize;
};

struct EventBlock {
    std::uint32_t state;  // 1 signalled; waited on with a futex
    std::uint32_t manualReset;
};

// The plain FUTEX_WAIT is used, not the private form, because the word lies in memory shared
// between processes. The kernel sleeps only if the word still equals `expected`, which closes the
// gap between a caller's check and its sleep. A null `relative` waits without limit.
int futexWait(std::uint32_t* word, std::uint32_t expected, const timespec* relative) {
    return static_cast<int>(syscall(SYS_futex, word, FUTEX_WAIT, expected, relative, nullptr, 0));
}

void futexWakeAll(std::uint32_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// A signal can interrupt a blocking flock, so EINTR is tried again; other failures, such as
// EWOULDBLOCK for a non-blocking request, go back to the caller with errno set.
int retryFlock(int fd, int op) {
    int r;
    do {
        r = ::flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

// Serialises creation, opening and the last close of named objects across processes.
class StoreLock {
  public:
    // An flock belongs to the open file, and the constructor opens the file anew, so two threads
    // of one process exclude each other just as two processes do. For the same reason a thread
    // that takes a second StoreLock on the same folder while holding one waits for itself.
    explicit StoreLock(const fs::path& dir) {
        fd_ = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            retryFlock(fd_, LOCK_EX);
        }
    }
    ~StoreLock() {
        // Closing the descriptor releases the lock; the ".lock" file itself stays in the folder.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// One open instance of a kernel object: its file, a shared lock that marks this instance as a
// holder, and the mapped header page. The last instance to go removes the file.
class SharedObject {
  public:
    // Runs when the last reference goes, from a handle, a view or a thread's list of owned
    // mutexes. For a named object it takes the store lock, so it must not run while this thread
    // already holds that lock.
    ~SharedObject() {
        if (header_ != nullptr) {
            ::munmap(header_, kHeaderPage);
        }
        if (fd_ < 0) {
            return;
        }
        // A child made by fork() shares the parent's open file and its lock: it leaves the file
        // to the parent.
        if (!path_.empty() && openedBy_ == ::getpid()) {
            // Holding the store lock keeps openers out between the test for other holders and the
            // unlink. Otherwise a process could open the file just before its name vanished, and
            // the next one would create a second object of the same name.
            StoreLock lock(path_.parent_path());
            if (retryFlock(fd_, LOCK_EX | LOCK_NB) == 0 && stillAtPath()) {
                ::unlink(path_.c_str());
            }
        }
        ::close(fd_);
    }

    int fd_ = -1;
    fs::path path_;  // empty for an unnamed object
    // Recorded at construction and compared in the destructor, where a forked child finds a
    // different process id.
    pid_t openedBy_ = ::getpid();
    void* header_ = nullptr;
    Kind kind_ = Kind::Mutex;
    std::uint64_t payloadSize_ = 0;

    Header* header() const { return static_cast<Header*>(header_); }
    void* block() const { return static_cast<char*>(header_) + kBlockOffset; }
    // The object's identity: instances of one named object share the file.
    std::pair<dev_t, ino_t> identity() const {
        // Device and inode together name the file. Two opens of one name give two SharedObjects
        // with different descriptors and mappings, so comparing pointers would not show that they
        // are the same object.
        struct stat st {};
        ::fstat(fd_, &st);
        return {st.st_dev, st.st_ino};
    }
    // True while the file at path_ is this object's, not one made anew after it was removed.
    bool stillAtPath() const {
        struct stat st {};
        return ::stat(path_.c_str(), &st) == 0 && std::pair(st.st_dev, st.st_ino) == identity();
    }
};

// The mutexes the calling thread owns, one entry per acquisition. They keep the mutex mapped
// while owned, even after its handles are closed, so the system can still mark it abandoned
// when the thread or process dies owning it.
// Set once this thread's list is destroyed: a wait or release made later in the thread's exit
// (a static destructor at process end) skips the bookkeeping instead of touching a dead list.
thread_local bool ownedMutexesGone = false;  // trivially destructible: readable until the thread ends

struct OwnedMutexes {
    std::vector<std::shared_ptr<SharedObject>> held;
    ~OwnedMutexes() {
        // Set before the list is taken apart, so that noteOwned and ReleaseMutex stop using it
        // from here on.
        ownedMutexesGone = true;
        for (auto& o : held) {
            // A count of one means that no handle and no other entry refers to this instance; with
            // more, someone else keeps the mapping for now.
            if (o.use_count() == 1) {
                // Ours is the last reference: the mapping must outlive this thread for the
                // abandonment to be recorded, so it is deliberately kept.
                static std::mutex keptLock;  // guards kept
                // Allocated with new and never deleted, so no static destructor unmaps the mutexes
                // at process end.
                static std::vector<std::shared_ptr<SharedObject>>* kept =
                    new std::vector<std::shared_ptr<SharedObject>>;
                std::lock_guard lock(keptLock);
                kept->push_back(std::move(o));
            }
        }
    }
};
thread_local OwnedMutexes ownedMutexes;

void noteOwned(const std::shared_ptr<SharedObject>& object) {
    // Three successful waits on one mutex add three entries, and three calls of ReleaseMutex take
    // them out again.
    if (!ownedMutexesGone) ownedMutexes.held.push_back(object);
}

std::string utf8Name(LPCWSTR name) {
    return name == nullptr ? std::string() : wideToUtf8(name);
}

// File name of an object: the name without its namespace prefix, with every byte outside
// letters, digits, '_', '-' and '.' escaped, so no name can leave the folder.
std::string fileNameOf(std::string_view name) {
    // At most one prefix is removed, so "Global\X", "Local\X" and "X" all lead to the same file.
    for (std::string_view prefix : {"Global\\", "Local\\"}) {
        if (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    // The fixed start keeps object files apart from ".lock" and turns a name such as ".." into the
    // harmless file name "o-..".
    std::string out = "o-";
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            // For example, "Global\App/1" becomes "o-App%2F1": '/' is 0x2F, whose high four bits
            // give '2' and low four 'F'. The '%' is itself escaped, as "%25", so two different
            // names cannot meet in one file name once the prefix is off.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Fills the header page of a new object. openObject calls it before the object can be reached by
// others: a named file is still under the store lock, and an unnamed one has no name to open it
// by.
bool initialise(SharedObject& o, bool initialState, bool manualReset) {
    auto* h = o.header();
    std::memcpy(h->magic, kMagic, sizeof kMagic);
    h->kind = o.kind_;
    h->payloadSize = o.payloadSize_;
    if (o.kind_ == Kind::Mutex) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // Without this attribute the mutex may be used only by threads of the process that
        // initialised it.
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        // Robust makes a lock return EOWNERDEAD after its owner died, which MutexObject::wait
        // reports as WAIT_ABANDONED; an ordinary mutex would stay locked for good.
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        // A Windows mutex can be taken again by the thread that owns it and needs one release per
        // acquisition; the recursive type counts in the same way.
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        int r = pthread_mutex_init(static_cast<pthread_mutex_t*>(o.block()), &attr);
        pthread_mutexattr_destroy(&attr);
        return r == 0;
    }
    if (o.kind_ == Kind::Event) {
        auto* e = static_cast<EventBlock*>(o.block());
        e->state = initialState ? 1 : 0;
        e->manualReset = manualReset ? 1 : 0;
    }
    return true;
}

bool mapHeader(SharedObject& o) {
    // MAP_SHARED is what lets the processes see one mutex or event state; a private mapping would
    // give each its own copy on the first write.
    void* p = ::mmap(nullptr, kHeaderPage, PROT_READ | PROT_WRITE, MAP_SHARED, o.fd_, 0);
    if (p == MAP_FAILED) {
        return false;
    }
    o.header_ = p;
    return true;
}

// `object` is null on failure, and `error` then holds the reason. `created` tells a new object
// from one that was already open, which decides the last error and whether a mutex starts out
// owned.
struct OpenResult {
    std::shared_ptr<SharedObject> object;
    bool created = false;
    DWORD error = ERROR_SUCCESS;
};

// Opens (and, when `create`, creates) the object `name` of `kind`. A null or empty name makes an
// unnamed object.
OpenResult openObject(Kind kind, const std::string& name, bool create, std::uint64_t payloadSize,
                      bool initialState = false, bool manualReset = false) {
    OpenResult r;
    // Declared before the store lock further down, and so destroyed after it. On an early return
    // the lock is released first, and then the destructor of `o` can take it again; in the other
    // order the thread would block on itself.
    auto o = std::make_shared<SharedObject>();
    o->kind_ = kind;
    // One header page plus the payload rounded up to whole pages: a payload of 0 gives 4096 bytes,
    // 1 gives 8192, and 5000 gives 4096 + 8192 = 12288.
    const std::uint64_t fileSize =
        kHeaderPage + ((payloadSize + kHeaderPage - 1) / kHeaderPage) * kHeaderPage;

    if (name.empty()) {
        if (!create) {
            r.error = ERROR_INVALID_PARAMETER;
            return r;
        }
        // path_ stays empty for this object, so the destructor just closes the descriptor, and the
        // kernel frees the memory once the last mapping is gone too.
        o->fd_ = ::memfd_create("quorl-object", MFD_CLOEXEC);
        if (o->fd_ < 0 || ::ftruncate(o->fd_, static_cast<off_t>(fileSize)) != 0 || !mapHeader(*o)) {
            r.error = winErrorFromErrno(errno);
            return r;
        }
        o->payloadSize_ = payloadSize;
        if (!initialise(*o, initialState, manualReset)) {
            r.error = ERROR_NO_SYSTEM_RESOURCES;
            return r;
        }
        r.object = std::move(o);
        r.created = true;
        return r;
    }
    // The length is counted in bytes before escaping, and still includes a "Global\" or "Local\"
    // prefix.
    if (name.size() >= MAX_PATH) {
        r.error = ERROR_FILENAME_EXCED_RANGE;
        return r;
    }

    fs::path dir;
    try {
        dir = vorn::platform::stateDirectory() / "objects";
    } catch (const std::exception&) {
        r.error = ERROR_PATH_NOT_FOUND;
        return r;
    }
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        // EEXIST is accepted because another process may have made the folder since the check
        // above. Just the last folder is created; the state directory must exist already.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            r.error = winErrorFromErrno(errno);
            return r;
        }
    }
    StoreLock lock(dir);
    if (!lock.ok()) {
        r.error = winErrorFromErrno(errno);
        return r;
    }
    o->path_ = dir / fileNameOf(name);
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. Without
    // `create`, a missing file ends here as the error of ENOENT.
    o->fd_ = ::open(o->path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (o->fd_ < 0) {
        r.error = winErrorFromErrno(errno);
        o->path_.clear();
        return r;
    }
    // The exclusive lock is granted only if no other open instance has its shared lock. The kernel
    // drops the locks of a process that dies, so a file left by a crash counts as free here.
    if (retryFlock(o->fd_, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds it: a new object, or what a dead holder left behind.
        if (!create) {
            ::unlink(o->path_.c_str());
            r.error = ERROR_FILE_NOT_FOUND;
            // The file is already gone, so clearing the path spares the destructor the store lock
            // and a second removal.
            o->path_.clear();
            return r;
        }
        o->payloadSize_ = payloadSize;
        // Cutting the file to zero first throws away what a dead holder left; growing it again
        // gives zeroed pages, as a new section must have. A single truncate to the same size would
        // keep the old bytes.
        if (::ftruncate(o->fd_, 0) != 0 || ::ftruncate(o->fd_, static_cast<off_t>(fileSize)) != 0 ||
            !mapHeader(*o) || !initialise(*o, initialState, manualReset)) {
            r.error = winErrorFromErrno(errno);
            return r;  // the destructor removes the file again
        }
        // Changing an flock from exclusive to shared is not atomic, but the store lock is still
        // held, so no other opener can step in between and take the object for abandoned.
        retryFlock(o->fd_, LOCK_SH);
        r.created = true;
    } else {
        // Someone holds the object, so it is joined as it stands: the size and initial state
        // passed by this caller are not applied.
        retryFlock(o->fd_, LOCK_SH);
        struct stat st {};
        // The size is tested before the header is read, because touching a mapped page that lies
        // beyond the end of the file raises SIGBUS.
        if (::fstat(o->fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kHeaderPage ||
            !mapHeader(*o) || std::memcmp(o->header()->magic, kMagic, sizeof kMagic) != 0) {
            r.error = ERROR_INVALID_HANDLE;
            return r;
        }
        if (o->header()->kind != kind) {
            r.error = ERROR_INVALID_HANDLE;  // the name belongs to another kind of object
            return r;
        }
        o->payloadSize_ = o->header()->payloadSize;
    }
    r.object = std::move(o);
    return r;
}

// Time left until the deadline, clamped to zero once it has passed, which the event wait reads as
// a timeout. With 1.5 s left the result is 1 s and 500000000 ns.
timespec relativeTimeout(std::chrono::steady_clock::time_point deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left < std::chrono::nanoseconds(0)) {
        left = std::chrono::nanoseconds(0);
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

class MutexObject : public HandleObject {
  public:
    explicit MutexObject(std::shared_ptr<SharedObject> o) : object_(std::move(o)) {}
    pthread_mutex_t* mutex() const { return static_cast<pthread_mutex_t*>(object_->block()); }

    // Acquires the mutex for the calling thread, which must also be the one to release it. A
    // thread that owns it already succeeds at once, even with a timeout of 0, and gains one more
    // acquisition to release.
    DWORD wait(DWORD milliseconds) override {
        int r;
        if (milliseconds == INFINITE) {
            r = pthread_mutex_lock(mutex());
        } else if (milliseconds == 0) {
            r = pthread_mutex_trylock(mutex());
        } else {
            r = timedLock(milliseconds);
        }
        switch (r) {
            case 0:
                noteOwned(object_);
                return WAIT_OBJECT_0;
            case EOWNERDEAD:
                // The owner died holding it: it is ours now, and the caller learns that it was abandoned.
                pthread_mutex_consistent(mutex());
                noteOwned(object_);
                return WAIT_ABANDONED;
            case EBUSY:
            case ETIMEDOUT:
                return WAIT_TIMEOUT;
            default:
                SetLastError(winErrorFromErrno(r));
                return WAIT_FAILED;
        }
    }

    std::shared_ptr<SharedObject> object_;

  private:
    int timedLock(DWORD milliseconds) const {
        // ThreadSanitizer's runtime of this toolchain does not see pthread_mutex_clocklock: a lock
        // taken by it would be unknown there and its unlock reported as a fault. Its builds wait
        // on the realtime clock, which it does see.
#if VORN_THREAD_SANITIZER
        constexpr clockid_t clock = CLOCK_REALTIME;
#else
        constexpr clockid_t clock = CLOCK_MONOTONIC;
#endif
        // pthread takes an absolute time, so the wait is added to the present. With 700000000 ns
        // on the clock, a wait of 1500 ms adds 1 s and 500000000 ns; the sum of 1200000000 ns is
        // over a second, so it carries to 2 s and 200000000 ns. Without the carry the call would
        // fail with EINVAL.
        timespec until{};
        clock_gettime(clock, &until);
        until.tv_sec += milliseconds / 1000;
        until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000;
        }
#if VORN_THREAD_SANITIZER
        return pthread_mutex_timedlock(mutex(), &until);
#else
        return pthread_mutex_clocklock(mutex(), clock, &until);
#endif
    }
};

class EventObject : public HandleObject {
  public:
    explicit EventObject(std::shared_ptr<SharedObject> o) : object_(std::move(o)) {}
    EventBlock* block() const { return static_cast<EventBlock*>(object_->block()); }

    // Sleeps until the state is 1. A manual-reset event leaves it at 1 and lets all waiters
    // through; an auto-reset event lets through the one waiter that swaps it back to 0.
    DWORD wait(DWORD milliseconds) override {
        auto* e = block();
        std::atomic_ref<std::uint32_t> state(e->state);
        // A fixed end point, so a waiter that is woken and loses the race for the event does not
        // start its full timeout again. For INFINITE the value is not used.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            std::uint32_t s = state.load();
            if (s == 1) {
                if (e->manualReset != 0) {
                    return WAIT_OBJECT_0;
                }
                // Fails if another waiter took the signal, or a reset cleared it, after the load;
                // the loop then looks at the state afresh.
                if (state.compare_exchange_strong(s, 0)) {
                    return WAIT_OBJECT_0;
                }
                continue;
            }
            if (milliseconds == 0) {
                return WAIT_TIMEOUT;
            }
            timespec rel{};
            if (milliseconds != INFINITE) {
                rel = relativeTimeout(deadline);
                if (rel.tv_sec == 0 && rel.tv_nsec == 0) {
                    return WAIT_TIMEOUT;
                }
            }
            // The result is not needed: after a wake, a signal, a timeout or a state that had
            // already changed, the loop checks state and deadline again.
            futexWait(&e->state, 0, milliseconds == INFINITE ? nullptr : &rel);
        }
    }

    void set() {
        // The store must come before the wake: a waiter that goes to sleep later finds 1 and
        // returns at once, while one already asleep is woken. Waking earlier could leave a waiter
        // asleep on a set event. Setting twice before anyone waits still leaves a single signal.
        std::atomic_ref<std::uint32_t>(block()->state).store(1);
        futexWakeAll(&block()->state);
    }
    void reset() { std::atomic_ref<std::uint32_t>(block()->state).store(0); }

    std::shared_ptr<SharedObject> object_;
};

class SectionObject : public HandleObject {
  public:
    SectionObject(std::shared_ptr<SharedObject> o, bool writable)
        : object_(std::move(o)), writable_(writable) {}
    std::shared_ptr<SharedObject> object_;
    // Belongs to the handle, not to the shared object: one process may hold a read-only handle to
    // a section that another can write.
    bool writable_;
};

constexpr DWORD ERROR_FILE_INVALID = 1006;  // a section over an empty file

// A section over a regular file: a descriptor of its own, so that it outlives the file's handle,
// and the size it covers (the file's size when it was made, or the size asked for).
class FileSectionObject : public HandleObject {
  public:
    // Takes over `fd` and closes it in the destructor, which is why copying is ruled out: a copy
    // would close the same number twice.
    FileSectionObject(int fd, std::uint64_t size, bool writable)
        : fd_(fd), size_(size), writable_(writable) {}
    ~FileSectionObject() override { ::close(fd_); }
    FileSectionObject(const FileSectionObject&) = delete;
    FileSectionObject& operator=(const FileSectionObject&) = delete;
    int fd_;
    std::uint64_t size_;
    bool writable_;
};

// Mapped views of this process, by base address; each keeps its section alive.
struct View {
    std::shared_ptr<SharedObject> object;
    std::size_t length;
    std::shared_ptr<FileSectionObject> file;  // the section of a file view
};
std::mutex viewsLock;  // guards views
std::map<const void*, View> views;

HANDLE finish(const OpenResult& r, std::shared_ptr<HandleObject> object) {
    HANDLE h = insertHandle(std::move(object));
    // Set after the handle is inserted, so it is the value the caller sees. ERROR_ALREADY_EXISTS
    // comes with a usable handle and is not a failure.
    SetLastError(r.created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return h;
}

HANDLE createMutex(BOOL initialOwner, const std::string& name) {
    auto r = openObject(Kind::Mutex, name, true, 0);
    if (!r.object) {
        SetLastError(r.error);
        return nullptr;
    }
    auto m = std::make_shared<MutexObject>(r.object);
    // Initial ownership goes only to the creator. A caller that gets ERROR_ALREADY_EXISTS does not
    // own the mutex and has to wait for it.
    if (initialOwner && r.created) {
        m->wait(INFINITE);
    }
    return finish(r, m);
}

HANDLE openMutex(const std::string& name) {
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto r = openObject(Kind::Mutex, name, false, 0);
    if (!r.object) {
        SetLastError(r.error);
        return nullptr;
    }
    return insertHandle(std::make_shared<MutexObject>(r.object));
}

HANDLE createEvent(BOOL manualReset, BOOL initialState, const std::string& name) {
    auto r = openObject(Kind::Event, name, true, 0, initialState != 0, manualReset != 0);
    if (!r.object) {
        SetLastError(r.error);
        return nullptr;
    }
    return finish(r, std::make_shared<EventObject>(r.object));
}

HANDLE openEvent(const std::string& name) {
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto r = openObject(Kind::Event, name, false, 0);
    if (!r.object) {
        SetLastError(r.error);
        return nullptr;
    }
    return insertHandle(std::make_shared<EventObject>(r.object));
}

// A section over a regular file, unnamed: size 0 covers the file as it is; a larger size grows
// the file to it, as Windows does for a writable section.
HANDLE createFileMapping(HANDLE file, DWORD page, std::uint64_t size, const std::string& name) {
    auto f = lookupHandleAs<FileDescriptorObject>(file);
    if (!f || f->kind() != FileDescriptorObject::Kind::File) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!name.empty()) {
        SetLastError(ERROR_NOT_SUPPORTED);  // named file sections are not needed here
        return nullptr;
    }
    struct stat st {};
    if (::fstat(f->fd(), &st) != 0) {
        SetLastError(winErrorFromErrno(errno));
        return nullptr;
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    if (size == 0 && fileSize == 0) {
        SetLastError(ERROR_FILE_INVALID);
        return nullptr;
    }
    const bool writable = page != PAGE_READONLY;
    // A read-only section fails the first test and leaves the file untouched. For a file of 100
    // bytes, size 0 covers 100 bytes, size 40 covers the first 40, and size 300 grows the file to
    // 300 if the section is writable.
    if (size > fileSize && (!writable || ::ftruncate(f->fd(), static_cast<off_t>(size)) != 0)) {
        SetLastError(writable ? winErrorFromErrno(errno) : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The duplicate refers to the same open file, so the section keeps working after the caller
    // closes the file handle.
    const int fd = ::fcntl(f->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(winErrorFromErrno(errno));
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return insertHandle(std::make_shared<FileSectionObject>(fd, size != 0 ? size : fileSize, writable));
}

HANDLE createMapping(HANDLE file, DWORD protect, DWORD high, DWORD low, const std::string& name) {
    // The low byte holds the page protection; section flags given in the higher bits are dropped.
    const DWORD page = protect & 0xFFu;
    if (page != PAGE_READONLY && page != PAGE_READWRITE && page != PAGE_EXECUTE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The two halves form one 64-bit size: high 1 and low 0 make 4 GiB, which is over kMaxSection
    // unless a file backs the section.
    const std::uint64_t size = (static_cast<std::uint64_t>(high) << 32) | low;
    if (file != INVALID_HANDLE_VALUE) {
        return createFileMapping(file, page, size, name);
    }
    if (size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (size > kMaxSection) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto r = openObject(Kind::Section, name, true, size);
    if (!r.object) {
        SetLastError(r.error);
        return nullptr;
    }
    return finish(r, std::make_shared<SectionObject>(r.object, page != PAGE_READONLY));
}

HANDLE openMapping(DWORD access, const std::string& name) {
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto r = openObject(Kind::Section, name, false, 0);
    if (!r.object) {
        SetLastError(r.error);
        return nullptr;
    }
    // FILE_MAP_ALL_ACCESS contains the read bit, so the mask alone would also match plain
    // FILE_MAP_READ; the second test keeps that request read-only.
    bool writable = (access & (FILE_MAP_WRITE | FILE_MAP_ALL_ACCESS)) != 0 && (access != FILE_MAP_READ);
    return insertHandle(std::make_shared<SectionObject>(r.object, writable));
}

std::string narrow(LPCSTR name) {
    return name == nullptr ? std::string() : std::string(name);
}

}  // namespace

// The A forms pass the name's bytes on as they are and the W forms convert to UTF-8, so a plain
// ASCII name reaches the same object through either. A null name makes an unnamed object, as an
// empty one does.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    return createMutex(initialOwner, narrow(name));
}
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    return createMutex(initialOwner, utf8Name(name));
}
HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
    return openMutex(narrow(name));
}
HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
    return openMutex(utf8Name(name));
}

BOOL ReleaseMutex(HANDLE handle) {
    auto m = lookupHandleAs<MutexObject>(handle);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // pthread checks ownership for robust and recursive mutexes: a thread that does not own it
    // gets EPERM, and the list of owned mutexes stays as it was.
    int r = pthread_mutex_unlock(m->mutex());
    if (r != 0) {
        SetLastError(r == EPERM ? ERROR_NOT_OWNER : winErrorFromErrno(r));
        return FALSE;
    }
    if (ownedMutexesGone) return TRUE;
    // Forget one acquisition of this mutex (possibly made through another handle to it).
    auto& held = ownedMutexes.held;
    const auto id = m->object_->identity();
    // Searched from the newest entry back, as nested acquisitions are usually undone in reverse.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if ((*it)->identity() == id) {
            std::shared_ptr<SharedObject> released = std::move(*it);
            // A reverse iterator's base() points one element past it, so the next one's base() is
            // the entry just found.
            held.erase(std::next(it).base());
            released.reset();  // may close the object: after the bookkeeping
            break;
        }
    }
    return TRUE;
}

// Tells whether opening the same name now would still reach this object. It is false for an
// unnamed object or another kind of handle, after the state directory has changed, and when the
// file was removed or replaced by a new one.
bool IsNamedObjectCurrent(HANDLE handle) {
    std::shared_ptr<SharedObject> o;
    if (auto m = lookupHandleAs<MutexObject>(handle)) {
        o = m->object_;
    } else if (auto e = lookupHandleAs<EventObject>(handle)) {
        o = e->object_;
    } else if (auto s = lookupHandleAs<SectionObject>(handle)) {
        o = s->object_;
    }
    if (!o || o->path_.empty()) {
        return false;
    }
    try {
        if (o->path_.parent_path() != vorn::platform::stateDirectory() / "objects") {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    return o->stillAtPath();
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    return createEvent(manualReset, initialState, narrow(name));
}
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    return createEvent(manualReset, initialState, utf8Name(name));
}
HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
    return openEvent(narrow(name));
}
HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
    return openEvent(utf8Name(name));
}

BOOL SetEvent(HANDLE handle) {
    auto e = lookupHandleAs<EventObject>(handle);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    auto e = lookupHandleAs<EventObject>(handle);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->reset();
    return TRUE;
}

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD high, DWORD low,
                          LPCSTR name) {
    return createMapping(file, protect, high, low, narrow(name));
}
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD high, DWORD low,
                          LPCWSTR name) {
    return createMapping(file, protect, high, low, utf8Name(name));
}
HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name) {
    return openMapping(access, narrow(name));
}
HANDLE OpenFileMappingW(DWORD access, BOOL, LPCWSTR name) {
    return openMapping(access, utf8Name(name));
}

// A view of a file section: within the size the section covers, at an offset of whole
// allocation granules.
LPVOID mapFileView(const std::shared_ptr<FileSectionObject>& f, bool write, std::uint64_t offset,
                   SIZE_T bytes) {
    if (write && !f->writable_) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (offset % kViewGranularity != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    // The offset is checked first, so the subtraction cannot wrap, and comparing with the
    // remainder avoids an overflow that offset + bytes could have.
    if (offset >= f->size_ || (bytes != 0 && bytes > f->size_ - offset)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Zero bytes means up to the end of the section: with a size of 100000 and an offset of 65536,
    // the view is 34464 bytes long.
    const std::size_t length = bytes != 0 ? bytes : static_cast<std::size_t>(f->size_ - offset);
    void* p = ::mmap(nullptr, length, write ? (PROT_READ | PROT_WRITE) : PROT_READ, MAP_SHARED, f->fd_,
                     static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        SetLastError(winErrorFromErrno(errno));
        return nullptr;
    }
    std::lock_guard lock(viewsLock);
    views[p] = View{nullptr, length, f};
    return p;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    const bool writeView = (access & FILE_MAP_WRITE) != 0 || access == FILE_MAP_ALL_ACCESS;
    if (auto f = lookupHandleAs<FileSectionObject>(mapping)) {
        return mapFileView(f, writeView, (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow, bytes);
    }
    auto s = lookupHandleAs<SectionObject>(mapping);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const bool write = (access & FILE_MAP_WRITE) != 0 || access == FILE_MAP_ALL_ACCESS;
    if (write && !s->writable_) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
    if (offset % kViewGranularity != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    const std::uint64_t size = s->object_->payloadSize_;
    if (offset >= size || (bytes != 0 && bytes > size - offset)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::size_t length = bytes != 0 ? bytes : static_cast<std::size_t>(size - offset);
    // The payload starts after the header page, so offset 65536 lies at byte 69632 of the file.
    // The header itself is thereby never part of a view.
    void* p = ::mmap(nullptr, length, write ? (PROT_READ | PROT_WRITE) : PROT_READ, MAP_SHARED,
                     s->object_->fd_, static_cast<off_t>(kHeaderPage + offset));
    if (p == MAP_FAILED) {
        SetLastError(winErrorFromErrno(errno));
        return nullptr;
    }
    std::lock_guard lock(viewsLock);
    // The entry holds the object, so closing the section handle leaves the view valid and the
    // object's file in place until UnmapViewOfFile.
    views[p] = View{s->object_, length};
    return p;
}

BOOL UnmapViewOfFile(LPCVOID base) {
    std::shared_ptr<SharedObject> released;  // the section may end here, outside the lock
    std::shared_ptr<FileSectionObject> releasedFile;
    {
        // Held over both the unmapping and the erase. Once unmapped, the address can be handed to
        // another thread's new view, and that thread must not store its entry before the old one
        // is erased.
        std::lock_guard lock(viewsLock);
        auto it = views.find(base);
        if (it == views.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        ::munmap(const_cast<void*>(base), it->second.length);
        // Moved out so that the last reference is dropped after viewsLock is free: the destructor
        // may wait for the store lock, and other threads should not be held up on their views
        // meanwhile.
        released = std::move(it->second.object);
        releasedFile = std::move(it->second.file);
        views.erase(it);
    }
    return TRUE;
}

}  // namespace vorn::win
