#pragma once

#include <cstdint>
#include <string>

namespace vorn::api {

// A telemetry reader as the factories see it: created from a name, initialised once, shared by
// every part of the program. The readers' own operations come with their subsystems.
class IReaderApi {
  public:
    virtual ~IReaderApi() = default;
    // 0 on success; any other value is the reader's own failure result.
    virtual std::int32_t Init(std::int32_t flags) = 0;
    // The name the factory gave the reader.
    virtual std::string getName() const = 0;
};

}  // namespace vorn::api
