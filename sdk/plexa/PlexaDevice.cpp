#include "sdk/plexa/PlexaDevice.h"

#include <atomic>

#include "sdk/plexa/PlexaPoll.h"

namespace plexa {

namespace {

// A device put in place of the opened one; null while requests go to the opened device.
std::atomic<DeviceIo*> replacement{nullptr};

}  // namespace

bool deviceControl(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                   uint32_t* bytesReturned) {
    detail::pollSeeRequest(code, in, inLength);
    DeviceIo* device = replacement.load(std::memory_order_acquire);
    return (device != nullptr ? *device : openedDevice())
        .control(code, in, inLength, out, outLength, bytesReturned);
}

DeviceIo* exchangeDevice(DeviceIo* device) {
    return replacement.exchange(device, std::memory_order_acq_rel);
}

}  // namespace plexa
