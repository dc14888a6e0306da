#include "app/AppHelpers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "sdk/jsondepth/JsonDepth.h"

namespace vorn {

namespace fs = std::filesystem;

// ---- Time ----

std::optional<std::tm> getLocalTime(std::time_t time) {
    std::tm fields{};
    if (localtime_r(&time, &fields) == nullptr) return std::nullopt;
    return fields;
}

std::string formatLocalTime(const std::string& format, std::chrono::system_clock::time_point when) {
    const auto fields = getLocalTime(std::chrono::system_clock::to_time_t(when));
    if (!fields || format.empty()) return {};
    // strftime reports 0 both for an empty result and for a buffer too small; grow a few times.
    for (std::size_t size = 128; size <= 16384; size *= 4) {
        std::string buffer(size, '\0');
        const std::size_t n = std::strftime(buffer.data(), buffer.size(), format.c_str(), &*fields);
        if (n > 0) {
            buffer.resize(n);
            return buffer;
        }
    }
    return {};
}

std::string formatTimeWithMilliseconds(const std::string& format,
                                       std::chrono::system_clock::time_point when) {
    const auto sinceEpoch = when.time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    if (ms < 0) ms += 1000;
    std::array<char, 4> digits{};
    digits[0] = static_cast<char>('0' + ms / 100);
    digits[1] = static_cast<char>('0' + ms / 10 % 10);
    digits[2] = static_cast<char>('0' + ms % 10);
    // The calendar fields belong to the whole second that holds the milliseconds.
    const auto second = std::chrono::floor<std::chrono::seconds>(when);
    return formatLocalTime(format, second) + std::string(digits.data(), 3);
}

std::string getCurrentTimeString(const std::string& format) {
    return formatLocalTime(format, std::chrono::system_clock::now());
}

std::string getTimeWithMilliseconds(const std::string& format) {
    return formatTimeWithMilliseconds(format, std::chrono::system_clock::now());
}

std::string getTimeWithMillisecondsAndEpoch(const std::string& format, std::int64_t& epochMilliseconds) {
    const auto now = std::chrono::system_clock::now();
    epochMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return formatTimeWithMilliseconds(format, now);
}

// ---- Folders ----

std::string getExecutablePath() {
    constexpr std::size_t kMaxPath = 2048;
    std::array<char, kMaxPath> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // A full buffer may hold a cut path, which would name the wrong folder.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        throw std::runtime_error("Getting executable path failed");
    }
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) throw std::runtime_error("Getting executable path failed");
    path.resize(slash + 1);
    return path;
}

void setCurrentDirectory(const std::string& path) {
    std::error_code ignored;
    fs::current_path(path, ignored);
}

// ---- JSON files ----

namespace {

// Depth-first walk, each folder's entries in ascending byte order of their names, so that the
// same tree always gives the same match whatever order the file system lists it in. Folders that
// cannot be read are passed over; symbolic links to folders are not followed (no cycles). Every
// folder the walk tried goes to `walked` when given. The folder listing is read directly: a
// features file is looked up on every control tree build.
void findLastMatch(const fs::path& folder, const std::string& name, std::optional<fs::path>& match,
                   std::vector<fs::path>* walked = nullptr) {
    if (walked != nullptr) walked->push_back(folder);
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    struct Entry {
        std::string name;
        bool folder;  // a folder itself, not a link to one
    };
    std::vector<Entry> entries;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view entryName = entry->d_name;
        if (entryName == "." || entryName == "..") continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            isFolder = ::lstat((folder / entryName).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        entries.push_back({std::string(entryName), isFolder});
    }
    ::closedir(listing);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const auto& entry : entries) {
        if (entry.name == name) match = folder / entry.name;
        if (entry.folder) findLastMatch(folder / entry.name, name, match, walked);
    }
}

// The parse of readJsonFile: the file the walk found for `fileName`, if any, into out.
void parseMatch(const std::string& fileName, const std::optional<fs::path>& match, nlohmann::json& out) {
    if (!match) throw std::runtime_error(fileName + ": does not exist");

    std::error_code ec;
    std::ifstream file(*match, std::ios::binary);
    if (!file.good() || fs::is_directory(*match, ec)) {
        throw std::runtime_error(match->filename().string() + ": not readable");
    }
    try {
        out = parseJsonWithinDepth(file);
    } catch (const nlohmann::json::exception& e) {
        // The library's error rides along nested, so that a caller can say in its own words what
        // was wrong and where.
        std::throw_with_nested(std::runtime_error(e.what()));
    } catch (const JsonTooDeep& e) {
        throw std::runtime_error(match->filename().string() + ": " + e.what());
    }
    file.close();
    if (out.is_null()) throw std::runtime_error("Json object is null");
}

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

JsonFileCache::Stamp stampOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {true,
            static_cast<std::uint64_t>(info.st_dev),
            static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::uint64_t>(info.st_mode),
            static_cast<std::uint64_t>(info.st_size),
            nanoseconds(info.st_mtim),
            nanoseconds(info.st_ctim)};
}

}  // namespace

int readJsonFile(const std::string& fileName, nlohmann::json& out, const fs::path& searchRoot) {
    std::optional<fs::path> match;
    if (!fileName.empty()) findLastMatch(searchRoot, fileName, match);
    parseMatch(fileName, match, out);
    return 0;
}

nlohmann::json JsonFileCache::read(const std::string& fileName, const fs::path& searchRoot) {
    std::lock_guard lock(mutex_);
    if (!document_ || fileName != fileName_ || searchRoot != searchRoot_) {
        document_.reset();
        folders_.clear();
        file_.clear();
    }
    const auto holds = [](const auto& stamps) {
        return !stamps.empty() && std::all_of(stamps.begin(), stamps.end(), [](const auto& entry) {
            return stampOf(entry.first) == entry.second;
        });
    };
    // Nothing the walk read has changed: the same file, unchanged.
    if (document_ && holds(folders_) && holds(file_)) return *document_;

    // A folder changed (a file beside ours came or went), or was too young to trust: walk again.
    folders_.clear();
    std::vector<fs::path> walked;
    std::optional<fs::path> match;
    if (!fileName.empty()) findLastMatch(searchRoot, fileName, match, &walked);
    const auto settled = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch() -
                                                                              std::chrono::seconds(2))
                             .count();
    const auto trusted = [&](const Stamp& stamp) {
        return stamp.exists && stamp.modified < settled && stamp.changed < settled;
    };
    // Stamped after the walk: an entry that came or went meanwhile leaves a stamp too young to keep.
    std::vector<std::pair<fs::path, Stamp>> folders;
    for (auto& folder : walked) folders.emplace_back(std::move(folder), stampOf(folder));
    const auto keepFolders = [&] {
        if (std::all_of(folders.begin(), folders.end(),
                        [&](const auto& entry) { return trusted(entry.second); }))
            folders_ = std::move(folders);
    };
    // The walk found the file it found before, unchanged: no parse.
    if (match && document_ && file_[0].first == *match && holds(file_)) {
        keepFolders();
        return *document_;
    }

    document_.reset();
    file_.clear();
    ++parses_;
    // Stamped before it is read: a change while it is read leaves a stamp too young to keep.
    const Stamp stamp = match ? stampOf(*match) : Stamp{};
    nlohmann::json document;
    parseMatch(fileName, match, document);
    if (trusted(stamp)) {
        fileName_ = fileName;
        searchRoot_ = searchRoot;
        file_ = {{*match, stamp}};
        document_ = document;
        keepFolders();
    }
    return document;
}

// ---- JSON numbers ----

std::optional<std::int32_t> jsonInt32(const nlohmann::json& value, JsonBooleans booleans) {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (d >= lo && d <= hi) return static_cast<std::int32_t>(d);  // NaN fails both tests
    } else if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(u);
    } else if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if (i >= lo && i <= hi) return static_cast<std::int32_t>(i);
    } else if (value.is_boolean() && booleans == JsonBooleans::AsNumbers) {
        return value.get<bool>() ? 1 : 0;
    } else {
        throw std::runtime_error(std::string("type must be number, but is ") + value.type_name());
    }
    return std::nullopt;
}

// ---- Texts ----

void replaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
    if (pattern.empty()) return;
    for (auto pos = text.find(pattern); pos != std::string::npos; pos = text.find(pattern, pos)) {
        text.replace(pos, pattern.size(), replacement);
        pos += replacement.size();
    }
}

std::string replaceAllCopy(std::string text, std::string pattern, std::string replacement) {
    if (pattern.empty()) return text;
    // Resuming inside a replacement that itself holds the pattern would match it again forever.
    const bool skipInserted = replacement.find(pattern, 1) != std::string::npos;
    for (auto pos = text.find(pattern); pos != std::string::npos; pos = text.find(pattern, pos)) {
        text.replace(pos, pattern.size(), replacement);
        pos += skipInserted ? replacement.size() : 1;
    }
    return text;
}

// ---- Saved files ----

void GetAllFilesInDir(const std::string& args, nlohmann::json& out) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto comma = args.find(',', start);
        parts.push_back(args.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (parts.size() != 2) throw std::runtime_error("Argument size is not equal to 2");
    const std::string& folder = parts[0];
    out["Key"] = parts[1];

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_directory()) continue;
        std::string extension = entry.path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (extension == ".csv" || extension == ".html" || extension == ".json") {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    // With no saved file there is no list at all.
    for (auto& name : names) out["List"].push_back(std::move(name));
}

std::vector<std::string_view> savedFileHeaderWords(std::string_view kind) {
    if (kind == "workspace") return {"KeshWorkSpace"};
    if (kind == "script") return {"KeshScript"};
    if (kind == "alert") return {"Vorn Alert"};
    if (kind == "log") return {"Date,Time", "<th>Date</th><th>Time</th>"};
    return {};
}

bool isSavedFileOfKind(const fs::path& file, std::string_view kind) {
    std::ifstream in(file, std::ios::binary);
    std::string firstLine;
    if (!in.good() || !std::getline(in, firstLine)) return false;
    for (const auto word : savedFileHeaderWords(kind)) {
        if (firstLine.find(word) != std::string::npos) return true;
    }
    return false;
}

bool liesInside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return p != path.end();
}

}  // namespace vorn
