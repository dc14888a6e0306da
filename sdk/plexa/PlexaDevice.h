// Where the driver requests of the OS layer go: the device "\\.\Plexadrv" that the service
// lifecycle opened, or a device a test puts in its place.
#pragma once

#include <cstdint>

namespace plexa {

class DeviceIo {
 public:
  virtual ~DeviceIo() = default;
  // One buffered request: inLength bytes of `in` go to the driver, up to outLength bytes of its
  // answer come back into `out`. False when the driver or the system refused the request; then
  // the reason is the calling thread's last error.
  virtual bool control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                       uint32_t* bytesReturned) = 0;
};

// Sends one request through the current device.
bool deviceControl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                   uint32_t* bytesReturned);

// Puts `device` in place of the opened device (nullptr gives the opened device back) and returns
// the one it replaced. The caller keeps `device` alive while it is in place.
DeviceIo* exchangeDevice(DeviceIo* device);

// The device over the handle that OSPlexaInitialize opened; it forwards to DeviceIoControl.
DeviceIo& openedDevice();

}  // namespace plexa
