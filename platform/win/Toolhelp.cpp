/*
 * Lists the running processes from /proc behind the Windows snapshot calls. Creating a snapshot
 * reads each process once, drops those known to belong to another state folder, and stores the
 * rest behind a handle. First and Next then only walk that stored list, so processes that start or
 * end later don't change it. The folder is compared as a normalised path, made the same way for
 * this process and the others.
 */
#include "platform/win/Toolhelp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::win {

namespace {

namespace fs = std::filesystem;

// The entries are filled before the handle exists and not changed afterwards, so only the position
// needs the lock.
class Snapshot : public HandleObject {
  public:
    std::vector<PROCESSENTRY32> entries;
    std::mutex lock;  // guards next
    std::size_t next = 0;
};

constexpr const char* kStateVariable = "QUORL_STATE_DIR";
constexpr const char* kDefaultState = "/var/lib/quorl";

// A state folder as a comparable path: the default for none, a relative one against `base`.
fs::path stateKey(const std::string& value, const fs::path& base) {
    fs::path folder = value.empty() ? fs::path(kDefaultState) : fs::path(value);
    if (folder.is_relative()) {
        folder = base / folder;
    }
    std::error_code ec;
    // Resolves links in the part of the path that exists, so a folder not yet created still gets a
    // key.
    fs::path key = fs::weakly_canonical(folder, ec);
    if (ec) {
        key = folder.lexically_normal();
    }
    // A path ending in a slash has no filename; taking its parent makes "/data/q/" equal to
    // "/data/q".
    if (!key.has_filename() && key.has_parent_path() && key != key.root_path()) {
        key = key.parent_path();
    }
    return key;
}

fs::path ownStateKey() {
    const char* value = std::getenv(kStateVariable);
    std::error_code ec;
    return stateKey(value != nullptr ? value : "", fs::current_path(ec));
}

// Whose a process is: the state folder it was started with, unknown when its environment may not be
// read (another user's), or gone when it has no user space (ending, or a kernel thread).
struct Instance {
    enum class Kind { Known, Unknown, Gone } kind;
    fs::path state;
};

// Reads the process's environment to its end and takes the state folder from it. An unset variable
// still gives Known, with the default folder.
Instance instanceOf(const fs::path& proc) {
    const int fd = ::open((proc / "environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {errno == EACCES || errno == EPERM ? Instance::Kind::Unknown : Instance::Kind::Gone, {}};
    }
    std::string environment;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Saved first because close may change errno.
            const int error = errno;
            ::close(fd);
            return {error == EACCES || error == EPERM ? Instance::Kind::Unknown : Instance::Kind::Gone, {}};
        }
        if (n == 0) {
            break;
        }
        environment.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (environment.empty()) {
        return {Instance::Kind::Gone, {}};  // every program has some environment; this one has no memory
    }
    // The "=" keeps longer variable names with the same beginning from matching.
    const std::string prefix = std::string(kStateVariable) + "=";
    std::string value;
    for (std::size_t at = 0; at < environment.size();) {
        std::size_t end = environment.find('\0', at);
        if (end == std::string::npos) {
            end = environment.size();
        }
        if (environment.compare(at, prefix.size(), prefix) == 0) {
            value = environment.substr(at + prefix.size(), end - at - prefix.size());
        }
        at = end + 1;
    }
    std::error_code ec;
    // A relative folder is resolved against that process's own working directory, not ours.
    return {Instance::Kind::Known, stateKey(value, fs::read_symlink(proc / "cwd", ec))};
}

bool describe(const fs::path& proc, DWORD pid, PROCESSENTRY32& e) {
    std::ifstream stat(proc / "stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return false;
    }
    // The name stands in parentheses and may itself contain them, so the last ")" ends it: "12 (a)
    // b) S 1" gives the name "a) b", state S and parent 1.
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= text.size()) {
        return false;
    }
    if (text[close + 2] == 'Z') {
        return false;  // ended, not yet reaped
    }
    std::string name = text.substr(open + 1, close - open - 1);
    std::error_code ec;
    // The name in stat is cut to 15 characters by the kernel. The exe link gives the full file
    // name; where it can't be read, the short one stays.
    auto exe = fs::read_symlink(proc / "exe", ec);
    if (!ec) {
        name = exe.filename().string();
        // Linux adds this to the link when the program's file was removed while running.
        const std::string deleted = " (deleted)";
        if (name.size() > deleted.size() && name.ends_with(deleted)) {
            name.resize(name.size() - deleted.size());
        }
    }
    char state = 0;
    long parent = 0, threads = 0;
    std::sscanf(text.c_str() + close + 2, "%c %ld", &state, &parent);
    std::ifstream status(proc / "status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            threads = std::strtol(line.c_str() + 8, nullptr, 10);
        }
    }
    std::memset(&e, 0, sizeof e);
    e.dwSize = sizeof e;
    e.th32ProcessID = pid;
    e.cntThreads = static_cast<DWORD>(threads);
    e.th32ParentProcessID = static_cast<DWORD>(parent);
    e.pcPriClassBase = 8;
    // The copy stops one byte short, so the zeroed last byte still ends a long name.
    std::strncpy(e.szExeFile, name.c_str(), MAX_PATH - 1);
    return true;
}

BOOL step(HANDLE snapshot, LPPROCESSENTRY32 entry, bool first) {
    auto s = lookupHandleAs<Snapshot>(snapshot);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The caller must set dwSize before each walk, or the entry is refused.
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    std::lock_guard lock(s->lock);
    if (first) {
        s->next = 0;
    }
    // The position stays at the end, so further Next calls fail alike until First rewinds.
    if (s->next >= s->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *entry = s->entries[s->next++];
    return TRUE;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    if ((flags & TH32CS_SNAPPROCESS) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto s = std::make_shared<Snapshot>();
    const fs::path ownState = ownStateKey();
    const auto self = static_cast<DWORD>(::getpid());
    std::error_code ec;
    for (const auto& d : fs::directory_iterator("/proc", ec)) {
        const std::string n = d.path().filename().string();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto pid = static_cast<DWORD>(std::stoul(n));
        // This process skips the ownership test, as it belongs to its own instance.
        if (pid != self) {
            const Instance instance = instanceOf(d.path());
            // A process of Unknown ownership is kept, so another user's processes may be listed
            // whatever their state folder.
            if (instance.kind == Instance::Kind::Gone ||
                (instance.kind == Instance::Kind::Known && instance.state != ownState)) {
                continue;  // ending, or a process of another instance of the platform
            }
        }
        PROCESSENTRY32 e;
        // A process that ended since the folder was read fails here and is left out.
        if (describe(d.path(), pid, e)) {
            s->entries.push_back(e);
        }
    }
    return insertHandle(s);
}

BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry) {
    return step(snapshot, entry, true);
}
BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry) {
    return step(snapshot, entry, false);
}

}  // namespace vorn::win
