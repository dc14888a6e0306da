/*
 * Executes privileged processor instructions on a chosen logical processor and reports each
 * outcome as a status. A typical operation checks its arguments, builds a CpuBinding that moves
 * the thread to the requested processor, makes one platform call there, and lets the binding
 * restore the affinity at the end of its scope. Operations that accept CPU_ANY rely on the
 * binding's status, while those that need a named processor ask namedCpu first. CPULibInitialize
 * has to come before them: until it stores the processor count, each named processor is refused.
 * It also sets the timer mask that DrvCalcFreqNonTurbo uses when it times a counter against the
 * power-management timer.
 */
#include "driver/CpuLib.h"

#include <cstring>
#include <vector>

#include "driver/IoLib.h"

namespace plexa::drv {

namespace {
constexpr const char* kFile = "CPULib";
// The FADT holds its four-byte flags field at byte 112, and bit 8 of it (TMR_VAL_EXT) says that
// the timer counts in 32 bits.
constexpr std::uint32_t kFadtFlagsOffset = 112;
constexpr std::uint32_t kFadtTimerValExt = 1u << 8;
}  // namespace

// Ends in one of three states: CPU_ANY succeeds without moving the thread, a number outside the
// count sets a failure status, and the rest are bound. With a count of 8, processor 7 is bound and
// 8 is refused. CPU_ANY has to be tested first, or the range check would refuse it. A refused
// binding leaves the thread where it was, so a caller must look at status() before running
// anything, unless namedCpu has already accepted the number.
CpuBinding::CpuBinding(DriverPlatform& platform, std::uint32_t cpu, std::uint32_t activeCount)
    : platform_(platform) {
    if (cpu == CPU_ANY) return;
    if (cpu >= activeCount) {
        status_ = kStatusInvalidParameter;
        return;
    }
    previous_ = platform_.bindThreadToProcessor(cpu & 0xFFFF);
    bound_ = true;
}

// Without a binding, previous_ is only its initial value and not an affinity the platform handed
// out, so it must not be restored.
CpuBinding::~CpuBinding() {
    if (bound_) platform_.restoreAffinity(previous_);
}

// Answers success even when no log package could be had or the FADT is absent. Logging is then
// skipped because the handle is null, and the timer keeps its 24-bit mask.
NtStatus CpuLib::CPULibInitialize(std::uint32_t activeCount) {
    version_ = kPlexaLibVersion;
    const NtStatus reg = log_.openLibraryPackage("CPULib", &log_handle_);
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, "CPULibInitialize MaxCores = %u", activeCount);
    activeCount_ = activeCount;

    // The timer's width decides how a tick difference wraps.
    const std::uint32_t fadtLength =
        platform_.firmwareTable(kProviderAcpi, acpiSignature("FACP"), nullptr, 0);
    // The call with a null buffer only asks for the size. The table must reach the end of the
    // flags field, 112 + 4 = 116 bytes, and the upper bound of 64 KiB limits the allocation made
    // from a length that firmware supplies.
    if (fadtLength >= kFadtFlagsOffset + 4 && fadtLength <= 0x10000) {
        std::vector<std::uint8_t> fadt(fadtLength);
        // The contents count only if the second call returns the same length as the first;
        // otherwise the mask stays at 24 bits.
        if (platform_.firmwareTable(kProviderAcpi, acpiSignature("FACP"), fadt.data(), fadtLength) ==
            fadtLength) {
            std::uint32_t flags;
            // The copy avoids reading a 32-bit value through a byte pointer, which would break the
            // aliasing rules.
            std::memcpy(&flags, fadt.data() + kFadtFlagsOffset, 4);
            if (flags & kFadtTimerValExt) pmTimerMask_ = 0xFFFFFFFF;
        }
    }
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "CPULibInitialize Debugret = %u", reg);
    return kStatusSuccess;
}

// The handle is null afterwards, so later log calls are skipped. The processor count and the timer
// mask stay as they were.
void CpuLib::release() {
    log_.closeLibraryPackage(&log_handle_);
}

// Success here means that a CpuBinding for the same number cannot be refused, which is why callers
// of this check do not look at the binding's status.
NtStatus CpuLib::namedCpu(std::uint32_t cpu) const {
    return cpu >= activeCount_ ? kStatusInvalidParameter : kStatusSuccess;  // CPU_ANY is above any count
}

// The same block may serve as input and output: the processor number is read before anything is
// written, and the two register copies then change nothing. If the processor is refused, the
// output holds the requested eax and ecx, while its ebx and edx are left untouched.
NtStatus CpuLib::GetCPUIDInfo(const CpuidRequest* in, CpuidRequest* out) {
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, "GetCPUIDInfo:theInBlock = %p  theOutBlock %p",
              static_cast<const void*>(in), static_cast<void*>(out));
    if (!in || !out) return kStatusNoMoreEntries;
    const std::uint32_t cpu = in->cpu;
    out->regs.eax = in->regs.eax;
    out->regs.ecx = in->regs.ecx;
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, "GetCPUIDInfo:eax = %uecx = %ueCPUNumber = %u",
              out->regs.eax, out->regs.ecx, cpu);
    CpuBinding bind(platform_, cpu, activeCount_);
    NtStatus status = bind.status();
    if (status == kStatusSuccess) {
        // CPUID takes its leaf in eax and its subleaf in ecx, and overwrites both, so the answer
        // is collected in a separate record first.
        const CpuidRegs r = platform_.cpuid(out->regs.eax, out->regs.ecx);
        out->regs.eax = r.eax;
        out->regs.ebx = r.ebx;
        out->regs.ecx = r.ecx;
        out->regs.edx = r.edx;
    }
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "GetCPUIDInfo:Status = %u", status);
    return status;
}

// Accepts CPU_ANY and then reads on whichever processor the thread is running. The value is split
// into halves: 0x0000000100000002 gives hiContent 1 and loContent 2. On a refused processor the
// record keeps its contents.
NtStatus CpuLib::ReadMSROnCPU(MSRRecord* record) {
    if (!record) return kStatusNoMoreEntries;
    CpuBinding bind(platform_, record->cpu, activeCount_);
    if (bind.status() != kStatusSuccess) return bind.status();
    const std::uint64_t v = platform_.readMsr(record->msr);
    record->hiContent = static_cast<std::uint32_t>(v >> 32);
    record->loContent = static_cast<std::uint32_t>(v);
    return kStatusSuccess;
}

NtStatus CpuLib::WriteMSROnCPU(const MSRRecord* record) {
    if (!record) return kStatusNoMoreEntries;
    CpuBinding bind(platform_, record->cpu, activeCount_);
    if (bind.status() != kStatusSuccess) return bind.status();
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. hiContent 1 and loContent 2 write 0x0000000100000002.
    platform_.writeMsr(record->msr, static_cast<std::uint64_t>(record->hiContent) << 32 | record->loContent);
    return kStatusSuccess;
}

// ReadMSROnCPU with logging around it. The null check has to stand before the first log call,
// whose arguments dereference the record once the level is switched on.
NtStatus CpuLib::ReadMSRReg(MSRRecord* record) {
    if (!record) return kStatusNoMoreEntries;
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, "ReadMSRReg: cpu = %umsr = %u", record->cpu, record->msr);
    const NtStatus status = ReadMSROnCPU(record);
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "Status = %uReadMSRReg: hiContent =    %uLow Content  = %u",
              status, record->hiContent, record->loContent);
    return status;
}

// WriteMSROnCPU with logging around it, and the same need to check for null before the log call
// reads the record.
NtStatus CpuLib::WriteMSRReg(const MSRRecord* record) {
    if (!record) return kStatusNoMoreEntries;
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart,
              "WriteMSRReg: cpu = %umsr = %uhiContent =    %uLow Content  = %u", record->cpu, record->msr,
              record->hiContent, record->loContent);
    const NtStatus status = WriteMSROnCPU(record);
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "WriteMSRReg: Status = %u", status);
    return status;
}

// CPU_ANY is refused. The halt ends after at most kMaxParkUs, 10 ms, and the affinity is restored
// before the result is logged.
NtStatus CpuLib::HaltTheCPU(std::uint32_t cpu) {
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, " HaltTheCPU: theCPU =    %u", cpu);
    NtStatus status = namedCpu(cpu);
    if (status == kStatusSuccess) {
        CpuBinding bind(platform_, cpu, activeCount_);
        platform_.halt(kMaxParkUs);
    }
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "HaltTheCPU:Status =%u", status);
    return status;
}

// Makes the same platform call as InvalidateTheWriteBack, but only on a named processor, whereas
// the other method also accepts CPU_ANY.
NtStatus CpuLib::InvalidateTheCaches(std::uint32_t cpu) {
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, "InvalidateTheCaches: theCPU =    %u", cpu);
    NtStatus status = namedCpu(cpu);
    if (status == kStatusSuccess) {
        CpuBinding bind(platform_, cpu, activeCount_);
        // Dropping caches without writing them back loses data other code wrote; write back instead.
        platform_.writeBackInvalidateCaches();
    }
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "InvalidateTheCaches:Status =%u", status);
    return status;
}

NtStatus CpuLib::InvalidateTheTLB(std::uint32_t cpu, std::uint64_t address) {
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, "InvalidateTheTLB: theCPU =    %uthe Address = %p", cpu,
              reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)));
    NtStatus status = namedCpu(cpu);
    // The processor is checked before the address, so a bad processor together with address 0
    // answers kStatusInvalidParameter.
    if (status == kStatusSuccess && address == 0) status = kStatusNoMoreEntries;
    if (status == kStatusSuccess) {
        CpuBinding bind(platform_, cpu, activeCount_);
        platform_.invalidateTlbEntry(address);
    }
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "InvalidateTheTLB:Status =%u", status);
    return status;
}

// CPU_ANY passes, and the write-back then runs on the processor the thread is already on.
NtStatus CpuLib::InvalidateTheWriteBack(std::uint32_t cpu) {
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, "InvalidateTheWriteBack: theCPU =    %u", cpu);
    CpuBinding bind(platform_, cpu, activeCount_);
    const NtStatus status = bind.status();
    if (status == kStatusSuccess) platform_.writeBackInvalidateCaches();
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "InvalidateTheWriteBack:Status = %u", status);
    return status;
}

// Checks run in a fixed order of processor, pointer, register, and the first failure decides the
// status. *value is written only on success.
NtStatus CpuLib::ReadControlReg(std::uint32_t cpu, std::uint32_t reg, std::uint64_t* value) {
    NtStatus status = namedCpu(cpu);
    if (status == kStatusSuccess && !value) status = kStatusNoMoreEntries;
    // Register 8 is not read by this library: refusing it beats answering all ones as a value.
    if (status == kStatusSuccess && reg != 0 && reg != 2 && reg != 3 && reg != 4)
        status = kStatusInvalidParameter;
    if (status == kStatusSuccess) {
        CpuBinding bind(platform_, cpu, activeCount_);
        *value = platform_.readControlRegister(reg);
    }
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "ReadControlReg: Status= %u", status);
    return status;
}

// Unlike ReadControlReg, this checks the register before the processor, and register 8 gets past
// both checks to receive a status of its own.
NtStatus CpuLib::WriteControlReg(std::uint32_t cpu, std::uint32_t reg, std::uint64_t value) {
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, "WriteControlReg: cpu = %utheRegister =  %uValue = %llu",
              cpu, reg, static_cast<unsigned long long>(value));
    NtStatus status = kStatusSuccess;
    if (reg != 0 && reg != 2 && reg != 3 && reg != 4 && reg != 8) status = kStatusInvalidParameter;
    if (status == kStatusSuccess) status = namedCpu(cpu);
    // Any status other than success skips the write below, so this assignment is what keeps
    // register 8 from being written.
    if (status == kStatusSuccess && reg == 8) status = 0xFFFFFFFF;  // passes the check, never written
    if (status == kStatusSuccess) {
        CpuBinding bind(platform_, cpu, activeCount_);
        platform_.writeControlRegister(reg, value);
    }
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "WriteControlReg: Status = %u", status);
    return status;
}

// The register number is judged last, so a bad processor or a null pointer decides the status
// first. On failure *value is not written.
NtStatus CpuLib::ReadDebugReg(std::uint32_t cpu, std::uint32_t reg, std::uint64_t* value) {
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart,
              "ReadDebugReg: theCPU =    %u theRegister = %utheValuePtr = %p", cpu, reg,
              static_cast<void*>(value));
    NtStatus status = namedCpu(cpu);
    if (status == kStatusSuccess && !value) status = kStatusNoMoreEntries;
    // A number outside DR0-DR3, DR6, DR7 is refused rather than answered as a made-up value.
    if (status == kStatusSuccess && !(reg <= 3 || reg == 6 || reg == 7)) status = kStatusInvalidParameter;
    if (status == kStatusSuccess) {
        CpuBinding bind(platform_, cpu, activeCount_);
        *value = platform_.readDebugRegister(reg) & 0xFFFFFFFFu;
    }
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "ReadDebugReg: Status =%u", status);
    return status;
}

// The area carries no length, so the caller must provide room for everything storeGdtr writes.
// CPU_ANY is accepted.
NtStatus CpuLib::ReadGDT(std::uint32_t cpu, std::uint8_t* area) {
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, "ReadGDT: theCPU =    %utheBufferPtr = %p", cpu,
              static_cast<void*>(area));
    if (!area) return kStatusNoMoreEntries;
    CpuBinding bind(platform_, cpu, activeCount_);
    const NtStatus status = bind.status();
    if (status == kStatusSuccess) platform_.storeGdtr(area);
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "ReadGDT: Status =%u", status);
    return status;
}

// Only the two-byte selector is stored; the area beyond it keeps what the caller put there.
NtStatus CpuLib::ReadLDT(std::uint32_t cpu, std::uint8_t* area) {
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, "ReadLDT: theCPU =    %utheBufferPtr = %p", cpu,
              static_cast<void*>(area));
    NtStatus status = namedCpu(cpu);
    if (status == kStatusSuccess && !area) status = kStatusNoMoreEntries;
    if (status == kStatusSuccess) {
        CpuBinding bind(platform_, cpu, activeCount_);
        const std::uint16_t sel = platform_.storeLdtr();
        std::memcpy(area, &sel, 2);
    }
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "ReadLDT: Status = %u", status);
    return status;
}

NtStatus CpuLib::ReadMSW(std::uint32_t cpu, std::uint32_t* value) {
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, "ReadMSW: cpu = %utheValuePtr = %p ", cpu,
              static_cast<void*>(value));
    NtStatus status = namedCpu(cpu);
    if (status == kStatusSuccess && !value) status = kStatusNoMoreEntries;
    if (status == kStatusSuccess) {
        CpuBinding bind(platform_, cpu, activeCount_);
        *value = platform_.storeMachineStatusWord();
    }
    // The pointer is tested again because this line also runs after a null pointer was refused.
    // After a refused processor it logs the caller's own earlier value.
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "ReadMSW: Status = %utheValue =  %u", status,
              value ? *value : 0u);
    return status;
}

// The area is required but never written; success says only that the instruction ran on the bound
// processor, or on the current one for CPU_ANY.
NtStatus CpuLib::ReadAR(std::uint32_t cpu, std::uint8_t* area) {
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, "ReadAR: theCPU =    %utheBufferPtr = %p", cpu,
              static_cast<void*>(area));
    if (!area) return kStatusNoMoreEntries;
    CpuBinding bind(platform_, cpu, activeCount_);
    const NtStatus status = bind.status();
    // The record names no selector: LAR runs on the null selector and the area is left as sent.
    if (status == kStatusSuccess) (void)platform_.loadAccessRights(0);
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "ReadAR: Status = %u", status);
    return status;
}

// MONITOR arms the logical processor that executes it, and no binding is made here, so it arms the
// one the thread is on. Note the argument order: extensions come before hints, the reverse of
// DoMonitorWait.
NtStatus CpuLib::SetMonitorAddress(std::uint64_t address, std::uint32_t extensions, std::uint32_t hints) {
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, "SetMonitorAddress: rax = %llu rcx = %llu rdx = %llu",
              static_cast<unsigned long long>(address), static_cast<unsigned long long>(extensions),
              static_cast<unsigned long long>(hints));
    platform_.monitor(address, extensions, hints);
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "SetMonitorAddress:Status = %u", 0u);
    return kStatusSuccess;
}

// Waits on the processor the thread is on, for at most kMaxParkUs, so a write to the monitored
// address that never comes cannot hold the queue.
NtStatus CpuLib::DoMonitorWait(std::uint32_t hints, std::uint32_t extensions) {
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, "DoMonitorWait:");
    PLEXA_LOG(log_, log_handle_, kFile, kLogStart, "DoMonitorWait: eax = %u ecx = %u", hints, extensions);
    platform_.mwait(hints, extensions, kMaxParkUs);
    PLEXA_LOG(log_, log_handle_, kFile, kLogDone, "DoMonitorWait:Status = %u", 0u);
    return kStatusSuccess;
}

// Measures how far a counter advances over a known time. It clears the counter, reads the timer,
// stalls for 750 us, then reads the counter and the timer again. At the ACPI timer's 3.579545 MHz
// the stall alone is about 2685 ticks. CPU_ANY is refused, since the counter must be cleared and
// read on one processor. The outer binding holds the thread there throughout, with the nested
// calls binding to the same number. On failure, ticks and count keep their old values.
NtStatus CpuLib::DrvCalcFreqNonTurbo(NonTurboRequest* record, IoLib& io) {
    if (!record) return kStatusNoMoreEntries;
    if (record->cpu == CPU_ANY) return kStatusInvalidParameter;
    CpuBinding bind(platform_, record->cpu, activeCount_);
    if (bind.status() != kStatusSuccess) return bind.status();

    // One burst: the registers around the stall answer as of its start and its end, as a
    // processor reads them within nanoseconds, so the ticks and the count time one interval
    // however long the host takes between the accesses.
    const RegisterBurst burst(platform_);
    // Both content halves are zero, so the write below resets the counter, and the value read
    // after the stall can serve as the count without subtracting a start value.
    MSRRecord counter{0, record->cpu, record->msr, 0, 0};
    NtStatus status = WriteMSRReg(&counter);
    if (status != kStatusSuccess) return status;
    std::uint32_t startTick = 0;
    status = io.ReadIOPort(record->cpu, record->pmTimerPort, 4, &startTick);
    if (status != kStatusSuccess) return status;
    status = ReadMSRReg(&counter);
    if (status != kStatusSuccess) return status;
    platform_.stallMicroseconds(kNonTurboStallUs);
    // Overwrites the value read before the stall; only this later reading reaches the caller.
    status = ReadMSRReg(&counter);
    if (status != kStatusSuccess) return status;
    // May be smaller than startTick after a wrap. With a 24-bit mask, a start of 0xFFFFF0 and an
    // end of 0x000010 give 0x20 ticks.
    std::uint32_t endTick = 0;
    status = io.ReadIOPort(record->cpu, record->pmTimerPort, 4, &endTick);
    if (status != kStatusSuccess) return status;
    // A 24-bit timer wraps at 2^24: the difference is taken in the timer's own width.
    record->ticks = (endTick - startTick) & pmTimerMask_;
    // The low half is enough for so short a stall: even at 5 GHz, 750 us is about 3.75 million
    // cycles, far below 2^32.
    record->count = counter.loContent;
    return kStatusSuccess;
}

}  // namespace plexa::drv
