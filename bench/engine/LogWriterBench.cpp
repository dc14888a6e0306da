// Rows per second of the log table writer for a 200-column row, CSV and HTML, with a long sync
// period and with 0, against writing the same bytes line by line through a plain buffered stream.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/LogTableWriter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kColumns = 200;

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::vector<std::string> linesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    return lines;
}

// Seconds to write the rows; the file is the folder's "run.<format>".
double writeRows(vorn::AppSettings settings, int rows, std::int32_t syncPeriod, std::uint64_t& flushes) {
    vorn::LogTableWriter writer({});
    writer.open(settings);
    std::vector<std::string> labels;
    for (int i = 0; i < kColumns; ++i)
        labels.push_back("Group " + std::to_string(i / 10) + "-Value " + std::to_string(i) + "(W)");
    writer.writeHeader(labels, {});
    // The value texts are made before the clock starts, as the engine hands them over made.
    std::vector<std::vector<std::optional<std::string>>> rowsOfValues(
        64, std::vector<std::optional<std::string>>(kColumns));
    for (std::size_t r = 0; r < rowsOfValues.size(); ++r) {
        for (int i = 0; i < kColumns; ++i)
            rowsOfValues[r][i] = std::to_string(1000 + (static_cast<int>(r) * 7 + i * 13) % 9000) + ".125000";
    }
    const auto start = Clock::now();
    for (int row = 0; row < rows; ++row)
        writer.writeRow(rowsOfValues[static_cast<std::size_t>(row) % rowsOfValues.size()], syncPeriod);
    writer.close();
    const auto end = Clock::now();
    flushes = writer.flushCount();
    return seconds(start, end);
}

// Seconds to write the same lines with a buffered stream, one flush at the end.
double writePlain(const std::vector<std::string>& lines, const std::filesystem::path& path) {
    const auto start = Clock::now();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 1; i < lines.size(); ++i)
            out.write(lines[i].data(), static_cast<std::streamsize>(lines[i].size()));
    }
    return seconds(start, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
    const auto folder =
        std::filesystem::temp_directory_path() / ("vorn-log-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    vorn::AppSettings settings;
    settings.logPath = folder.string() + "/";
    settings.logFileName = "run";
    settings.logOptionSelection = "Replace";
    std::printf("%d rows of %d columns\n", rows, kColumns);
    std::printf("%-5s %-22s %12s %10s %10s\n", "form", "writer", "rows/s", "MB/s", "writes");
    // The best of five rounds; the three ways take turns, so a busy machine hits them alike.
    constexpr int kRounds = 5;
    for (const std::string format : {"csv", "html"}) {
        settings.logFormatUserSelection = format;
        const auto path = folder / ("run." + format);
        std::uint64_t longFlushes = 0;
        std::uint64_t zeroFlushes = 0;
        double longSync = writeRows(settings, rows, 3'600'000, longFlushes);
        const auto bytes = static_cast<double>(std::filesystem::file_size(path));
        const auto lines = linesOf(path);
        double zeroSync = 1e9;
        double plain = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            plain = std::min(plain, writePlain(lines, path));
            zeroSync = std::min(zeroSync, writeRows(settings, rows, 0, zeroFlushes));
            if (round > 0) longSync = std::min(longSync, writeRows(settings, rows, 3'600'000, longFlushes));
        }
        std::printf("%-5s %-22s %12.0f %10.1f %10llu\n", format.c_str(), "syncPeriod 3600000",
                    rows / longSync, bytes / longSync / 1e6, static_cast<unsigned long long>(longFlushes));
        std::printf("%-5s %-22s %12.0f %10.1f %10llu\n", format.c_str(), "syncPeriod 0", rows / zeroSync,
                    bytes / zeroSync / 1e6, static_cast<unsigned long long>(zeroFlushes));
        std::printf("%-5s %-22s %12.0f %10.1f %10s\n", format.c_str(), "plain ofstream", rows / plain,
                    bytes / plain / 1e6, "-");
        std::printf("%-5s writer rate / plain rate: long sync %.2f, sync 0 %.2f\n", format.c_str(),
                    plain / longSync, plain / zeroSync);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
