#include "platform/win/Toolhelp.h"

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

class Snapshot : public HandleObject {
  public:
    std::vector<PROCESSENTRY32> entries;
    std::mutex lock;  // guards next
    std::size_t next = 0;
};

bool describe(const fs::path& proc, DWORD pid, PROCESSENTRY32& e) {
    std::ifstream stat(proc / "stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return false;
    }
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    std::string name = text.substr(open + 1, close - open - 1);
    std::error_code ec;
    auto exe = fs::read_symlink(proc / "exe", ec);
    if (!ec) {
        name = exe.filename().string();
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
    std::strncpy(e.szExeFile, name.c_str(), MAX_PATH - 1);
    return true;
}

BOOL step(HANDLE snapshot, LPPROCESSENTRY32 entry, bool first) {
    auto s = lookupHandleAs<Snapshot>(snapshot);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    std::lock_guard lock(s->lock);
    if (first) {
        s->next = 0;
    }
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
    std::error_code ec;
    for (const auto& d : fs::directory_iterator("/proc", ec)) {
        const std::string n = d.path().filename().string();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        PROCESSENTRY32 e;
        if (describe(d.path(), static_cast<DWORD>(std::stoul(n)), e)) {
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
