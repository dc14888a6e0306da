// Stands in for every worker program in the workload tests, installed under each worker's file
// name: logs its pid and arguments, opens "pmax" where the package workers do and logs when it is
// signalled, ends at once when told, for every processor or some (saying why on its standard
// output when told what), writes the power levels as the power-level worker's "s" run does (and,
// when told, never ends after it or after its "r" run), and otherwise sleeps until it is killed
// (when told, it ignores a polite request to end, spins instead of sleeping, or first writes a
// buffer of a given size, as a memory worker does, and logs that it holds it, or floods its standard
// error). The log is the file
// named by VORN_TEST_WORKER_LOG (one JSON line per event, one write each, so the lines of many
// workers never mix).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/win/Handles.h"
#include "platform/win/NamedObjects.h"

namespace {

void log(const nlohmann::json& record) {
    const char* file = std::getenv("VORN_TEST_WORKER_LOG");
    if (file == nullptr) return;
    const std::string line = record.dump() + "\n";
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    // Before the start is logged, so that a test that saw the start knows the request is ignored.
    if (std::getenv("VORN_TEST_WORKER_IGNORE_END") != nullptr) ::signal(SIGTERM, SIG_IGN);
    // The installed file's name (argv[0] is whatever the command line began with).
    std::string name = fs::read_symlink("/proc/self/exe").filename().string();
    // The test may already have removed the folder it runs from.
    if (const auto cut = name.find(" (deleted)"); cut != std::string::npos) name.erase(cut);
    std::vector<std::string> args(argv, argv + argc);
    log({{"event", "start"}, {"pid", ::getpid()}, {"program", name}, {"argv", args}});
    // A program that ends at its start, as one that finds no device or lacks an instruction set
    // does: one given the argument VORN_TEST_WORKER_EXIT names, one whose argument at a place is
    // the text VORN_TEST_WORKER_EXIT_ARG names ("2=LP5": the second after the program name is
    // LP5), or any once the file VORN_TEST_WORKER_EXIT_IF names exists. It says
    // VORN_TEST_WORKER_SAY first, and VORN_TEST_WORKER_SAY_ERROR on its standard error.
    bool endAtOnce = false;
    if (const char* exitOn = std::getenv("VORN_TEST_WORKER_EXIT")) {
        for (const auto& arg : args) endAtOnce = endAtOnce || arg == exitOn;
    }
    if (const char* exitAt = std::getenv("VORN_TEST_WORKER_EXIT_ARG")) {
        const std::string rule = exitAt;
        const auto cut = rule.find('=');
        const std::size_t place = cut == std::string::npos ? 0 : std::strtoul(rule.c_str(), nullptr, 10);
        endAtOnce = endAtOnce || (place > 0 && place < args.size() && args[place] == rule.substr(cut + 1));
    }
    if (const char* exitIf = std::getenv("VORN_TEST_WORKER_EXIT_IF")) {
        std::error_code ec;
        endAtOnce = endAtOnce || fs::exists(exitIf, ec);
    }
    if (endAtOnce) {
        if (const char* say = std::getenv("VORN_TEST_WORKER_SAY")) std::printf("%s\n", say);
        std::fflush(stdout);
        if (const char* say = std::getenv("VORN_TEST_WORKER_SAY_ERROR")) std::fprintf(stderr, "%s\n", say);
        return 1;
    }

    if (name == "plr_stress" && argc == 2) {
        if (args[1] == "s") {
            if (const char* levels = std::getenv("VORN_TEST_WORKER_POWERLEVELS")) {
                std::ofstream(fs::read_symlink("/proc/self/exe").parent_path() / "workload_powerlevels.json")
                    << levels;
            }
        }
        // A measurement or a restore that never ends, for the bound of its wait.
        if (std::getenv("VORN_TEST_WORKER_HANG") != nullptr)
            for (;;) ::pause();
        return 0;  // "s" and "r" end by themselves
    }

    // Tests 6 and 7 of the package workers wait for the cycle's signal.
    const bool pmax = (name == "plr_stress" && argc == 7 && (args[1] == "6" || args[1] == "7")) ||
                      (name == "peak_stress" && argc == 8 && (args[2] == "6" || args[2] == "7"));
    if (pmax) {
        vorn::win::HANDLE event =
            vorn::win::OpenEventA(vorn::win::EVENT_ALL_ACCESS, vorn::win::FALSE, "pmax");
        log({{"event", event != nullptr ? "opened" : "no event"}, {"pid", ::getpid()}});
        if (event != nullptr &&
            vorn::win::WaitForSingleObject(event, vorn::win::INFINITE) == vorn::win::WAIT_OBJECT_0) {
            log({{"event", "signal"}, {"pid", ::getpid()}});
        }
    }
    // A written buffer, which the worker's end gives back, as a memory worker's end does.
    if (const char* mib = std::getenv("VORN_TEST_WORKER_HOLD_MIB")) {
        const std::size_t bytes = static_cast<std::size_t>(std::strtoull(mib, nullptr, 10)) << 20;
        auto* buffer = static_cast<volatile char*>(std::malloc(bytes));
        for (std::size_t i = 0; buffer != nullptr && i < bytes; i += 4096) buffer[i] = 1;
        log({{"event", "held"}, {"pid", ::getpid()}, {"bytes", buffer != nullptr ? bytes : 0}});
    }
    // A worker that writes on its standard error without pause, numbered lines, when told.
    if (std::getenv("VORN_TEST_WORKER_FLOOD_ERROR") != nullptr) {
        for (unsigned long long n = 0;; ++n) std::fprintf(stderr, "flood line %llu of %d\n", n, ::getpid());
    }
    // Busy, as a real worker is, when told: at the lowest priority, so that a benchmark's hundreds
    // of them leave the machine to others.
    if (std::getenv("VORN_TEST_WORKER_SPIN") != nullptr) {
        [[maybe_unused]] const int niceness = ::nice(19);
        volatile std::uint64_t spins = 0;
        for (;;) spins = spins + 1;
    }
    for (;;) ::pause();
}
