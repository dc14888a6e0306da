/*
 * Lets a test run the driver host inside its own process while still talking to it through the
 * real device socket. ServedHost builds a machine on a private state folder, serves it from a
 * thread and hands out device handles. The MSR helpers take such a handle, or one to a host in
 * another process, and pack requests into the test driver's record.
 */
#pragma once
// Shared pieces of the transport tests: a private state folder and a host served in a thread.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/deviceio/DeviceIo.h"
#include "platform/deviceio/DeviceIoProtocol.h"
#include "platform/kernel/DriverHost.h"
#include "platform/kernel/tests/TestDriver.h"
#include "testing/TempFolder.h"

namespace vorn::kernel::testsupport {

// A temporary platform state folder for this test process (QUORL_STATE_DIR).
using StateFolder = vorn::test::StateFolder;

// Replaces just the "load" entry of the named profile's JSON and parses the document again, so the
// other settings stay as loaded.
inline platform::MachineProfile profileWithLoad(const nlohmann::json& load,
                                                const std::string& name = "pellor-s") {
    auto doc = platform::MachineProfile::load(name).raw();
    doc["load"] = load;
    return platform::MachineProfile::fromJson(doc, name);
}

// A driver host for the test driver, serving its device socket from a thread.
class ServedHost {
  public:
    // Returns once the socket file exists, or after 500 x 2 ms, about 1 s, so that a test can open
    // the device straight away.
    explicit ServedHost(const platform::MachineProfile& profile)
        : machine_(
              std::make_shared<platform::Machine>(profile, platform::MachineClock::shared(state_.path()))),
          host_(machine_, testdriver::DriverEntry),
          socket_(platform::deviceio::deviceSocketPath(host_.deviceName())) {
        thread_ = std::thread([this] { host_.serve(socket_); });
        for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // stop() has to come first: it ends serve(), without which join() would wait forever.
    ~ServedHost() {
        host_.stop();
        thread_.join();
    }
    DriverHost& host() { return host_; }
    platform::Machine& machine() { return *machine_; }
    const std::filesystem::path& socket() const { return socket_; }
    const std::filesystem::path& state() const { return state_.path(); }

    std::shared_ptr<platform::deviceio::DeviceFile> open(
        std::uint32_t access = platform::deviceio::kGenericRead | platform::deviceio::kGenericWrite) {
        std::uint32_t error = 0;
        return platform::deviceio::openDevice("\\\\.\\PlexaTest", access, error);
    }

  private:
    // Declaration order matters: the machine's clock needs the folder's path, the host needs the
    // machine, and the socket path needs the host's device name.
    StateFolder state_;
    std::shared_ptr<platform::Machine> machine_;
    DriverHost host_;
    std::filesystem::path socket_;
    std::thread thread_;
};

// One MSR read through a device handle; throws when the request fails.
inline std::uint64_t readMsr(platform::deviceio::DeviceFile& f, std::uint32_t cpu, std::uint32_t index) {
    testdriver::MsrRecord r{cpu, 0, index, 0, 0};
    std::uint32_t returned = 0, error = 0;
    if (!f.control(testdriver::kReadMsr, &r, sizeof r, &r, sizeof r, &returned, error)) {
        throw std::runtime_error("MSR read failed: " + std::to_string(error));
    }
    // Widening before the shift keeps the high half; shifting a 32-bit value by 32 is undefined.
    return (std::uint64_t{r.high} << 32) | r.low;
}

// Reports failure through the return value and error, where readMsr throws. The value travels as
// two halves: 0xABCDEF goes out as high 0, low 0xABCDEF.
inline bool writeMsr(platform::deviceio::DeviceFile& f, std::uint32_t cpu, std::uint32_t index,
                     std::uint64_t value, std::uint32_t& error) {
    testdriver::MsrRecord r{cpu, 0, index, static_cast<std::uint32_t>(value >> 32),
                            static_cast<std::uint32_t>(value)};
    std::uint32_t returned = 0;
    return f.control(testdriver::kWriteMsr, &r, sizeof r, &r, sizeof r, &returned, error);
}

}  // namespace vorn::kernel::testsupport
