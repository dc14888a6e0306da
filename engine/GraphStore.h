#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>

namespace vorn {

// The graph store. This build holds its offline half: a CSV or HTML log written by the log
// consumer, read back as graph points (the "2" graph commands). The file must lie in or below the
// user's log folder; it is read afresh, line by line, by every request, and an answer is bounded.
//
// Not thread-safe: the controller serialises the calls.
class GraphStore {
  public:
    // Files of this size or more are refused.
    static constexpr std::uint64_t kMaxOfflineFileSize = 524'288'000;
    // The most counted bytes an answer may hold (each point counts its texts and 128).
    static constexpr std::uint64_t kMaxAnswerBytes = 2'097'152;

    // The user's log folder, asked at each load (it is known only once the client asked for it).
    explicit GraphStore(std::function<std::string()> logFolder);

    // Makes the file the offline file. Throws "Invalid file type" unless its extension is csv or
    // html (in any case), "File outside the log folder" unless it resolves (".." and links
    // followed) to a file in or below the log folder, and "File size is greater than 500 MB". A
    // refused file leaves the previous offline file in place.
    void LoadFileForPlottingGraph(std::string path);
    // {"Name": "CSV" or "HTML", "Row": [the column names after "Relative Time(mS)"]} from the
    // header line. Throws "DateTime Header is not found in incoming buffer" for a first line
    // without a log header; an empty or missing file, or no offline file, leaves the output as it
    // was.
    void GetGraph2DetailsFromFile(nlohmann::json& output);
    // Chooses the column of parameter index `index` (column index + 3) for the points.
    void AddParamForOfflineGraph(std::int32_t index);
    // Appends {"Key": index, "Value": cell, "Info": "<date> <time>"} for every chosen cell of every
    // data row, rows in file order. Lines without the row markup, the header lines of further runs
    // appended to the file and a last line without its line end (a log cut short) are skipped.
    // Throws "Size is greater then 2MB" when the answer or one line would pass the cap.
    void GetOfflineGraphData(nlohmann::json& output);

    const std::string& offlineFilePath() const { return offlineFilePath_; }
    std::int32_t offlineFileType() const { return offlineFileType_; }
    const std::set<std::int64_t>& offlineColumns() const { return offlineColumns_; }

  private:
    std::function<std::string()> logFolder_;
    std::int32_t offlineFileType_ = 2;  // 0 CSV, 1 HTML, 2 none
    std::string offlineFilePath_;
    std::set<std::int64_t> offlineColumns_;
};

}  // namespace vorn
