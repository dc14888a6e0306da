// The CPU reader's polls through the driver's dispatch in process: one poll (GetFeatureValues, or
// a single GetValue) reads each status, limit and identity register of a processor once and shares
// it among the values that come from it; per-processor values still differ within a poll; the next
// poll reads afresh and shows what changed in between.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "driver/PlexaIoctl.h"
#include "readers/cpu/tests/ClientReader.h"
#include "sdk/plexa/PlexaDevice.h"

namespace vorn::api {
namespace {

using nlohmann::json;

constexpr std::int32_t kCpus = 16;

// The MSR and CPUID reads that reach the driver while it is in place, by register and processor.
class RegisterReads final : public plexa::DeviceIo {
  public:
    RegisterReads() : next_(plexa::exchangeDevice(this)) {}
    ~RegisterReads() override { plexa::exchangeDevice(next_); }
    RegisterReads(const RegisterReads&) = delete;
    RegisterReads& operator=(const RegisterReads&) = delete;

    bool control(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                 std::uint32_t outLength, std::uint32_t* bytesReturned) override {
        if (code == plexa::kPlexaReadMSR && inLength >= sizeof(plexa::MSRRecord)) {
            plexa::MSRRecord record{};
            std::memcpy(&record, in, sizeof(record));
            ++msr[{record.msr, record.cpu}];
        } else if (code == plexa::kPlexaReadCPUID && inLength >= sizeof(plexa::CpuidRequest)) {
            plexa::CpuidRequest request{};
            std::memcpy(&request, in, sizeof(request));
            ++cpuid[{request.regs.eax, request.cpu}];
        }
        return next_->control(code, in, inLength, out, outLength, bytesReturned);
    }

    // Reads of `number` on `cpu`, or on every processor when `cpu` is left out.
    int msrReads(std::uint32_t number, std::int64_t cpu = -1) const { return count(msr, number, cpu); }
    int cpuidReads(std::uint32_t leaf, std::int64_t cpu = -1) const { return count(cpuid, leaf, cpu); }

    std::map<std::pair<std::uint32_t, std::uint32_t>, int> msr;    // {msr, cpu}
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> cpuid;  // {leaf, cpu}

  private:
    static int count(const std::map<std::pair<std::uint32_t, std::uint32_t>, int>& reads, std::uint32_t what,
                     std::int64_t cpu) {
        int n = 0;
        for (const auto& [key, times] : reads) {
            if (key.first == what && (cpu < 0 || key.second == cpu)) n += times;
        }
        return n;
    }

    plexa::DeviceIo* next_;
};

json plainRegister(const char* scope, std::uint64_t reset) {
    return {{"scope", scope}, {"reset", reset}, {"writable", 0xFFFFFFFF}, {"behaviour", nullptr}};
}

// A valid core temperature reading `readout` degrees below TjMax (100).
constexpr std::uint64_t thermalStatus(std::uint32_t readout) {
    return 0x80000000u | (readout << 16);
}

// Core thermal status the test sets per core; every processor half busy.
json pollMachine() {
    return {{"load", 0.5}, {"msr", {{"0x19C", plainRegister("core", thermalStatus(40))}}}};
}

class CpuReaderPollTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(client.reader->Init(), 0) << client.reader->initError();
        json uids = json::object();
        json selection = json::array();
        std::int32_t uid = 1;
        const auto add = [&](const char* feature, const json& group) {
            // The uid's feature description.
            json description = {{"feature", feature}, {"uid", uid}};
            if (!group.is_null()) description["groupName"] = group;
            uids[std::to_string(uid)] = description;
            selection.push_back({uid, true});
            names[uid] = feature + (group.is_null() ? std::string() : " " + group.get<std::string>());
            ++uid;
        };
        for (std::int32_t cpu = 0; cpu < kCpus; ++cpu) {
            const std::string group = "CPU" + std::to_string(cpu);
            add("CLIENT_CORE_DTS", group);
            add("CLIENT_CORE_FREQ", group);
            add("CLIENT_CORE_PSTATE", group);
        }
        for (const char* limit : {"MSR_PKG_PL1_POWER", "MSR_PKG_PL2_POWER", "HWP_HIGH_PERF", "HWP_LOW_PERF"})
            add(limit, json());
        client.reader->SetUIDstoFeatures({{"UIDs", uids}, {"Selection", selection}});
    }

    // One poll, a second of the machine's clock after the last.
    std::map<std::string, std::string> poll() {
        client.sim.advanceMs(1000);
        std::map<std::int32_t, std::string> values;
        EXPECT_EQ(client.reader->GetFeatureValues(values), 0);
        std::map<std::string, std::string> named;
        for (const auto& [uid, text] : values) named[names.at(uid)] = text;
        return named;
    }

    void setCoreReadout(std::int32_t cpu, std::uint32_t readout) {
        ASSERT_TRUE(client.access.writeMsr(cpu, 0x19C, thermalStatus(readout)));
    }

    ClientReader client{pollMachine()};
    std::map<std::int32_t, std::string> names;
};

TEST_F(CpuReaderPollTest, APollReadsEachRegisterOfAProcessorOnceAndTheNextPollReadsItAgain) {
    setCoreReadout(2, 30);  // core 1: CPUs 2 and 3
    poll();                 // the frequency library's first interval
    RegisterReads reads;
    auto values = poll();
    EXPECT_EQ(values["CLIENT_CORE_DTS CPU0"], "60");
    EXPECT_EQ(values["CLIENT_CORE_DTS CPU2"], "70") << "each processor's own register within one poll";
    EXPECT_EQ(values["CLIENT_CORE_DTS CPU3"], "70");
    EXPECT_EQ(values["MSR_PKG_PL1_POWER"], "65.000000");
    EXPECT_EQ(values["MSR_PKG_PL2_POWER"], "81.250000");
    for (std::int32_t cpu = 0; cpu < kCpus; ++cpu) {
        SCOPED_TRACE(cpu);
        EXPECT_NE(values["CLIENT_CORE_FREQ CPU" + std::to_string(cpu)], "Invalid");
        // The turbo state of every processor decides each processor's frequency: read once a poll.
        EXPECT_EQ(reads.cpuidReads(6, cpu), 1);
        EXPECT_EQ(reads.msrReads(0x1A0, cpu), 1);
        // The temperature and the throttle check share the thermal status.
        EXPECT_EQ(reads.msrReads(0x19C, cpu), 1);
        EXPECT_EQ(reads.msrReads(0x19A, cpu), 1);
    }
    EXPECT_EQ(reads.cpuidReads(6, plexa::CPU_ANY), 1) << "and once where the turbo-ratio read runs";
    EXPECT_EQ(reads.msrReads(0x199), 1) << "sixteen P-state values from one request register";
    EXPECT_EQ(reads.msrReads(0x606), 1);
    EXPECT_EQ(reads.msrReads(0x610), 1);
    EXPECT_EQ(reads.msrReads(0x770), 1);

    setCoreReadout(2, 20);
    values = poll();
    EXPECT_EQ(values["CLIENT_CORE_DTS CPU2"], "80") << "the next poll reads again";
    EXPECT_EQ(values["CLIENT_CORE_DTS CPU0"], "60");
    EXPECT_EQ(reads.msrReads(0x19C), 2 * kCpus);
    EXPECT_EQ(reads.cpuidReads(6), 2 * (kCpus + 1));
    EXPECT_EQ(reads.msrReads(0x610), 2);
}

TEST_F(CpuReaderPollTest, ASingleRequestIsAPollOfItsOwn) {
    RegisterReads reads;
    const json request = {{"feature", "CLIENT_CORE_FREQ"}, {"groupName", "CPU5"}};
    std::string output;
    ASSERT_EQ(client.reader->GetValue(request, output), 0) << output;
    // Its own processor's turbo state and every other's, each once, and that of the processor the
    // turbo-ratio read runs on.
    EXPECT_EQ(reads.cpuidReads(6), kCpus + 1);
    EXPECT_EQ(reads.msrReads(0x1A0), kCpus + 1);
    EXPECT_EQ(reads.msrReads(0x1A0, 5), 1);
    ASSERT_EQ(client.reader->GetValue(request, output), 0) << output;
    EXPECT_EQ(reads.msrReads(0x1A0), 2 * (kCpus + 1)) << "the next request reads afresh";

    setCoreReadout(4, 10);
    ASSERT_EQ(client.reader->GetValue({{"feature", "CLIENT_CORE_DTS"}, {"groupName", "CPU4"}}, output), 0);
    EXPECT_EQ(output, "90");
}

}  // namespace
}  // namespace vorn::api
