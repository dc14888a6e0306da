#pragma once
// A process the kernel holds: frozen by the cgroup freezer (version 1), it takes a kill only once
// it is thawed, as a process in an uninterruptible wait does. Where this machine has no freezer
// hierarchy that this process may write, nothing is frozen and frozen() is false.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace vorn::test {

class FrozenProcess {
  public:
    explicit FrozenProcess(int pid) {
        static std::atomic<int> made{0};
        const std::filesystem::path root = kRoot;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(root / "cgroup.procs", ec)) return;
        group_ = root / ("vorn-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
        if (!std::filesystem::create_directory(group_, ec) || !write(group_ / "cgroup.procs", pid) ||
            !write(group_ / "freezer.state", "FROZEN")) {
            release();
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (state() == "FROZEN") {
                frozen_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        release();
    }
    ~FrozenProcess() { release(); }
    FrozenProcess(const FrozenProcess&) = delete;
    FrozenProcess& operator=(const FrozenProcess&) = delete;

    bool frozen() const { return frozen_; }
    // Lets the process run again: a kill sent meanwhile ends it now.
    void thaw() {
        if (!group_.empty()) write(group_ / "freezer.state", "THAWED");
        frozen_ = false;
    }

  private:
    static constexpr const char* kRoot = "/sys/fs/cgroup/freezer";

    template <class Value>
    static bool write(const std::filesystem::path& file, const Value& value) {
        std::ofstream out(file);
        out << value;
        out.flush();
        return static_cast<bool>(out);
    }
    std::string state() const {
        std::ifstream in(group_ / "freezer.state");
        std::string text;
        in >> text;
        return text;
    }
    // Thaws, gives back to the root group whatever the group still holds, and removes it.
    void release() {
        if (group_.empty()) return;
        thaw();
        std::ifstream in(group_ / "cgroup.procs");
        for (int pid; in >> pid;) write(std::filesystem::path(kRoot) / "cgroup.procs", pid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::rmdir(group_.c_str()) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        group_.clear();
    }

    std::filesystem::path group_;
    bool frozen_ = false;
};

}  // namespace vorn::test
