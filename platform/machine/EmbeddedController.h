#pragma once
// The simulated embedded controller: two ACPI embedded-controller port interfaces, each a data
// port and a command/status port (status bit 0 OBF: a byte waits in the output buffer; bit 1
// IBF: the controller has not yet taken the last byte written), and the firmware-update protocol
// spoken over them.
//
// First interface (0x62 data, 0x66 command/status), one command byte then its data:
//   0x91 len-low len-high, len header bytes -> the 8-bit sum of the header bytes
//   0x01 -> 0 (enter update)        0x02 p, then 0x03 -> 0 (prepare step p)
//   0x05 -> 0 (unlock)              0x06, 128 bytes -> their 8-bit sum (block buffer)
//   0x07 a0 a1 a2 (block address, low byte first)   0x08 -> 0 (program the block buffer there)
// Second interface (0x6A0 data, 0x6A4 command/status), framed transactions:
//   0xF0 c n, n input bytes -> count (outputs + 1), status (0), the outputs
//   c = 9 enter, 1 start, 2 size (u32 0, u32 BE length), 3 erase (u32 BE address, u32 BE length),
//   4 window (u32 BE address, u32 BE length), 5 data (32 bytes -> u16 BE sum of the window's
//   length of them), 6 commit the window, 7 leave.
//
// The controller takes every byte at once (IBF clears before the next status read) unless a
// fault is injected. Its flash is an image of kFlashSize bytes written in place (never written:
// 0x00; erased: 0xFF); a block, erase or window that does not fit is refused. What it received is
// kept for tests, the last kRecordLimit blocks and transactions only, so a controller that lives as
// long as the driver host holds a fixed amount of memory however often it is flashed.
//
// Thread safety: every member may be called from any thread; the state has one lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/machine/BoundedRecord.h"

namespace vorn::platform {

class EmbeddedController {
  public:
    enum class Interface { First, Second };
    enum class Fault {
        None,
        StuckInputBuffer,  // IBF never clears: the controller takes no byte
        Silent,            // bytes are taken but no answer is ever put in the output buffer
        BadEcho,           // checksums are answered wrongly
        Refuse,            // commands answer a non-zero status
    };

    static constexpr std::uint8_t kObf = 0x01;
    static constexpr std::uint8_t kIbf = 0x02;
    static constexpr std::uint32_t kFlashSize = 1u << 20;
    static constexpr std::size_t kRecordLimit = 256;
    static constexpr std::size_t kOutputLimit = 256;  // answers beyond it, never read, are dropped

    // The interface behind a port, or none.
    static std::optional<Interface> interfaceOf(std::uint16_t port);
    static bool isDataPort(std::uint16_t port) { return port == 0x62 || port == 0x6A0; }

    std::uint8_t readPort(std::uint16_t port);
    void writePort(std::uint16_t port, std::uint8_t value);

    // Faults: on one interface, for the next `count` answers or bytes (0: until cleared).
    void injectFault(Interface i, Fault fault, unsigned count = 0);

    // A block the standard protocol programmed (128 bytes at its address), the last kRecordLimit.
    struct Block {
        std::uint32_t address = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Block> programmedBlocks() const;
    std::vector<std::uint8_t> lastHeader() const;
    // `length` bytes of the flash from `address` (cut at its end), as both protocols wrote them.
    std::vector<std::uint8_t> flash(std::uint32_t address, std::uint32_t length) const;
    // The transactions of the second interface, in order, the last kRecordLimit.
    struct Transaction {
        std::uint8_t command = 0;
        std::vector<std::uint8_t> input;
    };
    std::vector<Transaction> transactions() const;
    // Forgets the records and the header; the flash keeps what was written.
    void clearRecords();

  private:
    struct Port {
        std::deque<std::uint8_t> out;  // output buffer queue (front first), kOutputLimit at most
        bool inputFull = false;
        Fault fault = Fault::None;
        unsigned faultCount = 0;  // 0: lasting
        // Parser state.
        std::uint8_t command = 0;
        std::vector<std::uint8_t> args;
    };
    Port& port(Interface i) { return i == Interface::First ? first_ : second_; }
    bool faulted(Port& p, Fault f);
    void answer(Port& p, std::vector<std::uint8_t> bytes);
    void firstData(Port& p);
    void secondData(Port& p);

    mutable std::mutex mutex_;  // guards everything below
    Port first_, second_;
    std::vector<std::uint8_t> blockBuffer_;
    std::vector<std::uint8_t> header_;
    BoundedRecord<Block> blocks_{kRecordLimit};
    std::uint32_t blockAddress_ = 0;
    std::uint32_t windowAddress_ = 0, windowLength_ = 0;
    std::vector<std::uint8_t> windowData_;
    std::vector<std::uint8_t> flash_ = std::vector<std::uint8_t>(kFlashSize, 0);
    BoundedRecord<Transaction> transactions_{kRecordLimit};
};

}  // namespace vorn::platform
