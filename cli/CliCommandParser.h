#pragma once
// The command-line parser: checks the arguments of either SKU and turns them into the ordered list
// of JSON requests that command-line mode posts to the dispatcher, and the closing requests.

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/AppSettings.h"
#include "app/CommMsg.h"
#include "app/UserFolders.h"

namespace vorn {

// One option's stored value: none, text, signed 32-bit, unsigned 32-bit or unsigned 64-bit.
using CliOptionValue = std::variant<std::monostate, std::string, std::int32_t, std::uint32_t, std::uint64_t>;

// The option defaults, filled once and only read afterwards.
struct CliDefaults {
    std::uint64_t moncpu = 4294967295ULL;
    std::uint64_t moncore = 18446744073709551615ULL;
    std::uint64_t monmem = 4294967295ULL;
    std::uint64_t monfpga = 65535;
    std::uint32_t filter = 31;
    std::int32_t timeLimit = 0;
    std::uint64_t interval = 1000000;
    std::int32_t logLevel = 0;
    std::uint8_t b = 0;
    std::int32_t u = 0;
    std::int32_t avx = 1;
    std::int32_t s1 = 5000;
    std::int32_t s2 = 3000;
    std::int32_t s0 = 2000;
    std::string pkg = "1-16";
    std::string core = "1-64";
    std::string thread = "1-2";
    std::uint64_t fpga = 65535;
    // A missing or refused "-memcore" value stores this range (the whole core range).
    std::string memcore = "0-255";
    std::uint64_t memthr = 65535;
    std::int32_t cp = 100;
    std::int32_t mp = 100;
    std::int32_t fp = 100;
};

// What the parser needs of the process: the global settings and the user's folders. Tests bind
// their own.
struct CliEnvironment {
    std::function<AppSettings()> getSettings;
    std::function<void(const AppSettings&)> setSettings;
    // Throws std::runtime_error when the user's folders are unknown.
    std::function<UserFolders()> userFolders;
    // The machine's logical processor count; null or 0 when unknown. A machine of more than 256
    // lets "-core" and "-memcore" name each of its processors.
    std::function<std::int32_t()> logicalProcessors;

    // The platform context's settings and the user's documents folder.
    static CliEnvironment process();
};

// The feature names of "-cm" (CPU) and "-mm" (memory), by index.
inline constexpr std::size_t kMonitorFeatureCount = 14;
extern const std::array<std::string_view, kMonitorFeatureCount> kCpuMonitorFeatures;
extern const std::array<std::string_view, kMonitorFeatureCount> kMemMonitorFeatures;
// The short names the server's CPU tree gives the features of "-cm", by the same index ("" for
// "All"): a feature the tree names otherwise ("Frequency" for "Core Frequency", "C0 Residency"
// for "C0") is found by it.
extern const std::array<std::string_view, kMonitorFeatureCount> kCpuMonitorShortNames;
// The short name of a "-cm" feature name; empty for any other name.
std::string_view cpuMonitorShortName(std::string_view feature);

class CliCommandParser {
  public:
    CliCommandParser(std::vector<std::string> arguments, bool serverSku, CliEnvironment environment = {});

    bool hasUiOption() const;
    // Writes the two version banner lines to out when some argument is "-v".
    bool showVersion(std::ostream& out) const;
    bool hasHelpOption() const;
    // The client check (writes its one refusal message to out); every server list passes.
    bool validateArgs(std::ostream& out);
    // True when validateArgs refused an argument with a message (not for a help request).
    bool refused() const { return refused_; }
    void clearArgs() { arguments_.clear(); }

    CliOptionValue getOption(const std::string& name);
    bool hasOption(const std::string& name) const { return options_.contains(name); }
    // A range option given with a value it took; a refused one counts as not given.
    bool rangeGiven(const std::string& name) const {
        return options_.contains(name) && !defaultedRanges_.contains(name);
    }
    // The option's text; empty when it holds none.
    std::string optionText(const std::string& name) const;
    std::vector<CommMsg> getMessages() const { return requests_; }
    // One line per range or monitor value the server's option walk refused, saying what the
    // option takes and what the run does instead; the walk itself goes on as for any refusal.
    const std::vector<std::string>& notices() const { return notices_; }
    // True when the walk refused a value that refuses the whole run: a range that is no range or
    // names a package or processor past what the option takes, or a refused value of an option read
    // by no request (-mp, -fp, -ft, -avx, -b, -l). The run starts nothing and fails.
    bool runRefused() const { return runRefused_; }
    // True when the walk refused the value of an option that asks for something or shapes it (a
    // workload, its level or phases, or a monitor).
    bool requestRefused() const { return requestRefused_; }
    const std::vector<std::string>& arguments() const { return arguments_; }
    // The CPU monitor's selection as typed: "-cm" and the ranges of "-pkg" and "-core" it took.
    std::string cpuMonitorSelection() const;

    // `lastCore`: the highest number "-core" and "-memcore" may name.
    static bool isArgValid(std::string_view option, std::string_view value, std::int32_t lastCore = 255);
    static std::vector<std::int32_t> parseRange(std::string_view text);
    static bool contains(const std::string& text, const std::vector<std::string>& list);
    bool getIntOption(std::size_t& position, const std::string& option, std::int32_t defaultValue);

    // Builds the request list; a client workspace that cannot be read throws (the requests built
    // before it stay in the list).
    CliCommandParser& parseInputString();
    void convertInputStringToMsg();
    void parseCpuWorkload();
    void parseScript();

    CommMsg buildStopWorkload() const;
    static CommMsg buildStopLogging();
    static CommMsg buildStopScripts();

    // The component of the last StartMonitor request built: "cpu", "mem" or empty.
    std::string monitorComponent;

  private:
    void append(const nlohmann::json& request);
    bool failWith(std::ostream& out, const std::string& message);
    void buildClientList();
    void loadWorkspace(AppSettings& settings);
    void buildCpuWorkLoad();
    void buildGfxWorkLoad();
    void buildMemWorkLoad();
    void buildScript();
    void buildLog();
    void buildMonitor(const std::string& component);
    std::int32_t intOption(const std::string& name, std::int32_t fallback) const;
    // `value`: the refused next argument, or null when there is none.
    // An argument the walk matched to no option: a repeated option (its value skipped with it),
    // "-s" and its file, a value already refused, or a refused word that refuses the run.
    void walkUnmatched(std::size_t& position, std::size_t named);
    void noteRefusal(const std::string& option, const std::string* value);
    // A well-formed range of "-pkg", "-core", "-mempkg" or "-memcore" with a number past what the
    // option takes.
    bool pastTheMachine(const std::string& option, const std::string& value) const;

    CliDefaults defaults_;
    std::vector<std::string> arguments_;
    std::map<std::string, CliOptionValue> options_;
    std::vector<std::int32_t> cpuPackages_;
    std::vector<std::int32_t> memPackages_;
    std::vector<std::int32_t> cpuCores_;
    std::vector<std::int32_t> memCores_;
    std::vector<std::int32_t> threads_;
    std::vector<std::int32_t> monitorIndices_;
    std::set<std::string> workloads_;
    std::set<std::string> monitors_;
    std::vector<CommMsg> requests_;
    std::vector<std::string> notices_;
    // The range options whose value was refused or missing: the requests take their defaults.
    std::set<std::string> defaultedRanges_;
    bool serverSku_ = false;
    bool refused_ = false;
    bool runRefused_ = false;
    bool requestRefused_ = false;
    bool cpuRefused_ = false;  // a refused -cp, -s0, -s1 or -s2: no CPU workload runs
    CliEnvironment environment_;

    // 255, or the last processor of a machine of more than 256.
    std::int32_t lastCore() const;
};

// Every option the server's option walk takes, in the order the walk tests them, then "-s" (read
// after the walk); the server's usage text names each of them.
std::vector<std::string_view> serverOptionNames();

// A parsed range as a request carries it: the default sequence from..to when the option is absent,
// every number from the first to the second for two numbers, the one number, or nothing.
std::vector<std::int32_t> expandRange(bool present, const std::vector<std::int32_t>& parsed,
                                      std::int32_t from, std::int32_t to);

}  // namespace vorn
