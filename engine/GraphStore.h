#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/StatementCache.h"

namespace vorn {

// One cycle of the live graph as it is stored: one row, keyed by its time stamp.
struct GraphCycle {
    std::int64_t timestamp = 0;  // milliseconds since 1970-01-01 00:00:00 UTC
    std::string dateTime;
    std::vector<std::pair<std::int32_t, std::string>> values;  // uid and value text
};

// The graph store, in two halves.
//
// The live graph's history: table "VornGraphTable1" of the run's database, one row per cycle keyed
// by its time stamp, one TEXT column "C_<uid>" per graphed parameter, about 24 hours of rows. Every
// value is bound; column names are built from integers only.
//
// The offline graph: a CSV or HTML log written by the log consumer, read back as graph points (the
// "2" graph commands). The file must lie in or below the user's log folder; it is read afresh, line
// by line, by every request. The points of a whole log are answered: the size check of the file
// bounds them.
//
// Not thread-safe: the controller serialises the calls (with the alert store's, which shares the
// connection).
class GraphStore {
  public:
    // Files of this size or more are refused.
    static constexpr std::uint64_t kMaxOfflineFileSize = 524'288'000;
    // The most counted bytes a points answer of the live graph's history may hold (each value counts
    // its texts and 128).
    static constexpr std::uint64_t kMaxAnswerBytes = 2'097'152;

    // The user's log folder, asked at each load (it is known only once the client asked for it).
    explicit GraphStore(std::function<std::string()> logFolder);
    ~GraphStore();
    GraphStore(const GraphStore&) = delete;
    GraphStore& operator=(const GraphStore&) = delete;

    // ---- The live graph's history ----

    static constexpr const char* kTableName = "VornGraphTable1";
    // Rows older than this before the newest are pruned.
    static constexpr std::int64_t kHistoryMilliseconds = 86'400'000;

    // Keeps the connection (the controller owns it) and creates the table afresh.
    void setDatabase(sqlite3* database);
    // Releases the statements; called before the connection closes. Later operations fail.
    void detach() noexcept;
    // Throws "Error in creating table".
    void createTable();
    // Throws "Error in inserting a column into table" when the column exists or the database refuses.
    void addColumn(std::int32_t uid);
    // Drops the column (TIMESTAMP stays the key, the other columns keep their types); nothing for a
    // column the table lacks. Throws "Error in deleting a column into table".
    void deleteColumn(std::int32_t uid);
    bool hasColumn(std::int32_t uid) const;
    // The graphed uids, in the order their columns were added.
    const std::vector<std::int32_t>& columns() const { return columns_; }

    // "<uid>,<direction>", both decimal 32-bit integers; throws std::invalid_argument otherwise.
    struct GraphArgument {
        std::int32_t uid = 0;
        std::string direction;
    };
    static GraphArgument parseGraphArgument(std::string_view argument);
    // A decimal 32-bit integer, the whole text; nothing otherwise.
    static std::optional<std::int32_t> parseDecimal(std::string_view text);
    // Reads the argument, fills {"UID", "GraphDirection"} (JSON strings) and adds the uid's column.
    void AddExpressionToGraphs(std::string argument, std::int32_t& uid, nlohmann::json& output);
    void RemoveExpressionFromGraphs(std::int32_t uid);

    // Prunes the rows at or past 24 hours before the newest, then writes the cycle's row with the
    // first element's "Info" (time stamp) and "DateTime"; elements of another time stamp or of a
    // uid without a column are skipped. Throws "Graph Json data is empty" for an empty cycle.
    void StoreGraphData(const nlohmann::json& data);
    // The same for a cycle built by the live graph; values of uids without a column are skipped.
    void storeCycle(const GraphCycle& cycle);
    // The "PlayGraph1" message (compact JSON text) of the rows newer than the newest row minus
    // `span` (and the newest becomes the last sent), or, with `sinceLastSent`, newer than the last
    // sent. No row leaves the output as it was. Throws "Size is greater then 2MB" past
    // kMaxAnswerBytes counted bytes (each value counts its texts and 128), output unchanged.
    void GetGraphDataForNMinutes(bool sinceLastSent, std::string& output, std::int64_t span);
    std::int64_t lastSentTimestamp() const { return lastSentTimestamp_; }

    // ---- The offline graph ----

    // Makes the file the offline file. Throws "Invalid file type" unless its extension is csv or
    // html (in any case), "File outside the log folder" unless it resolves (".." and links
    // followed) to a file in or below the log folder, "File cannot be opened" unless it opens for
    // reading as a regular file, and "File size is greater than 500 MB". A refused file leaves the
    // previous offline file in place.
    void LoadFileForPlottingGraph(std::string path);
    // {"Name": "CSV" or "HTML", "Row": [the column names after "Relative Time(mS)"]} from the
    // header line. Throws "No log file is loaded" before a file was taken, "File cannot be opened"
    // for one that no longer opens, and "DateTime Header is not found in incoming buffer" for a
    // first line without a log header (an empty first line or an empty file too): a file without
    // columns is no log to plot.
    void GetGraph2DetailsFromFile(nlohmann::json& output);
    // Chooses the column of parameter index `index` (column index + 3) for the points.
    void AddParamForOfflineGraph(std::int32_t index);
    // Appends {"Key": index, "Value": cell, "Info": "<date> <time>"} for every chosen cell of every
    // data row, rows in file order. Lines without the row markup, the header lines of further runs
    // appended to the file and a last line without its line end (a log cut short) are skipped.
    // Throws "File size is greater than 500 MB" for a line of that length.
    void GetOfflineGraphData(nlohmann::json& output);
    // The same points as the compact text of that array ("null" when there is none) between `head`
    // and `tail`, in one string of exactly their size: the file is read twice, to measure and to
    // write, so that a long log's answer is held once. Throws "No log file is loaded" and "File
    // cannot be opened" as the details do.
    std::string offlineGraphText(std::string_view head, std::string_view tail);

    const std::string& offlineFilePath() const { return offlineFilePath_; }
    std::int32_t offlineFileType() const { return offlineFileType_; }
    const std::set<std::int64_t>& offlineColumns() const { return offlineColumns_; }

  private:
    // Throws "No log file is loaded" before a file was taken and "File cannot be opened" for one
    // that no longer opens.
    void requireOfflineFile() const;
    // A chosen column as a read walks the rows: the cell's number and the point's key text.
    struct OfflineColumn {
        std::size_t cell = 0;
        std::string key;
    };
    // Calls row(info, cells, columns) for every data row with a chosen cell, of at most `lineLimit`
    // lines of the file: the row's date and time, its cells as far as the last chosen one, and the
    // chosen columns the row has, in ascending order. Returns the lines read.
    template <class Row>
    std::uint64_t forEachOfflineRow(Row&& row, std::uint64_t lineLimit = UINT64_MAX);
    sqlite3_stmt* statement(const std::string& sql);
    void execute(const std::string& sql, const char* failure);

    sqlite3* database_ = nullptr;
    std::int64_t lastSentTimestamp_ = 0;
    std::vector<std::int32_t> columns_;
    // Prepared once per schema and reused; a column change finalizes them all.
    storesql::StatementCache statements_;

    std::function<std::string()> logFolder_;
    std::int32_t offlineFileType_ = 2;  // 0 CSV, 1 HTML, 2 none
    std::string offlineFilePath_;
    std::set<std::int64_t> offlineColumns_;
};

}  // namespace vorn
