// The script engine's own cost, in one run:
// - per row: a script of "Delay" rows on a clock whose pauses return at once (no outside work), each
//   row's four statuses through the dispatcher's observer path, against sending the same four
//   status replies through the same path directly;
// - validation: 10,000 rows with 1,000 nested loops (a workload started and stopped in each body)
//   against one plain pass that reads every row's command and counts starts and stops;
// - deep loops: a script file of 200,000 loops of one pass nested in one another (by default):
//   its load per row, and its run (validation included) per level against sending its six
//   statuses per level directly;
// - the check of a load: a file of 200,000 rows (workload rows on a catalogue of 256 cores, loops,
//   delays) and a file whose one "Delay" row holds 50 MB, loaded against parsing the same text.
// Each figure is the fastest of its rounds, the two sides of a ratio measured in turn.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/Clock.h"
#include "app/CommandFactoryImpl.h"
#include "app/CommandReplies.h"
#include "app/ServiceManager.h"
#include "app/VornObserver.h"
#include "script/ScriptCmdHandler.h"
#include "script/ScriptValidation.h"
#include "testing/TempFolder.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The fastest of the rounds: on a shared machine the others carry the noise of other work.
double best(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

// Counts what the dispatcher delivers and notes the script's closing status.
class CountingObserver : public vorn::VornObserver {
  public:
    void sendResultMsg(vorn::CommMsg message) override {
        ++count;
        if (message.data().find("Execution Successful") != std::string::npos) {
            std::lock_guard lock(mutex);
            done = true;
            changed.notify_all();
        }
    }
    void waitDone() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done; });
        done = false;
    }
    std::atomic<std::size_t> count{0};
    std::mutex mutex;  // guards done
    std::condition_variable changed;
    bool done = false;
};

json row(const char* command, const char* a1 = "", const char* component = "", const char* a2 = "",
         const char* a3 = "", const char* a4 = "") {
    return {{"Command", command}, {"Component", component}, {"Arg1", a1}, {"Arg2", a2}, {"Arg3", a3},
            {"Arg4", a4}};
}

}  // namespace

int main(int argc, char** argv) {
    const int rowCount = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int depth = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200000;
    const int rounds = 9;

    vorn::test::TempFolder folder("vorn-script-bench");
    CountingObserver observer;
    std::unique_ptr<vorn::ServiceManager> manager;
    vorn::ScriptDependencies deps;
    // One CPU test on 256 cores: the menus a workload row's check reads are as long as a big
    // machine's.
    deps.workloadCatalogue = [] {
        const json cpuRow = {
            {"CoreCount", 256}, {"CoreStart", "Core 0"}, {"CoreEnd", "Core 255"}, {"min", 50},
            {"max", 100},       {"stepping", 10}};
        const json test = {{"Name", "AVX2"}, {"Index", "0"}, {"TableData", {{"Row", cpuRow}}}};
        return json{{"Data", {{{"Name", "CPU"}, {"Index", "0"}, {"DropDownList", {test}}}}}}.dump();
    };
    deps.clock = std::make_shared<vorn::ManualClock>(true);
    deps.scriptFolder = [&] { return folder.path().string(); };
    deps.send = [&](vorn::CommMsg response) { return manager->sendOneResponse(std::move(response)); };
    auto factory = std::make_unique<vorn::CommandFactoryImpl>();
    auto handler = std::make_shared<vorn::ScriptCmdHandler>(deps);
    factory->addHandler(vorn::CommandHandlerKind::Script, handler);
    manager = std::make_unique<vorn::ServiceManager>(std::move(factory));
    manager->setMode(vorn::ServiceManager::kObserverMode);
    manager->registerObserver(&observer);

    const json delay = row("Delay", "1-Sec");
    for (int i = 0; i < rowCount; ++i)
        manager->processCommand(vorn::CommMsg(json{{"Command", "ScriptAddRow"}, {"Args", delay}}.dump()));
    manager->processCommand(vorn::CommMsg(R"({"Command":"GetScriptData"})"));

    std::vector<double> scriptMs, directMs;
    const vorn::CommandReplies replies(deps.send);
    const vorn::CommMsg client(R"({"Command":"ExecuteScripts"})");
    // A row's "RowStatus" and "ScriptCommandLineStatus", built and sent directly.
    auto sendStatuses = [&](const json& source, int index, const char* status) {
        vorn::CommMsg rowMessage(client);
        rowMessage.setData(std::string(R"({"Command":"RowStatus"})"));
        replies.sendSuccessCompactData(rowMessage, "RowStatus",
                                       vorn::toCompactText(json{{"Row", index}, {"Status", status}}));
        json line = source;
        line["Index"] = index;
        line["Row"] = index;
        line["Status"] = status;
        vorn::CommMsg lineMessage(client);
        lineMessage.setData(std::string(R"({"Command":"ScriptCommandLineStatus"})"));
        replies.sendSuccessCompactData(lineMessage, "ScriptCommandLineStatus", vorn::toCompactText(line));
    };
    for (int round = 0; round < rounds; ++round) {
        observer.count = 0;
        const auto start = Clock::now();
        manager->processCommand(vorn::CommMsg(R"({"Command":"ExecuteScripts"})"));
        observer.waitDone();
        scriptMs.push_back(msSince(start));
        const std::size_t messages = observer.count;

        // The same four statuses per row, built and sent directly.
        const auto direct = Clock::now();
        for (int i = 0; i < rowCount; ++i) {
            for (const char* status : {"In progress", "Success"}) sendStatuses(delay, i, status);
        }
        directMs.push_back(msSince(direct));
        if (round == 0) std::printf("messages per run: %zu for %d rows\n", messages, rowCount);
    }
    manager->processCommand(vorn::CommMsg(R"({"Command":"StopScripts"})"));
    const double perRow = best(scriptMs) * 1e3 / rowCount, perRowDirect = best(directMs) * 1e3 / rowCount;
    std::printf(
        "per row, through the script: %.2f us; the same statuses sent directly: %.2f us; ratio %.2f\n",
        perRow, perRowDirect, perRow / perRowDirect);

    // 10,000 rows: 1,000 loops nested in one another, each body starting and stopping a workload of
    // its own, then their stops, and delays to make up the count.
    std::vector<json> rows;
    const int loops = 1000;
    for (int i = 0; i < loops; ++i) {
        const std::string level = std::to_string(50 + i % 50);
        rows.push_back(row("Start Loop", "2"));
        const std::string core = "Cores " + std::to_string(i);
        rows.push_back(row("Start Workload", "AVX2", "CPU", core.c_str(), core.c_str(), level.c_str()));
        rows.push_back(row("Stop Workload", "AVX2", "CPU", core.c_str(), core.c_str()));
    }
    for (int i = 0; i < loops; ++i) rows.push_back(row("Stop Loop"));
    while (rows.size() < 10000) rows.push_back(delay);

    std::vector<double> checkMs, plainMs;
    std::size_t sink = 0;
    for (int round = 0; round < 21; ++round) {
        std::string message;
        const auto start = Clock::now();
        const bool ok = vorn::sanitizeScripts(rows, json::object(), json(), message);
        checkMs.push_back(msSince(start));
        if (!ok) {
            std::printf("the benchmark script was refused: %s\n", message.c_str());
            return 1;
        }
        const auto plain = Clock::now();
        std::int64_t open = 0;
        for (const json& r : rows) {
            const std::string& command = r.at("Command").get_ref<const std::string&>();
            if (command.starts_with("Start")) ++open;
            if (command.starts_with("Stop")) --open;
            sink += r.at("Arg1").get_ref<const std::string&>().size();
        }
        plainMs.push_back(msSince(plain));
        sink += static_cast<std::size_t>(open);
    }
    std::printf(
        "validating %zu rows with %d nested loops: %.3f ms; one plain pass: %.3f ms; ratio %.2f (%zu)\n",
        rows.size(), loops, best(checkMs), best(plainMs), best(checkMs) / best(plainMs), sink % 2);

    // Loops of one pass nested `depth` deep, from a script file.
    {
        std::ofstream file(folder.path() / "deep.json");
        file << R"({"Data":[)";
        for (int i = 0; i < depth; ++i) file << R"({"Command":"Start Loop","Arg1":"1"},)";
        for (int i = 0; i < depth; ++i) file << (i > 0 ? "," : "") << R"({"Command":"Stop Loop"})";
        file << "]}";
    }
    const auto load = Clock::now();
    manager->processCommand(vorn::CommMsg(R"({"Command":"LoadScript","Args":"deep.json"})"));
    const double loadMs = msSince(load);
    std::vector<double> deepMs, deepDirectMs;
    const json loop = row("Start Loop", "1"), end = row("Stop Loop");
    for (int round = 0; round < 3; ++round) {
        observer.count = 0;
        const auto start = Clock::now();
        manager->processCommand(vorn::CommMsg(R"({"Command":"ExecuteScripts"})"));
        observer.waitDone();
        deepMs.push_back(msSince(start));
        if (round == 0)
            std::printf("messages of the deep run: %zu for %d levels\n", observer.count.load(), depth);

        // Per level: the loop begun, its pass ended, its "Stop Loop" row done; each with both statuses.
        const auto direct = Clock::now();
        for (int level = 0; level < depth; ++level) {
            sendStatuses(loop, level, "In progress");
            sendStatuses(loop, level, "Success");
            sendStatuses(end, 2 * depth - 1 - level, "Success");
        }
        deepDirectMs.push_back(msSince(direct));
    }
    const double perLevel = best(deepMs) * 1e3 / depth, perLevelDirect = best(deepDirectMs) * 1e3 / depth;
    std::printf(
        "%d nested loops: load %.2f us per row; run %.2f us per level; its six statuses sent "
        "directly: %.2f us; ratio %.2f\n",
        depth, loadMs * 1e3 / (2.0 * depth), perLevel, perLevelDirect, perLevel / perLevelDirect);

    // The check of every row of a load, against parsing the file's text alone.
    const auto loadAgainstParse = [&](const char* name, const std::string& text, const char* expected,
                                      std::size_t rows) {
        std::ofstream(folder.path() / name) << text;
        const std::string request = json{{"Command", "LoadScript"}, {"Args", name}}.dump();
        std::vector<double> loadRounds, parseRounds;
        bool answered = true;
        for (int round = 0; round < 5; ++round) {
            observer.count = 0;
            const auto start = Clock::now();
            manager->processCommand(vorn::CommMsg(request));
            loadRounds.push_back(msSince(start));
            answered = answered && observer.count == 1;
            const auto parse = Clock::now();
            const json parsed = json::parse(text);
            parseRounds.push_back(msSince(parse));
        }
        std::printf(
            "load of %s (%s, %zu rows, %.1f MB): %.1f ms, %.2f us per row; parsing its text: %.1f ms; "
            "ratio %.2f%s\n",
            name, expected, rows, text.size() / 1e6, best(loadRounds), best(loadRounds) * 1e3 / rows,
            best(parseRounds), best(loadRounds) / best(parseRounds), answered ? "" : " (NOT ANSWERED)");
    };
    {
        std::string text = R"({"Data":[)";
        const int count = 200000;
        for (int i = 0; i < count; i += 8) {
            const std::string core = "Cores " + std::to_string(i % 256);
            const std::string level = std::to_string(50 + 10 * (i % 6));
            for (const json& r :
                 {row("Start Loop", "2"),
                  row("Start Workload", "AVX2", "CPU", core.c_str(), "Cores 255", level.c_str()),
                  row("Delay", "5-Sec"), row("Stop Workload", "AVX2", "CPU", core.c_str(), "Cores 255"),
                  row("Start Workload", "AVX2", "CPU", "All Cores", "All Cores", level.c_str()),
                  row("Delay", "1-Min"), row("Stop Workload", "AVX2", "CPU", "All Cores", "All Cores"),
                  row("Stop Loop")}) {
                if (text.size() > 9) text += ',';
                text += r.dump();
            }
        }
        text += "]}";
        loadAgainstParse("rows.json", text, "taken", static_cast<std::size_t>(count));
    }
    {
        std::string text = R"({"Data":[{"Command":"Delay","Arg1":")";
        text.append(std::size_t{50} << 20, '7');
        text += R"("}]})";
        loadAgainstParse("long.json", text, "refused", 1);
    }
    manager->unregisterObserver(&observer);
    return 0;
}
