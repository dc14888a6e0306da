// Prints, on pellor-s (16 CPUs) and wendro-80 (80 CPUs), for "StartControl" (package PL1, turbo on
// every processor, one core's clock modulation), "ResetAllControl" and "GetControlData" through a
// running `Vorn -ui`: round-trip p50/p99, the driver requests of one command that go through the
// hardware access facade (counted in its call log; the telemetry libraries' own requests, such as
// the graphics limit, the P-state table, the PMC and the DG card registers, are not in it, so the
// column is a lower bound), and the goal figure 1.2 x ("GetSettings" p50 of the same run +
// requests x one driver round trip, an MSR read by this process through the same service).
// Run as root: build/default/bin/control_commands_bench [rounds]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/ServiceClient.h"
#include "hardware/PlexaAccess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace vorn_bench;

std::size_t lineCount(const fs::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

struct Command {
    const char* name;
    std::string request;
};

int measure(const fs::path& bin, const char* profile, int rounds) {
    char folder[] = "/tmp/vorn-control-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    ::setenv("QUORL_STATE_DIR", folder, 1);
    ::setenv("QUORL_MACHINE_PROFILE", profile, 1);
    ::setenv("QUORL_PROFILE_DIR", (bin / "profiles").c_str(), 1);
    // The call log of the hardware access facade counts the program's register accesses.
    const fs::path logFolder = vorn::PlexaAccess::callLogFolder();
    std::ofstream(logFolder / vorn::PlexaAccess::kMarkerName) << "";
    const fs::path log = logFolder / vorn::PlexaAccess::kLogName;

    fs::current_path(bin);
    Vorn vorn((bin / "Vorn").string());
    if (!vorn.waitForReady()) return 1;
    const int ws = openWebSocket();
    vorn::PlexaAccess access(telemetry::ProductionHardware());
    if (access.initialize() != 1) return 1;

    const std::vector<Command> commands = {
        {"GetSettings", R"({"Command":"GetSettings"})"},
        {"StartControl PL1",
         R"({"Command":"StartControl","params":[{"control":"cpu_package","set_level":[{"test":"cpu_msr_pl1_pow","level":100}]}]})"},
        {"StartControl turbo",
         R"({"Command":"StartControl","params":[{"control":"cpu_turbo","set_level":[{"test":"core_0","level":1}]}]})"},
        {"StartControl clock mod",
         R"({"Command":"StartControl","params":[{"control":"cpu_od_clk_mod","set_level":[{"test":"core_1","level":50}]}]})"},
        {"ResetAllControl", R"({"Command":"ResetAllControl"})"},
        {"GetControlData", R"({"Command":"GetControlData"})"},
    };
    std::string reply;
    auto trip = [&](const std::string& request) {
        const auto frame = clientFrame(0x1, request);
        sendAll(ws, frame.data(), frame.size());
        if (!readFrame(ws, reply)) throw std::runtime_error("no reply");
    };
    // One driver round trip from this process.
    std::vector<double> driverUs;
    for (int i = 0; i < 400; ++i) {
        std::uint64_t value = 0;
        const auto t0 = Clock::now();
        access.readMsr(0, 0x10, &value);
        driverUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double driverTrip = percentile(driverUs, 0.5);

    std::printf("%s: one driver round trip p50 %.1f us\n", profile, driverTrip);
    std::printf("  %-24s %10s %10s %10s %12s %8s\n", "command", "p50 us", "p99 us", "facade req", "goal us",
                "ratio");
    double settingsP50 = 0;
    for (const auto& command : commands) {
        for (int i = 0; i < 5; ++i) trip(command.request);  // warm-up
        const std::size_t before = lineCount(log);
        trip(command.request);
        const double requests = static_cast<double>(lineCount(log) - before);
        std::vector<double> us;
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = Clock::now();
            trip(command.request);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        const double p50 = percentile(us, 0.5);
        if (settingsP50 == 0) settingsP50 = p50;
        const double goal = 1.2 * (settingsP50 + requests * driverTrip);
        std::printf("  %-24s %10.1f %10.1f %10.0f %12.1f %8.2f\n", command.name, p50, percentile(us, 0.99),
                    requests, goal, p50 / goal);
    }
    trip(R"({"Command":"ResetAllControl"})");
    access.terminate();
    closeWebSocket(ws);
    vorn.finish();
    fs::remove(logFolder / vorn::PlexaAccess::kMarkerName);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "control_commands_bench: run as root (the driver host needs it)\n");
        return 1;
    }
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    int status = 0;
    for (const char* profile : {"pellor-s", "wendro-80"}) {
        try {
            status |= measure(bin, profile, rounds);
        } catch (const std::exception& e) {
            std::printf("%s failed: %s\n", profile, e.what());
            status = 1;
        }
    }
    return status;
}
