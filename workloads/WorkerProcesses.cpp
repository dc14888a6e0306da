#include "workloads/WorkerProcesses.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vorn {
namespace {

namespace fs = std::filesystem;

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

void endWorkers(std::vector<WorkerProcess>& workers) {
    for (WorkerProcess& worker : workers) worker.terminate();
    workers.clear();
}

}  // namespace vorn
