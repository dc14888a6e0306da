#pragma once
// The readerq program as the driver tests run it: one request to one reader, in a process of its
// own over the driver host of the test.

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace vorn::test {

// The lines readerq printed for `request` to the reader `key`, by their label ("Init",
// "GetSupportedFeatures", "GetValue", "Value"), and "exit" with its wait status. `environment`
// ("NAME=value ...") goes before the command.
inline std::map<std::string, std::string> readerq(const std::string& key, const nlohmann::json& request,
                                                  const std::string& environment = "") {
    const std::string command =
        environment + " " VORN_BIN_DIR "/readerq " + key + " '" + request.dump() + "' 2>&1";
    std::map<std::string, std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        const auto colon = line.find(": ");
        if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 2);
    }
    lines["exit"] = std::to_string(::pclose(pipe));
    return lines;
}

}  // namespace vorn::test
