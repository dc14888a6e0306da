// The driver's PCI library: configuration space through the legacy ports 0xCF8/0xCFC and through
// the HAL's bus-data routines, device presence and base-address registers.
#pragma once

#include <cstdint>

#include "driver/DriverLog.h"
#include "driver/DriverPlatform.h"
#include "driver/PlexaIoctl.h"

namespace plexa::drv {

// Holds references to the platform and the log, so both must outlive it. The plain and HyperV
// method pairs take the same arguments and differ in the route to the hardware.
class PciLib {
 public:
  static constexpr std::uint16_t kConfigAddressPort = 0xCF8;
  static constexpr std::uint16_t kConfigDataPort = 0xCFC;

  PciLib(DriverPlatform& platform, DriverLog& log) : platform_(platform), log_(log) {}

  NtStatus PciLibInitialize(std::uint32_t activeCount);
  void release();
  // Stays 0 until PciLibInitialize has run.
  std::uint32_t version() const { return version_; }
  // Null until PciLibInitialize has opened the package; PlexaDriver::start passes it on to its
  // support library, so that call has to come afterwards.
  LogPackage* logHandle() const { return log_handle_; }

  NtStatus ReadPCIConfig(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                         std::uint32_t size, std::uint32_t* value);
  NtStatus WritePCIConfig(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                          std::uint32_t size, const std::uint32_t* value);
  NtStatus ReadPCIConfigHyperV(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                               std::uint32_t size, std::uint32_t* value);
  NtStatus WritePCIConfigHyperV(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                std::uint32_t offset, std::uint32_t size, const std::uint32_t* value);
  NtStatus IsPCIDevicePresent(std::uint32_t bus, std::uint32_t device, std::uint32_t function);
  NtStatus GetPCIBarAddress(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                            std::uint32_t registerOffset, std::uint32_t length, std::uint64_t* out);

  // Builds the address-port word: enable bit 31, then bus, device, function and dword offset, each
  // masked to its field. Bus 1, device 2, function 3, offset 0x10 gives 0x80011310.
  static constexpr std::uint32_t configAddress(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                               std::uint32_t offset) {
    return 0x80000000u | (bus & 0xFF) << 16 | (device & 0x1F) << 11 | (function & 7) << 8 | (offset & 0xFC);
  }
  // Packs the slot as the HAL expects it, device in the low five bits and function above: device
  // 2, function 3 gives 0x62.
  static constexpr std::uint32_t halSlot(std::uint32_t device, std::uint32_t function) {
    return (device & 0x1F) | (function & 7) << 5;
  }

 private:
  DriverPlatform& platform_;
  DriverLog& log_;
  LogPackage* log_handle_ = nullptr;
  std::uint32_t activeCount_ = 0;
  std::uint32_t version_ = 0;
};

// Bus, device and function of a PCI address word (the segment bits are not used).
struct Bdf {
  std::uint32_t bus, device, function;
};
// The bus is in the lowest byte here, unlike in configAddress: 0x6201 splits into bus 1, device 2,
// function 3.
constexpr Bdf splitBdf(std::uint32_t bdf) { return {bdf & 0xFF, (bdf >> 8) & 0x1F, (bdf >> 13) & 7}; }

}  // namespace plexa::drv
