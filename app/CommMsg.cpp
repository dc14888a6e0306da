/*
 * Keeps a message's connection, length and text together and turns JSON values into the compact
 * text that replies carry. Both setData overloads end in the text one, which sets the length from
 * the text, so the two stay in step. toCompactText returns a new string, while the append
 * functions write the same bytes to the end of a buffer the caller already has.
 */
#include "app/CommMsg.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace vorn {

CommMsg::CommMsg(CommConnectionHandle connection, std::int64_t length, const char* bytes)
    : connection_(connection), length_(length) {
    if (length < 0 || (bytes == nullptr && length > 0)) {
        throw std::invalid_argument("CommMsg: invalid message length or bytes");
    }
    // Skipped for length 0, where bytes may be null.
    if (length > 0) text_.assign(bytes, static_cast<std::size_t>(length));
}

CommMsg::CommMsg(std::string text)
    : length_(static_cast<std::int64_t>(text.size())), text_(std::move(text)) {}

CommMsg::CommMsg(CommMsg&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      text_(std::move(other.text_)) {
    // A moved-from std::string is valid but its content is unspecified, so only this clear makes
    // the source empty.
    other.text_.clear();
}

CommMsg& CommMsg::operator=(CommMsg&& other) noexcept {
    // Without this check a self-move would null its own connection and length and clear its text.
    if (this != &other) {
        connection_ = std::exchange(other.connection_, nullptr);
        length_ = std::exchange(other.length_, 0);
        text_ = std::move(other.text_);
        other.text_.clear();
    }
    return *this;
}

void CommMsg::setData(std::string text) {
    // Read before the move below, which leaves the parameter's size unspecified.
    length_ = static_cast<std::int64_t>(text.size());
    text_ = std::move(text);
}

void CommMsg::setData(const nlohmann::json& value) {
    setData(toCompactText(value));
}

std::string toCompactText(const nlohmann::json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::string toCheckedCompactText(const nlohmann::json& value, NonAsciiRetry retry) {
    try {
        // The default error handler is strict: invalid UTF-8 throws type_error, and the text is
        // then written again from the start.
        return value.dump();
    } catch (const nlohmann::json::type_error&) {
        return value.dump(-1, ' ', /*ensure_ascii=*/retry == NonAsciiRetry::Escaped,
                          nlohmann::json::error_handler_t::ignore);
    }
}

void appendCompactText(std::string& out, const nlohmann::json& value) {
    // What dump does, writing into out: the library's string output appends.
    using Serializer = nlohmann::detail::serializer<nlohmann::json>;
    Serializer serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                          nlohmann::json::error_handler_t::replace);
    serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
}

void appendJsonString(std::string& out, std::string_view text) {
    // Printable ASCII other than the quote and the backslash is written as it is; anything else
    // (escapes, UTF-8 checks and replacement) is left to the JSON library.
    const bool plain = std::all_of(text.begin(), text.end(),
                                   [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
    // A byte of a UTF-8 sequence fails the test whether char is signed (negative) or unsigned
    // (above 0x7E).
    if (!plain) {
        appendCompactText(out, nlohmann::json(std::string(text)));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

}  // namespace vorn
