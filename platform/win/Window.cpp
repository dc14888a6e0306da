/*
 * Keeps each window as a small JSON record in a folder under the platform's state directory, where
 * other processes can find and change it. A handle combines the owner's process id with a serial
 * number, and the same two numbers name the file. The functions create a Records object, which
 * holds an exclusive lock across processes until it goes out of scope, then read the record and
 * rewrite or remove it. Records whose process has gone are deleted when they are next read.
 */
#include "platform/win/Window.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "platform/machine/PlatformState.h"

namespace vorn::win {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The low 16 bits of a handle are the serial and the bits above are the process id: process 1234
// with serial 5 gives 80871429 and the file "1234.5".
constexpr std::uintptr_t kSerialBits = 16;
constexpr std::uintptr_t kSerialMask = (std::uintptr_t{1} << kSerialBits) - 1;

// Starts at 1; atomic because the serial is shared by the threads of the process.
std::atomic<std::uintptr_t> nextSerial{1};

// The start time of a running process (clock ticks since boot); none for a process that is gone
// or has ended and waits to be reaped.
std::optional<std::string> processStart(DWORD pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The program name before this parenthesis may itself contain spaces and parentheses, so
    // fields are counted from the last one.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Field 3 is the state, field 22 the start time.
    if (!(fields >> field) || field == "Z" || field == "X") return std::nullopt;
    // The state was field 3, so after reads 4 to 22 `field` holds the start time.
    for (int i = 4; i <= 22; ++i) {
        if (!(fields >> field)) return std::nullopt;
    }
    return field;
}

// The folder of the window records and one lock over their changes, across processes.
class Records {
  public:
    // A failure at any step leaves lock_ at -1, which callers see through ok() or as a failed
    // read(). A folder that already exists is no failure.
    Records() {
        try {
            folder_ = platform::stateDirectory() / "windows";
        } catch (const std::exception&) {
            return;
        }
        if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return;
        lock_ = ::open((folder_ / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Waits until other holders let go. The lock belongs to this open of the file, so a second
        // Records in the same thread would wait for the first for ever; a function holding one
        // must not call another that makes its own.
        if (lock_ >= 0 && ::flock(lock_, LOCK_EX) != 0) {
            ::close(lock_);
            lock_ = -1;
        }
    }
    ~Records() {
        if (lock_ >= 0) ::close(lock_);  // releases the lock
    }
    // A copy would close the same descriptor a second time.
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;

    bool ok() const { return lock_ >= 0; }
    const fs::path& folder() const { return folder_; }

    static fs::path name(HWND window) {
        const auto value = reinterpret_cast<std::uintptr_t>(window);
        return std::to_string(value >> kSerialBits) + "." + std::to_string(value & kSerialMask);
    }
    static DWORD owner(HWND window) {
        return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(window) >> kSerialBits);
    }

    // The record of a window whose process still runs; a record left by a process that has gone
    // is removed.
    std::optional<json> read(HWND window) const {
        if (!ok() || window == nullptr || window == HWND_TOPMOST || window == HWND_NOTOPMOST)
            return std::nullopt;
        const fs::path file = folder_ / name(window);
        std::ifstream in(file);
        if (!in) return std::nullopt;
        // Parsing without exceptions: broken text gives a discarded value, which is handled below
        // like a stale record.
        json record = json::parse(in, nullptr, false);
        const auto start = processStart(owner(window));
        // Process ids are reused, so the start time must match too; otherwise a new process would
        // inherit the windows of an old one with the same id.
        if (record.is_discarded() || !record.is_object() || !start || record.value("start", "") != *start) {
            std::error_code ignored;
            fs::remove(file, ignored);
            return std::nullopt;
        }
        return record;
    }

    bool write(HWND window, const json& record) const {
        const fs::path file = folder_ / name(window);
        // Written under another name and renamed into place, so a failed write leaves the previous
        // record intact. The leading dot makes FindWindowA pass over it.
        const fs::path partial = folder_ / ("." + name(window).string() + ".new");
        {
            std::ofstream out(partial, std::ios::trunc);
            out << record.dump();
            // Flushed and checked before the rename, so that a full disk is noticed while the old
            // record still stands. The end of the block closes the file.
            if (!out.flush()) return false;
        }
        std::error_code ec;
        fs::rename(partial, file, ec);
        return !ec;
    }

  private:
    fs::path folder_;
    int lock_ = -1;
};

// Returns false so that callers can set the error and return in one step; it converts to FALSE or
// to a LONG of 0.
bool invalid() {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

}  // namespace

// Position, size, parent and the remaining unnamed arguments are ignored; the record holds just
// the start time, class, title, visibility and topmost state.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int /*x*/, int /*y*/,
                     int /*width*/, int /*height*/, HWND /*parent*/, HANDLE /*menu*/, HANDLE /*instance*/,
                     LPVOID /*param*/) {
    const auto pid = static_cast<DWORD>(::getpid());
    const auto start = processStart(pid);
    Records records;
    if (!records.ok() || !start) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::uintptr_t serial = nextSerial++ & kSerialMask;
    const auto window = reinterpret_cast<HWND>((std::uintptr_t{pid} << kSerialBits) | serial);
    // Null names are stored as empty texts. Of the style words only the visible and topmost bits
    // are kept, so other bits passed in cannot be read back.
    const json record = {{"start", *start},
                         {"class", className != nullptr ? className : ""},
                         {"title", windowName != nullptr ? windowName : ""},
                         {"style", style & WS_VISIBLE},
                         {"exStyle", exStyle & WS_EX_TOPMOST}};
    if (!records.write(window, record)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return window;
}

BOOL DestroyWindow(HWND window) {
    Records records;
    if (!records.read(window)) return invalid();
    // Other processes may change a window but not destroy it.
    if (Records::owner(window) != static_cast<DWORD>(::getpid())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::error_code ec;
    fs::remove(records.folder() / Records::name(window), ec);
    return TRUE;
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
    // Cleared first, so that a null result with error 0 can mean that no window matched.
    SetLastError(0);
    Records records;
    if (!records.ok()) return nullptr;
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(records.folder(), ec)) {
        const std::string name = file.path().filename().string();
        const auto dot = name.find('.');
        // Passes over ".lock" and unfinished records, which start with a dot, and names without
        // one.
        if (dot == 0 || dot == std::string::npos) continue;
        std::uintptr_t pid = 0, serial = 0;
        try {
            pid = std::stoul(name.substr(0, dot));
            serial = std::stoul(name.substr(dot + 1));
        } catch (const std::exception&) {
            continue;
        }
        const auto window = reinterpret_cast<HWND>((pid << kSerialBits) | (serial & kSerialMask));
        // Goes through read() so that windows of ended processes are dropped, not found.
        const auto record = records.read(window);
        if (!record) continue;
        // A null class or title matches any window. With several matches the first in directory
        // order wins, and that order is unspecified.
        if (className != nullptr && record->value("class", "") != className) continue;
        if (windowName != nullptr && record->value("title", "") != windowName) continue;
        return window;
    }
    return nullptr;
}

BOOL ShowWindow(HWND window, int command) {
    Records records;
    auto record = records.read(window);
    if (!record) return invalid();
    // The result tells whether the window was visible before, not whether the call succeeded.
    const bool wasVisible = record->value("style", DWORD{0}) != 0;
    (*record)["style"] = command == SW_HIDE ? 0 : WS_VISIBLE;
    records.write(window, *record);
    return wasVisible ? TRUE : FALSE;
}

BOOL SetWindowPos(HWND window, HWND insertAfter, int /*x*/, int /*y*/, int /*cx*/, int /*cy*/, UINT flags) {
    Records records;
    auto record = records.read(window);
    if (!record) return invalid();
    // Other values of insertAfter leave the topmost state alone. Hiding is applied after showing,
    // so it wins when both flags are given.
    if (insertAfter == HWND_TOPMOST) (*record)["exStyle"] = WS_EX_TOPMOST;
    if (insertAfter == HWND_NOTOPMOST) (*record)["exStyle"] = 0;
    if ((flags & SWP_SHOWWINDOW) != 0) (*record)["style"] = WS_VISIBLE;
    if ((flags & SWP_HIDEWINDOW) != 0) (*record)["style"] = 0;
    return records.write(window, *record) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND window) {
    // Makes no Records of its own, since GetWindowLongA takes the lock. An invalid window reads as
    // 0 and so counts as not visible.
    return GetWindowLongA(window, GWL_STYLE) & static_cast<LONG>(WS_VISIBLE) ? TRUE : FALSE;
}

LONG GetWindowLongA(HWND window, int index) {
    Records records;
    const auto record = records.read(window);
    // 0 is also a valid style, and success does not reset the last error, so a caller has to clear
    // it beforehand to tell the two apart.
    if (!record) return invalid();
    if (index == GWL_STYLE) return static_cast<LONG>(record->value("style", DWORD{0}));
    if (index == GWL_EXSTYLE) return static_cast<LONG>(record->value("exStyle", DWORD{0}));
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    Records records;
    // The process id also serves as the thread id returned. Both are 0 for an unknown window, and
    // the last error is not set here.
    const DWORD pid = records.read(window) ? Records::owner(window) : 0;
    if (processId != nullptr) *processId = pid;
    return pid;
}

}  // namespace vorn::win
