// Round trips per request family on the default machine, with the dispatch in process.
#include <gtest/gtest.h>

#include <map>

#include "driver/PlexaDriver.h"
#include "driver/tests/CodeWalk.h"
#include "driver/tests/MachinePlatform.h"
#include "platform/machine/MachineTestAccess.h"

namespace plexa::drv::test {
namespace {

// These are Intel's MSR numbers for the first event select register, the first performance counter
// and the performance control register.
constexpr std::uint32_t kPerfEvtSel0 = 0x186;
constexpr std::uint32_t kPmc0 = 0xC1;
constexpr std::uint32_t kPerfCtl = 0x199;
constexpr std::uint32_t kUnhaltedCycles = 0x43003C;  // event 0x3C, user, OS, enabled

// The ECAM window of segment 0, from the MCFG table.
std::uint64_t ecamBase(DriverPlatform& p) {
    // The first call passes no buffer, so it only reports the table's size. An absent table
    // reports 0 and leaves the vector empty.
    std::vector<std::uint8_t> mcfg(p.firmwareTable(kProviderAcpi, acpiSignature("MCFG"), nullptr, 0));
    // The first allocation entry starts at byte 44, behind the 36-byte ACPI header and 8 reserved
    // bytes. Its 8-byte base address ends at 52, so a shorter table has no base to read and the
    // result is 0.
    if (mcfg.size() < 52) return 0;
    p.firmwareTable(kProviderAcpi, acpiSignature("MCFG"), mcfg.data(),
                    static_cast<std::uint32_t>(mcfg.size()));
    std::uint64_t base;
    // Offset 44 is not a multiple of 8, so the base is copied out rather than read through a
    // 64-bit pointer.
    std::memcpy(&base, mcfg.data() + 44, 8);
    return base;
}

// Fixture that starts a fresh driver on a fresh simulated machine for each test. Requests go
// straight into EvtIoDeviceControl, so a test can compare the reply with the state of the machine
// below the driver.
class MachineDispatch : public ::testing::Test {
  protected:
    explicit MachineDispatch(const std::string& profile = "pellor-s")
        : hw(profile, {{"load", 0.0}}), drv(hw) {}
    // A failed ASSERT in SetUp keeps the test body from running against a driver that did not
    // start.
    void SetUp() override { ASSERT_EQ(drv.start(), kStatusSuccess); }

    // hw must stay declared before drv: the driver is constructed on it, and reverse destruction
    // order lets the driver go first.
    MachinePlatform hw;
    PlexaDriver drv;

    // Sends one request with a single buffer for input and output, so the reply overwrites the
    // input in place. The buffer takes the larger of the two lengths, and its bytes beyond the
    // input start as zero.
    Reply send(std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t outLength) {
        std::vector<std::uint8_t> buffer(std::max<std::size_t>(in.size(), outLength));
        std::copy(in.begin(), in.end(), buffer.begin());
        // Two zero lengths leave the vector empty; the request then carries an explicit null
        // pointer.
        const IoCompletion c = drv.EvtIoDeviceControl({code, buffer.empty() ? nullptr : buffer.data(),
                                                       static_cast<std::uint32_t>(in.size()), outLength});
        Reply r{c.status, c.information, {}};
        // The copy is clamped to the buffer, so an excessive byte count cannot make the helper
        // read past its end. The count itself stays unclamped in information, where a test can
        // check it.
        r.out.assign(buffer.begin(), buffer.begin() + std::min<std::size_t>(c.information, buffer.size()));
        return r;
    }
    // Extra adds room behind the record, in both directions, for requests whose data follows their
    // header.
    template <class T>
    Reply roundTrip(std::uint32_t code, const T& rec, std::size_t extra = 0) {
        return send(code, bytesOf(rec, extra), static_cast<std::uint32_t>(sizeof(T) + extra));
    }
    // The value comes back as two 32-bit halves and is joined here. The returned number alone does
    // not show a failure, so tests that expect one pass a status pointer.
    std::uint64_t readMsr(std::uint32_t cpu, std::uint32_t msr, NtStatus* status = nullptr) {
        const auto r = roundTrip(kPlexaReadMSR, MSRRecord{0, cpu, msr, 0, 0});
        if (status) *status = r.status;
        const auto rec = recordOf<MSRRecord>(r);
        return std::uint64_t{rec.hiContent} << 32 | rec.loContent;
    }
    // Splits the value into the high and low halves in the record's order, high first.
    NtStatus writeMsr(std::uint32_t cpu, std::uint32_t msr, std::uint64_t v) {
        return roundTrip(kPlexaWriteMSR, MSRRecord{0, cpu, msr, static_cast<std::uint32_t>(v >> 32),
                                                   static_cast<std::uint32_t>(v)})
            .status;
    }
    // Reads 4 bytes of configuration space. The code is a parameter so that different access paths
    // can share the same request. A failure is recorded with the code and address in hex, but the
    // test continues.
    std::uint32_t pciRead(std::uint32_t code, std::uint32_t bdf, std::uint32_t off) {
        const auto r = roundTrip(code, PciConfigRequest{0, bdf, off, 4, 0});
        EXPECT_EQ(r.status, kStatusSuccess) << std::hex << code << " " << bdf << " " << off;
        return recordOf<PciConfigRequest>(r).value;
    }
};

TEST_F(MachineDispatch, MsrReadOnCpu3ReturnsCpu3sValue) {
    ASSERT_EQ(drv.vendorGate(), PlexaDriver::kGatePassed);
    // The two processors get different values, and CPU 3 is written first. If the driver ignored
    // the processor number, both reads would return 0x22, the last value written.
    ASSERT_EQ(writeMsr(3, kPerfEvtSel0, 0x33), kStatusSuccess);
    ASSERT_EQ(writeMsr(2, kPerfEvtSel0, 0x22), kStatusSuccess);
    EXPECT_EQ(readMsr(3, kPerfEvtSel0), 0x33u);
    EXPECT_EQ(readMsr(2, kPerfEvtSel0), 0x22u);
    // CPU 4 was never written, so a nonzero value here would mean that a write had spilled over to
    // another processor.
    EXPECT_EQ(readMsr(4, kPerfEvtSel0), 0u);
    hw.current = 3;  // CPU_ANY reads where the request runs
    EXPECT_EQ(readMsr(CPU_ANY, kPerfEvtSel0), 0x33u);
    hw.current = 0;
    NtStatus s;
    // Indices start at 0, so the processor count itself is the first invalid index.
    readMsr(hw.activeProcessorCount(), kPerfEvtSel0, &s);
    EXPECT_EQ(s, kStatusInvalidParameter);
}

TEST_F(MachineDispatch, UndeclaredMsrFailsAndServingGoesOn) {
    NtStatus s;
    // The machine raises a fault for this MSR. MachinePlatform passes it on as a HardwareFault,
    // and the request completes with an invalid parameter instead of the exception leaving the
    // driver.
    readMsr(5, 0x12345, &s);
    EXPECT_EQ(s, kStatusInvalidParameter);
    EXPECT_EQ(hw.current, 0u) << "affinity restored after the fault";
    EXPECT_EQ(writeMsr(5, 0x606, 0x1), kStatusInvalidParameter) << "read-only bits";
    // The refused write must have left the register alone: had it landed, this would read 1. The
    // read also shows that the driver still serves CPU 5 after two faults.
    EXPECT_EQ(readMsr(5, 0x606, &s), 0x000A0E03u);
    EXPECT_EQ(s, kStatusSuccess);
}

TEST_F(MachineDispatch, CpuidAndGates) {
    CpuidRequest rec{};
    rec.cpu = 5;
    // CPUID takes its leaf in EAX, so the input register selects leaf 1 and the same field returns
    // the processor signature.
    rec.regs.eax = 1;
    auto r = roundTrip(kPlexaReadCPUID, rec);
    ASSERT_EQ(r.status, kStatusSuccess);
    const auto out = recordOf<CpuidRequest>(r);
    EXPECT_EQ(+out.regs.eax, 0xB0671u);
    // Bits 31 to 24 of EBX in leaf 1 hold the initial APIC ID. Comparing them with the profile's
    // entry for CPU 5 shows that the instruction ran on the requested processor.
    EXPECT_EQ(+out.regs.ebx >> 24, hw.machine().profile().cpu(5).apicId);
    EXPECT_EQ(drv.sdevGate(), 0u);
}

// Reads the same registers by three routes and expects equal values, so an addressing mistake in
// one route shows up as a difference.
TEST_F(MachineDispatch, PciReadsThroughPortsHalAndEcamAgree) {
    const std::uint64_t ecam = ecamBase(hw);
    // Zero is ecamBase's answer for a missing or short table; without a window the third route
    // cannot be tested.
    ASSERT_NE(ecam, 0u);
    struct Where {
        std::uint32_t bdf, offset;
    } places[] = {{0, 0}, {0, 0x48}, {0, 0x4C}, {2 << 8, 0}, {2 << 8, 0x10}, {31 << 8, 0}};
    for (const auto& w : places) {
        SCOPED_TRACE(testing::Message() << std::hex << w.bdf << " " << w.offset);
        const std::uint32_t viaPorts = pciRead(kPlexaPCIRead, w.bdf, w.offset);
        const std::uint32_t viaHal = pciRead(kPlexaPCIReadHyperV, w.bdf, w.offset);
        PciExRequest e{};
        e.bdf = w.bdf;
        e.ecamBase = ecam;
        e.offset = w.offset;
        e.n = 4;
        // The 4 extra bytes are for the data, which the reply carries behind the PciExRequest
        // record.
        const auto r = roundTrip(kPlexaPCIExAccess, e, 4);
        ASSERT_EQ(r.status, kStatusSuccess);
        std::uint32_t viaEcam;
        std::memcpy(&viaEcam, r.out.data() + sizeof(PciExRequest), 4);
        EXPECT_EQ(viaPorts, viaHal);
        EXPECT_EQ(viaPorts, viaEcam);
    }
    // Agreement alone would also hold if all routes returned the same wrong value, so one register
    // is pinned to its known content.
    EXPECT_EQ(pciRead(kPlexaPCIRead, 0, 0), 0xA7007A11u);
    // This goes through roundTrip because pciRead itself expects success.
    EXPECT_EQ(roundTrip(kPlexaPCIRead, PciConfigRequest{0, 9 << 8, 0, 4, 0}).status, kStatusInvalidParameter);
}

TEST_F(MachineDispatch, DynamicBarReadOfTheMailboxDataRegister) {
    // A pcode command through the interface register, then its data through the dynamic BAR path.
    auto write = bytesOf(DynamicMmioRequest{0, CPU_ANY, {0, 0x48, 0x5DA4, 1}, 4}, 4);
    const std::uint32_t command = 0x80000033;  // busy | the EDRAM ratio query
    // The value to write travels directly behind the request record.
    std::memcpy(write.data() + sizeof(DynamicMmioRequest), &command, 4);
    // The output length is 0: the write has to succeed without room for a reply.
    ASSERT_EQ(send(kPlexaPCIMMIOWriteDynamic, write, 0).status, kStatusSuccess);
    // The clock is manual, so simulated time has to be moved on by 1 ms here for the firmware
    // model to finish the command.
    hw.clock().advanceNs(1'000'000);
    const auto iface =
        roundTrip(kPlexaPCIMMIOReadDynamic, DynamicMmioRequest{0, CPU_ANY, {0, 0x48, 0x5DA4, 1}, 4}, 4);
    ASSERT_EQ(iface.status, kStatusSuccess);
    // The data is little-endian, so its byte 3 holds bits 24 to 31, and 0x80 in that byte is bit
    // 31, the busy bit set in 0x80000033.
    EXPECT_EQ(iface.out[sizeof(DynamicMmioRequest) + 3] & 0x80, 0) << "busy bit cleared by the firmware";
    const auto data =
        roundTrip(kPlexaPCIMMIOReadDynamic, DynamicMmioRequest{0, CPU_ANY, {0, 0x48, 0x5DA0, 1}, 4}, 4);
    ASSERT_EQ(data.status, kStatusSuccess);
    // 25 bytes of request record plus 4 bytes of data.
    EXPECT_EQ(data.information, 29u);
    std::uint32_t value;
    std::memcpy(&value, data.out.data() + sizeof(DynamicMmioRequest), 4);
    EXPECT_EQ(value, 0x10u);

    // The same register through the stored base.
    const auto stored = roundTrip(kPlexaPCIMMIOReadStored, MmioRequest{0, CPU_ANY, 0xFED10000, 0x5DA0, 4}, 4);
    ASSERT_EQ(stored.status, kStatusSuccess);
    // The data starts at byte 24, behind the request record. Only its low byte is compared, which
    // matches the 0x10 read through the dynamic path.
    EXPECT_EQ(stored.out[24], 0x10);
}

TEST_F(MachineDispatch, NonTurboOnACoreAt2400MHz) {
    std::vector<double> busy(hw.activeProcessorCount(), 0.0);
    // Only CPU 3 is busy. Unhalted cycles are counted while a core runs, so an idle core would not
    // show its clock frequency.
    busy[3] = 1.0;
    hw.machine().testAccess().setBusy(busy);
    // The ratio sits in bits 8 to 15 and counts steps of 100 MHz, so 24 requests 2400 MHz.
    ASSERT_EQ(writeMsr(3, kPerfCtl, 24 << 8), kStatusSuccess);
    // The counter is programmed before the request, which is only told which counter to read.
    ASSERT_EQ(writeMsr(3, kPerfEvtSel0, kUnhaltedCycles), kStatusSuccess);
    // Gives the machine 10 ms of simulated time to settle at the new ratio before the measurement
    // begins.
    hw.clock().advanceNs(10'000'000);
    const auto r = roundTrip(kPlexaCalcFreqNonTurbo, NonTurboRequest{3, kPmc0, 0x1808, 0, 0});
    ASSERT_EQ(r.status, kStatusSuccess);
    const auto out = recordOf<NonTurboRequest>(r);
    // Ticks is the divisor below, so a zero has to end the test here. The unary plus hands gtest a
    // copy instead of a reference to the record's field.
    ASSERT_GT(+out.ticks, 0u);
    // The ACPI timer runs at 3.579545 MHz, so ticks divided by that rate gives microseconds, and
    // cycles per microsecond are MHz. For example, about 3580 ticks are 1000 microseconds, and
    // 2,400,000 cycles in that time give 2400 MHz.
    const double mhz = out.count / (out.ticks / 3.579545);
    // A tolerance of 2 percent accepts 2352 to 2448 MHz.
    EXPECT_NEAR(mhz, 2400.0, 2400.0 * 0.02);
    // The measurement ran on CPU 3; the thread must be back on the processor it came from.
    EXPECT_EQ(hw.current, 0u);
}

TEST_F(MachineDispatch, PortsPhysicalMemoryAndFirmwareTables) {
    auto r = roundTrip(kPlexaReadPort, PortRequest{0, 1, 0x1808, 4, 0});
    ASSERT_EQ(r.status, kStatusSuccess);
    // RAM through the physical-memory pair.
    auto in = bytesOf(PhysMemRequest{0, 2, 0x100000, 0, 4}, 4);
    const std::uint32_t v = 0xC0FFEE11;
    // The payload follows the 24-byte request record.
    std::memcpy(in.data() + 24, &v, 4);
    ASSERT_EQ(send(kPlexaPhysicalMemWrite, in, 0).status, kStatusSuccess);
    // The write was bound to CPU 2 and the read is not bound. RAM is shared, so the value must be
    // the same.
    r = roundTrip(kPlexaPhysicalMemRead, PhysMemRequest{0, CPU_ANY, 0x100000, 0, 4}, 4);
    ASSERT_EQ(r.status, kStatusSuccess);
    std::uint32_t back;
    std::memcpy(&back, r.out.data() + 24, 4);
    EXPECT_EQ(back, v);
    // An address nothing decodes faults into an invalid parameter.
    r = roundTrip(kPlexaPCIMMIORead, MmioRequest{0, CPU_ANY, 0xF0000000, 0, 4}, 4);
    EXPECT_EQ(r.status, kStatusInvalidParameter);
}

// Runs the same fixture on another profile. SetUp still asserts that start succeeds, so the vendor
// gate refuses requests, not the start of the driver.
class OtherVendorMachine : public MachineDispatch {
  protected:
    OtherVendorMachine() : MachineDispatch("pellor-s-othervendor") {}
};
TEST_F(OtherVendorMachine, EveryCodeRefused) {
    EXPECT_EQ(drv.vendorGate(), PlexaDriver::kGateSet);
    // The shared check takes a send function, so it does not depend on this fixture or its
    // platform.
    expectVendorGateRefusesAll([this](std::uint32_t c, const std::vector<std::uint8_t>& in, std::uint32_t o) {
        return send(c, in, o);
    });
}

class SdevMachine : public MachineDispatch {
  protected:
    SdevMachine() : MachineDispatch("pellor-s-sdev") {}
};
TEST_F(SdevMachine, EcamCodesRefused) {
    EXPECT_EQ(drv.sdevGate(), PlexaDriver::kGateSet);
    // The check also needs the ECAM base, which is read from this machine's own MCFG table.
    expectSdevGate([this](std::uint32_t c, const std::vector<std::uint8_t>& in,
                          std::uint32_t o) { return send(c, in, o); },
                   ecamBase(hw));
}

}  // namespace
}  // namespace plexa::drv::test

namespace plexa::drv::test {
namespace {

// Garbage of every kind: any code, any lengths, any bytes. Every request completes with a status
// of the driver's set and never reports more bytes than the output buffer holds.
TEST_F(MachineDispatch, RandomRequestsCompleteWithinTheirBuffers) {
    // The seed is fixed, so a failing request comes back at the same iteration in every run. It
    // must not be zero, because the xorshift below would then produce only zeros.
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    const auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    const NtStatus allowed[] = {
        kStatusSuccess,      kStatusInvalidParameter, kStatusNoMemory, kStatusNoMoreEntries,
        kStatusNotSupported, kStatusAccessDenied,     0xFFFFFFFF /* control register 8 */};
    std::map<NtStatus, int> outcomes;
    for (int i = 0; i < 20000; ++i) {
        // About three in four requests use a code from the driver's table and the rest use a
        // random 32-bit number, so both the handlers and the rejection of unknown codes are
        // exercised.
        const std::uint32_t code =
            (next() % 4) ? kPlexaCodes[next() % kPlexaCodes.size()].code : static_cast<std::uint32_t>(next());
        if (code == kPlexaHaltCPU || code == kPlexaEnterCstate) continue;  // bounded waits, not garbage
        // Lengths run from 0 to 95. Input and output lengths are drawn separately, so either can
        // be empty or the longer one.
        std::vector<std::uint8_t> in(next() % 96);
        for (auto& b : in)
            b = static_cast<std::uint8_t>(next() % 4 ? next() % 8 : next());  // small values reach deeper
        const auto out = static_cast<std::uint32_t>(next() % 96);
        const Reply r = send(code, in, out);
        ++outcomes[r.status];
        ASSERT_NE(std::find(std::begin(allowed), std::end(allowed), r.status), std::end(allowed))
            << std::hex << code << " status " << r.status;
        // The limit is the caller's output length, not the size of the vector, which can be larger
        // when the input is longer.
        ASSERT_LE(r.information, out);
        // Failures report nothing, except the three requests that report their record regardless.
        const bool keepsRecord =
            code == kPlexaGetTargetPoolBounds || code == kPlexaMemTargetAllocate || code == kPlexaMapMemory;
        // Elsewhere, a failed request that reported bytes would hand its own input back as if it
        // were a result.
        if (r.status != kStatusSuccess && !keepsRecord) {
            ASSERT_EQ(r.information, 0u);
        }
    }
    // The walk reached the operations, not only the length checks.
    EXPECT_GT(outcomes[kStatusSuccess], 1000);
    // Both counts must be high: without successes the walk would have tested only refusals, and
    // without refusals its input would not have been garbage.
    EXPECT_GT(outcomes[kStatusInvalidParameter], 1000);
    NtStatus s;
    // A valid read after the whole walk shows that none of the random requests left the driver
    // unable to serve.
    readMsr(0, 0x606, &s);
    EXPECT_EQ(s, kStatusSuccess) << "still serving";
    EXPECT_EQ(hw.current, 0u) << "every binding undone";
}

}  // namespace
}  // namespace plexa::drv::test
