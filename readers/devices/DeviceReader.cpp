/*
 * Checks and reshapes what device readers receive before the reader base acts on it. A selection
 * is rebuilt into a clean list of uid and flag pairs and passed on with its UID table, while a
 * request for an unregistered feature is turned away before the base sees it. The remaining
 * functions hold no state: they build the capability text and take numbers or tails out of feature
 * names and similar text without throwing on short input.
 */
#include "readers/devices/DeviceReader.h"

#include <cctype>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_set>

#include "sdk/numbers/Numbers.h"

namespace vorn::api {

void DeviceReader::SetUIDstoFeatures(nlohmann::json argument) {
    // Not an object: nothing is replaced. Without "UIDs" (a server tree of uid leaves) the base
    // keeps the whole argument as its key table.
    if (!argument.is_object()) return;
    if (!argument.contains("UIDs")) {
        ReaderBase::SetUIDstoFeatures(std::move(argument));
        return;
    }
    nlohmann::json pairs = nlohmann::json::array();
    const auto marks = argument.find("Selection");
    bool wellFormed = marks != argument.end() && marks->is_array();
    if (wellFormed) {
        std::unordered_set<std::int64_t> seen;
        for (const auto& pair : *marks) {
            // Tested left to right, so the elements are indexed only once the pair is known to be
            // an array of two.
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_boolean()) {
                wellFormed = false;
                break;
            }
            // A uid is a whole number: 5.7 is no uid, rather than uid 5.
            const auto uid = numbers::wholeJson(pair[0], std::numeric_limits<std::int32_t>::min(),
                                                std::numeric_limits<std::int32_t>::max());
            if (!uid) {
                wellFormed = false;
                break;
            }
            // Only the first pair of a uid is kept: [[5,true],[5,false],[7,true]] becomes
            // [[5,true],[7,true]].
            if (seen.insert(*uid).second)
                pairs.push_back({static_cast<std::int32_t>(*uid), pair[1].get<bool>()});
        }
    }
    nlohmann::json normalised = nlohmann::json::object();
    const auto uids = argument.find("UIDs");
    normalised["UIDs"] = uids != argument.end() ? std::move(*uids) : nlohmann::json();
    // One malformed pair discards the pairs already collected too, so a selection is never applied
    // in part.
    normalised["Selection"] = wellFormed ? std::move(pairs) : nlohmann::json::array();
    ReaderBase::SetUIDstoFeatures(std::move(normalised));
}

std::int32_t DeviceReader::valueOfKnownFeature(nlohmann::json request, std::string& output) {
    if (request.is_object()) {
        const auto feature = request.find("feature");
        // A missing or non-text "feature" is not refused here but left to the base.
        if (feature != request.end() && feature->is_string() &&
            !hasFeature(feature->get_ref<const std::string&>()))
            return kFailure;
    }
    return ReaderBase::GetValue(std::move(request), output);
}

std::string DeviceReader::supportedFeatureText(std::initializer_list<std::string_view> features) {
    nlohmann::json object = nlohmann::json::object();
    // The JSON object sorts its keys, so the order of the list does not matter and a repeated name
    // appears once.
    for (const auto feature : features) object["$" + std::string(feature)] = 1;
    return object.dump();
}

bool DeviceReader::leadingInt(std::string_view text, std::int32_t& out) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        // Lets 2147483648 through because a minus sign may still make it valid. Stopping here also
        // keeps long digit runs from overflowing the 64-bit value.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return false;
    }
    if (digits == 0) return false;
    if (negative) value = -value;
    // Rejects 2147483648 without a minus sign; "-2147483648" passes. On any failure `out` keeps
    // its old value.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

bool DeviceReader::intAfter(std::string_view text, std::size_t prefix, std::int32_t& value) {
    // The size test must come first: substr throws when the prefix is longer than the text.
    return text.size() >= prefix && leadingInt(text.substr(prefix), value);
}

std::optional<std::string_view> DeviceReader::after(std::string_view text, std::size_t prefix) {
    if (text.size() < prefix) return std::nullopt;
    // A text exactly as long as the prefix gives an empty view, not nothing. The view points into
    // the caller's characters and must not outlive them.
    return text.substr(prefix);
}

}  // namespace vorn::api
