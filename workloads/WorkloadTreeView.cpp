/*
 * Builds the catalogue reply as one JSON tree and returns its text. The constructor reads the SKU,
 * createTreeView checks the topology and loads the family's file, and the server or client branch
 * then appends a node per component under "Data". dataIndex_ links those steps: CPU takes place 0
 * and each later component moves on by one before writing its node. A fault in the SKU file, the
 * family file or the topology ends the build with an exception, while a fault inside a component's
 * tests only cuts that component short. On Pellor, getPowerLevelsWin has to finish before the
 * measured levels are read.
 */
#include "workloads/WorkloadTreeView.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "app/AppHelpers.h"
#include "app/Clock.h"
#include "workloads/CpuLaunchTable.h"
#include "workloads/WorkerProcess.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int32_t kOrvane = 0;
constexpr std::int32_t kWendro = 1;
constexpr std::int32_t kPellor = 2;
constexpr std::int32_t kQuillet = 3;
// This and the next constant are compared with the machine's variant, the four above with its
// family, so the 3 here does not clash with kQuillet.
constexpr std::int32_t kOrvaneN = 3;
constexpr std::int32_t kOrvanePs = 5;
constexpr std::int64_t kFirstWaitMs = 1000;
constexpr std::uint32_t kExitPollMs = 50;

const json& fourColumns() {
    static const json header = json::array({"Instance", "Levels", "Action", "Status"});
    return header;
}

// These tests run at 100 only: offered() drops them on some machines without SMT, and
// addTreeViewForCpuTest overwrites their range with 100.
bool fixedAtFull(const std::string& test) {
    return test == "Thermal Workload" || test == "TurboTest Big Core" || test == "TurboTest Small Core";
}

// The test's level list; null when it has none (an empty list counts as none). A list of another
// type ends the walk.
const json* levelsOf(const json& test) {
    auto it = test.find("power_levels");
    if (it == test.end()) return nullptr;
    if (!it->is_array()) throw std::runtime_error("power_levels is not a list");
    // The pointer leads into `test`, so it is valid only as long as the section being walked.
    return it->empty() ? nullptr : &*it;
}

// Gives a list even when the test excludes nothing, so "DisableList" is an array in each entry
// that is added.
json disableList(const json& test) {
    json out = json::array();
    if (auto it = test.find("noParallelTest"); it != test.end()) {
        if (!it->is_array()) throw std::runtime_error("noParallelTest is not a list");
        for (const auto& name : *it) out.push_back(name);
    }
    return out;
}

// Only the ends of a level list reach the row: 50, 60, 80, 100 becomes min 50, max 100, stepping
// 10. Equal ends, such as 100 and 100, get no stepping.
void setRange(json& row, const json& first, const json& last) {
    row["min"] = first;
    row["max"] = last;
    if (first != last) row["stepping"] = 10;
}

// Numbers run from 0, so a count of 2 with the label "CPU" gives "CPU 0" to "CPU 1". The count
// must be at least 1; createTreeView checks it for packages and addTreeViewForDGTest for cards.
void setPackages(json& row, std::int32_t count, const char* label) {
    row["PackageCount"] = count;
    row["PackageAllSelected"] = 1;
    row["PackageStart"] = std::string(label) + " 0";
    row["PackageEnd"] = std::string(label) + " " + std::to_string(count - 1);
}

// The count passed in is that of logical processors, so 16 of them end at "Core 15" whatever the
// number of physical cores.
void setCores(json& row, std::int32_t count) {
    row["CoreCount"] = count;
    row["CoreStart"] = "Core 0";
    row["CoreEnd"] = "Core " + std::to_string(count - 1);
    row["SelectAllThread"] = 1;
}

// One catalogue build; see the header.
class WorkloadTreeView {
  public:
    // Keeps references to both arguments, so they must outlive the object.
    WorkloadTreeView(const CatalogueMachine& machine, const CatalogueOptions& options)
        : machine_(machine), options_(options) {
        json sku;
        readJsonFile("platform_sku.json", sku, options_.folder);
        auto it = sku.is_object() ? sku.find("platform_sku") : sku.end();
        // The order of the conditions matters: `it` may be dereferenced only once the file is
        // known to be an object that has the key.
        if (!sku.is_object() || it == sku.end() || !it->is_string())
            throw std::runtime_error("platform_sku.json: no platform_sku text");
        skuType_ = it->get<std::string>();
        if (skuType_ != "server" && skuType_ != "client")
            throw std::runtime_error("Unknown SKU type in platform_sku config");
    }

    // Serves one build per object, as neither dataIndex_ nor the tree is reset. The check below
    // also catches the -1 that stands for a topology without details, before any label is made
    // from a count.
    std::int32_t createTreeView() {
        if (machine_.packages < 1 || machine_.logicalProcessors < 1)
            throw std::runtime_error("Topology not available");
        parseConfig();
        treeView_["Command"] = "GetWorkLoadData";
        // Set before the components are walked, and a fault inside one of them does not change it.
        treeView_["CommandStatus"] = {{"Message", ""}, {"Status", "Success"}};
        return skuType_ == "server" ? createTreeViewForServer() : createTreeViewForClient();
    }

    std::string getWorkloadTreeView() const { return treeView_.dump(); }

  private:
    void parseConfig() {
        const char* file = catalogueFileName(machine_.family);
        readJsonFile(file, workloadConfig_, options_.folder);
        if (!workloadConfig_.is_object()) throw std::runtime_error(std::string(file) + ": not a JSON object");
    }

    // Runs the power-level worker (unless the file is to be used as it is) and loads its file;
    // whether the file could be loaded.
    bool loadPowerLevels() {
        if (options_.measurePowerLevels) {
            const auto clock = options_.clock ? options_.clock : Clock::steady();
            // The result is not looked at: when the worker cannot start or is ended at its bound,
            // a file left by an earlier run is still read below.
            getPowerLevelsWin(options_.folder, *clock, options_.powerLevelBoundMs);
        }
        try {
            readJsonFile("workload_powerlevels.json", powerLevels_, options_.folder);
            return true;
        } catch (const std::exception&) {
            // Null makes fileLevels() answer null, which leaves an SMT Pellor's CPU tests at 100.
            powerLevels_ = nullptr;
            return false;
        }
    }

    std::int32_t createTreeViewForServer() {
        const json server = workloadConfig_.value("server", json());
        // A Pellor server offers the levels its processor supports, as the client does: the range
        // comes from the measured levels, and without them only 100 is offered.
        if (machine_.family == kPellor) loadPowerLevels();
        addTreeViewForCpuTest(server, true);
        addTreeViewForMemTest();
        // Asked for by the option and present in the file: both are needed, so the page's server
        // catalogue stays without graphics.
        if (options_.serverGraphics && workloadConfig_.contains("gfx")) addTreeViewForGfxTest();
        return 0;
    }

    std::int32_t createTreeViewForClient() {
        const json client = workloadConfig_.value("client", json());
        // Without measured levels a Pellor client gets a reply that has the command and its status
        // but no "Data". The 0 lets the caller send it as it is.
        if (machine_.family == kPellor && !loadPowerLevels()) {
            std::printf("Not able to open file: workload_powerlevels.json \n");
            std::fflush(stdout);
            return 0;
        }
        if (client.is_object() && client.contains("CPU")) addTreeViewForCpuTest(client, false);
        if (workloadConfig_.contains("memory")) addTreeViewForMemTest();
        if (workloadConfig_.contains("gfx")) addTreeViewForGfxTest();
        // Places follow the calls made here: with every component present DG is at 3, and where
        // GFX adds no node it moves up to 2.
        if (workloadConfig_.contains("DG")) addTreeViewForDGTest();
        return 0;
    }

    // Creates the node at the current place, growing "Data" as needed. Growth can move the nodes
    // already there, so a returned reference must not be used after the next call.
    json& header(const char* name) {
        json& node = treeView_["Data"][dataIndex_];
        node["Name"] = name;
        node["Index"] = std::to_string(dataIndex_);
        node["expand"] = "true";
        return node;
    }

    // A test without "Tooltip" or "Note" throws here, which ends the walk of its component.
    static json entryFor(const std::string& name, const json& test, std::int32_t index) {
        json entry;
        entry["ToolTip"] = test.at("Tooltip");
        entry["Note"] = test.at("Note");
        entry["Index"] = std::to_string(index);
        entry["Name"] = name;
        return entry;
    }

    // The file list of the power-level worker; null when there is none.
    const json* fileLevels() const {
        // Stays null on families other than Pellor, where nothing loads the file.
        if (!powerLevels_.is_object()) return nullptr;
        auto it = powerLevels_.find("power_levels");
        return it != powerLevels_.end() && it->is_array() && !it->empty() ? &*it : nullptr;
    }

    // The level keys of a CPU test's row and the entry's drop-down flag, by the platform.
    void cpuLevels(json& entry, json& row, const json* list) const {
        const std::int32_t f = machine_.family;
        const bool s = machine_.smt;
        const std::int32_t v = machine_.variant;
        auto fixed = [&](bool withFlag) {
            row["min"] = 100;
            row["max"] = 100;
            if (withFlag) entry["isPowerLevelDropDownRequired"] = 0;
        };
        // The test's own list only decides whether there is a range; its ends come from the
        // measured file. A list of 50 to 100 with measured levels 60 to 90 gives 60 to 90.
        if (f == kPellor && s) {
            const json* file = fileLevels();
            if (list != nullptr && file != nullptr) {
                setRange(row, file->front(), file->back());
                entry["isPowerLevelDropDownRequired"] = 1;
            } else {
                fixed(true);
            }
        } else if (f == kPellor) {
            if (list != nullptr) fixed(true);
        } else if (f == kOrvane && !s && v == kOrvaneN) {
            // Has to come before the next branch, whose condition this machine also meets. The
            // range starts at 80 whatever the list starts with, so 50 to 100 becomes 80 to 100.
            if (list != nullptr) {
                setRange(row, json(80), list->back());
                entry["isPowerLevelDropDownRequired"] = 1;
            } else {
                fixed(false);
            }
        } else if ((f == kOrvane && !s) || v == kOrvanePs || (f == kWendro && !s)) {
            // A test with a list is held at 100 here. One without a list gets no level keys at
            // all, as its table has only the "Note" column.
            if (list != nullptr) fixed(true);
        } else if (list != nullptr) {
            setRange(row, list->front(), list->back());
            entry["isPowerLevelDropDownRequired"] = 1;
        }
    }

    bool offered(const std::string& test) const {
        const std::int32_t f = machine_.family;
        // A test the platform's worker program has no load for would start workers that end at once.
        if (!cpuTestRunsOn(f, machine_.variant, test)) return false;
        // Only the thermal test is dropped here; the two TurboTest entries stay, unlike on the
        // families of the next line.
        if (f == kOrvane && !machine_.smt && machine_.variant != kOrvaneN) return test != "Thermal Workload";
        if ((f == kPellor || f == kWendro) && !machine_.smt) return !fixedAtFull(test);
        return true;
    }

    void addTreeViewForCpuTest(const json& section, bool server) {
        // Written outside the try, so the CPU node exists even when the section is missing or
        // faulty.
        json& node = header("CPU");
        (void)server;
        try {
            const json& tests = section.at("CPU").at("core_tests");
            if (!tests.is_object()) throw std::runtime_error("core_tests is not an object");
            std::int32_t counter = 0;
            for (const auto& [name, test] : tests.items()) {
                // A missing or non-boolean "supported" throws and ends the walk instead of
                // skipping the test. The counter moves only for tests that are kept, so with the
                // second of three left out the indices are 0 and 1.
                if (!test.at("supported").get<bool>() || !offered(name)) continue;
                json entry = entryFor(name, test, counter++);
                const json* list = levelsOf(test);
                entry["TableData"]["Header"] = list != nullptr ? fourColumns() : json::array({"Note"});
                json row;
                row["Status"] = "Stopped";
                row["isSelected"] = 1;
                entry["DisableList"] = disableList(test);
                cpuLevels(entry, row, list);
                // Must follow cpuLevels, whose min and max it replaces, and come before powerLevel
                // is copied from min.
                if (fixedAtFull(name)) {
                    row["min"] = 100;
                    row["max"] = 100;
                }
                // Where no branch set a min, this lookup adds it as null, and powerLevel becomes
                // null too.
                row["powerLevel"] = row["min"];
                setPackages(row, machine_.packages, "CPU");
                if (test.contains("core_info")) setCores(row, machine_.logicalProcessors);
                row["DroporCheck"] = 1;
                entry["TableData"]["Row"] = std::move(row);
                // Added last, when complete, so a fault midway leaves no half-filled entry in the
                // list.
                node["DropDownList"].push_back(std::move(entry));
            }
        } catch (const std::exception&) {
            // The node keeps what was added before the fault; the other components still follow.
        }
    }

    // The server calls this even when the file has no "memory" section; the node is then present
    // without tests.
    void addTreeViewForMemTest() {
        ++dataIndex_;
        json& node = header("MEM");
        try {
            const json memory = workloadConfig_.value("memory", json());
            if (memory.is_null()) return;
            if (!memory.is_object()) throw std::runtime_error("memory is not an object");
            std::int32_t counter = 0;
            for (const auto& [key, test] : memory.items()) {
                const json& intervals = test.at("intervals");
                if (!intervals.is_array()) throw std::runtime_error("intervals is not a list");
                if (intervals.empty()) continue;  // nothing to choose from
                json entry = entryFor(key, test, counter++);
                // The key is not a name to display. Three known keys get one below, and an entry
                // under another key stays without "Name".
                entry.erase("Name");
                if (key == "read_with_delay") entry["Name"] = "Memory Read";
                if (key == "write_with_delay") entry["Name"] = "Memory Write";
                if (key == "write_read_ratio") entry["Name"] = "Memory Rd/Wr";
                entry["TableData"]["Header"] = fourColumns();
                entry["DisableList"] = disableList(test);
                entry["isPowerLevelDropDownRequired"] = 1;
                json row;
                row["Status"] = "Stopped";
                row["isSelected"] = 1;
                row["DroporCheck"] = 1;
                row["SelectAllThread"] = 1;
                // Sizes are offered as a list, not as min and max, because they need not be evenly
                // spaced. The first is preselected: 64 out of 64, 128, 256.
                row["DropDownList"] = intervals;
                row["powerLevel"] = intervals.front();
                setPackages(row, machine_.packages, "CPU");
                setCores(row, machine_.logicalProcessors);
                entry["TableData"]["Row"] = std::move(row);
                node["DropDownList"].push_back(std::move(entry));
            }
        } catch (const std::exception&) {
        }
    }

    // Shared by both graphics kinds; for "DG" the package keys carry the number of cards. Here the
    // test's list alone decides the range, with no distinction by platform.
    void addGraphicsTests(json& node, const json& section, std::int32_t packages, const char* label) {
        try {
            if (section.is_null()) return;
            if (!section.is_object()) throw std::runtime_error("not an object");
            std::int32_t counter = 0;
            for (const auto& [name, test] : section.items()) {
                if (!test.at("supported").get<bool>()) continue;
                json entry = entryFor(name, test, counter++);
                entry["TableData"]["Header"] = fourColumns();
                entry["DisableList"] = disableList(test);
                json row;
                if (const json* list = levelsOf(test)) {
                    setRange(row, list->front(), list->back());
                    entry["isPowerLevelDropDownRequired"] = 1;
                } else {
                    row["min"] = 100;
                    row["max"] = 100;
                    entry["isPowerLevelDropDownRequired"] = 0;
                }
                row["powerLevel"] = row["min"];
                row["DroporCheck"] = 1;
                setPackages(row, packages, label);
                row["isSelected"] = 1;
                row["Status"] = "Stopped";
                entry["TableData"]["Row"] = std::move(row);
                node["DropDownList"].push_back(std::move(entry));
            }
        } catch (const std::exception&) {
        }
    }

    void addTreeViewForGfxTest() {
        const std::int32_t f = machine_.family;
        // Returns before the index moves, so a family without this component leaves no empty place
        // in "Data".
        if (f != kOrvane && f != kPellor && f != kQuillet) return;
        ++dataIndex_;
        json& node = header("GFX");
        addGraphicsTests(node, workloadConfig_.value("gfx", json()), machine_.packages, "CPU");
    }

    void addTreeViewForDGTest() {
        std::int32_t devices = 0;
        try {
            // The empty function is tested first because calling it would throw. A reader that
            // throws counts as no cards, and the catalogue goes on without the node.
            devices = machine_.dgDevices ? machine_.dgDevices() : 0;
        } catch (const std::exception&) {
            devices = 0;
        }
        if (devices <= 0) return;
        ++dataIndex_;
        json& node = header("DG");
        addGraphicsTests(node, workloadConfig_.value("DG", json()), devices, "DG");
    }

    const CatalogueMachine& machine_;
    const CatalogueOptions& options_;
    std::string skuType_;
    json treeView_;
    json workloadConfig_;
    json powerLevels_;
    std::size_t dataIndex_ = 0;
};

}  // namespace

const char* catalogueFileName(std::int32_t family) {
    switch (family) {
        case kPellor:
            return "workload_features_PLR.json";
        case kWendro:
            return "workload_features_WDO.json";
        case kQuillet:
            return "workload_features_QLT.json";
        // Serves kOrvane and any family number not listed above.
        default:
            return "workload_features_OVN.json";
    }
}

std::string buildWorkloadCatalogue(const CatalogueMachine& machine, const CatalogueOptions& options) {
    WorkloadTreeView view(machine, options);
    view.createTreeView();
    try {
        return view.getWorkloadTreeView();
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("the catalogue cannot be written: ") + e.what());
    }
}

// Returns 0 also when the worker had to be ended at the bound; 1 means only that it did not start.
std::int32_t getPowerLevelsWin(const fs::path& folder, Clock& clock, std::int64_t boundMs) {
    const std::string application = (folder / "plr_stress.exe").string();
    std::uint32_t error = 0;
    auto worker = WorkerProcess::start(application, "plr_stress.exe s", {.normalPriority = true}, error);
    if (!worker) {
        std::printf("CreateProcess failed (%d).\n", static_cast<int>(error));
        std::fflush(stdout);
        return 1;
    }
    clock.pause(kFirstWaitMs);
    if (!worker->holdsProcess()) return 0;  // a start that tests only record
    // The wait is bounded: a worker that hangs must not hold the command thread. A watcher ends
    // the pause as soon as the worker has ended.
    std::stop_source ended;
    {
        // The captured copy of `ended` shares its state with the one outside, so a stop requested
        // here wakes the pause below. The thread's own token is separate and tells it to give up.
        std::jthread watcher([&worker = *worker, ended](std::stop_token stop) mutable {
            while (!stop.stop_requested()) {
                if (worker.waitFor(kExitPollMs)) {
                    ended.request_stop();
                    return;
                }
            }
        });
        // Leaving this block stops and joins the watcher, so it no longer uses the worker when
        // `ended` is read and the worker is terminated. With a bound of 30000 ms the whole wait is
        // about 31 seconds at most, plus one poll.
        clock.pause(boundMs, ended.get_token());
    }
    if (!ended.stop_requested()) {
        std::printf("plr_stress s did not end within %lld ms; the levels measured before are used.\n",
                    static_cast<long long>(boundMs));
        std::fflush(stdout);
        worker->terminate();
    }
    return 0;
}

}  // namespace vorn
