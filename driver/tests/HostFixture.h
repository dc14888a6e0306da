// A Plexadrv host process of the test's own: a temporary platform state folder, a machine
// profile, the executable started and its device opened through DeviceIoControl.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "driver/tests/RequestHelpers.h"
#include "platform/deviceio/DeviceIo.h"
#include "platform/machine/MachineProfile.h"
#include "platform/win/ServiceManager.h"
#include "testing/DriverHost.h"
#include "testing/TempFolder.h"

extern char** environ;

namespace plexa::drv::test {

namespace dio = vorn::platform::deviceio;

// The host installed as the SDK installs it: the kernel-driver service "Plexadrv" whose binary is
// Plexadrv, on "pellor-s", in a state folder of its own. The end of the object stops and deletes
// the service and removes the folder, whatever the test did. Installing needs root.
class HostService {
  public:
    HostService() {
        using namespace vorn::win;
        ::setenv("QUORL_MACHINE_PROFILE", "pellor-s", 1);
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (manager_ == nullptr) return;
        const std::string binary = std::string(VORN_BIN_DIR) + "/Plexadrv.sys";
        service_ = CreateServiceA(manager_, "Plexadrv", "Plexadrv", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
    }
    ~HostService() {
        using namespace vorn::win;
        if (service_ != nullptr) {
            SERVICE_STATUS st{};
            ControlService(service_, SERVICE_CONTROL_STOP, &st);
            DeleteService(service_);
            CloseServiceHandle(service_);
        }
        if (manager_ != nullptr) CloseServiceHandle(manager_);
        std::error_code ec;
        std::filesystem::remove_all(state_.path(), ec);
    }
    HostService(const HostService&) = delete;
    HostService& operator=(const HostService&) = delete;

    bool installed() const { return manager_ != nullptr && service_ != nullptr; }
    vorn::win::SC_HANDLE service() const { return service_; }

  private:
    vorn::test::StateFolder state_;
    vorn::win::SC_HANDLE manager_ = nullptr;
    vorn::win::SC_HANDLE service_ = nullptr;
};

// The descriptors a process holds (its entries in /proc).
inline std::size_t descriptorsOf(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

class HostProcess {
  public:
    // profile: a name or a path. Every host gets its own state folder.
    // descriptors: the host's descriptor limit (soft, hard), when not this process's.
    explicit HostProcess(const std::string& profile, const nlohmann::json& changes = nullptr,
                         std::optional<std::pair<rlim_t, rlim_t>> descriptors = std::nullopt) {
        std::string profileArg = profile;
        if (!changes.is_null()) {
            profileArg = vorn::test::writeProfile(state(), profile + "-test",
                                                  vorn::test::profileDocument(profile, changes))
                             .string();
        }
        ::setenv("QUORL_MACHINE_PROFILE", profileArg.c_str(), 1);
        const std::string exe = std::string(VORN_BIN_DIR) + "/Plexadrv";
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        if (descriptors) {
            // Only what is safe between fork and exec: the limit, then the host.
            const rlimit limit{descriptors->first, descriptors->second};
            pid_ = ::fork();
            if (pid_ == 0) {
                if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) ::execve(exe.c_str(), argv, environ);
                ::_exit(127);
            }
            if (pid_ < 0) throw std::runtime_error("cannot start " + exe);
        } else if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) {
            throw std::runtime_error("cannot start " + exe);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!device_ && std::chrono::steady_clock::now() < deadline) {
            device_ = open(dio::kGenericRead | dio::kGenericWrite);
            if (!device_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!device_) {
            stop();
            throw std::runtime_error("the host did not serve \\\\.\\Plexadrv");
        }
    }
    ~HostProcess() {
        device_.reset();
        stop();
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    std::shared_ptr<dio::DeviceFile> open(std::uint32_t access) {
        std::uint32_t err = 0;
        return dio::openDevice("\\\\.\\Plexadrv", access, err);
    }
    dio::DeviceFile& device() { return *device_; }
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    const std::filesystem::path& state() const { return state_.path(); }

    static Reply sendOn(dio::DeviceFile& dev, std::uint32_t code, const std::vector<std::uint8_t>& in,
                        std::uint32_t outLength) {
        std::vector<std::uint8_t> out(outLength);
        std::uint32_t returned = 0, error = 0;
        dev.control(code, in.empty() ? nullptr : in.data(), static_cast<std::uint32_t>(in.size()),
                    out.empty() ? nullptr : out.data(), outLength, &returned, error);
        Reply r;
        r.status = static_cast<NtStatus>(dev.lastStatus());
        r.information = returned;
        out.resize(std::min<std::size_t>(returned, out.size()));
        r.out = std::move(out);
        return r;
    }
    SendFn sender() {
        return [this](std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t out) {
            return sendOn(*device_, code, in, out);
        };
    }

  private:
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }
    vorn::test::StateFolder state_;
    pid_t pid_ = 0;
    std::shared_ptr<dio::DeviceFile> device_;
};

}  // namespace plexa::drv::test
