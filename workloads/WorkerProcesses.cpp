#include "workloads/WorkerProcesses.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/win/Handles.h"
#include "platform/win/Processes.h"
#include "platform/win/Window.h"

namespace vorn {
namespace {
namespace fs = std::filesystem;
}  // namespace

bool startWorker(const std::string& application, const std::string& commandLine, WorkerStartup startup,
                 void*& process, std::uint32_t& error) {
    std::string buffer = commandLine;
    win::STARTUPINFOA info{};
    info.cb = sizeof info;
    if (startup.hidden) {
        info.dwFlags |= win::STARTF_USESHOWWINDOW;
        info.wShowWindow = static_cast<win::WORD>(win::SW_HIDE);
    }
    // Explicit standard handles, none given: the worker's console output is discarded.
    if (startup.noStandardIo) info.dwFlags |= win::STARTF_USESTDHANDLES;
    win::PROCESS_INFORMATION created{};
    if (!win::CreateProcessA(application.c_str(), buffer.data(), nullptr, nullptr, win::FALSE,
                             win::CREATE_TIED_TO_CALLER, nullptr, nullptr, &info, &created)) {
        error = win::GetLastError();
        process = nullptr;
        return false;
    }
    if (created.hThread != nullptr) win::CloseHandle(created.hThread);
    error = 0;
    process = created.hProcess;
    return true;
}

namespace {
bool ownedSafely(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
}  // namespace

bool trustedWorkerProgram(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return true;
    return ownedSafely(file) && ownedSafely(file.parent_path());
}

fs::path installedProgram(const fs::path& folder, const std::string& program) {
    std::string name = program;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return folder / name;
}

void endWorkers(std::vector<void*>& processes) {
    for (void* process : processes) {
        if (process == nullptr) continue;
        win::TerminateProcess(process, 0);
        win::CloseHandle(process);
    }
    processes.clear();
}

}  // namespace vorn
