#pragma once
// The frame every device reader shares: the reader base's feature table, UID table and selection,
// with the device readers' stricter reading of the selection and their capability text.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "readers/base/ReaderBase.h"
#include "readers/base/RegisterList.h"

namespace vorn::api {

class DeviceReader : public ReaderBase {
  public:
    using ReaderBase::ReaderBase;

    // "Selection" must be an array of [uid, flag] pairs with a whole-number uid and a JSON Boolean
    // flag; a uid listed twice keeps its first flag. Anything else leaves the selection empty
    // (the UID table is still replaced). Never throws.
    void SetUIDstoFeatures(nlohmann::json uidsAndSelection) override;

    // Sets the output to `text` and returns `result`: one line per getter answer.
    static std::int32_t answer(std::string& output, std::string text, std::int32_t result) {
        output = std::move(text);
        return result;
    }

    // GetValue for the readers whose unknown names leave the caller's text alone: a request whose
    // text "feature" has no getter answers status 1 and does not touch `output`; any other request
    // is looked up as GetValue does.
    std::int32_t valueOfKnownFeature(nlohmann::json request, std::string& output);

    // The capability text: {"$NAME":1,...}, compact, keys in ascending order.
    static std::string supportedFeatureText(std::initializer_list<std::string_view> features);

    // A decimal integer at the start of `text` (after blanks, with an optional sign; what follows
    // the digits is ignored); false when there are no digits or the value needs more than 32 bits.
    static bool leadingInt(std::string_view text, std::int32_t& value);
    // The same, after the first `prefix` characters of `text`; false when it is shorter.
    static bool intAfter(std::string_view text, std::size_t prefix, std::int32_t& value);
    // The "Platforms" list of a register file (see RegisterList::loadPlatforms).
    static bool loadPlatforms(const std::filesystem::path& file, nlohmann::json& platforms) {
        return RegisterList::loadPlatforms(file, platforms);
    }

    // `text` without its first `prefix` characters; nothing when it is shorter than that.
    static std::optional<std::string_view> after(std::string_view text, std::size_t prefix);
};

}  // namespace vorn::api
