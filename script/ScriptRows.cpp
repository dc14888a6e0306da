/*
 * Checks the form of script rows, reads the numbers in their texts, lists the cores or cards a row
 * may name, and builds the requests a workload or control row sends. rowRefusal comes first: the
 * later functions read fields through rowText, which throws on a value that is not a string. The
 * choices documents supply the rest, so a row becomes a request only when its component, test or
 * control is found in them. Refusals leave as exceptions, and reasonOf turns a caught one into
 * text for the user. Nothing is kept between calls except constants.
 */
#include "script/ScriptRows.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/QuotedText.h"
#include "sdk/numbers/Numbers.h"

namespace vorn::script {

using nlohmann::json;

namespace {

const std::string& text(const json& row, const char* field) {
    return rowText(row, field);
}

// The text before the first blank, "Cores" for "Cores 12"; a text without a blank comes back
// whole, since substr takes npos as "to the end".
std::string word(const std::string& text) {
    return text.substr(0, text.find(' '));
}

// One step down a choices document. The exception carries the row field whose value was not found,
// so the caller can tell which choice failed. The result refers into the document, which must
// outlive it.
const json& entryOf(const json& document, const std::string& name, const char* field) {
    const auto it = document.find(name);
    if (it == document.end() || !it->is_object()) throw ChoiceMissing(field);
    return *it;
}

// The consecutive numbers from first to last; a range that ends below its start is refused.
json numbers(std::int64_t first, std::int64_t last) {
    // Without this check a reversed range would pass as an empty list. Both ends count: 2 to 4
    // gives [2, 3, 4].
    if (last < first) throw std::runtime_error(kStartAfterEnd);
    json list = json::array();
    for (std::int64_t n = first; n <= last; ++n) list.push_back(n);
    return list;
}

// The fields each row command needs filled, in the order the menus ask for them. "Start Workload"
// needs its level too, unless its test runs without one.
struct NeededFields {
    const char* command;
    std::vector<const char*> fields;
};
constexpr const char* kRowCommands[] = {"None",          "Start Workload", "Stop Workload", "Set Control",
                                        "Reset Control", "Delay",          "Start Loop",    "Stop Loop",
                                        "Start Log",     "Stop Log"};

// Null means that nothing beyond the command is needed, as for "Stop Loop" or "None". An unknown
// command gives null too, so rowRefusal checks the name against kRowCommands before it asks. The
// table is static because the pointer handed out refers into it.
const std::vector<const char*>* neededFields(const std::string& command) {
    static const NeededFields table[] = {
        {"Start Workload", {"Component", "Arg1", "Arg2", "Arg3", "Arg4"}},
        {"Stop Workload", {"Component", "Arg1", "Arg2", "Arg3"}},
        {"Set Control", {"Component", "Arg1", "Arg2", "Arg3"}},
        {"Reset Control", {"Component", "Arg1", "Arg2"}},
        {"Delay", {"Arg1"}},
        {"Start Loop", {"Arg1"}},
    };
    for (const auto& entry : table) {
        if (command == entry.command) return &entry.fields;
    }
    return nullptr;
}

// These tests may leave "Arg4" empty in a start row. The names are compared whole, so a test
// spelled differently in the catalogue would be refused for its missing level.
bool levelFree(const std::string& test) {
    return test == "Thermal Workload" || test == "TurboTest Big Core" || test == "TurboTest Small Core";
}

}  // namespace

std::string shownText(const std::string& text) {
    // A field may be as long as the file that holds it, and hold control characters: the message
    // stays short, and `-s=` writes no ESC of a file to the terminal.
    return quotedText(text, kShownTextBytes);
}

// An absent field reads as empty text, so callers treat the two alike. A field that is present
// must hold a string, or get_ref throws. The reference points into the row or to the static empty
// text, so it must not outlive the row.
const std::string& rowText(const json& row, const char* field) {
    static const std::string empty;
    const auto it = row.find(field);
    return it == row.end() ? empty : it->get_ref<const std::string&>();
}

// The result is the end of a sentence, for the caller to put the row's name before, or nothing
// when the row is well formed. Types are checked first because the later steps read the fields as
// strings. Whether a value is among the offered choices is not looked at here.
std::optional<std::string> rowRefusal(const json& row) {
    if (!row.is_object()) return "is not an object of texts";
    for (const char* field : {"Command", "Component", "Arg1", "Arg2", "Arg3", "Arg4"}) {
        const auto it = row.find(field);
        if (it != row.end() && !it->is_string())
            return "has a field \"" + std::string(field) + "\" that is not a text";
    }
    const auto command = row.find("Command");
    if (command == row.end()) return std::string("lacks \"Command\"");
    const std::string& name = command->get_ref<const std::string&>();
    if (std::find_if(std::begin(kRowCommands), std::end(kRowCommands),
                     [&](const char* known) { return name == known; }) == std::end(kRowCommands))
        return "names no row command (" + shownText(name) + ")";
    if (const auto* fields = neededFields(name)) {
        // The first gap in menu order is the one reported. "Arg1" comes before "Arg4" in the list,
        // so the test name that levelFree looks at is known to be filled by then.
        for (const char* field : *fields) {
            if (!rowText(row, field).empty()) continue;
            if (std::string_view(field) == "Arg4" && levelFree(rowText(row, "Arg1"))) continue;
            return "lacks \"" + std::string(field) + "\", which \"" + name + "\" needs";
        }
    }
    return std::nullopt;
}

namespace {

// What the library or the memory says of the error or of an error nested in it, in `words`;
// nothing when the error and all nested in it are in the system's own words.
std::optional<std::string> libraryReason(const std::exception& e, const FailureWords& words) {
    // parse_error derives from json::exception, so it has to be tried before the general case or
    // its byte position would be lost.
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e))
        return words.unreadable("it is not JSON (at byte " + std::to_string(parse->byte) + ")");
    if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr)
        return words.unreadable("it lacks a member or holds one of another type");
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return words.noMemory;
    // rethrow_if_nested does nothing for an exception without a nested one, and the function then
    // ends with no reason. Otherwise the search goes on inwards, so a parse error wrapped in a
    // runtime_error is still found.
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        return libraryReason(inner, words);
    } catch (...) {
        // Nothing that says more than the error caught.
    }
    return std::nullopt;
}

}  // namespace

// A library or memory error found at any depth replaces the outer message; otherwise the outer
// message is used as it stands.
std::string reasonOf(const std::exception& e, const FailureWords& words) {
    if (auto reason = libraryReason(e, words)) return std::move(*reason);
    return e.what();
}

std::optional<std::int64_t> levelNumber(const std::string& text) {
    return numbers::whole(text, std::numeric_limits<std::int32_t>::min(),
                          std::numeric_limits<std::int32_t>::max());
}

std::optional<std::int32_t> loopCount(const std::string& text) {
    const auto count = numbers::whole(text, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max());
    if (!count) return std::nullopt;
    // The bounds given above are those of int32_t, so the cast loses nothing.
    return static_cast<std::int32_t>(*count);
}

// Reads the number after the first blank: "Cores 12" gives 12. A bare "12" is taken only with
// wholeWithoutBlank, and is otherwise a WrongFormat, as is an empty text.
std::int64_t rangeNumber(const std::string& text, bool wholeWithoutBlank) {
    std::size_t at = text.find(' ');
    if (at == std::string::npos) {
        if (!wholeWithoutBlank) throw WrongFormat();
        at = 0;
    } else {
        ++at;
    }
    // Read whole: "Cores 2x" names no core, and a range is spelled out one number at a time, so
    // a number past any machine's processors would only make a list of nothing.
    const auto value = numbers::whole(std::string_view(text).substr(at), 0, kMaxRangeNumber);
    if (!value) throw WrongFormat();
    return *value;
}

// The list starts with "All Cores". With CoreStart "Cores 0", CoreEnd "Cores 3" and loaded {0, 2,
// 8}, it goes on with "Cores 0" and "Cores 2": 8 lies outside the catalogue's range. An empty
// loaded means no restriction, so all four cores would follow. A row that has neither "CoreCount"
// nor a card component offers "All Cores" alone.
json rangeChoices(const std::string& component, const std::string& test, const json& rowData,
                  const std::vector<std::int64_t>& loaded) {
    json list = json::array({kAllCores});
    if (rowData.contains("CoreCount")) {
        if (test == "AVX1") return list;
        const auto first = rangeNumber(text(rowData, "CoreStart"), false);
        const auto last = rangeNumber(text(rowData, "CoreEnd"), false);
        if (loaded.empty()) {
            for (auto n = first; n <= last; ++n) list.push_back("Cores " + std::to_string(n));
        } else {
            for (const auto n : loaded) {
                if (n >= first && n <= last) list.push_back("Cores " + std::to_string(n));
            }
        }
    } else if (component == "DG" || component == "GFX") {
        const std::string& start = text(rowData, "PackageStart");
        const auto first = rangeNumber(start, false);
        const auto last = rangeNumber(text(rowData, "PackageEnd"), false);
        // The word of PackageStart names all the cards: "Card 0" and "Card 2" would give "Card 0",
        // "Card 1" and "Card 2". Unlike numbers(), a reversed range here adds nothing and does not
        // throw.
        for (auto n = first; n <= last; ++n) list.push_back(word(start) + " " + std::to_string(n));
    }
    return list;
}

// Folds consecutive entries into spans for a message. "All Cores", "Cores 0", "Cores 1", "Cores 2"
// and "Cores 5" become "All Cores", "Cores 0" to "Cores 2" and "Cores 5". Entries without a number
// come first, wherever they stood in the list.
std::string offeredRanges(const json& ranges) {
    struct Run {
        std::string word;
        std::int64_t first;
        std::int64_t last;
    };
    std::vector<std::string> named;
    std::vector<Run> runs;
    for (const json& entry : ranges) {
        const std::string& name = entry.get_ref<const std::string&>();
        const auto blank = name.rfind(' ');
        std::int64_t number = -1;
        if (blank != std::string::npos && name != kAllCores)
            number =
                numbers::whole(std::string_view(name).substr(blank + 1), 0, kMaxRangeNumber).value_or(-1);
        if (number < 0) {
            named.push_back("\"" + name + "\"");
            continue;
        }
        std::string prefix = name.substr(0, blank);
        // A span grows only by the next number under the same word, so the input's order matters:
        // 3 followed by 2 makes two spans.
        if (!runs.empty() && runs.back().word == prefix && runs.back().last + 1 == number) {
            runs.back().last = number;
        } else {
            runs.push_back({std::move(prefix), number, number});
        }
    }
    const auto shown = [](const std::string& word, std::int64_t n) {
        return "\"" + word + " " + std::to_string(n) + "\"";
    };
    // Scattered processors could make a span each, so the message stops at eight: with twelve
    // spans it ends in "4 more".
    constexpr std::size_t kNamedRuns = 8;
    for (std::size_t at = 0; at < runs.size() && at < kNamedRuns; ++at) {
        const Run& run = runs[at];
        named.push_back(run.first == run.last
                            ? shown(run.word, run.first)
                            : shown(run.word, run.first) + " to " + shown(run.word, run.last));
    }
    if (runs.size() > kNamedRuns) named.push_back(std::to_string(runs.size() - kNamedRuns) + " more");
    if (named.empty()) return "nothing";
    if (named.size() == 1) return named[0] + " alone";
    std::string text;
    for (std::size_t at = 0; at + 1 < named.size(); ++at) text += (at == 0 ? "" : ", ") + named[at];
    return text + " and " + named.back();
}

// The choice that fills an empty range field. For cores, ranges[0] is "All Cores", so ranges[1] is
// the first numbered one; a list of one entry gives that entry.
json firstOfRange(const std::string& component, const std::string& test, const json& rowData,
                  const json& ranges) {
    if (rowData.contains("CoreCount")) {
        if (test == "AVX1") return kAllCores;
        return ranges.size() >= 2 ? ranges[1] : ranges.at(0);
    }
    if (component == "DG" || component == "GFX") {
        json devices = json::array();
        for (const json& entry : ranges) {
            if (entry != kAllCores) devices.push_back(entry);
        }
        // "All Cores" was left out above, so a card component without cards has no default to
        // give.
        if (devices.empty()) throw ChoiceMissing("Arg3");
        return devices.size() >= 2 ? devices[1] : devices[0];
    }
    return kAllCores;
}

json workloadEntry(const json& row, const json& workloadChoices, std::int32_t componentSlot) {
    const std::string& component = text(row, "Component");
    const std::string& test = text(row, "Arg1");
    const std::string& first = text(row, "Arg2");
    const std::string& last = text(row, "Arg3");
    // A stop row sends no power level, even when its "Arg4" holds text.
    const bool stop = text(row, "Command") == "Stop Workload";
    const std::string& level = text(row, "Arg4");
    const json& componentDoc = entryOf(workloadChoices, component, "Component");
    const json& rowData = entryOf(componentDoc, test, "Arg1").at("RowData");

    // Spells out "Arg2" to "Arg3" number by number. "All Cores" must stand in both, and then the
    // catalogue row's own bounds are used, those of its cores or of its packages. A bare number
    // such as "4" is accepted for cores but not for packages. numbers() refuses a reversed range.
    auto range = [&](bool packages) {
        if (first == kAllCores || last == kAllCores) {
            if (first != last)
                throw std::runtime_error(std::string("Both Arg2 and Arg3 must be ") + kAllCores);
            const bool cores = rowData.contains("CoreCount");
            return numbers(rangeNumber(text(rowData, cores ? "CoreStart" : "PackageStart"), false),
                           rangeNumber(text(rowData, cores ? "CoreEnd" : "PackageEnd"), false));
        }
        return numbers(rangeNumber(first, !packages), rangeNumber(last, !packages));
    };

    json entry = json::object();
    entry["workload"] = component;
    entry["core-test"] = test;
    if (!stop && !level.empty()) {
        const auto value = levelNumber(level);
        if (!value) throw ReplyError("Invalid power level.", "Arg4");
        entry["pwr-level"] = *value;
    }
    // The turbo check counts packages from 1: its [1] is the first package, which [0] names for
    // every other CPU test.
    entry["pkg-range"] = component == "DG" ? range(true) : json::array({test == "turbo-bin" ? 1 : 0});
    // For "DG" this repeats the card numbers of "pkg-range", whose stricter reading has already
    // refused a bare number.
    entry["core-range"] = range(false);
    entry["ScriptCall"] = 1;
    const json& tests = componentDoc.at("ComponentList");
    const auto position = std::find(tests.begin(), tests.end(), test) - tests.begin();
    // The slot and the test's place in its list are written together without a separator: slot 1,
    // place 3 and test "AVX1" give "13;AVX1".
    entry["workload-str"] = std::to_string(componentSlot) + std::to_string(position) + ";" + test;
    return json::array({std::move(entry)});
}

// Follows component, group and control down the choices, then turns the text of "Arg3" into the
// number the control expects. What that number means depends on the control's "Action": a place in
// a list for a drop-down, the value itself for a slider. A control with no "Action", or another
// one, is refused.
json controlRequest(const json& row, const json& controlChoices) {
    const std::string& value = text(row, "Arg3");
    const json& group =
        entryOf(entryOf(controlChoices, text(row, "Component"), "Component"), text(row, "Arg1"), "Arg1");
    const json& param = entryOf(group, text(row, "Arg2"), "Arg2").at("param");
    const json action = param.value("Action", json());
    float level = 0.0f;
    if (action == "DropDown") {
        // These two words are settled without looking at the control's list.
        if (value == "Enable" || value == "Disable") {
            level = value == "Enable" ? 0.0f : 1.0f;
        } else {
            // A choice is sent as its place in the list, as the page's own request sends it: a text
            // choice ("LTR Ignore", "5 Min") by its text, a number by its value.
            const auto number = numbers::real(value);
            const json choices = param.value("DropDownValue", json::array());
            std::ptrdiff_t found = -1;
            // Ends at the first match, so of equal choices the earlier place is sent. "5 Min" in a
            // list of "1 Min" and "5 Min" gives level 1.
            for (std::size_t i = 0; choices.is_array() && i < choices.size() && found < 0; ++i) {
                const json& choice = choices[i];
                if ((choice.is_string() && choice.get_ref<const std::string&>() == value) ||
                    (number && choice.is_number() && static_cast<double>(choice.get<float>()) == *number))
                    found = static_cast<std::ptrdiff_t>(i);
            }
            if (found < 0) throw ReplyError(kInvalidControlValue);
            level = static_cast<float>(found);
        }
    } else if (action == "Slider") {
        const auto number = numbers::real(value);
        const double min = param.at("Min").get<double>(), max = param.at("Max").get<double>();
        const double step = param.contains("Stepsize") ? param.at("Stepsize").get<double>() : 0.0;
        // A missing step was read as 0 and is refused here, which also keeps the division below
        // from dividing by zero.
        if (!number || *number < min || *number > max || !(step > 0.0))
            throw ReplyError(kInvalidControlValue);
        const double steps = (*number - min) / step;
        // The value must lie on a step counted from the minimum: with minimum 10 and step 5, 20 is
        // two steps and passes, while 22 is 2.4 steps and is refused. The tolerance is there
        // because decimal steps such as 0.1 have no exact binary form, and it grows with the step
        // count as the rounding error does.
        if (std::fabs(steps - std::round(steps)) > 1e-6 * std::max(1.0, steps))
            throw ReplyError(kInvalidControlValue);
        level = static_cast<float>(*number);
    } else {
        throw ReplyError(kInvalidControlValue);
    }
    // Two different "commandInfo" members are used: the control's own goes into "test", and its
    // group's into "control" below.
    json element = {{"level", level}, {"test", param.at("commandInfo")}};
    // A card's control names its card, as the page's own request does.
    if (const auto device = param.find("deviceId"); device != param.end()) element["deviceId"] = *device;
    json entry = {{"ScriptCall", 1},
                  {"control", group.at("commandInfo")},
                  {"set_level", json::array({std::move(element)})}};
    return json::array({std::move(entry)});
}

}  // namespace vorn::script
