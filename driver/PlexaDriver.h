// The driver's frame: library start-up, the processor-vendor and SDEV gates, the I/O control
// dispatcher with its length checks and exception block, and unload.
#pragma once

#include <cstdint>

#include "driver/CounterClaims.h"
#include "driver/CpuLib.h"
#include "driver/DriverLog.h"
#include "driver/DriverPlatform.h"
#include "driver/IoLib.h"
#include "driver/KscFlash.h"
#include "driver/MemTargets.h"
#include "driver/PciLib.h"
#include "driver/PlexaIoctl.h"
#include "driver/WinSupport.h"

namespace plexa::drv {

// One buffered I/O control request: input and output share one system buffer of
// max(inLength, outLength) bytes; grantedAccess holds the handle's FILE_READ/WRITE_ACCESS bits.
struct IoRequest {
    std::uint32_t code = 0;
    std::uint8_t* buffer = nullptr;
    std::uint32_t inLength = 0;
    std::uint32_t outLength = 0;
    std::uint32_t grantedAccess = kFileReadAccess | kFileWriteAccess;
    std::uint64_t client = 0;  // the open handle (file object) the request came through
};

struct IoCompletion {
    NtStatus status = kStatusSuccess;
    std::uint32_t information = 0;  // bytes to copy back to the caller; never above outLength
};

class PlexaDriver {
  public:
    static constexpr std::uint32_t kGatePassed = 1;
    static constexpr std::uint32_t kGateSet = 255;

    explicit PlexaDriver(DriverPlatform& platform);
    ~PlexaDriver();
    PlexaDriver(const PlexaDriver&) = delete;
    PlexaDriver& operator=(const PlexaDriver&) = delete;

    // Start-up after the control device exists: libraries, then the two gates. The queue may be
    // created once this returns success.
    NtStatus start();
    // EvtDriverUnload: releases every memory target, the pools, the trigger page and the DPCs,
    // then the libraries' log packages (I/O, PCI, CPU).
    void unload();
    // EvtFileCleanup: the client's handle is closing (or its process ended): whatever it holds
    // goes (memory targets and views, contiguous allocations, the counters it programmed).
    void EvtFileCleanup(std::uint64_t client);

    // EvtIoDeviceControl: completes the request exactly once, by returning.
    IoCompletion EvtIoDeviceControl(const IoRequest& request);

    static bool DispatchExceptionFilter(NtStatus code) {
        return code == kStatusAccessViolation || code == kStatusPrivilegedInstruction;
    }
    NtStatus CheckCPUVendor();
    NtStatus CheckSDEVTable();

    std::uint32_t vendorGate() const { return vendorGate_; }
    std::uint32_t sdevGate() const { return sdevGate_; }
    DriverLog& log() { return log_; }
    CpuLib& cpuLib() { return cpu_; }
    TargetPool& pools() { return pools_; }
    MemTargets& targets() { return targets_; }
    CounterClaims& counterClaims() { return claims_; }

  private:
    struct Call {
        const IoRequest& req;
        const CodeInfo& info;
        std::uint32_t n = 0;  // size field of a variable-length record
        std::uint32_t reply = 0;
        // A few requests report their count on failure too (the pool bounds, target allocation and
        // mapping); their handlers set this.
        bool keepReplyOnFailure = false;
    };
    using Handler = NtStatus (PlexaDriver::*)(Call&);
    struct Route {
        std::uint32_t code;
        Handler handler;
    };
    static const Route kRoutes[];
    static Handler findHandler(std::uint32_t code);

    NtStatus checkLengths(Call& c) const;

    NtStatus onReadCpuid(Call&);
    NtStatus onDriverVersion(Call&);
    NtStatus onHalt(Call&);
    NtStatus onInvalidateCaches(Call&);
    NtStatus onInvalidateTlb(Call&);
    NtStatus onInvalidateWriteBack(Call&);
    NtStatus onReadAR(Call&);
    NtStatus onReadControlReg(Call&);
    NtStatus onWriteControlReg(Call&);
    NtStatus onReadDebugReg(Call&);
    NtStatus onReadGdt(Call&);
    NtStatus onReadLdt(Call&);
    NtStatus onReadMsw(Call&);
    NtStatus onReadPort(Call&);
    NtStatus onWritePort(Call&);
    NtStatus onReadMsr(Call&);
    NtStatus onReadMsrList(Call&);
    NtStatus onWriteMsr(Call&);
    NtStatus onPciConfig(Call&);
    NtStatus onLibVersion(Call&);
    NtStatus onNonTurbo(Call&);
    NtStatus onGenerateSmi(Call&);
    NtStatus onMmio(Call&);
    NtStatus onDynamicMmio(Call&);
    NtStatus onPchConfig(Call&);
    NtStatus onPciEx(Call&);
    NtStatus onPhysicalMemory(Call&);
    NtStatus onEnterCstate(Call&);
    NtStatus onNothing(Call&);
    NtStatus onAllowlist(Call&);
    NtStatus onAddPool(Call&);
    NtStatus onRemovePool(Call&);
    NtStatus onPoolBounds(Call&);
    NtStatus onNumberOfPools(Call&);
    NtStatus onResetTargetStart(Call&);
    NtStatus onTargetAllocate(Call&);
    NtStatus onTargetFree(Call&);
    NtStatus onMapMemory(Call&);
    NtStatus onUnmapMemory(Call&);
    NtStatus onTriggerMemory(Call&);
    NtStatus onGenerateIpi(Call&);
    NtStatus onBiosData(Call&);
    NtStatus onAllocatePhysical(Call&);
    NtStatus onFreePhysical(Call&);
    NtStatus onFlashKsc(Call&);

    DriverPlatform& platform_;
    DriverLog log_;
    CpuLib cpu_;
    PciLib pci_;
    IoLib io_;
    WinSupport support_;
    TargetPool pools_;
    MemTargets targets_;
    CounterClaims claims_;
    KscFlash ksc_;
    VersionRecord version_{};
    std::uint32_t vendorGate_ = kGateSet;  // refuse everything until the vendor check passed
    std::uint32_t sdevGate_ = 0;
    bool started_ = false;
};

}  // namespace plexa::drv
