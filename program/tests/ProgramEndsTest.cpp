// Every road by which Vorn ends gives back the driver service it started, as its normal end does:
// a processor the driver refuses, a start-up that fails, a refused command line, a server run
// without arguments, a service port in use, the version banner. No service, driver host or device
// socket is left, and the next run on the same state folder works. Each case has an installation
// and a state folder of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/deviceio/DeviceIoProtocol.h"
#include "testing/ServiceInstall.h"
#include "testing/TestSupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::Process;

// A listener on the service port, so that the service cannot start.
class PortHolder {
  public:
    PortHolder() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(64900);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connections of an earlier test may linger on the port; a listener still takes it.
        const int on = 1;
        ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        held_ = socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(socket_, 1) == 0;
    }
    ~PortHolder() {
        if (socket_ >= 0) ::close(socket_);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool held() const { return held_; }

  private:
    int socket_;
    bool held_ = false;
};

struct EndCase {
    const char* name;
    const char* profile;  // null: the default machine
    std::vector<std::string> arguments;
    std::function<void(const fs::path& install)> prepare;
    int exitCode;
    const char* output;  // a text the run writes to standard output
};

void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class ProgramEndsTest : public test::ServiceInstallTest, public ::testing::WithParamInterface<EndCase> {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(install(VORN_BIN_DIR "/Vorn", {}));
        const char* home = std::getenv("HOME");
        savedHome_ = home != nullptr ? home : "";
        ::setenv("HOME", (install_.path() / "home").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QUORL_MACHINE_PROFILE");
        test::ServiceInstallTest::TearDown();
        ::setenv("HOME", savedHome_.c_str(), 1);
    }

    // Runs Vorn with `arguments` to its end; its exit code and standard output.
    std::pair<int, std::string> run(const std::vector<std::string>& arguments, const char* name) {
        std::vector<std::string> argv = {(install_.path() / "Vorn").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Process vorn(argv, install_.path() / (std::string(name) + ".out"));
        const int code = vorn.wait(60);
        return {code, vorn.output()};
    }

    // The driver hosts started from this installation that still run.
    std::vector<pid_t> driverHosts() const {
        std::vector<pid_t> hosts;
        const fs::path host = install_.path() / "Plexadrv";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code linkError;
            if (fs::read_symlink(entry.path() / "exe", linkError) == host) hosts.push_back(std::stoi(name));
        }
        return hosts;
    }

    // Nothing of the driver is left: no service, no host process, no device socket.
    void expectNothingLeft(const char* after) {
        EXPECT_FALSE(test::driverServiceRegistered()) << after;
        EXPECT_TRUE(test::eventually(
            [this] {
                while (::waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                return driverHosts().empty();
            },
            10000))
            << after << ": a driver host still runs";
        EXPECT_FALSE(fs::exists(platform::deviceio::deviceSocketPath(plexa::kDriverServiceName))) << after;
    }

    std::string savedHome_;
};

TEST_P(ProgramEndsTest, TheDriverServiceEndsWithTheRunAndTheNextRunWorks) {
    const EndCase& c = GetParam();
    if (c.profile != nullptr) ::setenv("QUORL_MACHINE_PROFILE", c.profile, 1);
    if (c.prepare) c.prepare(install_.path());
    std::optional<PortHolder> port;
    if (c.arguments == std::vector<std::string>{"-ui"}) {
        ASSERT_TRUE(port.emplace().held());
    }
    const auto [code, output] = run(c.arguments, "first");
    EXPECT_EQ(code, c.exitCode) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
    expectNothingLeft("the first run");

    // The next run, on the default machine with the shipped files, starts the driver again.
    ::unsetenv("QUORL_MACHINE_PROFILE");
    for (const char* file : {"app_settings.json", "platform_sku.json"})
        fs::copy_file(fs::path(VORN_BIN_DIR) / file, install_.path() / file,
                      fs::copy_options::overwrite_existing);
    const auto [nextCode, nextOutput] = run({"-v"}, "next");
    EXPECT_EQ(nextCode, 0) << nextOutput;
    EXPECT_EQ(nextOutput, "****   Version Information   ****\n**** End of Version Information ****\n");
    expectNothingLeft("the next run");
}

void writeText(const fs::path& file, const char* text) {
    std::ofstream(file, std::ios::trunc) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ProgramEndsTest,
    ::testing::Values(EndCase{"refused_processor", "pellor-s-othervendor", {"-t=1"}, nullptr, 1, ""},
                      EndCase{"unreadable_settings",
                              nullptr,
                              {"-t=1"},
                              [](const fs::path& install) { writeText(install / "app_settings.json", "{"); },
                              1,
                              ""},
                      EndCase{"refused_command_line",
                              nullptr,
                              {"-p=0"},
                              nullptr,
                              1,
                              "Out of range: Zero provided for -p argument."},
                      EndCase{"server_without_arguments",
                              nullptr,
                              {},
                              [](const fs::path& install) {
                                  writeText(install / "platform_sku.json", R"({"platform_sku":"server"})");
                              },
                              1,
                              ""},
                      EndCase{"service_port_in_use", nullptr, {"-ui"}, nullptr, 1, ""},
                      EndCase{"version_banner", nullptr, {"-v"}, nullptr, 0, "Version Information"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn
