// Privileged processor instructions of the driver, executed on the simulated machine by the
// calling thread's current processor (Ke.h), and the structured-exception emulation.
//
// An instruction that faults on the machine (RDMSR/WRMSR of an MSR the processor does not
// implement, a write to read-only bits, a register access to an address the machine does not
// declare) raises a KxException with STATUS_PRIVILEGED_INSTRUCTION (general protection in
// kernel mode) or STATUS_ACCESS_VIOLATION. KxTryExcept stands for __try/__except.
#pragma once

#include <exception>
#include <utility>

#include "platform/kernel/KernelTypes.h"

// The exception an instruction raises.
struct KxException {
    NTSTATUS code;
};
[[noreturn]] void KxRaiseException(NTSTATUS code);

// Exception filter results.
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;

// Runs body(); when it raises a KxException the filter decides with its code: execute the
// handler (handler(code) runs and its result is returned) or continue the search (the exception
// propagates). body and handler return the same type.
template <class Body, class Filter, class Handler>
auto KxTryExcept(Body&& body, Filter&& filter, Handler&& handler) -> decltype(body()) {
    try {
        return std::forward<Body>(body)();
    } catch (const KxException& e) {
        if (filter(static_cast<ULONG>(e.code)) == EXCEPTION_EXECUTE_HANDLER) return handler(e.code);
        throw;
    }
}

// CPUID with EAX = leaf and ECX = subleaf: info[0..3] = EAX, EBX, ECX, EDX.
void KxCpuidEx(int info[4], int leaf, int subleaf);
ULONG64 KxReadMsr(ULONG index);
void KxWriteMsr(ULONG index, ULONG64 value);
ULONG64 KxReadTsc();
// A burst of register reads of one request: the machine answers the reads between the two as of
// one moment (Machine::holdModel). Calls nest; each begin needs its end.
void KxBeginRegisterBurst();
void KxEndRegisterBurst();

// Port I/O (the same as the HAL port accessors).
UCHAR KxInByte(USHORT port);
USHORT KxInWord(USHORT port);
ULONG KxInDword(USHORT port);
void KxOutByte(USHORT port, UCHAR value);
void KxOutWord(USHORT port, USHORT value);
void KxOutDword(USHORT port, ULONG value);

// Interrupt flag of the current processor (tracked; CF8/CFC pairs run between the two).
void KxDisableInterrupts();
void KxEnableInterrupts();

// Control registers 0, 2, 3, 4 and 8; debug registers 0-7. Another number raises
// STATUS_PRIVILEGED_INSTRUCTION. Writes to CR0/CR3/CR4 of the host process are simulated only:
// the value is kept per processor, nothing changes.
ULONG64 KxReadCr(int number);
void KxWriteCr(int number, ULONG64 value);
ULONG64 KxReadDr(int number);

// Descriptor-table and machine-status instructions (values of the simulated processor).
#pragma pack(push, 1)
struct KxDescriptorTable {
    USHORT Limit;
    ULONG64 Base;
};
#pragma pack(pop)
static_assert(sizeof(KxDescriptorTable) == 10);
void KxSgdt(KxDescriptorTable* table);
USHORT KxSldt();
ULONG KxSmsw();
// LAR of a selector: the access rights, or 0 with *valid false for a null or invalid selector.
ULONG KxLar(USHORT selector, bool* valid);

// HLT and MWAIT park the processor until the next interrupt; the simulated processor's next
// interrupt is the next timer tick, so each returns after at most 1 ms. MONITOR arms the
// address for the next MWAIT.
void KxHalt();
void KxMonitor(ULONG64 address, ULONG extensions, ULONG hints);
void KxMwait(ULONG hints, ULONG extensions);
// Cache and TLB maintenance: no effect on the simulation beyond counting.
void KxInvd();
void KxWbinvd();
void KxInvlpg(ULONG64 address);
