#pragma once
// Console output of command-line mode: the static information of the processor and memory, and
// the tables of monitored values.

#include <compare>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn {

// Where a CPU value lives: package name ("CPU0"), core and thread (-1: the level is not reached).
struct CpuLocation {
    std::string package;
    std::int32_t core = -1;
    std::int32_t thread = -1;
    auto operator<=>(const CpuLocation&) const = default;
};

// Where a memory value lives: memory, channel and slot names ("N/A": the level is not reached).
struct MemLocation {
    std::string memory;
    std::string channel;
    std::string slot;
    auto operator<=>(const MemLocation&) const = default;
};

inline constexpr const char* kNoLevelName = "N/A";

using CpuFeatureUids = std::map<std::pair<std::string, CpuLocation>, std::int32_t>;
using MemFeatureUids = std::map<std::pair<std::string, MemLocation>, std::int32_t>;
using FeatureUnits = std::map<std::string, std::string>;

class CliValuePrinter {
  public:
    explicit CliValuePrinter(std::ostream& out);

    // The static information of a successful "GetCommonData" reply.
    void printStaticInfo(const nlohmann::json& reply);
    void buildCpuValueTree(const std::set<std::string>& names, const CpuFeatureUids& uids);
    void buildMemValueTree(const std::set<std::string>& names, const MemFeatureUids& uids);
    // Takes the values of a "StartMonitor" push and prints the table of the kind ("cpu" or "mem").
    // A value that is a server reader's snapshot table (an array of {"Key": uid, "Value": text}
    // rows, written for every uid it serves) gives each row's uid its own text.
    void printIndexValueInfo(const nlohmann::json& push, const FeatureUnits& units, const std::string& kind);

    // The column title of a feature.
    static std::string shortenFeatureName(std::string_view name);

  private:
    // One printed line of a table: its three level keys ("" where the level is not reached) and,
    // per listed name, the latest value text of the uid held there (null: no such feature there).
    struct Row {
        std::string keys[3];
        std::vector<const std::string*> cells;
    };
    struct Table {
        bool memory = false;
        std::vector<std::string> names;
        std::vector<std::size_t> widths;
        std::string header;
        std::vector<Row> rows;  // in printing order
    };

    struct LocationHash {
        std::size_t operator()(const CpuLocation& location) const noexcept;
        std::size_t operator()(const MemLocation& location) const noexcept;
    };

    // Builds the rows from the uid map; keysOf gives a location's three level keys, or false for
    // a location below a missing level.
    template <class Location, class Keys>
    void buildTable(Table& table, const std::set<std::string>& names,
                    const std::map<std::pair<std::string, Location>, std::int32_t>& uids, Keys keysOf);
    void printTable(const Table& table);
    // Spreads a snapshot table over its rows' uids; false when the value is not one.
    bool spreadSnapshotTable(const std::string& value);

    std::ostream& out_;
    Table cpu_;
    Table mem_;
    // The latest text of a uid, created empty (no value); it never moves, so rows point into it.
    std::string& valueOf(std::int32_t uid);

    // The texts of the small, dense uids of a tree by uid (a deque keeps its elements in place as
    // it grows), and of any other uid by key.
    std::deque<std::string> denseValues_;
    std::unordered_map<std::int32_t, std::string> otherValues_;
    // The last snapshot table spread over its rows' uids: one table serves many uids of a push.
    std::string spreadTable_;
    std::string line_;
};

}  // namespace vorn
