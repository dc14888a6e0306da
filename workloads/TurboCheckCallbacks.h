#pragma once
// The registry through which the turbo check publishes each step: a name maps to an ordered list
// of callbacks taking one 64-bit record (bits 31:0 the cores loaded, bits 63:32 the worker test
// number of the instruction set).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vorn {

class TurboCheckCallbacks {
  public:
    using Callback = std::function<void(std::uint64_t)>;
    static constexpr const char* kTurboCheckData = "turbocheck-data";

    static TurboCheckCallbacks& getInstance();

    // Adds a callback under a name; the returned id removes it again.
    std::uint64_t add(const std::string& name, Callback callback);
    void remove(std::uint64_t id);
    // Calls the callbacks of "turbocheck-data" in order; any other name calls nothing.
    void dispatch(const std::string& name, std::uint64_t value);

  private:
    std::mutex mutex_;  // guards callbacks_ and nextId_
    std::map<std::string, std::vector<std::pair<std::uint64_t, Callback>>> callbacks_;
    std::uint64_t nextId_ = 1;
};

}  // namespace vorn
