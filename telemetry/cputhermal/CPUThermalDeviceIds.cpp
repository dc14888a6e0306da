/*
 * Looks up the PCI device identifiers of the graphics device (device 2) and the host bridge
 * (device 0). Both entry points check the pointer, then `Algo`, and share one configuration read,
 * whose failure status is passed on with the output left unwritten.
 */
#include "telemetry/cputhermal/CPUThermalDeviceIds.h"

#include <cstring>
#include <vector>

#include "sdk/plexa/Plexa.h"
#include "telemetry/common/TelemetryStatus.h"

namespace {

// The 16-bit device identifier at configuration offset 2 of bus 0, `device`, function 0, read as
// 4 bytes.
std::uint32_t readDeviceId(std::uint32_t device, std::uint32_t* id) {
    // A 4-byte size followed by room for the 4 data bytes.
    std::vector<std::uint8_t> bytes(sizeof(std::uint32_t) + 4, 0);
    const std::uint32_t size = 4;
    std::memcpy(bytes.data(), &size, sizeof size);
    auto* buffer = reinterpret_cast<SizedBuffer*>(bytes.data());
    // Device 2 gives 0x200; bus and function stay 0.
    const std::uint32_t bdf = (device & 0x1Fu) << 8;
    const std::uint32_t status = PCIRead(bdf, 2, buffer);
    if (status != telemetry::kSuccess) return status;
    std::uint32_t value = 0;
    // Bytes 2 to 5 were read, so the upper half belongs to the next register and is masked off.
    std::memcpy(&value, SizedBufferData(buffer), sizeof value);
    *id = value & 0xFFFFu;
    return telemetry::kSuccess;
}

}  // namespace

std::uint32_t GetGraphicsDeviceID(std::int32_t Algo, std::uint32_t* id) {
    if (id == nullptr) return telemetry::kNullPointer;
    if (Algo != 0 && Algo != 1) return telemetry::kFailure;
    return readDeviceId(2, id);
}

std::uint32_t GetHostDeviceID(std::int32_t Algo, std::uint32_t* id) {
    if (id == nullptr) return telemetry::kNullPointer;
    if (Algo != 0 && Algo != 1) return telemetry::kFailure;
    return readDeviceId(0, id);
}
