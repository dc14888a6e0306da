// The Plexadrv executable through the real device transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "driver/tests/CodeWalk.h"
#include "driver/tests/HostFixture.h"
#include "platform/deviceio/DeviceIoProtocol.h"
#include "platform/win/ServiceManager.h"

namespace plexa::drv::test {
namespace {

// The machine-specific registers behind the frequency test: event select 0, its counter and the
// ratio request. The event select also serves the round-trip tests, where any value can be written
// and read back unchanged.
constexpr std::uint32_t kPerfEvtSel0 = 0x186;
constexpr std::uint32_t kPmc0 = 0xC1;
constexpr std::uint32_t kPerfCtl = 0x199;
// Event 0x3C with unit mask 0, plus bits 16 and 17 (count in user and kernel mode) and bit 22
// (enable): 0x430000 | 0x3C. Without bit 22 the counter would stand still.
constexpr std::uint32_t kUnhaltedCycles = 0x43003C;

// The ECAM window of segment 0 in a profile's MCFG.
std::uint64_t ecamBaseOf(const std::string& profile) {
    // The document is held by value because the loaded profile is a temporary that dies at the end
    // of this statement; acpi below then refers into this copy. The first MCFG entry is the one
    // taken, and a missing key throws and fails the calling test.
    const auto doc = vorn::platform::MachineProfile::load(profile).raw();
    const auto& acpi = doc.at("acpi");
    return vorn::platform::parseProfileNumber(acpi.at("MCFG").at("entries").at(0).at("base"), "MCFG base");
}

// The value travels as two halves, high word first: 0x100000002 goes out as 1, then 2. No output
// is asked for, so the status is the whole answer.
NtStatus writeMsr(const SendFn& send, std::uint32_t cpu, std::uint32_t msr, std::uint64_t v) {
    return send(kPlexaWriteMSR,
                bytesOf(MSRRecord{0, cpu, msr, static_cast<std::uint32_t>(v >> 32),
                                  static_cast<std::uint32_t>(v)}),
                0)
        .status;
}
// A caller that expects a refusal must pass status and judge by that, since the returned number
// alone does not tell a failed read from a register holding the same value. The 20 is the size of
// the record, which comes back with the two content words filled in.
std::uint64_t readMsr(const SendFn& send, std::uint32_t cpu, std::uint32_t msr, NtStatus* status = nullptr) {
    const auto r = send(kPlexaReadMSR, bytesOf(MSRRecord{0, cpu, msr, 0, 0}), 20);
    if (status) *status = r.status;
    const auto rec = recordOf<MSRRecord>(r);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return std::uint64_t{rec.hiContent} << 32 | rec.loContent;
}
// Serves both configuration-read codes that share PciConfigRequest, with a fixed width of 4 bytes.
// The check is an EXPECT because gtest's ASSERT macros return without a value and so do not
// compile in a function that returns one.
std::uint32_t pciRead(const SendFn& send, std::uint32_t code, std::uint32_t bdf, std::uint32_t off) {
    const auto r = send(code, bytesOf(PciConfigRequest{0, bdf, off, 4, 0}), 20);
    EXPECT_EQ(r.status, kStatusSuccess);
    return recordOf<PciConfigRequest>(r).value;
}

// The walk over all 61 codes (and this build's own), on the default machine, another vendor's machine and
// firmware with an SDEV table.
TEST(PlexadrvHost, WalksAllSixtyOneCodes) {
    {
        // Each machine has its own block, so one HostProcess is destroyed before the next is
        // constructed.
        HostProcess host("pellor-s");
        expectShortBuffersRefused(host.sender());
        expectUnknownAndReservedCodes(host.sender());
        EXPECT_TRUE(host.alive());
    }
    {
        HostProcess host("pellor-s-othervendor");  // opening works; every request is refused
        expectVendorGateRefusesAll(host.sender());
    }
    {
        HostProcess host("pellor-s-sdev");
        // The window address is read from the same profile the host was started with; the two
        // names must stay equal.
        expectSdevGate(host.sender(), ecamBaseOf("pellor-s-sdev"));
    }
}

// Different values on CPUs 2 and 3, with CPU 4 left alone, show that the register is kept per
// processor: one shared register would return 0x22 for all three.
TEST(PlexadrvHost, MsrRoundTrips) {
    HostProcess host("pellor-s");
    const auto send = host.sender();
    ASSERT_EQ(writeMsr(send, 3, kPerfEvtSel0, 0x33), kStatusSuccess);
    ASSERT_EQ(writeMsr(send, 2, kPerfEvtSel0, 0x22), kStatusSuccess);
    EXPECT_EQ(readMsr(send, 3, kPerfEvtSel0), 0x33u) << "CPU 3's own value";
    EXPECT_EQ(readMsr(send, 2, kPerfEvtSel0), 0x22u);
    EXPECT_EQ(readMsr(send, 4, kPerfEvtSel0), 0u);

    NtStatus s;
    // The returned value is dropped on purpose; the status is what this read is for.
    readMsr(send, 3, 0x12345, &s);
    EXPECT_EQ(s, kStatusInvalidParameter) << "an MSR the profile does not declare";
    EXPECT_TRUE(host.alive());
    EXPECT_EQ(readMsr(send, 3, kPerfEvtSel0, &s), 0x33u) << "the host keeps serving";
    EXPECT_EQ(s, kStatusSuccess);

    // The reply must fit the caller's output buffer.
    const auto shortOut = send(kPlexaReadMSR, bytesOf(MSRRecord{0, 3, kPerfEvtSel0, 0, 0}), 8);
    // Eight bytes cannot hold the 20-byte record, and the request fails as a whole: information 0
    // means that no partial record is handed back.
    EXPECT_EQ(shortOut.status, kStatusNoMemory);
    EXPECT_EQ(shortOut.information, 0u);
}

// This build's MSR list through the host: every processor's own value in one request, as single
// reads give them; a failing entry fails alone, and a malformed list is refused with the host
// serving on.
TEST(PlexadrvHost, AnMsrListReadsEveryProcessorAsSingleReadsDo) {
    HostProcess host("pellor-s");
    const auto send = host.sender();
    // Processors are numbered 0 to 15 on this profile, which makes kCpus itself the first number
    // that does not exist.
    constexpr std::uint32_t kCpus = 16;
    std::vector<MSRRecord> entries;
    for (std::uint32_t cpu = 0; cpu < kCpus; ++cpu) {
        // The value carries the processor number, 0x100 for CPU 0 up to 0x10F for CPU 15, so an
        // entry answered by the wrong processor shows up.
        ASSERT_EQ(writeMsr(send, cpu, kPerfEvtSel0, 0x100 + cpu), kStatusSuccess);
        entries.push_back({0, cpu, kPerfEvtSel0, 0, 0});
    }
    entries.push_back({0, 5, 0x12345, 0, 0});           // an MSR the profile does not declare
    entries.push_back({0, kCpus, kPerfEvtSel0, 0, 0});  // no such processor
    // An 8-byte list header and 20 bytes for each entry: 16 good and 2 failing entries make 8 + 18
    // * 20 = 368 bytes, for input and output alike.
    const auto bytes = static_cast<std::uint32_t>(8 + entries.size() * 20);
    const auto r = send(kPlexaReadMSRList, msrList(entries), bytes);
    // The request succeeds although two entries fail; their failures are found in the entries
    // themselves.
    ASSERT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.information, bytes);
    const auto out = listEntries(r);
    ASSERT_EQ(out.size(), entries.size());
    for (std::uint32_t cpu = 0; cpu < kCpus; ++cpu) {
        // On return the reserved field carries the entry's own status. The unary plus hands the
        // macro a plain value instead of the record's field.
        EXPECT_EQ(+out[cpu].reserved, kStatusSuccess) << cpu;
        EXPECT_EQ(+out[cpu].loContent, 0x100 + cpu) << "CPU " << cpu << "'s own value";
        // The same register read singly must agree, which ties the list code to the code tested
        // above.
        EXPECT_EQ(readMsr(send, cpu, kPerfEvtSel0), out[cpu].loContent) << cpu;
    }
    // The two failing entries were appended last, so they sit at indexes 16 and 17, behind the
    // sixteen good ones.
    EXPECT_EQ(+out[kCpus].reserved, kStatusInvalidParameter);
    EXPECT_EQ(+out[kCpus + 1].reserved, kStatusInvalidParameter);
    EXPECT_EQ(+out[kCpus + 1].loContent, 0u);

    // One entry makes n 20, stored from byte 4 with its lowest byte first. Overwriting that byte
    // with 19 leaves the rest of the list well formed.
    auto malformed = msrList({{0, 1, kPerfEvtSel0, 0, 0}});
    malformed[4] = 19;  // n: not a whole number of entries
    // The output is as long as the input, so a short output buffer cannot be what gets the list
    // refused.
    const auto refused = send(kPlexaReadMSRList, malformed, static_cast<std::uint32_t>(malformed.size()));
    EXPECT_EQ(refused.status, kStatusInvalidParameter);
    EXPECT_EQ(refused.information, 0u);
    EXPECT_TRUE(host.alive());
    EXPECT_EQ(readMsr(send, 3, kPerfEvtSel0), 0x103u) << "the host keeps serving";
}

// The codes that write demand a handle with read access, so a handle opened for writing alone is
// refused on them, yet it may still read an MSR.
TEST(PlexadrvHost, WriteCodesNeedReadAccess) {
    HostProcess host("pellor-s");
    auto writeOnly = host.open(dio::kGenericWrite);
    ASSERT_TRUE(writeOnly);
    // Gives the write-only handle the shape the helpers take. It captures by reference, so the
    // handle has to outlive it.
    const auto send = [&](std::uint32_t c, const std::vector<std::uint8_t>& in, std::uint32_t o) {
        return HostProcess::sendOn(*writeOnly, c, in, o);
    };
    EXPECT_EQ(writeMsr(send, 0, kPerfEvtSel0, 1), kStatusAccessDenied);
    EXPECT_EQ(send(kPlexaWritePort, bytesOf(PortRequest{0, CPU_ANY, 0x80, 1, 0}), 0).status,
              kStatusAccessDenied);
    NtStatus s;
    readMsr(send, 0, kPerfEvtSel0, &s);
    EXPECT_EQ(s, kStatusSuccess);
    // Read through the fixture's own sender: the value is still 0, not the 1 that was sent, so the
    // refusal came before the register was touched.
    EXPECT_EQ(readMsr(host.sender(), 0, kPerfEvtSel0), 0u) << "the refused write changed nothing";
}

TEST(PlexadrvHost, PciPathsAgreeAndTheDynamicBarReachesTheMailbox) {
    HostProcess host("pellor-s");
    const auto send = host.sender();
    const std::uint64_t ecam = ecamBaseOf("pellor-s");
    // The same register is read through I/O ports, through the HAL and through the memory-mapped
    // window. All three must return the same 32 bits for each device and offset.
    for (std::uint32_t bdf : {0u, 2u << 8}) {
        for (std::uint32_t off : {0u, 0x10u, 0x48u}) {
            SCOPED_TRACE(testing::Message() << std::hex << bdf << " " << off);
            const std::uint32_t viaPorts = pciRead(send, kPlexaPCIRead, bdf, off);
            const std::uint32_t viaHal = pciRead(send, kPlexaPCIReadHyperV, bdf, off);
            PciExRequest e{};
            e.bdf = bdf;
            e.ecamBase = ecam;
            e.offset = off;
            e.n = 4;
            // The request is a 29-byte record followed by its data, here 4 bytes, which gives the
            // 33 bytes of output.
            const auto r = send(kPlexaPCIExAccess, bytesOf(e, 4), 33);
            ASSERT_EQ(r.status, kStatusSuccess);
            ASSERT_EQ(r.information, 33u);
            std::uint32_t viaEcam;
            // The length was asserted first, so the copy stays inside the reply. Offset 29 is not
            // aligned for a 32-bit load, hence memcpy.
            std::memcpy(&viaEcam, r.out.data() + 29, 4);
            EXPECT_EQ(viaPorts, viaHal);
            EXPECT_EQ(viaPorts, viaEcam);
        }
    }

    // The target is not a fixed address: the driver takes the base from configuration register
    // 0x48 of device 0 and adds 0x5DA4. The 4 bytes to write follow the 25-byte record.
    auto command = bytesOf(DynamicMmioRequest{0, CPU_ANY, {0, 0x48, 0x5DA4, 1}, 4}, 4);
    const std::uint32_t word = 0x80000033;  // busy | the EDRAM ratio query
    std::memcpy(command.data() + 25, &word, 4);
    ASSERT_EQ(send(kPlexaPCIMMIOWriteDynamic, command, 0).status, kStatusSuccess);
    // Starts with the busy bit set so that the loop runs at least once. It gives up after 200
    // polls, each at least 1 ms apart, and the assertion behind it then reports a command that did
    // not complete.
    std::uint32_t iface = 0x80000000;
    for (int i = 0; i < 200 && (iface & 0x80000000u); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto r = send(kPlexaPCIMMIOReadDynamic,
                            bytesOf(DynamicMmioRequest{0, CPU_ANY, {0, 0x48, 0x5DA4, 1}, 4}, 4), 29);
        ASSERT_EQ(r.status, kStatusSuccess);
        std::memcpy(&iface, r.out.data() + 25, 4);
    }
    ASSERT_EQ(iface & 0x80000000u, 0u) << "the firmware completes the command";
    // The data register is read after the busy bit has cleared, because until then the reply need
    // not be there.
    const auto data = send(kPlexaPCIMMIOReadDynamic,
                           bytesOf(DynamicMmioRequest{0, CPU_ANY, {0, 0x48, 0x5DA0, 1}, 4}, 4), 29);
    ASSERT_EQ(data.status, kStatusSuccess);
    ASSERT_EQ(data.information, 29u);
    std::uint32_t value;
    std::memcpy(&value, data.out.data() + 25, 4);
    EXPECT_EQ(value, 0x10u) << "MCHBAR+0x5DA0 holds the mailbox's reply";
}

TEST(PlexadrvHost, NonTurboOnACoreAt2400MHz) {
    // Every CPU busy at ratio 24, well inside the power limits.
    HostProcess host("pellor-s", {{"load", 1.0}});
    const auto send = host.sender();
    const std::uint32_t cpus = host.device().cpuCount();
    // The ratio sits in bits 8 and up: 24 << 8 is 0x1800, and 24 times 100 MHz gives the 2400 MHz
    // expected below.
    for (std::uint32_t c = 0; c < cpus; ++c) ASSERT_EQ(writeMsr(send, c, kPerfCtl, 24 << 8), kStatusSuccess);
    // Counting is switched on for CPU 3 alone, the processor named in the measurement requests.
    ASSERT_EQ(writeMsr(send, 3, kPerfEvtSel0, kUnhaltedCycles), kStatusSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Real time: the median of several measurements keeps preempted ones out, even on a busy
    // two-core machine.
    std::vector<double> mhz;
    // An odd number of runs leaves a true middle: after sorting, index 11 / 2 = 5 has five results
    // on either side.
    for (int i = 0; i < 11; ++i) {
        const auto r = send(kPlexaCalcFreqNonTurbo, bytesOf(NonTurboRequest{3, kPmc0, 0x1808, 0, 0}), 20);
        ASSERT_EQ(r.status, kStatusSuccess);
        ASSERT_EQ(r.information, 20u);
        const auto out = recordOf<NonTurboRequest>(r);
        ASSERT_GT(+out.ticks, 1000u) << "about 750 us of a 3.58 MHz timer";
        // Ticks divided by 3.579545 are microseconds, and cycles per microsecond are MHz. For
        // example, 2685 ticks are about 750 us, and 1,800,000 cycles in that time give about 2400.
        // The assertion on ticks also keeps the divisor from being zero.
        mhz.push_back(out.count / (out.ticks / 3.579545));
    }
    std::sort(mhz.begin(), mhz.end());
    // Two percent allows 48 MHz either way, 2352 to 2448.
    EXPECT_NEAR(mhz[mhz.size() / 2], 2400.0, 2400.0 * 0.02);
    // A measurement must name its processor: CPU_ANY, which the MSR read accepts, is refused here.
    EXPECT_EQ(send(kPlexaCalcFreqNonTurbo, bytesOf(NonTurboRequest{CPU_ANY, kPmc0, 0x1808, 0, 0}), 20).status,
              kStatusInvalidParameter);
}

}  // namespace
}  // namespace plexa::drv::test

namespace plexa::drv::test {
namespace {

// Started as the SDK starts it: a kernel-driver service whose binary is Plexadrv.
TEST(PlexadrvService, TheServiceManagerStartsAndStopsTheHost) {
    using namespace vorn::win;
    if (::geteuid() != 0) GTEST_SKIP() << "services need root";
    HostService host;
    ASSERT_TRUE(host.installed());
    const SC_HANDLE service = host.service();
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));

    std::uint32_t err = 0;
    // Opened once, without polling: when StartServiceA returns, the device must already be there.
    auto dev = dio::openDevice("\\\\.\\Plexadrv", dio::kGenericRead | dio::kGenericWrite, err);
    ASSERT_TRUE(dev) << "the device is there once the service runs, error " << err;
    const auto r = HostProcess::sendOn(*dev, kPlexaReadMSR, bytesOf(MSRRecord{0, 1, 0x606, 0, 0}), 20);
    EXPECT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(+recordOf<MSRRecord>(r).loContent, 0x000A0E03u);
    // The handle is closed before the stop, so the service does not have to stop under an open
    // device.
    dev.reset();

    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &st));
    // Queried once, with no wait, so the stop has to be complete by the time ControlService
    // returns.
    ASSERT_TRUE(QueryServiceStatus(service, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    // The device name must go away with the service.
    EXPECT_FALSE(dio::openDevice("\\\\.\\Plexadrv", dio::kGenericRead | dio::kGenericWrite, err));
}

// SIGTERM (the service stop), SIGINT and SIGHUP each end the host cleanly: exit code 0 and its
// device socket removed.
TEST(PlexadrvHost, EveryStopSignalEndsTheHostCleanly) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        // Built anew for each signal, and before the host is spawned and the socket path is asked
        // for.
        vorn::test::StateFolder state;
        ::setenv("QUORL_MACHINE_PROFILE", "pellor-s", 1);
        const std::string exe = std::string(VORN_BIN_DIR) + "/Plexadrv";
        // The array points into exe, which therefore has to live until the spawn. The cast is
        // needed because posix_spawn takes pointers to non-const characters.
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        // Started with the default dispositions, whatever the test runner was given.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec. Under a runner that ignores SIGHUP, for
        // instance, the host would inherit that and not see the signal sent below.
        for (const int standard : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, standard);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // The signal set takes effect only with this flag.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        // Passing environ hands the host the profile name set above.
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, &attributes, argv, environ), 0);
        posix_spawnattr_destroy(&attributes);
        const auto socket = dio::deviceSocketPath("Plexadrv");
        std::uint32_t err = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Readiness is judged by an open that succeeds, not by the socket file, which could exist
        // before anyone answers on it.
        while (!dio::openDevice("\\\\.\\Plexadrv", dio::kGenericRead, err) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(std::filesystem::exists(socket)) << "the host serves";

        ::kill(pid, signal);
        int status = -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // With WNOHANG, waitpid returns 0 while the host still runs and its pid once it has been
        // reaped, which also fills in status.
        while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Signal 0 sends nothing and just asks whether the process exists. A reaped host is gone,
        // so success here means that the wait ran out.
        if (::kill(pid, 0) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the host did not end";
        }
        // WIFEXITED matters: a host killed by the signal's default action would also end, but not
        // through its own exit path.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
}

}  // namespace
}  // namespace plexa::drv::test
