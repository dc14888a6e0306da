// The probe library stand-in: boards from a list, announcements on the manager's own thread,
// matching of opened channels, readings and failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/vendor/probes/SimulatedProbes.h"
#include "platform/vendor/probes/phidget22.h"

namespace {

using nlohmann::json;
namespace probes = vorn::platform::probes;

// Upper limit for waiting on announcements. The wait returns once they are delivered, so only a
// failing test spends the full 20 seconds.
constexpr std::chrono::seconds kBound{20};

// What a manager's handlers saw, in order.
struct Seen {
    std::mutex mutex;  // guards everything below
    std::vector<std::string> events;
    // Grows in step with events: entry i is the thread that delivered event i.
    std::vector<std::thread::id> threads;

    // Common body of both handlers. The channel is valid only during the call, so its class name
    // and serial are copied into a string such as "attach 11 PhidgetVoltageInput" here rather than
    // keeping the handle. The library calls come before the lock, so the mutex is held only for
    // the two appends.
    static void record(PhidgetManagerHandle, void* context, PhidgetHandle channel, const char* kind) {
        auto* seen = static_cast<Seen*>(context);
        const char* className = nullptr;
        std::int32_t serial = 0;
        Phidget_getChannelClassName(channel, &className);
        Phidget_getDeviceSerialNumber(channel, &serial);
        std::lock_guard lock(seen->mutex);
        seen->events.push_back(std::string(kind) + " " + std::to_string(serial) + " " + className);
        seen->threads.push_back(std::this_thread::get_id());
    }
    static void attached(PhidgetManagerHandle m, void* c, PhidgetHandle ch) { record(m, c, ch, "attach"); }
    static void detached(PhidgetManagerHandle m, void* c, PhidgetHandle ch) { record(m, c, ch, "detach"); }
    // Returns a copy made under the lock, so a test can look at it while the manager's thread may
    // still be appending.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return events;
    }
};

class SimulatedProbesTest : public ::testing::Test {
  protected:
    // The boards, failures and announcement order belong to the process, not the fixture, so each
    // test has to put them back. The manager goes first: deleting it closes it, so the return to
    // the profile's boards is not announced into seen_. Tests that open no manager leave manager_
    // null and skip that step.
    void TearDown() override {
        if (manager_ != nullptr) {
            EXPECT_EQ(PhidgetManager_delete(&manager_), EPHIDGET_OK);
        }
        probes::clearProbeFailures();
        probes::setInterleavedAttach(false);
        probes::useProfileProbes();
    }
    // Tests set their boards and the announcement order before calling this. Handlers are
    // registered before the open because opening starts the announcements of channels already
    // attached. With wait false the caller returns while announcements may still be pending.
    void openManager(bool wait = true) {
        ASSERT_EQ(PhidgetManager_create(&manager_), EPHIDGET_OK);
        ASSERT_EQ(PhidgetManager_setOnAttachHandler(manager_, &Seen::attached, &seen_), EPHIDGET_OK);
        ASSERT_EQ(PhidgetManager_setOnDetachHandler(manager_, &Seen::detached, &seen_), EPHIDGET_OK);
        ASSERT_EQ(PhidgetManager_open(manager_), EPHIDGET_OK);
        if (wait) {
            ASSERT_TRUE(probes::waitForProbeAnnouncements(kBound));
        }
    }

    PhidgetManagerHandle manager_ = nullptr;
    // Its address is the handlers' context, so it has to outlive the open manager; TearDown runs
    // before the members are destroyed.
    Seen seen_;
};

// A temperature sensor handle, deleted at the end of the scope.
struct Sensor {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function, which a
    // constructor or destructor does not permit.
    Sensor() { EXPECT_EQ(PhidgetTemperatureSensor_create(&handle), EPHIDGET_OK); }
    ~Sensor() {
        if (handle != nullptr) {
            EXPECT_EQ(PhidgetTemperatureSensor_delete(&handle), EPHIDGET_OK);
        }
    }
    // A copy would delete the same handle a second time.
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;
    // The common channel calls take a PhidgetHandle, while creating, deleting and reading take the
    // temperature-sensor type; both name the same channel.
    PhidgetHandle common() const { return reinterpret_cast<PhidgetHandle>(handle); }
    PhidgetTemperatureSensorHandle handle = nullptr;
};

TEST_F(SimulatedProbesTest, ManagerAnnouncesEveryChannelOnItsOwnThread) {
    probes::setSimulatedProbes(
        json::array({{{"serial", 11}, {"temperatures", {20.0, 21.0}}, {"voltage_inputs", 1}},
                     {{"serial", 22}, {"temperatures", {30.0}}}}));
    openManager();
    // Board 11's voltage input is expected between its two temperature channels, so a handler
    // cannot assume that a board's temperature channels arrive back to back.
    const std::vector<std::string> boardOrder = {
        "attach 11 PhidgetTemperatureSensor", "attach 11 PhidgetVoltageInput",
        "attach 11 PhidgetTemperatureSensor", "attach 22 PhidgetTemperatureSensor"};
    EXPECT_EQ(seen_.all(), boardOrder);
    for (const auto id : seen_.threads) EXPECT_NE(id, std::this_thread::get_id());

    // Detaching and attaching again is announced; a closed manager hears nothing more.
    probes::setProbeAttached(22, false);
    probes::setProbeAttached(22, true);
    ASSERT_TRUE(probes::waitForProbeAnnouncements(kBound));
    // Four first announcements plus one detach and one attach of board 22's single channel make
    // six.
    EXPECT_EQ(seen_.all().size(), 6u);
    EXPECT_EQ(seen_.all()[4], "detach 22 PhidgetTemperatureSensor");
    ASSERT_EQ(PhidgetManager_close(manager_), EPHIDGET_OK);
    // Taken after the close, which returns only when no handler call runs or will run, so the
    // count can no longer move because of this manager.
    const auto attachCalls = probes::probeAttachCallCount();
    probes::setProbeAttached(11, false);
    probes::setProbeAttached(11, true);
    ASSERT_TRUE(probes::waitForProbeAnnouncements(kBound));
    EXPECT_EQ(seen_.all().size(), 6u);
    EXPECT_EQ(probes::probeAttachCallCount(), attachCalls);
}

TEST_F(SimulatedProbesTest, InterleavedAnnouncementsTakeTheBoardsInTurn) {
    // Has to precede the open, since the order applies only to announcements queued afterwards.
    probes::setInterleavedAttach(true);
    probes::setSimulatedProbes(json::array({{{"serial", 11}, {"temperatures", {20.0, 21.0, 22.0}}},
                                            {{"serial", 22}, {"temperatures", {30.0, 31.0}}}}));
    openManager();
    std::vector<std::string> serials;
    // "attach " is seven characters long, so the two-digit serial starts at index 7.
    for (const auto& event : seen_.all()) serials.push_back(event.substr(7, 2));
    // Board 22 runs out after two channels, and board 11's third then follows alone.
    EXPECT_EQ(serials, (std::vector<std::string>{"11", "22", "11", "22", "11"}));
}

TEST_F(SimulatedProbesTest, AnOpenedChannelMatchesItsBoardAndChannelNumber) {
    probes::setSimulatedProbes(
        json::array({{{"serial", 11}, {"temperatures", {20.0, 21.0}}, {"device_id", "0x5B"}},
                     {{"serial", 22}, {"temperatures", {30.0, nullptr}}, {"version", 310}}}));
    // A -1 matches anything: with both at -1 the first board's first channel answers 20.0. Channel
    // 1 of board 22 is the null entry, so it opens but has no value. No board has a channel 2, and
    // there is no board 33, so those two time out.
    const struct {
        int channel;
        std::int32_t serial;
        PhidgetReturnCode result;
        double celsius;
    } cases[] = {{-1, -1, EPHIDGET_OK, 20.0},     {1, -1, EPHIDGET_OK, 21.0},   {0, 22, EPHIDGET_OK, 30.0},
                 {1, 22, EPHIDGET_UNKNOWNVAL, 0}, {2, -1, EPHIDGET_TIMEOUT, 0}, {0, 33, EPHIDGET_TIMEOUT, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channel) + " of " + std::to_string(c.serial));
        Sensor sensor;
        if (c.channel >= 0) {
            ASSERT_EQ(Phidget_setChannel(sensor.common(), c.channel), EPHIDGET_OK);
        }
        ASSERT_EQ(Phidget_setDeviceSerialNumber(sensor.common(), c.serial), EPHIDGET_OK);
        // No board could ever match: the wait ends at once, not after the time-out.
        const auto opened = Phidget_openWaitForAttachment(sensor.common(), 600'000);
        if (c.result == EPHIDGET_TIMEOUT) {
            EXPECT_EQ(opened, EPHIDGET_TIMEOUT);
            continue;
        }
        ASSERT_EQ(opened, EPHIDGET_OK);
        double celsius = -1;
        EXPECT_EQ(PhidgetTemperatureSensor_getTemperature(sensor.handle, &celsius), c.result);
        if (c.result == EPHIDGET_OK) {
            EXPECT_EQ(celsius, c.celsius);
        }
    }

    Sensor sensor;
    ASSERT_EQ(Phidget_setDeviceSerialNumber(sensor.common(), 22), EPHIDGET_OK);
    ASSERT_EQ(Phidget_openWaitForAttachment(sensor.common(), 1000), EPHIDGET_OK);
    int version = 0;
    Phidget_DeviceID id = 0;
    EXPECT_EQ(Phidget_getDeviceVersion(sensor.common(), &version), EPHIDGET_OK);
    EXPECT_EQ(version, 310);
    EXPECT_EQ(Phidget_getDeviceID(sensor.common(), &id), EPHIDGET_OK);
    // Board 22's entry gives no device_id, so this is the default, equal to what board 11 spells
    // out as "0x5B".
    EXPECT_EQ(id, 0x5B);
    // An open handle keeps its channel and board; setting what it has is fine.
    EXPECT_EQ(Phidget_setChannel(sensor.common(), 0), EPHIDGET_OK);
    EXPECT_EQ(Phidget_setChannel(sensor.common(), 1), EPHIDGET_BUSY);
    EXPECT_EQ(Phidget_setDeviceSerialNumber(sensor.common(), 11), EPHIDGET_BUSY);
    // Opening a handle that is already open and attached succeeds again.
    EXPECT_EQ(Phidget_openWaitForAttachment(sensor.common(), 1000), EPHIDGET_OK);

    // A detached board's channel reads nothing until it is back.
    double celsius = 0;
    probes::setProbeAttached(22, false);
    EXPECT_EQ(PhidgetTemperatureSensor_getTemperature(sensor.handle, &celsius), EPHIDGET_NOTATTACHED);
    // A reading set while the board is detached is kept and shows once it is back.
    probes::setProbeTemperature(22, 0, 33.5);
    probes::setProbeAttached(22, true);
    EXPECT_EQ(PhidgetTemperatureSensor_getTemperature(sensor.handle, &celsius), EPHIDGET_OK);
    EXPECT_EQ(celsius, 33.5);
    EXPECT_EQ(Phidget_close(sensor.common()), EPHIDGET_OK);
    EXPECT_EQ(PhidgetTemperatureSensor_getTemperature(sensor.handle, &celsius), EPHIDGET_NOTATTACHED);
}

TEST_F(SimulatedProbesTest, AnOpeningFollowsTheManagersAnnouncements) {
    probes::setSimulatedProbes(json::array({json::object(), json::object(), json::object()}));
    openManager(false);
    Sensor sensor;
    ASSERT_EQ(Phidget_openWaitForAttachment(sensor.common(), 60'000), EPHIDGET_OK);
    // An empty entry yields five temperature channels, so three boards make 15. The count is read
    // with no wait in between: the opening must not return before the manager has delivered them
    // all.
    EXPECT_EQ(seen_.all().size(), 15u);
}

TEST_F(SimulatedProbesTest, AWaitEndsWhenTheBoardAttaches) {
    probes::setSimulatedProbes(json::array({{{"serial", 11}, {"attached", false}}}));
    Sensor sensor;
    std::atomic<bool> waiting{false};
    // Starts as a failure and is written only by the waiter; the join makes reading it afterwards
    // safe from a race.
    PhidgetReturnCode opened = EPHIDGET_TIMEOUT;
    std::thread waiter([&] {
        waiting = true;
        opened = Phidget_openWaitForAttachment(sensor.common(), 60'000);
    });
    while (!waiting) std::this_thread::yield();
    // The flag is raised just before the call, so the attach may land before or during the wait.
    // Both have to end in success.
    probes::setProbeAttached(11, true);
    waiter.join();
    EXPECT_EQ(opened, EPHIDGET_OK);
}

TEST_F(SimulatedProbesTest, InjectedFailuresAndTheLastError) {
    probes::setSimulatedProbes(json::array({json::object()}));
    // 5 is not among the listed return codes; an injected code is passed through unchanged.
    probes::failProbeCall("Phidget_openWaitForAttachment", 5);
    Sensor sensor;
    EXPECT_EQ(Phidget_openWaitForAttachment(sensor.common(), 1000), 5);
    PhidgetReturnCode code = EPHIDGET_OK;
    const char* description = nullptr;
    char detail[12];
    // Goes in as the buffer size and comes back as the size the whole text needs. Twelve bytes
    // hold 11 characters and the terminator, while the full text needs 36 + 1 = 37.
    std::size_t length = sizeof detail;
    EXPECT_EQ(Phidget_getLastError(&code, &description, detail, &length), EPHIDGET_OK);
    EXPECT_EQ(code, 5);
    EXPECT_STREQ(detail, "Phidget_ope");  // cut to the buffer
    EXPECT_EQ(length, std::string("Phidget_openWaitForAttachment failed").size() + 1);
    probes::failProbeCall("Phidget_openWaitForAttachment", 0);
    EXPECT_EQ(Phidget_openWaitForAttachment(sensor.common(), 1000), EPHIDGET_OK);
}

TEST_F(SimulatedProbesTest, BoardListsThatDescribeNoBoardsAreRefused) {
    // In order: no list at all, an entry that is no object, a serial that is no number, a repeated
    // serial, temperatures that are no list, a reading that is no number, and a name that is no
    // string.
    const json bad[] = {json::object(),
                        json::array({1}),
                        json::array({{{"serial", "x"}}}),
                        json::array({{{"serial", 1}}, {{"serial", 1}}}),
                        json::array({{{"temperatures", "hot"}}}),
                        json::array({{{"temperatures", {"hot"}}}}),
                        json::array({{{"name", 3}}})};
    for (const auto& list : bad)
        EXPECT_THROW(probes::parseProbeBoards(list), probes::ProbesError) << list.dump();
    const auto boards = probes::parseProbeBoards(json::array({json::object()}));
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].temperatures.size(), 5u);
    EXPECT_TRUE(boards[0].attached);
    EXPECT_TRUE(probes::parseProbeBoards(nullptr).empty());
}

// The pointers lead to a plain int, so each call has to recognise that it did not hand them out
// and answer with a code.
TEST_F(SimulatedProbesTest, ForeignHandlesAreRefused) {
    int notAHandle = 0;
    auto* foreign = reinterpret_cast<PhidgetHandle>(&notAHandle);
    double celsius = 0;
    EXPECT_EQ(Phidget_setChannel(foreign, 0), EPHIDGET_INVALIDARG);
    EXPECT_EQ(Phidget_close(foreign), EPHIDGET_INVALIDARG);
    EXPECT_EQ(PhidgetTemperatureSensor_getTemperature(
                  reinterpret_cast<PhidgetTemperatureSensorHandle>(&notAHandle), &celsius),
              EPHIDGET_INVALIDARG);
    EXPECT_EQ(PhidgetManager_open(reinterpret_cast<PhidgetManagerHandle>(&notAHandle)), EPHIDGET_INVALIDARG);
}

}  // namespace
