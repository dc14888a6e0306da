// The driver's entry, device, queue and request buffers on the kernel framework, in process.
#include <gtest/gtest.h>

#include "driver/DriverEntry.h"
#include "driver/tests/CodeWalk.h"
#include "platform/kernel/DriverHost.h"
#include "platform/machine/Machine.h"

namespace plexa::drv::test {
namespace {

using vorn::kernel::DriverHost;

class InProcessHost : public ::testing::Test {
 protected:
  std::shared_ptr<vorn::platform::Machine> machine = std::make_shared<vorn::platform::Machine>(
      vorn::platform::MachineProfile::load("pellor-s"), vorn::platform::MachineClock::monotonic());
  DriverHost host{machine, DriverEntry};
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
    return {static_cast<NtStatus>(r.status), static_cast<std::uint32_t>(r.output.size()), r.output};
  }
  SendFn sender() {
    return [this](std::uint32_t c, const std::vector<std::uint8_t>& in, std::uint32_t o) { return send(c, in, o); };
  }
};

TEST_F(InProcessHost, EntryCreatesTheDeviceAndServesEveryCode) {
  EXPECT_EQ(host.deviceName(), "Plexadrv");
  expectShortBuffersRefused(sender());
  expectUnknownAndReservedCodes(sender());
}

TEST_F(InProcessHost, CpuAnyIsTheCallersProcessor) {
  ASSERT_EQ(send(kPlexaWriteMSR, bytesOf(MSRRecord{0, 5, 0x186, 0, 0x55}), 0).status, kStatusSuccess);
  callerCpu = 5;
  auto r = send(kPlexaReadMSR, bytesOf(MSRRecord{0, CPU_ANY, 0x186, 0, 0}), 20);
  ASSERT_EQ(r.status, kStatusSuccess);
  EXPECT_EQ(+recordOf<MSRRecord>(r).loContent, 0x55u);
  callerCpu = 4;
  r = send(kPlexaReadMSR, bytesOf(MSRRecord{0, CPU_ANY, 0x186, 0, 0}), 20);
  EXPECT_EQ(+recordOf<MSRRecord>(r).loContent, 0u);

  CpuidRequest c{};
  c.cpu = 7;
  c.regs.eax = 1;
  r = send(kPlexaReadCPUID, bytesOf(c), 56);
  ASSERT_EQ(r.status, kStatusSuccess);
  EXPECT_EQ(+recordOf<CpuidRequest>(r).regs.ebx >> 24, machine->profile().cpu(7).apicId);
}

TEST_F(InProcessHost, VersionAndAFaultThatLeavesTheQueueServing) {
  auto r = send(kPlexaGetDriverVersion, {}, 16);
  ASSERT_EQ(r.status, kStatusSuccess);
  EXPECT_STREQ(recordOf<VersionRecord>(r).revision, "13");
  r = send(kPlexaPCIMMIORead, bytesOf(MmioRequest{0, CPU_ANY, 0xF0000000, 0, 4}, 4), 28);  // nothing decodes there
  EXPECT_EQ(r.status, kStatusInvalidParameter);
  EXPECT_TRUE(r.out.empty());
  r = send(kPlexaPCIRead, bytesOf(PciConfigRequest{0, 0, 0, 4, 0}), 20);
  ASSERT_EQ(r.status, kStatusSuccess);
  EXPECT_EQ(+recordOf<PciConfigRequest>(r).value, 0xA7007A11u);
}

}  // namespace
}  // namespace plexa::drv::test
