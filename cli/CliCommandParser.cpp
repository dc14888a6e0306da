/*
 * Turns command-line arguments into a list of JSON requests in requests_ and into settings stored
 * back through the environment. On a client validateArgs has to run first: it fills options_, and
 * parseInputString then builds the list from that map in buildClientList. On a server validateArgs
 * accepts at once, and parseInputString walks the arguments itself (parseCpuWorkload, parseScript)
 * before convertInputStringToMsg builds the requests from options_, workloads_, monitors_ and the
 * number lists. A client run stops at the first mistake with a printed message, while the server
 * walk goes on and collects notices_ together with the flags that say how much was refused.
 */
#include "cli/CliCommandParser.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "app/PlatformContext.h"
#include "app/QuotedText.h"
#include "app/SettingsValues.h"
#include "app/WorkspaceFile.h"
#include "app/constants/CliOptionValueLists.h"
#include "hardware/Topology.h"
#include "sdk/numbers/Numbers.h"

namespace vorn {

using nlohmann::json;

// The position in this table is the number "-cm" takes: "-cm 1-3" means Core Frequency, Uncore
// Frequency and Utilization. kCpuMonitorShortNames is matched to it by position, and the "feature
// indices 0 to 13" text in noteRefusal repeats its length, so the three change together.
const std::array<std::string_view, kMonitorFeatureCount> kCpuMonitorFeatures = {"All",
                                                                                "Core Frequency",
                                                                                "Uncore Frequency",
                                                                                "Utilization",
                                                                                "IPC",
                                                                                "C0",
                                                                                "C1",
                                                                                "C6",
                                                                                "PC2",
                                                                                "PC6",
                                                                                "Temperature",
                                                                                "DTS",
                                                                                "Voltage",
                                                                                "Power"};
// The memory counterpart, indexed the same way by buildMonitor when the component is "mem": index
// 3 is "Read". Reordering entries changes what a typed number means.
const std::array<std::string_view, kMonitorFeatureCount> kMemMonitorFeatures = {"All",
                                                                                "Temperature",
                                                                                "Power",
                                                                                "Read",
                                                                                "Write",
                                                                                "DDR-T Read",
                                                                                "DDR-T Write",
                                                                                "N-Cntlr Temperature",
                                                                                "N-Media Temperature",
                                                                                "N-LUMDIMM Power",
                                                                                "N-12V Power",
                                                                                "N-1.2V Power",
                                                                                "T-Log",
                                                                                "!"};

// Runs parallel to kCpuMonitorFeatures: entry i is the short form of feature i, with an empty text
// for "All".
const std::array<std::string_view, kMonitorFeatureCount> kCpuMonitorShortNames = {
    "", "FREQ", "UFREQ", "UTIL", "IPC", "C0", "C1", "C6", "PC2", "PC6", "TEMP", "DTS", "VOLT", "PWR"};

// Compares whole names, case included. An unknown name and "All" both give an empty view, so a
// caller can't tell them apart by the result. The view points into a static table and stays valid.
std::string_view cpuMonitorShortName(std::string_view feature) {
    for (std::size_t i = 0; i < kMonitorFeatureCount; ++i) {
        if (kCpuMonitorFeatures[i] == feature) return kCpuMonitorShortNames[i];
    }
    return {};
}

namespace {

// A whole signed 32-bit number as it stands, by the one reading of numbers; none for anything else
// (a blank, a fraction, an exponent, trailing letters), never the leading digits alone.
std::optional<std::int32_t> toInt32(std::string_view text) {
    // The bounds are handed to the reading itself, so 2147483648 gives no value instead of
    // wrapping to a negative number in the cast below.
    const auto value = numbers::whole(text, INT32_MIN, INT32_MAX);
    if (!value) return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

// A whole number of an unsigned option (0 up to the largest the one reading takes).
std::optional<std::uint64_t> toUInt64(std::string_view text) {
    // The lower bound of 0 turns negative numbers away before the cast, which would otherwise make
    // huge positive ones of them.
    const auto value = numbers::whole(text, 0);
    if (!value) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

// substr cuts the count to what is there, so a text shorter than the prefix compares unequal and
// nothing is read past its end.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Accepts "5" (front and back are the same element) and "2-5", with both ends inside low and high.
// "5-2" fails on the order, and text that parseRange can't read gives an empty list and fails
// first.
bool rangeWithin(std::string_view text, std::int32_t low, std::int32_t high) {
    const auto numbers = CliCommandParser::parseRange(text);
    if (numbers.empty()) return false;
    return numbers.front() >= low && numbers.back() <= high && numbers.front() <= numbers.back();
}

// The limits are 64 bits wide, but the value still has to fit 32 bits, as toInt32 reads it.
bool int32Within(std::string_view text, std::int64_t low, std::int64_t high) {
    const auto value = toInt32(text);
    return value && *value >= low && *value <= high;
}

// The file extension of the last path component ("\" and "/" separate), dot included, lower-cased.
std::string lowerExtension(std::string_view value) {
    // The name is cut off first so that a dot in a folder does not count: "v1.2/report" has no
    // extension, while "logs/A.CSV" gives ".csv".
    const auto slash = value.find_last_of("\\/");
    const std::string_view name = slash == std::string_view::npos ? value : value.substr(slash + 1);
    const auto dot = name.rfind('.');
    // A name that is nothing but an extension, such as ".csv", counts as having none, so
    // validateArgs refuses it for "-m" and "-a".
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string extension(name.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// The entry of the settings' log option list that a "-l" choice names: "a" the first, "r" the second,
// any other the third.
std::size_t logOptionPosition(std::string_view choice) {
    return choice == "a" ? 0 : choice == "r" ? 1 : 2;
}

// Both ends are included, and the result is empty when from is above to. The counter has 64 bits
// so that the loop still ends when to is INT32_MAX, where a 32-bit one would overflow.
std::vector<std::int32_t> sequence(std::int32_t from, std::int32_t to) {
    std::vector<std::int32_t> numbers;
    for (std::int64_t n = from; n <= to; ++n) numbers.push_back(static_cast<std::int32_t>(n));
    return numbers;
}

// The tests of "-ct" and "-mt", by their number.
constexpr std::array<const char*, 9> kCpuTests = {
    "", "Thermal Workload", "ntdp", "AVX1", "AVX2", "avx512", "pmax", "pmax-app", "turbo-bin"};
// Entry 0 is a filler so that the index equals the number typed: "-mt 3" is "Memory Rd/Wr". The
// limit of 3 in buildMemWorkLoad goes with this table, as the limit of 8 in buildCpuWorkLoad goes
// with kCpuTests.
constexpr std::array<const char*, 4> kMemTests = {"", "Memory Read", "Memory Write", "Memory Rd/Wr"};

// "1 Thermal Workload, 2 ntdp, ..." from a test table.
template <std::size_t N>
std::string numberedTests(const std::array<const char*, N>& tests) {
    std::string text;
    // Starts at 1 to pass over the filler entry, which has no name to show.
    for (std::size_t i = 1; i < N; ++i) text += (i > 1 ? ", " : "") + std::to_string(i) + " " + tests[i];
    return text;
}

// An option's value list for a refusal, lowest first: "60, 70, 80, 90 or 100".
std::string choicesText(std::string_view option) {
    const auto* list = findCliOptionValueList(option);
    if (list == nullptr) return {};
    std::vector<std::string_view> values(list->values.begin(), list->values.end());
    // Shorter texts come first and equal lengths are compared as text, which puts plain whole
    // numbers in numeric order: "90" before "100". Comparing text alone would put "100" before
    // "60".
    std::ranges::sort(values, [](std::string_view a, std::string_view b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The separator goes in front of a value: nothing before the first, " or " before the
        // last, a comma between. A single value counts as the first, so it stands alone without "
        // or ".
        text += (i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + std::string(values[i]);
    }
    return text;
}

// The client options that take a value after "=".
constexpr std::array<std::string_view, 8> kClientValueOptions = {"-p", "-d", "-t", "-w",
                                                                 "-s", "-m", "-a", "-l"};

// These three lists together name what parseCpuWorkload matches. "-s" is in none of them because
// parseScript reads it; serverOptionNames adds it by hand. A new option needs an entry here, a
// branch in parseCpuWorkload and, if its value can be wrong, a rule in noteRefusal.
constexpr std::array<std::string_view, 5> kWholeRangeOptions = {"-pkg", "-core", "-thread", "-cm", "-mm"};
// "-memcore" and "-mempkg" take ranges and are handled with "-pkg" and "-core"; the other seven
// take one unsigned 64-bit number.
constexpr std::array<std::string_view, 9> kContainedOptions = {
    "-memcore", "-mempkg", "-memthr", "-fpga", "-moncpu", "-monmem", "-moncore", "-monfpga", "-filter"};
constexpr auto kWholeOptions = std::to_array<std::string_view>(
    {"-ct",  "-mt",      "-ft", "-gt",  "-cp",      "-mp",        "-fp",  "-s0", "-s1", "-s2",
     "-avx", "-allcore", "-b",  "-u",   "-noclear", "-norestore", "-i",   "-t",  "-ts", "-l",
     "-scr", "-wf",      "-nd", "-naw", "-log",     "-logdir",    "-csv", "-p",  "-q",  "-y"});

}  // namespace

// The functions ask PlatformContext at the time of each call and hold no copy, so settings stored
// through setSettings are what a later getSettings starts from.
CliEnvironment CliEnvironment::process() {
    return CliEnvironment{
        [] { return PlatformContext::getInstance().getSettings(); },
        [](const AppSettings& settings) { PlatformContext::getInstance().setSettings(settings); },
        [] { return getUserFolders(); },
        [] {
            // Without a topology the count is 0, which lastCore turns into its floor of 255.
            Topology* topology = PlatformContext::getInstance().getTopology();
            return topology != nullptr ? topology->getLogicalProcessorCount() : 0;
        },
    };
}

// The views point at constants with static lifetime, so the list may outlive the parser.
// walkUnmatched uses it to tell a repeated option from a mistyped argument.
std::vector<std::string_view> serverOptionNames() {
    std::vector<std::string_view> names;
    for (const auto name : kWholeRangeOptions) names.push_back(name);
    for (const auto name : kContainedOptions) names.push_back(name);
    for (const auto name : kWholeOptions) names.push_back(name);
    names.push_back("-s");
    return names;
}

// Fills in what parseRange leaves as bare ends: {2, 5} becomes 2, 3, 4, 5, and {7} stays {7}. An
// option that was not given yields the default span from..to, while one given with no numbers
// yields an empty list, so the two cases must be kept apart by the caller.
std::vector<std::int32_t> expandRange(bool present, const std::vector<std::int32_t>& parsed,
                                      std::int32_t from, std::int32_t to) {
    if (!present) return sequence(from, to);
    if (parsed.size() >= 2) return sequence(parsed[0], parsed[1]);
    return parsed;
}

CliCommandParser::CliCommandParser(std::vector<std::string> arguments, bool serverSku,
                                   CliEnvironment environment)
    : arguments_(std::move(arguments)), serverSku_(serverSku), environment_(std::move(environment)) {
    // getSettings is the sign that an environment was passed in; without it the whole environment
    // is replaced, including other functions that were set. One that does set it needs setSettings
    // and userFolders too, since they are called unchecked. An empty logicalProcessors is allowed
    // for in lastCore.
    if (!environment_.getSettings) environment_ = CliEnvironment::process();
}

// This and the "-v" and "-h" lookups read arguments_, which convertInputStringToMsg empties on a
// server, so they have to be asked before parseInputString.
bool CliCommandParser::hasUiOption() const {
    return std::ranges::find(arguments_, "-ui") != arguments_.end();
}

bool CliCommandParser::showVersion(std::ostream& out) const {
    if (std::ranges::find(arguments_, "-v") == arguments_.end()) return false;
    out << "****   Version Information   ****\n**** End of Version Information ****\n";
    out.flush();
    return true;
}

bool CliCommandParser::hasHelpOption() const {
    return std::ranges::find(arguments_, "-h") != arguments_.end();
}

// Returns false so that a caller can refuse and leave in one statement. refused_ is what sets a
// refusal apart from the plain false that "-h" gives.
bool CliCommandParser::failWith(std::ostream& out, const std::string& message) {
    out << message << '\n';
    out.flush();
    refused_ = true;
    return false;
}

// Checks client arguments one by one and stores their values in options_ for buildClientList. It
// returns false at the first mistake, and also for "-h"; options read before that point stay
// stored.
bool CliCommandParser::validateArgs(std::ostream& out) {
    if (serverSku_) return true;
    // A client logs unless told otherwise. "-stop" and "-s" take this entry out again, and since
    // nothing in the loop puts it back, the position of those options does not matter.
    options_["-log"] = std::int32_t{1};
    for (const auto& argument : arguments_) {
        // The flags are matched whole, as the usage spells them: "-stopzzz", "-stop=1" or "-hx" is
        // no flag, and is refused below with what was typed.
        if (argument == "-stop") {
            options_.erase("-log");
            options_["-stop"] = std::int32_t{1};
            continue;
        }
        if (argument == "-h") return false;
        // The stored 0 carries no meaning: buildClientList looks just for the presence of the
        // entry to turn the time stamp off.
        if (argument == "-noappend") {
            options_[argument] = std::int32_t{0};
            continue;
        }
        // The option is what was typed before "=": an argument that merely begins like an option
        // ("-pkg", "-mt", "-log") is none of them, and its refusal names it as typed.
        const auto equals = argument.find('=');
        // Splits at the first "=", so "-w=a=b.json" keeps "a=b.json" as its value. Without "=" the
        // whole argument is the option and the value is empty, so "-p" alone gets the same message
        // as "-p=".
        const std::string option = argument.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
        if (std::ranges::find(kClientValueOptions, option) == kClientValueOptions.end()) {
            return failWith(out, "Invalid argument " + unquotedText(argument, kShownTextBytes));
        }
        if (option == "-p" || option == "-d" || option == "-t") {
            // Read whole: "12x", "1.5", "5e3" or "0x10" is no number of milliseconds or seconds, and
            // its leading digits would run what nobody asked for.
            const auto number = numbers::whole(value);
            // There are two ways to have no number: the text is not a whole number, or it is one
            // in form but too large to read. This branch takes the first; "99999999999999999999"
            // goes on to the range messages below.
            if (!number && !numbers::wholeForm(value)) {
                const std::string error =
                    value.empty() ? "No number given after \"" + option + "=\". "
                                  : quotedText(value, kShownTextBytes) + " is not a whole number. ";
                return failWith(out, "Bad input for " + option + " argument. " + error +
                                         "Please pass the numerical value");
            }
            // When the number was too large to read, its sign is taken from the text, so that
            // "-99999999999999999999" is reported as negative and not as above the maximum.
            const bool negative = number ? *number < 0 : value.front() == '-';
            if (!negative && (!number || *number > INT32_MAX)) {
                return failWith(out, "Out of range: Highest number provided for " + option + " argument. " +
                                         quotedText(value, kShownTextBytes) + " is above 2147483647.");
            }
            // A value with no number that is not negative has returned above, so the number is
            // read here when it exists. What passes lies in 1 to 2147483647, which keeps the
            // narrowing cast below exact.
            if (negative || *number < 1) {
                // 0 is no negative number: the message says which of the two it was.
                return failWith(out, "Number provided for " + option + " argument is not valid. " +
                                         "Out of range: " + (negative ? "Negative number" : "Zero") +
                                         " provided for " + option + " argument.");
            }
            options_[option] = static_cast<std::int32_t>(*number);
        } else if (option == "-w" || option == "-s") {
            if (value.empty())
                return failWith(out, "File issue for " + option + " argument. No file name given.");
            std::string folder;
            // Looking up the user's folders can throw; caught here, it becomes a refusal that
            // names the option.
            try {
                const UserFolders folders = environment_.userFolders();
                folder = option == "-w" ? folders.workspace : folders.script;
            } catch (const std::exception& e) {
                return failWith(out, "File issue for " + option + " argument. " + e.what());
            }
            // The value is read within the folder: a path of its own would name a file below it
            // that nobody meant.
            if (value.front() == '/')
                return failWith(out, "File issue for " + option + " argument. Give a file name within " +
                                         folder +
                                         ", not an absolute path: " + quotedText(value, kShownTextBytes));
            // Nothing is put between the two parts, so the folder text has to end in a separator
            // already.
            options_[option] = folder + value;
            // buildClientList asks for "-log" before "-s". If the default entry stayed, the script
            // branch would not be reached and GetScriptData would not be sent.
            if (option == "-s") options_.erase("-log");
        } else if (option == "-m" || option == "-a") {
            const std::string extension = lowerExtension(value);
            const std::string invalid = "Invalid file format for " + option + " argument.";
            // "-m" takes both formats and "-a" just ".html". The extension is compared in lower
            // case, so "Run.CSV" passes, while the name is stored as typed.
            if (extension != ".csv" && extension != ".html") return failWith(out, invalid);
            if (option == "-a" && extension != ".html") return failWith(out, invalid);
            // File names only: the logs and reports go to the user's folders.
            if (value.find_first_of("\\/") != std::string::npos) {
                return failWith(out, invalid +
                                         " Logs will be saved to the default path. Not supporting custom "
                                         "path. So provide only the file name");
            }
            options_[option] = value;
            // An internal key, not something a user can type: "-logFormat=csv" is not among
            // kClientValueOptions and is refused. It holds the extension without its dot, "csv" or
            // "html".
            if (option == "-m") options_["-logFormat"] = extension.substr(1);
        } else if (option == "-l") {
            // The choice names an entry of the settings' log option list, which may offer fewer
            // than three.
            if ((value != "a" && value != "c" && value != "r") ||
                logOptionPosition(value) >= environment_.getSettings().logOption.size())
                return failWith(out, "Invalid option for " + option + " argument.");
            options_["-l"] = value;
        }
    }
    // A prefix is enough here because the loop above has already refused whatever is not spelled
    // as a known option. The check waits until after the loop so that "-a" may stand before "-w".
    const auto begins = [this](std::string_view prefix) {
        return std::ranges::any_of(arguments_,
                                   [prefix](const std::string& a) { return startsWith(a, prefix); });
    };
    if (begins("-a") && !begins("-w"))
        return failWith(out, "Alert filename(-a) parameter is valid only with workspace parameter(-w)");
    // A command line without arguments still means logging. Left empty, arguments_ would send
    // parseInputString into the branch that clears options_ and builds nothing.
    if (arguments_.empty()) arguments_.push_back("-log");
    return true;
}

// Asking for a missing name adds an empty entry under it, so options_.contains(name) is true
// afterwards. optionText and intOption look without adding.
CliOptionValue CliCommandParser::getOption(const std::string& name) {
    return options_[name];
}

// A missing option and one that holds a number both give an empty text. cpuMonitorSelection relies
// on this to leave out a refused "-cm", which is stored as the number 0.
std::string CliCommandParser::optionText(const std::string& name) const {
    const auto found = options_.find(name);
    if (found == options_.end()) return {};
    if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
    return {};
}

// The fallback also covers an entry of another type, such as text or the unsigned 64-bit numbers
// that "-memthr" and its like store.
std::int32_t CliCommandParser::intOption(const std::string& name, std::int32_t fallback) const {
    const auto found = options_.find(name);
    if (found == options_.end()) return fallback;
    if (const auto* value = std::get_if<std::int32_t>(&found->second)) return *value;
    return fallback;
}

// Puts the accepted monitor options back into one line in a fixed order, whatever order they were
// typed in: "-pkg 0 -cm 1-3" gives "-cm 1-3 -pkg 0". A refused range is stored as empty text and
// so is left out.
std::string CliCommandParser::cpuMonitorSelection() const {
    std::string text;
    for (const char* option : {"-cm", "-pkg", "-core"}) {
        if (!rangeGiven(option) || optionText(option).empty()) continue;
        text += (text.empty() ? "" : " ") + std::string(option) + " " + optionText(option);
    }
    return text;
}

// The highest processor index that "-core" and "-memcore" accept. It does not go below 255: a
// machine with 384 processors gives 383, while one with 16, or an unknown count of 0, gives 255.
std::int32_t CliCommandParser::lastCore() const {
    const std::int32_t processors = environment_.logicalProcessors ? environment_.logicalProcessors() : 0;
    return std::max(255, processors - 1);
}

// Decides whether the argument after an option is its value. parseCpuWorkload, getIntOption and
// walkUnmatched all rely on it, so they agree on which arguments are consumed. The limits are
// repeated as text in kRules and need to change with it.
bool CliCommandParser::isArgValid(std::string_view option, std::string_view value, std::int32_t lastCore) {
    if (option == "-pkg" || option == "-mempkg") return rangeWithin(value, 0, 15);
    if (option == "-core" || option == "-memcore") return rangeWithin(value, 0, lastCore);
    // A feature range names features of the table, the lower index first.
    if (option == "-cm") return rangeWithin(value, 0, static_cast<std::int32_t>(kMonitorFeatureCount) - 1);
    // Read by nothing, but a range all the same: what is no range is a mistake to name.
    if (option == "-thread") return rangeWithin(value, 0, INT32_MAX);
    for (const auto unsignedOption :
         {"-memthr", "-fpga", "-moncpu", "-monmem", "-moncore", "-monfpga", "-filter"}) {
        if (option == unsignedOption) return toUInt64(value).has_value();
    }
    // Options with a fixed set of values are checked against the shared list, the same one
    // choicesText prints in a refusal.
    if (findCliOptionValueList(option) != nullptr) return isAllowedCliOptionValue(option, value);
    if (option == "-s0" || option == "-s1") return int32Within(value, 0, 60000);
    if (option == "-s2") return int32Within(value, 0, 300000);
    if (option == "-b") return value == "0" || value == "1";
    if (option == "-u") return int32Within(value, -2147483647LL, 2147483646LL);
    if (option == "-i" || option == "-t") {
        const auto number = toUInt64(value);
        // The one reading of numbers holds "-i" to the largest signed 64-bit number.
        const std::uint64_t highest = option == "-i" ? 9223372036854775807ULL : 4294967294ULL;
        // Zero is refused for both. The upper limits are wider than 32 bits; getIntOption cuts the
        // accepted value down when it stores it.
        return number && *number >= 1 && *number <= highest;
    }
    if (option == "-l") return value == "0" || value == "1" || value == "2";
    // Options without a rule, such as "-log", "-logdir" and the flags, accept whatever follows;
    // whether that argument is consumed is up to the branch in parseCpuWorkload.
    return true;
}

// Reads "7" as {7} and "2-5" as {2, 5}, just the two ends; expandRange fills in the rest. The
// split is at the first dash, so "-1" has an empty first half and gives an empty list, as does
// "1-2-3", whose second half is no number. The order is not checked: "5-2" gives {5, 2}, which
// rangeWithin turns down.
std::vector<std::int32_t> CliCommandParser::parseRange(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) {
        const auto a = toInt32(text);
        if (!a) return {};
        return {*a};
    }
    const auto a = toInt32(text.substr(0, dash));
    const auto b = toInt32(text.substr(dash + 1));
    if (!a || !b) return {};
    return {*a, *b};
}

bool CliCommandParser::contains(const std::string& text, const std::vector<std::string>& list) {
    return std::ranges::find(list, text) != list.end();
}

// Stores either the next argument or the default. On success position moves onto the value, so the
// caller's loop steps past it. On failure it stays put, and the walk then meets the refused value
// as an argument of its own, which walkUnmatched passes over.
bool CliCommandParser::getIntOption(std::size_t& position, const std::string& option,
                                    std::int32_t defaultValue) {
    if (position + 1 < arguments_.size() && isArgValid(option, arguments_[position + 1], lastCore())) {
        // "-i" and "-t" accept numbers beyond 32 bits: those store the largest signed 32-bit value.
        const auto number = numbers::whole(arguments_[position + 1], INT32_MIN);
        // Without the cap the cast would wrap: "-t 4294967294" is stored as 2147483647 instead of
        // -2.
        options_[option] = static_cast<std::int32_t>(std::min<std::int64_t>(*number, INT32_MAX));
        ++position;
        return true;
    }
    options_[option] = defaultValue;
    return false;
}

void CliCommandParser::append(const json& request) {
    requests_.emplace_back(toCompactText(request));
}

// The entry point after construction. With no arguments left it drops the options and the
// requests. A server parse empties arguments_ at its end, so a second call there clears the list
// the first one built; the requests have to be taken in between.
CliCommandParser& CliCommandParser::parseInputString() {
    if (arguments_.empty()) {
        options_.clear();
        requests_.clear();
        return *this;
    }
    if (serverSku_) {
        // The walk comes first because it fills options_ with the other options. parseScript then
        // adds "-s", and convertInputStringToMsg needs both done.
        parseCpuWorkload();
        parseScript();
        if (hasOption("-log")) {
            // The log file is made in the user's log folder, as on a client.
            AppSettings settings = environment_.getSettings();
            settings.logPath = environment_.userFolders().log;
            environment_.setSettings(settings);
        }
        convertInputStringToMsg();
        return *this;
    }
    buildClientList();
    return *this;
}

// Builds the client's requests in the order they are to be sent: target information first, then
// the workspace if one is named, then the log or the script. Settings are changed in a local copy
// and stored once near the end, so a workspace that throws leaves the stored settings as they
// were.
void CliCommandParser::buildClientList() {
    append({{"Command", "GetTargetInfo"}});
    AppSettings settings = environment_.getSettings();
    settings.logPath = environment_.userFolders().log;
    if (hasOption("-p")) settings.pollingTime = intOption("-p", settings.pollingTime);
    // validateArgs lets just 1 to 2147483647 through, so the change to unsigned keeps the value.
    if (hasOption("-t")) settings.timeToExecute = static_cast<std::uint32_t>(intOption("-t", 0));
    if (hasOption("-d")) settings.logSyncPeriod = intOption("-d", settings.logSyncPeriod);
    if (hasOption("-m")) settings.logFileName = optionText("-m");
    if (hasOption("-noappend")) settings.appendTimeStamp = false;
    if (hasOption("-l")) {
        // The position was checked against the size of this list in validateArgs; at() would throw
        // if the list had become shorter since.
        settings.logOptionSelection = settings.logOption.at(logOptionPosition(optionText("-l")));
    }
    if (hasOption("-logFormat")) settings.logFormatUserSelection = optionText("-logFormat");
    if (hasOption("-w")) loadWorkspace(settings);
    if (hasOption("-a")) settings.alertReportFileName = optionText("-a");
    environment_.setSettings(settings);
    // The time limit holds for every mode: it starts with the request that begins the mode (the
    // log's header, the script's data, or the target information of a run that does neither).
    const auto limited = [&settings](json request) {
        // A time of 0 means no limit, and the key is then left out of the request instead of being
        // sent as 0.
        if (settings.timeToExecute != 0) request["TimeToExecute"] = settings.timeToExecute;
        return request;
    };
    if (hasOption("-log")) {
        append({{"Command", "GetCommonData"}});
        append(limited({{"Command", "GetLogHeaderServer"}}));
    } else if (hasOption("-s")) {
        append(limited({{"Command", "GetScriptData"}}));
    } else if (settings.timeToExecute != 0) {
        // The first entry is the GetTargetInfo appended at the top, still without a limit. It is
        // replaced, not followed by a second one, so that the target information is asked for
        // once.
        requests_.front() = CommMsg(toCompactText(limited({{"Command", "GetTargetInfo"}})));
    }
}

// Checks the workspace file in full but takes just the polling time and resetControlsOnClose from
// it into the settings; the rest is left to the LoadWorkspace request appended at the end. A
// refused file throws std::runtime_error before that request is added.
void CliCommandParser::loadWorkspace(AppSettings& settings) {
    settings.workspaceFilePath = optionText("-w");
    // The paths "LoadWorkspace" takes, and the whole file read as it reads it: a file it would
    // refuse ends the run here with the same reason, before anything is sent or set.
    AppSettings read;
    json document;
    try {
        const auto file =
            checkedWorkspacePath(settings.workspaceFilePath, environment_.userFolders().workspace,
                                 /*mustExist=*/true);
        std::ifstream in(file, std::ios::binary);
        if (!in)
            throw settings::ValueRefused("WorkSpace File does not exist: " +
                                         quotedText(settings.workspaceFilePath, kShownTextBytes));
        std::ostringstream content;
        content << in.rdbuf();
        document = parseWorkspaceText(content.str());
        read = readWorkspace(document, settings);
    } catch (const settings::ValueRefused& e) {
        // Just refused values get the request's failure prefix here; exceptions of other types
        // pass through unchanged.
        throw std::runtime_error(std::string("LoadWorkspaceRequest Failed: ") + e.what());
    }
    // The command line's own period wins over the workspace's.
    if (!hasOption("-p")) settings.pollingTime = read.pollingTime;
    settings.resetControlsOnClose = read.resetControlsOnClose;
    const json& workspace = document.at("VornWorkSpace");
    // Builds six comma-separated fields: the path, USERCHECKED, MONITORCHECKED or 0, two fixed
    // zeros, ALERTSCHECKED or 0. A workspace with monitors and no alerts gives
    // "path,USERCHECKED,MONITORCHECKED,0,0,0". The keys are tested for presence, and their values
    // are not looked at.
    std::string args = settings.workspaceFilePath + ",USERCHECKED,";
    args += workspace.contains("MONITORCHECKED") ? "MONITORCHECKED," : "0,";
    args += "0,0,";
    args += workspace.contains("ALERTSCHECKED") ? "ALERTSCHECKED" : "0";
    append({{"Command", "LoadWorkspace"}, {"params", {{"Args", args}}}});
}

// Deals with an argument that started no option in parseCpuWorkload: it is passed over, skipped
// together with its value, or refuses the run. position is the caller's loop index, moved on by
// one when a value goes too.
void CliCommandParser::walkUnmatched(std::size_t& position, std::size_t named) {
    const std::string& argument = arguments_[position];
    // A refused value was named with its option; the script file follows "-s" (read by parseScript).
    if (position == named || (position > 0 && arguments_[position - 1] == "-s") || argument == "-s") return;
    const auto names = serverOptionNames();
    // A known name that reached this point is already in options_, or the walk would have taken
    // it; hence it is a repetition.
    if (std::ranges::find(names, argument) != names.end()) {
        // A repeated option: the first counts, and this one's value goes with it unread.
        constexpr std::array<std::string_view, 12> kFlags = {"-allcore", "-noclear", "-norestore", "-ts",
                                                             "-scr",     "-wf",      "-nd",        "-naw",
                                                             "-csv",     "-p",       "-q",         "-y"};
        // A flag has no value to skip, and an option in last place has none either.
        if (std::ranges::find(kFlags, argument) != kFlags.end() || position + 1 >= arguments_.size()) return;
        const bool anyValue = argument == "-log" || argument == "-logdir";
        // The next argument is skipped just when the option would have taken it. In "-pkg 0 -pkg
        // -core 1" the second "-pkg" leaves "-core" to be read as an option, while in "-pkg 0 -pkg
        // zz" the "zz" is met on its own and refuses the run.
        if (anyValue || isArgValid(argument, arguments_[position + 1], lastCore())) ++position;
        return;
    }
    // Anything else was mistyped: run without it, the run would be another than the one asked for.
    runRefused_ = true;
    notices_.push_back("Refused: " + unquotedText(argument, kShownTextBytes) +
                       " (no option, nor the value of one: the usage lists them); nothing runs");
}

// Walks the server's arguments once from left to right and sorts them into options_, the number
// lists, workloads_ and monitors_. It reads the server options in general, not just those of the
// CPU workload; "-s" and its file are left to parseScript. The first occurrence of an option wins,
// because a name already in options_ is not matched again.
void CliCommandParser::parseCpuWorkload() {
    const auto has = [this](std::string_view name) { return options_.contains(std::string(name)); };
    // A refused value, named with its option already.
    std::size_t named = arguments_.size();
    for (std::size_t i = 0; i < arguments_.size(); ++i) {
        const std::string& argument = arguments_[i];
        std::string option;
        for (const auto name : kWholeRangeOptions) {
            if (option.empty() && argument == name && !has(name)) option = name;
        }
        // Every option is matched whole, as the usage spells it: "-memcorex" or a file name that
        // holds "-fpga" is no option.
        for (const auto name : kContainedOptions) {
            if (option.empty() && argument == name && !has(name)) option = name;
        }
        for (const auto name : kWholeOptions) {
            if (option.empty() && argument == name && !has(name)) option = name;
        }
        if (option.empty()) {
            walkUnmatched(i, named);
            continue;
        }

        const bool hasNext = i + 1 < arguments_.size();
        // An option in last place is not accepted, flags included. noteRefusal has no rule for a
        // flag, so a trailing "-q" is still set below without a notice.
        const bool accepted = hasNext && isArgValid(option, arguments_[i + 1], lastCore());
        // Moves the loop index onto the value, so the value is not walked as an argument. It reads
        // the next element unchecked and is called just where hasNext or accepted holds.
        const auto takeText = [&]() -> std::string { return arguments_[++i]; };

        if (!accepted) {
            noteRefusal(option, hasNext ? &arguments_[i + 1] : nullptr);
            // Remembers where the refused value stands. The next turn of the loop reaches it, and
            // walkUnmatched then passes over it instead of reporting the same mistake twice. If
            // the refused argument is itself an option, it is matched as one before that.
            if (hasNext) named = i + 1;
        }
        if (option == "-pkg" || option == "-core" || option == "-thread" || option == "-mempkg" ||
            option == "-memcore") {
            std::string text;
            if (accepted) {
                text = takeText();
            } else if (option == "-thread") {
                text = defaults_.thread;
            } else {
                // A refused range has refused the run (one mistake, one outcome: letters, the higher
                // number first, a missing value or a number past the machine alike). The entry
                // stays, so the first occurrence still counts.
                options_[option] = std::string();
                defaultedRanges_.insert(option);
                continue;
            }
            options_[option] = text;
            // The lists hold the ends as typed, not the numbers between: "-core 0-3" adds 0 and 3.
            // expandRange fills them in when a request is built.
            auto& list = option == "-pkg"      ? cpuPackages_
                         : option == "-core"   ? cpuCores_
                         : option == "-thread" ? threads_
                         : option == "-mempkg" ? memPackages_
                                               : memCores_;
            const auto numbers = parseRange(text);
            list.insert(list.end(), numbers.begin(), numbers.end());
        } else if (option == "-cm" || option == "-mm") {
            if (accepted) {
                const std::string text = takeText();
                options_[option] = text;
                monitors_.insert(option == "-cm" ? "cpu" : "mem");
                const auto numbers = parseRange(text);
                monitorIndices_.insert(monitorIndices_.end(), numbers.begin(), numbers.end());
            } else {
                // The entry makes this occurrence count as the first, but monitors_ gets no
                // component, so no StartMonitor request is built for it.
                options_[option] = std::int32_t{0};
            }
        } else if (option == "-ct" || option == "-mt" || option == "-gt" || option == "-ft") {
            if (accepted) {
                // The result of toInt32 is used unchecked, so the values these options allow must
                // be whole 32-bit numbers. "-ft" is stored without naming a workload.
                options_[option] = *toInt32(takeText());
                if (option == "-ct") workloads_.insert("cpu");
                if (option == "-mt") workloads_.insert("mem");
                if (option == "-gt") workloads_.insert("gfx");
            } else {
                options_[option] = std::int32_t{option == "-gt" ? 100 : 0};
            }
        } else if (option == "-cp" || option == "-mp" || option == "-fp" || option == "-s0" ||
                   option == "-s1" || option == "-s2" || option == "-avx" || option == "-b" ||
                   option == "-u" || option == "-i" || option == "-t" || option == "-l") {
            const std::int32_t fallback = option == "-cp"    ? defaults_.cp
                                          : option == "-mp"  ? defaults_.mp
                                          : option == "-fp"  ? defaults_.fp
                                          : option == "-s0"  ? defaults_.s0
                                          : option == "-s1"  ? defaults_.s1
                                          : option == "-s2"  ? defaults_.s2
                                          : option == "-avx" ? defaults_.avx
                                          : option == "-b"   ? defaults_.b
                                          : option == "-u"   ? defaults_.u
                                          : option == "-i"   ? static_cast<std::int32_t>(defaults_.interval)
                                          : option == "-t"   ? defaults_.timeLimit
                                                             : defaults_.logLevel;
            // getIntOption runs the same check as above again, so it consumes the value exactly
            // when accepted is true and otherwise stores the fallback.
            getIntOption(i, option, fallback);
        } else if (std::ranges::find(kContainedOptions, option) != kContainedOptions.end()) {
            if (accepted) {
                // Stored as an unsigned 64-bit number, which intOption does not return: it would
                // give its fallback for these options.
                options_[option] = *toUInt64(takeText());
            } else if (option == "-filter") {
                options_[option] = defaults_.filter;
            } else {
                options_[option] = option == "-memthr"    ? defaults_.memthr
                                   : option == "-fpga"    ? defaults_.fpga
                                   : option == "-moncpu"  ? defaults_.moncpu
                                   : option == "-monmem"  ? defaults_.monmem
                                   : option == "-moncore" ? defaults_.moncore
                                                          : defaults_.monfpga;
            }
        } else if (option == "-log") {
            // The next argument is taken as it stands, whatever it looks like. Without one the
            // entry holds 0, which is enough for convertInputStringToMsg to start logging, as it
            // tests presence alone.
            if (hasNext) {
                options_[option] = takeText();
            } else {
                options_[option] = std::int32_t{0};
            }
        } else if (option == "-logdir") {
            // Unlike "-log", this leaves no entry when the value is missing, so options_ does not
            // show that it was typed.
            if (hasNext) options_[option] = takeText();
        } else {
            options_[option] = std::int32_t{1};  // a flag
        }
    }
    // A refused level or phase of the CPU workload refuses the workload it shapes, wherever it stood.
    if (cpuRefused_) workloads_.erase("cpu");
}

// Tells a well-formed range that reaches too high from one that is badly written, so noteRefusal
// can name the machine as the reason. "-pkg 16" gives true because 16 is above 15; "-pkg 3-1" and
// "-pkg x" give false and keep the ordinary wording.
bool CliCommandParser::pastTheMachine(const std::string& option, const std::string& value) const {
    const bool packages = option == "-pkg" || option == "-mempkg";
    if (!packages && option != "-core" && option != "-memcore") return false;
    const auto numbers = parseRange(value);
    if (numbers.empty() || std::ranges::any_of(numbers, [](std::int32_t n) { return n < 0; })) return false;
    // Takes the larger end and not the last one, so a range with its ends the wrong way round is
    // still recognised when one of them is too high.
    return std::ranges::max(numbers) > (packages ? 15 : lastCore());
}

// Finds the option's rule, sets the flags for how much is refused and adds one notice. A null
// value means the option stood last with nothing after it. An option without a rule leaves no
// trace here.
void CliCommandParser::noteRefusal(const std::string& option, const std::string* value) {
    // What each option takes, and what its refusal leaves. A value the option does not take is a
    // mistake: answering it with a default the user did not ask for would run something else.
    enum class Outcome {
        Dropped,      // the workload or values the option asks for do not run
        CpuDropped,   // the CPU workload the option shapes does not run
        NothingRuns,  // the run is refused
    };
    // takes is the text of what the option accepts; when it is empty or ends in a space, the rest
    // is added further down. leaves is the wording shown to the user, and outcome is what the
    // flags follow, so the two have to agree.
    struct Rule {
        std::string_view option;
        std::string_view takes;
        std::string_view leaves;
        Outcome outcome;
    };
    static const std::string cpuTests = "CPU tests " + numberedTests(kCpuTests);
    static const std::string memTests = "memory tests " + numberedTests(kMemTests) + ", or 0 for none";
    static constexpr std::string_view kNothingRuns = "nothing runs";
    static constexpr std::string_view kNoCpuWorkload = "no CPU workload runs";
    static constexpr std::string_view kUnsigned = "a whole number from 0 to 9223372036854775807";
    static constexpr Rule kRules[] = {
        {"-pkg", "packages 0 to 15", kNothingRuns, Outcome::NothingRuns},
        {"-core", "", kNothingRuns, Outcome::NothingRuns},
        {"-mempkg", "packages 0 to 15", kNothingRuns, Outcome::NothingRuns},
        {"-memcore", "", kNothingRuns, Outcome::NothingRuns},
        {"-cm", "feature indices 0 to 13", "no CPU values are shown", Outcome::Dropped},
        {"-mm", "", "no memory values are shown", Outcome::Dropped},
        {"-ct", "", kNoCpuWorkload, Outcome::Dropped},
        {"-mt", "", "no memory workload runs", Outcome::Dropped},
        {"-gt", "graphics levels ", "no graphics workload runs", Outcome::Dropped},
        {"-cp", "power levels ", kNoCpuWorkload, Outcome::CpuDropped},
        {"-s0", "milliseconds 0 to 60000", kNoCpuWorkload, Outcome::CpuDropped},
        {"-s1", "milliseconds 0 to 60000", kNoCpuWorkload, Outcome::CpuDropped},
        {"-s2", "milliseconds 0 to 300000", kNoCpuWorkload, Outcome::CpuDropped},
        {"-mp", "power levels ", kNothingRuns, Outcome::NothingRuns},
        {"-fp", "power levels ", kNothingRuns, Outcome::NothingRuns},
        {"-ft", "", kNothingRuns, Outcome::NothingRuns},
        {"-avx", "", kNothingRuns, Outcome::NothingRuns},
        {"-b", "0 or 1", kNothingRuns, Outcome::NothingRuns},
        {"-l", "0, 1 or 2", kNothingRuns, Outcome::NothingRuns},
        {"-thread", "threads 0 or more", kNothingRuns, Outcome::NothingRuns},
        {"-u", "a whole number from -2147483647 to 2147483646", kNothingRuns, Outcome::NothingRuns},
        {"-i", "a whole number from 1 to 9223372036854775807", kNothingRuns, Outcome::NothingRuns},
        {"-t", "a whole number from 1 to 4294967294", kNothingRuns, Outcome::NothingRuns},
        {"-memthr", kUnsigned, kNothingRuns, Outcome::NothingRuns},
        {"-fpga", kUnsigned, kNothingRuns, Outcome::NothingRuns},
        {"-moncpu", kUnsigned, kNothingRuns, Outcome::NothingRuns},
        {"-monmem", kUnsigned, kNothingRuns, Outcome::NothingRuns},
        {"-moncore", kUnsigned, kNothingRuns, Outcome::NothingRuns},
        {"-monfpga", kUnsigned, kNothingRuns, Outcome::NothingRuns},
        {"-filter", kUnsigned, kNothingRuns, Outcome::NothingRuns},
    };
    for (const Rule& rule : kRules) {
        if (rule.option != option) continue;
        std::string takes(rule.takes);
        // The upper core number depends on the machine, so this text is made at run time instead
        // of standing in the constant table.
        if (option == "-core" || option == "-memcore") takes = "cores 0 to " + std::to_string(lastCore());
        if (option == "-ct") takes = cpuTests;
        if (option == "-mt") takes = memTests;
        // The other list options name their list as it stands.
        if (takes.empty() || takes.back() == ' ') takes += choicesText(option);
        const bool range = option == "-pkg" || option == "-core" || option == "-mempkg" ||
                           option == "-memcore" || option == "-cm" || option == "-thread";
        if (range) takes += ": one number, or two joined by \"-\" with the lower first";
        std::string leaves(rule.leaves);
        // Changes the wording alone. The four options this can be true for have the outcome
        // NothingRuns in the table, so the flag set below fits the new text.
        if (value != nullptr && pastTheMachine(option, *value)) {
            const bool packages = option == "-pkg" || option == "-mempkg";
            leaves = std::string("this machine has no such ") + (packages ? "package" : "processor") +
                     ": nothing runs";
        }
        // Dropped needs no more than its flag, because parseCpuWorkload does not add the refused
        // workload or monitor. CpuDropped refuses an option that shapes a workload named
        // elsewhere, so cpuRefused_ is kept until the walk ends and takes "cpu" out then.
        switch (rule.outcome) {
            case Outcome::NothingRuns:
                runRefused_ = true;
                break;
            case Outcome::CpuDropped:
                cpuRefused_ = true;
                requestRefused_ = true;
                break;
            case Outcome::Dropped:
                requestRefused_ = true;
                break;
        }
        // What was typed, as every refusal shows outside text: control characters by their code,
        // a long value cut.
        const std::string given = value != nullptr ? option + " " + unquotedText(*value, kShownTextBytes)
                                                   : option + " without a value";
        // For "-pkg 16" the pieces join to: Refused: -pkg 16 (packages 0 to 15: one number, or two
        // joined by "-" with the lower first); this machine has no such package: nothing runs.
        notices_.push_back("Refused: " + given + " (" + takes + "); " + leaves);
        return;
    }
}

// Reads just the first "-s". With nothing after it, or with an entry already stored, options_ is
// left as it is and no script request follows from here.
void CliCommandParser::parseScript() {
    const auto first = std::ranges::find(arguments_, "-s");
    if (first == arguments_.end() || options_.contains("-s") || first + 1 == arguments_.end()) return;
    std::string file = *(first + 1);
    // A bare file name is one of the user's scripts; a path goes to the script engine as given,
    // which confines it to the script folder.
    if (file.find_first_of("\\/") == std::string::npos) {
        // If the folder can't be found, the bare name is kept and passed on, so the lookup does
        // not end the parse.
        try {
            file = environment_.userFolders().script + file;
        } catch (const std::exception&) {
        }
    }
    options_["-s"] = file;
}

// The order of the calls is the order of the requests: script, log, CPU, graphics, memory, then
// the monitors. The working lists are emptied afterwards, but workloads_ stays filled because
// buildStopWorkload needs it to name what was started.
void CliCommandParser::convertInputStringToMsg() {
    if (options_.contains("-s")) buildScript();
    if (options_.contains("-log")) buildLog();
    if (workloads_.contains("cpu")) buildCpuWorkLoad();
    if (workloads_.contains("gfx")) buildGfxWorkLoad();
    if (workloads_.contains("mem")) buildMemWorkLoad();
    for (const char* component : {"cpu", "mem"}) {
        if (!monitors_.contains(component)) continue;
        monitorComponent = component;
        buildMonitor(component);
    }
    arguments_.clear();
    cpuPackages_.clear();
    cpuCores_.clear();
    monitorIndices_.clear();
}

// Turns "-ct 3 -pkg 0-1 -cp 80" into a StartWorkload for AVX1 on packages 0 and 1 at level 80. The
// test number is checked against the table again, so 0 or a number above 8 builds no request
// instead of reading outside it.
void CliCommandParser::buildCpuWorkLoad() {
    const std::int32_t test = intOption("-ct", 0);
    if (test < 1 || test > 8) return;
    const std::string name = kCpuTests[static_cast<std::size_t>(test)];
    json entry = {
        {"core-test", name},
        {"pkg-range", expandRange(rangeGiven("-pkg"), cpuPackages_, 0, 15)},
        // Every processor of the machine by default, also past the 256th.
        {"core-range", expandRange(rangeGiven("-core"), cpuCores_, 0, lastCore())},
        {"workload", "CPU"},
    };
    if (name == "pmax" || name == "pmax-app") {
        for (const char* key : {"-s0", "-s1", "-s2"}) {
            // key + 1 steps over the dash, so "-s0" is sent under the name "s0". A phase that was
            // not typed is left out of the entry.
            if (hasOption(key)) entry[key + 1] = intOption(key, 0);
        }
    }
    // These four tests carry a power level, the default when "-cp" is absent. "Thermal Workload"
    // and "ntdp" get neither a level nor phases.
    if (name == "AVX1" || name == "AVX2" || name == "avx512" || name == "turbo-bin")
        entry["pwr-level"] = intOption("-cp", defaults_.cp);
    append({{"Command", "StartWorkload"}, {"params", json::array({entry})}});
}

void CliCommandParser::buildGfxWorkLoad() {
    const std::int32_t level = intOption("-gt", 0);
    // Level 0 asks for no load, so no request is made for it.
    if (level == 0) return;
    append({{"Command", "StartWorkload"},
            {"params", json::array({{{"pwr-level", level}, {"workload", "GFX"}}})}});
}

void CliCommandParser::buildMemWorkLoad() {
    const std::int32_t test = intOption("-mt", 0);
    // Test 0 means no memory test. A number outside 1 to 3 also ends here, which keeps the table
    // lookup below within bounds.
    if (test < 1 || test > 3) return;
    json entry = {
        {"core-range", expandRange(rangeGiven("-memcore"), memCores_, 0, 255)},
        {"core-test", kMemTests[static_cast<std::size_t>(test)]},
        {"pkg-range", expandRange(rangeGiven("-mempkg"), memPackages_, 0, 15)},
        // No option sets the buffer size: the start takes the size the catalogue preselects.
        {"workload", "MEM"},
    };
    append({{"Command", "StartWorkload"}, {"params", json::array({entry})}});
}

// The request carries no file name; the file stays in options_ under "-s", where parseScript put
// it.
void CliCommandParser::buildScript() {
    // The named file is loaded before it runs: the orchestrator's script chain (script data, load,
    // execute) starts here.
    append({{"Command", "GetScriptData"}});
}

void CliCommandParser::buildLog() {
    json entry = {
        {"core-range", expandRange(rangeGiven("-core"), cpuCores_, 1, 255)},
        {"logging", "cpu"},
        {"pkg-range", expandRange(rangeGiven("-pkg"), cpuPackages_, 1, 15)},
    };
    append({{"Command", "StartLogging"}, {"params", json::array({entry})}});
}

// Translates feature numbers into names from the component's table. With the indices {1, 3} and
// "cpu" the features are Core Frequency, Uncore Frequency and Utilization.
void CliCommandParser::buildMonitor(const std::string& component) {
    const auto& names = component == "cpu" ? kCpuMonitorFeatures : kMemMonitorFeatures;
    const auto valid = [](std::int64_t index) {
        return index >= 0 && index < std::int64_t{kMonitorFeatureCount};
    };
    json features = json::array();
    json entry = {
        {"core-range", expandRange(rangeGiven("-core"), cpuCores_, 1, 255)},
        {"pkg-range", expandRange(rangeGiven("-pkg"), cpuPackages_, 1, 15)},
    };
    if (monitorIndices_.size() < 2) {
        // Indices outside the name table name no feature.
        if (!monitorIndices_.empty() && valid(monitorIndices_[0]))
            features.push_back(names[static_cast<std::size_t>(monitorIndices_[0])]);
        // The component is named in the request just in this branch, with one index or none.
        entry["monitor"] = component;
    } else {
        // Both ends are drawn into the table, so the loop can't read outside it; if the first ends
        // up above the second, the feature list stays empty.
        const std::int64_t from = std::max<std::int64_t>(monitorIndices_[0], 0);
        const std::int64_t to = std::min<std::int64_t>(monitorIndices_[1], kMonitorFeatureCount - 1);
        for (std::int64_t index = from; index <= to; ++index)
            features.push_back(names[static_cast<std::size_t>(index)]);
    }
    entry["features"] = features;
    append({{"Command", "StartMonitor"}, {"params", json::array({entry})}});
}

// Names the kinds in workloads_, so a refused workload is not stopped either: "-ct 3 -gt 50" gives
// one entry for CPU and one for GFX. With no workload it returns a default-made message, which a
// caller has to tell from a real request.
CommMsg CliCommandParser::buildStopWorkload() const {
    if (workloads_.empty()) return {};
    json entries = json::array();
    for (const char* kind : {"cpu", "gfx", "mem"}) {
        if (!workloads_.contains(kind)) continue;
        entries.push_back({{"workload", std::string(kind) == "cpu"   ? "CPU"
                                        : std::string(kind) == "gfx" ? "GFX"
                                                                     : "MEM"}});
    }
    return CommMsg(toCompactText(json{{"Command", "StopWorkload"}, {"params", entries}}));
}

// The text is fixed and already compact JSON, so it does not go through toCompactText.
CommMsg CliCommandParser::buildStopLogging() {
    return CommMsg(std::string(R"({"Command":"StopLogging"})"));
}

CommMsg CliCommandParser::buildStopScripts() {
    return CommMsg(std::string(R"({"Command":"StopScripts"})"));
}

}  // namespace vorn
