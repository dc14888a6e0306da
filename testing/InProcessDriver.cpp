// The driver's dispatch in process, standing in for the device.
#include "testing/InProcessDriver.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "driver/DriverEntry.h"
#include "platform/deviceio/DeviceIo.h"
#include "platform/kernel/DriverHost.h"
#include "platform/win/WinTypes.h"
#include "sdk/plexa/PlexaDevice.h"

namespace vorn::test {

// Takes the device's place for as long as it lives, turning each control call into a kernel
// request and the result back into the device's terms. The members are built in declaration order,
// so the machine and the dispatch are ready before exchangeDevice lets requests in, and the
// destructor puts the former device back before they go. Hosts that overlap must end in reverse
// order.
struct InProcessDriver::Host final : plexa::DeviceIo {
    Host(const platform::MachineProfile& profile, std::shared_ptr<platform::MachineClock> clock)
        : machine(std::make_shared<platform::Machine>(profile, std::move(clock))),
          host(machine, DriverEntry),
          previous(plexa::exchangeDevice(this)) {}
    ~Host() override { plexa::exchangeDevice(previous); }

    bool control(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                 std::uint32_t outLength, std::uint32_t* bytesReturned) override {
        kernel::IoRequest request;
        request.code = code;
        if (in != nullptr) {
            request.input.assign(static_cast<const std::uint8_t*>(in),
                                 static_cast<const std::uint8_t*>(in) + inLength);
        }
        request.outputLength = outLength;
        request.callerCpu = platform::deviceio::deviceIoCurrentCpu(machine->logicalCpuCount());
        request.processId = static_cast<std::uint32_t>(::getpid());
        const kernel::IoResult result = host.dispatch(request);
        const auto returned = static_cast<std::uint32_t>(result.output.size());
        // Copies no more than the caller's buffer holds. With 16 bytes returned and room for 8, 8
        // are copied while bytesReturned still says 16.
        if (out != nullptr && returned > 0) {
            std::memcpy(out, result.output.data(), std::min(returned, outLength));
        }
        if (bytesReturned != nullptr) {
            *bytesReturned = returned;
        }
        // Negative statuses are failures, reported through the last error as a Win32 code. Output
        // and count have been delivered by then.
        if (result.status < 0) {
            win::SetLastError(platform::deviceio::win32ErrorFromStatus(result.status));
            return false;
        }
        return true;
    }

    std::shared_ptr<platform::Machine> machine;
    kernel::DriverHost host;
    // Not owned, only kept to be put back.
    plexa::DeviceIo* previous;
};

InProcessDriver::InProcessDriver(const platform::MachineProfile& profile,
                                 std::shared_ptr<platform::MachineClock> clock)
    : host_(std::make_unique<Host>(profile, std::move(clock))) {}

// Defined here because unique_ptr needs the complete Host to delete it.
InProcessDriver::~InProcessDriver() = default;

platform::Machine& InProcessDriver::machine() {
    return *host_->machine;
}

}  // namespace vorn::test
