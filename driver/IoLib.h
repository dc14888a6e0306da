// The driver's I/O library: port reads and writes on a chosen processor and the software SMI.
#pragma once

#include <cstdint>

#include "driver/DriverLog.h"
#include "driver/DriverPlatform.h"
#include "driver/PlexaIoctl.h"

namespace plexa::drv {

class IoLib {
 public:
  IoLib(DriverPlatform& platform, DriverLog& log) : platform_(platform), log_(log) {}

  NtStatus IOLibInitialize(std::uint32_t activeCount);
  void release();
  std::uint32_t version() const { return version_; }

  NtStatus ReadIOPort(std::uint32_t cpu, std::uint32_t port, std::uint32_t size, std::uint32_t* value);
  NtStatus WriteIOPort(std::uint32_t cpu, std::uint32_t port, std::uint32_t size, std::uint32_t value);
  NtStatus GenerateSMI(mySMIStruct* smi);

 private:
  DriverPlatform& platform_;
  DriverLog& log_;
  LogPackage* log_handle_ = nullptr;
  std::uint32_t activeCount_ = 0;
  std::uint32_t version_ = 0;
};

}  // namespace plexa::drv
