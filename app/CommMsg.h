#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

namespace vorn {

// Opaque handle of a client connection of the communication library; null for messages that did
// not come from a connection.
using CommConnectionHandle = void*;

// One message in flight: the connection it belongs to, its length and its bytes.
class CommMsg {
  public:
    CommMsg() = default;
    // Copies exactly length bytes. Throws std::invalid_argument for a negative length or for a
    // null pointer with a non-zero length.
    CommMsg(CommConnectionHandle connection, std::int64_t length, const char* bytes);
    // A message without connection whose length is the text's size.
    explicit CommMsg(std::string text);

    CommMsg(const CommMsg&) = default;
    CommMsg& operator=(const CommMsg&) = default;
    // A moved-from message is empty: null connection, length 0, empty text.
    CommMsg(CommMsg&& other) noexcept;
    CommMsg& operator=(CommMsg&& other) noexcept;

    std::string getData() const { return text_; }
    const std::string& data() const { return text_; }
    CommConnectionHandle getClient() const { return connection_; }
    std::int64_t getLength() const { return length_; }

    void setData(std::string text);
    // Stores the compact serialisation of the value (members sorted by name, no blanks).
    void setData(const nlohmann::json& value);

    bool empty() const { return connection_ == nullptr && length_ == 0 && text_.empty(); }

    friend std::ostream& operator<<(std::ostream& out, const CommMsg& message) {
        return out << message.text_;
    }

  private:
    CommConnectionHandle connection_ = nullptr;
    std::int64_t length_ = 0;
    std::string text_;
};

// Compact text of a JSON value as every reply carries it: no blanks or line breaks, non-ASCII
// characters as they are; bytes that are not UTF-8 become U+FFFD instead of failing the reply.
std::string toCompactText(const nlohmann::json& value);
// How the second writing of toCheckedCompactText writes the characters beyond ASCII.
enum class NonAsciiRetry { AsTheyAre, Escaped };
// Compact text of a value that holds text from outside (names from devices, readers, files): first
// written strictly; only when a text in it is not valid UTF-8, written again with its invalid bytes
// dropped and the other characters beyond ASCII as `retry` says.
std::string toCheckedCompactText(const nlohmann::json& value, NonAsciiRetry retry);
// The same text appended to out, without a text of its own in between.
void appendCompactText(std::string& out, const nlohmann::json& value);
// A text as a JSON string, appended to out exactly as appendCompactText writes it.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace vorn
