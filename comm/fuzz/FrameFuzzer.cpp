// libFuzzer target: frame header parsing, frame building, the UTF-8 check and the close answer,
// and the receive machine in frame mode.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/WebSocketCodec.h"
#include "comm/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::uint8_t mask = 0;
    std::uint64_t code = 0;
    const std::uint32_t first = parseFrame(data, size, &mask, &code);
    WsFrameHeader header;
    const std::uint32_t whole = parseFrameHeader(data, size, &header);
    if (whole <= 0xF && (whole != first || header.headerLength > kWsMaxHeaderSize ||
                         header.headerLength > size || (header.payloadLength >> 63) != 0)) {
        std::abort();
    }

    // A frame built from the input parses back to what was built.
    const std::uint8_t opcode = data[0] & 0x0F;
    const std::uint8_t maskFlag = data[0] >> 7;
    const std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    std::vector<std::uint8_t> frame(size + kWsMaxHeaderSize);
    std::uint64_t frameLength = 0;
    makeFrame(data, size, frame.data(), frame.size(), &frameLength, opcode, maskFlag, key);
    WsFrameHeader built;
    if (parseFrameHeader(frame.data(), frameLength, &built) != opcode || built.payloadLength != size ||
        built.headerLength + size != frameLength) {
        std::abort();
    }
    std::vector<std::uint8_t> payload(frame.begin() + built.headerLength,
                                      frame.begin() + static_cast<long>(frameLength));
    if (built.masked != 0) {
        applyMask(payload.data(), payload.size(), built.maskKey, 0);
    }
    if (size > 0 && std::memcmp(payload.data(), data, size) != 0) {
        std::abort();
    }

    // Any close payload is answered with a code an endpoint may send.
    isValidUtf8(data, size);
    const std::uint16_t answer =
        closeAnswerCode(data, size < kWsMaxControlPayload ? size : kWsMaxControlPayload);
    if (answer < 1000 || answer > 4999 || (answer >= 1004 && answer <= 1006)) {
        std::abort();
    }

    commfuzz::runReceiveMachine(data, size, COMM_FRAME_TEXT, 1024);
    return 0;
}
