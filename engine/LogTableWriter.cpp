/*
 * Turns system information and polled values into CSV or HTML text and puts it into files opened
 * under strict rules. Two outputs share the token table, the escaping and openLogFileNoFollow:
 * writeSystemInfoFile builds its whole text and writes it in one go, while LogTableWriter keeps a
 * file open for a run. A run goes open, writeHeader, then writeRow for each turn, then close. Rows
 * collect in buffer_ and reach the descriptor through writeOut. The header resets the row state,
 * so it must come before the rows it describes.
 */
#include "engine/LogTableWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "app/AppHelpers.h"

namespace vorn {
namespace {

using nlohmann::json;

constexpr const char* kCreationFailed = "Log file creation failed";
constexpr const char* kSystemInfoName = "Vorn_System_Info";
constexpr const char* kCreateNewOption = "Create New With Time Stamp";
constexpr const char* kAppendOption = "Append To Existing File";
// Buffered rows beyond this size are written out whatever the sync period says, as a stream's
// own buffer would.
constexpr std::size_t kBufferLimit = 64 * 1024;

// The pieces of a log table, by format index. Lines end with CR LF.
struct LogTokens {
    std::string_view headerStart;
    std::string_view headerSeparator;
    std::string_view headerEnd;
    std::string_view rowStart;
    std::string_view valueSeparator;
    std::string_view rowEnd;
    std::string_view headerCellEnd;  // closes the last header cell of a table line
    std::string_view valueCellEnd;   // closes the last value cell of a table line
};

// The order must match the LogFormat values, since tokensOf uses the value as the index: Csv is 0
// and Html is 1. The HTML headerStart also opens a new table, so each heading begins its own.
constexpr std::array<LogTokens, 2> kTokens = {{
    {"", ",", "\r\n", "", ",", "\r\n", "", ""},
    {"</font></br></br><table border = \"1\" bgcolor = \"DarkBlue\"><font face = \" Arial\" Size = \"2\"><tr "
     "bgcolor = \"LightBlue\"><th>",
     "</th><th>", "</tr>\r\n", "<tr bgcolor = \"AliceBlue\"><td>", "</td><td>", "</tr>\r\n", "</th>",
     "</td>"},
}};

const LogTokens& tokensOf(LogFormat format) {
    // The index is not checked, so the format has to be one of the enum's values; parseLogFormat
    // yields no others.
    return kTokens[static_cast<std::size_t>(format)];
}

// A cell as the format stores it: in CSV quoted (inner quotes doubled) only when it holds a
// separator, a quote or a line break; in HTML with "&", "<" and ">" as entities.
void appendEscaped(std::string& out, std::string_view cell, LogFormat format) {
    if (format == LogFormat::Csv) {
        if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
            out += cell;
            return;
        }
        // For example, the cell a,"b" is stored as "a,""b""", which a CSV reader takes back as one
        // cell.
        out += '"';
        for (const char c : cell) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
        return;
    }
    // Plain text is copied in runs: start marks the first character not yet copied, and each
    // entity first flushes the run before it. For "a<b" that appends "a", then "&lt;", and the
    // final append adds "b".
    std::size_t start = 0;
    for (std::size_t i = 0; i < cell.size(); ++i) {
        const char* entity = nullptr;
        switch (cell[i]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            default:
                // Continues the for loop, not the switch, so an ordinary character just lengthens
                // the current run.
                continue;
        }
        out.append(cell.substr(start, i - start));
        out += entity;
        start = i + 1;
    }
    out.append(cell.substr(start));
}

std::int64_t epochMs(std::chrono::system_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// Writes the whole text; false with errno set on failure.
bool writeAll(int fd, std::string_view text) {
    // write may take only part of the text, so the loop goes on with the rest. A signal that
    // interrupts it before any byte is written only leads to another try.
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// This check and its two siblings throw std::runtime_error for a wrong shape, so the loops over
// their results can rely on having an array.
const json& groupsOf(const json& member) {
    if (!member.is_array()) throw std::runtime_error("system information: a group list is not an array");
    return member;
}

const json& entriesOf(const json& group) {
    if (!group.is_object()) throw std::runtime_error("system information: a group is not an object");
    const auto it = group.find("Value");
    if (it == group.end() || it->is_null()) {
        // Static because a reference is returned: a group with a missing or null "Value" counts as
        // having no entries, and the empty array must outlive the call.
        static const json none = json::array();
        return none;
    }
    if (!it->is_array())
        throw std::runtime_error("system information: the entries of a group are not an array");
    return *it;
}

const json& componentsOf(const json& commonData) {
    if (!commonData.is_array()) throw std::runtime_error("system information is not an array of components");
    return commonData;
}

// The pointer refers into the JSON document and is valid only while that document lives unchanged.
// Null covers a non-object entry, a missing name and a value that is not text, so callers need one
// test.
const std::string* entryText(const json& entry, const char* name) {
    if (!entry.is_object()) return nullptr;
    const auto it = entry.find(name);
    return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool isInformation(const std::string& name) {
    return name.find("Information") != std::string::npos;
}

// Lines of the system-information file.
class SystemInfoText {
  public:
    explicit SystemInfoText(LogFormat format) : format_(format), tokens_(tokensOf(format)) {}

    void heading(std::string_view text, bool escape = true) {
        out_ += tokens_.headerStart;
        if (escape)
            appendEscaped(out_, text, format_);
        else
            out_ += text;
        out_ += tokens_.headerEnd;
    }
    // The component's name as JSON text; in CSV it keeps its own quotes.
    void componentHeading(const json& name) {
        // Invalid UTF-8 in the name is replaced; the default error handler would throw and the
        // file would not be written.
        const std::string text = name.dump(-1, ' ', false, json::error_handler_t::replace);
        out_ += tokens_.headerStart;
        // The JSON text already carries quotes, and CSV escaping would double them: "CPU" would
        // come out as """CPU""".
        if (format_ == LogFormat::Csv)
            out_ += text;
        else
            appendEscaped(out_, text, format_);
        out_ += tokens_.headerEnd;
    }
    // An entry is a child when its "Parent" equals the key of the latest non-child entry. That key
    // stays in currentParent_ across calls until resetParent, so a following group can continue
    // the same parent.
    void entries(const json& group) {
        for (const auto& entry : entriesOf(group)) {
            const std::string* key = entryText(entry, "Key");
            const std::string* value = entryText(entry, "Value");
            if (key == nullptr || value == nullptr) continue;
            const std::string* parent = entryText(entry, "Parent");
            const bool child = parent != nullptr && *parent == currentParent_;
            out_ += tokens_.rowStart;
            appendEscaped(out_, *key, format_);
            out_ += tokens_.valueSeparator;
            // A parent with an empty value gets a single space, while a child's empty value stays
            // empty. With key "Cache" and value "", then key "L1", value "" and parent "Cache",
            // the CSV lines are "Cache, " and "L1,".
            appendEscaped(out_, value->empty() && !child ? std::string_view(" ") : std::string_view(*value),
                          format_);
            out_ += tokens_.rowEnd;
            // Children leave the parent in place, so several in a row all match it.
            if (!child) currentParent_ = *key;
        }
    }
    void rowEnd() { out_ += tokens_.rowEnd; }
    void resetParent() { currentParent_.clear(); }
    const std::string& text() const { return out_; }

  private:
    LogFormat format_;
    const LogTokens& tokens_;
    std::string out_;
    std::string currentParent_;
};

// Components that are not objects or have no "pluginName" are passed over. Of each member read,
// just the first group is written.
void clientLayout(SystemInfoText& file, const json& commonData) {
    for (const auto& component : componentsOf(commonData)) {
        if (!component.is_object() || !component.contains("pluginName")) continue;
        file.componentHeading(component.at("pluginName"));
        // An object's members are kept in ascending name order.
        for (const auto& [name, member] : component.items()) {
            // Stops at the first name without "Information", so the members read are the leading
            // ones in name order. Capital letters sort before lower case, which places a name such
            // as "Information" ahead of "pluginName".
            if (!isInformation(name)) break;
            const json& groups = groupsOf(member);
            if (!groups.empty()) file.entries(groups.front());
        }
        file.rowEnd();
    }
}

void serverLayout(SystemInfoText& file, const json& commonData) {
    // Shared by all components: once one CPU component has given its entries, later ones add just
    // the closing row end. A CPU component whose group list is empty leaves it false, so the next
    // one still gets its turn.
    bool cpuWritten = false;
    for (const auto& component : componentsOf(commonData)) {
        const std::string* plugin = entryText(component, "pluginName");
        if (plugin == nullptr) continue;
        if (*plugin == "CPU Component") {
            for (const auto& [name, member] : component.items()) {
                if (!isInformation(name) || cpuWritten) break;
                const json& groups = groupsOf(member);
                if (!groups.empty()) {
                    file.entries(groups.front());
                    cpuWritten = true;
                }
                break;  // the first Information member only
            }
            file.rowEnd();
        } else if (*plugin == "MEM Component") {
            // A key left over from the CPU entries must not turn a memory entry into a child.
            file.resetParent();
            for (const auto& [name, member] : component.items()) {
                if (!isInformation(name)) break;
                // Every group is written here, unlike the CPU branch, and each member's groups are
                // followed by a row end of their own.
                for (const auto& group : groupsOf(member)) file.entries(group);
                file.rowEnd();
            }
            file.rowEnd();
        }
    }
}

}  // namespace

std::optional<LogFormat> parseLogFormat(std::string_view selection) {
    // Only the selection is folded, so the words compared against must be in lower case. Just A to
    // Z are folded, which keeps the result independent of the locale.
    auto equalsFolded = [selection](std::string_view word) {
        if (selection.size() != word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = selection[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i]) return false;
        }
        return true;
    };
    if (equalsFolded("csv")) return LogFormat::Csv;
    if (equalsFolded("html")) return LogFormat::Html;
    return std::nullopt;
}

std::string logFileStem(std::string_view fileName) {
    const auto separator = fileName.find_last_of("\\/");
    std::string_view name = separator == std::string_view::npos ? fileName : fileName.substr(separator + 1);
    // These two names consist of dots alone, and cutting at the last dot would change them into ""
    // and ".".
    if (name == "." || name == "..") return std::string(name);
    const auto dot = name.rfind('.');
    // Only the last extension goes, and a leading dot is part of the name: "logs\run.v2.csv" gives
    // "run.v2", while ".trace" stays ".trace".
    if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
    return std::string(name);
}

std::vector<StaticEntry> staticEntriesOf(const json& commonData) {
    std::vector<StaticEntry> entries;
    if (commonData.is_null()) return entries;
    for (const auto& component : componentsOf(commonData)) {
        // Stricter than the two file layouts, which skip a component that is not an object.
        if (!component.is_object())
            throw std::runtime_error("system information: a component is not an object");
        for (const auto& [name, member] : component.items()) {
            // Skips instead of stopping, so "Information" members count wherever they stand among
            // the names, and all their groups are read.
            if (!isInformation(name)) continue;
            for (const auto& group : groupsOf(member)) {
                for (const auto& entry : entriesOf(group)) {
                    const std::string* key = entryText(entry, "Key");
                    const std::string* value = entryText(entry, "Value");
                    if (key != nullptr && value != nullptr) entries.push_back({*key, *value});
                }
            }
        }
    }
    return entries;
}

namespace {

// What stands at a log file's name that is not a regular file of that name alone, as the refusal
// tells it: the user removes or renames what is there.
std::string notALogFile(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
    if (S_ISLNK(info.st_mode)) return std::strerror(ELOOP);
    if (S_ISFIFO(info.st_mode)) return "it is a FIFO, not a regular file";
    if (S_ISSOCK(info.st_mode)) return "it is a socket, not a regular file";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "it is a device, not a regular file";
    // openLogFileNoFollow turns down an opened regular file for its link count alone, so that is
    // the reason given.
    if (S_ISREG(info.st_mode)) return "the file has another name too (a hard link), so it is not written";
    return "it is not a regular file";
}

[[noreturn]] void refuseFile(const std::filesystem::path& path, const std::string& reason) {
    throw LogFileRefused(std::string(kCreationFailed) + ": " + path.string() + ": " + reason);
}

}  // namespace

int openLogFileNoFollow(const std::filesystem::path& path, bool append, std::string* reason) {
    // errno is set last, because the work on the reason text before it may change errno.
    const auto refuse = [&](std::string why, int error) {
        if (reason != nullptr) *reason = std::move(why);
        errno = error;
        return -1;
    };
    // Non-blocking, so a FIFO planted at the name cannot hold the open; it is refused below.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
    // O_NOFOLLOW concerns just the last element of the path; links among the folders are still
    // followed. A missing file is created, but a missing folder makes the open fail.
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        // Saved at once, since lstat below can overwrite errno.
        const int error = errno;
        struct stat info {};
        // A FIFO or socket without a reader answers "No such device or address": what is there
        // says more. Looked at only to tell it; nothing is opened through it.
        if (error == ENXIO && ::lstat(path.c_str(), &info) == 0) return refuse(notALogFile(info), error);
        return refuse(std::strerror(error), error);
    }
    struct stat info {};
    // The checks use the descriptor, not the path, so they describe the very file that was opened
    // even if the name has been changed since. If fstat fails, info is still zeroed and the
    // general reason is given.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        ::close(fd);
        return refuse(notALogFile(info), ELOOP);
    }
    // Emptied only once it is known to be the file of that name alone.
    if ((!append && ::ftruncate(fd, 0) != 0) || ::fcntl(fd, F_SETFL, append ? O_APPEND : 0) != 0) {
        // Kept because close may change errno.
        const int saved = errno;
        ::close(fd);
        return refuse(std::strerror(saved), saved);
    }
    // F_SETFL replaced the status flags, so the descriptor blocks again and writes wait instead of
    // failing with EAGAIN. O_APPEND had to be named again in that call, or an appending log would
    // have lost it.
    return fd;
}

void writeSystemInfoFile(const std::string& logFolder, const std::string& formatSelection,
                         const json& commonData, bool serverSku) {
    const auto format = parseLogFormat(formatSelection);
    if (!format || logFolder.empty()) throw std::runtime_error(kCreationFailed);
    // The text is built in full before the file is opened, so malformed system information throws
    // while an existing file is still untouched.
    SystemInfoText file(*format);
    file.heading("Vorn System Information");
    if (!commonData.is_null()) {
        if (serverSku)
            serverLayout(file, commonData);
        else
            clientLayout(file, commonData);
    }
    // The parts are simply joined, so the folder must end with its separator. The extension keeps
    // the spelling of the setting: "CSV" gives a name ending in ".CSV".
    const std::filesystem::path path = logFolder + kSystemInfoName + "." + formatSelection;
    std::string reason;
    const int fd = openLogFileNoFollow(path, false, &reason);
    // Refused as the table file is: a prepared log without its system information would pass for
    // a whole one.
    if (fd < 0) refuseFile(path, reason);
    // A write that fails leaves the file short; the run goes on.
    writeAll(fd, file.text());
    ::close(fd);
}

LogTableWriter::LogTableWriter(WallClock wallClock) : wallClock_(std::move(wallClock)) {
    if (!wallClock_) wallClock_ = [] { return std::chrono::system_clock::now(); };
}

LogTableWriter::~LogTableWriter() {
    close();
}

std::filesystem::path LogTableWriter::tablePath(const AppSettings& settings,
                                                std::chrono::system_clock::time_point now) {
    if (!parseLogFormat(settings.logFormatUserSelection) || settings.logPath.empty())
        throw std::runtime_error(kCreationFailed);
    // Joined without a separator, as for the system-information file. Only the stem of the
    // configured name is used, so folders given in it have no effect.
    std::string path = settings.logPath + logFileStem(settings.logFileName);
    if (settings.logOptionSelection == kCreateNewOption && settings.appendTimeStamp)
        path += formatTimeWithMilliseconds("_%d-%m-%Y_%HH-%M-%SS", now);
    path += "." + settings.logFormatUserSelection;
    return path;
}

std::filesystem::path LogTableWriter::open(const AppSettings& settings) {
    // Rows still buffered belong to the previous file and must reach it before the descriptor
    // changes. It also means that a throw below leaves the writer closed.
    close();
    const auto path = tablePath(settings, wallClock_());
    std::string reason;
    // Any option other than the append one empties an existing file, also the time-stamp option
    // when appendTimeStamp is off and the name repeats.
    const int fd = openLogFileNoFollow(path, settings.logOptionSelection == kAppendOption, &reason);
    // The file named with why: a log folder removed since the start says so.
    if (fd < 0) refuseFile(path, reason);
    fd_ = fd;
    // Safe to dereference, as tablePath has already thrown for an unknown format.
    format_ = *parseLogFormat(settings.logFormatUserSelection);
    path_ = path;
    return path;
}

void LogTableWriter::close() {
    if (fd_ < 0) return;
    // Must come before the descriptor is closed, or the buffered rows would be lost.
    writeOut();
    ::close(fd_);
    fd_ = -1;
    buffer_.clear();
}

void LogTableWriter::writeOut() {
    if (buffer_.empty() || fd_ < 0) return;
    writeAll(fd_, buffer_);
    // Counts write-outs, not rows: the header adds one, and a batch of several rows also adds one.
    ++flushes_;
    buffer_.clear();
}

void LogTableWriter::appendCell(std::string_view cell) {
    appendEscaped(buffer_, cell, format_);
}

void LogTableWriter::writeHeader(std::span<const std::string> labels, std::vector<StaticEntry> statics) {
    // Rows are held back again until every label has had a value in one turn, and the next row
    // becomes time zero for the relative times.
    valuesReady_ = false;
    rowWritten_ = false;
    firstRowTime_ = 0;
    previousRowTime_ = 0;
    unflushedMs_ = 0;
    staticValues_.clear();
    // Only the values are moved out; the keys stay in statics for the header cells below. Values
    // and keys keep the same order, so each row's static cells fall under their headings.
    for (auto& entry : statics) staticValues_.push_back(std::move(entry.value));
    if (fd_ < 0) return;
    const LogTokens& t = tokensOf(format_);
    buffer_ += t.headerStart;
    buffer_ += "Date";
    buffer_ += t.headerSeparator;
    buffer_ += "Time";
    buffer_ += t.headerSeparator;
    buffer_ += "Relative Time(mS)";
    buffer_ += t.headerSeparator;
    buffer_ += "Diff time(mS)";
    for (const auto& entry : statics) {
        buffer_ += t.headerSeparator;
        appendCell(entry.key);
    }
    for (const auto& label : labels) {
        buffer_ += t.headerSeparator;
        appendCell(label);
    }
    buffer_ += t.headerCellEnd;
    buffer_ += t.headerEnd;
    // Written out at once, so the file shows its columns even before the first row.
    writeOut();
}

bool LogTableWriter::writeRow(std::span<const std::optional<std::string>> values, std::int32_t syncPeriod) {
    // Needed once per header: after one complete turn, a missing value becomes an empty cell and
    // the row is still written. This is settled before the check for an open file, so it also
    // advances while closed.
    if (!valuesReady_) {
        for (const auto& value : values) {
            if (!value) return false;
        }
        valuesReady_ = true;
    }
    if (fd_ < 0) return false;
    const auto when = wallClock_();
    const std::int64_t now = epochMs(when);
    const LogTokens& t = tokensOf(format_);
    // Date and time are formatted apart, so no separator ever passes through strftime.
    buffer_ += t.rowStart;
    buffer_ += formatLocalTime("%d/%m/%Y", std::chrono::floor<std::chrono::seconds>(when));
    buffer_ += t.valueSeparator;
    buffer_ += formatTimeWithMilliseconds("%H:%M:%S:", when);
    buffer_ += t.valueSeparator;
    const bool first = !rowWritten_;
    if (first) {
        firstRowTime_ = now;
        rowWritten_ = true;
    }
    // Rows at 1000, 2000 and 3500 ms get the relative times 0, 1000 and 2500 and the differences
    // 0, 1000 and 1500.
    buffer_ += std::to_string(now - firstRowTime_);
    buffer_ += t.valueSeparator;
    buffer_ += std::to_string(first ? 0 : now - previousRowTime_);
    for (const auto& value : staticValues_) {
        buffer_ += t.valueSeparator;
        appendCell(value);
    }
    for (const auto& value : values) {
        buffer_ += t.valueSeparator;
        // The separator is added even without a value, which keeps the later cells under their
        // labels.
        if (value) appendCell(*value);
    }
    buffer_ += t.valueCellEnd;
    buffer_ += t.rowEnd;
    // After a header previousRowTime_ is 0, so the first row adds the whole time since the epoch
    // and exceeds an ordinary sync period. With a period of 2000, rows at later gaps of 1000 and
    // 1500 ms then reach 1000, which waits, and 2500, which writes both.
    unflushedMs_ += now - previousRowTime_;
    previousRowTime_ = now;
    // A period of 0 (or less) hands every row over, also rows within one millisecond.
    if (unflushedMs_ > syncPeriod || syncPeriod <= 0) {
        writeOut();
        unflushedMs_ = 0;
    } else if (buffer_.size() > kBufferLimit) {
        // A write-out for size leaves unflushedMs_ running, so the next one due by time is not put
        // off.
        writeOut();
    }
    return true;
}

}  // namespace vorn
