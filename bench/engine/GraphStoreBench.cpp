// The live graph's history on a real "Vorn.db" holding 24 hours at one cycle a second with 100
// graphed parameters, against bare prepared statements of the same rows in the same run:
// - one cycle's row written (with the 24-hour prune) against a bare prepared INSERT of the row;
// - the last minute read and answered against a bare prepared SELECT reading the same rows;
// - the whole 24 hours read, stopped by the 2 MB cap, against the bare SELECT of the rows read
//   until the cap.
// Then the peak memory (resident high-water mark over the baseline): of the 24-hour window stopped
// by the cap, and of StartGraph2 answering every point of the chosen columns of a generated CSV
// log, as the engine's request builds and sends its reply, with its time and the reply's size.
//
// Usage: graph_store_bench [cycles] [log megabytes] [chosen columns]

#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "engine/CommonController.h"
#include "engine/GraphStore.h"
#include "engine/VornDatabase.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kColumns = 100;
constexpr std::int64_t kRows = 86'400;
constexpr std::int64_t kStart = 1'800'000'000'000;
const std::string kDateTime = "14/122026 03:00:00.000";

std::string valueOf(std::int64_t row, int column) {
    return std::to_string((row * 7 + column) % 1000) + "." + std::to_string(column % 10) + "5";
}

vorn::GraphCycle cycleAt(std::int64_t row) {
    vorn::GraphCycle cycle{kStart + row * 1000, kDateTime, {}};
    for (int c = 1; c <= kColumns; ++c) cycle.values.emplace_back(c, valueOf(row, c));
    return cycle;
}

// The table's columns after TIMESTAMP and DATETIME, and a statement filling `rows` rows into it.
void fill(sqlite3* database, const std::string& table, std::int64_t rows) {
    std::string sql = "INSERT INTO " + table + " VALUES (?1,?2";
    for (int c = 1; c <= kColumns; ++c) sql += ",?" + std::to_string(c + 2);
    sql += ");";
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(database, sql.c_str(), -1, &insert, nullptr);
    sqlite3_exec(database, "BEGIN", nullptr, nullptr, nullptr);
    for (std::int64_t r = 0; r < rows; ++r) {
        sqlite3_bind_int64(insert, 1, kStart + r * 1000);
        sqlite3_bind_text(insert, 2, kDateTime.c_str(), -1, SQLITE_STATIC);
        for (int c = 1; c <= kColumns; ++c) {
            const std::string v = valueOf(r, c);
            sqlite3_bind_text(insert, c + 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        }
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
}

// Microseconds per call of `work`, over `calls` calls.
template <class Work>
double timed(int calls, Work&& work) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) work(i);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

// Reads the rows newer than `threshold` as the store counts them, stopping past the cap; returns
// the rows read.
std::int64_t bareRead(sqlite3_stmt* select, std::int64_t threshold) {
    sqlite3_bind_int64(select, 1, threshold);
    std::int64_t rows = 0;
    std::uint64_t counted = 0;
    std::string sink;
    while (sqlite3_step(select) == SQLITE_ROW) {
        ++rows;
        for (int i = 0; i < sqlite3_column_count(select); ++i) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, i));
            const int bytes = sqlite3_column_bytes(select, i);
            if (text != nullptr) sink.assign(text, static_cast<std::size_t>(bytes));
            counted += static_cast<std::uint64_t>(bytes) + (i >= 2 ? 128 : 0);
        }
        if (counted > vorn::GraphStore::kMaxAnswerBytes) break;
    }
    sqlite3_reset(select);
    return rows;
}

// CPU time of the calling thread, user and system, in milliseconds.
double threadCpuMilliseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

long statusKilobytes(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
    }
    return -1;
}

// The resident high-water mark `work` adds to the memory resident before it, in kB. Free heap
// memory goes back first, so that the figure is what the work needs, not what it found free.
template <class Work>
long peakKilobytes(Work&& work) {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKilobytes("VmRSS:");
    work();
    return statusKilobytes("VmHWM:") - before;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const long logMegabytes = argc > 2 ? std::max(1L, std::atol(argv[2])) : 400;
    const int chosenColumns = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 20) : 1;
    std::string pattern = (std::filesystem::temp_directory_path() / "graph-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const std::filesystem::path folder = pattern;
    {
        vorn::VornDatabase database(folder / "Vorn.db");
        sqlite3* db = database.connection();
        vorn::GraphStore store([&] { return folder.string() + "/"; });
        store.setDatabase(db);
        for (int c = 1; c <= kColumns; ++c) store.addColumn(c);
        fill(db, vorn::GraphStore::kTableName, kRows);
        std::string bareTable =
            "CREATE TABLE BareGraph(TIMESTAMP UNSIGNED BIG INT PRIMARY KEY, DATETIME TEXT";
        for (int c = 1; c <= kColumns; ++c) bareTable += ", C_" + std::to_string(c) + " TEXT";
        sqlite3_exec(db, (bareTable + ");").c_str(), nullptr, nullptr, nullptr);
        fill(db, "BareGraph", kRows);

        // One cycle's row, in the steady state (one row pruned per cycle).
        const double store1 = timed(cycles, [&](int i) { store.storeCycle(cycleAt(kRows + i)); });
        std::string insertSql = "INSERT INTO BareGraph VALUES (?1,?2";
        for (int c = 1; c <= kColumns; ++c) insertSql += ",?" + std::to_string(c + 2);
        insertSql += ");";
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, insertSql.c_str(), -1, &insert, nullptr);
        const double bare1 = timed(cycles, [&](int i) {
            const vorn::GraphCycle cycle = cycleAt(kRows + i);
            sqlite3_bind_int64(insert, 1, cycle.timestamp);
            sqlite3_bind_text(insert, 2, cycle.dateTime.data(), static_cast<int>(cycle.dateTime.size()),
                              SQLITE_TRANSIENT);
            for (int c = 0; c < kColumns; ++c) {
                const std::string& v = cycle.values[static_cast<std::size_t>(c)].second;
                sqlite3_bind_text(insert, c + 3, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            }
            sqlite3_step(insert);
            sqlite3_reset(insert);
        });
        sqlite3_finalize(insert);

        // The last minute, answered; the whole day, stopped by the cap.
        const std::int64_t newest = kStart + (kRows + cycles - 1) * 1000;
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, "SELECT * FROM BareGraph WHERE TIMESTAMP > ?1 ORDER BY TIMESTAMP;", -1,
                           &select, nullptr);
        constexpr int kReads = 50;
        std::size_t answered = 0;
        const double storeMinute = timed(kReads, [&](int) {
            std::string out = "null";
            store.GetGraphDataForNMinutes(false, out, 60'000);
            answered = out.size();
        });
        std::int64_t minuteRows = 0;
        const double bareMinute = timed(kReads, [&](int) { minuteRows = bareRead(select, newest - 60'000); });
        int refused = 0;
        const double storeDay = timed(kReads, [&](int) {
            std::string out = "null";
            try {
                store.GetGraphDataForNMinutes(false, out, vorn::GraphStore::kHistoryMilliseconds);
            } catch (const std::runtime_error&) {
                ++refused;
            }
        });
        std::int64_t dayRows = 0;
        const double bareDay = timed(kReads, [&](int) {
            dayRows = bareRead(select, newest - vorn::GraphStore::kHistoryMilliseconds);
        });
        sqlite3_finalize(select);

        const long dayPeak = peakKilobytes([&] {
            std::string out = "null";
            try {
                store.GetGraphDataForNMinutes(false, out, vorn::GraphStore::kHistoryMilliseconds);
            } catch (const std::runtime_error&) {
            }
        });

        // A CSV log as the log writer writes it, 20 parameter columns.
        const std::filesystem::path log = folder / "run.csv";
        {
            std::ofstream out(log, std::ios::binary);
            out << "Date,Time,Relative Time(mS),Diff time(mS)";
            for (int c = 1; c <= 20; ++c) out << ",Parameter " << c << "(W)";
            out << "\r\n";
            std::string line;
            for (std::int64_t r = 0; static_cast<long>(out.tellp()) < logMegabytes * 1'048'576; ++r) {
                line = "14/12/2026,03:00:00:000," + std::to_string(r * 1000) + ",1000";
                for (int c = 1; c <= 20; ++c) line += "," + valueOf(r, c);
                line += "\r\n";
                out << line;
            }
        }
        // StartGraph2 through the engine's requests; the reply is kept as the transport would hold
        // it while sending.
        vorn::EngineDependencies deps;
        deps.isClientSku = [] { return true; };
        deps.getSettings = [&] {
            vorn::AppSettings settings;
            settings.logPath = folder.string() + "/";
            return settings;
        };
        deps.getReader = [](const std::string&, std::shared_ptr<vorn::api::IReaderApi>&) { return 2005; };
        deps.loadFeatures = [] { return nlohmann::json{{"Client", nlohmann::json::object()}}; };
        std::size_t replyBytes = 0;
        std::string replyStart;
        deps.send = [&](vorn::CommMsg message) {
            replyBytes = message.data().size();
            replyStart = message.data().substr(0, 160);
            return true;
        };
        deps.databaseFolder = folder / "engine";
        std::filesystem::create_directory(deps.databaseFolder);
        vorn::CommonController controller(std::move(deps));
        const auto request = [&](const std::string& name, const std::string& args) {
            nlohmann::json params = {{"Args", args}};
            const std::string text = nlohmann::json{{"Command", name}, {"params", params}}.dump();
            vorn::CommMsg msg(nullptr, static_cast<std::int64_t>(text.size()), text.data());
            constexpr auto graph = vorn::FeatureConsumer::Graph;
            if (name == "LoadGraph2File") controller.LoadGraph2FileRequest(params, msg, graph);
            if (name == "AddParamToGraph2") controller.AddParamToGraph2Request(params, msg, graph);
            if (name == "StartGraph2") controller.StartGraph2Request(params, msg, graph);
        };
        request("LoadGraph2File", log.string());
        for (int c = 1; c <= chosenColumns; ++c) request("AddParamToGraph2", std::to_string(c));
        bool offlineRefused = false;
        const double offlineCpuStart = threadCpuMilliseconds();
        const auto offlineStart = Clock::now();
        const long offlinePeak = peakKilobytes([&] {
            try {
                request("StartGraph2", "");
            } catch (const std::exception&) {
                offlineRefused = true;
            }
        });
        const double offlineMs =
            std::chrono::duration<double, std::milli>(Clock::now() - offlineStart).count();
        const double offlineCpuMs = threadCpuMilliseconds() - offlineCpuStart;
        const bool offlineAnswered = !offlineRefused && replyStart.find("\"Success\"") != std::string::npos;
        controller.shutdown();

        std::printf("graph history, %lld rows x %d columns (24 h at 1 s)\n", static_cast<long long>(kRows),
                    kColumns);
        std::printf(
            "  one cycle's row (prune + insert), %d cycles: %9.1f us; bare INSERT %9.1f us; ratio %.2f\n",
            cycles, store1, bare1, store1 / bare1);
        std::printf(
            "  last minute (%lld rows, %zu bytes answered): %9.1f us; bare SELECT %9.1f us; ratio %.2f\n",
            static_cast<long long>(minuteRows), answered, storeMinute, bareMinute, storeMinute / bareMinute);
        std::printf(
            "  whole 24 h (%d/%d refused by the cap, %lld rows read): %9.1f us; bare SELECT %9.1f us; "
            "ratio %.2f\n",
            refused, kReads, static_cast<long long>(dayRows), storeDay, bareDay, storeDay / bareDay);
        std::printf("peak memory over the baseline (cap %llu kB)\n",
                    static_cast<unsigned long long>(vorn::GraphStore::kMaxAnswerBytes / 1024));
        std::printf("  24-hour window stopped by the cap: %ld kB\n", dayPeak);
        std::printf(
            "  StartGraph2 on a %ld MB log, %d column(s) (%s, %zu reply bytes, %.0f ms, %.0f ms CPU): %ld "
            "kB\n",
            logMegabytes, chosenColumns, offlineAnswered ? "answered" : "refused", replyBytes, offlineMs,
            offlineCpuMs, offlinePeak);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
