#pragma once
// The register overrides of a shipped register file ("Platforms" blocks of "Registers"), as the
// telemetry libraries take them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/common/KeyValueNode.h"

namespace vorn::api {

// The register overrides of one platform, as the chipset thermal library takes them: a list
// linked from the last register read to the first. The list owns its nodes.
class RegisterList {
  public:
    // What a register key too long for a node's name field does.
    enum class LongKeys { Refuse, Skip };

    // Reads the platform blocks of `file` whose "PlatformName" (or the name of the nearest block
    // before them that has one) equals `platformName`. Nothing when the file cannot be opened;
    // throws std::runtime_error for a file that is not in the register file's format.
    static std::optional<RegisterList> load(const std::filesystem::path& file,
                                            const std::string& platformName);
    // The "Platforms" array of a register file into `platforms`: false when the file cannot be
    // opened; throws std::runtime_error for a file that is not in the register file's format.
    static bool loadPlatforms(const std::filesystem::path& file, nlohmann::json& platforms);
    // The same over a parsed document. A key of 64 characters or more is refused with a runtime
    // error, or skipped and counted in skippedKeys().
    static RegisterList fromDocument(const nlohmann::json& document, const std::string& platformName,
                                     LongKeys longKeys = LongKeys::Refuse);

    // The first node, or null when no register was read (the library then keeps its defaults).
    const KeyValueNode* head() const { return nodes_.empty() ? nullptr : nodes_.back().get(); }
    std::size_t size() const { return nodes_.size(); }
    const std::vector<std::string>& skippedKeys() const { return skipped_; }

  private:
    void prepend(const std::string& name, std::uint32_t value);

    std::vector<std::unique_ptr<KeyValueNode>> nodes_;  // in reading order; each links to the one before
    std::vector<std::string> skipped_;
};

}  // namespace vorn::api
