// How the OS layer builds the driver's requests: configuration space in dwords and pieces, the
// routing of extended accesses, the hypervisor and SDEV variants, and what comes back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"
#include "sdk/plexa/tests/Buffer.h"
#include "sdk/plexa/tests/RecordingDevice.h"

namespace {

using plexa::test::DeviceScope;
using plexa::test::RecordingDevice;
using plexa::test::Request;

// These tests fill their buffers from 0xA0, so that the bytes sent stand out.
struct Buffer : plexa::test::Buffer {
    // Successive bytes count up from first, so Buffer(6) holds 0xA0 to 0xA5. A byte that arrives
    // in the wrong request or at the wrong place then shows which one it is.
    explicit Buffer(uint32_t size, uint8_t first = 0xA0) : plexa::test::Buffer(size, first) {}
};

// Configuration dwords read as their own offsets: dword 4 holds 4, 5, 6, 7.
bool configSpace(const Request& request, std::vector<uint8_t>& answer) {
    // Reads under either code get the same answer, so a test that switches to the hypervisor codes
    // can still check the bytes it receives.
    if (request.code == plexa::kPlexaPCIRead || request.code == plexa::kPlexaPCIReadHyperV) {
        auto record = request.as<plexa::PciConfigRequest>();
        // The bytes go straight into the value field of the reply. A request for offset 252 is
        // answered with 252, 253, 254, 255, the last values a byte can hold; the cast would wrap
        // an offset of 256 to 0.
        for (uint32_t i = 0; i < 4; ++i)
            answer[offsetof(plexa::PciConfigRequest, value) + i] = static_cast<uint8_t>(record.offset + i);
    }
    // Any other code is accepted with its reply left as it came, so writes succeed without a
    // branch of their own.
    return true;
}

// The hypervisor bit of CPUID leaf 1, as a processor under a hypervisor answers it.
RecordingDevice::Answer cpuidHypervisor(bool present) {
    // The flag is captured by value because the device calls this function long after
    // cpuidHypervisor has returned.
    return [present](const Request& request, std::vector<uint8_t>& answer) {
        if (request.code == plexa::kPlexaReadCPUID) {
            auto record = request.as<plexa::CpuidRequest>();
            // The hypervisor bit is bit 31 of ecx. It is set for whatever leaf is asked, so the
            // test below checks separately that the probe asked for leaf 1.
            record.regs.ecx = present ? 0x80000000u : 0;
            std::memcpy(answer.data(), &record, sizeof record);
            return true;
        }
        // Everything but CPUID goes on to configSpace, which lets one device serve both the probe
        // and the configuration accesses made after it.
        return configSpace(request, answer);
    };
}

// Each logged request is read as a PciConfigRequest without a look at its code, so the log must
// hold configuration requests only; call clear() first if a probe ran on the same device.
std::vector<uint32_t> configOffsets(const RecordingDevice& device) {
    std::vector<uint32_t> offsets;
    for (const Request& r : device.requests()) offsets.push_back(r.as<plexa::PciConfigRequest>().offset);
    return offsets;
}

struct ConfigRead {
    uint32_t offset;
    uint32_t size;
    std::vector<uint32_t> dwords;  // offsets of the requests sent
    std::vector<uint8_t> bytes;    // what the caller receives
};

// A read is widened to the dwords that cover it, and the caller's bytes are then picked out.
// Offset 2 with size 8 covers bytes 2 to 9, so dwords 0, 4 and 8 are read and 2 to 9 are handed
// back. A read of size 0 succeeds without sending anything.
TEST(PlexaConfigSpace, ReadsWholeDwordsAndTakesTheCallersBytesFromThem) {
    const std::vector<ConfigRead> cases = {
        {2, 4, {0, 4}, {2, 3, 4, 5}},              // a device identifier at offset 2
        {0, 8, {0, 4}, {0, 1, 2, 3, 4, 5, 6, 7}},  // a 64-bit base address
        {2, 8, {0, 4, 8}, {2, 3, 4, 5, 6, 7, 8, 9}},
        {5, 1, {4}, {5}},
        {254, 2, {252}, {254, 255}},
        {252, 4, {252}, {252, 253, 254, 255}},
        {0, 0, {}, {}},
    };
    for (const ConfigRead& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " size " + std::to_string(c.size));
        // Each case gets a new device, so its log starts empty. The scope is declared after the
        // device and is therefore destroyed first, which keeps the device alive for as long as the
        // library may send to it.
        RecordingDevice device(configSpace);
        DeviceScope scope(device);
        Buffer buffer(c.size);
        ASSERT_EQ(PCIRead(0x0010, c.offset, buffer.get()), 1u);
        EXPECT_EQ(configOffsets(device), c.dwords);
        for (const Request& r : device.requests()) {
            EXPECT_EQ(r.code, plexa::kPlexaPCIRead);
            // The unary plus turns the field into a plain number. EXPECT_EQ takes its arguments by
            // reference, which a field of a packed record may not allow, and a byte-sized field
            // would be printed as a character.
            EXPECT_EQ(+r.as<plexa::PciConfigRequest>().size, 4u);
            EXPECT_EQ(+r.as<plexa::PciConfigRequest>().bdf, 0x0010u);
        }
        EXPECT_EQ(buffer.bytes(), c.bytes);
    }
}

struct ConfigPiece {
    uint32_t offset;
    uint32_t size;
    std::vector<uint8_t> data;
};

// Writes are not widened as reads are, since a whole dword would also store neighbouring bytes
// that the caller never gave. Pieces are counted from the caller's offset without aligning it:
// offset 2 with size 6 becomes four bytes at 2 and two bytes at 6.
TEST(PlexaConfigSpace, WritesPiecesOfUpToFourBytesFromTheCallersOffset) {
    struct Case {
        uint32_t offset;
        uint32_t size;
        std::vector<ConfigPiece> pieces;
    };
    const std::vector<Case> cases = {
        {2, 4, {{2, 4, {0xA0, 0xA1, 0xA2, 0xA3}}}},
        {2, 6, {{2, 4, {0xA0, 0xA1, 0xA2, 0xA3}}, {6, 2, {0xA4, 0xA5}}}},
        {0, 8, {{0, 4, {0xA0, 0xA1, 0xA2, 0xA3}}, {4, 4, {0xA4, 0xA5, 0xA6, 0xA7}}}},
        {0x41, 1, {{0x41, 1, {0xA0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " size " + std::to_string(c.size));
        RecordingDevice device;
        DeviceScope scope(device);
        Buffer buffer(c.size);
        ASSERT_EQ(PCIWrite(0x0010, c.offset, buffer.get()), 1u);
        auto sent = device.requests();
        // The count has to stop the test when it is wrong, because the loop below uses one index
        // for both lists.
        ASSERT_EQ(sent.size(), c.pieces.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            auto record = sent[i].as<plexa::PciConfigRequest>();
            EXPECT_EQ(sent[i].code, plexa::kPlexaPCIWrite);
            EXPECT_EQ(+record.offset, c.pieces[i].offset);
            EXPECT_EQ(+record.size, c.pieces[i].size);
            // Only the first size bytes of the value field are compared; what a shorter piece
            // leaves in the rest of the field is not part of the expectation.
            std::vector<uint8_t> value(c.pieces[i].size);
            std::memcpy(value.data(), &record.value, value.size());
            EXPECT_EQ(value, c.pieces[i].data);
        }
    }
}

TEST(PlexaConfigSpace, ARefusedPieceEndsTheAccessWithTheDriversResult) {
    int calls = 0;
    // The first request is accepted and the second refused. The counter is captured by reference,
    // so setting it back to 0 arms the same device again for the read half of the test.
    RecordingDevice device([&calls](const Request&, std::vector<uint8_t>&) { return ++calls < 2; });
    DeviceScope scope(device);
    Buffer write(8);
    EXPECT_EQ(PCIWrite(0, 0, write.get()), 0u);
    EXPECT_EQ(device.requests().size(), 2u) << "the first piece stays written, nothing after the refusal";

    calls = 0;
    device.clear();
    Buffer read(8, 0x11);
    EXPECT_EQ(PCIRead(0, 0, read.get()), 0u);
    EXPECT_EQ(device.requests().size(), 2u);
}

// The dword path is taken when offset plus size stays below 256. From offset 252, three bytes give
// 255 and go as a plain configuration read, while four bytes give 256 and already go as an
// extended access, although their last byte is at 255.
TEST(PlexaConfigSpace, ExtendedAccessesBelowOffset256OnSegmentZeroTakeTheDwordPath) {
    struct Case {
        std::string what;
        uint32_t bdf;
        uint32_t offset;
        uint32_t size;
        uint32_t code;
    };
    const std::vector<Case> cases = {
        {"ends at 255", 0, 252, 3, plexa::kPlexaPCIRead},
        {"ends at 256", 0, 252, 4, plexa::kPlexaPCIExAccess},
        {"beyond 256", 0, 0x100, 4, plexa::kPlexaPCIExAccess},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDevice device(configSpace);
        DeviceScope scope(device);
        Buffer buffer(c.size);
        EXPECT_EQ(PCIExRead(c.bdf, c.offset, buffer.get()), 1u);
        // The check must stop the case here, since front() on an empty list is undefined.
        ASSERT_FALSE(device.requests().empty());
        EXPECT_EQ(device.requests().front().code, c.code);
    }
}

// The bits of the address from 16 up hold the segment, so 1u << 16 is segment 1. Writes below 256
// keep the discrete graphics code even there, whereas a read on segment 0 goes out as an ordinary
// configuration read.
TEST(PlexaConfigSpace, DiscreteGraphicsWritesBelow256GoInPiecesWhateverTheSegment) {
    RecordingDevice device;
    DeviceScope scope(device);
    Buffer buffer(4);
    ASSERT_EQ(DGPCIDeviceWrite(1u << 16, 0x10, buffer.get()), 1u);
    ASSERT_EQ(device.codes(), std::vector<uint32_t>{plexa::kPlexaDGPCIDeviceWrite});

    device.clear();
    ASSERT_EQ(DGPCIDeviceRead(0, 0x10, buffer.get()), 1u);
    EXPECT_EQ(device.codes(), std::vector<uint32_t>{plexa::kPlexaPCIRead});
}

// probePlatform settles which codes later accesses use, and that answer outlives the device that
// gave it. The second half therefore probes again with the bit clear: it shows that the switch
// goes back, and it leaves the plain codes in force for tests that run afterwards in this process.
TEST(PlexaPlatformProbes, AHypervisorSwitchesConfigurationAccessToTheHypervisorCodes) {
    {
        RecordingDevice device(cpuidHypervisor(true));
        DeviceScope scope(device);
        ASSERT_EQ(plexa::probePlatform(), 1u);
        ASSERT_TRUE(plexa::hyperVEnabled());
        auto probe = device.requests().front().as<plexa::CpuidRequest>();
        EXPECT_EQ(+probe.cpu, 0u);
        EXPECT_EQ(+probe.regs.eax, 1u);
        // The probe's own requests are dropped, so that codes() below lists nothing but the four
        // accesses.
        device.clear();

        Buffer buffer(4);
        EXPECT_EQ(PCIRead(0, 2, buffer.get()), 1u);
        EXPECT_EQ(PCIWrite(0, 2, buffer.get()), 1u);
        EXPECT_EQ(PCIExRead(0, 0x40, buffer.get()), 1u);
        EXPECT_EQ(DGPCIDeviceWrite(0, 0x40, buffer.get()), 1u);
        // Four calls make five requests: the read of four bytes at offset 2 needs dwords 0 and 4,
        // while the write at offset 2 is a single piece. The extended read at 0x40 follows the
        // dword path and so takes the hypervisor code too; the discrete graphics write keeps its
        // own.
        EXPECT_EQ(device.codes(),
                  (std::vector<uint32_t>{plexa::kPlexaPCIReadHyperV, plexa::kPlexaPCIReadHyperV,
                                         plexa::kPlexaPCIWriteHyperV, plexa::kPlexaPCIReadHyperV,
                                         plexa::kPlexaDGPCIDeviceWrite}));
    }
    RecordingDevice device(cpuidHypervisor(false));
    DeviceScope scope(device);
    ASSERT_EQ(plexa::probePlatform(), 1u);
    EXPECT_FALSE(plexa::hyperVEnabled());
    device.clear();
    Buffer buffer(4);
    EXPECT_EQ(PCIRead(0, 0, buffer.get()), 1u);
    EXPECT_EQ(device.codes(), std::vector<uint32_t>{plexa::kPlexaPCIRead});
}

TEST(PlexaPlatformProbes, AFailedHypervisorProbeIsTheProbesStatus) {
    RecordingDevice device([](const Request&, std::vector<uint8_t>&) { return false; });
    DeviceScope scope(device);
    EXPECT_EQ(plexa::probePlatform(), 0u);
}

TEST(PlexaPlatformProbes, AnSdevTableRefusesEnhancedAndDiscreteGraphicsAccessWithoutSending) {
    // The profile must be in place before probePlatform runs, since sdevTablePresent is relied on
    // only after the probe. The next test sets a profile of its own for the same reason.
    vorn::platform::MachineProfile::useForThisProcess(vorn::platform::MachineProfile::load("pellor-s-sdev"));
    RecordingDevice device(cpuidHypervisor(false));
    DeviceScope scope(device);
    ASSERT_EQ(plexa::probePlatform(), 1u);
    ASSERT_TRUE(plexa::sdevTablePresent());
    device.clear();

    Buffer buffer(4);
    EXPECT_EQ(PCIExRead(0, 0x100, buffer.get()), 2u);
    EXPECT_EQ(PCIExWrite(0, 0x100, buffer.get()), 2u);
    EXPECT_EQ(DGPCIDeviceRead(0x0200, 0x100, buffer.get()), 2u);
    EXPECT_EQ(DGPCIDeviceWrite(0x0200, 0x100, buffer.get()), 2u);
    // Offset 0 with four bytes would fit the dword path on segment 0. On segment 1 it counts as an
    // enhanced access, and is refused like the ones at 0x100.
    EXPECT_EQ(PCIExRead(1u << 16, 0, buffer.get()), 2u) << "another segment never takes the dword path";
    EXPECT_TRUE(device.requests().empty());

    // What the dword path serves is still sent.
    EXPECT_EQ(PCIExRead(0, 0x10, buffer.get()), 1u);
    EXPECT_EQ(DGPCIDeviceWrite(0x0200, 0x10, buffer.get()), 1u);
    EXPECT_EQ(device.codes(), (std::vector<uint32_t>{plexa::kPlexaPCIRead, plexa::kPlexaDGPCIDeviceWrite}));
}

// This is the counterpart of the test above: the same PCIExRead at 0x100 that was answered with 2
// now reaches the driver.
TEST(PlexaPlatformProbes, WithoutAnSdevTableEnhancedAccessIsSent) {
    vorn::platform::MachineProfile::useForThisProcess(vorn::platform::MachineProfile::load("pellor-s"));
    RecordingDevice device(cpuidHypervisor(false));
    DeviceScope scope(device);
    ASSERT_EQ(plexa::probePlatform(), 1u);
    EXPECT_FALSE(plexa::sdevTablePresent());
    device.clear();
    Buffer buffer(4);
    EXPECT_EQ(PCIExRead(0, 0x100, buffer.get()), 1u);
    EXPECT_EQ(device.codes(), std::vector<uint32_t>{plexa::kPlexaPCIExAccess});
}

// One refusing device serves every row, so the differences in status come from the functions
// alone: some hand back 0, others turn the refusal into 5, and GenerateSMI returns a system error
// code. A caller cannot test for one failure value across the whole library, but 1 is success
// throughout.
TEST(PlexaRefusals, EachFunctionAnswersARefusalAsItsFamilyDoes) {
    RecordingDevice device([](const Request&, std::vector<uint8_t>&) { return false; });
    DeviceScope scope(device);
    struct Case {
        std::string what;
        std::function<uint32_t()> call;
        uint32_t status;
    };
    const std::vector<Case> cases = {
        {"MSR read",
         [] {
             MSRRecord r{};
             // The number must not be 0: ReadMSR answers MSR 0 with 2 and sends nothing, so the
             // driver's refusal would never be reached.
             r.msr = 0x10;
             return ReadMSR(&r);
         },
         0},
        {"MSR write",
         [] {
             MSRRecord r{};
             r.msr = 0x10;
             return WriteMSR(&r);
         },
         0},
        {"CPUID",
         [] {
             CPUIDRecord r{};
             return ReadCPUID(CPU_ANY, &r);
         },
         0},
        {"port",
         [] {
             Buffer b(1);
             return ReadPort(0x80, b.get());
         },
         0},
        {"stored MMIO",
         [] {
             Buffer b(4);
             return PCIMMIOReadStored(0xFED10000, 0, b.get());
         },
         0},
        {"GPIO of 2 bytes",
         [] {
             Buffer b(2);
             return MMIOReadGPIO(0xFED10000, 0, b.get());
         },
         0},
        {"allow-list",
         [] {
             PlexaAllowlistRecord r{};
             return ServerAllowlistInit(&r);
         },
         0},
        {"driver version",
         [] {
             LibVersion v{};
             return GetPlexaDriverVersion(&v);
         },
         5},
        {"library version word",
         [] {
             uint32_t v = 0;
             return GetCPULibVersion(&v);
         },
         5},
        {"pool", [] { return AddTargetPool(0, 0x1000); }, 5},
        {"non-turbo",
         [] {
             NonTurboRequest r{};
             return CalcFreqNonTurbo(&r);
         },
         5},
        {"SMI: the system's error",
         [] {
             SmiRegisterBlock b{};
             int x = 0;
             return GenerateSMI(0xB2, &x, &b);
         },
         vorn::win::ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.status);
    }
}

TEST(PlexaRefusals, ARefusedByteBufferReadLeavesTheCallersBytes) {
    RecordingDevice device([](const Request&, std::vector<uint8_t>&) { return false; });
    DeviceScope scope(device);
    uint8_t bytes[4] = {9, 9, 9, 9};
    EXPECT_EQ(ReadMMIOStored(0xFED10000, 0x5DA0, bytes, sizeof bytes), 0u);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{9, 9, 9, 9}));
}

// For most codes the device copies the request, changes only the fields a driver would fill in and
// copies it back, so the caller's own fields return as they were sent. The checks below then tell
// which fields each function takes over from the reply.
TEST(PlexaAnswers, TheDriversAnswersComeBackIntoTheCallersRecords) {
    RecordingDevice device([](const Request& request, std::vector<uint8_t>& answer) {
        if (request.code == plexa::kPlexaReadMSR) {
            auto r = request.as<MSRRecord>();
            r.hiContent = 0x11112222;
            r.loContent = 0x33334444;
            std::memcpy(answer.data(), &r, sizeof r);
        } else if (request.code == plexa::kPlexaReadCPUID) {
            auto r = request.as<plexa::CpuidRequest>();
            // The vendor text is read in the order ebx, edx, ecx, but the record holds ecx before
            // edx. The middle part of the text is therefore the last word here, and the test joins
            // the three in reading order to get GenuineQuorl.
            r.regs = {0, 0x20, 0x756E6547, 0x6C726F75, 0x51656E69};
            std::memcpy(answer.data(), &r, sizeof r);
        } else if (request.code == plexa::kPlexaReadPort) {
            auto r = request.as<plexa::PortRequest>();
            // The reply is always four bytes wide, and the caller's buffer decides how many are
            // kept. A two-byte read takes the low ones, 0xDD and then 0xCC.
            r.value = 0xAABBCCDD;
            std::memcpy(answer.data(), &r, sizeof r);
        } else if (request.code == plexa::kPlexaGetDriverVersion) {
            std::memcpy(answer.data(), &plexa::kPlexaDriverVersion, sizeof plexa::kPlexaDriverVersion);
        } else if (request.code == plexa::kPlexaMemTargetAllocate || request.code == plexa::kPlexaMapMemory ||
                   request.code == plexa::kPlexaGetTriggerMemory) {
            auto r = request.as<PlexaTargetRecord>();
            // For a mapping the physical address is the caller's input and is left alone; for an
            // allocation or the trigger memory it is part of the driver's answer.
            if (request.code != plexa::kPlexaMapMemory) r.physical = 0x5000;
            if (request.code == plexa::kPlexaGetTriggerMemory) r.size = 4096;
            r.userAddress = 0x6000;
            r.kernelAddress = 0x7000;
            r.mdlHandle = 0x8000;
            std::memcpy(answer.data(), &r, sizeof r);
        } else if (request.code == plexa::kPlexaPCIMMIOReadStored) {
            // The data of a memory-mapped read follows the request header in the reply, so the
            // first byte for the caller is at sizeof(MmioRequest).
            answer[sizeof(plexa::MmioRequest)] = 0x5A;
        } else if (request.code == plexa::kPlexaGenerateSMI) {
            auto r = request.as<plexa::mySMIStruct>();
            r.rcx = 0xC;
            r.rsi = 0x5;
            std::memcpy(answer.data(), &r, sizeof r);
        }
        return true;
    });
    DeviceScope scope(device);

    MSRRecord msr{};
    msr.msr = 0xCE;
    ASSERT_EQ(ReadMSR(&msr), 1u);
    EXPECT_EQ(+msr.hiContent, 0x11112222u);
    EXPECT_EQ(+msr.loContent, 0x33334444u);

    CPUIDRecord cpuid{};
    ASSERT_EQ(ReadCPUID(CPU_ANY, &cpuid), 1u);
    char vendor[13] = {};
    std::memcpy(vendor, &cpuid.ebx, 4);
    std::memcpy(vendor + 4, &cpuid.edx, 4);
    std::memcpy(vendor + 8, &cpuid.ecx, 4);
    EXPECT_STREQ(vendor, "GenuineQuorl");

    Buffer port(2);
    ASSERT_EQ(ReadPort(0x1808, port.get()), 1u);
    EXPECT_EQ(port.bytes(), (std::vector<uint8_t>{0xDD, 0xCC}));

    LibVersion version;
    // The record is filled with x first, so a member that the call left unwritten, or a string
    // without its terminator, could not compare equal.
    std::memset(&version, 'x', sizeof version);
    ASSERT_EQ(GetPlexaDriverVersion(&version), 1u);
    EXPECT_STREQ(version.major, "04");
    EXPECT_STREQ(version.minor, "08");
    EXPECT_STREQ(version.build, "13");
    EXPECT_STREQ(version.revision, "0");

    PlexaTargetRecord target{};
    target.size = 0x1000;
    ASSERT_EQ(MemTargetAllocate(&target), 1u);
    EXPECT_EQ(+target.physical, 0x5000u);
    EXPECT_EQ(+target.userAddress, 0x6000u);
    EXPECT_EQ(+target.mdlHandle, 0x8000u);

    PlexaTargetRecord mapping{};
    mapping.physical = 0x9000;
    ASSERT_EQ(MapMemory(&mapping), 1u);
    EXPECT_EQ(+mapping.physical, 0x9000u) << "the caller's physical address stays";
    EXPECT_EQ(+mapping.kernelAddress, 0x7000u);

    uint64_t trigger = 0, triggerSize = 0;
    ASSERT_EQ(GetTriggerMemory(&trigger, &triggerSize), 1u);
    EXPECT_EQ(trigger, 0x5000u);
    EXPECT_EQ(triggerSize, 4096u);

    uint8_t bytes[1] = {};
    ASSERT_EQ(ReadMMIOStored(0xFED10000, 0x5DA0, bytes, 1), 1u);
    EXPECT_EQ(bytes[0], 0x5A);

    SmiRegisterBlock block{};
    int notUsed = 0;
    ASSERT_EQ(GenerateSMI(0xB2, &notUsed, &block), 1u);
    EXPECT_EQ(block.rcx, 0xCu);
    EXPECT_EQ(block.rsi, 0x5u);
}

// A driver's answer to MSR reads, alone or listed: high = CPU, low = MSR; 0xDEAD faults.
bool msrAnswers(const Request& request, std::vector<uint8_t>& answer) {
    // The status of a read travels in the record's reserved field. The record is taken by value,
    // so the request that was logged stays as it was sent.
    const auto answerOne = [](MSRRecord r) {
        r.reserved = r.msr == 0xDEAD ? plexa::kStatusInvalidParameter : plexa::kStatusSuccess;
        r.hiContent = r.msr == 0xDEAD ? 0 : r.cpu;
        r.loContent = r.msr == 0xDEAD ? 0 : r.msr;
        return r;
    };
    if (request.code == plexa::kPlexaReadMSR) {
        const auto r = answerOne(request.as<MSRRecord>());
        // A read sent alone reports a fault by failing the whole request. In a list the request
        // succeeds and each record carries its own status, so one bad MSR does not spoil the
        // others.
        if (r.reserved != plexa::kStatusSuccess) return false;
        std::memcpy(answer.data(), &r, sizeof r);
        return true;
    }
    if (request.code != plexa::kPlexaReadMSRList) return false;
    // Records follow the list header back to back: with 8 bytes of header and 20 per record they
    // start at 8, 28, 48 and so on. The bound leaves out a record that would not fit whole. Input
    // is read at the same positions, so both buffers must have the same length.
    for (size_t at = sizeof(plexa::MSRListRequest); at + sizeof(MSRRecord) <= answer.size();
         at += sizeof(MSRRecord)) {
        MSRRecord r;
        // The record is copied out because its place in a byte buffer need not be aligned for it.
        std::memcpy(&r, request.input.data() + at, sizeof r);
        r = answerOne(r);
        std::memcpy(answer.data() + at, &r, sizeof r);
    }
    return true;
}

// 300 reads, two of them refused, one never sent.
struct MsrListCase {
    std::vector<MSRRecord> records;
    std::vector<uint32_t> statuses;
    // Statuses start at 99, which no read answers with, so an entry that was never written fails
    // the check. Each record has an MSR number of its own, so an answer put back in the wrong
    // place is noticed as well.
    MsrListCase() : records(300), statuses(300, 99) {
        for (uint32_t i = 0; i < 300; ++i) {
            records[i].cpu = i % 7;
            records[i].msr = 0x100 + i;
        }
        records[3].msr = 0;  // ReadMSR refuses it without sending
        records[4].msr = 0xDEAD;
        records[299].msr = 0xDEAD;
        // The device answers a faulting read with 0 in loContent, so 0x77 survives only if the
        // library leaves the record of a refused read alone.
        records[4].loContent = records[299].loContent = 0x77;
    }
    void expectAnswersOfSingleReads() const {
        for (uint32_t i = 0; i < 300; ++i) {
            SCOPED_TRACE(i);
            if (i == 3) {
                EXPECT_EQ(statuses[i], 2u) << "an invalid argument, as ReadMSR answers it";
            } else if (i == 4 || i == 299) {
                EXPECT_EQ(statuses[i], 0u) << "refused, as ReadMSR answers it";
                EXPECT_EQ(+records[i].loContent, 0x77u) << "the caller's record stays";
            } else {
                EXPECT_EQ(statuses[i], 1u);
                EXPECT_EQ(+records[i].hiContent, i % 7);
                EXPECT_EQ(+records[i].loContent, 0x100 + i);
            }
        }
    }
};

// Record 3 is not sent, so every later record sits one place earlier in the lists than in the
// caller's array, and its answer has to be put back accordingly. Taken in order, the first list
// carries records 0 to 2 and 4 to 256, the second 257 to 299.
TEST(PlexaMsrList, ReadsGoInListsOfAtMostTheDriversLimitAndEachAnswersAsAlone) {
    RecordingDevice device(msrAnswers);
    DeviceScope scope(device);
    MsrListCase c;
    ASSERT_EQ(ReadMSRList(c.records.data(), 300, c.statuses.data()), 1u);
    c.expectAnswersOfSingleReads();
    const auto requests = device.requests();
    ASSERT_EQ(requests.size(), 2u) << "299 reads sent: 256, then 43";
    EXPECT_EQ(requests[0].code, plexa::kPlexaReadMSRList);
    EXPECT_EQ(requests[0].inLength, 8u + 256 * 20);
    // The field n counts bytes of records, not records, and leaves out the header: 256 records
    // give 5120 in a request of 5128 bytes.
    EXPECT_EQ(requests[0].as<plexa::MSRListRequest>().n, 256u * 20);
    EXPECT_EQ(requests[1].inLength, 8u + 43 * 20);
    EXPECT_EQ(requests[1].outLength, 8u + 43 * 20);

    // A missing array is answered with 4 even though the count is valid, while a count of 0
    // succeeds with nothing to do.
    EXPECT_EQ(ReadMSRList(nullptr, 1, c.statuses.data()), 4u);
    EXPECT_EQ(ReadMSRList(c.records.data(), 1, nullptr), 4u);
    EXPECT_EQ(ReadMSRList(c.records.data(), 0, c.statuses.data()), 1u);
    EXPECT_EQ(device.requests().size(), 2u) << "nothing more was sent";
}

// The caller sees no difference: the call still returns 1, and each status and record is what the
// list would have given. Both lists are tried, so the first refusal does not stop the second from
// being sent, and record 3 is again never sent.
TEST(PlexaMsrList, ADriverThatRefusesTheListAnswersEachReadAlone) {
    RecordingDevice device([](const Request& request, std::vector<uint8_t>& answer) {
        return request.code != plexa::kPlexaReadMSRList && msrAnswers(request, answer);
    });
    DeviceScope scope(device);
    MsrListCase c;
    ASSERT_EQ(ReadMSRList(c.records.data(), 300, c.statuses.data()), 1u);
    c.expectAnswersOfSingleReads();
    EXPECT_EQ(device.requests().size(), 2u + 299) << "two refused lists, then each read alone";
}

// No device is put in place here, so the calls meet the library as it is before PlexaInitialize.
// The expectations hold only while nothing else in this process has initialised it. PlexaTerminate
// answers 5 instead of lowering a count that was never raised, and the shared count reads -1.
TEST(PlexaWithoutDriver, BeforeTheFirstInitialiseEveryRequestFailsAndNothingIsBalanced) {
    LibVersion version;
    std::memset(&version, 'x', sizeof version);
    ASSERT_EQ(GetPlexaLibVersion(&version), 1u);
    const char* raw = reinterpret_cast<const char*>(&version);  // the whole record, not one member
    EXPECT_EQ(std::vector<char>(raw, raw + sizeof version), std::vector<char>(sizeof version, 0));
    EXPECT_EQ(GetPlexaLibVersion(nullptr), 4u);

    MSRRecord msr{};
    msr.msr = 0xCE;
    EXPECT_EQ(ReadMSR(&msr), 0u);
    uint32_t word = 0;
    EXPECT_EQ(GetCPULibVersion(&word), 5u);
    EXPECT_EQ(PlexaTerminate(), 5u);
    EXPECT_EQ(plexa::sharedReferenceCount(), -1);
}

}  // namespace
