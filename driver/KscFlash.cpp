/*
 * Checks a flash request and then sends its image to the embedded controller byte by byte, with a
 * bounded status poll before each port transfer. FlashKSC validates the record first, then byte 8
 * of it selects the path: zero runs the header and image stages over the first interface, any
 * other value runs framed transactions over the second. Both paths rest on writeCommand, writeData
 * and readData, and both repeat a failed step a limited number of times. The later stages index
 * the record without further bounds checks, so checkFormat has to run before them. Progress and
 * failure codes go out through the result pointer, beside the returned status.
 */
#include "driver/KscFlash.h"

#include <algorithm>
#include <cstring>

namespace plexa::drv {

namespace {

// Copies instead of casting, since p need not be aligned. The value is in the processor's own byte
// order, unlike the big-endian fields inside the image.
std::uint32_t loadU32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
// Reads the program length stored in the image: bytes 00 01 20 00 give 0x12000. Each shifted byte
// is widened first, so a high bit does not land in a signed int.
std::uint32_t loadBigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void storeBigEndian32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Starts two bytes before the end of the structure, so a record of at least
// sizeof(KscFlashRequest) bytes keeps length - kImageOffset from wrapping.
constexpr std::size_t kImageOffset = sizeof(KscFlashRequest) - 2;  // the image follows the header block

// Raised IRQL for one port exchange; lowered again on every path.
class RaisedIrql {
  public:
    explicit RaisedIrql(DriverPlatform& p) : p_(p), previous_(p.raiseIrqlToDispatch()) {}
    ~RaisedIrql() { p_.lowerIrql(previous_); }
    // A copy would lower the IRQL a second time.
    RaisedIrql(const RaisedIrql&) = delete;
    RaisedIrql& operator=(const RaisedIrql&) = delete;

  private:
    DriverPlatform& p_;
    std::uint8_t previous_;
};

}  // namespace

NtStatus KscFlash::checkFormat(const std::uint8_t* record, std::size_t length) {
    if (!record || length < sizeof(KscFlashRequest)) return kStatusInvalidParameter;
    const std::uint32_t headerLength = loadU32(record);
    const std::uint32_t imageLength = loadU32(record + 4);
    // headerAttempt walks this many bytes of the header block, so the limit keeps it inside the
    // block.
    if (headerLength > kMaxHeaderLength) return kStatusInvalidParameter;
    if (length - kImageOffset < imageLength) return kStatusInvalidParameter;
    if (record[8] == 0) {
        // The image must reach past the length field at 0x2240, so at least 0x2244 bytes. That
        // also keeps the subtraction of kProgramStart below from wrapping: an image of 0x2244
        // bytes may declare a program of up to 0x244.
        if (imageLength < kProgramLengthOffset + 4) return kStatusInvalidParameter;
        const std::uint32_t program = loadBigEndian32(record + kImageOffset + kProgramLengthOffset);
        if (program > imageLength - kProgramStart) return kStatusInvalidParameter;
    }
    return kStatusSuccess;
}

bool KscFlash::waitStatus(const Interface& i, std::uint8_t mask, std::uint8_t want) {
    const std::uint64_t start = platform_.systemTime100ns();
    for (;;) {
        const auto status = static_cast<std::uint8_t>(platform_.portIn(i.commandStatus, 1));
        if ((status & mask) == want) return true;
        // The clock is compared after a status read that did not match, so the port is read at
        // least once.
        if (platform_.systemTime100ns() - start >= kPollLimit100ns) return false;
    }
}

bool KscFlash::writeCommand(const Interface& i, std::uint8_t byte) {
    RaisedIrql raised(platform_);
    // IBF set means the controller has not yet taken the previous byte. On a timeout nothing is
    // written, and the destructor still lowers the IRQL.
    if (!waitStatus(i, kIbf, 0)) return false;
    platform_.portOut(i.commandStatus, 1, byte);
    return true;
}

bool KscFlash::writeData(const Interface& i, std::uint8_t byte) {
    RaisedIrql raised(platform_);
    if (!waitStatus(i, kIbf, 0)) return false;
    platform_.portOut(i.data, 1, byte);
    return true;
}

bool KscFlash::readData(const Interface& i, std::uint8_t& byte) {
    RaisedIrql raised(platform_);
    // OBF set means the controller has a byte ready. On a timeout the caller's byte keeps its old
    // value, so the return value must be checked first.
    if (!waitStatus(i, kObf, kObf)) return false;
    byte = static_cast<std::uint8_t>(platform_.portIn(i.data, 1));
    return true;
}

NtStatus KscFlash::FlashKSC(std::uint64_t* result, const std::uint8_t* record, std::size_t length) {
    if (!result || !record) return kStatusUnsuccessful;
    // A refused record leaves *result untouched; it is first written by the flash stages.
    if (const NtStatus s = checkFormat(record, length); s != kStatusSuccess) return s;
    return record[8] != 0 ? baseFlash(result, record) : standardFlash(result, record);
}

// ---- standard flash ---------------------------------------------------------------------------

std::uint64_t KscFlash::headerAttempt(const std::uint8_t* header, std::uint32_t headerLength) {
    // Result codes of this stage: 0x8002 for the command, 0x8003 and 0x8004 for the length bytes,
    // 0x8001 for a missing or wrong sum, 0x8000 for success.
    if (!writeCommand(kFirst, 0x91)) return 0x8002;
    if (!writeData(kFirst, static_cast<std::uint8_t>(headerLength))) return 0x8003;
    if (!writeData(kFirst, static_cast<std::uint8_t>(headerLength >> 8))) return 0x8004;
    std::uint8_t sum = 0;
    for (std::uint32_t i = 0; i < headerLength; ++i) {
        writeData(kFirst, header[i]);  // the echoed sum shows whether every byte arrived
        // The sum is kept modulo 256 to match the one-byte echo: 0xF0 + 0x20 gives 0x10.
        sum = static_cast<std::uint8_t>(sum + header[i]);
    }
    std::uint8_t echo = 0;
    if (!readData(kFirst, echo) || echo != sum) return 0x8001;
    pause();
    return 0x8000;
}

std::uint64_t KscFlash::imageAttempt(const std::uint8_t* image) {
    std::uint8_t b = 0;
    // Each failure returns its own small number, so the caller can tell which step stopped; 1 is
    // kept for a complete image.
    if (!writeCommand(kFirst, 1) || !readData(kFirst, b) || b != 0) return 2;
    pause();
    for (std::uint8_t parameter : {std::uint8_t{0}, std::uint8_t{1}}) {
        if (!writeCommand(kFirst, 2) || !writeData(kFirst, parameter) || !writeCommand(kFirst, 3) ||
            !readData(kFirst, b) || b != 0)
            return 3;
    }
    pause();
    if (!writeCommand(kFirst, 5)) return 4;
    // Adds 50 ms to the 100 ms readData allows for the reply, and spends them at the caller's
    // level instead of polling at raised IRQL.
    pause();
    if (!readData(kFirst, b) || b != 0) return 4;
    pause();

    // checkFormat has shown that this many bytes from kProgramStart lie inside the image. A length
    // of zero skips the loop and counts as complete.
    std::uint32_t remaining = loadBigEndian32(image + kProgramLengthOffset);
    const std::uint8_t* source = image + kProgramStart;
    for (std::uint32_t k = 0; remaining != 0; ++k) {
        std::uint8_t block[128];
        const std::uint32_t n = std::min<std::uint32_t>(remaining, sizeof block);
        // The controller is sent 128 bytes per block, so a short last block is padded with 0xFF,
        // the value of erased flash. A program of 300 bytes goes out as 128, 128 and 44 bytes plus
        // 84 of padding, and the sum covers the padding too.
        std::memset(block, 0xFF, sizeof block);
        std::memcpy(block, source, n);
        if (!writeCommand(kFirst, 6)) return 5;
        std::uint8_t sum = 0;
        for (std::uint8_t byte : block) {
            if (!writeData(kFirst, byte)) return 6;
            sum = static_cast<std::uint8_t>(sum + byte);
        }
        if (!readData(kFirst, b)) return 7;
        // The echo is compared before commands 7 and 8 follow, so a block damaged on the way gets
        // no address.
        if (b != sum) return 8;
        if (!writeCommand(kFirst, 7)) return 9;
        // Counted from the start of the program, not of the image, and sent low byte first in 24
        // bits: block 3 is at 384, sent as 80 01 00.
        const std::uint32_t address = k * 128;
        if (!writeData(kFirst, static_cast<std::uint8_t>(address))) return 10;
        if (!writeData(kFirst, static_cast<std::uint8_t>(address >> 8))) return 11;
        if (!writeData(kFirst, static_cast<std::uint8_t>(address >> 16))) return 12;
        if (!writeCommand(kFirst, 8)) return 13;
        if (!readData(kFirst, b)) return 14;
        if (b != 0) return 16;
        source += n;
        remaining -= n;
    }
    return 1;
}

NtStatus KscFlash::standardFlash(std::uint64_t* result, const std::uint8_t* record) {
    const std::uint32_t headerLength = loadU32(record);
    const std::uint8_t* header = record + offsetof(KscFlashRequest, header);
    const std::uint8_t* image = record + kImageOffset;
    bool done = false;
    // A stage is repeated from its beginning, and *result keeps the code of the last attempt. The
    // image stage starts after an accepted header, and its retries do not send the header again.
    for (int attempt = 0; attempt < kStageAttempts && !done; ++attempt) {
        *result = headerAttempt(header, headerLength);
        done = *result == 0x8000;
    }
    if (!done) return kStatusUnsuccessful;
    done = false;
    for (int attempt = 0; attempt < kStageAttempts && !done; ++attempt) {
        *result = imageAttempt(image);
        done = *result == 1;
    }
    // On success the result stays 1: the image stage's own code for a complete image.
    return done ? kStatusSuccess : kStatusUnsuccessful;
}

// ---- base flash -------------------------------------------------------------------------------

bool KscFlash::transaction(std::uint8_t command, const std::uint8_t* input, std::uint8_t inputLength,
                           std::uint8_t* output, std::uint8_t outputLength) {
    if ((inputLength && !input) || (outputLength && !output)) return false;
    // A frame is 0xF0 on the command port, then command, input length and input on the data port.
    // The reply is a count, a status and the output.
    if (!writeCommand(kSecond, 0xF0) || !writeData(kSecond, command) || !writeData(kSecond, inputLength))
        return false;
    for (std::uint8_t i = 0; i < inputLength; ++i)
        if (!writeData(kSecond, input[i])) return false;
    std::uint8_t count = 0, status = 0;
    if (!readData(kSecond, count) || !readData(kSecond, status)) return false;
    // The count includes the status byte: command 5 returns two bytes, so its count is 3. As the
    // count is one byte, outputLength can be at most 254.
    if (status != 0 || count != outputLength + 1) return false;
    for (std::uint8_t i = 0; i < outputLength; ++i)
        if (!readData(kSecond, output[i])) return false;
    return true;
}

NtStatus KscFlash::baseFlash(std::uint64_t* result, const std::uint8_t* record) {
    const std::uint32_t imageLength = loadU32(record + 4);
    const std::uint8_t* image = record + kImageOffset;
    const auto retried = [&](auto&& step) {
        for (int attempt = 0; attempt < kStageAttempts; ++attempt)
            if (step()) return true;
        return false;
    };
    // Failures of this path share one code; success reports the image length instead.
    const auto fail = [&] {
        *result = 0x8002;
        return kStatusUnsuccessful;
    };

    if (!retried([&] { return transaction(9, nullptr, 0, nullptr, 0); })) return fail();
    pause();
    if (!retried([&] { return transaction(1, nullptr, 0, nullptr, 0); })) return fail();
    // The first four bytes stay zero and the length follows big-endian: 0x20000 is sent as 00 00
    // 00 00 00 02 00 00.
    std::uint8_t sizeArgs[8] = {};
    storeBigEndian32(sizeArgs + 4, imageLength);
    if (!retried([&] { return transaction(2, sizeArgs, 8, nullptr, 0); })) return fail();

    // Rounds up without adding to imageLength, which could wrap. For 10000 bytes this gives 3
    // blocks, the last covering 1808.
    const std::uint32_t blocks = imageLength / 4096 + (imageLength % 4096 ? 1 : 0);
    // One failed block restarts the whole pass from block 0, up to kStageAttempts passes.
    const bool erased = retried([&] {
        for (std::uint32_t b = 0; b < blocks; ++b) {
            std::uint8_t args[8];
            storeBigEndian32(args, b * 4096);
            storeBigEndian32(args + 4, std::min<std::uint32_t>(4096, imageLength - b * 4096));
            if (!transaction(3, args, 8, nullptr, 0)) return false;
        }
        return true;
    });
    if (!erased) return fail();

    pause();
    for (std::uint32_t o = 0; o < imageLength; o += 32) {
        const std::uint32_t n = std::min<std::uint32_t>(32, imageLength - o);
        bool written = false;
        // Each attempt begins again with command 4, so the offset and length are announced anew
        // before the data.
        for (int attempt = 0; attempt < kChunkAttempts && !written; ++attempt) {
            std::uint8_t args[8];
            storeBigEndian32(args, o);
            storeBigEndian32(args + 4, n);
            if (!transaction(4, args, 8, nullptr, 0)) continue;
            // Commands carry a full 32 bytes even for a short last chunk. The zero padding adds
            // nothing, so the sum over n bytes equals the sum over the whole area.
            std::uint8_t area[32] = {};
            std::memcpy(area, image + o, n);
            std::uint16_t sum = 0;
            for (std::uint32_t i = 0; i < n; ++i) sum = static_cast<std::uint16_t>(sum + area[i]);
            std::uint8_t echo[2];
            if (!transaction(5, area, sizeof area, echo, 2)) continue;
            // The echo is big-endian. The largest sum, 32 * 255 = 8160, arrives as 1F E0. Command
            // 6 is sent after a match; any other outcome uses up an attempt.
            if ((std::uint16_t{echo[0]} << 8 | echo[1]) != sum) continue;
            written = transaction(6, nullptr, 0, nullptr, 0);
        }
        if (!written) return fail();
    }
    transaction(7, nullptr, 0, nullptr, 0);  // leaving update mode; the image is written already
    *result = imageLength;
    return kStatusSuccess;
}

}  // namespace plexa::drv
