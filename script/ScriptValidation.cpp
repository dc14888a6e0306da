#include "script/ScriptValidation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/CommMsg.h"
#include "app/QuotedText.h"
#include "script/ScriptRows.h"
#include "workloads/WorkloadOffer.h"

namespace vorn {
namespace {

using nlohmann::json;

using namespace script;

constexpr const char* kIncorrect = "Incorrect script file. Please check the script file.";

// The row commands of the editor. "None" passes: a row without an operation fails, with its
// reason, when the run reaches it.
enum class Row : std::uint8_t {
    Other,
    StartWorkload,
    StopWorkload,
    SetControl,
    ResetControl,
    Delay,
    StartLoop,
    StopLoop,
    StartLog,
    StopLog
};

Row rowCommand(const std::string& command) {
    static const std::unordered_map<std::string_view, Row> names = {{"Start Workload", Row::StartWorkload},
                                                                    {"Stop Workload", Row::StopWorkload},
                                                                    {"Set Control", Row::SetControl},
                                                                    {"Reset Control", Row::ResetControl},
                                                                    {"Delay", Row::Delay},
                                                                    {"Start Loop", Row::StartLoop},
                                                                    {"Stop Loop", Row::StopLoop},
                                                                    {"Start Log", Row::StartLog},
                                                                    {"Stop Log", Row::StopLog}};
    const auto it = names.find(command);
    return it != names.end() ? it->second : Row::Other;
}

// The compact text of the row with "Command" set to command and the members in `cleared` set to
// the empty text (added where missing), members in name order: the key by which starts and stops
// pair up. Written member by member, without a copy of the row.
std::string rowKey(const json& row, std::string_view command,
                   std::initializer_list<std::string_view> cleared) {
    std::vector<std::pair<std::string_view, std::string_view>> changed;
    changed.emplace_back("Command", command);
    for (const auto name : cleared) changed.emplace_back(name, "");
    std::sort(changed.begin(), changed.end());
    std::string key = "{";
    auto member = [&](std::string_view name) {
        if (key.size() > 1) key += ',';
        appendJsonString(key, name);
        key += ':';
    };
    auto next = changed.begin();
    for (const auto& [name, value] : row.items()) {
        for (; next != changed.end() && next->first < name; ++next) {
            member(next->first);
            appendJsonString(key, next->second);
        }
        member(name);
        if (next != changed.end() && next->first == name) {
            appendJsonString(key, next->second);
            ++next;
        } else {
            appendCompactText(key, value);
        }
    }
    for (; next != changed.end(); ++next) {
        member(next->first);
        appendJsonString(key, next->second);
    }
    key += '}';
    return key;
}

// The key of a workload start or stop. Rows of the six text fields alone (what a script file or the
// editor gives) pair up exactly when their component, test and range agree, so their key is made of
// those four texts; any other row is keyed by its whole text. The two forms never meet: the first
// begins with a byte that no JSON text begins with.
std::string workloadKey(const json& row) {
    static constexpr std::array<const char*, 4> kept = {"Component", "Arg1", "Arg2", "Arg3"};
    // A row may leave out the level, which the key ignores anyway.
    bool plain = row.is_object() && row.contains("Command") && row.size() == (row.contains("Arg4") ? 6u : 5u);
    for (const char* name : kept) {
        if (!plain) break;
        const auto it = row.find(name);
        plain = it != row.end() && it->is_string();
    }
    if (!plain) return rowKey(row, "Stop Workload", {"Arg4"});
    std::string key(1, '\x01');
    for (const char* name : kept) {
        key += row.find(name)->get_ref<const std::string&>();
        key += '\0';
    }
    return key;
}

std::string logStopKey(const json& row) {
    return rowKey(row, "Stop Log", {"Component", "Arg1", "Arg2", "Arg3", "Arg4"});
}

const std::string& logStartKey() {
    static const std::string key =
        R"({"Arg1":"","Arg2":"","Arg3":"","Arg4":"","Command":"Stop Log","Component":""})";
    return key;
}

const std::string& commandOf(const json& row) {
    return row.at("Command").get_ref<const std::string&>();
}

std::string unbalancedMessage(bool logs, bool loops, bool workloads, const char* end) {
    std::string message = "Illegal ";
    if (logs) message += "start log, ";
    if (loops) message += "start loop, ";
    if (workloads) message += "start workload ";
    message += "found without its respective";
    message += " stop ";
    message += end;
    return message;
}

// The check of a loop body walks from the row after its "Start Loop" to the first "Stop Loop",
// its counts starting afresh after every nested "Start Loop" (a nested loop's check stands for the
// rest of the enclosing body). What fails there without the open set is the same for every walk,
// so it is found once for the whole script; what depends on the open set is one lookup per open
// workload. A script of deeply nested loops is thus checked in one pass, not once per loop.
class LoopBodies {
  public:
    LoopBodies(const std::vector<Row>& commands, const std::vector<std::string>& keys)
        : nextStop_(commands.size() + 1, commands.size()),
          nextFailure_(commands.size() + 1, commands.size()),
          failures_(commands.size()) {
        std::int32_t workloads = 0, logs = 0;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const Row command = commands[i];
            if (command == Row::StartLoop) {
                workloads = logs = 0;
            } else if (command == Row::StopLoop) {
                if (workloads != 0 || logs != 0)
                    failures_[i] =
                        unbalancedMessage(logs > 0, false, workloads > 0, "added inside the loop.");
                workloads = logs = 0;
            } else if (command == Row::StartWorkload) {
                ++workloads;
                starts_[keys[i]].push_back(i);
            } else if (command == Row::StopWorkload) {
                if (workloads < 1) {
                    failures_[i] = "Illegal stop workload found before start workload.";
                } else {
                    --workloads;
                }
            } else if (command == Row::StartLog) {
                ++logs;
            } else if (command == Row::StopLog) {
                if (logs < 1) {
                    failures_[i] = "Illegal stop log found before start log.";
                } else {
                    --logs;
                }
            }
        }
        for (std::size_t i = commands.size(); i-- > 0;) {
            nextStop_[i] = commands[i] == Row::StopLoop ? i : nextStop_[i + 1];
            nextFailure_[i] = !failures_[i].empty() ? i : nextFailure_[i + 1];
        }
    }

    // The check of the body of the loop whose "Start Loop" row is `loop`, with the open set.
    bool check(std::size_t loop, const std::set<std::string>& open, std::string& message) const {
        const std::size_t end = nextStop_[loop + 1];
        std::size_t first = std::min(nextFailure_[loop + 1], end + 1);
        const std::string* reason = first <= end ? &failures_[first] : nullptr;
        for (const std::string& key : open) {
            const auto starts = starts_.find(key);
            if (starts == starts_.end()) continue;
            const auto at = std::upper_bound(starts->second.begin(), starts->second.end(), loop);
            if (at != starts->second.end() && *at < end && *at < first) {
                first = *at;
                reason = &kAlreadyRunningText;
            }
        }
        if (reason == nullptr) return true;
        message = *reason;
        return false;
    }

  private:
    static inline const std::string kAlreadyRunningText = kAlreadyRunning;
    std::vector<std::size_t> nextStop_;     // the first "Stop Loop" at or after each row
    std::vector<std::size_t> nextFailure_;  // the first failure at or after each row
    std::vector<std::string> failures_;     // per row: what fails there in every walk
    std::unordered_map<std::string, std::vector<std::size_t>> starts_;  // workload key → its start rows
};

// Why a "Start Workload" row asks for what the workload catalogue does not offer, as a start of
// the workload commands would be refused: a level (for "MEM" the buffer size in MiB) or discrete
// graphics cards outside the offer. A memory buffer far beyond the offered sizes, on every selected
// processor, could take the host's memory. Nothing when the row asks for what is offered, or when
// its start cannot be formed (the run refuses that one).
std::optional<std::string> notOffered(const json& row, const json& workloadChoices, const json& catalogue) {
    const auto text = [&](const char* field) -> const std::string* {
        const auto it = row.find(field);
        return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* component = text("Component");
    const std::string* level = text("Arg4");
    // Without a catalogue (no "GetScriptData" yet) there is nothing to ask; the run refuses the row.
    if (component == nullptr || level == nullptr || catalogue.is_null()) return std::nullopt;
    const std::string* test = text("Arg1");
    json entry;
    try {
        json levelFree = row;
        levelFree["Arg4"] = "";
        entry = workloadEntry(levelFree, workloadChoices, 0).at(0);
    } catch (const ChoiceMissing&) {
        // A kind or test the choices lack: the offer says whether the machine has the kind at all.
        entry = {{"workload", *component}, {"core-test", test != nullptr ? *test : ""}};
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A level that is no whole number is asked as it was written, and offered by no catalogue.
    if (!level->empty()) {
        const auto value = levelNumber(*level);
        entry["pwr-level"] = value ? json(*value) : json(*level);
    }
    const std::string reason = workloadOfferRefusal(catalogue, entry);
    if (reason.empty()) return std::nullopt;
    return "Start Workload " + *component + reason + ".";
}

// Why a "Start Loop" row's count cannot be run: it is no text, or no whole number that a count of
// passes can hold.
std::optional<std::string> loopCountRefusal(const json& row) {
    const auto count = row.find("Arg1");
    const bool isText = count != row.end() && count->is_string();
    if (isText && loopCount(count->get_ref<const std::string&>())) return std::nullopt;
    const std::string given = count == row.end() ? "nothing" : shownValue(*count);
    return "Loop count invalid: " + given +
           (isText ? " is not a whole number of passes up to 2147483647." : " is not a text.");
}

}  // namespace

const std::vector<ScriptDelay>& scriptDelays() {
    static const std::vector<ScriptDelay> delays = {
        {"1-Sec", 1},     {"2-Sec", 2},      {"5-Sec", 5},     {"1-Min", 60},     {"5-Mins", 300},
        {"10-Mins", 600}, {"60-Mins", 3600}, {"5-Hrs", 18000}, {"12-Hrs", 43200}, {"24-Hrs", 86400}};
    return delays;
}

std::optional<std::int32_t> delaySeconds(std::string_view name) {
    static const std::unordered_map<std::string_view, std::int32_t> seconds = [] {
        std::unordered_map<std::string_view, std::int32_t> table;
        for (const auto& delay : scriptDelays()) table.emplace(delay.name, delay.seconds);
        return table;
    }();
    const auto it = seconds.find(name);
    if (it == seconds.end()) return std::nullopt;
    return it->second;
}

bool sanitizeScripts(const std::vector<json>& rows, const json& workloadChoices,
                     const json& workloadCatalogue, std::string& message) {
    // One walk reads every command, checks it and its delay, counts starts and stops, and forms the
    // workload keys; the first failure of the counts is reported only when every command passed.
    std::vector<Row> commands;
    commands.reserve(rows.size());
    std::vector<std::string> keys(rows.size());
    const char* countFailure = nullptr;
    std::int32_t workloads = 0, loops = 0, logs = 0;
    bool anyLoop = false;
    auto stop = [&](std::int32_t& counter, const char* failure) {
        if (counter < 1) {
            if (countFailure == nullptr) countFailure = failure;
        } else if (countFailure == nullptr) {
            --counter;
        }
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json& row = rows[i];
        // What a row lacks or holds of the wrong type is named before any field of it is read.
        if (auto refusal = rowRefusal(row)) {
            message = "Row " + std::to_string(i) + " " + *refusal + ".";
            return false;
        }
        const Row command = rowCommand(commandOf(row));
        commands.push_back(command);
        if (command == Row::Delay && !delaySeconds(row.at("Arg1").get_ref<const std::string&>())) {
            message = "Delay value invalid.";
            return false;
        }
        // A count the run cannot read would end the run after it began, past its checks.
        if (command == Row::StartLoop) {
            if (auto refusal = loopCountRefusal(row)) {
                message = std::move(*refusal);
                return false;
            }
        }
        if (command == Row::StartWorkload) {
            if (countFailure == nullptr) ++workloads;
            keys[i] = workloadKey(row);
        } else if (command == Row::StopWorkload) {
            stop(workloads, "Illegal stop workload found before start workload.");
            keys[i] = workloadKey(row);
        } else if (command == Row::StartLoop) {
            if (countFailure == nullptr) ++loops;
            anyLoop = true;
        } else if (command == Row::StopLoop) {
            stop(loops, "Illegal stop loop found before start loop.");
        } else if (command == Row::StartLog) {
            if (countFailure == nullptr) ++logs;
        } else if (command == Row::StopLog) {
            stop(logs, "Illegal stop log found before start log.");
        }
    }
    if (countFailure != nullptr) {
        message = countFailure;
        return false;
    }
    if (workloads != 0 || loops != 0 || logs != 0) {
        message = unbalancedMessage(logs > 0, loops > 0, workloads > 0, "added.");
        return false;
    }

    bool thermalHasCoreCount = false;
    if (const auto cpu = workloadChoices.find("CPU"); cpu != workloadChoices.end() && cpu->is_object()) {
        if (const auto thermal = cpu->find("Thermal Workload");
            thermal != cpu->end() && thermal->is_object()) {
            const auto rowData = thermal->find("RowData");
            thermalHasCoreCount =
                rowData != thermal->end() && rowData->is_object() && rowData->contains("CoreCount");
        }
    }

    message.clear();
    std::optional<LoopBodies> bodies;
    if (anyLoop) bodies.emplace(commands, keys);
    std::set<std::string> open;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json& row = rows[i];
        const Row command = commands[i];
        if (command == Row::StartWorkload) {
            const std::string& test = row.at("Arg1").get_ref<const std::string&>();
            const bool levelFree =
                test == "Thermal Workload" || test == "TurboTest Big Core" || test == "TurboTest Small Core";
            if (rowText(row, "Arg4").empty() && !levelFree) {
                message = kIncorrect;
                return false;
            }
            const json& first = row.at("Arg2");
            const json& last = row.at("Arg3");
            if (test == "Thermal Workload" &&
                ((!thermalHasCoreCount && first != kAllCores) || last != kAllCores)) {
                message = kIncorrect;
                return false;
            }
            if ((first == kAllCores || last == kAllCores) && first != last) {
                message = kIncorrect;
                return false;
            }
            if (auto refusal = notOffered(row, workloadChoices, workloadCatalogue)) {
                message = std::move(*refusal);
                return false;
            }
            if (!open.insert(keys[i]).second) {
                message = kAlreadyRunning;
                return false;
            }
        } else if (command == Row::StopWorkload) {
            if (open.erase(keys[i]) == 0) {
                message = "Invalid stop workload command.";
                return false;
            }
        } else if (command == Row::StartLog) {
            if (!open.insert(logStartKey()).second) {
                message = "An instance of Log is already running.";
                return false;
            }
        } else if (command == Row::StopLog) {
            open.erase(logStopKey(row));
        } else if (command == Row::StartLoop) {
            if (!bodies->check(i, open, message)) return false;
        }
    }
    return open.empty();
}

}  // namespace vorn
