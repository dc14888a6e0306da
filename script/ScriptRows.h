#pragma once
// What the script engine's editing, choices and row operations share: the refusals they answer
// with and the reading of core and package ranges.

#include <cstdint>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::script {

inline constexpr const char* kAllCores = "All Cores";
inline constexpr const char* kAlreadyRunning = "Trying to run a workload which is already running.";
inline constexpr const char* kNotSupported = "Specified component is not supported.";
inline constexpr const char* kStartAfterEnd = "Start core is greater than end core.";
inline constexpr const char* kInvalidRowIndex = "Invalid row index.";
inline constexpr const char* kInvalidControlValue = "Invalid control value.";

// A name that the choices do not hold, or an empty list of choices. field: the row's field whose
// menu does not offer it, when one is at fault.
struct ChoiceMissing : std::runtime_error {
    explicit ChoiceMissing(const char* field = nullptr) : std::runtime_error(kNotSupported), field(field) {}
    const char* field;
};
// A request or file whose fields are missing or of the wrong type.
struct WrongFormat : std::runtime_error {
    WrongFormat() : std::runtime_error("wrong format") {}
};
// A refusal whose text is the reply's message. field: the row's field whose choices it concerns,
// when one does.
struct ReplyError : std::runtime_error {
    explicit ReplyError(const std::string& message, const char* field = nullptr)
        : std::runtime_error(message), field(field) {}
    const char* field;
};

// Why a row cannot be held, as what follows its place ("Row 2", "The row"): it is no object, one of
// its six fields is no text, its "Command" is missing or names no row command, or a field its
// command needs is missing or empty (for example "lacks \"Arg1\", which \"Delay\" needs").
// Members other than the six are not read. Nothing for a row that can be held; whether its
// choices are offered is for the menus to say.
std::optional<std::string> rowRefusal(const nlohmann::json& row);

// A text of a row as a message shows it: in quotes, control characters by their code, a long one
// cut to its first bytes and its length ("\"Cores 1…\" (a text of 52428800 bytes)").
std::string shownText(const std::string& text);

// What a failure is called where the library's own text would otherwise be shown.
struct FailureWords {
    // An error of the JSON library, given what it found in the system's words: "it is not JSON (at
    // byte 12)" for a text that is not JSON, else "it lacks a member or holds one of another type".
    std::function<std::string(const std::string& found)> unreadable;
    std::string noMemory;  // memory ran out
};

// Why something failed, in the system's words: a library's own text is no reason to show. An error
// of the JSON library, also one nested in the error caught (a file reader passes its text on with
// the library's error nested), and memory that ran out are told by `words`; any other error by its
// own text.
std::string reasonOf(const std::exception& e, const FailureWords& words);

// The row's field as text; a field the row leaves out reads as the empty text.
const std::string& rowText(const nlohmann::json& row, const char* field);

// The highest core or package number a range may name.
inline constexpr std::int64_t kMaxRangeNumber = 65535;

// The whole decimal number that follows the text's first blank (the whole text when it has none
// and wholeWithoutBlank), 0 to kMaxRangeNumber, with nothing before or after it; WrongFormat for
// any other text.
std::int64_t rangeNumber(const std::string& text, bool wholeWithoutBlank);

// The choices of a workload row's first and last core or package: "All Cores", then the cores
// ("Cores n") or, for "DG" and "GFX", the devices of the catalogue row. loaded: the numbers, in
// ascending order, of the cores a row's start loads; of the catalogue row's cores only those are
// offered. Empty: every core of the catalogue row.
nlohmann::json rangeChoices(const std::string& component, const std::string& test,
                            const nlohmann::json& rowData, const std::vector<std::int64_t>& loaded = {});

// What a menu of rangeChoices offers, as a message tells it: "\"All Cores\" and \"Cores 0\" to
// \"Cores 95\"", a run of consecutive numbers as its ends, "\"All Cores\" alone" for a menu of
// nothing else. Past eight runs, the rest are counted ("... and 3 more") rather than named.
std::string offeredRanges(const nlohmann::json& ranges);
// The first core or package of the range, set into "Arg2" once "Arg3" names one.
nlohmann::json firstOfRange(const std::string& component, const std::string& test,
                            const nlohmann::json& rowData, const nlohmann::json& ranges);

// A level written as a text: a whole decimal number ("64"), nothing before or after it, within the
// 32-bit range the workload controller takes; nothing for any other text.
std::optional<std::int64_t> levelNumber(const std::string& text);

// The passes of a "Start Loop" row: its "Arg1" text, a whole decimal number with nothing before or
// after it (no blanks); nothing for any other text and for a count beyond 2147483647 either way. A
// count below 1 runs no pass.
std::optional<std::int32_t> loopCount(const std::string& text);

// The entry a workload row sends the workload controller: a "Start Workload" row's with its level,
// a "Stop Workload" row's without (a stop's "Arg4" is neither used nor checked). Throws
// std::runtime_error with the reason (ChoiceMissing for names the choices do not hold,
// ReplyError naming "Arg4" for a start's level that is no whole number).
nlohmann::json workloadEntry(const nlohmann::json& row, const nlohmann::json& workloadChoices,
                             std::int32_t componentSlot);

// The control request of a "Set Control" row, its value checked against the control's view.
// Throws ReplyError("Invalid control value.") for a value the control does not offer, ChoiceMissing
// for names the choices do not hold.
nlohmann::json controlRequest(const nlohmann::json& row, const nlohmann::json& controlChoices);

}  // namespace vorn::script
