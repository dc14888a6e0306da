#include "engine/GraphStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "app/AppHelpers.h"
#include "engine/LogTableWriter.h"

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

// Reads a file line by line without ever holding a line longer than the cap.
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
            if (line.size() + take > GraphStore::kMaxAnswerBytes) throw std::runtime_error(kTooLarge);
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

// The cells of a CSV text: quoted cells per RFC 4180 (doubled quotes inside), others as they are.
std::vector<std::string> csvCells(std::string_view text) {
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        std::string& cell = cells.back();
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    cell += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                cell += c;
            }
        } else if (c == '"' && cell.empty()) {
            quoted = true;
        } else if (c == ',') {
            cells.emplace_back();
        } else {
            cell += c;
        }
    }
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

std::vector<std::string> htmlCells(std::string_view text, std::string_view separator) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string_view::npos;
         start = end + separator.size())
        cells.push_back(unescapeHtml(text.substr(start, end - start)));
    cells.push_back(unescapeHtml(text.substr(start)));
    return cells;
}

}  // namespace

GraphStore::GraphStore(std::function<std::string()> logFolder) : logFolder_(std::move(logFolder)) {}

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
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) >= kMaxOfflineFileSize)
        throw std::runtime_error("File size is greater than 500 MB");
    offlineFilePath_ = file.string();
    offlineFileType_ = *format == LogFormat::Csv ? 0 : 1;
}

void GraphStore::GetGraph2DetailsFromFile(json& output) {
    if (offlineFileType_ == 2) return;
    LineReader reader(offlineFilePath_);
    std::string line;
    bool ended = false;
    if (!reader.isOpen() || !reader.next(line, ended) || line.empty()) return;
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

void GraphStore::GetOfflineGraphData(json& output) {
    if (offlineFileType_ == 2 || offlineColumns_.empty()) return;
    LineReader reader(offlineFilePath_);
    if (!reader.isOpen()) return;
    const bool html = offlineFileType_ == 1;
    const std::string_view headerStart = html ? kHtmlHeaderStart : kCsvHeaderStart;
    json points = json::array();
    std::uint64_t counted = 0;
    std::string line;
    bool ended = false;
    bool first = true;
    while (reader.next(line, ended)) {
        if (first) {
            first = false;
            continue;
        }
        // A line cut by a crash, and the header of a further run appended to the file.
        if (!ended || line.find(headerStart) != std::string::npos) continue;
        std::vector<std::string> cells;
        if (html) {
            const auto cellsStart = line.find(kHtmlRowStart);
            if (cellsStart == std::string::npos || !std::string_view(line).ends_with(kHtmlRowEnd)) continue;
            const std::size_t from = cellsStart + kHtmlRowStart.size();
            if (from > line.size() - kHtmlRowEnd.size()) continue;
            cells = htmlCells(std::string_view(line).substr(from, line.size() - kHtmlRowEnd.size() - from),
                              "</td><td>");
        } else {
            cells = csvCells(line);
        }
        if (cells.size() < 2) continue;
        const std::string info = cells[0] + " " + cells[1];
        for (const auto column : offlineColumns_) {
            if (column < 2) continue;
            if (static_cast<std::uint64_t>(column) >= cells.size()) break;
            const std::string key = std::to_string(column - 3);
            const std::string& value = cells[static_cast<std::size_t>(column)];
            counted += info.size() + key.size() + value.size() + 128;
            if (counted > kMaxAnswerBytes) throw std::runtime_error(kTooLarge);
            points.push_back({{"Key", key}, {"Value", value}, {"Info", info}});
        }
    }
    if (points.empty()) return;
    if (!output.is_array()) output = json::array();
    for (auto& point : points) output.push_back(std::move(point));
}

}  // namespace vorn
