/*
 * Implements the driver-facing kernel services on the host's own threads, clocks and heap. The
 * current processor, IRQL and request are kept per thread, while the live runtime, reached through
 * runtime(), supplies the simulated machine and the DPC queue shared by all threads. Affinity
 * calls turn (group, number) pairs into system-wide indices with the machine profile and end in
 * setCurrentCpu, which also settles the busy time of the processor being left. DPC calls here only
 * queue, remove and wait under the runtime's dpcMutex. Pool blocks, fast mutexes and events draw
 * on one counter of forced allocation failures.
 */
#include "platform/kernel/Ke.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "platform/kernel/KernelRuntime.h"
#include "platform/kernel/KernelTestHooks.h"
#include "platform/machine/MachineClock.h"

namespace vorn::kernel {

namespace {
// -1 means the thread was never bound: currentCpu() then answers 0 and chargeStay charges nobody.
thread_local int t_cpu = -1;
thread_local bool t_executing = false;      // this thread runs driver code on t_cpu (busy in the model)
thread_local std::int64_t t_ranFromNs = 0;  // since when, on the machine's clock
thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local WdfRequestObject* t_request = nullptr;
// Allocations still to be failed, shared by all threads and counted down in poolAllocationFails.
std::atomic<unsigned> g_failPool{0};
}  // namespace

// KeStallExecutionProcessor loads this pointer itself because it also works with no live host;
// runtime() throws in that case.
extern std::atomic<DriverHost::Runtime*> g_runtime;

DriverHost::Runtime& runtime() {
    auto* rt = g_runtime.load();
    if (rt == nullptr) {
        throw std::logic_error("kernel framework used outside a driver host");
    }
    return *rt;
}

unsigned currentCpu() {
    if (t_cpu < 0) {
        return 0;
    }
    return static_cast<unsigned>(t_cpu);
}
namespace {

// What a request's work keeps a processor busy for, at most, each time it runs there: a few
// microseconds on a real processor. Here the same work takes far longer on the host (the model's
// own steps, a host that preempts the driver host), and counting that time would make the
// processors that serve requests busier, and hotter, than their load.
constexpr std::int64_t kKernelWorkNs = 2'000;

// The thread's stay on its current processor ends: that processor ran driver code until now.
void chargeStay(vorn::platform::Machine& m) {
    const std::int64_t now = m.nowNs();
    // The charge is capped per stay: 50,000 ns of host time counts as 2,000 ns, while 1,200 ns
    // counts in full.
    if (t_cpu >= 0)
        m.chargeExecution(static_cast<unsigned>(t_cpu), std::min(now - t_ranFromNs, kKernelWorkNs));
    // The next stay starts here, so no stretch of time is charged twice.
    t_ranFromNs = now;
}

}  // namespace

void setCurrentCpu(unsigned cpu) {
    // Must run before t_cpu is overwritten, since chargeStay charges the processor t_cpu names.
    // Rebinding to the same processor does not end the stay, so the cap is not granted a second
    // time.
    if (t_executing && t_cpu != static_cast<int>(cpu)) {
        // The thread moves: the processor it leaves goes back to its load, the new one runs it.
        chargeStay(*runtime().machine);
    }
    t_cpu = static_cast<int>(cpu);
}

// Binds first and sets t_executing last, so on a thread that is not yet executing the move to the
// starting processor charges nothing.
void beginDriverExecution(unsigned cpu) {
    setCurrentCpu(cpu);
    t_ranFromNs = runtime().machine->nowNs();
    t_executing = true;
}

// Charges the processor the thread is bound to now, which differs from the one given to
// beginDriverExecution if the driver changed its affinity. A call without a matching begin does
// nothing.
void endDriverExecution() {
    if (t_executing) {
        t_executing = false;
        chargeStay(*runtime().machine);
    }
}
KIRQL& currentIrql() {
    return t_irql;
}
WdfRequestObject*& currentRequest() {
    return t_request;
}

// Replaces the remaining count instead of adding to it.
void failNextPoolAllocations(unsigned count) {
    g_failPool = count;
}

namespace {
std::atomic<unsigned> g_waitsAtRaisedIrql{0};
}
unsigned waitsAtRaisedIrql() {
    return g_waitsAtRaisedIrql.load();
}

bool poolAllocationFails() {
    unsigned n = g_failPool.load();
    // A failed exchange reloads n, so the loop tests for zero again before each decrement. Two
    // threads racing for the last forced failure therefore get one failure between them, and the
    // counter cannot wrap below zero.
    while (n > 0) {
        if (g_failPool.compare_exchange_weak(n, n - 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace vorn::kernel

using namespace vorn::kernel;

// ---- processors and affinity ----

ULONG KeQueryActiveProcessorCountEx(USHORT groupNumber) {
    const auto& p = runtime().machine->profile();
    if (groupNumber == ALL_PROCESSOR_GROUPS) {
        return p.logicalCpuCount();
    }
    // A group number past the machine's last group has no processors and gives 0, not an error.
    return groupNumber < p.groups().size() ? p.groups()[groupNumber].count : 0;
}

USHORT KeQueryActiveGroupCount() {
    return static_cast<USHORT>(runtime().machine->profile().groups().size());
}

NTSTATUS KeGetProcessorNumberFromIndex(ULONG processorIndex, PPROCESSOR_NUMBER processorNumber) {
    const auto& p = runtime().machine->profile();
    if (processorNumber == nullptr || processorIndex >= p.logicalCpuCount()) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto& cpu = p.cpu(processorIndex);
    processorNumber->Group = static_cast<USHORT>(cpu.group);
    processorNumber->Number = static_cast<UCHAR>(cpu.groupBit);
    processorNumber->Reserved = 0;
    return STATUS_SUCCESS;
}

ULONG KeGetProcessorIndexFromNumber(PPROCESSOR_NUMBER processorNumber) {
    if (processorNumber == nullptr) {
        return INVALID_PROCESSOR_INDEX;
    }
    const auto cpu = runtime().machine->profile().cpuAt(processorNumber->Group, processorNumber->Number);
    return cpu ? *cpu : INVALID_PROCESSOR_INDEX;
}

ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER processorNumber) {
    const ULONG index = currentCpu();
    if (processorNumber != nullptr) {
        KeGetProcessorNumberFromIndex(index, processorNumber);
    }
    return index;
}

void KeSetSystemGroupAffinityThread(PGROUP_AFFINITY affinity, PGROUP_AFFINITY previousAffinity) {
    const auto& p = runtime().machine->profile();
    // Saved before the thread moves. The mask holds just the current processor's bit, for example
    // 0x20 for number 5 in its group, so reverting with it leads back to exactly that processor.
    if (previousAffinity != nullptr) {
        const auto& cur = p.cpu(currentCpu());
        *previousAffinity = GROUP_AFFINITY{};
        previousAffinity->Group = static_cast<USHORT>(cur.group);
        previousAffinity->Mask = KAFFINITY{1} << cur.groupBit;
    }
    // A null affinity makes the call a pure query of the current binding.
    if (affinity == nullptr) {
        return;
    }
    // The lowest set bit that names an existing processor wins: mask 0xC selects number 2, or
    // number 3 if the group has no 2. With no match the loop ends and the binding stays as it was.
    for (unsigned bit = 0; bit < 64; ++bit) {
        if (affinity->Mask & (KAFFINITY{1} << bit)) {
            if (auto cpu = p.cpuAt(affinity->Group, bit)) {
                setCurrentCpu(*cpu);
                return;
            }
        }
    }
}

void KeRevertToUserGroupAffinityThread(PGROUP_AFFINITY previousAffinity) {
    KeSetSystemGroupAffinityThread(previousAffinity, nullptr);
}

// ---- DPCs ----

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext) {
    if (dpc == nullptr) {
        return;
    }
    *dpc = KDPC{};
    dpc->DeferredRoutine = deferredRoutine;
    dpc->DeferredContext = deferredContext;
}

NTSTATUS KeSetTargetProcessorDpcEx(PKDPC dpc, PPROCESSOR_NUMBER procNumber) {
    if (dpc == nullptr || procNumber == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG index = KeGetProcessorIndexFromNumber(procNumber);
    if (index == INVALID_PROCESSOR_INDEX) {
        return STATUS_INVALID_PARAMETER;
    }
    dpc->TargetProcessor = index;
    // Tells a deliberate choice of processor 0 from the default TargetProcessor of 0.
    dpc->Targeted = 1;
    return STATUS_SUCCESS;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
    if (dpc == nullptr) {
        return 0;
    }
    auto& rt = runtime();
    {
        // Testing Inserted and pushing under one lock keeps a DPC in the queue at most once. A
        // second insert returns 0 and leaves the arguments of the first in place. The queue holds
        // the bare pointer, so the caller must keep the KDPC alive while it is queued.
        std::lock_guard lock(rt.dpcMutex);
        if (dpc->Inserted) {
            return 0;
        }
        dpc->Inserted = 1;
        dpc->SystemArgument1 = systemArgument1;
        dpc->SystemArgument2 = systemArgument2;
        rt.dpcQueue.push_back(dpc);
    }
    // KeFlushQueuedDpcs waits on the same condition variable, so waking a single thread could
    // reach a flusher instead of one waiting for work.
    rt.dpcCv.notify_all();
    return 1;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
    auto& rt = runtime();
    std::lock_guard lock(rt.dpcMutex);
    if (dpc == nullptr || !dpc->Inserted) {
        return 0;
    }
    std::erase(rt.dpcQueue, dpc);
    dpc->Inserted = 0;
    return 1;
}

void KeFlushQueuedDpcs() {
    auto& rt = runtime();
    std::unique_lock lock(rt.dpcMutex);
    // An empty queue is not enough, because a DPC already taken off it may still be running. DPCs
    // queued during the wait prolong it.
    rt.dpcCv.wait(lock, [&] { return rt.dpcQueue.empty() && !rt.dpcBusy; });
}

// ---- time ----

void KeStallExecutionProcessor(ULONG microSeconds) {
    // The processor spins: the simulated CPU is busy for the whole stall (also outside a request).
    auto* rt = g_runtime.load();
    // Read once so that beginExecution and endExecution name the same processor.
    const unsigned cpu = currentCpu();
    if (rt != nullptr) {
        rt->machine->beginExecution(cpu);
    }
    const std::int64_t end =
        vorn::platform::monotonicNowNs() + static_cast<std::int64_t>(microSeconds) * 1000;
    // The host thread sleeps through all but the last stretch and spins only that: the simulated
    // processor is kept busy above, and a long stall (a frequency measurement, on each processor in
    // turn) would otherwise burn a host CPU for nothing.
    constexpr std::int64_t kSpinNs = 100'000;
    // A 1,000 µs stall sleeps for about 900 µs and spins the rest; for a 50 µs stall the wake time
    // is already past, so it only spins.
    if (const std::int64_t wake = end - kSpinNs; wake > vorn::platform::monotonicNowNs()) {
        const timespec at{static_cast<time_t>(wake / 1'000'000'000), static_cast<long>(wake % 1'000'000'000)};
        // The wake time is absolute, so restarting after a signal does not lengthen the stall.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    while (vorn::platform::monotonicNowNs() < end) {
    }
    if (rt != nullptr) {
        // Inside a burst the stall is the burst's time passing: what is read after it answers
        // as of its end.
        rt->machine->advanceHold();
        rt->machine->endExecution(cpu);
    }
}

void KeQuerySystemTimePrecise(PLARGE_INTEGER currentTime) {
    if (currentTime == nullptr) {
        return;
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // 100 ns units from 1601-01-01 to 1970-01-01.
    constexpr LONGLONG kEpochDelta = 116444736000000000LL;
    // One second after the start of 1970 gives 116444736010000000; nanoseconds below a full 100 ns
    // unit are dropped.
    currentTime->QuadPart = kEpochDelta + static_cast<LONGLONG>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    if (interval == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    LONGLONG wait100ns = 0;
    if (interval->QuadPart < 0) {
        wait100ns = -interval->QuadPart;
    } else {
        LARGE_INTEGER now;
        KeQuerySystemTimePrecise(&now);
        // An absolute time already past gives no wait.
        wait100ns = interval->QuadPart > now.QuadPart ? interval->QuadPart - now.QuadPart : 0;
    }
    if (currentIrql() >= DISPATCH_LEVEL) {
        ++g_waitsAtRaisedIrql;
        DbgPrint("KeDelayExecutionThread at IRQL %u: a wait at raised IRQL; busy-waiting instead\n",
                 static_cast<unsigned>(currentIrql()));
        // Converts 100 ns units to microseconds and clamps to what a ULONG holds, about 71
        // minutes, so a longer wait is cut short instead of wrapping to a small value.
        KeStallExecutionProcessor(static_cast<ULONG>(std::min<LONGLONG>(wait100ns / 10, 0xFFFFFFFF)));
        return STATUS_SUCCESS;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(wait100ns * 100));
    return STATUS_SUCCESS;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency) {
    if (performanceFrequency != nullptr) {
        performanceFrequency->QuadPart = 10'000'000;
    }
    LARGE_INTEGER v;
    // Dividing nanoseconds by 100 gives ticks of the 10 MHz frequency reported above; the two must
    // change together.
    v.QuadPart = runtime().machine->nowNs() / 100;
    return v;
}

// ---- IRQL ----

KIRQL KfRaiseIrql(KIRQL newIrql) {
    const KIRQL old = currentIrql();
    // A call that would lower the level is only logged; the new level is set all the same.
    if (newIrql < old) {
        DbgPrint("KfRaiseIrql: %u is below the current IRQL %u\n", static_cast<unsigned>(newIrql),
                 static_cast<unsigned>(old));
    }
    currentIrql() = newIrql;
    return old;
}

void KeLowerIrql(KIRQL newIrql) {
    currentIrql() = newIrql;
}
KIRQL KeGetCurrentIrql() {
    return currentIrql();
}

// ---- locks and events ----

struct FAST_MUTEX {
    std::mutex mutex;
    // Belongs to the current owner: written after locking and read before unlocking.
    KIRQL oldIrql = PASSIVE_LEVEL;
};

PFAST_MUTEX ExAllocateFastMutex(ULONG) {
    if (poolAllocationFails()) {
        return nullptr;
    }
    return new (std::nothrow) FAST_MUTEX;
}
void ExFreeFastMutex(PFAST_MUTEX mutex) {
    delete mutex;
}
void ExAcquireFastMutex(PFAST_MUTEX mutex) {
    mutex->mutex.lock();
    mutex->oldIrql = KfRaiseIrql(APC_LEVEL);
}
void ExReleaseFastMutex(PFAST_MUTEX mutex) {
    // Copied out while the mutex is still held, because the next owner overwrites the field as
    // soon as it gets the lock.
    const KIRQL old = mutex->oldIrql;
    mutex->mutex.unlock();
    KeLowerIrql(old);
}

struct KEVENT {
    std::mutex mutex;  // guards signalled
    std::condition_variable cv;
    EVENT_TYPE type = NotificationEvent;
    bool signalled = false;
};

// Null stands for a forced failure as well as for real exhaustion, so callers need one check.
PKEVENT ExAllocateEvent(EVENT_TYPE type, BOOLEAN initialState) {
    if (poolAllocationFails()) {
        return nullptr;
    }
    auto* e = new (std::nothrow) KEVENT;
    if (e != nullptr) {
        e->type = type;
        e->signalled = initialState != 0;
    }
    return e;
}
void ExFreeEvent(PKEVENT event) {
    delete event;
}

LONG KeSetEvent(PKEVENT event, LONG, BOOLEAN) {
    std::lock_guard lock(event->mutex);
    const LONG previous = event->signalled ? 1 : 0;
    event->signalled = true;
    // Wakes all waiters for both event types. With a SynchronizationEvent the first to retake the
    // mutex clears the signal, and the others find the predicate false and go on waiting.
    event->cv.notify_all();
    return previous;
}

void KeClearEvent(PKEVENT event) {
    std::lock_guard lock(event->mutex);
    event->signalled = false;
}

NTSTATUS KeWaitForSingleObject(PVOID object, ULONG, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
    // The cast is unchecked: the object must be a KEVENT from ExAllocateEvent.
    auto* event = static_cast<PKEVENT>(object);
    if (event == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::unique_lock lock(event->mutex);
    auto ready = [&] { return event->signalled; };
    if (timeout == nullptr) {
        event->cv.wait(lock, ready);
    } else {
        // A timeout of 0 stays at no wait, as does an absolute time already past, so the call just
        // polls the current state.
        LONGLONG wait100ns = timeout->QuadPart < 0 ? -timeout->QuadPart : 0;
        if (timeout->QuadPart > 0) {
            LARGE_INTEGER now;
            KeQuerySystemTimePrecise(&now);
            wait100ns = timeout->QuadPart > now.QuadPart ? timeout->QuadPart - now.QuadPart : 0;
        }
        if (!event->cv.wait_for(lock, std::chrono::nanoseconds(wait100ns * 100), ready)) {
            return STATUS_TIMEOUT;
        }
    }
    // Consumed under the same lock that saw the signal, so one set releases one waiter. A
    // NotificationEvent stays signalled until KeClearEvent.
    if (event->type == SynchronizationEvent) {
        event->signalled = false;
    }
    return STATUS_SUCCESS;
}

// ---- pool ----

namespace {
// Sits directly in front of each block handed out; ExFreePoolWithTag steps back kHeader bytes to
// find it.
struct PoolHeader {
    ULONG tag;
    ULONG magic;
    SIZE_T size;
};
constexpr ULONG kPoolMagic = 0x504F4F4C;
// Rounds the header up to a multiple of 16 so the caller's block keeps malloc's alignment: 16
// bytes stay 16, and a header grown to 24 would take 32.
constexpr std::size_t kHeader = (sizeof(PoolHeader) + 15) & ~std::size_t{15};

PVOID allocate(SIZE_T n, ULONG tag, bool zero) {
    // The forced-failure test comes first, so even a zero-byte request uses one up. The 1 TiB
    // limit also keeps kHeader + n from overflowing.
    if (poolAllocationFails() || n == 0 || n > (SIZE_T{1} << 40)) {
        return nullptr;
    }
    auto* raw = static_cast<std::uint8_t*>(std::malloc(kHeader + n));
    if (raw == nullptr) {
        return nullptr;
    }
    auto* h = reinterpret_cast<PoolHeader*>(raw);
    h->tag = tag;
    h->magic = kPoolMagic;
    h->size = n;
    if (zero) {
        std::memset(raw + kHeader, 0, n);
    }
    return raw + kHeader;
}
}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T numberOfBytes, ULONG tag) {
    return allocate(numberOfBytes, tag, false);
}

PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T numberOfBytes, ULONG tag) {
    // Zeroing is the default here and the flag turns it off; the other flag bits have no effect.
    return allocate(numberOfBytes, tag, !(flags & POOL_FLAG_UNINITIALIZED));
}

void ExFreePoolWithTag(PVOID p, ULONG tag) {
    if (p == nullptr) {
        return;
    }
    auto* raw = static_cast<std::uint8_t*>(p) - kHeader;
    auto* h = reinterpret_cast<PoolHeader*>(raw);
    if (h->magic != kPoolMagic) {
        DbgPrint("ExFreePool: %p is not a pool block\n", p);
        std::abort();  // a bad free corrupts the pool: stop as the kernel would
    }
    // Tag 0, as ExFreePool passes, skips the comparison. A mismatch is logged and the block is
    // still freed.
    if (tag != 0 && h->tag != tag) {
        DbgPrint("ExFreePoolWithTag: tag mismatch\n");
    }
    h->magic = 0;
    std::free(raw);
}

void ExFreePool(PVOID p) {
    ExFreePoolWithTag(p, 0);
}

// ---- debug output ----

namespace {
std::mutex g_debugMutex;  // one line at a time
ULONG vprint(const char* format, va_list args) {
    std::lock_guard lock(g_debugMutex);
    // Chosen once, at the first print, so later changes to the variable have no effect. An unset
    // or empty variable, or a file that cannot be opened, falls back to stderr.
    static FILE* out = [] {
        const char* path = std::getenv("QUORL_DEBUG_LOG");
        FILE* f = path != nullptr && *path != '\0' ? std::fopen(path, "a") : nullptr;
        return f != nullptr ? f : stderr;
    }();
    std::vfprintf(out, format, args);
    // Flushed on each call so that a message printed just before std::abort(), as in
    // ExFreePoolWithTag, is not lost in the buffer.
    std::fflush(out);
    return 0;
}
}  // namespace

ULONG DbgPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(format, args);
    va_end(args);
    return 0;
}

// Component and level are ignored, so nothing is filtered out.
ULONG DbgPrintEx(ULONG, ULONG, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(format, args);
    va_end(args);
    return 0;
}
