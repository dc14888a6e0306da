// Every operation of the library: its argument checks, and the requests a valid call sends.
// One row per operation; the library's operation lists make sure no operation lacks a row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/tests/Buffer.h"
#include "sdk/plexa/tests/RecordingDevice.h"

namespace {

using plexa::test::Buffer;
using plexa::test::DeviceScope;
using plexa::test::RecordingDevice;
using plexa::test::Request;

// One request as the device should have recorded it. Code and both lengths must match exactly; the
// lengths count the record plus the data behind it, so a 24-byte record with 4 data bytes is 28.
struct Expected {
    uint32_t code;
    uint32_t inLength;
    uint32_t outLength;
    // Optional look at the fields. It reports through its own EXPECT macros, so it returns
    // nothing; left null, as in the MemTargetFree row, the row settles for code and lengths.
    std::function<void(const Request&)> check = nullptr;
};

// A call that must end without a request. That is what these share, not failure: writing 0 bytes
// of physical memory is listed here too and answers 1.
struct Refusal {
    std::string what;
    std::function<uint32_t()> call;
    // The exact answer, so a call refused for the wrong reason fails as well. In these rows a bad
    // range or name answers 2, a null record or SizedBuffer 4, and an absent ACPI table 5.
    uint32_t status;
};

// One row of the table. The calls are closures because the table is built while gtest registers
// the tests, before a device is in place; each closure creates its buffers and records when the
// test body runs it, so copying a row shares no state.
struct OperationCase {
    std::string operation;
    std::function<uint32_t()> call;  // a valid call: answers 1
    // Compared by count as well as content, so an extra request fails the row. Empty for
    // operations that are answered without the driver.
    std::vector<Expected> requests;  // what it sends, in order
    // Run after the valid call, one by one, against the same device.
    std::vector<Refusal> refusals;   // calls refused before anything is sent
};

constexpr uint32_t kHostBridge = 0;         // 0:0.0
// The segment number starts at bit 16, above the bus, device and function bits. Segment 1 serves
// as the one the default profile's MCFG does not describe.
constexpr uint32_t kSegmentOne = 1u << 16;  // 0:0.0 of segment 1
// Sample base for the memory operations. The checks only compare it with the fields of the
// recorded requests.
constexpr uint64_t kMchBar = 0xFED10000;
constexpr uint64_t kEcamBase = 0xC0000000;     // the default profile's MCFG
constexpr uint32_t kFacsAddress = 0x7FF3E000;  // the default profile's FACP points here

// Taken from the current machine profile, not from a constant, so the boundary rows hold on a
// machine of any size: count - 1 is the highest index accepted and count the first one refused.
uint32_t processorCount() {
    return vorn::platform::MachineProfile::current().logicalCpuCount();
}

// The two halves get different values, 0x12 and 0x34, so a request that swaps them or drops one
// fails the msr check below. Fields not named here stay zero.
MSRRecord msrRecord(uint32_t cpu, uint32_t msr) {
    MSRRecord record{};
    record.cpu = cpu;
    record.msr = msr;
    record.hiContent = 0x12;
    record.loContent = 0x34;
    return record;
}

// A valid descriptor as it stands; the refusal rows replace just the register offset with 0xFFFF.
// The dynamicBar check repeats these defaults as literals, so the two must change together.
DynamicBarDescriptor mchBar(uint32_t registerOffset = 0x48) {
    return DynamicBarDescriptor{kHostBridge, registerOffset, 0x5DA0, 1};
}

// The bytes a configuration read of dword `offset` answers: offset, offset + 1, ...
void answerConfigDword(const Request& request, std::vector<uint8_t>& answer) {
    // The request is copied out as a typed record first, since the offset it asks for decides the
    // bytes of the answer.
    auto record = request.as<plexa::PciConfigRequest>();
    // Four bytes are written whatever size was requested, so the answer buffer must reach to the
    // end of the value field. For offset 252 they are 252, 253, 254 and 255; the cast keeps the
    // low 8 bits, so larger offsets start again from 0.
    for (uint32_t i = 0; i < 4; ++i)
        answer[offsetof(plexa::PciConfigRequest, value) + i] = static_cast<uint8_t>(record.offset + i);
}

// Callback given to the recording device. It accepts each request by returning true and fills in
// bytes for the two configuration read codes, which share one record layout; for other codes the
// bytes stay as the device passed them.
bool answer(const Request& request, std::vector<uint8_t>& bytes) {
    if (request.code == plexa::kPlexaPCIRead || request.code == plexa::kPlexaPCIReadHyperV)
        answerConfigDword(request, bytes);
    return true;
}

// Checks of the fields of the requests.
std::function<void(const Request&)> config(uint32_t bdf, uint32_t offset, uint32_t size) {
    // Captured by value because the check runs long after this function has returned. The unary
    // plus on each field makes a plain temporary, so EXPECT_EQ does not bind a reference to a
    // member of a record that may be packed, and one-byte fields print as numbers.
    return [=](const Request& r) {
        auto record = r.as<plexa::PciConfigRequest>();
        EXPECT_EQ(+record.bdf, bdf);
        EXPECT_EQ(+record.offset, offset);
        EXPECT_EQ(+record.size, size);
    };
}

// Expecting the ECAM base here shows that the library looked it up itself, since the caller passes
// no base. The operation field is 0 for reads and 1 for writes. The record takes 29 bytes, so 4
// data bytes give a length of 33 and 8 give 37.
std::function<void(const Request&)> ecam(uint32_t bdf, uint32_t offset, uint8_t operation, uint32_t n) {
    return [=](const Request& r) {
        auto record = r.as<plexa::PciExRequest>();
        EXPECT_EQ(+record.cpu, CPU_ANY);
        EXPECT_EQ(+record.bdf, bdf);
        EXPECT_EQ(+record.ecamBase, kEcamBase);
        EXPECT_EQ(+record.offset, offset);
        EXPECT_EQ(+record.operation, operation);
        EXPECT_EQ(+record.n, n);
    };
}

// The address parameter is what the base field must hold, which differs by operation: some rows
// pass the bare base, others base plus offset. The offset field carries the caller's offset in
// both cases. The record takes 24 bytes, so 4 data bytes make 28 and 64 make 88.
std::function<void(const Request&)> mmio(uint64_t address, uint32_t offset, uint32_t n) {
    return [=](const Request& r) {
        auto record = r.as<plexa::MmioRequest>();
        EXPECT_EQ(+record.cpu, CPU_ANY);
        EXPECT_EQ(+record.base, address);
        EXPECT_EQ(+record.offset, offset);
        EXPECT_EQ(+record.n, n);
    };
}

// Just the byte count varies, because the rows that use this check all pass mchBar() with its
// defaults. The record takes 25 bytes: 29 with 4 data bytes, 33 with 8.
std::function<void(const Request&)> dynamicBar(uint32_t n) {
    return [=](const Request& r) {
        auto record = r.as<plexa::DynamicMmioRequest>();
        EXPECT_EQ(+record.cpu, CPU_ANY);
        EXPECT_EQ(+record.bar.bdf, kHostBridge);
        EXPECT_EQ(+record.bar.barOffset, 0x48u);
        EXPECT_EQ(+record.bar.offset, 0x5DA0u);
        EXPECT_EQ(+record.bar.barKind, 1);
        EXPECT_EQ(+record.n, n);
    };
}

// The refusals every operation on a sized buffer shares.
Refusal nullBuffer(std::function<uint32_t(SizedBuffer*)> call) {
    // Fixes the argument to null and hides it behind a call without parameters, so it fits a
    // Refusal. The expected answer is 4; the byte-buffer family answers 2 to a null pointer and so
    // has its own row for it.
    return {"null buffer", [call] { return call(nullptr); }, 4};
}

// The rows stand on both sides of each limit. PCIRead and PCIWrite accept 252 + 4 = 256 and refuse
// one byte more; the other four work in 4096 bytes, so PCIExRead takes 4092 + 4 and 4093 + 4 =
// 4097 is refused.
std::vector<OperationCase> configSpaceCases() {
    return {
        {"PCIRead",
         [] {
             // The last dword that fits: it ends exactly at byte 256.
             Buffer b(4);
             return PCIRead(kHostBridge, 252, b.get());
         },
         {{plexa::kPlexaPCIRead, 20, 20, config(kHostBridge, 252, 4)}},
         {{"offset 253 size 4",
           [] {
               // Starts inside the space but ends at 257, so a check of the start alone would let
               // it through.
               Buffer b(4);
               return PCIRead(kHostBridge, 253, b.get());
           },
           2},
          {"offset 0xFFFF",
           [] {
               // Refused even though no bytes are asked for.
               Buffer b(0);
               return PCIRead(kHostBridge, 0xFFFF, b.get());
           },
           2},
          {"size past 4 GiB",
           [] {
               Buffer b(0);
               // The size is raised after construction, so the buffer claims far more bytes than
               // it holds and the refusal has to come before they are touched. In 32 bits 8 +
               // 0xFFFFFFFF wraps to 7, which would look in range; the sum must be taken in a
               // wider type or the parts compared separately.
               b.get()->size = 0xFFFFFFFF;
               return PCIRead(kHostBridge, 8, b.get());
           },
           2},
          {"offset that wraps",
           [] {
               // The same trap with a large offset: 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits,
               // well under the limit.
               Buffer b(0x20);
               return PCIRead(kHostBridge, 0xFFFFFFF0, b.get());
           },
           2},
          nullBuffer([](SizedBuffer* b) { return PCIRead(kHostBridge, 0, b); })}},
        {"PCIWrite",
         [] {
             Buffer b(4);
             return PCIWrite(kHostBridge, 252, b.get());
         },
         {{plexa::kPlexaPCIWrite, 20, 20, config(kHostBridge, 252, 4)}},
         {{"offset 252 size 8",
           [] {
               // The same start as the valid call, but 252 + 8 = 260 runs past the end.
               Buffer b(8);
               return PCIWrite(kHostBridge, 252, b.get());
           },
           2},
          {"offset 0xFFFF",
           [] {
               Buffer b(1);
               return PCIWrite(kHostBridge, 0xFFFF, b.get());
           },
           2},
          nullBuffer([](SizedBuffer* b) { return PCIWrite(kHostBridge, 0, b); })}},
        {"PCIExRead",
         [] {
             // The last dword of the extended space, ending exactly at 4096.
             Buffer b(4);
             return PCIExRead(kHostBridge, 4092, b.get());
         },
         {{plexa::kPlexaPCIExAccess, 33, 33, ecam(kHostBridge, 4092, 0, 4)}},
         {{"offset 4093 size 4",
           [] {
               Buffer b(4);
               return PCIExRead(kHostBridge, 4093, b.get());
           },
           2},
          {"offset 0xFFFF",
           [] {
               Buffer b(0);
               return PCIExRead(kHostBridge, 0xFFFF, b.get());
           },
           2},
          {"segment without MCFG entry",
           [] {
               // The offset is a valid one, so what stops the call is the segment: without an MCFG
               // entry there is no ECAM base to put into the request.
               Buffer b(4);
               return PCIExRead(kSegmentOne, 0x100, b.get());
           },
           2},
          nullBuffer([](SizedBuffer* b) { return PCIExRead(kHostBridge, 0, b); })}},
        {"PCIExWrite",
         [] {
             // Reads and writes share one request code here, so the operation field, 1 in this
             // row, is what makes it a write.
             Buffer b(4);
             return PCIExWrite(kHostBridge, 0x100, b.get());
         },
         {{plexa::kPlexaPCIExAccess, 33, 33, ecam(kHostBridge, 0x100, 1, 4)}},
         {{"offset 4093 size 4",
           [] {
               Buffer b(4);
               return PCIExWrite(kHostBridge, 4093, b.get());
           },
           2},
          nullBuffer([](SizedBuffer* b) { return PCIExWrite(kHostBridge, 0, b); })}},
        {"DGPCIDeviceRead",
         [] {
             // Eight bytes travel in a single request, 29 + 8 = 37 bytes long, unlike the write
             // below, which is split.
             Buffer b(8);
             return DGPCIDeviceRead(kHostBridge, 0x400, b.get());
         },
         {{plexa::kPlexaDGPCIDeviceAccess, 37, 37, ecam(kHostBridge, 0x400, 0, 8)}},
         {{"offset 4093 size 4",
           [] {
               Buffer b(4);
               return DGPCIDeviceRead(kHostBridge, 4093, b.get());
           },
           2},
          nullBuffer([](SizedBuffer* b) { return DGPCIDeviceRead(kHostBridge, 0, b); })}},
        {"DGPCIDeviceWrite",
         [] {
             // Shows the split into pieces of at most 4 bytes: 6 bytes at offset 2 become 4 at
             // offset 2 and the remaining 2 at offset 6. Pieces are cut from the starting offset,
             // not at dword boundaries, and the request stays 20 bytes long even for the short
             // one.
             Buffer b(6);
             return DGPCIDeviceWrite(kHostBridge, 2, b.get());
         },
         {{plexa::kPlexaDGPCIDeviceWrite, 20, 20, config(kHostBridge, 2, 4)},
          {plexa::kPlexaDGPCIDeviceWrite, 20, 20, config(kHostBridge, 6, 2)}},
         {{"offset 4093 size 4",
           [] {
               // The writes go out as plain configuration requests, yet the limit tested is 4096,
               // not 256.
               Buffer b(4);
               return DGPCIDeviceWrite(kHostBridge, 4093, b.get());
           },
           2},
          nullBuffer([](SizedBuffer* b) { return DGPCIDeviceWrite(kHostBridge, 0, b); })}},
    };
}

// The address checks of the memory-by-address family.
std::vector<Refusal> addressRefusals(std::function<uint32_t(uint64_t, uint32_t, SizedBuffer*)> op,
                                     uint32_t zeroSizeStatus) {
    // Each closure takes its own copy of the operation, because the parameter is gone by the time
    // the test runs them. Each row spoils one argument and keeps the others valid, so the status
    // can be traced to that argument.
    std::vector<Refusal> refusals = {
        {"address 0",
         [op] {
             Buffer b(4);
             return op(0, 0x10, b.get());
         },
         2},
        {"address 0xFFFF",
         [op] {
             // 0xFFFF is refused as an address just like 0, and below as an offset too.
             Buffer b(4);
             return op(0xFFFF, 0x10, b.get());
         },
         2},
        {"offset 0xFFFF",
         [op] {
             Buffer b(4);
             return op(kMchBar, 0xFFFF, b.get());
         },
         2},
        nullBuffer([op](SizedBuffer* b) { return op(kMchBar, 0x10, b); }),
    };
    // The empty buffer is the one check whose answer depends on the operation: PCIMMIOWrite treats
    // it as done and answers 1, the other operations of addressCases refuse it with 2. Either way
    // no request may go out.
    refusals.push_back({"size 0",
                        [op] {
                            Buffer b(0);
                            return op(kMchBar, 0x10, b.get());
                        },
                        zeroSizeStatus});
    // The caller places this list straight into its row, after the expected requests.
    return refusals;
}

// The point to watch in these rows is the base field. PCIMMIORead and PCIMMIOWrite send base plus
// offset; the Stored and GPIO operations send the base unchanged and leave the offset to its own
// field.
std::vector<OperationCase> addressCases() {
    return {
        {"PCIMMIORead",
         [] {
             // The base field becomes 0xFED10000 + 0x10 = 0xFED10010, and the offset field still
             // holds 0x10.
             Buffer b(4);
             return PCIMMIORead(kMchBar, 0x10, b.get());
         },
         {{plexa::kPlexaPCIMMIORead, 28, 28, mmio(kMchBar + 0x10, 0x10, 4)}},
         addressRefusals(PCIMMIORead, 2)},
        {"PCIMMIOWrite",
         [] {
             // Same address arithmetic as the read. Its refusals expect 1 for an empty buffer,
             // where the read expects 2.
             Buffer b(4);
             return PCIMMIOWrite(kMchBar, 0x10, b.get());
         },
         {{plexa::kPlexaPCIMMIOWrite, 28, 28, mmio(kMchBar + 0x10, 0x10, 4)}},
         addressRefusals(PCIMMIOWrite, 1)},
        {"GetSystemTables",
         [] {
             // Reads the 64 bytes at the address the default FACP gives, so the request is 24 + 64
             // = 88 bytes long. GetACPITableEx sends this same request when asked for the FACS.
             Buffer b(64);
             return GetSystemTables(kFacsAddress, 0, b.get());
         },
         {{plexa::kPlexaGetSystemTables, 88, 88, mmio(kFacsAddress, 0, 64)}},
         addressRefusals(GetSystemTables, 2)},
        {"PCIMMIOReadStored",
         [] {
             // Eight bytes rather than four, so the length is seen to follow the buffer: 24 + 8 =
             // 32.
             Buffer b(8);
             return PCIMMIOReadStored(kMchBar, 0x5DA0, b.get());
         },
         {{plexa::kPlexaPCIMMIOReadStored, 32, 32, mmio(kMchBar, 0x5DA0, 8)}},
         addressRefusals(PCIMMIOReadStored, 2)},
        {"PCIMMIOWriteStored",
         [] {
             Buffer b(4);
             return PCIMMIOWriteStored(kMchBar, 0x5DA0, b.get());
         },
         {{plexa::kPlexaPCIMMIOWriteStored, 28, 28, mmio(kMchBar, 0x5DA0, 4)}},
         addressRefusals(PCIMMIOWriteStored, 2)},
        {"MMIOReadGPIO",
         [] {
             // Base and offset stay apart in the request, as with the Stored operations.
             Buffer b(4);
             return MMIOReadGPIO(kMchBar, 0x20, b.get());
         },
         {{plexa::kPlexaMMIOReadGPIO, 28, 28, mmio(kMchBar, 0x20, 4)}},
         addressRefusals(MMIOReadGPIO, 2)},
        {"MMIOWriteGPIO",
         [] {
             Buffer b(4);
             return MMIOWriteGPIO(kMchBar, 0x20, b.get());
         },
         {{plexa::kPlexaMMIOWriteGPIO, 28, 28, mmio(kMchBar, 0x20, 4)}},
         addressRefusals(MMIOWriteGPIO, 2)},
    };
}

// The checks of the byte-buffer family.
std::vector<Refusal> byteRefusals(std::function<uint32_t(uint64_t, uint32_t, void*, uint32_t)> op) {
    // These operations take a bare pointer and a length instead of a SizedBuffer. A null pointer
    // counts as a bad argument here and answers 2, not the 4 that nullBuffer expects.
    return {
        {"null bytes", [op] { return op(kMchBar, 0x10, nullptr, 4); }, 2},
        {"no bytes",
         [op] {
             // The pointer is good and the length is 0, so the length alone has to cause the
             // refusal.
             uint8_t b[4] = {};
             return op(kMchBar, 0x10, b, 0);
         },
         2},
        {"address 0",
         [op] {
             uint8_t b[4] = {};
             return op(0, 0x10, b, 4);
         },
         2},
        {"offset 0xFFFF",
         [op] {
             // The offset check holds for this form of the call as well, with the same value and
             // status as in addressRefusals.
             uint8_t b[4] = {};
             return op(kMchBar, 0xFFFF, b, 4);
         },
         2},
    };
}

std::vector<OperationCase> byteBufferCases() {
    // Turns an operation into a valid call without arguments. The array is rebuilt on each run and
    // its bytes are all different, so a write that loses or reorders data can be noticed.
    auto call = [](auto op) {
        return [op] {
            uint8_t b[4] = {1, 2, 3, 4};
            return op(kMchBar, 0x10, b, 4);
        };
    };
    // The operations use the request codes of the SizedBuffer family above and must follow the
    // same rule for the base field: ReadMMIO and WriteMMIO send base plus offset, the others the
    // base as given.
    return {
        {"ReadMMIOStored",
         call(ReadMMIOStored),
         {{plexa::kPlexaPCIMMIOReadStored, 28, 28, mmio(kMchBar, 0x10, 4)}},
         byteRefusals(ReadMMIOStored)},
        {"WriteMMIOStored",
         call(WriteMMIOStored),
         {{plexa::kPlexaPCIMMIOWriteStored, 28, 28,
           [](const Request& r) {
               // Looks at the data behind the record instead of the address fields: the caller's
               // four bytes must arrive in order, which also accounts for the length of 24 + 4.
               EXPECT_EQ(r.dataAfter<plexa::MmioRequest>(), (std::vector<uint8_t>{1, 2, 3, 4}));
           }}},
         byteRefusals(WriteMMIOStored)},
        {"ReadGPIORegister",
         call(ReadGPIORegister),
         {{plexa::kPlexaMMIOReadGPIO, 28, 28, mmio(kMchBar, 0x10, 4)}},
         byteRefusals(ReadGPIORegister)},
        {"WriteGPIORegister",
         call(WriteGPIORegister),
         {{plexa::kPlexaMMIOWriteGPIO, 28, 28, mmio(kMchBar, 0x10, 4)}},
         byteRefusals(WriteGPIORegister)},
        {"ReadMMIO",
         call(ReadMMIO),
         {{plexa::kPlexaPCIMMIORead, 28, 28, mmio(kMchBar + 0x10, 0x10, 4)}},
         byteRefusals(ReadMMIO)},
        {"WriteMMIO",
         call(WriteMMIO),
         {{plexa::kPlexaPCIMMIOWrite, 28, 28, mmio(kMchBar + 0x10, 0x10, 4)}},
         byteRefusals(WriteMMIO)},
    };
}

std::vector<OperationCase> physicalAndDynamicCases() {
    // The caller's processor number must reach the request unchanged, whether it names a
    // processor, as 3 does, or is CPU_ANY. Eight data bytes make the request 24 + 8 = 32 bytes
    // long.
    auto physical = [](uint32_t cpu) {
        return [=](const Request& r) {
            auto record = r.as<plexa::PhysMemRequest>();
            EXPECT_EQ(+record.cpu, cpu);
            EXPECT_EQ(+record.address, 0x1000u);
            EXPECT_EQ(+record.n, 8u);
        };
    };
    return {
        {"PhysicalMemRead",
         [] {
             Buffer b(8);
             return PhysicalMemRead(3, 0x1000, b.get());
         },
         {{plexa::kPlexaPhysicalMemRead, 32, 32, physical(3)}},
         {{"size 0 sends nothing",
           [] {
               // Listed with the refusals because no request may be sent, but an empty transfer is
               // a success and answers 1.
               Buffer b(0);
               return PhysicalMemRead(3, 0x1000, b.get());
           },
           1},
          nullBuffer([](SizedBuffer* b) { return PhysicalMemRead(3, 0x1000, b); })}},
        {"PhysicalMemWrite",
         [] {
             Buffer b(8);
             return PhysicalMemWrite(CPU_ANY, 0x1000, b.get());
         },
         {{plexa::kPlexaPhysicalMemWrite, 32, 32, physical(CPU_ANY)}},
         {{"size 0 sends nothing",
           [] {
               Buffer b(0);
               return PhysicalMemWrite(3, 0x1000, b.get());
           },
           1},
          nullBuffer([](SizedBuffer* b) { return PhysicalMemWrite(3, 0x1000, b); })}},
        {"PCIMMIOReadDynamic",
         [] {
             // 25 bytes of record and 4 of data give the 29 expected here.
             Buffer b(4);
             return PCIMMIOReadDynamic(mchBar(), b.get());
         },
         {{plexa::kPlexaPCIMMIOReadDynamic, 29, 29, dynamicBar(4)}},
         {{"register offset 0xFFFF",
           [] {
               // 0xFFFF stands in for the offset of the BAR register in configuration space, not
               // for the offset behind the BAR, which stays valid.
               Buffer b(4);
               return PCIMMIOReadDynamic(mchBar(0xFFFF), b.get());
           },
           2},
          {"size 0",
           [] {
               Buffer b(0);
               return PCIMMIOReadDynamic(mchBar(), b.get());
           },
           2},
          nullBuffer([](SizedBuffer* b) { return PCIMMIOReadDynamic(mchBar(), b); })}},
        {"PCIMMIOWriteDynamic",
         [] {
             // Eight bytes this time: 25 + 8 = 33.
             Buffer b(8);
             return PCIMMIOWriteDynamic(mchBar(), b.get());
         },
         {{plexa::kPlexaPCIMMIOWriteDynamic, 33, 33, dynamicBar(8)}},
         {{"register offset 0xFFFF",
           [] {
               Buffer b(4);
               return PCIMMIOWriteDynamic(mchBar(0xFFFF), b.get());
           },
           2},
          {"size 0",
           [] {
               Buffer b(0);
               return PCIMMIOWriteDynamic(mchBar(), b.get());
           },
           2},
          nullBuffer([](SizedBuffer* b) { return PCIMMIOWriteDynamic(mchBar(), b); })}},
        {"ReadValuesfromPCIBarAddressDynamic",
         [] {
             // Must produce the same request code and record as PCIMMIOReadDynamic, so the two
             // names can be used interchangeably for a valid read.
             Buffer b(8);
             return ReadValuesfromPCIBarAddressDynamic(mchBar(), b.get());
         },
         {{plexa::kPlexaPCIMMIOReadDynamic, 33, 33, dynamicBar(8)}},
         {{"register offset 0xFFFF",
           [] {
               Buffer b(4);
               return ReadValuesfromPCIBarAddressDynamic(mchBar(0xFFFF), b.get());
           },
           2},
          nullBuffer([](SizedBuffer* b) { return ReadValuesfromPCIBarAddressDynamic(mchBar(), b); })}},
        {"WriteValuesToPCIBarAddressDynamic",
         [] {
             // The write counterpart: same code and record as PCIMMIOWriteDynamic.
             Buffer b(4);
             return WriteValuesToPCIBarAddressDynamic(mchBar(), b.get());
         },
         {{plexa::kPlexaPCIMMIOWriteDynamic, 29, 29, dynamicBar(4)}},
         {{"size 0",
           [] {
               Buffer b(0);
               return WriteValuesToPCIBarAddressDynamic(mchBar(), b.get());
           },
           2},
          nullBuffer([](SizedBuffer* b) { return WriteValuesToPCIBarAddressDynamic(mchBar(), b); })}},
        {"ReadPCHPrivateConfigSpace",
         [] {
             // Takes a plain 32-bit word instead of a sized buffer, so the byte count is not the
             // caller's choice; the check expects 4.
             uint32_t v = 0;
             return ReadPCHPrivateConfigSpace(PCHSidebandAddress{0xFD000000, 0x6E, 0x10}, &v);
         },
         {{plexa::kPlexaPCIMMIOReadPvtPCHConfigSpace, 32, 32,
           [](const Request& r) {
               // Base, port and offset travel as separate fields and are not combined into one
               // address.
               auto record = r.as<plexa::PchConfigRequest>();
               EXPECT_EQ(+record.base, 0xFD000000u);
               EXPECT_EQ(+record.portId, 0x6Eu);
               EXPECT_EQ(+record.offset, 0x10u);
               EXPECT_EQ(+record.n, 4u);
           }}},
         {{"null value",
           [] {
               return ReadPCHPrivateConfigSpace(PCHSidebandAddress{0xFD000000, 0x6E, 0x10}, nullptr);
           },
           4}}},
    };
}

std::vector<OperationCase> portAndProcessorCases() {
    // Port requests carry CPU_ANY, since the caller has no processor argument. The size field
    // tells the width, and the request is 20 bytes long for one byte as for two.
    auto port = [](uint32_t number, uint32_t size) {
        return [=](const Request& r) {
            auto record = r.as<plexa::PortRequest>();
            EXPECT_EQ(+record.cpu, CPU_ANY);
            EXPECT_EQ(+record.port, number);
            EXPECT_EQ(+record.size, size);
        };
    };
    // Port 0 and 255 are tried with a valid width and the bad widths with port 0x80, which the
    // WritePort row shows to be accepted. Each row is therefore refused for one reason. Width 8 is
    // refused although it is a power of two.
    auto portRefusals = [](auto op) {
        return std::vector<Refusal>{
            {"port 0",
             [op] {
                 Buffer b(1);
                 return op(0, b.get());
             },
             2},
            {"port 255",
             [op] {
                 Buffer b(1);
                 return op(255, b.get());
             },
             2},
            {"width 3",
             [op] {
                 Buffer b(3);
                 return op(0x80, b.get());
             },
             2},
            {"width 8",
             [op] {
                 Buffer b(8);
                 return op(0x80, b.get());
             },
             2},
            {"width 0",
             [op] {
                 Buffer b(0);
                 return op(0x80, b.get());
             },
             2},
            nullBuffer([op](SizedBuffer* b) { return op(0x80, b); }),
        };
    };
    // The record is a local variable because the operation takes a pointer to it. Index 0 and
    // 0xFFFF answer 2, while a missing record answers 4.
    auto msrRefusals = [](auto op) {
        return std::vector<Refusal>{
            {"msr 0",
             [op] {
                 auto r = msrRecord(0, 0);
                 return op(&r);
             },
             2},
            {"msr 0xFFFF",
             [op] {
                 auto r = msrRecord(0, 0xFFFF);
                 return op(&r);
             },
             2},
            {"null record", [op] { return op(nullptr); }, 4},
        };
    };
    // The public MSRRecord is itself what is sent, so it is read back under that type. Its
    // contents must arrive for ReadMSR too, which sends the whole record.
    auto msr = [](uint32_t cpu, uint32_t index) {
        return [=](const Request& r) {
            auto record = r.as<MSRRecord>();
            EXPECT_EQ(+record.cpu, cpu);
            EXPECT_EQ(+record.msr, index);
            EXPECT_EQ(+record.hiContent, 0x12u);
            EXPECT_EQ(+record.loContent, 0x34u);
        };
    };
    return {
        {"ReadPort",
         [] {
             // Two bytes, so a width other than 1 is accepted at least once.
             Buffer b(2);
             return ReadPort(0x1808, b.get());
         },
         {{plexa::kPlexaReadPort, 20, 20, port(0x1808, 2)}},
         portRefusals(ReadPort)},
        {"WritePort",
         [] {
             Buffer b(1);
             return WritePort(0x80, b.get());
         },
         {{plexa::kPlexaWritePort, 20, 20, port(0x80, 1)}},
         portRefusals(WritePort)},
        {"ReadMSR",
         [] {
             auto r = msrRecord(3, 0xCE);
             return ReadMSR(&r);
         },
         {{plexa::kPlexaReadMSR, 20, 20, msr(3, 0xCE)}},
         msrRefusals(ReadMSR)},
        {"WriteMSR",
         [] {
             // CPU_ANY is a valid processor here and must be passed on as it is, not replaced by a
             // number.
             auto r = msrRecord(CPU_ANY, 0x610);
             return WriteMSR(&r);
         },
         {{plexa::kPlexaWriteMSR, 20, 20, msr(CPU_ANY, 0x610)}},
         msrRefusals(WriteMSR)},
        {"ReadCPUID",
         [] {
             // Uses the highest valid processor, so the limit is tested from inside; the first
             // refusal uses the next number. Leaf and subleaf go in through eax and ecx and must
             // both reach the request.
             CPUIDRecord r{};
             r.eax = 0x1A;
             r.ecx = 1;
             return ReadCPUID(processorCount() - 1, &r);
         },
         {{plexa::kPlexaReadCPUID, 56, 56,
           [](const Request& r) {
               auto record = r.as<plexa::CpuidRequest>();
               EXPECT_EQ(+record.cpu, processorCount() - 1);
               EXPECT_EQ(+record.regs.eax, 0x1Au);
               EXPECT_EQ(+record.regs.ecx, 1u);
           }}},
         {{"cpu = processor count",
           [] {
               // Processors count from 0, so the count itself is the first index that does not
               // exist.
               CPUIDRecord r{};
               return ReadCPUID(processorCount(), &r);
           },
           2},
          {"null record", [] { return ReadCPUID(0, nullptr); }, 4}}},
        {"CalcFreqNonTurbo",
         [] {
             // The three fields get different values so that none can stand in for another in the
             // check.
             NonTurboRequest r{};
             r.cpu = 1;
             r.msr = 0xE8;
             r.pmTimerPort = 0x1808;
             return CalcFreqNonTurbo(&r);
         },
         {{plexa::kPlexaCalcFreqNonTurbo, 20, 20,
           [](const Request& r) {
               auto record = r.as<NonTurboRequest>();
               EXPECT_EQ(+record.cpu, 1u);
               EXPECT_EQ(+record.msr, 0xE8u);
               EXPECT_EQ(+record.pmTimerPort, 0x1808u);
           }}},
         {{"null record", [] { return CalcFreqNonTurbo(nullptr); }, 4}}},
        {"InvalidateWriteBack",
         [] { return InvalidateWriteBack(2); },
         {{plexa::kPlexaInvalidateWriteBack, 4, 0,
           [](const Request& r) { EXPECT_EQ(+r.as<uint32_t>(), 2u); }}},
         {}},
        {"GenerateIPI",
         [] { return GenerateIPI(5); },
         {{plexa::kPlexaGenerateIPI, 4, 4, [](const Request& r) { EXPECT_EQ(+r.as<uint32_t>(), 5u); }}},
         {}},
        {"EnterCstate",
         [] {
             // The 80-byte record goes in and nothing comes back, hence the out length of 0.
             PlexaCstateRecord r{};
             r.hints = 0x20;
             r.monitorAddress = 0x1000;
             return EnterCstate(&r);
         },
         {{plexa::kPlexaEnterCstate, 80, 0,
           [](const Request& r) { EXPECT_EQ(+r.as<PlexaCstateRecord>().monitorAddress, 0x1000u); }}},
         {{"null record", [] { return EnterCstate(nullptr); }, 4}}},
        {"GenerateSMI",
         [] {
             SmiRegisterBlock block{};
             block.cpu = 2;
             block.rax = 0xB2;
             // The call needs a valid pointer here: null is refused with 4 even when the block is
             // good. The check below does not look at the value.
             int notUsed = 0;
             return GenerateSMI(0xB2, &notUsed, &block);
         },
         {{plexa::kPlexaGenerateSMI, 68, 68,
           [](const Request& r) {
               // One record is put together from two arguments: the port comes from the first, cpu
               // and rax from the block. Port and rax both hold 0xB2 in this row.
               auto record = r.as<plexa::mySMIStruct>();
               EXPECT_EQ(+record.cpu, 2u);
               EXPECT_EQ(+record.port, 0xB2u);
               EXPECT_EQ(+record.rax, 0xB2u);
           }}},
         {{"null second argument",
           [] {
               SmiRegisterBlock block{};
               return GenerateSMI(0xB2, nullptr, &block);
           },
           4},
          {"null block",
           [] {
               int notUsed = 0;
               return GenerateSMI(0xB2, &notUsed, nullptr);
           },
           4}}},
    };
}

// A flash record with a 16-byte image behind it, in one block as the driver takes it.
struct FlashWithImage {
    // The record has to stay first and the image right behind it, because the request takes the
    // image from the bytes that follow the record. A uint8_t array needs no alignment, so no
    // padding comes between the two.
    PlexaFlashRecord record{};
    uint8_t image[16] = {};
};

// An allow-list record with an 8-byte list behind it.
struct AllowlistWithList {
    // Same layout rule as above: record first, list directly after. The request is 16 bytes long,
    // 8 of them the list.
    PlexaAllowlistRecord record{};
    uint8_t list[8] = {};
};

std::vector<OperationCase> memoryManagerCases() {
    // Valid call shared by the operations on a target record. Both fields are set on purpose,
    // because the operations differ in what they pass on: MapMemory must send the physical
    // address, MemTargetAllocate must not.
    auto target = [](auto op) {
        return [op] {
            PlexaTargetRecord r{};
            r.size = 0x1000;
            r.physical = 0x2000;
            return op(&r);
        };
    };
    // For these operations a missing record is the one refusal tested.
    auto nullTarget = [](auto op) {
        return std::vector<Refusal>{{"null record", [op] { return op(nullptr); }, 4}};
    };
    // Shared by adding and removing, which must send the same bounds; the request code is all that
    // differs.
    auto pool = [](const Request& r) {
        auto record = r.as<plexa::PoolRangeRequest>();
        EXPECT_EQ(+record.lower, 0x100000u);
        EXPECT_EQ(+record.upper, 0x200000u);
    };
    return {
        {"AddTargetPool",
         [] { return AddTargetPool(0x100000, 0x200000); },
         {{plexa::kPlexaAddTargetPool, 32, 32, pool}},
         {}},
        {"RemoveTargetPool",
         [] { return RemoveTargetPool(0x100000, 0x200000); },
         {{plexa::kPlexaRemoveTargetPool, 32, 32, pool}},
         {}},
        {"GetTargetPoolBounds",
         [] {
             // Uses the same record as adding a pool, with the index filled in. The row judges the
             // request and the status, not the bounds that come back.
             uint64_t lo = 0, hi = 0;
             return GetTargetPoolBounds(3, &lo, &hi);
         },
         {{plexa::kPlexaGetTargetPoolBounds, 32, 32,
           [](const Request& r) { EXPECT_EQ(+r.as<plexa::PoolRangeRequest>().poolIndex, 3u); }}},
         {{"null lower bound",
           [] {
               // The two out pointers are tested one at a time, each with the other valid, so a
               // check of just one of them is noticed.
               uint64_t hi = 0;
               return GetTargetPoolBounds(3, nullptr, &hi);
           },
           4},
          {"null upper bound",
           [] {
               uint64_t lo = 0;
               return GetTargetPoolBounds(3, &lo, nullptr);
           },
           4}}},
        {"GetNumberOfPools",
         [] {
             uint32_t n = 0;
             return GetNumberOfPools(&n);
         },
         {{plexa::kPlexaGetNumberOfPools, 4, 4}},
         {{"null count", [] { return GetNumberOfPools(nullptr); }, 4}}},
        {"MemTargetAllocate",
         target(MemTargetAllocate),
         {{plexa::kPlexaMemTargetAllocate, 72, 72,
           [](const Request& r) {
               // The call sets physical to 0x2000, yet 0 must be sent: the caller's old address
               // may not leak into a new allocation.
               auto record = r.as<PlexaTargetRecord>();
               EXPECT_EQ(+record.size, 0x1000u);
               EXPECT_EQ(+record.physical, 0u) << "a new record carries only size and bounds";
           }}},
         nullTarget(MemTargetAllocate)},
        {"MemTargetFree",
         target(MemTargetFree),
         {{plexa::kPlexaMemTargetFree, 72, 72}},
         nullTarget(MemTargetFree)},
        {"MapMemory",
         target(MapMemory),
         {{plexa::kPlexaMapMemory, 72, 72,
           [](const Request& r) { EXPECT_EQ(+r.as<PlexaTargetRecord>().physical, 0x2000u); }}},
         nullTarget(MapMemory)},
        {"UnMapMemory", target(UnMapMemory), {{plexa::kPlexaUnMapMemory, 72, 72}}, nullTarget(UnMapMemory)},
        {"GetBIOSGBTData",
         target(GetBIOSGBTData),
         {{plexa::kPlexaGetBIOSGBTData, 72, 72}},
         nullTarget(GetBIOSGBTData)},
        {"ResetMemTargetStart",
         [] { return ResetMemTargetStart(); },
         {{plexa::kPlexaResetMemTargetStart, 0, 0}},
         {}},
        {"GetTriggerMemory",
         [] {
             // The caller supplies two out pointers and no record; the library sends a 72-byte one
             // of its own, as long as a target record.
             uint64_t p = 0, s = 0;
             return GetTriggerMemory(&p, &s);
         },
         {{plexa::kPlexaGetTriggerMemory, 72, 72}},
         {{"null address",
           [] {
               uint64_t s = 0;
               return GetTriggerMemory(nullptr, &s);
           },
           4},
          {"null size",
           [] {
               uint64_t p = 0;
               return GetTriggerMemory(&p, nullptr);
           },
           4}}},
        {"AllocatePhysicalMemory",
         [] {
             // The same 40-byte record type serves the allocation and its release below.
             PlexaPhysicalAllocRecord r{};
             r.size = 0x3000;
             r.upperLimit = 0xFFFFFFFF;
             return AllocatePhysicalMemory(&r);
         },
         {{plexa::kPlexaAllocatePhysicalMemory, 40, 40,
           [](const Request& r) { EXPECT_EQ(+r.as<PlexaPhysicalAllocRecord>().size, 0x3000u); }}},
         {{"null record", [] { return AllocatePhysicalMemory(nullptr); }, 4}}},
        {"FreePhysicalMemory",
         [] {
             PlexaPhysicalAllocRecord r{};
             r.systemAddress = 0x4000;
             return FreePhysicalMemory(&r);
         },
         {{plexa::kPlexaFreePhysicalMemory, 40, 40}},
         {{"null record", [] { return FreePhysicalMemory(nullptr); }, 4}}},
        {"LockAndFlashKsc",
         [] {
             // The image length has to be set, because it decides how much is sent behind the
             // record: 2060 + 16 = 2076 bytes. The answer is a single 4-byte result.
             FlashWithImage flash;
             flash.record.imageLength = sizeof flash.image;
             uint32_t result = 0;
             return LockAndFlashKsc(&flash.record, &result);
         },
         {{plexa::kPlexaLockAndFlashKsc, 2060 + 16, 4}},
         {{"null record",
           [] {
               uint32_t result = 0;
               return LockAndFlashKsc(nullptr, &result);
           },
           4},
          {"null result",
           [] {
               FlashWithImage flash;
               return LockAndFlashKsc(&flash.record, nullptr);
           },
           4}}},
        {"ServerAllowlistInit",
         [] {
             // As with the flash record, the length field covers the bytes behind the record. No
             // answer is expected, so the out length is 0.
             AllowlistWithList allow;
             allow.record.length = sizeof allow.list;
             return ServerAllowlistInit(&allow.record);
         },
         {{plexa::kPlexaServerAllowlistInit, 16, 0}},
         {{"null record", [] { return ServerAllowlistInit(nullptr); }, 4}}},
        {"DGPCIDeviceInit", [] { return DGPCIDeviceInit(); }, {{plexa::kPlexaDGPCIDeviceInit, 0, 0}}, {}},
        {"SystemTablesInit", [] { return SystemTablesInit(); }, {{plexa::kPlexaSystemTablesInit, 0, 0}}, {}},
        {"GetPlexaDriverVersion",
         [] {
             // The version record travels both ways, 16 bytes in and out; the three library
             // versions below send nothing and get one 4-byte word.
             LibVersion v{};
             return GetPlexaDriverVersion(&v);
         },
         {{plexa::kPlexaGetDriverVersion, 16, 16}},
         {{"null record", [] { return GetPlexaDriverVersion(nullptr); }, 4}}},
        {"GetPCILibVersion",
         [] {
             uint32_t v = 0;
             return GetPCILibVersion(&v);
         },
         {{plexa::kPlexaGetPCILibVersion, 0, 4}},
         {{"null word", [] { return GetPCILibVersion(nullptr); }, 4}}},
        {"GetIOLibVersion",
         [] {
             uint32_t v = 0;
             return GetIOLibVersion(&v);
         },
         {{plexa::kPlexaGetIOLibVersion, 0, 4}},
         {{"null word", [] { return GetIOLibVersion(nullptr); }, 4}}},
        {"GetCPULibVersion",
         [] {
             uint32_t v = 0;
             return GetCPULibVersion(&v);
         },
         {{plexa::kPlexaGetCPULibVersion, 0, 4}},
         {{"null word", [] { return GetCPULibVersion(nullptr); }, 4}}},
    };
}

// Operations answered by the operating system and the firmware tables; the FACS alone is read
// through the driver.
std::vector<OperationCase> firmwareAndBindingCases() {
    // Most rows expect no request at all, and the empty list enforces it. These calls can check
    // the values they return as well, because the default profile fixes them.
    return {
        {"GetACPITable",
         [] {
             // On success the library hands over a table through the out pointer. The row fails if
             // that pointer stays null, even when the status is 1.
             SizedBuffer* table = nullptr;
             uint32_t status = GetACPITable("MCFG", &table);
             EXPECT_NE(table, nullptr);
             if (table != nullptr) {
                 // A lower bound, not an exact size: an MCFG with one entry takes 36 bytes of
                 // header, 8 reserved and 16 for the entry, 60 in all.
                 EXPECT_GE(table->size, 60u);
                 // The table belongs to the caller and has to be released with os_free. EXPECT_NE
                 // does not stop the call, hence the test for null around this block.
                 os_free(table);
             }
             return status;
         },
         {},
         {{"3-character name",
           [] {
               // Table names have four characters, and a shorter one is a bad argument.
               SizedBuffer* t = nullptr;
               return GetACPITable("MCF", &t);
           },
           2},
          {"absent table",
           [] {
               // The name is well formed but the profile has no such table, which is reported as 5
               // to tell it apart from a malformed name.
               SizedBuffer* t = nullptr;
               return GetACPITable("SDEV", &t);
           },
           5},
          {"null name",
           [] {
               SizedBuffer* t = nullptr;
               return GetACPITable(nullptr, &t);
           },
           4},
          {"null out", [] { return GetACPITable("MCFG", nullptr); }, 4}}},
        {"GetACPITableEx",
         [] {
             // The one valid call in this family that reaches the driver: the library finds the
             // FACS address in the FACP and reads 64 bytes there, 24 + 64 = 88 with the record.
             Buffer b(64);
             uint32_t size = 0;
             uint32_t status = GetACPITableEx("FACS", b.get(), &size);
             EXPECT_EQ(size, 64u);
             return status;
         },
         {{plexa::kPlexaGetSystemTables, 88, 88, mmio(kFacsAddress, 0, 64)}},
         {{"FACS into 32 bytes",
           [] {
               // Half of the 64 bytes needed. The size has to be checked before the read, since no
               // request may have been sent.
               Buffer b(32);
               uint32_t size = 0;
               return GetACPITableEx("FACS", b.get(), &size);
           },
           2},
          {"5-character name",
           [] {
               // The buffer is null as well, but the answer must be 2 for the name, not 4.
               uint32_t size = 0;
               return GetACPITableEx("FACPX", nullptr, &size);
           },
           2},
          {"null size", [] { return GetACPITableEx("FACP", nullptr, nullptr); }, 4}}},
        {"GetPCIExCfgBaseAddr",
         [] {
             // The second argument has its low bits set and segment 0 in the bits above; the base
             // must be that of segment 0, so the lower bits do not matter.
             uint64_t base = 0;
             uint32_t status = GetPCIExCfgBaseAddr(&base, 0x00000012);
             EXPECT_EQ(base, kEcamBase);
             return status;
         },
         {},
         {{"segment 256",
           [] {
               // The segment number 256 needs a ninth bit. Cut down to 8 bits it would turn into
               // segment 0 and wrongly find a base.
               uint64_t base = 0;
               return GetPCIExCfgBaseAddr(&base, 256u << 16);
           },
           2},
          {"segment 1 not described",
           [] {
               // This number is in range but has no MCFG entry; the answer is 2 for both cases.
               uint64_t base = 0;
               return GetPCIExCfgBaseAddr(&base, kSegmentOne);
           },
           2},
          {"null out", [] { return GetPCIExCfgBaseAddr(nullptr, 0); }, 4}}},
        {"GetSegBusInfo",
         [] {
             // The function is given no length, so the caller has to provide room for the maximum
             // number of entries. The first entry also carries how many were filled, here 1.
             std::vector<SegBusInfo> table(kMaxSegBusInfo);
             uint32_t status = GetSegBusInfo(table.data());
             EXPECT_EQ(+table[0].count, 1u);
             EXPECT_EQ(+table[0].endBus, 255u);
             EXPECT_EQ(+table[0].baseAddress, kEcamBase);
             return status;
         },
         {},
         {{"null table", [] { return GetSegBusInfo(nullptr); }, 4}}},
        {"BindCPUEx",
         [] {
             // The status is kept before the binding is undone, so the row judges the bind.
             // Undoing it with the same record keeps the binding from outlasting the row.
             BindRecord r{};
             r.cpu = processorCount() - 1;
             uint32_t status = BindCPUEx(&r);
             UnBindCPUEx(&r);
             return status;
         },
         {},
         {{"cpu = processor count",
           [] {
               BindRecord r{};
               r.cpu = processorCount();
               return BindCPUEx(&r);
           },
           2},
          {"CPU_ANY",
           [] {
               // Binding needs one definite processor, so CPU_ANY is refused here although other
               // operations accept it.
               BindRecord r{};
               r.cpu = CPU_ANY;
               return BindCPUEx(&r);
           },
           2},
          {"null record", [] { return BindCPUEx(nullptr); }, 4}}},
        {"UnBindCPUEx",
         [] {
             // Something has to be bound first, with the same record, for the unbind to succeed.
             BindRecord r{};
             r.cpu = 1;
             BindCPUEx(&r);
             return UnBindCPUEx(&r);
         },
         {},
         {{"null record", [] { return UnBindCPUEx(nullptr); }, 4}}},
        {"BindCPU",
         [] {
             // This form takes no record, so what is needed to undo the binding is not in the
             // caller's hands. The row releases it at once, or the "nothing bound" refusal below
             // could find it still in place.
             uint32_t status = BindCPU(1);
             UnBindCPU();
             return status;
         },
         {},
         {{"cpu = processor count", [] { return BindCPU(processorCount()); }, 2}}},
        {"UnBindCPU",
         [] {
             // Bind and unbind as a pair. The refusal that follows depends on this: once the valid
             // call has released the binding, a second unbind has nothing to release and answers
             // 2.
             BindCPU(1);
             return UnBindCPU();
         },
         {},
         {{"nothing bound", [] { return UnBindCPU(); }, 2}}},
    };
}

// Builds a fresh table on each call; it is used once for the parameters of the suite and again by
// the test that looks for missing rows.
std::vector<OperationCase> allCases() {
    std::vector<OperationCase> all;
    // The functions are listed by name and called in the inner loop. Each result lives until that
    // loop ends, so its rows can be moved out instead of copied.
    for (auto family : {configSpaceCases, addressCases, byteBufferCases, physicalAndDynamicCases,
                        portAndProcessorCases, memoryManagerCases, firmwareAndBindingCases})
        for (auto& c : family()) all.push_back(std::move(c));
    return all;
}

// Test names and messages show the operation, not the row's bytes.
void PrintTo(const OperationCase& c, std::ostream* os) {
    *os << c.operation;
}

// Adds nothing to the gtest base; it gives the suite its name and its parameter type. gtest finds
// PrintTo above because OperationCase lives in the same namespace.
class PlexaOperation : public ::testing::TestWithParam<OperationCase> {};

// One instance runs for each row: first the valid call and its requests, then the refusals. Both
// halves share a device, so its record is cleared between calls.
TEST_P(PlexaOperation, SendsItsRequestsAndRefusesBadArgumentsBeforeSending) {
    const OperationCase& c = GetParam();
    // Declared before the scope so that it is destroyed after it; the scope refers to this device.
    RecordingDevice device(answer);
    DeviceScope scope(device);

    EXPECT_EQ(c.call(), 1u);
    // A copy of the list, so the clearing further down does not affect it.
    std::vector<Request> sent = device.requests();
    // ASSERT rather than EXPECT, because the loop below indexes the expected list by the number of
    // requests sent. A wrong count ends the test here, before the refusals.
    ASSERT_EQ(sent.size(), c.requests.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        // Names the request in each failure of this round, including those raised inside the check
        // functions, which do not know their position.
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(sent[i].code, c.requests[i].code);
        EXPECT_EQ(sent[i].inLength, c.requests[i].inLength);
        EXPECT_EQ(sent[i].outLength, c.requests[i].outLength);
        // An empty std::function throws when called, so rows without a check have to be skipped.
        if (c.requests[i].check) c.requests[i].check(sent[i]);
    }

    for (const Refusal& refusal : c.refusals) {
        SCOPED_TRACE(refusal.what);
        // Removes what the valid call or the previous refusal left, so the test for emptiness
        // speaks of this refusal alone.
        device.clear();
        EXPECT_EQ(refusal.call(), refusal.status);
        // The status alone would not do: a call could send its request first and report the bad
        // argument afterwards.
        EXPECT_TRUE(device.requests().empty());
    }
}

// gtest accepts letters, digits and underscores in these names and wants them unique. The
// operations are C++ function names, so they fit, and a single one can be picked with a filter.
std::string caseName(const ::testing::TestParamInfo<OperationCase>& info) {
    return info.param.operation;
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, PlexaOperation, ::testing::ValuesIn(allCases()), caseName);

// The operations the library's lists generate, and those written out by hand: each has a row.
TEST(PlexaOperationTable, EveryOperationHasARow) {
    // Inserting a name a second time returns false, which reports two rows for one operation.
    std::set<std::string> rows;
    for (const OperationCase& c : allCases())
        EXPECT_TRUE(rows.insert(c.operation).second) << c.operation << " twice";
    // A vector, not a set, so that a name listed twice still counts twice in the last comparison.
    std::vector<std::string> operations;
// Given to the library's list macros, which call it once per operation. It turns the first
// argument into a string and ignores the rest, so lists with different numbers of columns can
// share it.
#define PLEXA_NAME_1(op, ...) operations.push_back(#op);
// An entry of the dynamic BAR list stands for two public functions, so it adds two names and both
// need a row.
#define PLEXA_NAME_DYNAMIC(wrapper, osFunction, op) \
    operations.push_back(#wrapper);                 \
    operations.push_back(#op);
    // Because the names come from the lists that generate the operations, an operation added to a
    // list fails this test until it gets a row. The names written by hand below have no such link
    // and must be kept up by hand.
    PLEXA_CONFIG_SPACE_OPERATIONS(PLEXA_NAME_1)
    PLEXA_ADDRESS_OPERATIONS(PLEXA_NAME_1)
    PLEXA_BYTE_BUFFER_OPERATIONS(PLEXA_NAME_1)
    PLEXA_PHYSICAL_MEMORY_OPERATIONS(PLEXA_NAME_1)
    PLEXA_DYNAMIC_BAR_OPERATIONS(PLEXA_NAME_DYNAMIC)
    PLEXA_PORT_OPERATIONS(PLEXA_NAME_1)
    PLEXA_TARGET_OPERATIONS(PLEXA_NAME_1)
    PLEXA_POOL_OPERATIONS(PLEXA_NAME_1)
    PLEXA_PLAIN_OPERATIONS(PLEXA_NAME_1)
    PLEXA_VERSION_WORD_OPERATIONS(PLEXA_NAME_1)
#undef PLEXA_NAME_1
#undef PLEXA_NAME_DYNAMIC
    for (const char* op : {"ReadPCHPrivateConfigSpace",
                           "ReadMSR",
                           "WriteMSR",
                           "ReadCPUID",
                           "CalcFreqNonTurbo",
                           "GetACPITable",
                           "GetACPITableEx",
                           "GetPCIExCfgBaseAddr",
                           "GetSegBusInfo",
                           "BindCPUEx",
                           "UnBindCPUEx",
                           "BindCPU",
                           "UnBindCPU",
                           "GetTargetPoolBounds",
                           "GetNumberOfPools",
                           "GetTriggerMemory",
                           "AllocatePhysicalMemory",
                           "FreePhysicalMemory",
                           "InvalidateWriteBack",
                           "GenerateIPI",
                           "EnterCstate",
                           "GenerateSMI",
                           "LockAndFlashKsc",
                           "ServerAllowlistInit",
                           "GetPlexaDriverVersion"})
        operations.push_back(op);
    // Finds operations without a row and names each of them.
    for (const std::string& op : operations) EXPECT_EQ(rows.count(op), 1u) << op << " has no row";
    // Covers the other direction: a row whose operation is in no list makes the rows outnumber the
    // names, and a name listed twice makes the names outnumber the rows.
    EXPECT_EQ(rows.size(), operations.size());
}

}  // namespace
