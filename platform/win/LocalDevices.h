#pragma once
// Devices served inside this process rather than by a driver host: the simulated storage stack
// (disks, their interfaces, SCSI ports) registers here, and CreateFile/DeviceIoControl
// (DeviceIo.h) ask these providers before they look for a host's device socket.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace vorn::platform::deviceio {

// One open device. control() follows DeviceIoControl: true on success, otherwise false with the
// Windows error; returned receives the bytes written to output (at most outputLength). Called
// from any thread.
class LocalDevice {
  public:
    virtual ~LocalDevice() = default;
    virtual bool control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                         std::uint32_t outputLength, std::uint32_t& returned, std::uint32_t& win32Error) = 0;
};

// Answers whether the path is this provider's (claimed); when claimed, the device or null with the
// Windows error of the refused open.
struct LocalOpenResult {
    bool claimed = false;
    std::shared_ptr<LocalDevice> device;
    std::uint32_t win32Error = 0;
};
using LocalDeviceOpener = std::function<LocalOpenResult(std::string_view path, std::uint32_t desiredAccess)>;

// Adds (or replaces) the provider of that name.
void registerLocalDevices(std::string_view providerName, LocalDeviceOpener opener);
void unregisterLocalDevices(std::string_view providerName);

// Asks the providers in registration order; unclaimed when none knows the path.
LocalOpenResult openLocalDevice(std::string_view path, std::uint32_t desiredAccess);

}  // namespace vorn::platform::deviceio
