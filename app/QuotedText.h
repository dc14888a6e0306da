#pragma once
// How a refusal shows a text that came from outside (a request, a file): in quotes, every control
// character by its code (C0, DEL and the C1 controls of UTF-8), so that a NUL does not end the
// message and an ESC or CSI never reaches a terminal as one; and, where the caller bounds it, a
// long text cut to its first bytes and its length, so that a refusal stays short whatever it
// refuses.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace vorn {

// How many bytes of a text a bounded refusal shows.
inline constexpr std::size_t kShownTextBytes = 64;

// "\"a\\u001bb\"" for "a<ESC>b". A text longer than `shown` bytes shows its first ones (a
// character is never split) and its length: "\"7777…\" (a text of 200000 bytes)".
std::string quotedText(std::string_view text, std::size_t shown = std::string_view::npos);

// The same display without the quotes, where the refusal's own words say that a text follows
// ("pwr-level is the text 80"): "a\\u001bb", "7777… (a text of 200000 bytes)".
std::string unquotedText(std::string_view text, std::size_t shown = std::string_view::npos);

// A value that came from outside as a refusal shows it: a text as quotedText shows it, bounded; an
// object or an array by its kind, whatever it holds; any other value as its JSON (5, 1.5, true,
// null).
std::string shownValue(const nlohmann::json& value);

}  // namespace vorn
