// Device registers and physical memory, mapped for the duration of one access.
#pragma once

#include <cstdint>

#include "driver/DriverLog.h"
#include "driver/DriverPlatform.h"
#include "driver/PlexaIoctl.h"

namespace plexa::drv {

class WinSupport {
 public:
  // Logs through the PCI library's package; the active count bounds the physical-memory binding.
  WinSupport(DriverPlatform& platform, DriverLog& log) : platform_(platform), log_(log) {}
  void attach(LogPackage* pciLog, std::uint32_t activeCount) {
    log_handle_ = pciLog;
    activeCount_ = activeCount;
  }

  // Register accesses: dwords, then a byte tail (read) or at most one word and one byte (write).
  NtStatus ReadMMIO(std::uint32_t cpu, const std::uint64_t* address, std::uint8_t* destination, std::uint32_t size);
  NtStatus WriteMMIO(std::uint32_t cpu, const std::uint64_t* address, const std::uint8_t* source, std::uint32_t size);
  // Plain memory copies on a chosen processor.
  NtStatus ReadMemory(std::uint32_t cpu, const std::uint64_t* address, std::uint8_t* destination, std::uint32_t size);
  NtStatus WriteMemory(std::uint32_t cpu, const std::uint64_t* address, const std::uint8_t* source,
                       std::uint32_t size);

 private:
  DriverPlatform& platform_;
  DriverLog& log_;
  LogPackage* log_handle_ = nullptr;
  std::uint32_t activeCount_ = 0;
};

}  // namespace plexa::drv
