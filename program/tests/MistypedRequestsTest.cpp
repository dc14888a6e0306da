// Every request of COMMANDS.md with its mistyped forms, from one table (mistyped_requests_client.py):
// a refusal names its reason and changes nothing that a read request shows (controls, settings,
// alerts, monitor and log selection, running workers, the held script); a success comes only for
// a form the request takes and reads back what was asked. Run on the client and the server SKU,
// each from an installation, a home and a state folder of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/ServiceInstall.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kTableClient = VORN_SOURCE_DIR "/program/tests/mistyped_requests_client.py";
const std::string kPage = VORN_SOURCE_DIR "/COMMANDS.md";

class MistypedRequestsTest : public test::ServiceInstallTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(install(VORN_BIN_DIR "/plr_stress", {"plr_stress"}));
        for (const char* worker : {"peak_stress", "membw_stress"})
            fs::copy_file(fs::path(VORN_BIN_DIR) / worker, install_.path() / worker);
        quickRefresh();
        ownHome();
    }
    void TearDown() override {
        test::ServiceInstallTest::TearDown();
        ::unsetenv("QUORL_MACHINE_PROFILE");
    }

    // The table's summary against a Vorn of this installation.
    json runTable(const std::string& sku, const std::string& cpuTest) {
        const std::string output =
            serveOneClient({"/usr/bin/python3", kTableClient, "--page", kPage, "--install",
                            install_.path().string(), "--cpu-test", cpuTest},
                           sku);
        try {
            return json::parse(output);
        } catch (const json::exception&) {
            ADD_FAILURE() << "no summary: " << output;
            return json::object();
        }
    }

    void expectEveryRowHolds(const json& summary) {
        // First the rows and their failing forms, then what each form got.
        std::string failures;
        const json failedRows = summary.value("failed_rows", json::object());
        for (const auto& [row, forms] : failedRows.items()) failures += row + ": " + forms.dump() + "\n";
        for (const auto& failure : summary.value("failures", json::array()))
            failures += failure.get<std::string>() + "\n";
        EXPECT_TRUE(failures.empty()) << failures;
        // What the table took, for whoever watches its time.
        std::cout << "the table: " << summary.value("rows", 0) << " rows, " << summary.value("forms", 0)
                  << " forms in " << summary.value("seconds", 0.0) << " s; slowest rows "
                  << summary.value("slowest_rows", json::object()).dump() << "\n";
        // Every row was gone through, each with its forms.
        EXPECT_GE(summary.value("rows", 0), 60) << summary.dump();
        EXPECT_GE(summary.value("forms", 0), 10 * summary.value("rows", 0)) << summary.dump();
    }
};

TEST_F(MistypedRequestsTest, EveryMistypedRequestOnTheClientChangesNothing) {
    expectEveryRowHolds(runTable("client", "AVX2"));
}

TEST_F(MistypedRequestsTest, EveryMistypedRequestOnTheServerChangesNothing) {
    std::ofstream(install_.path() / "platform_sku.json", std::ios::trunc) << R"({"platform_sku":"server"})";
    ::setenv("QUORL_MACHINE_PROFILE", "wendro", 1);
    expectEveryRowHolds(runTable("server", "AVX2"));
}

}  // namespace
}  // namespace vorn
