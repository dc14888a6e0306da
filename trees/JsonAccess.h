#pragma once
// Reading the feature description and the workspace without inserting into them: a missing
// member reads as null, and a value of the wrong kind fails with the JSON library's own type error.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vorn::json_access {

inline const nlohmann::json& nullValue() {
    static const nlohmann::json null;
    return null;
}

// The member under key; null when absent or when the value is not an object.
inline const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullValue();
    auto it = object.find(key);
    return it == object.end() ? nullValue() : *it;
}

// The array under key: an absent or null member is an empty list, any other kind fails.
inline const nlohmann::json& listOf(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json& value = member(object, key);
    if (!value.is_null() && !value.is_array()) (void)value.get<nlohmann::json::array_t>();
    return value;
}

// The text under key; a missing member is not text.
inline std::string textMember(const nlohmann::json& object, std::string_view key) {
    return member(object, key).get<std::string>();
}

// Text i of the array under key; a missing element is not text.
inline std::string textAt(const nlohmann::json& object, std::string_view key, std::size_t i) {
    const nlohmann::json& array = member(object, key);
    if (!array.is_array() || i >= array.size()) return nullValue().get<std::string>();
    return array[i].get<std::string>();
}

}  // namespace vorn::json_access
