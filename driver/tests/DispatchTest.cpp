/*
 * Sends device control requests to a PlexaDriver running on a simulated platform, and checks the
 * status, the reply length and the reply bytes, along with what the platform recorded. The fixture
 * builds and starts a driver before each test; a request is packed into bytes, handed to
 * EvtIoDeviceControl in one buffer shared by input and output, and unpacked into a typed record
 * again. Platform state such as the current processor, the bind and restore counts, the registers
 * and the memory is set and inspected directly, which shows whether a refused request touched the
 * hardware. Tests that change what the driver looks up at startup must start a new driver before
 * sending more.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "driver/PlexaDriver.h"
#include "driver/tests/CodeWalk.h"
#include "driver/tests/FakePlatform.h"

namespace plexa::drv::test {
namespace {

// The platform is declared before the driver built on it, so it is destroyed after it. Keep that
// order when adding members.
class Dispatch : public ::testing::Test {
  protected:
    FakePlatform hw;
    std::unique_ptr<PlexaDriver> drv;
    // Goes into each request that send() builds, so a test can change the rights of its handle
    // between two requests.
    std::uint32_t access = kFileReadAccess | kFileWriteAccess;

    // Builds a new driver on the same platform, so changes made to hw survive while the driver's
    // own state starts afresh. The assertion returns only from this function: a failure during
    // SetUp() keeps the test body from running, but after a second call inside a test the body
    // goes on.
    void start() {
        drv = std::make_unique<PlexaDriver>(hw);
        ASSERT_EQ(drv->start(), kStatusSuccess);
    }
    void SetUp() override { start(); }

    // Input and output share one zero-filled buffer as long as the larger of the two, while the
    // request carries the two real lengths. With 4 bytes in and 28 out the buffer has 28 bytes,
    // but the driver is told that only 4 are input. When both are empty the pointer is null.
    Reply send(std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t outLength) {
        std::vector<std::uint8_t> buffer(std::max<std::size_t>(in.size(), outLength));
        std::copy(in.begin(), in.end(), buffer.begin());
        IoRequest req{code, buffer.empty() ? nullptr : buffer.data(), static_cast<std::uint32_t>(in.size()),
                      outLength, access};
        const IoCompletion c = drv->EvtIoDeviceControl(req);
        // Holds for every request sent through here, refused ones included: the driver may not
        // claim more bytes than the caller made room for.
        EXPECT_LE(c.information, outLength);
        Reply r{c.status, c.information, {}};
        // Only the bytes the driver claims become the reply, so input left in the shared buffer
        // after a refusal is not taken for an answer. The minimum keeps the copy inside the buffer
        // even when the check above has failed.
        r.out.assign(buffer.begin(), buffer.begin() + std::min<std::size_t>(c.information, buffer.size()));
        return r;
    }
    // Captures the fixture rather than the driver, so a call reaches whichever driver start() made
    // last.
    SendFn sender() {
        return [this](std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t out) {
            return send(code, in, out);
        };
    }
    // Sends a record followed by room for extra data bytes. By default the output is as long as
    // the input: a 24-byte MmioRequest with 4 extra bytes gives 28 for both. The default ~0u marks
    // an output length that was not given, so it cannot itself be used as a length.
    template <class T>
    Reply roundTrip(std::uint32_t code, const T& rec, std::size_t extra = 0, std::uint32_t out = ~0u) {
        return send(code, bytesOf(rec, extra),
                    out == ~0u ? static_cast<std::uint32_t>(sizeof(T) + extra) : out);
    }
};

// The walk over all 61 codes: lengths, unknown and reserved codes, then the vendor gate on another
// vendor's processor and the SDEV gate on firmware with an SDEV table.
TEST_F(Dispatch, WalkOfAllCodes) {
    // These two walks need the driver from SetUp(), before either gate is set by the platform
    // changes below.
    expectShortBuffersRefused(sender());
    expectUnknownAndReservedCodes(sender());

    // The gates are looked at only after a new start(), because the running driver was started on
    // the earlier platform.
    hw.vendor = "AuthenticXYZ";
    start();
    EXPECT_EQ(drv->vendorGate(), PlexaDriver::kGateSet);
    expectVendorGateRefusesAll(sender());

    // The vendor is put back along with the SDEV table, so the vendor gate passes and refusals in
    // the last walk can come from the SDEV gate alone.
    hw.vendor = "GenuineQuorl";
    hw.sdevTable = true;
    start();
    EXPECT_EQ(drv->vendorGate(), PlexaDriver::kGatePassed);
    EXPECT_EQ(drv->sdevGate(), PlexaDriver::kGateSet);
    expectSdevGate(sender(), hw.ecamBase);
}

// The fields are compared as texts, so a leading zero counts: "04" and "4" would differ.
TEST_F(Dispatch, VersionsAnswerTheirTexts) {
    auto r = send(kPlexaGetDriverVersion, {}, 16);
    ASSERT_EQ(r.status, kStatusSuccess);
    ASSERT_EQ(r.information, 16u);
    const auto v = recordOf<VersionRecord>(r);
    EXPECT_STREQ(v.major, "04");
    EXPECT_STREQ(v.minor, "08");
    EXPECT_STREQ(v.revision, "13");
    EXPECT_STREQ(v.build, "0");
    for (std::uint32_t code : {kPlexaGetCPULibVersion, kPlexaGetIOLibVersion, kPlexaGetPCILibVersion}) {
        r = send(code, {}, 4);
        ASSERT_EQ(r.status, kStatusSuccess);
        EXPECT_EQ(recordOf<std::uint32_t>(r), 0x00060004u);
    }
}

// The low digit of this register's value names the processor it was read on: 0x1003 on processor
// 3, 0x1001 on processor 1. Starting on processor 1 makes a missing binding or a missing restore
// visible.
TEST_F(Dispatch, MsrReadsOnTheNamedProcessorAndRestoresAffinity) {
    hw.current = 1;
    MSRRecord rec{0, 3, 0x10, 0, 0};
    auto r = roundTrip(kPlexaReadMSR, rec);
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, 20u);
    // The unary plus passes a copy of the value. The test macros take their arguments by
    // reference, which cannot be bound to a field of a packed record.
    EXPECT_EQ(+recordOf<MSRRecord>(r).loContent, 0x1003u);
    EXPECT_EQ(hw.current, 1u);
    EXPECT_EQ(hw.binds, hw.restores);

    rec.cpu = CPU_ANY;  // the running processor, no binding
    // The count so far, so that the CPU_ANY read can be shown to add no binding.
    const int binds = hw.binds;
    r = roundTrip(kPlexaReadMSR, rec);
    EXPECT_EQ(+recordOf<MSRRecord>(r).loContent, 0x1001u);
    EXPECT_EQ(hw.binds, binds);

    rec.cpu = hw.cpus;  // one past the last
    EXPECT_EQ(roundTrip(kPlexaReadMSR, rec).status, kStatusInvalidParameter);
}

// This build's MSR list: each entry is read as kPlexaReadMSR reads it, on its own processor, and
// carries its own status; one failing entry fails nothing else.
TEST_F(Dispatch, MsrListAnswersEachEntryAsItsOwnRead) {
    // Starting on processor 1 makes the CPU_ANY entry answer 0x1001, distinct from the 0x1003 of
    // the entry that names processor 3.
    hw.current = 1;
    const std::vector<MSRRecord> entries = {
        {0, 3, 0x10, 7, 7},        // CPU 3's own value; the halves sent are not read
        {0, CPU_ANY, 0x10, 0, 0},  // the running processor, no binding
        {0, 2, 0xDEAD, 0, 0},      // not implemented: faults
        {0, hw.cpus, 0x10, 0, 0},  // one past the last processor
        {0, 0, 0x611, 0, 0},
    };
    // The length is an 8-byte header and five entries of 20 bytes, 108 in all, the same going in
    // and coming out.
    const auto r = send(kPlexaReadMSRList, msrList(entries), 8 + 5 * 20);
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, 8u + 5 * 20);
    const auto out = listEntries(r);
    ASSERT_EQ(out.size(), 5u);
    // Each entry's status comes back in its reserved field, while the request as a whole succeeds
    // although two entries fail.
    const NtStatus statuses[] = {kStatusSuccess, kStatusSuccess, kStatusInvalidParameter,
                                 kStatusInvalidParameter, kStatusSuccess};
    // A failed entry comes back with both halves zero, so its contents cannot be mistaken for a
    // register value.
    const std::uint64_t values[] = {0x1003, 0x1001, 0, 0, 0xABCD0000u};
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(+out[i].reserved, statuses[i]);
        EXPECT_EQ(+out[i].cpu, entries[i].cpu);
        EXPECT_EQ(+out[i].msr, entries[i].msr);
        EXPECT_EQ(std::uint64_t{out[i].hiContent} << 32 | out[i].loContent, values[i]);
        // A lone read that fails returns no bytes, so there is no record to compare with.
        if (statuses[i] != kStatusSuccess) continue;
        // The same register read alone answers the same.
        const auto single = recordOf<MSRRecord>(roundTrip(kPlexaReadMSR, entries[i]));
        EXPECT_EQ(+single.hiContent, +out[i].hiContent);
        EXPECT_EQ(+single.loContent, +out[i].loContent);
    }
    EXPECT_EQ(hw.current, 1u) << "the binding of every entry is undone, the faulting one's too";
    EXPECT_EQ(hw.binds, hw.restores);
    // The list is one burst, closed on its way out; the single reads after it are in none.
    EXPECT_EQ(hw.burstsBegun, 1);
    EXPECT_EQ(hw.burstsEnded, 1);
    // Four of the five entries reach a read, the faulting one among them; the entry naming a
    // processor past the last is refused before that. The three single reads made in the loop are
    // not counted, since they ran outside the burst.
    EXPECT_EQ(std::count(hw.readsInBurst.begin(), hw.readsInBurst.end(), 1), 4);
}

TEST_F(Dispatch, MalformedMsrListsAreRefusedBeforeAnyRead) {
    const MSRRecord entry{0, 1, 0x10, 0, 0};
    // Sets the length the header declares apart from the bytes that really follow it, so the two
    // can disagree. n counts bytes, not entries: 40 means two entries. Only whole entries are
    // filled in.
    const auto withN = [&](std::uint32_t n, std::size_t entryBytes) {
        std::vector<std::uint8_t> in = bytesOf(MSRListRequest{0, n}, entryBytes);
        for (std::size_t at = 8; at + 20 <= in.size(); at += 20) std::memcpy(in.data() + at, &entry, 20);
        return in;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> in;
        std::uint32_t outLength;
        NtStatus status;
    };
    const int binds = hw.binds;
    // A bad n answers kStatusInvalidParameter, and a buffer too short for a good n answers
    // kStatusNoMemory. In the cases of the first kind both buffers are long enough for n, so n
    // alone is the reason: 0, 19 and 30 are no whole number of entries above zero, and 257 * 20 =
    // 5140 is over the limit of 256 * 20 = 5120.
    const Case cases[] = {
        {"no entries", withN(0, 0), 8, kStatusInvalidParameter},
        {"a part of an entry", withN(19, 19), 27, kStatusInvalidParameter},
        {"an entry and a part", withN(30, 30), 38, kStatusInvalidParameter},
        {"more entries than a list may carry", withN(257 * 20, 257 * 20), 8 + 257 * 20,
         kStatusInvalidParameter},
        {"fewer bytes than n says", withN(40, 20), 48, kStatusNoMemory},
        {"a header alone", withN(20, 0), 28, kStatusNoMemory},
        {"half a header", std::vector<std::uint8_t>(4, 0), 28, kStatusNoMemory},
        {"an output shorter than the reply", withN(20, 20), 27, kStatusNoMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = send(kPlexaReadMSRList, c.in, c.outLength);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, 0u);
    }
    EXPECT_TRUE(hw.readsInBurst.empty()) << "nothing was read";
    EXPECT_EQ(hw.binds, binds);
    // A refusal must not leave a burst open, whether or not one was begun.
    EXPECT_EQ(hw.burstsBegun, hw.burstsEnded);

    // The most a list may carry is served.
    const auto r = send(kPlexaReadMSRList, withN(256 * 20, 256 * 20), 8 + 256 * 20);
    ASSERT_EQ(r.status, kStatusSuccess);
    const auto out = listEntries(r);
    ASSERT_EQ(out.size(), 256u);
    // The last entry is checked because it shows that the list was served to its end; 0x1001 is
    // the value on processor 1, which each entry names.
    EXPECT_EQ(+out.back().loContent, 0x1001u);
    EXPECT_EQ(+out.back().reserved, kStatusSuccess);
}

// The fault comes while the request is bound to processor 2, so the binding has to be undone on
// the failing path too. The write and read that follow go to the same driver and show that it
// still serves.
TEST_F(Dispatch, UndeclaredMsrFaultsIntoInvalidParameterAndServingGoesOn) {
    const MSRRecord bad{0, 2, 0xDEAD, 0, 0};
    const auto r = roundTrip(kPlexaReadMSR, bad);
    EXPECT_EQ(r.status, kStatusInvalidParameter);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(hw.current, 0u);
    EXPECT_EQ(hw.binds, hw.restores);
    EXPECT_EQ(roundTrip(kPlexaWriteMSR, bad).status, kStatusInvalidParameter);

    MSRRecord w{0, 2, 0x186, 0x1, 0x43003C};
    EXPECT_EQ(roundTrip(kPlexaWriteMSR, w).status, kStatusSuccess);
    // The halves are cleared before reading back, so the value found must come from the register
    // and not from the bytes that were sent.
    w.hiContent = w.loContent = 0;
    EXPECT_EQ(recordOf<MSRRecord>(roundTrip(kPlexaReadMSR, w)).loContent, 0x43003Cu);
}

// The third status shows that the filter does not take every exception: a fault of another kind is
// left unhandled.
TEST_F(Dispatch, ExceptionFilterHandlesOnlyAccessAndPrivilegeFaults) {
    EXPECT_TRUE(PlexaDriver::DispatchExceptionFilter(kStatusAccessViolation));
    EXPECT_TRUE(PlexaDriver::DispatchExceptionFilter(kStatusPrivilegedInstruction));
    EXPECT_FALSE(PlexaDriver::DispatchExceptionFilter(0xC0000094));
}

TEST_F(Dispatch, WriteCodesNeedReadAccessOnTheHandle) {
    // Read access is what decides here: a handle with write access alone is refused both writes
    // but may still read an MSR, and a handle with read access alone may write one.
    access = kFileWriteAccess;
    const MSRRecord w{0, 0, 0x186, 0, 1};
    EXPECT_EQ(roundTrip(kPlexaWriteMSR, w).status, kStatusAccessDenied);
    const PortRequest p{0, CPU_ANY, 0x80, 1, 0x55};
    EXPECT_EQ(roundTrip(kPlexaWritePort, p).status, kStatusAccessDenied);
    // The refusal has to come before the port is touched, not merely be reported afterwards.
    EXPECT_TRUE(hw.portWrites.empty());
    EXPECT_EQ(roundTrip(kPlexaReadMSR, w).status, kStatusSuccess);
    access = kFileReadAccess;
    EXPECT_EQ(roundTrip(kPlexaWriteMSR, w).status, kStatusSuccess);
}

// The reply to a configuration write is the whole 20-byte record, so an output of 4 bytes is too
// short even though nothing was asked to be read.
TEST_F(Dispatch, ReplyLargerThanTheOutputBufferIsRefusedBeforeAnyAccess) {
    const PciConfigRequest w{0, 0, 0x40, 4, 0x12345678};
    const auto r = roundTrip(kPlexaPCIWrite, w, 0, 4);
    EXPECT_EQ(r.status, kStatusNoMemory);
    EXPECT_EQ(r.information, 0u);
    // Looks at the platform's configuration bytes directly, so the check does not depend on the
    // driver's own read path.
    std::uint32_t v;
    std::memcpy(&v, hw.pci.at(0).data() + 0x40, 4);
    EXPECT_EQ(v, 0u) << "the write must not have happened";
    // The reply needs 24 bytes of record and 8 of data. An output of 24 holds the record alone and
    // is refused; the default of 32 is served.
    MmioRequest m{0, CPU_ANY, 0xFED10000, 0, 8};
    EXPECT_EQ(roundTrip(kPlexaPCIMMIORead, m, 8, 24).status, kStatusNoMemory);
    EXPECT_EQ(roundTrip(kPlexaPCIMMIORead, m, 8).status, kStatusSuccess);
}

TEST_F(Dispatch, CpuidRunsOnTheNamedProcessor) {
    CpuidRequest rec{};
    rec.cpu = 2;
    rec.regs.eax = 1;
    auto r = roundTrip(kPlexaReadCPUID, rec);
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, 56u);
    // For CPUID leaf 1 the top byte of EBX is the initial APIC ID, which is 2 on the processor
    // named here.
    EXPECT_EQ(+recordOf<CpuidRequest>(r).regs.ebx >> 24, 2u);
    rec.cpu = 4;
    EXPECT_EQ(roundTrip(kPlexaReadCPUID, rec).status, kStatusInvalidParameter);
}

// The value is compared only for reads that succeed; in other rows it is a placeholder of 0.
struct RegisterCase {
    std::uint32_t code, cpu, reg;
    NtStatus status;
    std::uint64_t value;
};

TEST_F(Dispatch, ControlAndDebugRegisterNumbers) {
    // Register 8 is refused for both reading and writing, but with different statuses:
    // kStatusInvalidParameter for the read and 0xFFFFFFFF for the write. CPU_ANY is not accepted
    // for a control register read; the processor must be named.
    const RegisterCase cases[] = {
        {kPlexaReadControlReg, 0, 0, kStatusSuccess, 0x80050033u},
        {kPlexaReadControlReg, 1, 4, kStatusSuccess, 0x80050037u},
        {kPlexaReadControlReg, 0, 1, kStatusInvalidParameter, 0},
        {kPlexaReadControlReg, 0, 8, kStatusInvalidParameter, 0},  // never read: refused, not all ones
        {kPlexaReadControlReg, CPU_ANY, 0, kStatusInvalidParameter, 0},
        {kPlexaReadDebugReg, 0, 7, kStatusSuccess, 0xFFFF0FF7u},  // low 32 bits only
        {kPlexaReadDebugReg, 0, 4, kStatusInvalidParameter, 0},   // refused, not 0xFFFFFFFF
        {kPlexaReadDebugReg, 0, 5, kStatusInvalidParameter, 0},
        {kPlexaReadDebugReg, 4, 0, kStatusInvalidParameter, 0},
        {kPlexaWriteControlReg, 0, 1, kStatusInvalidParameter, 0},
        {kPlexaWriteControlReg, 0, 8, 0xFFFFFFFF, 0},
        {kPlexaWriteControlReg, 0, 3, kStatusSuccess, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " reg " << c.reg << " cpu " << c.cpu);
        const RegisterRequest rec{0, c.cpu, c.reg, 0};
        const auto r = roundTrip(c.code, rec);
        EXPECT_EQ(r.status, c.status);
        if (c.status == kStatusSuccess && c.code != kPlexaWriteControlReg) {
            EXPECT_EQ(+recordOf<RegisterRequest>(r).value, c.value);
        }
    }
}

TEST_F(Dispatch, ProcessorOperationsAndCpuAny) {
    // Whether CPU_ANY is accepted depends on the code: halting and invalidating caches need a
    // named processor, while the write-back request also takes the running one. Processor 4 is one
    // past the last.
    struct Case {
        std::uint32_t code, cpu;
        NtStatus status;
    } cases[] = {
        {kPlexaHaltCPU, CPU_ANY, kStatusInvalidParameter},
        {kPlexaHaltCPU, 1, kStatusSuccess},
        {kPlexaHaltCPU, 4, kStatusInvalidParameter},
        {kPlexaInvalidateCaches, CPU_ANY, kStatusInvalidParameter},
        {kPlexaInvalidateCaches, 3, kStatusSuccess},
        {kPlexaInvalidateWriteBack, CPU_ANY, kStatusSuccess},
        {kPlexaInvalidateWriteBack, 4, kStatusInvalidParameter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " cpu " << std::dec << c.cpu);
        EXPECT_EQ(roundTrip(c.code, CpuOnlyRequest{c.cpu}).status, c.status);
    }
    // A halt must end by itself, so the time asked of the platform has to be above zero and within
    // the limit.
    EXPECT_LE(hw.lastHaltUs, CpuLib::kMaxParkUs);
    EXPECT_GT(hw.lastHaltUs, 0u);
    // One write-back comes from kPlexaInvalidateCaches on processor 3 and one from
    // kPlexaInvalidateWriteBack on CPU_ANY. The refused requests add none.
    EXPECT_EQ(hw.wbinvds, 2) << "cache invalidation writes back";

    // A zero in the last field has a status of its own, kStatusNoMoreEntries, rather than
    // kStatusInvalidParameter.
    EXPECT_EQ(roundTrip(kPlexaInvalidateTLB, TlbRequest{1, 0, 0}).status, kStatusNoMoreEntries);
    EXPECT_EQ(roundTrip(kPlexaInvalidateTLB, TlbRequest{1, 0, 0x7000}).status, kStatusSuccess);

    DescriptorRequest d{0, 2, {}};
    auto r = roundTrip(kPlexaReadGDT, d);
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, 18u);
    // The area holds what the processor stores for a descriptor table in 64-bit mode: a 2-byte
    // limit and then the 8-byte base, hence the offset of 2. The low digit of the expected base is
    // the processor number.
    std::uint64_t base;
    std::memcpy(&base, recordOf<DescriptorRequest>(r).area + 2, 8);
    EXPECT_EQ(base, 0xFFFFF80000001002ull);
    r = roundTrip(kPlexaReadLDT, d);
    EXPECT_EQ(+recordOf<DescriptorRequest>(r).area[0], 0x28);
    // The same record with CPU_ANY is refused for the LDT but accepted for kPlexaReadAR.
    d.cpu = CPU_ANY;
    EXPECT_EQ(roundTrip(kPlexaReadLDT, d).status, kStatusInvalidParameter);
    EXPECT_EQ(roundTrip(kPlexaReadAR, d).status, kStatusSuccess);
    // The answer has 32 bits, equal to what control register 0 reads as on processor 0, and is not
    // cut to the low 16.
    r = roundTrip(kPlexaReadMSW, MswRequest{0, 1, 0});
    EXPECT_EQ(+recordOf<MswRequest>(r).value, 0x80050033u);
}

TEST_F(Dispatch, EnterCstateChecksItsRecordAndWaitsBounded) {
    CStateRequest c{};
    c.monitorAddress = 0x1000;
    c.mustBeZero = 1;
    EXPECT_EQ(roundTrip(kPlexaEnterCstate, c, 0, 0).status, kStatusInvalidParameter);
    // Still zero, so the record was refused before any wait began.
    EXPECT_EQ(hw.lastMwaitUs, 0u);
    c.mustBeZero = 0;
    c.monitorAddress = 0;
    EXPECT_EQ(roundTrip(kPlexaEnterCstate, c, 0, 0).status, kStatusInvalidParameter);
    c.monitorAddress = 0x1000;
    c.hints = 0x20;
    EXPECT_EQ(roundTrip(kPlexaEnterCstate, c, 0, 0).status, kStatusSuccess);
    // The wait is asked for with the full limit as its bound, so a processor that nothing wakes
    // does not stay parked.
    EXPECT_EQ(hw.lastMwaitUs, CpuLib::kMaxParkUs);
}

TEST_F(Dispatch, NonTurboMeasuresTicksAndCounts) {
    NonTurboRequest rec{3, hw.counterMsr, hw.pmTimerPort, 0, 0};
    auto r = roundTrip(kPlexaCalcFreqNonTurbo, rec);
    ASSERT_EQ(r.status, kStatusSuccess);
    const auto out = recordOf<NonTurboRequest>(r);
    ASSERT_GT(+out.ticks, 0u);
    // The ACPI timer runs at 3.579545 MHz, so ticks / 3.579545 is the elapsed time in
    // microseconds, and cycles per microsecond are MHz. The tolerance of 48 is two percent of
    // 2400.
    const double mhz = out.count / (out.ticks / 3.579545);
    EXPECT_NEAR(mhz, 2400.0, 48.0);
    EXPECT_EQ(hw.binds, hw.restores);

    rec.cpu = CPU_ANY;
    EXPECT_EQ(roundTrip(kPlexaCalcFreqNonTurbo, rec).status, kStatusInvalidParameter);
    rec.cpu = 0;
    // This request names a valid processor and fails only on the register, so the binding made for
    // it has to be undone after the fault.
    rec.msr = 0xDEAD;
    EXPECT_EQ(roundTrip(kPlexaCalcFreqNonTurbo, rec).status, kStatusInvalidParameter);
    EXPECT_EQ(hw.current, 0u);
}

TEST_F(Dispatch, NonTurboTickDifferenceWrapsAtTheTimerWidth) {
    // Start 100 ticks before a 24-bit wrap.
    hw.clockUs = (16777216.0 - 100.0) / 3.579545;
    const NonTurboRequest rec{1, hw.counterMsr, hw.pmTimerPort, 0, 0};
    auto out = recordOf<NonTurboRequest>(roundTrip(kPlexaCalcFreqNonTurbo, rec));
    // The measurement lasts 750 microseconds, about 2685 ticks. Starting at 16777116, the timer
    // wraps and ends near 2585; the difference kept to 24 bits is again about 2685. Without the
    // mask, a 32-bit subtraction would give more than four billion.
    EXPECT_NEAR(+out.ticks, 750 * 3.579545, 3.0);

    hw.fadtTimer32 = true;  // a 32-bit timer keeps all bits
    // The timer width is settled at startup, so the platform change takes effect only in a new
    // driver.
    start();
    EXPECT_EQ(drv->cpuLib().pmTimerMask(), 0xFFFFFFFFu);
    // The same 100 ticks before a wrap, now at 2 to the power of 32. A mask left at 24 bits would
    // not show in the tick count, which is why the mask is checked by itself above.
    hw.clockUs = (4294967296.0 - 100.0) / 3.579545;
    out = recordOf<NonTurboRequest>(roundTrip(kPlexaCalcFreqNonTurbo, rec));
    EXPECT_NEAR(+out.ticks, 750 * 3.579545, 3.0);
}

TEST_F(Dispatch, PortsAndSmi) {
    PortRequest p{0, 1, hw.pmTimerPort, 4, 0};
    auto r = roundTrip(kPlexaReadPort, p);
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, 20u);
    EXPECT_NE(+recordOf<PortRequest>(r).value, 0u);

    p.size = 3;
    p.value = 0xAAAA;
    r = send(kPlexaReadPort, bytesOf(p), 20);
    EXPECT_EQ(r.status, kStatusInvalidParameter);
    // The size is valid again, so the port is the only reason left to refuse: 0x10000 is one past
    // the 16-bit port range.
    p.size = 1;
    p.port = 0x10000;
    const int binds = hw.binds;
    EXPECT_EQ(roundTrip(kPlexaReadPort, p).status, kStatusInvalidParameter);
    EXPECT_EQ(hw.binds, binds) << "refused before binding";
    p.port = 0x80;
    p.value = 0x1A5;
    EXPECT_EQ(roundTrip(kPlexaWritePort, p).status, kStatusSuccess);
    // The platform gets the value uncut, 0x1A5, although the size is one byte.
    EXPECT_EQ(hw.portWrites.back(), std::make_pair(std::uint16_t{0x80}, 0x1A5u));

    mySMIStruct s{};
    s.cpu = CPU_ANY;
    s.port = 0xB2;
    s.rax = 0x1234;
    s.rbx = 0x10;
    r = roundTrip(kPlexaGenerateSMI, s);
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, 68u);
    // The expected rcx is 0x1234 + 0x10, so both input registers must have reached the platform
    // and its answer must have come back into the record.
    EXPECT_EQ(+recordOf<mySMIStruct>(r).rcx, 0x1244u);
    EXPECT_EQ(+recordOf<mySMIStruct>(r).rsi, 0x5151u);
    s.port = 0x10000;
    EXPECT_EQ(roundTrip(kPlexaGenerateSMI, s).status, kStatusInvalidParameter);
    // The port is put back first, so that processor 9 is what the last request is refused for.
    s.port = 0xB2;
    s.cpu = 9;
    EXPECT_EQ(roundTrip(kPlexaGenerateSMI, s).status, kStatusInvalidParameter);
}

struct PciCase {
    std::uint32_t code, bdf, offset, size;
    NtStatus status;
    std::uint32_t value;
};

TEST_F(Dispatch, PciConfigurationChecks) {
    const std::uint32_t igd = 2 << 8;
    // Narrower reads return the low bytes of the same dword: 0xA7007A11, 0x7A11, 0x11. Even a
    // single byte at offset 2 is refused, so alignment to the access size is not enough. 252 + 4 =
    // 256 is the last dword that fits.
    const PciCase cases[] = {
        {kPlexaPCIRead, 0, 0, 4, kStatusSuccess, 0xA7007A11},
        {kPlexaPCIRead, 0, 0, 2, kStatusSuccess, 0x7A11},
        {kPlexaPCIRead, 0, 0, 1, kStatusSuccess, 0x11},
        {kPlexaPCIRead, 0, 2, 1, kStatusInvalidParameter, 0},  // misaligned
        {kPlexaPCIRead, 0, 254, 4, kStatusInvalidParameter, 0},
        {kPlexaPCIRead, 0, 252, 4, kStatusSuccess, 0},
        {kPlexaPCIRead, 0, 0x48, 3, kStatusInvalidParameter, 0},
        {kPlexaPCIRead, 5 << 8, 0, 4, kStatusInvalidParameter, 0},  // absent function
        {kPlexaPCIRead, igd, 0, 4, kStatusSuccess, 0x46807A11},
        {kPlexaPCIReadHyperV, igd, 0, 4, kStatusSuccess, 0x46807A11},
        {kPlexaPCIReadHyperV, 0, 0x48, 4, kStatusSuccess, 0xFED10001},
        {kPlexaPCIReadHyperV, 0, 0x48, 8, kStatusInvalidParameter, 0},  // would write past the value field
        {kPlexaPCIReadHyperV, 0, 0x4A, 2, kStatusInvalidParameter, 0},
        {kPlexaPCIReadHyperV, 7 << 8, 0, 4, kStatusInvalidParameter, 0},
        {kPlexaDGPCIDeviceWrite, 7 << 8, 0x10, 4, kStatusSuccess, 0},  // no presence check
        {kPlexaDGPCIDeviceWrite, 0, 254, 4, kStatusInvalidParameter, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.code << " bdf " << c.bdf << " off " << c.offset << " size " << c.size);
        const auto r = roundTrip(c.code, PciConfigRequest{0, c.bdf, c.offset, c.size, 0});
        EXPECT_EQ(r.status, c.status);
        // Success returns the whole 20-byte record, for the write too, and a refusal returns
        // nothing.
        EXPECT_EQ(r.information, c.status == kStatusSuccess ? 20u : 0u);
        if (c.status == kStatusSuccess && c.code != kPlexaDGPCIDeviceWrite) {
            EXPECT_EQ(+recordOf<PciConfigRequest>(r).value, c.value);
        }
    }
}

// Each write is read back through the other path, which shows that both reach the same
// configuration space; a read through the writing path could hide a shared mistake.
TEST_F(Dispatch, PciWritesThroughPortsAndHal) {
    ASSERT_EQ(roundTrip(kPlexaPCIWrite, PciConfigRequest{0, 0, 0x40, 4, 0xCAFE0001}).status, kStatusSuccess);
    auto r = roundTrip(kPlexaPCIReadHyperV, PciConfigRequest{0, 0, 0x40, 4, 0});
    EXPECT_EQ(+recordOf<PciConfigRequest>(r).value, 0xCAFE0001u);
    ASSERT_EQ(roundTrip(kPlexaPCIWriteHyperV, PciConfigRequest{0, 0, 0x44, 4, 0xBEEF}).status,
              kStatusSuccess);
    r = roundTrip(kPlexaPCIRead, PciConfigRequest{0, 0, 0x44, 4, 0});
    EXPECT_EQ(+recordOf<PciConfigRequest>(r).value, 0xBEEFu);
}

TEST_F(Dispatch, PortHalAndEcamPathsAgree) {
    for (std::uint32_t off : {0u, 0x48u, 0x4Cu}) {
        const auto viaPorts =
            recordOf<PciConfigRequest>(roundTrip(kPlexaPCIRead, PciConfigRequest{0, 0, off, 4, 0}));
        const auto viaHal =
            recordOf<PciConfigRequest>(roundTrip(kPlexaPCIReadHyperV, PciConfigRequest{0, 0, off, 4, 0}));
        PciExRequest e{};
        e.ecamBase = hw.ecamBase | 0x7;  // low bits are cleared
        e.offset = off;
        e.n = 4;
        const auto r = roundTrip(kPlexaPCIExAccess, e, 4);
        ASSERT_EQ(r.status, kStatusSuccess);
        // The record takes 29 bytes and the 4 bytes of data follow it, which is why they are read
        // from offset 29.
        ASSERT_EQ(r.information, 33u);
        std::uint32_t viaEcam;
        std::memcpy(&viaEcam, r.out.data() + 29, 4);
        EXPECT_EQ(+viaPorts.value, +viaHal.value);
        EXPECT_EQ(+viaPorts.value, viaEcam);
    }
}

TEST_F(Dispatch, EcamChecks) {
    PciExRequest e{};
    e.ecamBase = hw.ecamBase;
    // A function has 4096 bytes of configuration space here, and 4000 + 100 runs past them.
    e.offset = 4000;
    e.n = 100;
    EXPECT_EQ(roundTrip(kPlexaPCIExAccess, e, 100).status, kStatusInvalidParameter);
    // In 32 bits 0xFFFFFFFF + 2 is 1, which would look well within range.
    e.offset = 0xFFFFFFFF;  // a wrapping sum must not pass
    e.n = 2;
    EXPECT_EQ(roundTrip(kPlexaPCIExAccess, e, 2).status, kStatusInvalidParameter);
    e.offset = 0x100;
    e.n = 4;
    e.operation = 2;  // neither read nor write
    auto r = roundTrip(kPlexaPCIExAccess, e, 4);
    EXPECT_EQ(r.status, kStatusInvalidParameter);
    e.operation = 1;
    auto in = bytesOf(e, 4);
    in[29] = 0x5A;
    r = send(kPlexaPCIExAccess, in, static_cast<std::uint32_t>(in.size()));
    EXPECT_EQ(r.status, kStatusSuccess);
    // A write returns no bytes, although the output buffer had room for the record and its data.
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(hw.pci.at(0)[0x100], 0x5A);
    e.bdf = 6 << 8;  // absent: refused by the presence check, written by the discrete-graphics code
    EXPECT_EQ(send(kPlexaPCIExAccess, bytesOf(e, 4), 33).status, kStatusInvalidParameter);
    // Operation 0 reads, so this request shows that the discrete-graphics code does without the
    // presence check for reads as well.
    e.operation = 0;
    EXPECT_EQ(send(kPlexaDGPCIDeviceAccess, bytesOf(e, 4), 33).status, kStatusSuccess);
}

TEST_F(Dispatch, MmioRequestsAddressTheirRegisters) {
    // The bytes at offset 0x100 and the one at offset 0 differ, so the first data byte tells
    // whether a code added the request's offset: 0x10 if it did, 0x99 if not.
    for (std::uint32_t i = 0; i < 8; ++i) hw.memory[0xFED10100 + i] = static_cast<std::uint8_t>(0x10 + i);
    hw.memory[0xFED10000] = 0x99;
    MmioRequest m{0, CPU_ANY, 0xFED10000, 0x100, 4};
    auto r = roundTrip(kPlexaPCIMMIORead, m, 4);  // the plain read ignores the offset
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, 28u);
    EXPECT_EQ(r.out[24], 0x99);
    r = roundTrip(kPlexaPCIMMIOReadStored, m, 4);
    EXPECT_EQ(r.out[24], 0x10);
    r = roundTrip(kPlexaGetSystemTables, m, 4);
    EXPECT_EQ(r.out[27], 0x13);
    // A length that is no power of two must still be copied whole: byte 24 + 5 of the reply is the
    // sixth data byte, 0x15.
    m.n = 6;
    r = roundTrip(kPlexaPCIMMIOReadStored, m, 6);
    EXPECT_EQ(r.out[29], 0x15);
    // The GPIO code refuses 8 bytes, which the other reads are not shown to do, and serves 4.
    m.n = 8;
    EXPECT_EQ(roundTrip(kPlexaMMIOReadGPIO, m, 8).status, kStatusInvalidParameter);
    m.n = 4;
    EXPECT_EQ(roundTrip(kPlexaMMIOReadGPIO, m, 4).information, 28u);

    auto in = bytesOf(MmioRequest{0, CPU_ANY, 0xFED10000, 0x200, 7}, 7);
    for (int i = 0; i < 7; ++i) in[24 + i] = static_cast<std::uint8_t>(0xA0 + i);
    r = send(kPlexaPCIMMIOWriteStored, in, 0);
    EXPECT_EQ(r.status, kStatusSuccess);
    // The last of the seven bytes lands at 0xFED10000 + 0x200 + 6, so both the offset and the odd
    // length were honoured.
    EXPECT_EQ(hw.memory[0xFED10206], 0xA6);

    for (std::uint64_t base : {std::uint64_t{0}, std::uint64_t{0xFFFFFFFF}}) {
        m.base = base;
        EXPECT_EQ(roundTrip(kPlexaPCIMMIORead, m, 4).status, kStatusInvalidParameter);
    }
    // The low half of this base is all ones, like the refused 0xFFFFFFFF, yet it is accepted: the
    // comparison must use all 64 bits.
    hw.declareMemory(0x1FFFFFFFF, 4, 0x77);
    m.base = 0x1FFFFFFFF;
    r = roundTrip(kPlexaPCIMMIORead, m, 4);
    EXPECT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.out[24], 0x77);
    m.base = 0x40000000;  // nothing decodes there
    // This base passes the checks and fails only on access, so the fault has to become a status
    // with no reply bytes.
    r = roundTrip(kPlexaPCIMMIORead, m, 4);
    EXPECT_EQ(r.status, kStatusInvalidParameter);
    EXPECT_EQ(r.information, 0u);
}

TEST_F(Dispatch, PrivateConfigAndDynamicBar) {
    // The address is the base plus 0xC6 shifted left by 16 plus the offset 0x10, which gives
    // 0xFDC60010.
    hw.declareMemory(0xFD000000 + 0xC60000 + 0x10, 4, 0x3C);
    PchConfigRequest p{0, CPU_ANY, 0xFD000000, 0xC6, 0x10, 4};
    auto r = roundTrip(kPlexaPCIMMIOReadPvtPCHConfigSpace, p, 4);
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, 32u);
    EXPECT_EQ(r.out[28], 0x3C);

    // The BAR register at 0x48 holds 0xFED10001. With its low flag bits cleared the base is
    // 0xFED10000, and adding 0x5DA0 gives this address.
    hw.memory[0xFED15DA0] = 0x42;
    DynamicMmioRequest d{0, CPU_ANY, {0, 0x48, 0x5DA0, 1}, 4};
    r = roundTrip(kPlexaPCIMMIOReadDynamic, d, 4);
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, 29u);
    EXPECT_EQ(r.out[25], 0x42);
    // A 32-bit BAR keeps only its low dword even when the next register is set.
    hw.setConfig32(0, 0, 0, 0x4C, 0x1);
    d.bar.barKind = 2;
    EXPECT_EQ(roundTrip(kPlexaPCIMMIOReadDynamic, d, 4).out[25], 0x42);
    // As a 64-bit BAR the register at 0x4C supplies the high half, so the same request now goes to
    // 0x1FED10000 plus the offset. The earlier read with this kind worked because that register
    // had not yet been set to 1.
    d.bar.barKind = 1;
    EXPECT_EQ(roundTrip(kPlexaPCIMMIOReadDynamic, d, 4).status, kStatusInvalidParameter)
        << "0x1FED10000 decodes nothing";
    d.bar.barOffset = 0x10;  // BAR 0 of the host bridge is 0
    EXPECT_EQ(roundTrip(kPlexaPCIMMIOReadDynamic, d, 4).status, kStatusInvalidParameter);
}

TEST_F(Dispatch, PhysicalMemoryRoundTrip) {
    hw.declareMemory(0x100000, 64);
    auto in = bytesOf(PhysMemRequest{0, 2, 0x100000, 0, 5}, 5);
    for (int i = 0; i < 5; ++i) in[24 + i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(send(kPlexaPhysicalMemWrite, in, 0).status, kStatusSuccess);
    // Reading three bytes from one past the start must give 2, 3 and 4 of the 1 to 5 written, so
    // an address that was rounded down would show.
    auto r = roundTrip(kPlexaPhysicalMemRead, PhysMemRequest{0, CPU_ANY, 0x100001, 0, 3}, 3);
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, 27u);
    EXPECT_EQ(r.out[24], 2);
    EXPECT_EQ(r.out[26], 4);
    EXPECT_EQ(roundTrip(kPlexaPhysicalMemRead, PhysMemRequest{0, 4, 0x100000, 0, 3}, 3).status,
              kStatusInvalidParameter);
    EXPECT_EQ(hw.binds, hw.restores);
}

TEST_F(Dispatch, RequestsWithoutEffect) {
    EXPECT_EQ(send(kPlexaServerAllowlistInit, {}, 0).status, kStatusSuccess);
    auto al = bytesOf(AllowlistRequest{0, 3, 0}, 3);
    EXPECT_EQ(send(kPlexaServerAllowlistInit, al, 0).status, kStatusSuccess);
    // The record still declares 3 bytes but only 2 follow, so the length check applies even to a
    // request that otherwise does nothing.
    al.pop_back();
    EXPECT_EQ(send(kPlexaServerAllowlistInit, al, 0).status, kStatusNoMemory);
    EXPECT_EQ(send(kPlexaDGPCIDeviceInit, {}, 0).status, kStatusSuccess);
    EXPECT_EQ(send(kPlexaSystemTablesInit, std::vector<std::uint8_t>(9), 3).status, kStatusSuccess);
}

// The replies are ignored on purpose: a port, an MSR and a configuration read are sent only to see
// that none of them prints with the default settings.
TEST_F(Dispatch, DefaultLoggingPrintsNothing) {
    roundTrip(kPlexaReadPort, PortRequest{0, 1, 0x80, 1, 0});
    roundTrip(kPlexaReadMSR, MSRRecord{0, 1, 0x10, 0, 0});
    roundTrip(kPlexaPCIRead, PciConfigRequest{0, 0, 0, 4, 0});
    EXPECT_TRUE(hw.printed.empty());
}

}  // namespace
}  // namespace plexa::drv::test
