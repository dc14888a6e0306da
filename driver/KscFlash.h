// Firmware flashing of the embedded controller (KSC) over the ACPI embedded-controller port
// interface: the standard flash over the first interface (header block, then the image in
// 128-byte blocks) and the base flash over the second (framed transactions, 32-byte chunks with
// a 16-bit checksum).
//
// The processor's IRQL is raised to DISPATCH_LEVEL around each port exchange (a status poll and
// its byte), so that nothing else runs on this processor inside one; the 50 ms pauses between
// steps are thread waits and run at the caller's level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/DriverPlatform.h"
#include "driver/PlexaIoctl.h"

namespace plexa::drv {

class KscFlash {
  public:
    static constexpr std::uint32_t kMaxHeaderLength = 2048;
    static constexpr std::uint32_t kProgramLengthOffset = 0x2240;
    static constexpr std::uint32_t kProgramStart = 0x2000;
    static constexpr int kStageAttempts = 10;
    static constexpr int kChunkAttempts = 50;
    static constexpr std::uint64_t kPollLimit100ns = 1'000'000;  // 100 ms
    static constexpr std::uint32_t kPauseMs = 50;

    struct Interface {
        std::uint16_t data;
        std::uint16_t commandStatus;
    };
    static constexpr Interface kFirst{0x62, 0x66};
    static constexpr Interface kSecond{0x6A0, 0x6A4};
    static constexpr std::uint8_t kObf = 0x01;
    static constexpr std::uint8_t kIbf = 0x02;

    explicit KscFlash(DriverPlatform& platform) : platform_(platform) {}

    // Refuses a request outside the record's format before any port is touched: a header longer
    // than its block, or (standard flash) an image too short for its programming length.
    static NtStatus checkFormat(const std::uint8_t* record, std::size_t length);

    // One flash of the record (the request buffer of length bytes). result is the progress value
    // the caller receives; null fails at once.
    NtStatus FlashKSC(std::uint64_t* result, const std::uint8_t* record, std::size_t length);

  private:
    bool writeCommand(const Interface& i, std::uint8_t byte);
    bool writeData(const Interface& i, std::uint8_t byte);
    bool readData(const Interface& i, std::uint8_t& byte);
    // Polls the status port until (status & mask) == want, for at most 100 ms.
    bool waitStatus(const Interface& i, std::uint8_t mask, std::uint8_t want);
    void pause() { platform_.delayMilliseconds(kPauseMs); }

    NtStatus standardFlash(std::uint64_t* result, const std::uint8_t* record);
    std::uint64_t headerAttempt(const std::uint8_t* header, std::uint32_t headerLength);
    std::uint64_t imageAttempt(const std::uint8_t* image);
    NtStatus baseFlash(std::uint64_t* result, const std::uint8_t* record);
    bool transaction(std::uint8_t command, const std::uint8_t* input, std::uint8_t inputLength,
                     std::uint8_t* output, std::uint8_t outputLength);

    DriverPlatform& platform_;
};

}  // namespace plexa::drv
