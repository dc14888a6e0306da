#pragma once
// The one reading of numbers that every request, command line, file and worker uses: a number is
// read whole or not at all. A text with trailing characters, a fraction where a whole number is
// meant, or a value outside what the caller takes is refused, never cut to the part that fits.
// A number has one spelling: no "+", no leading zero ("05" is not 5), and a minus sign only before
// a value below zero ("-0" is not 0), so one form gets one answer wherever a number is read.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::numbers {

inline constexpr std::int64_t kWholeMin = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kWholeMax = std::numeric_limits<std::int64_t>::max();

// A whole number in decimal: an optional "-" and digits without a leading zero, nothing before or
// after (no blanks, "+", fraction, exponent, hexadecimal prefix), within [low, high].
std::optional<std::int64_t> whole(std::string_view text, std::int64_t low = kWholeMin,
                                  std::int64_t high = kWholeMax);

// Whether a text is spelled as a whole number (the form `whole` reads), whatever its size: tells
// a number too large for its reading from a text that is no number at all.
bool wholeForm(std::string_view text);

// A finite real number in decimal: an optional "-", digits (no leading zero before the point) with
// an optional fraction, an optional exponent; nothing before or after, no "+", "inf" or "nan",
// within [low, high].
std::optional<double> real(std::string_view text, double low = -std::numeric_limits<double>::max(),
                           double high = std::numeric_limits<double>::max());

// Whether a real number is a whole one within [low, high] (a JSON 100.0 or 1e2 is 100).
std::optional<std::int64_t> wholeOfReal(double value, std::int64_t low = kWholeMin,
                                        std::int64_t high = kWholeMax);

// A JSON value (nlohmann::json or alike) that is a whole number within [low, high]: an integer, or
// a real number with no fraction. Texts, booleans, null, arrays and objects are no numbers.
template <class Json>
std::optional<std::int64_t> wholeJson(const Json& value, std::int64_t low = kWholeMin,
                                      std::int64_t high = kWholeMax) {
    if (value.is_number_unsigned()) {
        const auto u = value.template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(kWholeMax)) return std::nullopt;
        const auto v = static_cast<std::int64_t>(u);
        if (v < low || v > high) return std::nullopt;
        return v;
    }
    if (value.is_number_integer()) {
        const auto v = value.template get<std::int64_t>();
        if (v < low || v > high) return std::nullopt;
        return v;
    }
    if (value.is_number_float()) return wholeOfReal(value.template get<double>(), low, high);
    return std::nullopt;
}

// A JSON value that is a finite number within [low, high].
template <class Json>
std::optional<double> realJson(const Json& value, double low = -std::numeric_limits<double>::max(),
                               double high = std::numeric_limits<double>::max()) {
    if (!value.is_number()) return std::nullopt;
    const double v = value.template get<double>();
    if (!std::isfinite(v) || v < low || v > high) return std::nullopt;
    return v;
}

// A JSON value that is a whole number, or a text that reads whole as one (the page sends some
// numbers as texts), within [low, high].
template <class Json>
std::optional<std::int64_t> wholeJsonOrText(const Json& value, std::int64_t low = kWholeMin,
                                            std::int64_t high = kWholeMax) {
    if (value.is_string()) return whole(value.template get_ref<const std::string&>(), low, high);
    return wholeJson(value, low, high);
}

// Whether `value` lies on the grid low, low + step, low + 2 step, ... (a step of 0 or less takes
// every value); a small tolerance keeps decimal steps such as 0.125 exact.
bool onStep(double value, double low, double step);

// What was typed, as a text: a text as it stands, anything else as its JSON. Not how a refusal
// shows it: a text may be of any length and hold terminal controls.
template <class Json>
std::string typed(const Json& value) {
    if (value.is_string()) return value.template get<std::string>();
    return value.dump();
}

}  // namespace vorn::numbers
