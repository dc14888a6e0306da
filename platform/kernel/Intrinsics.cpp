/*
 * Carries out privileged processor operations in an ordinary process. CPUID, MSR, time-stamp and
 * port accesses go to the runtime's machine, control registers live in a map of the runtime, and
 * debug registers, descriptor table and selector rights are computed or fixed answers. Operations
 * that depend on the processor use currentCpu(), and refused ones leave as a KxException.
 */
#include "platform/kernel/Intrinsics.h"

#include <chrono>
#include <thread>

#include "platform/kernel/KernelRuntime.h"

using namespace vorn::kernel;

namespace vorn::kernel {

// Never returns, since KxRaiseException throws. Every fault kind other than AccessViolation
// becomes STATUS_PRIVILEGED_INSTRUCTION.
void raiseMachineFault(const platform::MachineFault& fault) {
    KxRaiseException(fault.kind() == platform::MachineFault::Kind::AccessViolation
                         ? STATUS_ACCESS_VIOLATION
                         : STATUS_PRIVILEGED_INSTRUCTION);
}

}  // namespace vorn::kernel

namespace {

thread_local bool t_interruptsOff = false;
thread_local ULONG64 t_monitorAddress = 0;

// Supplies the value a control register shows until KxWriteCr first stores one for that CPU.
ULONG64 controlRegisterReset(int number) {
    switch (number) {
        case 0:
            return 0x0000000080050033ull;
        case 2:
            return 0;
        case 3:
            return 0x00000000001AD000ull;
        case 4:
            return 0x00000000003506F8ull;
        case 8:
            return 0;
        default:
            return 0;
    }
}

}  // namespace

void KxRaiseException(NTSTATUS code) {
    throw KxException{code};
}

void KxCpuidEx(int info[4], int leaf, int subleaf) {
    const auto r = runtime().machine->cpuid(currentCpu(), static_cast<std::uint32_t>(leaf),
                                            static_cast<std::uint32_t>(subleaf));
    info[0] = static_cast<int>(r.eax);
    info[1] = static_cast<int>(r.ebx);
    info[2] = static_cast<int>(r.ecx);
    info[3] = static_cast<int>(r.edx);
}

ULONG64 KxReadMsr(ULONG index) {
    try {
        return runtime().machine->readMsr(currentCpu(), index);
    } catch (const vorn::platform::MachineFault& f) {
        // Translated so that the caller sees a KxException with a status; as this always throws,
        // no path ends without a value.
        raiseMachineFault(f);
    }
}

void KxWriteMsr(ULONG index, ULONG64 value) {
    try {
        runtime().machine->writeMsr(currentCpu(), index, value);
    } catch (const vorn::platform::MachineFault& f) {
        raiseMachineFault(f);
    }
}

ULONG64 KxReadTsc() {
    return runtime().machine->readTsc(currentCpu());
}

// The hold is released only through KxEndRegisterBurst, so an exception between the two calls
// skips the release unless the caller handles it.
void KxBeginRegisterBurst() {
    runtime().machine->holdModel();
}

void KxEndRegisterBurst() {
    runtime().machine->releaseModel();
}

UCHAR KxInByte(USHORT port) {
    return static_cast<UCHAR>(runtime().machine->readPort(port, 1));
}
USHORT KxInWord(USHORT port) {
    return static_cast<USHORT>(runtime().machine->readPort(port, 2));
}
ULONG KxInDword(USHORT port) {
    return runtime().machine->readPort(port, 4);
}
void KxOutByte(USHORT port, UCHAR value) {
    runtime().machine->writePort(port, 1, value);
}
void KxOutWord(USHORT port, USHORT value) {
    runtime().machine->writePort(port, 2, value);
}
void KxOutDword(USHORT port, ULONG value) {
    runtime().machine->writePort(port, 4, value);
}

void KxDisableInterrupts() {
    t_interruptsOff = true;
}
void KxEnableInterrupts() {
    t_interruptsOff = false;
}

ULONG64 KxReadCr(int number) {
    // Checked before the lock and the map, so the map only ever gets keys for these five registers
    // from here.
    if (number != 0 && number != 2 && number != 3 && number != 4 && number != 8) {
        KxRaiseException(STATUS_PRIVILEGED_INSTRUCTION);
    }
    auto& rt = runtime();
    std::lock_guard lock(rt.mapMutex);
    // Uses find because operator[] would insert a zero, which would then hide the reset value on
    // later reads.
    auto it = rt.controlRegisters.find({currentCpu(), number});
    return it == rt.controlRegisters.end() ? controlRegisterReset(number) : it->second;
}

void KxWriteCr(int number, ULONG64 value) {
    if (number != 0 && number != 2 && number != 3 && number != 4 && number != 8) {
        KxRaiseException(STATUS_PRIVILEGED_INSTRUCTION);
    }
    auto& rt = runtime();
    std::lock_guard lock(rt.mapMutex);
    // The key includes the CPU, so a value written on CPU 1 is not seen on CPU 0.
    rt.controlRegisters[{currentCpu(), number}] = value;
}

// Keeps no state: the answers are constant, and numbers such as 4 and 5 raise.
ULONG64 KxReadDr(int number) {
    switch (number) {
        case 0:
        case 1:
        case 2:
        case 3:
            return 0;
        case 6:
            return 0xFFFF0FF0ull;
        case 7:
            return 0x400ull;
        default:
            KxRaiseException(STATUS_PRIVILEGED_INSTRUCTION);
    }
}

void KxSgdt(KxDescriptorTable* table) {
    if (table == nullptr) {
        KxRaiseException(STATUS_ACCESS_VIOLATION);
    }
    // The limit is the offset of the last byte, so 0x57 means 88 bytes, or eleven 8-byte slots.
    table->Limit = 0x57;
    // Each CPU gets a base one page further on: CPU 2 reports 0xFFFFF80000003000.
    table->Base = 0xFFFFF80000001000ull + 0x1000ull * currentCpu();
}

USHORT KxSldt() {
    return 0;
}
ULONG KxSmsw() {
    // Follows earlier writes to register 0; with the reset value 0x80050033 the result is 0x0033.
    return static_cast<ULONG>(KxReadCr(0) & 0xFFFF);
}

ULONG KxLar(USHORT selector, bool* valid) {
    ULONG rights = 0;
    // Drops the two privilege bits before matching: 0x33 is looked up as 0x30 and yields
    // 0x0020FB00. Bit 2 stays, so 0x34 matches nothing.
    switch (selector & ~3u) {
        case 0x10:
            rights = 0x00209B00;
            break;  // kernel code
        case 0x18:
            rights = 0x00409300;
            break;  // kernel data
        case 0x20:
            rights = 0x00CFFB00;
            break;  // user code (compatibility)
        case 0x28:
            rights = 0x00CFF300;
            break;  // user data
        case 0x30:
            rights = 0x0020FB00;
            break;  // user code (64-bit)
        default:
            break;
    }
    // The flag is optional; a caller passing null can still tell an unknown selector by the zero
    // result.
    if (valid != nullptr) {
        *valid = rights != 0;
    }
    return rights;
}

// Gives up the thread for at least a millisecond, so an idle loop does not spin.
void KxHalt() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void KxMonitor(ULONG64 address, ULONG, ULONG) {
    t_monitorAddress = address;
}
void KxMwait(ULONG, ULONG) {
    t_monitorAddress = 0;
    // The wait ends by time alone, so callers must recheck their condition afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void KxInvd() {}
void KxWbinvd() {}
void KxInvlpg(ULONG64) {}
