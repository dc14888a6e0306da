// The driver's processor library: binds the request thread to a logical processor and executes
// the privileged processor instructions there.
#pragma once

#include <cstdint>

#include "driver/DriverLog.h"
#include "driver/DriverPlatform.h"
#include "driver/PlexaIoctl.h"

namespace plexa::drv {

class IoLib;

// Binds the calling thread to one logical processor for the lifetime of the object (nothing for
// CPU_ANY), and restores the previous affinity on every path out, faults included.
class CpuBinding {
 public:
  CpuBinding(DriverPlatform& platform, std::uint32_t cpu, std::uint32_t activeCount);
  ~CpuBinding();
  CpuBinding(const CpuBinding&) = delete;
  CpuBinding& operator=(const CpuBinding&) = delete;
  NtStatus status() const { return status_; }

 private:
  DriverPlatform& platform_;
  AffinityToken previous_{};
  bool bound_ = false;
  NtStatus status_ = kStatusSuccess;
};

class CpuLib {
 public:
  // HLT and MWAIT would park the single request queue until an interrupt; they are bounded.
  static constexpr std::uint32_t kMaxParkUs = 10'000;
  static constexpr std::uint32_t kNonTurboStallUs = 750;

  CpuLib(DriverPlatform& platform, DriverLog& log) : platform_(platform), log_(log) {}

  NtStatus CPULibInitialize(std::uint32_t activeCount);
  void release();
  std::uint32_t version() const { return version_; }
  std::uint32_t activeCount() const { return activeCount_; }
  LogPackage* logHandle() const { return log_handle_; }
  // Mask of the ACPI power-management timer: 24 bits unless the FADT says the timer has 32.
  std::uint32_t pmTimerMask() const { return pmTimerMask_; }

  NtStatus GetCPUIDInfo(const CpuidRequest* in, CpuidRequest* out);
  NtStatus ReadMSROnCPU(MSRRecord* record);
  NtStatus WriteMSROnCPU(const MSRRecord* record);
  NtStatus ReadMSRReg(MSRRecord* record);
  NtStatus WriteMSRReg(const MSRRecord* record);
  NtStatus HaltTheCPU(std::uint32_t cpu);
  NtStatus InvalidateTheCaches(std::uint32_t cpu);
  NtStatus InvalidateTheTLB(std::uint32_t cpu, std::uint64_t address);
  NtStatus InvalidateTheWriteBack(std::uint32_t cpu);
  NtStatus ReadControlReg(std::uint32_t cpu, std::uint32_t reg, std::uint64_t* value);
  NtStatus WriteControlReg(std::uint32_t cpu, std::uint32_t reg, std::uint64_t value);
  NtStatus ReadDebugReg(std::uint32_t cpu, std::uint32_t reg, std::uint64_t* value);
  NtStatus ReadGDT(std::uint32_t cpu, std::uint8_t* area);
  NtStatus ReadLDT(std::uint32_t cpu, std::uint8_t* area);
  NtStatus ReadMSW(std::uint32_t cpu, std::uint32_t* value);
  NtStatus ReadAR(std::uint32_t cpu, std::uint8_t* area);
  NtStatus SetMonitorAddress(std::uint64_t address, std::uint32_t extensions, std::uint32_t hints);
  NtStatus DoMonitorWait(std::uint32_t hints, std::uint32_t extensions);
  NtStatus DrvCalcFreqNonTurbo(NonTurboRequest* record, IoLib& io);

 private:
  // CPU_ANY is refused, then the range: for the operations that need a named processor.
  NtStatus namedCpu(std::uint32_t cpu) const;

  DriverPlatform& platform_;
  DriverLog& log_;
  LogPackage* log_handle_ = nullptr;
  std::uint32_t activeCount_ = 0;
  std::uint32_t version_ = 0;
  std::uint32_t pmTimerMask_ = 0x00FFFFFF;
};

}  // namespace plexa::drv
