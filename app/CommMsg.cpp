#include "app/CommMsg.h"

#include <stdexcept>
#include <utility>

namespace vorn {

CommMsg::CommMsg(CommConnectionHandle connection, std::int64_t length, const char* bytes)
    : connection_(connection), length_(length) {
    if (length < 0 || (bytes == nullptr && length > 0)) {
        throw std::invalid_argument("CommMsg: invalid message length or bytes");
    }
    if (length > 0) text_.assign(bytes, static_cast<std::size_t>(length));
}

CommMsg::CommMsg(std::string text)
    : length_(static_cast<std::int64_t>(text.size())), text_(std::move(text)) {}

CommMsg::CommMsg(CommMsg&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      text_(std::move(other.text_)) {
    other.text_.clear();
}

CommMsg& CommMsg::operator=(CommMsg&& other) noexcept {
    if (this != &other) {
        connection_ = std::exchange(other.connection_, nullptr);
        length_ = std::exchange(other.length_, 0);
        text_ = std::move(other.text_);
        other.text_.clear();
    }
    return *this;
}

void CommMsg::setData(std::string text) {
    length_ = static_cast<std::int64_t>(text.size());
    text_ = std::move(text);
}

void CommMsg::setData(const nlohmann::json& value) {
    setData(toCompactText(value));
}

std::string toCompactText(const nlohmann::json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorn
