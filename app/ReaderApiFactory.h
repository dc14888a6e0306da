#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/AppSettings.h"
#include "app/IReaderApi.h"

namespace vorn {

class PlexaAccess;
class PlatformContext;

// Builds a reader from (its name, the factory's settings, the facade, the platform context).
using ReaderConstructor = std::function<std::shared_ptr<api::IReaderApi>(
    const std::string& name, const AppSettings& settings, PlexaAccess* access, PlatformContext* context)>;

// One reader of the program: the name given to the reader, the name it is asked for, whether it
// needs the Level Zero loader, and how it is made. The program's table (program/Subsystems.cpp)
// lists every reader, in the order in which names are tested.
struct ReaderRow {
    std::string_view readerName;
    std::string_view requestName;
    bool needsLevelZeroLoader;
    ReaderConstructor make;
};

// Creates each reader of its table on its first request, initialises it and caches it. "MEM" names
// the reader made for "Memory".
class ReaderApiFactory {
  public:
    static constexpr std::int32_t kSuccess = 0;
    static constexpr std::int32_t kNotAvailable = 1;
    static constexpr std::int32_t kUnknownReader = 2005;

    // `readers` outlives the factory.
    ReaderApiFactory(std::span<const ReaderRow> readers, PlexaAccess* access, PlatformContext* context,
                     AppSettings settings);

    std::int32_t createReader(const std::string& name);
    std::int32_t getReader(const std::string& name, std::shared_ptr<api::IReaderApi>& out);

    // Whether the Level Zero loader is installed; tests may replace it.
    static void setLoaderCheck(std::function<bool()> check);
    static bool levelZeroLoaderPresent();

  private:
    std::span<const ReaderRow> readers_;
    PlexaAccess* access_;
    PlatformContext* context_;
    AppSettings settings_;
    std::unordered_map<std::string, std::shared_ptr<api::IReaderApi>> cache_;
};

}  // namespace vorn
