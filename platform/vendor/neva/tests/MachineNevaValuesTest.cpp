/*
 * Checks the figures a MachineNevaValues source reads from the simulated machine, first in process
 * and then through the neva_service program. The fixture tests run the machine, ask the source and
 * compare the answer with the machine's own state, once by way of a NevaService and a client. The
 * program tests run the executable against a state folder and a free port, and judge it by its
 * exit code, its service record and whether the port answers. They need root and are skipped
 * without it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/devices/Batteries.h"
#include "platform/vendor/neva/MachineNevaValues.h"
#include "platform/vendor/neva/tests/RawClient.h"
#include "testing/SimulatedMachineFixture.h"
#include "testing/TempFolder.h"

namespace vorn::neva {
namespace {

using vorn::platform::devices::SimulatedBatteries;

class MachineNevaValuesTest : public vorn::test::SimulatedMachineFixture {
  protected:
    // The simulated batteries are one instance shared by the whole process, so a clock or a
    // battery set left by one test would reach the next. Both are put back before the base class
    // tears down.
    void TearDown() override {
        SimulatedBatteries::instance().setClock(vorn::platform::MachineClock::monotonic());
        SimulatedBatteries::instance().useProfileBatteries();
        SimulatedMachineFixture::TearDown();
    }
    // The fixture's machine, which outlives the source.
    std::shared_ptr<MachineNevaValues> source = std::make_shared<MachineNevaValues>(
        std::shared_ptr<vorn::platform::Machine>(std::shared_ptr<void>(), &machine));
};

TEST_F(MachineNevaValuesTest, ThePackageAndChipsetValuesComeFromTheMachine) {
    Run(1.0);
    const NevaValues v = source->values();
    EXPECT_EQ(v.platformName, "pellor-s");
    // An empty optional ends the test here, before the lines below dereference it.
    ASSERT_TRUE(v.packageTemperatureC && v.packagePowerW && v.chipsetTemperatureC);
    const auto power = machine.power();
    EXPECT_DOUBLE_EQ(*v.packageTemperatureC, power.packageC);
    EXPECT_DOUBLE_EQ(*v.packagePowerW, power.packageW);
    EXPECT_GT(*v.packagePowerW, 0.0);
    // The newer chipset's hottest sensor: a quarter of the package's rise over the ambient, plus
    // its offset, in whole degrees.
    EXPECT_GT(*v.chipsetTemperatureC, 0.0);
    // Only a band is checked, since an exact figure would need the sensor's offset and rounding
    // repeated here.
    EXPECT_LT(*v.chipsetTemperatureC, *v.packageTemperatureC + 15.0);
    EXPECT_EQ(v.tjMaxC, 100.0);
    ASSERT_TRUE(v.powerLimit1W);
    EXPECT_GT(*v.powerLimit1W, 0.0);
    EXPECT_TRUE(v.batteryChargePercent.empty());
}

TEST_F(MachineNevaValuesTest, TheValuesMoveWithTheMachine) {
    const NevaValues cold = source->values();
    Run(30.0);
    const NevaValues warm = source->values();
    // The package must gain more than a degree, but the chipset may stay equal: at a quarter of
    // the rise, 2 degrees in the package are 0.5 in the chipset, which whole degrees can hide.
    EXPECT_GT(*warm.packageTemperatureC, *cold.packageTemperatureC + 1.0);
    EXPECT_GE(*warm.chipsetTemperatureC, *cold.chipsetTemperatureC);
}

TEST_F(MachineNevaValuesTest, BatteriesReportTheirChargeAsItMoves) {
    // The batteries follow the fixture's clock from here on, so advancing it moves their charge
    // without any waiting.
    SimulatedBatteries::instance().setClock(clock);
    // 40000 of 50000 mWh is 80 percent and 5000 of 20000 is 25. The removed battery is left out
    // altogether, not listed as 100.
    vorn::platform::devices::setSimulatedBatteries(nlohmann::json::array(
        {{{"full_charged_capacity_mwh", 50000}, {"capacity_mwh", 40000}, {"rate_mw", -10000}},
         {{"full_charged_capacity_mwh", 20000}, {"capacity_mwh", 20000}, {"removed", true}},
         {{"full_charged_capacity_mwh", 20000}, {"capacity_mwh", 5000}}}));
    EXPECT_EQ(source->values().batteryChargePercent, (std::vector<double>{80.0, 25.0}));
    clock->advanceNs(3600LL * 1'000'000'000);  // an hour at 10 W
    // A rate of -10000 mW takes 10000 mWh in the hour, and 30000 of 50000 is 60 percent. The
    // battery without a rate stays at 25.
    EXPECT_EQ(source->values().batteryChargePercent, (std::vector<double>{60.0, 25.0}));
}

TEST_F(MachineNevaValuesTest, StatusRepliesRefreshFromTheMachine) {
    NevaService service({}, source);
    test::RawClient client(service.port());
    ASSERT_TRUE(client.upgrade().starts_with("HTTP/1.1 101"));
    // Cuts the first temperature element out of a status reply; 6 is the length of its opening
    // tag. The package has to come first in the document for this to be its temperature.
    const auto temperature = [&] {
        const std::string reply = client.exchange("4444:status").value_or("");
        const auto at = reply.find("<temp>");
        return reply.substr(at + 6, reply.find("</temp>") - at - 6);
    };
    const std::string cold = temperature();
    // The reply holds whole degrees rounded to the nearest, so 45.6 would read 46.
    EXPECT_EQ(cold, std::to_string(std::lround(machine.power().packageC)));
    Run(30.0);
    // Asked on the same connection, so the service has to read the source again for a later
    // request.
    EXPECT_NE(temperature(), cold);
}

// A port that was free a moment ago.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at zero, so bind lets the kernel choose one and getsockname reads the
    // choice back. Closing the socket gives the number up for the program to use.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Runs the program through the shell and returns its exit code, or -1 if it did not exit normally.
// With a trailing "&" the shell returns at once, so 0 then says nothing about how the program
// itself ends.
int runProgram(const std::string& arguments) {
    const int status = std::system((std::string(VORN_BIN_DIR) + "/neva_service " + arguments).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NevaServiceProgramTest, InstalledItServesTheMachineAndRemovedItEnds) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "services need root";
    }
    vorn::test::StateFolder state;
    const std::uint16_t port = freePort();
    ASSERT_EQ(runProgram("--install --port " + std::to_string(port)), 0);
    EXPECT_TRUE(std::filesystem::exists(state.path() / "services" / "neva.json"));
    {
        // This client stays connected across the removal below, to see its connection dropped.
        test::RawClient client(port);
        ASSERT_TRUE(client.upgrade().starts_with("HTTP/1.1 101"));
        const auto about = client.exchange("4444:about");
        ASSERT_TRUE(about);
        EXPECT_NE(about->find("<platform>pellor-s</platform>"), std::string::npos) << *about;
        EXPECT_NE(client.exchange("4444:status").value_or("").find("<name>PCH0</name>"), std::string::npos);

        // The stop ends the program at once (the service manager would kill it after 5 s).
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(runProgram("--remove"), 0);
        // Four seconds is less than the manager's five, so a program that had to be killed would
        // fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
        EXPECT_TRUE(client.closedByPeer());
    }
    EXPECT_FALSE(std::filesystem::exists(state.path() / "services" / "neva.json"));
    EXPECT_THROW(test::RawClient{port}, std::runtime_error);
    EXPECT_EQ(runProgram("--remove"), 0);  // nothing left to remove
    // A port of 0 is turned down with code 2, whereas an install for an ended process gives 1.
    EXPECT_EQ(runProgram("--port 0"), 2);
}

TEST(NevaServiceProgramTest, TheWatcherRemovesTheServiceOnceTheWatchedProcessEnded) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "services need root";
    }
    vorn::test::StateFolder state;
    const std::uint16_t port = freePort();
    ASSERT_EQ(runProgram("--install --port " + std::to_string(port)), 0);
    // The child only waits for a signal. It is reaped after the kill, because an unreaped child
    // keeps its process id and could still look alive to the watcher.
    const pid_t watched = ::fork();
    if (watched == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(watched, 0);
    ASSERT_EQ(runProgram("--remove-after " + std::to_string(watched) + " &"), 0);
    const auto record = state.path() / "services" / "neva.json";
    EXPECT_TRUE(std::filesystem::exists(record));
    ::kill(watched, SIGKILL);
    ::waitpid(watched, nullptr, 0);
    // The watcher runs in the background with no handle to wait on, so its work is polled for, up
    // to ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(std::filesystem::exists(record));
    // Checked without a further wait, so the service must have stopped listening by the time its
    // record is gone.
    EXPECT_THROW(test::RawClient{port}, std::runtime_error);
}

// A second run beside a running one (refused by Vorn) leaves the first run's service as it is:
// its install keeps it, and its watcher removes nothing it did not install.
TEST(NevaServiceProgramTest, ARunBesideARunningOneLeavesItsServiceAlone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "services need root";
    }
    vorn::test::StateFolder state;
    const std::uint16_t port = freePort();
    // Gives the parent the id of a waiting child. The child never returns from here, or it would
    // run the rest of the test a second time.
    const auto idle = [] {
        const pid_t child = ::fork();
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        return child;
    };
    const pid_t first = idle();
    ASSERT_GT(first, 0);
    const auto record = state.path() / "services" / "neva.json";
    ASSERT_EQ(runProgram("--install --for " + std::to_string(first) + " --port " + std::to_string(port)), 0);
    ASSERT_EQ(runProgram("--remove-after " + std::to_string(first) + " &"), 0);

    const pid_t second = idle();
    ASSERT_GT(second, 0);
    // Installing for another process while the first still lives succeeds, yet the service stays
    // tied to the first.
    ASSERT_EQ(runProgram("--install --for " + std::to_string(second) + " --port " + std::to_string(port)), 0);
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
    // The second run's watcher, after its run ended: it returns at once.
    EXPECT_EQ(runProgram("--remove-after " + std::to_string(second)), 0);
    EXPECT_TRUE(std::filesystem::exists(record)) << "the first run's service stays";
    {
        test::RawClient client(port);
        EXPECT_TRUE(client.upgrade().starts_with("HTTP/1.1 101"));
        EXPECT_NE(client.exchange("5:about").value_or("").find("<platform>pellor-s</platform>"),
                  std::string::npos);
    }

    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(std::filesystem::exists(record)) << "the first run's watcher removes it";
    EXPECT_THROW(test::RawClient{port}, std::runtime_error);
    // The first process has been reaped, so its id no longer names a running one.
    EXPECT_EQ(runProgram("--install --for " + std::to_string(first)), 1) << "a process that has ended";
}

}  // namespace
}  // namespace vorn::neva
