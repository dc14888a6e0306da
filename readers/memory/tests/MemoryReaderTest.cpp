// The memory reader through the reader factory on the simulated two-package server: counts,
// presence, temperature, power and bandwidth against the machine; capability flags; bad input;
// the polling and the command thread at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/ReaderApiFactory.h"
#include "readers/memory/MEMReader.h"
#include "readers/memory/tests/MemoryTestSupport.h"

namespace vorn {
namespace {

using api::MEMReader;
using test::SimulatedPackage;

// Runs the reader the way the program gets it, created and fetched by name through the factory,
// while its hardware access, topology and clock all come from one simulated server.
class MemoryReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hardware is bound before the reader is created so that the reader's setup already
        // meets the simulation. A failed ASSERT here keeps the test body from running.
        telemetry::BindHardware(&hardware);
        ASSERT_EQ(factory.createReader("Memory"), ReaderApiFactory::kSuccess);
        ASSERT_EQ(factory.getReader("Memory", reader), ReaderApiFactory::kSuccess);
    }
    // The binding is global and points at a fixture member, so it is cleared before that member is
    // destroyed.
    void TearDown() override { telemetry::BindHardware(nullptr); }

    // Returns the raw result code and leaves the text to the caller, which lets tests start from
    // "kept" and see whether a call touched it.
    std::int32_t ask(const nlohmann::json& request, std::string& text) {
        return reader->GetValue(request, text);
    }
    // For requests that must succeed; a nonzero code is recorded as a failure with the request,
    // and the text is returned anyway.
    std::string value(const nlohmann::json& request) {
        std::string text;
        EXPECT_EQ(ask(request, text), 0) << request.dump();
        return text;
    }
    static nlohmann::json at(const char* feature, std::int64_t pkg) {
        return {{"feature", feature}, {"pkg", pkg}};
    }

    // Declaration order matters from here on: hardware, row and factory each refer to members
    // above them, and since destruction runs in reverse, the reader is released first and the
    // server last.
    SimulatedPackage sim{"wendro", test::generation("0x806F8", "bar2")};
    test::SimulatedMachineHardware hardware{sim.machine(), sim.clock};
    // The memory row as the program has it, over the simulated server.
    const ReaderRow memoryRow{
        "MEM", "Memory", false,
        [this](const std::string& name, const AppSettings& settings, PlexaAccess* access, PlatformContext*) {
            // The reader's time source is the simulated clock in microseconds, so an interval
            // between two samples passes only when a test calls advanceMs; 1000 ms appears as
            // 1000000.
            const auto clock = sim.clock;
            return std::make_shared<MEMReader>(
                name, settings, access, &sim.topology,
                [clock] { return static_cast<std::uint64_t>(clock->nowNs() / 1000); }, test::memorySources());
        }};
    ReaderApiFactory factory{std::span(&memoryRow, 1), sim.access, nullptr, AppSettings{}};
    std::shared_ptr<api::IReaderApi> reader;
};

// Presence questions are answered by the result code alone, 0 for present and 1 for absent, and
// the text stays as it was. The expected map is rebuilt from the machine's DIMM temperatures,
// where 0 means an empty slot.
TEST_F(MemoryReaderTest, GeometryAndPresenceAsTheMachineMap) {
    EXPECT_EQ(reader->getName(), "MEM");
    auto& machine = sim.machine().testAccess();
    for (std::int64_t p = 0; p < 2; ++p) {
        EXPECT_EQ(value(at("MC", p)), "4");
        EXPECT_EQ(value(at("CNL", p)), "2");
        EXPECT_EQ(value(at("SLOT", p)), "2");
        for (int c = 0; c < 4; ++c) {
            bool controller = false;
            for (int h = 0; h < 2; ++h) {
                bool channel = false;
                for (int s = 0; s < 2; ++s) {
                    const bool dimm = machine.dimmTemperature(p, c, h, s) != 0;
                    std::string text = "kept";
                    EXPECT_EQ(
                        ask({{"feature", "SLOTVALID"}, {"pkg", p}, {"mc", c}, {"ch", h}, {"sl", s}}, text),
                        dimm ? 0 : 1);
                    EXPECT_EQ(text, "kept");
                    // A channel counts as present with one DIMM in either slot, and the controller
                    // in turn with one such channel.
                    channel |= dimm;
                }
                std::string text = "kept";
                EXPECT_EQ(ask({{"feature", "CNLVALID"}, {"pkg", p}, {"mc", c}, {"ch", h}}, text),
                          channel ? 0 : 1);
                controller |= channel;
            }
            std::string text = "kept";
            EXPECT_EQ(ask({{"feature", "MCVALID"}, {"pkg", p}, {"mc", c}}, text), controller ? 0 : 1);
            EXPECT_EQ(text, "kept");
        }
    }
}

TEST_F(MemoryReaderTest, TemperaturePowerAndBandwidthFollowTheMachine) {
    auto& machine = sim.machine().testAccess();
    for (std::int64_t p = 0; p < 2; ++p) {
        std::uint32_t hottest = 0;
        for (int c = 0; c < 4; ++c)
            for (int h = 0; h < 2; ++h)
                for (int s = 0; s < 2; ++s) hottest = std::max(hottest, machine.dimmTemperature(p, c, h, s));
        // A package's temperature is that of its hottest DIMM. Empty slots report 0 and so never
        // win the maximum.
        EXPECT_EQ(value(at("TEMPERATURE", p)), std::to_string(hottest) + " C");
        // The first sample primes: a power needs an interval, a bandwidth reads none yet.
        EXPECT_EQ(value(at("POWER", p)), "-");
        EXPECT_EQ(value(at("READ", p)), "0 MB/s");
    }
    // Gives both packages a full second after their first sample, so the next power and bandwidth
    // requests have an interval to divide by.
    sim.advanceMs(1000);
    for (std::int64_t p = 0; p < 2; ++p) {
        // Each package's own DIMMs and their traffic.
        const double dramW = machine.dramW(static_cast<unsigned>(p));
        // std::stod stops at the unit, so the number is compared without it, within one percent.
        EXPECT_NEAR(std::stod(value(at("POWER", p))), dramW, dramW * 0.01);
        double traffic[4] = {};
        for (int c = 0; c < 4; ++c) {
            bool present = false;
            for (int h = 0; h < 2; ++h)
                for (int s = 0; s < 2; ++s) present |= machine.dimmTemperature(p, c, h, s) != 0;
            // Presence is decided per controller: one DIMM brings in the traffic of both its
            // channels, while a controller without a DIMM adds nothing, even if the machine
            // reports traffic there.
            for (int h = 0; h < 2 && present; ++h)
                for (int k = 0; k < 4; ++k) traffic[k] += machine.memoryTraffic(p, c, h)[k];
        }
        const char* features[4] = {"READ", "WRITE", "DDR-T_READ", "DDR-T_WRITE"};
        for (int k = 0; k < 4; ++k) {
            const std::string text = value(at(features[k], p));
            EXPECT_TRUE(text.ends_with(" MB/s")) << text;
            // The small constant keeps the tolerance above zero when the expected traffic is 0.
            EXPECT_NEAR(std::stod(text), traffic[k], traffic[k] * 0.01 + 1e-9) << features[k];
        }
    }
}

// Each request starts with the text "kept", so the table fixes both the result code and whether
// the text was overwritten.
TEST_F(MemoryReaderTest, BadInputAnswersTheFailureAndKeepsTheText) {
    struct Case {
        nlohmann::json request;
        std::int32_t result;
        const char* text;  // after the call, starting from "kept"
    };
    // Two kinds of failure are told apart. Malformed requests and most bad indices give 1 and
    // leave the text alone, whereas temperature and bandwidth give 2025 and "-" for a package that
    // does not exist; power belongs to the first kind. Valid packages are 0 and 1, and the indices
    // mc 4, ch 2 and sl 2 are each one past the end.
    const Case cases[] = {
        {nlohmann::json(), 1, "kept"},
        {{{"feature", "NO_SUCH"}, {"pkg", 0}}, 1, "kept"},
        {{{"feature", 7}, {"pkg", 0}}, 1, "kept"},
        {{{"pkg", 0}}, 1, "kept"},
        {{{"feature", "MC"}}, 1, "kept"},
        {{{"feature", "MC"}, {"pkg", "0"}}, 1, "kept"},
        {{{"feature", "MC"}, {"pkg", 2}}, 1, "kept"},
        {{{"feature", "MC"}, {"pkg", -1}}, 1, "kept"},
        {{{"feature", "POWER"}, {"pkg", 2}}, 1, "kept"},
        {{{"feature", "TEMPERATURE"}, {"pkg", 2}}, 2025, "-"},
        {{{"feature", "TEMPERATURE"}, {"pkg", -1}}, 2025, "-"},
        {{{"feature", "READ"}, {"pkg", 2}}, 2025, "-"},
        {{{"feature", "DDR-T_WRITE"}, {"pkg", 99}}, 2025, "-"},
        {{{"feature", "MCVALID"}, {"pkg", 0}, {"mc", 4}}, 1, "kept"},
        {{{"feature", "MCVALID"}, {"pkg", 0}}, 1, "kept"},
        {{{"feature", "CNLVALID"}, {"pkg", 0}, {"mc", 0}, {"ch", 2}}, 1, "kept"},
        {{{"feature", "SLOTVALID"}, {"pkg", 0}, {"mc", 0}, {"ch", 0}, {"sl", -1}}, 1, "kept"},
        {{{"feature", "SLOTVALID"}, {"pkg", 0}, {"mc", 0}, {"ch", 0}, {"sl", 2}}, 1, "kept"},
    };
    for (const auto& c : cases) {
        std::string text = "kept";
        EXPECT_EQ(ask(c.request, text), c.result) << c.request.dump();
        EXPECT_EQ(text, c.text) << c.request.dump();
    }
    // Still serving afterwards.
    EXPECT_EQ(value(at("MC", 0)), "4");
}

TEST_F(MemoryReaderTest, PollingServesTheSelectedUids) {
    // Selection becomes an array of [uid, flag] pairs, because nlohmann::json builds an object
    // only when every first element is a string. Uid 13 is switched off and has no request either.
    reader->SetUIDstoFeatures({{"UIDs",
                                {{"10", {{"feature", "MC"}, {"pkg", 0}, {"uid", 10}}},
                                 {"11", {{"feature", "TEMPERATURE"}, {"pkg", 1}, {"uid", 11}}},
                                 {"12", {{"uid", 12}}}}},
                               {"Selection", {{10, true}, {11, true}, {12, true}, {13, false}}}});
    std::map<std::int32_t, std::string> values;
    {
        // A poll whose stop is requested reads nothing.
        std::stop_source stopped;
        stopped.request_stop();
        // The stop token applies only within this block, so the poll after it runs normally.
        const api::PollStopScope scope(stopped.get_token());
        EXPECT_EQ(reader->GetFeatureValues(values), 0);
        EXPECT_TRUE(values.empty());
    }
    EXPECT_EQ(reader->GetFeatureValues(values), 0);
    EXPECT_EQ(values[10], "4");
    EXPECT_TRUE(values[11].ends_with(" C"));
    EXPECT_EQ(values[12], "");  // no feature: the null request, whose record this reader does not build
    // Checked with count, since operator[] would insert the missing uid.
    EXPECT_EQ(values.count(13), 0u);
    reader->UpdateComponentFeatureSet(10, false);
    // Cleared first, or the value of uid 10 from the previous poll would still be in the map.
    values.clear();
    reader->GetFeatureValues(values);
    EXPECT_EQ(values.count(10), 0u);
}

// The supported features depend on the platform family in the settings and need neither a topology
// nor a call to Init. A family without features yields the JSON text "null", not an empty object.
TEST(MemoryReaderFrameTest, SupportedFeaturesByPlatformFamily) {
    const struct {
        std::int32_t family;
        std::size_t keys;
    } cases[] = {{0, 10}, {2, 11}, {1, 0}};
    for (const auto& c : cases) {
        AppSettings settings;
        settings.platformFamily = c.family;
        MEMReader reader("MEM", settings, nullptr, nullptr);
        std::string text;
        reader.GetSupportedFeatures(text);
        if (c.keys == 0) {
            EXPECT_EQ(text, "null");
            continue;
        }
        const auto flags = nlohmann::json::parse(text);
        EXPECT_EQ(flags.size(), c.keys) << text;
        EXPECT_TRUE(flags.contains("$DDR Info"));
        EXPECT_EQ(flags.contains("$MEM_FREQ"), c.family == 0);
        EXPECT_EQ(flags.contains("$DDR Thermal Status"), c.family == 2);
        // The first space in the whole text must be the one inside a "$DDR " key, four characters
        // after its start, which rules out any space from indentation or separators before it.
        EXPECT_EQ(text.find(' '), text.find("$DDR ") + 4) << "compact text";
    }
}

TEST(MemoryReaderFrameTest, InitNeedsAPackage) {
    // The topology pointer is null, so there is no package to serve; construction still succeeds
    // and Init reports 1.
    MEMReader noTopology("MEM", AppSettings{}, nullptr, nullptr);
    EXPECT_EQ(noTopology.Init(), 1);
}

TEST_F(MemoryReaderTest, PollingAndCommandThreadsAtOnce) {
    const nlohmann::json uids = {{"UIDs",
                                  {{"1", {{"feature", "READ"}, {"pkg", 0}}},
                                   {"2", {{"feature", "POWER"}, {"pkg", 1}}},
                                   {"3", {{"feature", "TEMPERATURE"}, {"pkg", 0}}}}},
                                 {"Selection", {{1, true}, {2, true}, {3, true}}}};
    reader->SetUIDstoFeatures(uids);
    // Written by both threads, hence atomic; it is read only after the join.
    std::atomic<bool> failed{false};
    std::thread polling([&] {
        for (int round = 0; round < 200; ++round) {
            std::map<std::int32_t, std::string> values;
            reader->GetFeatureValues(values);
            // Only three uids exist. Fewer values are normal, as the other thread switches uids on
            // and off during the poll.
            if (values.size() > 3) failed = true;
            // Moves simulated time on from this thread, so samples on the other thread see the
            // clock change between and during calls.
            sim.advanceMs(7);
        }
    });
    for (int round = 0; round < 200; ++round) {
        reader->SetUIDstoFeatures(uids);
        // Cycles through uids 1, 2 and 3 while alternating on and off: round 0 enables uid 1,
        // round 1 disables uid 2, round 3 disables uid 1. Over six rounds each uid gets both
        // states.
        reader->UpdateComponentFeatureSet(1 + round % 3, round % 2 == 0);
        std::string text;
        // The controller count is fixed, so any other answer means the two threads disturbed each
        // other. The bandwidth below varies with time and is requested only to add load.
        if (reader->GetValue(at("MC", round % 2), text) != 0 || text != "4") failed = true;
        reader->GetValue(at("WRITE", round % 2), text);
        reader->GetSupportedFeatures(text);
    }
    // The thread uses locals of this test by reference, so it must end before they go out of
    // scope.
    polling.join();
    EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace vorn
