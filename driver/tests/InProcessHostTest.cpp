// The driver's entry, device, queue and request buffers on the kernel framework, in process.
#include <gtest/gtest.h>

#include "driver/DriverEntry.h"
#include "driver/tests/CodeWalk.h"
#include "platform/kernel/DriverHost.h"
#include "platform/machine/Machine.h"

namespace plexa::drv::test {
namespace {

using vorn::kernel::DriverHost;

// Runs DriverEntry on the kernel framework inside the test process, without an executable or a
// socket. gtest builds a new fixture for each test, so register values and pools do not carry over
// from one test to the next.
class InProcessHost : public ::testing::Test {
  protected:
    // Must stay declared before host: members are initialised in declaration order, and host is
    // built from this pointer. Tests also use it to look at the machine behind the driver's back.
    std::shared_ptr<vorn::platform::Machine> machine = std::make_shared<vorn::platform::Machine>(
        vorn::platform::MachineProfile::load("pellor-s"), vorn::platform::MachineClock::monotonic());
    DriverHost host{machine, DriverEntry};
    // Both this and access are read afresh by each send, so a test changes who is calling by
    // assigning to them between requests.
    std::uint32_t callerCpu = 0;
    std::uint32_t access = kFileReadAccess | kFileWriteAccess;

    Reply send(std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t outLength) {
        vorn::kernel::IoRequest req;
        req.code = code;
        req.input = in;
        req.outputLength = outLength;
        req.callerCpu = callerCpu;
        req.access = access;
        const auto r = host.dispatch(req);
        // The information count is taken from the size of the output, so here the two cannot
        // disagree.
        return {static_cast<NtStatus>(r.status), static_cast<std::uint32_t>(r.output.size()), r.output};
    }
    // The function holds this, not a copy of the settings: it sees later changes to callerCpu and
    // access, and must not outlive the fixture.
    SendFn sender() {
        return [this](std::uint32_t c, const std::vector<std::uint8_t>& in, std::uint32_t o) {
            return send(c, in, o);
        };
    }
};

TEST_F(InProcessHost, EntryCreatesTheDeviceAndServesEveryCode) {
    EXPECT_EQ(host.deviceName(), "Plexadrv");
    // These are the same checks the process test runs, so a failure in both places points at the
    // driver and not at the transport.
    expectShortBuffersRefused(sender());
    expectUnknownAndReservedCodes(sender());
}

TEST_F(InProcessHost, CpuAnyIsTheCallersProcessor) {
    // Written to CPU 5 by number, then read twice through CPU_ANY: the caller on CPU 5 gets 0x55,
    // the caller on CPU 4 gets 0.
    ASSERT_EQ(send(kPlexaWriteMSR, bytesOf(MSRRecord{0, 5, 0x186, 0, 0x55}), 0).status, kStatusSuccess);
    callerCpu = 5;
    auto r = send(kPlexaReadMSR, bytesOf(MSRRecord{0, CPU_ANY, 0x186, 0, 0}), 20);
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(+recordOf<MSRRecord>(r).loContent, 0x55u);
    callerCpu = 4;
    r = send(kPlexaReadMSR, bytesOf(MSRRecord{0, CPU_ANY, 0x186, 0, 0}), 20);
    EXPECT_EQ(+recordOf<MSRRecord>(r).loContent, 0u);

    CpuidRequest c{};
    // The caller is still on CPU 4, so an answer for CPU 7 proves that the explicit number wins.
    c.cpu = 7;
    c.regs.eax = 1;
    r = send(kPlexaReadCPUID, bytesOf(c), 56);
    ASSERT_EQ(r.status, kStatusSuccess);
    // CPUID leaf 1 returns the initial APIC ID in the top 8 bits of EBX. It differs between
    // processors and so tells where the instruction ran.
    EXPECT_EQ(+recordOf<CpuidRequest>(r).regs.ebx >> 24, machine->profile().cpu(7).apicId);
}

TEST_F(InProcessHost, VersionAndAFaultThatLeavesTheQueueServing) {
    auto r = send(kPlexaGetDriverVersion, {}, 16);
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_STREQ(recordOf<VersionRecord>(r).revision, "13");
    // The access faults inside the driver. The request must end with an error and no output, and
    // the PCI read after it shows that the queue goes on.
    r = send(kPlexaPCIMMIORead, bytesOf(MmioRequest{0, CPU_ANY, 0xF0000000, 0, 4}, 4),
             28);  // nothing decodes there
    EXPECT_EQ(r.status, kStatusInvalidParameter);
    EXPECT_TRUE(r.out.empty());
    r = send(kPlexaPCIRead, bytesOf(PciConfigRequest{0, 0, 0, 4, 0}), 20);
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(+recordOf<PciConfigRequest>(r).value, 0xA7007A11u);
}

}  // namespace
}  // namespace plexa::drv::test

#include <sys/mman.h>

#include "platform/kernel/KernelTestHooks.h"
#include "platform/machine/EmbeddedController.h"

namespace plexa::drv::test {
namespace {

// An address in the machine's RAM, shared by the mapping and pool tests below.
constexpr std::uint64_t kRam = 0x20000000;

// Adds raw requests to the fixture for what Reply leaves out: the mapping notes in the framework's
// result and the file a request comes from.
class InProcessTargets : public InProcessHost {
  protected:
    // The file number stands for the handle the request is sent on, 0 unless given. The fixture's
    // callerCpu and access are not applied here; the request keeps its own defaults.
    vorn::kernel::IoResult raw(std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t out,
                               ULONG64 file = 0) {
        vorn::kernel::IoRequest req;
        req.code = code;
        req.input = in;
        req.outputLength = out;
        req.file = file;
        return host.dispatch(req);
    }
    // Copies no more than the reply holds, so fields beyond a short reply stay zero and an empty
    // reply gives a zeroed record.
    template <class T>
    T record(const vorn::kernel::IoResult& r) {
        T t{};
        std::memcpy(&t, r.output.data(), std::min(sizeof t, r.output.size()));
        return t;
    }
};

// The caller's view is shared memory standing in for the RAM: both sides see each other's bytes.
TEST_F(InProcessTargets, AMappingIntoTheCallerSharesTheMachinesRam) {
    TargetRecord t{};
    t.physical = kRam;
    // Two pages, so that the later write at offset 0x1020 lands in the second one and shows that
    // the view covers more than its first page.
    t.size = 8192;
    auto r = raw(kPlexaMapMemory, bytesOf(t), 72);
    ASSERT_EQ(static_cast<NtStatus>(r.status), kStatusSuccess);
    t = record<TargetRecord>(r);
    ASSERT_EQ(r.mappings.size(), 1u);
    const auto note = r.mappings[0];  // a copy: r is reused below
    EXPECT_EQ(note.kind, vorn::kernel::CallerMapping::Kind::Map);
    // The address in the note and the one in the returned record must be the same, since the
    // caller later unmaps by the record.
    EXPECT_EQ(note.address, t.userAddress);
    EXPECT_EQ(note.size, 8192u);
    ASSERT_TRUE(note.fd && *note.fd >= 0);

    // MAP_SHARED is essential: with a private mapping the byte written below would stay in this
    // process's own copy and not reach the machine.
    void* view = ::mmap(nullptr, note.size, PROT_READ | PROT_WRITE, MAP_SHARED, *note.fd,
                        static_cast<off_t>(note.offset));
    ASSERT_NE(view, MAP_FAILED);
    // Volatile because the machine changes these bytes by another route, so each access must
    // really go to memory.
    auto* bytes = static_cast<volatile std::uint8_t*>(view);
    bytes[0x10] = 0x5A;
    EXPECT_EQ(machine->readPhysical(kRam + 0x10, 1), 0x5Au);
    machine->writePhysical(kRam + 0x1020, 4, 0xA5A5F00Du);
    // The lowest byte comes first: 0xA5A5F00D stores 0x0D at the lowest address.
    EXPECT_EQ(bytes[0x1020], 0x0D);

    // The record returned by the mapping request is sent back as it is; its userAddress says which
    // view to take down.
    r = raw(kPlexaUnMapMemory, bytesOf(t), 72);
    ASSERT_EQ(static_cast<NtStatus>(r.status), kStatusSuccess);
    ASSERT_EQ(r.mappings.size(), 1u);
    // The reply just tells the caller what to unmap. Removing the view is the caller's part, done
    // by munmap below.
    EXPECT_EQ(r.mappings[0].kind, vorn::kernel::CallerMapping::Kind::Unmap);
    EXPECT_EQ(r.mappings[0].address, t.userAddress);
    ::munmap(view, note.size);
    // The RAM keeps what was written through the view.
    EXPECT_EQ(machine->readPhysical(kRam + 0x10, 1), 0x5Au);
    EXPECT_EQ(machine->readPhysical(kRam + 0x1020, 4), 0xA5A5F00Du);

    t.physical = 0xFED10000;  // registers, not RAM: no view of them can be shared
    r = raw(kPlexaMapMemory, bytesOf(t), 72);
    EXPECT_EQ(static_cast<NtStatus>(r.status), kStatusNoMoreEntries);
    EXPECT_TRUE(r.mappings.empty());
}

TEST_F(InProcessTargets, AClosedHandleTakesItsTargetsWithIt) {
    ASSERT_EQ(
        static_cast<NtStatus>(
            raw(kPlexaAddTargetPool, bytesOf(PoolRangeRequest{0, kRam, kRam + 0x4000, 0, 0}), 32).status),
        kStatusSuccess);
    TargetRecord t{};
    t.size = 4096;
    // No upper limit on the address, so the pool alone decides where the target lies.
    t.highest = ~0ull;
    // Allocated as file 5, while the pool was added as file 0: the pool is open to other handles,
    // the target belongs to the one that asked.
    auto r = raw(kPlexaMemTargetAllocate, bytesOf(t), 72, 5);
    ASSERT_EQ(static_cast<NtStatus>(r.status), kStatusSuccess);
    t = record<TargetRecord>(r);
    // Another handle can neither free it nor remove the pool under it.
    EXPECT_EQ(static_cast<NtStatus>(raw(kPlexaMemTargetFree, bytesOf(t), 72, 6).status),
              kStatusInvalidParameter);
    const auto pool = bytesOf(PoolRangeRequest{0, kRam, kRam + 0x4000, 0, 0});
    // Even the file that added the pool cannot remove it while the target is in use.
    EXPECT_EQ(static_cast<NtStatus>(raw(kPlexaRemoveTargetPool, pool, 32).status), kStatusInvalidParameter);
    host.closeFile(5);
    // The very request that was refused above now succeeds, and the close is all that came
    // between.
    EXPECT_EQ(static_cast<NtStatus>(raw(kPlexaRemoveTargetPool, pool, 32).status), kStatusSuccess);
}

TEST_F(InProcessTargets, FlashingWaitsOnlyAtPassiveLevel) {
    std::vector<std::uint8_t> in(2058 + 0x2300 + 2, 0);
    const std::uint32_t headerLength = 1, imageLength = 0x2300;
    std::memcpy(in.data(), &headerLength, 4);
    std::memcpy(in.data() + 4, &imageLength, 4);
    // The field is big-endian and starts at image offset 0x2240, so its last byte, at 0x2243,
    // holds the small values.
    in[2058 + 0x2243] = 3;  // three bytes to program
    const unsigned before = vorn::kernel::waitsAtRaisedIrql();
    const auto r = raw(kPlexaLockAndFlashKsc, in, 4);
    EXPECT_EQ(static_cast<NtStatus>(r.status), kStatusSuccess);
    // Compared with the count taken before, because the counter belongs to the framework and not
    // to this fixture.
    EXPECT_EQ(vorn::kernel::waitsAtRaisedIrql(), before);
    ASSERT_EQ(machine->embeddedController().programmedBlocks().size(), 1u);
}

TEST_F(InProcessTargets, IpiAndTriggerPageOnTheFramework) {
    auto r = raw(kPlexaGenerateIPI, bytesOf(CpuOnlyRequest{2}), 4);
    ASSERT_EQ(static_cast<NtStatus>(r.status), kStatusSuccess);
    // Either 0 or 1 is accepted; the test fixes the range, not the outcome.
    EXPECT_LE(record<std::uint32_t>(r), 1u);
    // An empty record is enough: the driver itself fills in the size and the address of the page.
    r = raw(kPlexaGetTriggerMemory, bytesOf(TargetRecord{}), 72);
    ASSERT_EQ(static_cast<NtStatus>(r.status), kStatusSuccess);
    EXPECT_EQ(record<TargetRecord>(r).size, 4096u);
    EXPECT_NE(record<TargetRecord>(r).physical, 0u);
    r = raw(kPlexaAllocatePhysicalMemory, bytesOf(PhysicalAllocation{0, 100, 0xFFFFFFFF, 0, 0}), 40);
    ASSERT_EQ(static_cast<NtStatus>(r.status), kStatusSuccess);
    const auto a = record<PhysicalAllocation>(r);
    // 100 bytes were asked for and one whole page is granted. The caller has to free the record it
    // got back, not the one it sent.
    EXPECT_EQ(a.size, 4096u);
    EXPECT_LE(a.physical, 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<NtStatus>(raw(kPlexaFreePhysicalMemory, bytesOf(a), 40).status), kStatusSuccess);
}

}  // namespace
}  // namespace plexa::drv::test
