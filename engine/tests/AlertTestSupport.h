#pragma once
// Helpers of the alert tests: value batches as the sampler builds them, row counts of the run's
// database, and the report file as text and as xmllint sees it.

#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace vorn::test {

// One sampling: uid to value text, each named "P<uid>" in group "G".
inline nlohmann::json batch(const std::map<std::int32_t, std::string>& values,
                            const std::string& info = "1000",
                            const std::string& dateTime = "05/032024 14:07:09.042") {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [uid, value] : values)
        out.push_back({{"Key", uid},
                       {"paramValue", value},
                       {"Info", info},
                       {"DateTime", dateTime},
                       {"Name", "P" + std::to_string(uid)},
                       {"GroupName", "G"}});
    return out;
}

inline long long countRows(sqlite3* database, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return -1;
    long long rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) ++rows;
    sqlite3_finalize(statement);
    return rows;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::size_t occurrences(const std::string& text, const std::string& pattern) {
    std::size_t count = 0;
    for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1))
        ++count;
    return count;
}

// What `xmllint --html --noout` says of a file, with its exit status when it fails; empty when the
// page parses silently.
inline std::string xmllint(const std::string& path) {
    const std::string command = "xmllint --html --noout '" + path + "' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "cannot run xmllint";
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = ::pclose(pipe);
    if (status != 0) output += "exit status " + std::to_string(status);
    return output;
}

}  // namespace vorn::test
