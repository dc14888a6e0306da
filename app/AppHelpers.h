#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// ---- Time ----

// Calendar fields of a seconds-since-1970 value in local time; nothing when the conversion fails.
std::optional<std::tm> getLocalTime(std::time_t time);

// The current local time formatted with strftime conversion specifiers ("%F_%T"); empty when the
// local time cannot be obtained.
std::string getCurrentTimeString(const std::string& format);

// The local time, followed directly by the three-digit milliseconds of its second; the format
// supplies any separator ("%H:%M:%S:").
std::string getTimeWithMilliseconds(const std::string& format);

// As getTimeWithMilliseconds; also gives the milliseconds since 1970-01-01 00:00:00 UTC of the
// same instant.
std::string getTimeWithMillisecondsAndEpoch(const std::string& format, std::int64_t& epochMilliseconds);

// The same texts for a given instant (the clock is the caller's).
std::string formatLocalTime(const std::string& format, std::chrono::system_clock::time_point when);
std::string formatTimeWithMilliseconds(const std::string& format, std::chrono::system_clock::time_point when);

// ---- Folders ----

// Folder of the running executable, with its trailing separator. Throws std::runtime_error
// "Getting executable path failed" when it cannot be read.
std::string getExecutablePath();

// Makes the path the working folder; the result is not checked.
void setCurrentDirectory(const std::string& path);

// ---- JSON files ----

// Finds the file by bare name below the search folder (the working folder) and parses it
// strictly into out. Folders are walked depth first with the entries of each folder in
// ascending byte order of their names; the last match wins, so a file in a subfolder listed
// after the working folder's own file overrides it. Throws std::runtime_error with
// "<name>: does not exist", "<file name>: not readable", the parser's message, or
// "Json object is null". Returns 0.
int readJsonFile(const std::string& fileName, nlohmann::json& out,
                 const std::filesystem::path& searchRoot = ".");

// readJsonFile for a file read again and again. The document is kept with the stamps (device,
// inode, type, size, modification and change times) of every folder the walk read and of the file
// it found. While every stamp holds, a read answers a copy of it without walking or parsing; when
// only a folder changed (an entry came, went or was renamed), the folders are walked again and
// the file is parsed again only if the walk finds another one or the file's stamp moved. Stamps
// taken less than two seconds after they last changed are not trusted (a second change within the
// file system's clock tick would leave them as they are): such a file is parsed afresh each time
// until it settles, and such folders are walked again.
class JsonFileCache {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // `now` tells how old a stamp is; tests give their own.
    explicit JsonFileCache(Clock now = std::chrono::system_clock::now) : now_(std::move(now)) {}

    // What readJsonFile(fileName, out, searchRoot) leaves in out, or its exception; a failed read
    // keeps nothing.
    nlohmann::json read(const std::string& fileName, const std::filesystem::path& searchRoot = ".");

    struct Stamp {
        bool exists = false;
        std::uint64_t device = 0, inode = 0, mode = 0, size = 0;
        std::int64_t modified = 0, changed = 0;  // nanoseconds since 1970
        bool operator==(const Stamp&) const = default;
    };

    // How many reads walked and parsed.
    std::size_t parses() const {
        std::lock_guard lock(mutex_);
        return parses_;
    }

  private:
    const Clock now_;
    mutable std::mutex mutex_;  // guards everything below
    std::size_t parses_ = 0;
    std::string fileName_;
    std::filesystem::path searchRoot_;
    std::vector<std::pair<std::filesystem::path, Stamp>> folders_;  // walked; empty: not yet settled
    std::vector<std::pair<std::filesystem::path, Stamp>> file_;     // the file found
    std::optional<nlohmann::json> document_;
};

// ---- JSON numbers ----

// Whether a boolean stands for the number 1 or 0 where a number is read.
enum class JsonBooleans { Refused, AsNumbers };

// A JSON number read into a 32-bit signed field: an integer or an unsigned integer as it is, a
// floating-point number cut towards zero, and a boolean as 1 or 0 where `booleans` allows it.
// Nothing when the number does not fit 32 bits (it is never wrapped); throws std::runtime_error
// "type must be number, but is <type>" for a value of any other type.
std::optional<std::int32_t> jsonInt32(const nlohmann::json& value, JsonBooleans booleans);

// ---- Texts and containers ----

// Replaces every occurrence of pattern in place; each search resumes right after the inserted
// text. An empty pattern changes nothing.
void replaceAll(std::string& text, const std::string& pattern, const std::string& replacement);

// Replaces every occurrence of pattern; each search resumes one character after the start of
// the previous match, or right after the inserted text when the replacement itself holds the
// pattern past its first character (which would otherwise never end). An empty pattern changes
// nothing.
std::string replaceAllCopy(std::string text, std::string pattern, std::string replacement);

template <typename Value>
std::set<int> getMapKeys(const std::map<int, Value>& map) {
    std::set<int> keys;
    for (const auto& entry : map) keys.insert(entry.first);
    return keys;
}

// ---- Saved files ----

// Lists the saved files of one folder. args is "<folder>,<kind>"; out."Key" is the kind and
// out."List" the names of the folder's ".csv", ".html" and ".json" files (extension compared
// without case, subfolders not entered, names in ascending order), absent when there is none. Throws
// std::runtime_error "Argument size is not equal to 2" unless args has exactly two parts, and the file
// system's error for a folder that cannot be listed.
void GetAllFilesInDir(const std::string& args, nlohmann::json& out);

// The words whose presence on the first line marks a saved file of a kind: "KeshWorkSpace"
// (workspace), "KeshScript" (script), "Vorn Alert" (alert), "Date,Time" or
// "<th>Date</th><th>Time</th>" (log). An unknown kind has none.
std::vector<std::string_view> savedFileHeaderWords(std::string_view kind);

// True when the file's first line carries one of the kind's header words.
bool isSavedFileOfKind(const std::filesystem::path& file, std::string_view kind);

// True when `path` names something below `folder`, both already resolved: compared element by
// element, so "/logs-old" is not inside "/logs" and the folder itself is not inside.
bool liesInside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace vorn
