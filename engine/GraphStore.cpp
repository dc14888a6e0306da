#include "engine/GraphStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "app/AppHelpers.h"
#include "app/CommMsg.h"
#include "engine/LogTableWriter.h"
#include "engine/StoreSql.h"
#include "sdk/numbers/Numbers.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kCsvHeaderStart = "Date,Time,Relative Time(mS),";
constexpr std::string_view kHtmlHeaderStart =
    "</font></br></br><table border = \"1\" bgcolor = \"DarkBlue\"><font face = \" Arial\" Size = \"2\"><tr "
    "bgcolor = \"LightBlue\"><th>Date</th><th>Time</th><th>Relative Time(mS)</th><th>";
constexpr std::string_view kHtmlHeaderEnd = "</th></tr>";
constexpr std::string_view kHtmlRowStart = "<td>";
constexpr std::string_view kHtmlRowEnd = "</td></tr>";
constexpr const char* kTooLarge = "Size is greater then 2MB";
constexpr const char* kFileTooLarge = "File size is greater than 500 MB";

using namespace storesql;

#define VORN_GRAPH_TABLE "VornGraphTable1"
constexpr const char* kDrop = "DROP TABLE IF EXISTS " VORN_GRAPH_TABLE ";";
constexpr const char* kCreate =
    "CREATE TABLE " VORN_GRAPH_TABLE "(TIMESTAMP UNSIGNED BIG INT PRIMARY KEY, DATETIME TEXT);";
// Everything at or past 24 hours before the newest row: one row in the steady state, all of an
// earlier day after the clock jumped.
constexpr const char* kPrune = "DELETE FROM " VORN_GRAPH_TABLE
                               " WHERE TIMESTAMP <= (SELECT MAX(TIMESTAMP) FROM " VORN_GRAPH_TABLE ") - ?1;";
constexpr const char* kNewest = "SELECT MAX(TIMESTAMP) FROM " VORN_GRAPH_TABLE ";";
constexpr const char* kWindow = "SELECT * FROM " VORN_GRAPH_TABLE " WHERE TIMESTAMP > ?1 ORDER BY TIMESTAMP;";
#undef VORN_GRAPH_TABLE
constexpr const char* kNoDatabase = "the graph store has no database";
constexpr const char* kAddColumnFailed = "Error in inserting a column into table";
constexpr const char* kDeleteColumnFailed = "Error in deleting a column into table";

std::string columnName(std::int32_t uid) {
    return "C_" + std::to_string(uid);
}

// Reads a file line by line without ever holding a line as long as a file the offline graph refuses.
class LineReader {
  public:
    explicit LineReader(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {}
    ~LineReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    // The next line without its LF or CR LF; `ended` tells whether a line end followed it. False
    // at the end of the file.
    bool next(std::string& line, bool& ended) {
        line.clear();
        while (true) {
            if (pos_ == size_) {
                if (!fill()) {
                    ended = false;
                    return !line.empty();
                }
            }
            const char* begin = buffer_.data() + pos_;
            const void* found = std::memchr(begin, '\n', size_ - pos_);
            const std::size_t take = found != nullptr
                                         ? static_cast<std::size_t>(static_cast<const char*>(found) - begin)
                                         : size_ - pos_;
            if (line.size() + take >= GraphStore::kMaxOfflineFileSize)
                throw std::runtime_error(kFileTooLarge);
            line.append(begin, take);
            pos_ += take;
            if (found != nullptr) {
                ++pos_;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                ended = true;
                return true;
            }
        }
    }

  private:
    bool fill() {
        if (fd_ < 0) return false;
        ssize_t n;
        do {
            n = ::read(fd_, buffer_.data(), buffer_.size());
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        pos_ = 0;
        size_ = static_cast<std::size_t>(n);
        return true;
    }

    int fd_;
    std::array<char, 64 * 1024> buffer_{};
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
};

// The first `count` cells of a CSV text into `cells` (its strings reused): quoted cells per RFC
// 4180 (doubled quotes inside), others as they are. The rest of the text is not split. Runs of
// plain text are copied whole: a long log is split twice per answer.
void csvCells(std::string_view text, std::vector<std::string>& cells,
              std::size_t count = std::numeric_limits<std::size_t>::max()) {
    std::size_t used = 0;
    std::size_t at = 0;
    while (true) {
        if (used == cells.size()) cells.emplace_back();
        std::string& cell = cells[used++];
        cell.clear();
        // A quote opens a quoted run where the cell is still empty; a doubled quote inside it is
        // one quote, and a cell cut short by the end of the text keeps what it has.
        while (at < text.size() && text[at] == '"' && cell.empty()) {
            ++at;
            while (true) {
                const std::size_t quote = text.find('"', at);
                if (quote == std::string_view::npos) {
                    cell.append(text.substr(at));
                    at = text.size();
                    break;
                }
                cell.append(text.substr(at, quote - at));
                at = quote + 1;
                if (at < text.size() && text[at] == '"') {
                    cell += '"';
                    ++at;
                    continue;
                }
                break;
            }
        }
        const std::size_t comma = std::min(text.find(',', at), text.size());
        cell.append(text.substr(at, comma - at));
        if (comma == text.size() || used == count) break;
        at = comma + 1;
    }
    cells.resize(used);
}

std::vector<std::string> csvCells(std::string_view text) {
    std::vector<std::string> cells;
    csvCells(text, cells);
    return cells;
}

// "&amp;", "&lt;" and "&gt;" back to their characters; nothing else is touched.
std::string unescapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            const std::string_view rest = text.substr(i);
            if (rest.starts_with("&amp;")) {
                out += '&';
                i += 4;
                continue;
            }
            if (rest.starts_with("&lt;")) {
                out += '<';
                i += 3;
                continue;
            }
            if (rest.starts_with("&gt;")) {
                out += '>';
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The first `count` cells of an HTML row or header text, split at the separator, into `cells`.
void htmlCells(std::string_view text, std::string_view separator, std::vector<std::string>& cells,
               std::size_t count = std::numeric_limits<std::size_t>::max()) {
    cells.clear();
    std::size_t start = 0;
    for (std::size_t end;
         cells.size() + 1 < count && (end = text.find(separator, start)) != std::string_view::npos;
         start = end + separator.size())
        cells.push_back(unescapeHtml(text.substr(start, end - start)));
    const std::size_t end = std::min(text.find(separator, start), text.size());
    cells.push_back(unescapeHtml(text.substr(start, end - start)));
}

std::vector<std::string> htmlCells(std::string_view text, std::string_view separator) {
    std::vector<std::string> cells;
    htmlCells(text, separator, cells);
    return cells;
}

}  // namespace

GraphStore::GraphStore(std::function<std::string()> logFolder) : logFolder_(std::move(logFolder)) {}

GraphStore::~GraphStore() {
    detach();
}

// ---- The live graph's history ----

void GraphStore::setDatabase(sqlite3* database) {
    detach();
    database_ = database;
    createTable();
}

void GraphStore::detach() noexcept {
    statements_.clear();
    database_ = nullptr;
}

sqlite3_stmt* GraphStore::statement(const std::string& sql) {
    return statements_.get(database_, sql, kNoDatabase);
}

void GraphStore::execute(const std::string& sql, const char* failure) {
    if (database_ == nullptr) throw std::runtime_error(kNoDatabase);
    // Statements prepared against the old schema go first.
    statements_.clear();
    if (sqlite3_exec(database_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(failure);
}

void GraphStore::createTable() {
    if (database_ == nullptr) throw std::runtime_error(kNoDatabase);
    statements_.clear();
    sqlite3_exec(database_, kDrop, nullptr, nullptr, nullptr);
    columns_.clear();
    execute(kCreate, "Error in creating table");
}

bool GraphStore::hasColumn(std::int32_t uid) const {
    return std::find(columns_.begin(), columns_.end(), uid) != columns_.end();
}

void GraphStore::addColumn(std::int32_t uid) {
    if (hasColumn(uid)) throw std::runtime_error(kAddColumnFailed);
    execute(std::string("ALTER TABLE ") + kTableName + " ADD " + columnName(uid) + " TEXT;",
            kAddColumnFailed);
    columns_.push_back(uid);
}

void GraphStore::deleteColumn(std::int32_t uid) {
    const auto it = std::find(columns_.begin(), columns_.end(), uid);
    if (it == columns_.end()) return;
    execute(std::string("ALTER TABLE ") + kTableName + " DROP COLUMN " + columnName(uid) + ";",
            kDeleteColumnFailed);
    columns_.erase(it);
}

std::optional<std::int32_t> GraphStore::parseDecimal(std::string_view text) {
    const auto value = numbers::whole(text, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

GraphStore::GraphArgument GraphStore::parseGraphArgument(std::string_view argument) {
    const std::vector<std::string> fields = splitFields(std::string(argument));
    if (fields.size() != 2)
        throw std::invalid_argument("not \"<uid>,<direction>\": " + std::string(argument));
    const auto uid = parseDecimal(fields[0]);
    if (!uid || !parseDecimal(fields[1]))
        throw std::invalid_argument("not decimal: " + std::string(argument));
    return {*uid, fields[1]};
}

void GraphStore::AddExpressionToGraphs(std::string argument, std::int32_t& uid, json& output) {
    if (argument.empty()) return;
    const GraphArgument parsed = parseGraphArgument(argument);
    addColumn(parsed.uid);
    uid = parsed.uid;
    output["UID"] = std::to_string(parsed.uid);
    output["GraphDirection"] = parsed.direction;
}

void GraphStore::RemoveExpressionFromGraphs(std::int32_t uid) {
    deleteColumn(uid);
}

void GraphStore::StoreGraphData(const json& data) {
    if (database_ == nullptr) return;
    if (data.is_null() || data.empty()) throw std::runtime_error("Graph Json data is empty");
    if (!data.is_array()) return;
    GraphCycle cycle;
    bool first = true;
    for (const auto& element : data) {
        if (!element.is_object()) continue;
        std::int64_t timestamp = 0;
        if (const auto info = element.find("Info"); info != element.end() && info->is_string()) {
            const std::string& text = info->get_ref<const std::string&>();
            std::from_chars(text.data(), text.data() + text.size(), timestamp);
        }
        if (first) {
            cycle.timestamp = timestamp;
            if (const auto dt = element.find("DateTime"); dt != element.end() && dt->is_string())
                cycle.dateTime = dt->get<std::string>();
            first = false;
        } else if (timestamp != cycle.timestamp) {
            continue;  // it names another row
        }
        const auto key = element.find("Key");
        const auto value = element.find("Value");
        cycle.values.emplace_back(
            key != element.end() && key->is_number() ? key->get<std::int32_t>() : 0,
            value != element.end() && value->is_string() ? value->get<std::string>() : std::string());
    }
    storeCycle(cycle);
}

void GraphStore::storeCycle(const GraphCycle& cycle) {
    if (database_ == nullptr) return;
    if (cycle.values.empty()) throw std::runtime_error("Graph Json data is empty");
    // A uid given twice keeps its last value; uids without a column are skipped.
    std::vector<std::pair<std::int32_t, const std::string*>> row;
    row.reserve(cycle.values.size());
    for (const auto& entry : cycle.values) {
        if (!hasColumn(entry.first)) continue;
        const auto same =
            std::find_if(row.begin(), row.end(), [&](const auto& cell) { return cell.first == entry.first; });
        if (same != row.end())
            same->second = &entry.second;
        else
            row.emplace_back(entry.first, &entry.second);
    }
    std::string sql = std::string("INSERT INTO ") + kTableName + "(TIMESTAMP, DATETIME";
    for (const auto& [uid, value] : row) sql += ", " + columnName(uid);
    sql += ") VALUES (?1,?2";
    for (std::size_t i = 0; i < row.size(); ++i) sql += ",?" + std::to_string(i + 3);
    sql += ");";

    Transaction transaction(database_);
    if (sqlite3_stmt* prune = statement(kPrune)) {
        Use use(prune);
        sqlite3_bind_int64(prune, 1, kHistoryMilliseconds);
        sqlite3_step(prune);  // a failed prune keeps the rows; the store goes on
    }
    if (row.empty()) return;
    sqlite3_stmt* insert = statement(sql);
    if (insert == nullptr) return;
    Use use(insert);
    sqlite3_bind_int64(insert, 1, cycle.timestamp);
    bindText(insert, 2, cycle.dateTime);
    for (std::size_t i = 0; i < row.size(); ++i) bindText(insert, static_cast<int>(i + 3), *row[i].second);
    // A time stamp stored already keeps its row: the cycle is not stored.
    sqlite3_step(insert);
}

void GraphStore::GetGraphDataForNMinutes(bool sinceLastSent, std::string& output, std::int64_t span) {
    std::int64_t threshold = lastSentTimestamp_;
    if (!sinceLastSent) {
        std::int64_t newest = 0;
        if (sqlite3_stmt* read = statement(kNewest)) {
            Use use(read);
            if (sqlite3_step(read) == SQLITE_ROW) newest = sqlite3_column_int64(read, 0);
        }
        threshold = newest - span;
        lastSentTimestamp_ = newest;
    }
    sqlite3_stmt* window = statement(kWindow);
    if (window == nullptr) return;
    Use use(window);
    sqlite3_bind_int64(window, 1, threshold);
    const int count = sqlite3_column_count(window);
    // The uid of each value column.
    std::vector<std::pair<int, std::string>> valueColumns;
    for (int i = 2; i < count; ++i) {
        std::string name = sqlite3_column_name(window, i);
        const auto at = name.find("C_");
        if (at == std::string::npos) continue;
        name.erase(at, 2);
        valueColumns.emplace_back(i, std::move(name));
    }
    // The answer is built as text in place; within the cap it needs no further allocation.
    std::string message;
    message.reserve(kMaxAnswerBytes);
    message =
        R"({"Command":"PlayGraph1","CommandStatus":{"Message":"PlayGraph1 Success","Status":"Success"},"Data":[)";
    const std::size_t head = message.size();
    std::uint64_t counted = 0;
    bool any = false;
    const auto text = [&](int column) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(window, column));
        return bytes == nullptr
                   ? std::string_view()
                   : std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(window, column)));
    };
    // What a row's values share is written once per row: the date-time and time stamp, and each
    // column's key text once per read.
    std::vector<std::string> keys;
    for (const auto& [column, uid] : valueColumns) {
        std::string key = R"(,"Key":)";
        appendJsonString(key, uid);
        key += R"(,"Value":)";
        keys.push_back(std::move(key));
    }
    std::string rowHead;
    while (sqlite3_step(window) == SQLITE_ROW) {
        any = true;
        const std::string_view timestamp = text(0);
        const std::string_view dateTime = text(1);
        rowHead = R"({"DateTime":)";
        appendJsonString(rowHead, dateTime);
        rowHead += R"(,"Info":)";
        appendJsonString(rowHead, timestamp);
        for (std::size_t i = 0; i < valueColumns.size(); ++i) {
            const std::string_view value = text(valueColumns[i].first);
            counted +=
                dateTime.size() + valueColumns[i].second.size() + value.size() + timestamp.size() + 128;
            if (message.size() != head) message += ',';
            message += rowHead;
            message += keys[i];
            appendJsonString(message, value);
            message += '}';
        }
        if (counted > kMaxAnswerBytes) throw std::runtime_error(kTooLarge);
    }
    if (!any || counted == 0) return;
    message += "]}";
    output = std::move(message);
}

// ---- The offline graph ----

void GraphStore::LoadFileForPlottingGraph(std::string path) {
    const auto dot = path.rfind('.');
    const std::optional<LogFormat> format =
        dot == std::string::npos ? std::nullopt : parseLogFormat(std::string_view(path).substr(dot + 1));
    if (!format) throw std::runtime_error("Invalid file type");
    const std::string folderText = logFolder_ ? logFolder_() : std::string();
    std::error_code error;
    const fs::path folder = folderText.empty() ? fs::path() : fs::canonical(folderText, error);
    const fs::path file = fs::weakly_canonical(fs::path(path), error);
    if (folder.empty() || error || !fs::path(path).is_absolute() || !liesInside(file, folder))
        throw std::runtime_error("File outside the log folder");
    // A file that cannot be read as a file is refused: taken, it would plot nothing under a success.
    // Opened as the reads open it; non-blocking, so a FIFO at the name cannot hold the request.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error("File cannot be opened");
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular) throw std::runtime_error("File cannot be opened");
    if (static_cast<std::uint64_t>(info.st_size) >= kMaxOfflineFileSize)
        throw std::runtime_error(kFileTooLarge);
    offlineFilePath_ = file.string();
    offlineFileType_ = *format == LogFormat::Csv ? 0 : 1;
}

void GraphStore::requireOfflineFile() const {
    // A success without columns or points would hide that nothing can be plotted.
    if (offlineFileType_ == 2) throw std::runtime_error("No log file is loaded");
    if (!LineReader(offlineFilePath_).isOpen()) throw std::runtime_error("File cannot be opened");
}

void GraphStore::GetGraph2DetailsFromFile(json& output) {
    requireOfflineFile();
    LineReader reader(offlineFilePath_);
    if (!reader.isOpen()) throw std::runtime_error("File cannot be opened");
    std::string line;
    bool ended = false;
    reader.next(line, ended);
    const bool html = offlineFileType_ == 1;
    output["Name"] = html ? "HTML" : "CSV";
    const std::string_view start = html ? kHtmlHeaderStart : kCsvHeaderStart;
    const auto at = line.find(start);
    if (at == std::string::npos) throw std::runtime_error("DateTime Header is not found in incoming buffer");
    line.erase(at, start.size());
    if (html && std::string_view(line).ends_with(kHtmlHeaderEnd))
        line.resize(line.size() - kHtmlHeaderEnd.size());
    if (line.empty()) return;
    json& row = output["Row"];
    for (auto& name : html ? htmlCells(line, "</th><th>") : csvCells(line)) row.push_back(std::move(name));
}

void GraphStore::AddParamForOfflineGraph(std::int32_t index) {
    offlineColumns_.insert(static_cast<std::int64_t>(index) + 3);
}

template <class Row>
std::uint64_t GraphStore::forEachOfflineRow(Row&& row, std::uint64_t lineLimit) {
    if (offlineFileType_ == 2 || offlineColumns_.empty()) return 0;
    LineReader reader(offlineFilePath_);
    if (!reader.isOpen()) return 0;
    const bool html = offlineFileType_ == 1;
    const std::string_view headerStart = html ? kHtmlHeaderStart : kCsvHeaderStart;
    // Made once per read; a row is split only as far as the last chosen cell.
    std::vector<OfflineColumn> columns;
    for (const auto column : offlineColumns_) {
        if (column >= 2) columns.push_back({static_cast<std::size_t>(column), std::to_string(column - 3)});
    }
    const std::size_t count = columns.empty() ? 2 : std::max<std::size_t>(2, columns.back().cell + 1);
    std::uint64_t lines = 0;
    std::string line;
    std::string info;
    std::vector<std::string> cells;
    bool ended = false;
    while (lines < lineLimit && reader.next(line, ended)) {
        // The first line is the header.
        if (++lines == 1) continue;
        // A line cut by a crash, and the header of a further run appended to the file.
        if (!ended || line.find(headerStart) != std::string::npos) continue;
        if (html) {
            const auto cellsStart = line.find(kHtmlRowStart);
            if (cellsStart == std::string::npos || !std::string_view(line).ends_with(kHtmlRowEnd)) continue;
            const std::size_t from = cellsStart + kHtmlRowStart.size();
            if (from > line.size() - kHtmlRowEnd.size()) continue;
            htmlCells(std::string_view(line).substr(from, line.size() - kHtmlRowEnd.size() - from),
                      "</td><td>", cells, count);
        } else {
            csvCells(line, cells, count);
        }
        if (cells.size() < 2) continue;
        info.assign(cells[0]).append(" ").append(cells[1]);
        // The chosen cells the row has: the columns are in ascending order.
        std::size_t present = 0;
        while (present < columns.size() && columns[present].cell < cells.size()) ++present;
        if (present != 0)
            row(std::string_view(info), cells, std::span<const OfflineColumn>(columns.data(), present));
    }
    return lines;
}

void GraphStore::GetOfflineGraphData(json& output) {
    json points = json::array();
    forEachOfflineRow([&](std::string_view info, const std::vector<std::string>& cells,
                          std::span<const OfflineColumn> columns) {
        for (const auto& column : columns)
            points.push_back(
                {{"Key", column.key}, {"Value", cells[column.cell]}, {"Info", std::string(info)}});
    });
    if (points.empty()) return;
    if (!output.is_array()) output = json::array();
    for (auto& point : points) output.push_back(std::move(point));
}

std::string GraphStore::offlineGraphText(std::string_view head, std::string_view tail) {
    requireOfflineFile();
    // What the points of a row share, {"Info":<date and time>,"Key":, is made once per row, and
    // each column's key with ,"Value": once per read.
    std::string rowHead;
    std::vector<std::string> keyParts;
    const auto startRow = [&](std::string_view info, std::span<const OfflineColumn> columns) {
        rowHead.assign(R"({"Info":)");
        appendJsonString(rowHead, info);
        rowHead += R"(,"Key":)";
        while (keyParts.size() < columns.size()) {
            std::string part;
            appendJsonString(part, columns[keyParts.size()].key);
            part += R"(,"Value":)";
            keyParts.push_back(std::move(part));
        }
    };
    // The first read measures the text, so that the answer is one string of its exact size: a
    // growing string would hold up to three times the answer while it moves to a larger block.
    std::string scratch;
    std::uint64_t bytes = 0;
    std::uint64_t points = 0;
    const std::uint64_t lines =
        forEachOfflineRow([&](std::string_view info, const std::vector<std::string>& cells,
                              std::span<const OfflineColumn> columns) {
            startRow(info, columns);
            for (std::size_t i = 0; i < columns.size(); ++i) {
                scratch.clear();
                appendJsonString(scratch, cells[columns[i].cell]);
                // The point, and the comma or bracket before it.
                bytes += 1 + rowHead.size() + keyParts[i].size() + scratch.size() + 1;
            }
            points += columns.size();
        });
    std::string text;
    text.reserve(head.size() + (points == 0 ? 4 : bytes + 1) + tail.size());
    text += head;
    bool first = true;
    // The second read takes the lines the first one measured; a log written meanwhile gets no
    // more points than were counted.
    if (points != 0) {
        forEachOfflineRow(
            [&](std::string_view info, const std::vector<std::string>& cells,
                std::span<const OfflineColumn> columns) {
                startRow(info, columns);
                for (std::size_t i = 0; i < columns.size(); ++i) {
                    text += first ? '[' : ',';
                    first = false;
                    text += rowHead;
                    text += keyParts[i];
                    appendJsonString(text, cells[columns[i].cell]);
                    text += '}';
                }
            },
            lines);
    }
    text += first ? "null" : "]";
    text += tail;
    return text;
}

}  // namespace vorn
