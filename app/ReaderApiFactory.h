#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/AppSettings.h"
#include "app/IReaderApi.h"

namespace vorn {

class PlexaAccess;
class PlatformContext;

// One reader the factory can create: the name asked for, the name given to the reader, and
// whether it needs the Level Zero loader.
struct ReaderKind {
    std::string_view requestName;
    std::string_view readerName;
    bool needsLevelZeroLoader;
};

// Every reader, in the order in which names are tested.
inline constexpr std::array<ReaderKind, 13> ReaderKinds = {{
    {"CPU", "CPU", false},
    {"Topology", "Topology", false},
    {"PCH", "PCH", false},
    {"CState", "CState", false},
    {"KORU", "KORU", false},
    {"DG", "DG", true},
    {"NVMe", "NVMe", false},
    {"dVPU", "dVPU", false},
    {"Memory", "MEM", false},
    {"VNT", "VNT", false},
    {"Battery", "Battery", false},
    {"PHIDGET", "PHIDGET", false},
    {"iVPU", "IVPU", false},
}};

// Builds a reader from (its name, the factory's settings, the facade, the platform context).
using ReaderConstructor = std::function<std::shared_ptr<api::IReaderApi>(
    const std::string& name, const AppSettings& settings, PlexaAccess* access, PlatformContext* context)>;

// Creates each reader on its first request, initialises it and caches it. A reader's subsystem
// makes it available by registering its constructor; a reader with none is not available. "MEM"
// names the reader made for "Memory".
class ReaderApiFactory {
  public:
    static constexpr std::int32_t kSuccess = 0;
    static constexpr std::int32_t kNotAvailable = 1;
    static constexpr std::int32_t kUnknownReader = 2005;

    ReaderApiFactory(PlexaAccess* access, PlatformContext* context, AppSettings settings);

    std::int32_t createReader(const std::string& name);
    std::int32_t getReader(const std::string& name, std::shared_ptr<api::IReaderApi>& out);

    // Registers the constructor of the reader asked for by `requestName` (one of ReaderKinds).
    static void registerReader(std::string_view requestName, ReaderConstructor constructor);
    static void unregisterReader(std::string_view requestName);

    // Whether the Level Zero loader is installed; tests may replace it.
    static void setLoaderCheck(std::function<bool()> check);
    static bool levelZeroLoaderPresent();

  private:
    PlexaAccess* access_;
    PlatformContext* context_;
    AppSettings settings_;
    std::unordered_map<std::string, std::shared_ptr<api::IReaderApi>> cache_;
};

}  // namespace vorn
