#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppSettings.h"

namespace vorn {

// The two layouts of a log table; the value is the format index of the table's pieces.
enum class LogFormat : std::int32_t { Csv = 0, Html = 1 };

// "csv" or "html" in any case; nothing for any other text, which is never part of a file name.
std::optional<LogFormat> parseLogFormat(std::string_view selection);

// The last element of a file name given with "\" or "/" separators, without its extension.
std::string logFileStem(std::string_view fileName);

// One entry of the system information: the static columns of a table and the lines of the
// system-information file.
struct StaticEntry {
    std::string key;
    std::string value;
};

// The entries of every group of every component, in order; entries without a "Key" or "Value"
// text are left out. Null gives none; any other shape than an array of components with arrays of
// groups throws the JSON library's error.
std::vector<StaticEntry> staticEntriesOf(const nlohmann::json& commonData);

// A log file that cannot be opened, named with why (a missing log folder, say).
struct LogFileRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes "Vorn_System_Info.<format>" into the folder, replacing it: the client layout (first group
// of each member of every component) or the server layout (one CPU group, every memory group).
// Throws "Log file creation failed" for a format other than csv or html, the JSON library's error
// for a malformed document, and LogFileRefused "Log file creation failed: <path>: <reason>" when
// the file cannot be opened as openLogFileNoFollow opens it (nothing is written then).
void writeSystemInfoFile(const std::string& logFolder, const std::string& formatSelection,
                         const nlohmann::json& commonData, bool serverSku);

// Opens a file for writing without following a symbolic link at its name and only when it is a
// regular file with one name; replaced (emptied) or appended to. Returns the descriptor or -1
// with errno set and, when `reason` is given, why in a user's words: the system's ("Is a
// directory", "Too many levels of symbolic links" for a link) or what else stands at the name
// ("it is a FIFO, not a regular file").
int openLogFileNoFollow(const std::filesystem::path& path, bool append, std::string* reason = nullptr);

// The table file of one logging run: its name and opening, the header, the rows and when they
// reach the file. Rows gather in a buffer and are written out when more than "syncPeriod"
// milliseconds of rows have gathered (the first row after a header at once), when the buffer
// grows large, and at close; so a process that is killed loses only rows not yet written, and
// every earlier line is whole.
//
// Not thread-safe: the controller serialises the calls.
class LogTableWriter {
  public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    explicit LogTableWriter(WallClock wallClock);
    ~LogTableWriter();
    LogTableWriter(const LogTableWriter&) = delete;
    LogTableWriter& operator=(const LogTableWriter&) = delete;

    // The path the settings name for a new table file at the given time (log folder, the stem of
    // "fileName", the time stamp the file option asks for, the extension as the setting spells
    // it). Throws "Log file creation failed" for an unknown format or an empty log folder.
    static std::filesystem::path tablePath(const AppSettings& settings,
                                           std::chrono::system_clock::time_point now);

    // Closes the open file, then opens the file the settings name; returns its path. Throws
    // LogFileRefused "Log file creation failed: <path>: <reason>" when it cannot be opened (no log
    // folder, a link or another non-regular file at the name); the writer is then closed.
    std::filesystem::path open(const AppSettings& settings);
    // Writes out what is buffered and closes; nothing when closed.
    void close();
    bool isOpen() const { return fd_ >= 0; }
    LogFormat format() const { return format_; }

    // The header line: the four time cells, the static keys and the labels. Resets the row state;
    // the static values are kept for the rows of this header. Nothing is written while closed,
    // but the state is reset all the same.
    void writeHeader(std::span<const std::string> labels, std::vector<StaticEntry> statics);
    // One row of the values (one per label; nothing for a uid without value). Until every value
    // was present once since the header, a row with a missing value is not written. Returns true
    // when a row was written.
    bool writeRow(std::span<const std::optional<std::string>> values, std::int32_t syncPeriod);

    // Rows handed to the OS since the writer was made (for the benchmark and the tests).
    std::uint64_t flushCount() const { return flushes_; }

  private:
    void appendCell(std::string_view cell);
    void writeOut();

    WallClock wallClock_;
    int fd_ = -1;
    LogFormat format_ = LogFormat::Csv;
    std::filesystem::path path_;
    std::string buffer_;
    std::vector<std::string> staticValues_;
    bool valuesReady_ = false;
    bool rowWritten_ = false;  // since the header
    std::int64_t firstRowTime_ = 0;
    std::int64_t previousRowTime_ = 0;
    std::int64_t unflushedMs_ = 0;
    std::uint64_t flushes_ = 0;
};

}  // namespace vorn
