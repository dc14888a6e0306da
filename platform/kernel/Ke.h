// Kernel executive services for the driver: processors and affinity, DPCs, time, IRQL, locks,
// pool memory and the debug print.
//
// "Processor" means a logical processor of the simulated machine, numbered system-wide from 0
// over all processor groups (64 per group, in the order of the machine profile). Each thread
// that runs driver code has a current processor: a request starts on the caller's current
// processor (the one its thread is bound to in the client process); KeSetSystemGroupAffinityThread
// moves it, KeRevertToUserGroupAffinityThread moves it back. Every CPU instruction stand-in
// (Intrinsics.h) acts on that processor.
#pragma once

#include "platform/kernel/KernelTypes.h"

// ---- processors and affinity ----

// Active logical processors in one group, or in all of them with ALL_PROCESSOR_GROUPS.
ULONG KeQueryActiveProcessorCountEx(USHORT groupNumber);
USHORT KeQueryActiveGroupCount();
// Index -> (group, number). STATUS_INVALID_PARAMETER for an index at or above the active count.
NTSTATUS KeGetProcessorNumberFromIndex(ULONG processorIndex, PPROCESSOR_NUMBER processorNumber);
// (group, number) -> index, or INVALID_PROCESSOR_INDEX.
constexpr ULONG INVALID_PROCESSOR_INDEX = 0xFFFFFFFF;
ULONG KeGetProcessorIndexFromNumber(PPROCESSOR_NUMBER processorNumber);
// The current processor of the calling thread: its index; fills processorNumber when not null.
ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER processorNumber);
// Binds the thread to the processors of the affinity (the lowest one becomes current) and
// returns the previous affinity. A mask naming no active processor of the group leaves the
// thread where it was.
void KeSetSystemGroupAffinityThread(PGROUP_AFFINITY affinity, PGROUP_AFFINITY previousAffinity);
// Restores the affinity saved by KeSetSystemGroupAffinityThread.
void KeRevertToUserGroupAffinityThread(PGROUP_AFFINITY previousAffinity);

// ---- deferred procedure calls ----
// A DPC queued for a processor runs later, once, on that processor, in the host's DPC thread
// (DISPATCH_LEVEL). Queuing one that is already queued does nothing and returns FALSE.
struct KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                                    PVOID systemArgument2);
struct KDPC {
    PKDEFERRED_ROUTINE DeferredRoutine = nullptr;
    PVOID DeferredContext = nullptr;
    PVOID SystemArgument1 = nullptr;
    PVOID SystemArgument2 = nullptr;
    ULONG TargetProcessor = 0;  // system-wide index
    BOOLEAN Targeted = 0;
    BOOLEAN Inserted = 0;  // owned by the DPC thread's lock while queued
};
void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext);
NTSTATUS KeSetTargetProcessorDpcEx(PKDPC dpc, PPROCESSOR_NUMBER procNumber);
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
// Removes a queued DPC; TRUE when it was queued.
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
// Waits until every DPC queued before the call has run.
void KeFlushQueuedDpcs();

// ---- time ----
// Busy-waits the given number of microseconds on the current processor.
void KeStallExecutionProcessor(ULONG microSeconds);
// Sleeps; a negative interval is relative, in 100 ns units; a positive one is an absolute system
// time. Waiting at DISPATCH_LEVEL or above is a driver bug: it is logged and the thread
// busy-waits instead (so a request is never lost to it).
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval);
// System time in 100 ns units since 1601-01-01 (UTC).
void KeQuerySystemTimePrecise(PLARGE_INTEGER currentTime);
// The performance counter (the simulated machine's time base) and its frequency.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency);

// ---- IRQL ----
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL HIGH_LEVEL = 15;
// Raises the thread's IRQL (tracked per thread); returns the old one.
KIRQL KfRaiseIrql(KIRQL newIrql);
inline void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    *oldIrql = KfRaiseIrql(newIrql);
}
void KeLowerIrql(KIRQL newIrql);
KIRQL KeGetCurrentIrql();

// ---- locks and events ----
struct FAST_MUTEX;  // opaque; allocate with ExAllocateFastMutex or embed via FAST_MUTEX_STORAGE
using PFAST_MUTEX = FAST_MUTEX*;
// Creates a fast mutex in non-paged pool (null when the pool allocation fails).
PFAST_MUTEX ExAllocateFastMutex(ULONG tag);
void ExFreeFastMutex(PFAST_MUTEX mutex);
void ExAcquireFastMutex(PFAST_MUTEX mutex);
void ExReleaseFastMutex(PFAST_MUTEX mutex);

struct KEVENT;  // opaque; see ExAllocateEvent
using PKEVENT = KEVENT*;
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
PKEVENT ExAllocateEvent(EVENT_TYPE type, BOOLEAN initialState);
void ExFreeEvent(PKEVENT event);
LONG KeSetEvent(PKEVENT event, LONG increment, BOOLEAN wait);
void KeClearEvent(PKEVENT event);
// Waits for the event; timeout as for KeDelayExecutionThread, null waits without limit.
// STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, ULONG waitReason, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
constexpr ULONG Executive = 0;

// ---- pool ----
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };
using POOL_FLAGS = ULONG64;
constexpr POOL_FLAGS POOL_FLAG_NON_PAGED = 0x40;
constexpr POOL_FLAGS POOL_FLAG_PAGED = 0x100;
constexpr POOL_FLAGS POOL_FLAG_UNINITIALIZED = 0x2;
// Tagged pool blocks. ExAllocatePool2 zeroes the block unless POOL_FLAG_UNINITIALIZED; both
// return null on failure (a test can make the next allocations fail, see KernelTestHooks.h).
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T numberOfBytes, ULONG tag);
void ExFreePoolWithTag(PVOID p, ULONG tag);
void ExFreePool(PVOID p);

// ---- debug output ----
// Writes to the host's debug log (stderr of the host, or the file named by QUORL_DEBUG_LOG).
ULONG DbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
ULONG DbgPrintEx(ULONG componentId, ULONG level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
