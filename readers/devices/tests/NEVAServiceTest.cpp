// The NEVA reader against the stand-in service on loopback: start-up, polling, and every way the
// service can misbehave (wrong sequence, fragmented, long, masked, split, oversize replies, a
// close, a hang, a wrong upgrade answer).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/vendor/neva/NevaService.h"
#include "readers/devices/NEVAReader.h"
#include "testing/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorn::api::NEVAReader;
using vorn::neva::FixedNevaValues;
using vorn::neva::NevaService;
using vorn::neva::NevaServiceOptions;
using vorn::neva::NevaValues;

// Only the package temperature is a parameter, so a test can change one reading and recognise it
// in the reader's tree. The default 55.0 is read back as "55", and the 12.5 W of power as "12500",
// since the reader reports milliwatts.
NevaValues machineValues(double packageTemperature = 55.0) {
    NevaValues v;
    v.platformName = "pellor-s";
    v.packageTemperatureC = packageTemperature;
    v.packagePowerW = 12.5;
    v.tjMaxC = 100.0;
    v.powerLimit1W = 65.0;
    v.powerLimit2W = 90.0;
    v.chipsetTemperatureC = 48.0;
    v.batteryChargePercent = {80.0};
    return v;
}

class NEVAServiceTest : public ::testing::Test {
  protected:
    // Leaves Init to the caller, so a test can expect it to fail. The default period is far above
    // the 20 of the polling test, which leaves refreshes to explicit GetNEVATreeViewData calls. A
    // second call in one test replaces both service and reader, so a reference from an earlier
    // call dangles afterwards.
    NEVAReader& start(NevaServiceOptions options = {}, int pollingPeriod = 600'000,
                      std::chrono::milliseconds timeout = 300ms) {
        service_ = std::make_unique<NevaService>(options, values_);
        // The port is known only once the service exists, so the service is built before the file,
        // and the file before the reader that is pointed at its folder.
        work_.write("NEVAInfo.json",
                    json{{"NEVAServicePort", service_->port()}, {"PollingPeriod", pollingPeriod}}.dump());
        NEVAReader::Options readerOptions;
        readerOptions.workingFolder = work_.path();
        readerOptions.receiveTimeout = timeout;
        reader_ = std::make_unique<NEVAReader>(readerOptions);
        return *reader_;
    }
    // Success is 1 here, whereas Init and GetNEVATreeViewData return 0. The first read after Init
    // also starts the polling thread, so tests that count requests must mind where they call this.
    std::string value(const std::string& group, const std::string& feature) {
        std::string out;
        EXPECT_EQ(reader_->GetValue(json{{"groupName", group}, {"feature", feature}}, out), 1);
        return out;
    }
    // Waits (bounded) until the reader's value reads `expected`.
    bool becomes(const std::string& group, const std::string& feature, const std::string& expected) {
        // The 20 seconds matter only to a failing run; a match returns at once.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (value(group, feature) == expected) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Kept outside the service so that set() changes what a running service answers, and so that
    // the values outlive each service start() builds. Members die in reverse order: the reader
    // goes first, then the service it talks to, then the folder.
    std::shared_ptr<FixedNevaValues> values_ = std::make_shared<FixedNevaValues>(machineValues());
    vorn::test::TempFolder work_{"neva-service"};
    std::unique_ptr<NevaService> service_;
    std::unique_ptr<NEVAReader> reader_;
};

TEST_F(NEVAServiceTest, InitFillsInformationAndParticipants) {
    auto& reader = start();
    ASSERT_EQ(reader.Init(), 0);
    const json tree = reader.valueTreeCopy();
    ASSERT_EQ(tree["Information"].size(), 3U) << tree.dump(1);  // three of the service's six
    EXPECT_EQ(tree["Information"]["platform"]["value"], "pellor-s");
    // Compares the whole entry, so an extra or missing key fails too. The value is text even for a
    // number.
    EXPECT_EQ(tree["CPU0"]["temp"],
              (json{{"group", "CPU0"}, {"name", "temp"}, {"unit", "Degree C"}, {"value", "55"}}));
    EXPECT_EQ(tree["CPU0"]["power"]["value"], "12500");
    EXPECT_EQ(tree["CPU0"]["limits-powerLimit2"]["unit"], "mW");
    EXPECT_EQ(tree["PCH0"]["temp"]["value"], "48");
    EXPECT_EQ(tree["BAT0"]["battery"]["unit"], "%");
    EXPECT_EQ(reader.participantDescriptions(), (std::map<std::string, std::string>{
                                                    {"BAT0", "Battery 1"},
                                                    {"CPU0", "Processor package"},
                                                    {"PCH0", "Platform controller hub"},
                                                }));
    // Init costs three requests. The later tests that close or hang after 3 replies build on this
    // number: Init still succeeds and the fault hits the next exchange.
    EXPECT_EQ(service_->requestsServed(), 3U);
}

TEST_F(NEVAServiceTest, PollingRefreshesTheTree) {
    auto& reader = start({}, 20);
    ASSERT_EQ(reader.Init(), 0);
    EXPECT_EQ(value("CPU0", "temp"), "55");
    // No refresh is requested here, so 71 can appear only if the reader polls by itself.
    values_->set(machineValues(71.0));
    EXPECT_TRUE(becomes("CPU0", "temp", "71"));
}

TEST_F(NEVAServiceTest, OddlyShapedRepliesAreJoined) {
    struct Case {
        const char* what;
        NevaServiceOptions options;
    };
    const Case cases[] = {
        {"fragmented", {.fragmentReplies = true}},
        {"long", {.longReplies = true}},
        {"masked", {.maskReplies = true}},
        {"split", {.splitFrames = true}},
        {"fragmented, masked and split", {.fragmentReplies = true, .maskReplies = true, .splitFrames = true}},
        {"long and fragmented", {.fragmentReplies = true, .longReplies = true}},
    };
    for (const auto& c : cases) {
        auto& reader = start(c.options);
        ASSERT_EQ(reader.Init(), 0) << c.what;
        EXPECT_EQ(value("CPU0", "temp"), "55") << c.what;
        // The second exchange with a new value shows that joining a reply leaves the connection
        // usable for the next one.
        values_->set(machineValues(60.0));
        EXPECT_EQ(reader.GetNEVATreeViewData(false), 0) << c.what;
        EXPECT_EQ(value("CPU0", "temp"), "60") << c.what;
        // The values are shared by all cases, so 55 must be back before the next one expects it.
        values_->set(machineValues());
    }
}

TEST_F(NEVAServiceTest, WrongSequenceFailsAndKeepsTheTree) {
    auto& reader = start();
    ASSERT_EQ(reader.Init(), 0);
    const json before = reader.valueTreeCopy();
    service_->setOptions({.wrongSequence = true});
    // Changed while the replies are bad: a reader that took the reply despite its sequence would
    // show 80 and differ from the snapshot.
    values_->set(machineValues(80.0));
    EXPECT_EQ(reader.GetNEVATreeViewData(false), 1);
    EXPECT_EQ(reader.valueTreeCopy(), before);
    // One bad sequence is not final: the same reader succeeds again without another Init.
    service_->setOptions({});
    EXPECT_EQ(reader.GetNEVATreeViewData(false), 0);
    EXPECT_EQ(value("CPU0", "temp"), "80");

    auto& fresh = start({.wrongSequence = true});
    EXPECT_EQ(fresh.Init(), 1);
}

TEST_F(NEVAServiceTest, OversizeRepliesFail) {
    auto& reader = start();
    ASSERT_EQ(reader.Init(), 0);
    const json before = reader.valueTreeCopy();
    service_->setOptions({.oversizeReplies = true});
    EXPECT_EQ(reader.GetNEVATreeViewData(false), 1);
    EXPECT_EQ(reader.valueTreeCopy(), before);
    EXPECT_EQ(start({.oversizeReplies = true}).Init(), 1);
}

TEST_F(NEVAServiceTest, ClosedConnectionKeepsFailing) {
    // Three replies are just enough for Init, so the first refresh already meets the closed
    // connection.
    auto& reader = start({.closeAfterReplies = 3});
    ASSERT_EQ(reader.Init(), 0);
    const json before = reader.valueTreeCopy();
    for (int poll = 0; poll < 3; ++poll) {
        EXPECT_EQ(reader.GetNEVATreeViewData(false), 1) << poll;
        EXPECT_EQ(reader.valueTreeCopy(), before);
    }
    EXPECT_EQ(service_->connectionsAccepted(), 1U);  // never re-opened
}

TEST_F(NEVAServiceTest, HangFailsWithinTheTimeOut) {
    auto& reader = start({.hangAfterReplies = 3}, 600'000, 300ms);
    ASSERT_EQ(reader.Init(), 0);
    const json before = reader.valueTreeCopy();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.GetNEVATreeViewData(false), 1);
    const auto took = std::chrono::steady_clock::now() - begin;
    // The lower bound shows that the reader really waited, with 50 ms of slack under the 300 ms
    // time-out; the upper one is loose for slow machines.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(reader.valueTreeCopy(), before);
}

TEST_F(NEVAServiceTest, DestructionDuringAHungExchangeIsPrompt) {
    auto& reader = start({.hangAfterReplies = 3}, 600'000, 60s);
    ASSERT_EQ(reader.Init(), 0);
    value("CPU0", "temp");  // starts the polling thread, whose "status" gets no answer
    // Init sent three requests, so the fourth is the poll's. Waiting for it ensures the reader is
    // destroyed in mid-exchange and not before the thread has begun.
    ASSERT_TRUE(service_->waitForRequestsReceived(4, 20s));
    const auto begin = std::chrono::steady_clock::now();
    reader_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);  // not the minute of the time-out
}

TEST_F(NEVAServiceTest, UpgradeMustBeAnsweredRightly) {
    EXPECT_EQ(start({.badUpgrade = true}).Init(), 1);
    EXPECT_EQ(start({.refuseUpgrade = true}).Init(), 1);
    // Counts for the refusing service only, as the second start() replaced the first one.
    EXPECT_EQ(service_->requestsServed(), 0U);
    // No service at all.
    const std::uint16_t port = service_->port();
    // The port was read beforehand, because the file must name one on which the service has just
    // stopped listening.
    service_.reset();
    work_.write("NEVAInfo.json", json{{"NEVAServicePort", port}}.dump());
    NEVAReader::Options options;
    options.workingFolder = work_.path();
    EXPECT_EQ(NEVAReader(options).Init(), 1);
}

}  // namespace
