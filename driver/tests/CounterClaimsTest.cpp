// What a handle takes of the general counters is given back when the handle is cleaned up: each
// event select it programmed gets its earlier value back, unless another write changed it since.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/PlexaDriver.h"
#include "driver/tests/FakePlatform.h"
#include "driver/tests/RequestHelpers.h"

namespace plexa::drv::test {
namespace {

constexpr std::uint64_t kUnhaltedCycles = 0x43003C;
constexpr std::uint64_t kEarlier = 0x0000000500000000ull;  // a high half the counter's users keep

// One step of a case: a handle writes an MSR, something outside the driver changes one, or a
// handle is cleaned up.
struct Step {
    enum Kind { Write, Poke, Close } kind;
    std::uint64_t client;
    std::uint32_t cpu;  // CPU_ANY: the processor the request runs on (3 here)
    std::uint32_t msr;
    std::uint64_t value;
};

struct ClaimCase {
    const char* name;
    std::vector<Step> steps;
    // The (cpu, msr, value) every listed register holds at the end.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>> expected;
};

void PrintTo(const ClaimCase& c, std::ostream* out) {
    *out << c.name;
}

class CounterClaimsCase : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(CounterClaimsCase, TheHandlesSelectsGoBackAtItsCleanup) {
    FakePlatform hw;
    for (std::uint32_t c = 0; c < hw.cpus; ++c) {
        for (std::uint32_t msr = 0x186; msr <= 0x189; ++msr) hw.msrs[{c, msr}] = kEarlier;
        hw.msrs[{c, 0x1A0}] = 0x850089;
    }
    PlexaDriver drv(hw);
    ASSERT_EQ(drv.start(), kStatusSuccess);
    for (const Step& s : GetParam().steps) {
        switch (s.kind) {
            case Step::Write: {
                hw.current = 3;  // where a CPU_ANY request runs
                auto in = bytesOf(MSRRecord{0, s.cpu, s.msr, static_cast<std::uint32_t>(s.value >> 32),
                                            static_cast<std::uint32_t>(s.value)});
                IoRequest req{kPlexaWriteMSR, in.data(), 20, 0};
                req.client = s.client;
                ASSERT_EQ(drv.EvtIoDeviceControl(req).status, kStatusSuccess);
                break;
            }
            case Step::Poke:
                hw.msrs[{s.cpu, s.msr}] = s.value;
                break;
            case Step::Close:
                drv.EvtFileCleanup(s.client);
                break;
        }
    }
    for (const auto& [cpu, msr, value] : GetParam().expected) {
        const std::uint64_t held = hw.msrs[std::make_pair(cpu, msr)];
        EXPECT_EQ(held, value) << "cpu " << cpu << " msr 0x" << std::hex << msr;
    }
    EXPECT_EQ(hw.current, 3u) << "every binding of the cleanup was undone";
}

const std::uint64_t kTaken = kEarlier | kUnhaltedCycles;

INSTANTIATE_TEST_SUITE_P(
    Handles, CounterClaimsCase,
    ::testing::Values(
        ClaimCase{"named_and_current_processors",
                  {{Step::Write, 7, 1, 0x186, kTaken},
                   {Step::Write, 7, 2, 0x189, kTaken},
                   {Step::Write, 7, CPU_ANY, 0x187, kTaken},
                   {Step::Write, 8, 0, 0x186, kTaken},
                   {Step::Close, 7, 0, 0, 0}},
                  {{1, 0x186, kEarlier}, {2, 0x189, kEarlier}, {3, 0x187, kEarlier}, {0, 0x186, kTaken}}},
        ClaimCase{"taken_over_by_another_handle",
                  {{Step::Write, 7, 1, 0x186, kTaken},
                   {Step::Write, 8, 1, 0x186, kEarlier | 0x4300C0},
                   {Step::Close, 7, 0, 0, 0}},
                  {{1, 0x186, kEarlier | 0x4300C0}}},
        ClaimCase{"the_taker_gives_back_the_first_value",
                  {{Step::Write, 7, 1, 0x186, kTaken},
                   {Step::Write, 8, 1, 0x186, kEarlier | 0x4300C0},
                   {Step::Close, 8, 0, 0, 0}},
                  {{1, 0x186, kEarlier}}},
        ClaimCase{"changed_since_outside_the_driver",
                  {{Step::Write, 7, 1, 0x186, kTaken},
                   {Step::Poke, 0, 1, 0x186, 0x1234},
                   {Step::Close, 7, 0, 0, 0}},
                  {{1, 0x186, 0x1234}}},
        ClaimCase{"cleared_by_its_handle_then_programmed_outside",
                  {{Step::Write, 7, 1, 0x186, kTaken},
                   {Step::Write, 7, 1, 0x186, kEarlier},
                   {Step::Poke, 0, 1, 0x186, kTaken},
                   {Step::Close, 7, 0, 0, 0}},
                  {{1, 0x186, kTaken}}},
        ClaimCase{"other_registers_stay_as_written",
                  {{Step::Write, 7, 1, 0x1A0, 0x4000850089}, {Step::Close, 7, 0, 0, 0}},
                  {{1, 0x1A0, 0x4000850089}}}),
    [](const ::testing::TestParamInfo<ClaimCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plexa::drv::test
