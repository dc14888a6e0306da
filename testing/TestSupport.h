#pragma once
// What the tests of several folders share: an environment variable for the life of an object, the
// JSON lines a test worker or the process recorder wrote, how many descriptors this process holds,
// whether a child is there, and a bounded wait for a condition.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
};

// The file's non-empty lines, each a JSON text.
inline std::vector<nlohmann::json> readLines(const std::filesystem::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A line without its end is one a writer is still appending (a write that crosses a page can
    // be read half done): it is read on a later look.
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        if (end > begin) out.push_back(nlohmann::json::parse(text.begin() + begin, text.begin() + end));
    }
    return out;
}

// How many descriptors this process holds now.
inline std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Whether the child `pid` of this process is there, ended or not, until it is reaped. A reaped
// child's pid may name another process by now: only a child of this process counts.
inline bool childPresent(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return false;
    const auto name = text.rfind(')');
    if (name == std::string::npos) return false;
    std::istringstream fields(text.substr(name + 1));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    return parent == ::getpid();
}

// True once `condition` holds; false when it has not within `timeoutMs` (a bound, not a pause).
inline bool eventually(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vorn::test
