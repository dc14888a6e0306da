/*
 * Emulates the controller's side of two port pairs as a parser driven one byte at a time. A write
 * to a command port starts a command, data bytes gather in that interface's args, and firstData or
 * secondData acts once enough have arrived. Replies go through answer into a queue that readPort
 * drains one byte per read. Both protocols write the same flash image, while parser state, queued
 * output and the injected fault belong to one interface. The public methods that touch this state
 * take the mutex; the private helpers run with it already held and must not lock it again.
 */
#include "platform/machine/EmbeddedController.h"

#include <algorithm>

namespace vorn::platform {

namespace {

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Whether `length` bytes from `address` lie inside the flash.
bool fits(std::uint32_t address, std::uint64_t length) {
    // The sum is taken in 64 bits: in 32 bits, address 0xFFFFFFFF with length 2 would wrap to 1
    // and pass. Ending exactly at the flash end is allowed, so 16 bytes at 0xFFFF0 fit and 17 do
    // not.
    return std::uint64_t{address} + length <= EmbeddedController::kFlashSize;
}

}  // namespace

std::optional<EmbeddedController::Interface> EmbeddedController::interfaceOf(std::uint16_t port) {
    switch (port) {
        case 0x62:
        case 0x66:
            return Interface::First;
        case 0x6A0:
        case 0x6A4:
            return Interface::Second;
        default:
            return std::nullopt;
    }
}

// A fault of this kind applies now; a counted one wears off after its last use.
bool EmbeddedController::faulted(Port& p, Fault f) {
    if (p.fault != f) {
        return false;
    }
    // A count of 0 means lasting, and testing it first keeps the unsigned counter from wrapping.
    // With a count of 2, the first use leaves 1 and the second resets the fault to None, yet both
    // return true.
    if (p.faultCount > 0 && --p.faultCount == 0) {
        p.fault = Fault::None;
    }
    return true;
}

void EmbeddedController::answer(Port& p, std::vector<std::uint8_t> bytes) {
    // Silent is used up once per answer, not per byte, so a dropped reply is lost whole.
    if (faulted(p, Fault::Silent)) {
        return;
    }
    for (std::uint8_t b : bytes) {
        if (p.out.size() < kOutputLimit) {
            p.out.push_back(b);
        }
    }
}

std::uint8_t EmbeddedController::readPort(std::uint16_t portNumber) {
    const auto i = interfaceOf(portNumber);
    if (!i) {
        return 0xFF;
    }
    std::lock_guard lock(mutex_);
    Port& p = port(*i);
    if (!isDataPort(portNumber)) {
        // The fault is compared directly, not through faulted, so polling the status does not use
        // up its count.
        const bool stuck = p.fault == Fault::StuckInputBuffer;
        return static_cast<std::uint8_t>((p.out.empty() ? 0 : kObf) | (p.inputFull || stuck ? kIbf : 0));
    }
    if (p.out.empty()) {
        return 0;
    }
    const std::uint8_t b = p.out.front();
    p.out.pop_front();
    return b;
}

void EmbeddedController::writePort(std::uint16_t portNumber, std::uint8_t value) {
    const auto i = interfaceOf(portNumber);
    if (!i) {
        return;
    }
    std::lock_guard lock(mutex_);
    Port& p = port(*i);
    if (p.fault == Fault::StuckInputBuffer) {
        p.inputFull = true;  // the byte stays in the input buffer, untaken
        return;
    }
    // Also clears a flag left by a byte written while the buffer was stuck, if another fault has
    // since replaced that one.
    p.inputFull = false;  // taken at once
    if (!isDataPort(portNumber)) {
        p.command = value;
        p.args.clear();
        if (*i == Interface::First) {
            // The excluded commands have no status reply at the command byte. Leaving them out,
            // and testing them before faulted, saves a counted Refuse for a command that can
            // report it: with a count of 1, 0x07 followed by 0x08 refuses the 0x08.
            const bool refuse =
                value != 0x91 && value != 0x02 && value != 0x06 && value != 0x07 && faulted(p, Fault::Refuse);
            switch (value) {
                case 0x01:
                case 0x03:
                case 0x05:
                    answer(p, {static_cast<std::uint8_t>(refuse ? 1 : 0)});
                    break;
                case 0x08: {
                    // A block that does not fit the flash is refused like any other command.
                    const bool program = !refuse && fits(blockAddress_, blockBuffer_.size());
                    if (program) {
                        std::copy(blockBuffer_.begin(), blockBuffer_.end(), flash_.begin() + blockAddress_);
                        blocks_.add(Block{blockAddress_, blockBuffer_});
                    }
                    answer(p, {static_cast<std::uint8_t>(program ? 0 : 1)});
                    break;
                }
                default:
                    break;
            }
        }
        return;
    }
    // Zero marks an idle parser; the handlers set it when a command is complete, so surplus data
    // bytes are dropped here until the next command byte.
    if (p.command == 0) {
        return;  // data outside a command is ignored
    }
    p.args.push_back(value);
    if (*i == Interface::First) {
        firstData(p);
    } else {
        secondData(p);
    }
}

// Called after each data byte with all the arguments so far. A command that is still short returns
// with its state kept, and the next byte tries again.
void EmbeddedController::firstData(Port& p) {
    const auto sum8 = [](auto begin, auto end) {
        std::uint8_t s = 0;
        for (auto it = begin; it != end; ++it) {
            s = static_cast<std::uint8_t>(s + *it);
        }
        return s;
    };
    switch (p.command) {
        case 0x91: {
            if (p.args.size() < 2) {
                return;
            }
            // The length comes low byte first: 0x2C, 0x01 gives 0x012C, or 300, so the header is
            // complete at 302 arguments, the two length bytes included.
            const std::size_t length = p.args[0] | std::size_t{p.args[1]} << 8;
            if (p.args.size() < 2 + length) {
                return;
            }
            header_.assign(p.args.begin() + 2, p.args.end());
            std::uint8_t s = sum8(header_.begin(), header_.end());
            if (faulted(p, Fault::BadEcho)) {
                // Adding one is certain to differ from the true 8-bit sum, even when 0xFF wraps to
                // 0.
                s = static_cast<std::uint8_t>(s + 1);
            }
            p.command = 0;
            answer(p, {s});
            break;
        }
        case 0x02:
            p.command = 0;  // the step parameter; command 3 answers for it
            break;
        case 0x06: {
            if (p.args.size() < 128) {
                return;
            }
            blockBuffer_ = p.args;
            std::uint8_t s = sum8(blockBuffer_.begin(), blockBuffer_.end());
            if (faulted(p, Fault::BadEcho)) {
                s = static_cast<std::uint8_t>(s + 1);
            }
            p.command = 0;
            answer(p, {s});
            break;
        }
        case 0x07:
            if (p.args.size() == 3) {
                // The lowest byte comes first: 0x00, 0x10, 0x02 gives 0x021000. Whether the block
                // fits is checked only when 0x08 programs it.
                blockAddress_ = p.args[0] | std::uint32_t{p.args[1]} << 8 | std::uint32_t{p.args[2]} << 16;
                p.command = 0;
            }
            break;
        default:
            p.command = 0;
            break;
    }
}

void EmbeddedController::secondData(Port& p) {
    // The size test comes first because args[1], the input count, exists only from the second byte
    // on. A frame with a count of 0 is therefore complete at two bytes. An incomplete 0xF0 frame
    // waits for more, while another command is dropped at its first data byte.
    if (p.command != 0xF0 || p.args.size() < 2 || p.args.size() < 2 + std::size_t{p.args[1]}) {
        if (p.command != 0xF0) {
            p.command = 0;
        }
        return;
    }
    const std::uint8_t c = p.args[0];
    const std::vector<std::uint8_t> in(p.args.begin() + 2, p.args.end());
    p.command = 0;
    // Recorded before the sub-command is judged, so refused and unknown ones appear in the record
    // too.
    transactions_.add(Transaction{c, in});
    std::vector<std::uint8_t> outputs;
    std::uint8_t status = 0;
    switch (c) {
        case 1:
        case 7:
        case 9:
            break;
        case 2:
            // An image larger than the flash is refused before anything is erased.
            status = in.size() == 8 && fits(0, bigEndian32(in.data() + 4)) ? 0 : 2;
            break;
        case 3:
            if (in.size() == 8 && fits(bigEndian32(in.data()), bigEndian32(in.data() + 4))) {
                const std::uint32_t a = bigEndian32(in.data()), n = bigEndian32(in.data() + 4);
                std::fill_n(flash_.begin() + a, n, std::uint8_t{0xFF});
            } else {
                status = 2;
            }
            break;
        case 4:
            // The limit of 32 matches the fixed input size of sub-command 5, which takes
            // windowLength_ bytes from its input; a larger window would read past the end of it.
            if (in.size() == 8 && bigEndian32(in.data() + 4) <= 32 &&
                fits(bigEndian32(in.data()), bigEndian32(in.data() + 4))) {
                windowAddress_ = bigEndian32(in.data());
                windowLength_ = bigEndian32(in.data() + 4);
            } else {
                status = 2;
            }
            break;
        case 5: {
            if (in.size() != 32) {
                status = 2;
                break;
            }
            // Only the first windowLength_ of the 32 bytes are kept and summed. With a window of 4
            // and bytes of 0xFF the sum is 1020, or 0x03FC, answered as 0x03, 0xFC.
            windowData_.assign(in.begin(), in.begin() + windowLength_);
            std::uint16_t s = 0;
            for (std::uint8_t b : windowData_) {
                s = static_cast<std::uint16_t>(s + b);
            }
            if (faulted(p, Fault::BadEcho)) {
                s = static_cast<std::uint16_t>(s + 1);
            }
            outputs = {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
            break;
        }
        case 6:
            // The window was checked to fit when it was set.
            std::copy(windowData_.begin(), windowData_.end(), flash_.begin() + windowAddress_);
            break;
        default:
            status = 1;  // unknown sub-command
            break;
    }
    // Only the status byte changes here: the switch has already run, and its outputs are still
    // sent.
    if (faulted(p, Fault::Refuse)) {
        status = 1;
    }
    // The count covers the status and the outputs but not itself, and is computed before the
    // insertion. Two checksum bytes give 3, status, high, low; no outputs give 1, status.
    outputs.insert(outputs.begin(), {static_cast<std::uint8_t>(outputs.size() + 1), status});
    answer(p, std::move(outputs));
}

void EmbeddedController::injectFault(Interface i, Fault fault, unsigned count) {
    std::lock_guard lock(mutex_);
    Port& p = port(i);
    p.fault = fault;
    p.faultCount = fault == Fault::None ? 0 : count;
    // Clearing the fault also releases a byte left in the input buffer; otherwise IBF would stay
    // set until the next write.
    if (fault == Fault::None) {
        p.inputFull = false;
    }
}

std::vector<EmbeddedController::Block> EmbeddedController::programmedBlocks() const {
    std::lock_guard lock(mutex_);
    return blocks_.entries();
}

std::vector<std::uint8_t> EmbeddedController::lastHeader() const {
    std::lock_guard lock(mutex_);
    return header_;
}

std::vector<std::uint8_t> EmbeddedController::flash(std::uint32_t address, std::uint32_t length) const {
    std::lock_guard lock(mutex_);
    if (address >= kFlashSize) {
        return {};
    }
    // The check above keeps the subtraction from wrapping. Asking for 64 bytes at 0xFFFF0 returns
    // the last 16.
    const std::uint32_t n = std::min(length, kFlashSize - address);
    return {flash_.begin() + address, flash_.begin() + address + n};
}

std::vector<EmbeddedController::Transaction> EmbeddedController::transactions() const {
    std::lock_guard lock(mutex_);
    return transactions_.entries();
}

void EmbeddedController::clearRecords() {
    // Parser state, the block buffer, the window and injected faults are untouched, so a command
    // in progress can still finish.
    std::lock_guard lock(mutex_);
    blocks_.clear();
    header_.clear();
    transactions_.clear();
}

}  // namespace vorn::platform
