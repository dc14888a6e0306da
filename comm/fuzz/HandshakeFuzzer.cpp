// libFuzzer target: the opening handshake parser, the 101 answer, the Origin rule, and the
// receive machine in handshake mode.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/WebSocketCodec.h"
#include "comm/fuzz/FuzzSupport.h"

// Puts the same input through two paths: the parser and answer builder called directly, then the
// receive machine reading it from a socket pair. An abort marks a broken rule, which is how
// libFuzzer learns that the input is worth keeping.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    WsHandshake record;
    resetHandshake(&record);
    const std::uint32_t result = parseHandshake(text.c_str(), text.size(), &record);
    if (result == WS_PARSE_HANDSHAKE_COMPLETE) {
        if (!record.resource || record.resource->empty()) {
            std::abort();
        }
        isLocalOrigin(record.origin);
        char answer[kWsHandshakeAnswerSize];
        std::uint64_t length = sizeof answer;
        // A refusal is accepted here, for instance a complete request without a key; a built
        // answer must stay below 160 bytes and open with the 13 characters of the 101 status.
        if (buildHandshakeAnswer(&record, answer, &length) == COMM_STATUS_SUCCESS &&
            (length >= sizeof answer || std::strncmp(answer, "HTTP/1.1 101 ", 13) != 0)) {
            std::abort();
        }
    } else if (result != WS_PARSE_MALFORMED && result != WS_PARSE_INCOMPLETE) {
        std::abort();
    }
    commfuzz::runReceiveMachine(data, size, COMM_FRAME_OPENING, 2048);
    return 0;
}
