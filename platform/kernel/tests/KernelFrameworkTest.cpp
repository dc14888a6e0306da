// The kernel framework and the host frame, in process (dispatch without the socket).
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstring>

#include "platform/kernel/AuxKlib.h"
#include "platform/kernel/DriverHost.h"
#include "platform/kernel/Hal.h"
#include "platform/kernel/Intrinsics.h"
#include "platform/kernel/Ke.h"
#include "platform/kernel/KernelRuntime.h"
#include "platform/kernel/KernelTestHooks.h"
#include "platform/kernel/Mm.h"
#include "platform/kernel/tests/TestDriver.h"
#include "platform/machine/MachineTestAccess.h"

using namespace vorn;
using namespace vorn::kernel;
using namespace vorn::kernel::testdriver;

namespace {

std::shared_ptr<platform::Machine> machine(const std::string& profile = "pellor-s") {
    auto doc = platform::MachineProfile::load(profile).raw();
    doc["load"] = 0.25;
    return std::make_shared<platform::Machine>(platform::MachineProfile::fromJson(doc, profile),
                                               std::make_shared<platform::ManualClock>(1'000'000'000));
}

template <class T>
IoRequest request(ULONG code, const T& record, ULONG cpu = 0, ULONG access = 3) {
    IoRequest r;
    r.code = code;
    r.input.resize(sizeof record);
    std::memcpy(r.input.data(), &record, sizeof record);
    r.outputLength = sizeof record;
    r.callerCpu = cpu;
    r.access = access;
    return r;
}

template <class T>
T outputOf(const IoResult& r) {
    T v{};
    std::memcpy(&v, r.output.data(), std::min(sizeof v, r.output.size()));
    return v;
}

constexpr ULONG kTag = 0x61786C50;  // "Plxa"

MsrRecord msr(ULONG cpu, ULONG index, ULONG64 value = 0) {
    return MsrRecord{cpu, 0, index, static_cast<ULONG>(value >> 32), static_cast<ULONG>(value)};
}

}  // namespace

TEST(DriverHostFrame, EntryMustCreateANamedReachableDevice) {
    EXPECT_THROW(DriverHost(machine(), DriverEntryWithoutLink), std::runtime_error);
    EXPECT_THROW(DriverHost(machine(), DriverEntryWithOpenSddl), std::runtime_error);
    const int unloads = unloadCount();
    {
        DriverHost host(machine(), DriverEntry);
        EXPECT_EQ(host.deviceName(), "PlexaTest");
        EXPECT_THROW(DriverHost(machine(), DriverEntry), std::runtime_error);  // one driver per process
    }
    EXPECT_EQ(unloadCount(), unloads + 1);
}

TEST(DriverHostFrame, RequestsCompleteWithStatusAndInformation) {
    DriverHost host(machine(), DriverEntry);
    // A register read returns the record.
    auto r = host.dispatch(request(kReadMsr, msr(0, 0x606)));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, sizeof(MsrRecord));
    EXPECT_EQ(outputOf<MsrRecord>(r).low, 0x000A0E03u);
    // An undeclared MSR faults inside the request: the exception block turns it into a status.
    r = host.dispatch(request(kReadMsr, msr(0, 0x12345)));
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.information, 0u);
    EXPECT_TRUE(r.output.empty());
    // ...and the next request is served.
    EXPECT_EQ(host.dispatch(request(kReadMsr, msr(0, 0x606))).status, STATUS_SUCCESS);
    // A short input fails in the driver's own check.
    IoRequest shortOne = request(kReadMsr, msr(0, 0x606));
    shortOne.input.resize(8);
    EXPECT_EQ(host.dispatch(shortOne).status, STATUS_NO_MEMORY);
    // An unknown code.
    EXPECT_EQ(host.dispatch(request(0x80240FFC, msr(0, 0))).status, STATUS_INVALID_PARAMETER);
}

TEST(DriverHostFrame, FrameGuardsTheCaller) {
    DriverHost host(machine(), DriverEntry);
    // A request the driver leaves uncompleted is completed by the frame.
    auto r = host.dispatch(request(kLeaveUncompleted, msr(0, 0)));
    EXPECT_EQ(r.status, STATUS_INTERNAL_ERROR);
    // A driver that reports more bytes than the caller's output buffer: the caller gets at most its length.
    IoRequest over = request(kOverReport, msr(0, 0));
    over.outputLength = 8;
    r = host.dispatch(over);
    EXPECT_EQ(r.information, 4096u);
    EXPECT_EQ(r.output.size(), 8u);
    // A code that needs read access on a handle opened without it never reaches the driver.
    auto w = host.dispatch(request(kWriteMsr, msr(0, 0x774, 0x1234), 0, /*access*/ 0));
    EXPECT_EQ(w.status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(host.dispatch(request(kReadMsr, msr(0, 0x774))).output.size(), sizeof(MsrRecord));
    EXPECT_NE(outputOf<MsrRecord>(host.dispatch(request(kReadMsr, msr(0, 0x774)))).low, 0x1234u);
    EXPECT_EQ(host.dispatch(request(kWriteMsr, msr(0, 0x774, 0x1234), 0, 1)).status, STATUS_SUCCESS);
    EXPECT_EQ(outputOf<MsrRecord>(host.dispatch(request(kReadMsr, msr(0, 0x774)))).low, 0x1234u);
}

TEST(DriverHostFrame, CpuAnyMeansTheCallersCpu) {
    DriverHost host(machine(), DriverEntry);
    const auto& p = host.machine().profile();
    for (ULONG k : {0u, 3u, 7u, 15u}) {
        CpuidRecord c{};
        c.cpu = kCpuAny;
        c.leaf = 1;
        auto r = host.dispatch(request(kCpuid, c, k));
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(outputOf<CpuidRecord>(r).ebx >> 24, p.cpu(k).apicId & 0xFF) << k;
        // Bound to CPU k from another current CPU gives the same.
        c.cpu = k;
        r = host.dispatch(request(kCpuid, c, (k + 1) % p.logicalCpuCount()));
        EXPECT_EQ(outputOf<CpuidRecord>(r).ebx >> 24, p.cpu(k).apicId & 0xFF) << k;
    }
    // Thread-scope MSRs differ per CPU: a write on CPU 5 shows on CPU_ANY from CPU 5 only.
    host.dispatch(request(kWriteMsr, msr(5, 0x774, 0x5555)));
    EXPECT_EQ(outputOf<MsrRecord>(host.dispatch(request(kReadMsr, msr(kCpuAny, 0x774), 5))).low, 0x5555u);
    EXPECT_NE(outputOf<MsrRecord>(host.dispatch(request(kReadMsr, msr(kCpuAny, 0x774), 4))).low, 0x5555u);
    // A CPU at the count is refused.
    EXPECT_EQ(host.dispatch(request(kReadMsr, msr(p.logicalCpuCount(), 0x10))).status,
              STATUS_INVALID_PARAMETER);
}

namespace {
std::atomic<int> g_dpcCpu{-1};
void recordCpu(PKDPC, PVOID, PVOID, PVOID) {
    g_dpcCpu = static_cast<int>(KeGetCurrentProcessorNumberEx(nullptr));
}
}  // namespace

TEST(KernelServices, ProcessorsAffinityAndDpcs) {
    DriverHost host(machine("wendro-80"), DriverEntry);
    EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), 80u);
    EXPECT_EQ(KeQueryActiveGroupCount(), 2u);
    PROCESSOR_NUMBER pn;
    ASSERT_EQ(KeGetProcessorNumberFromIndex(40, &pn), STATUS_SUCCESS);
    EXPECT_EQ(pn.Group, 1u);
    EXPECT_EQ(pn.Number, 0u);
    EXPECT_EQ(KeGetProcessorIndexFromNumber(&pn), 40u);
    EXPECT_EQ(KeGetProcessorNumberFromIndex(80, &pn), STATUS_INVALID_PARAMETER);

    GROUP_AFFINITY a{}, previous{};
    a.Group = 1;
    a.Mask = KAFFINITY{1} << 3;
    const ULONG before = KeGetCurrentProcessorNumberEx(nullptr);
    KeSetSystemGroupAffinityThread(&a, &previous);
    EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 43u);
    KeRevertToUserGroupAffinityThread(&previous);
    EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), before);

    KDPC dpc;
    KeInitializeDpc(&dpc, recordCpu, nullptr);
    ASSERT_EQ(KeGetProcessorNumberFromIndex(77, &pn), STATUS_SUCCESS);
    ASSERT_EQ(KeSetTargetProcessorDpcEx(&dpc, &pn), STATUS_SUCCESS);
    EXPECT_EQ(KeInsertQueueDpc(&dpc, nullptr, nullptr), 1);
    KeFlushQueuedDpcs();
    EXPECT_EQ(g_dpcCpu.load(), 77);
}

TEST(KernelServices, MemoryMappingsReachRegistersAndRam) {
    DriverHost host(machine(), DriverEntry);
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = 0xFED10000 + 0x5978;
    auto* t = static_cast<volatile ULONG*>(MmMapIoSpace(pa, 4, MmNonCached));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(MmGetPhysicalAddress(const_cast<ULONG*>(t)).QuadPart, pa.QuadPart);
    const ULONG temp = READ_REGISTER_ULONG(t);
    EXPECT_GT(temp, 0u);
    MmUnmapIoSpace(const_cast<ULONG*>(t), 4);
    // An undeclared register faults; the fault is a KxException with STATUS_ACCESS_VIOLATION.
    pa.QuadPart = 0xFED10010;
    auto* bad = static_cast<volatile ULONG*>(MmMapIoSpace(pa, 4, MmNonCached));
    ASSERT_NE(bad, nullptr);
    const NTSTATUS s =
        KxTryExcept([&] { return static_cast<NTSTATUS>(READ_REGISTER_ULONG(bad)); },
                    [](ULONG) { return EXCEPTION_EXECUTE_HANDLER; }, [](NTSTATUS c) { return c; });
    EXPECT_EQ(s, STATUS_ACCESS_VIOLATION);
    MmUnmapIoSpace(const_cast<ULONG*>(bad), 4);
    // Plain stores into RAM reach the machine at unmap.
    pa.QuadPart = 0x300000;
    auto* ram = static_cast<std::uint8_t*>(MmMapIoSpace(pa, 16, MmCached));
    std::memcpy(ram, "physical memory", 16);
    MmUnmapIoSpace(ram, 16);
    char back[16];
    host.machine().readPhysicalBlock(0x300000, back, 16);
    EXPECT_STREQ(back, "physical memory");
    // Contiguous memory below a limit.
    PHYSICAL_ADDRESS limit;
    limit.QuadPart = 0x3FFFFFFF;
    void* block = MmAllocateContiguousMemory(8192, limit);
    ASSERT_NE(block, nullptr);
    EXPECT_LE(MmGetPhysicalAddress(block).QuadPart + 8192, 0x40000000);
    EXPECT_EQ(MmGetPhysicalAddress(block).QuadPart % 4096, 0);
    MmFreeContiguousMemory(block);
    // A user-mode view into the client cannot be made from the host.
    auto* mdl = IoAllocateMdl(&back, sizeof back, 0, 0, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, 0, NormalPagePriority), nullptr);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, 0, NormalPagePriority), &back);
    IoFreeMdl(mdl);
}

TEST(KernelServices, HalBusDataPortsAndFirmwareTables) {
    DriverHost host(machine(), DriverEntry);
    ULONG id = 0;
    PCI_SLOT_NUMBER slot;
    slot.AsULONG = 0;
    EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, 0, slot.AsULONG, &id, 0, 4), 4u);
    EXPECT_EQ(id, 0xA7007A11u);
    slot.bits.DeviceNumber = 5;
    EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, 0, slot.AsULONG, &id, 0, 4), 2u);
    EXPECT_EQ(id, 0xFFFFFFFFu);
    // The legacy ports see the same bytes.
    KxOutDword(0xCF8, 0x80000000u);
    EXPECT_EQ(KxInDword(0xCFC), 0xA7007A11u);
    // The ACPI table query protocol: size first, then the bytes.
    ULONG need = 0;
    const ULONG facp = 0x50434146;  // "FACP"
    EXPECT_EQ(AuxKlibGetSystemFirmwareTable(FirmwareTableProviderAcpi, facp, nullptr, 0, &need),
              STATUS_BUFFER_TOO_SMALL);
    ASSERT_GT(need, 36u);
    std::vector<std::uint8_t> table(need);
    EXPECT_EQ(AuxKlibGetSystemFirmwareTable(FirmwareTableProviderAcpi, facp, table.data(), need, &need),
              STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(table.data(), "FACP", 4), 0);
    EXPECT_EQ(AuxKlibGetSystemFirmwareTable(FirmwareTableProviderAcpi, 0x56454453, nullptr, 0, &need),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(need, 0u);
}

TEST(KernelServices, PoolIrqlAndTime) {
    DriverHost host(machine(), DriverEntry);
    void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTag);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<std::uint8_t*>(p)[63], 0);
    ExFreePoolWithTag(p, kTag);
    failNextPoolAllocations(2);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 64, kTag), nullptr);
    EXPECT_EQ(ExAllocateFastMutex(kTag), nullptr);
    auto* m = ExAllocateFastMutex(kTag);
    ASSERT_NE(m, nullptr);
    ExAcquireFastMutex(m);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    ExReleaseFastMutex(m);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    ExFreeFastMutex(m);
    const KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KeLowerIrql(old);
    LARGE_INTEGER t0, t1;
    KeQuerySystemTimePrecise(&t0);
    LARGE_INTEGER wait;
    wait.QuadPart = -20'000;  // 2 ms
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, 0, &wait), STATUS_SUCCESS);
    KeStallExecutionProcessor(500);
    KeQuerySystemTimePrecise(&t1);
    EXPECT_GE(t1.QuadPart - t0.QuadPart, 25'000);
    auto* e = ExAllocateEvent(NotificationEvent, 0);
    wait.QuadPart = -10'000;
    EXPECT_EQ(KeWaitForSingleObject(e, Executive, KernelMode, 0, &wait), STATUS_TIMEOUT);
    KeSetEvent(e, 0, 0);
    EXPECT_EQ(KeWaitForSingleObject(e, Executive, KernelMode, 0, nullptr), STATUS_SUCCESS);
    ExFreeEvent(e);
}

TEST(KernelServices, AStallKeepsItsProcessorBusy) {
    auto doc = platform::MachineProfile::load("pellor-s").raw();
    doc["load"] = 0.0;
    auto m = std::make_shared<platform::Machine>(platform::MachineProfile::fromJson(doc, "idle"),
                                                 platform::MachineClock::monotonic());
    DriverHost host(m, DriverEntry);
    GROUP_AFFINITY a{}, previous{};
    a.Mask = KAFFINITY{1} << 3;
    KeSetSystemGroupAffinityThread(&a, &previous);
    const ULONG64 tsc0 = KxReadMsr(0x10), mperf0 = KxReadMsr(0xE7), aperf0 = KxReadMsr(0xE8);
    const ULONG64 other0 = m->readMsr(4, 0xE7);
    const auto threadCpuNs = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    const std::int64_t cpu0 = threadCpuNs();
    KeStallExecutionProcessor(5000);
    // The host thread sleeps through most of it: the simulated processor alone is busy.
    EXPECT_LT(threadCpuNs() - cpu0, 2'500'000);
    const ULONG64 tsc1 = KxReadMsr(0x10), mperf1 = KxReadMsr(0xE7), aperf1 = KxReadMsr(0xE8);
    KeRevertToUserGroupAffinityThread(&previous);
    // Idle except for the stall: MPERF counts the whole stall and nothing around it.
    const auto& ps = m->profile().pstates();
    const double tscHz = ps.baseRatio * ps.busMhz * 1e6;
    EXPECT_GE(static_cast<double>(mperf1 - mperf0), 5000e-6 * tscHz);
    EXPECT_LE(mperf1 - mperf0, tsc1 - tsc0);
    // At the highest ratio: APERF / MPERF = highest ratio / base ratio.
    EXPECT_NEAR(static_cast<double>(aperf1 - aperf0) / static_cast<double>(mperf1 - mperf0),
                static_cast<double>(ps.maxTurboRatio) / ps.baseRatio, 0.01);
    EXPECT_EQ(m->readMsr(4, 0xE7), other0);  // an idle CPU counts nothing
}

// A request's work keeps each processor it runs on busy for what a real processor takes, a few
// microseconds, however long the host takes over it: a request held up for 20 ms on the host, that
// moves to another processor for 20 ms more, leaves both as idle as their load.
TEST(KernelServices, ARequestKeepsItsProcessorsBusyForItsWorkNotForTheHostsTime) {
    auto doc = platform::MachineProfile::load("pellor-s").raw();
    doc["load"] = 0.0;
    const auto clock = std::make_shared<platform::ManualClock>(1'000'000'000);
    auto m = std::make_shared<platform::Machine>(platform::MachineProfile::fromJson(doc, "idle"), clock);
    DriverHost host(m, DriverEntry);
    const auto& ps = m->profile().pstates();
    const double tscHz = ps.baseRatio * ps.busMhz * 1e6;
    const ULONG64 first0 = m->readMsr(2, 0xE7), second0 = m->readMsr(3, 0xE7), other0 = m->readMsr(4, 0xE7);
    const unsigned callerCpu = currentCpu();
    beginDriverExecution(2);
    clock->advanceNs(20'000'000);
    setCurrentCpu(3);
    clock->advanceNs(20'000'000);
    endDriverExecution();
    setCurrentCpu(callerCpu);
    clock->advanceNs(1'000'000);
    for (const auto& [cpu, before] : {std::pair<unsigned, ULONG64>{2, first0}, {3, second0}}) {
        const double busyS = static_cast<double>(m->readMsr(cpu, 0xE7) - before) / tscHz;
        EXPECT_GT(busyS, 1e-6) << "cpu " << cpu << " ran the request's work";
        EXPECT_LE(busyS, 2.01e-6) << "cpu " << cpu << ", not the host's 20 ms";
    }
    EXPECT_EQ(m->readMsr(4, 0xE7), other0);
}
