// The command reference (COMMANDS.md) holds true: a client that knows nothing but the page sends
// every exchange of it, as the page writes it, to Vorn on the default machine, and gets what the
// page says comes back, member names included; the server SKU's exchanges go to a server. Each
// run has an installation, a home and a state folder of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/ServiceInstall.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kPageClient = VORN_SOURCE_DIR "/program/tests/commands_page_client.py";
const std::string kPage = VORN_SOURCE_DIR "/COMMANDS.md";

class CommandsPageTest : public test::ServiceInstallTest {
  protected:
    void SetUp() override {
        // The CPU workload of the default machine runs the power-level worker.
        ASSERT_NO_FATAL_FAILURE(install(VORN_BIN_DIR "/plr_stress", {"plr_stress"}));
        // Pushes come four times a second, so the exchanges that wait for one take little time.
        const fs::path settingsFile = install_.path() / "app_settings.json";
        json settings = json::parse(test::fileText(settingsFile));
        settings["Settings"]["displayRefreshTime"] = 250;
        settings["Settings"]["pollingTime"] = 250;
        std::ofstream(settingsFile) << settings.dump();
        const fs::path home = install_.path() / "home";
        fs::create_directories(home);
        const char* saved = std::getenv("HOME");
        savedHome_ = saved != nullptr ? saved : "";
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        test::ServiceInstallTest::TearDown();
        ::setenv("HOME", savedHome_.c_str(), 1);
        ::unsetenv("QUORL_MACHINE_PROFILE");
    }

    // Runs the page's exchanges of the SKU against a Vorn of this installation; the summary.
    json runPage(const std::string& sku) {
        const std::string output =
            serveOneClient({"/usr/bin/python3", kPageClient, "--page", kPage, "--sku", sku}, sku);
        try {
            return json::parse(output);
        } catch (const json::exception&) {
            ADD_FAILURE() << "no summary: " << output;
            return json::object();
        }
    }

    std::string savedHome_;
};

// Each failure names the exchange, the line of the page, what differs and what came.
std::string failuresOf(const json& summary) {
    std::string text;
    for (const auto& failure : summary.value("failures", json::array()))
        text += failure.get<std::string>() + "\n";
    return text;
}

TEST_F(CommandsPageTest, EveryClientExchangeOfThePageHolds) {
    const json summary = runPage("client");
    EXPECT_TRUE(failuresOf(summary).empty()) << failuresOf(summary);
    // The messages, the orders and every leaf of the tree were gone through.
    EXPECT_GE(summary.value("blocks", json::array()).size(), 10u) << summary.dump();
    EXPECT_GT(summary.value("leaves", 0), 0) << summary.dump();
}

TEST_F(CommandsPageTest, EveryServerExchangeOfThePageHolds) {
    std::ofstream(install_.path() / "platform_sku.json", std::ios::trunc) << R"({"platform_sku":"server"})";
    ::setenv("QUORL_MACHINE_PROFILE", "wendro", 1);
    const json summary = runPage("server");
    EXPECT_TRUE(failuresOf(summary).empty()) << failuresOf(summary);
    EXPECT_GE(summary.value("blocks", json::array()).size(), 1u) << summary.dump();
    EXPECT_GT(summary.value("leaves", 0), 0) << summary.dump();
}

}  // namespace
}  // namespace vorn
