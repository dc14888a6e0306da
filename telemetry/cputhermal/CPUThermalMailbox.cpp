// Pcode, PECI-style, solver, overclocking and graphics mailboxes, the sideband read, and the
// clip-duration percentage.
#include "telemetry/common/HostBridgeLocks.h"
#include "telemetry/cputhermal/CPUThermalInternal.h"

namespace cputhermal {
namespace {

// Exchanges command words with the firmware: a word with its top bit set goes to an interface
// register, the bit reads as set while the command runs, and the reply is then taken from a data
// register. The variants differ in where those registers live and in how long they wait. Each
// whole transaction holds a lock from its first register access to its last, so that two callers
// cannot mix up commands and replies. The clip-duration function at the end builds on this: its
// first call programs counters, and later calls turn their growth into a percentage.
constexpr std::uint32_t kRunBusy = 0x80000000u;
// With 1 ms of sleep before each repeated poll, this bounds a wait by sleeps totalling about 10
// ms.
constexpr int kPolls = 10;
// Applies to each wait separately. A solver transaction waits before and after its command, so it
// can hold the mailbox lock for about two seconds.
constexpr std::uint64_t kSolverWaitMs = 1000;

constexpr std::uint32_t kGraphicsMailboxCommand = 0x138124;
constexpr std::uint32_t kGraphicsMailboxData = 0x138128;
constexpr std::uint32_t kOcMailboxMsr = 0x150;

constexpr std::uint32_t kSidebandExtendedRegister = 0xD8;
constexpr std::uint32_t kSidebandMessage = 0xD0;
constexpr std::uint32_t kSidebandData = 0xD4;

// Each part is cut to one byte so that it cannot spill into its neighbour. Command 0x25 with
// param1 3 and param2 5 gives 0x80050325.
std::uint32_t PcodeWord(std::uint32_t command, std::uint32_t param1, std::uint32_t param2) {
    return kRunBusy | (param2 & 0xFF) << 16 | (param1 & 0xFF) << 8 | (command & 0xFF);
}

// Nothing is masked here, so each field of the request must fit in one byte. A command of 0x105,
// for example, would change the param1 byte.
std::uint32_t RequestWord(const MailboxRequest& request) {
    return kRunBusy | request.param2 << 16 | request.param1 << 8 | request.command;
}

std::uint64_t MchBar() {
    return State().mchBar;
}

// Polls the interface register while it reports busy: one poll at once, then up to ten more, each
// after a 1 ms sleep. The firmware usually answers within microseconds, so an idle register costs
// no sleep. Busy after the last poll fails the transaction.
HaldenStatus PollUntilIdle(std::uint64_t base, std::uint32_t interfaceOffset) {
    std::uint32_t value = 0;
    HaldenStatus status = ReadMmio32(base, interfaceOffset, &value);
    // A failed read ends the loop at once, so the busy bit is judged on a value that was really
    // read.
    for (int poll = 0; status == kSuccess && poll < kPolls && (value & kRunBusy) != 0; ++poll) {
        SleepMs(1);
        status = ReadMmio32(base, interfaceOffset, &value);
    }
    if (status != kSuccess) return status;
    return (value & kRunBusy) != 0 ? kFailure : kSuccess;
}

// Waits, bounded by the clock rather than by a count, until the interface register is idle.
HaldenStatus SolverWaitUntilIdle(std::uint32_t interfaceOffset) {
    std::uint64_t start = 0;
    // A separate flag marks the first pass, because 0 could be a genuine clock value.
    bool haveStart = false;
    for (;;) {
        std::uint64_t now = 0;
        const HaldenStatus timeStatus = NowMs(&now);
        if (timeStatus != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n osGetCurrentTimeInMilliSec failed");
            return timeStatus;
        }
        if (!haveStart) {
            start = now;
            haveStart = true;
        }
        // The first pass measures 0 ms elapsed, so the register is read at least once before the
        // wait can time out. There is no sleep between passes: the loop keeps reading the clock
        // and the register until one of the exits is taken.
        if (now - start > kSolverWaitMs) {
            CT_TRACE(telemetry::kTraceError, "\n Maximum time reached");
            return kFailure;
        }
        std::uint32_t value = 0;
        const HaldenStatus status = ReadMmio32(MchBar(), interfaceOffset, &value);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n ReadValuesfromPCIBarAddressStored failed ");
            return status;
        }
        if ((value & kRunBusy) == 0) return kSuccess;
    }
}

}  // namespace

// Sends one command and judges its outcome. The caller must keep holding the mailbox lock until it
// has read the data register, or another transaction could replace the reply. Success means that
// the command was accepted, the busy bit cleared and the low byte came back as 0.
HaldenStatus MailBoxCommand(std::uint64_t base, std::uint32_t interfaceOffset, const std::uint32_t* word,
                            std::uint32_t size) {
    std::uint32_t value = 0;
    HaldenStatus status = ReadMmio32(base, interfaceOffset, &value);
    if (status != kSuccess) return status;
    if ((value & kRunBusy) != 0) return kFailure;  // another command is still running
    status = telemetry::Hardware().WriteMMIOStored(base, interfaceOffset, word, size);
    if (status != kSuccess) return status;
    // The command gets 1 ms to finish; a command already done is not waited for.
    status = ReadMmio32(base, interfaceOffset, &value);
    if (status == kSuccess && (value & kRunBusy) != 0) {
        // This is the one sleep allowed here, so a command still busy after it is reported as
        // failed.
        SleepMs(1);
        status = ReadMmio32(base, interfaceOffset, &value);
    }
    if (status != kSuccess) return status;
    if ((value & kRunBusy) != 0) return kFailure;
    // The result code is taken from a fresh read, made after the register was seen idle.
    status = ReadMmio32(base, interfaceOffset, &value);
    if (status != kSuccess) return status;
    // The low byte carried the command on the way in and carries the result on the way out. A
    // final value of 0x00000002 fails, while 0x00000100 passes because the higher bits are not
    // tested.
    return Bits(value, 7, 0) != 0 ? kFailure : kSuccess;
}

// A failed transaction is reported as such: the data register would hold a stale reply.
HaldenStatus ReadPcodeMailBox(std::uint8_t command, std::uint8_t param1, std::uint8_t param2,
                              std::uint32_t* out) {
    if (out == nullptr) return kNullPointer;
    // The guard lives until the function returns, so the read of the data register is covered as
    // well. If the lock was not obtained, the call fails before it touches a register.
    telemetry::MailboxTransaction mailbox(telemetry::PcodeMailboxLock());
    if (!mailbox.held()) return telemetry::kFailure;
    const std::uint32_t word = PcodeWord(command, param1, param2);
    const std::uint32_t interfaceOffset = State().registers.MMIO_MAILBOX_IN;
    HaldenStatus status = MailBoxCommand(MchBar(), interfaceOffset, &word, sizeof(word));
    if (status != kSuccess) return status;
    // MailBoxCommand has already seen the register idle, so this normally costs one more read and
    // no sleep.
    status = PollUntilIdle(MchBar(), interfaceOffset);
    if (status != kSuccess) return status;
    return ReadMmio32(MchBar(), State().registers.MMIO_MAILBOX_OUT, out);
}

HaldenStatus WritePcodeMailBox(std::uint8_t command, std::uint8_t param1, std::uint8_t param2,
                               std::uint32_t data) {
    telemetry::MailboxTransaction mailbox(telemetry::PcodeMailboxLock());
    if (!mailbox.held()) return telemetry::kFailure;
    // The data has to be in place before the command that uses it is sent, the reverse of the
    // order in ReadPcodeMailBox.
    HaldenStatus status = WriteMmio32(MchBar(), State().registers.MMIO_MAILBOX_OUT, data);
    if (status != kSuccess) return status;
    // The pause runs with the lock held, so each write that gets this far keeps other mailbox
    // users waiting for at least 2 ms.
    SleepMs(2);
    const std::uint32_t word = PcodeWord(command, param1, param2);
    const std::uint32_t interfaceOffset = State().registers.MMIO_MAILBOX_IN;
    status = MailBoxCommand(MchBar(), interfaceOffset, &word, sizeof(word));
    if (status != kSuccess) return status;
    return PollUntilIdle(MchBar(), interfaceOffset);
}

// The word is sent as given, so the caller must have set the busy bit in it. `out` is not tested
// for null here.
HaldenStatus PcodeCommandAndRead(std::uint32_t word, std::uint32_t* out) {
    telemetry::MailboxTransaction mailbox(telemetry::PcodeMailboxLock());
    if (!mailbox.held()) return telemetry::kFailure;
    HaldenStatus status = MailBoxCommand(MchBar(), State().registers.MMIO_MAILBOX_IN, &word, sizeof(word));
    if (status != kSuccess) return status;
    return ReadMmio32(MchBar(), State().registers.MMIO_MAILBOX_OUT, out);
}

HaldenStatus GetPECIMmioMailBox(std::uint32_t index, std::uint32_t parameter, std::uint32_t* out) {
    CT_TRACE(telemetry::kTraceEntry, "Data %u Param %u Val %p", index, parameter, static_cast<void*>(out));
    if (out == nullptr) return kNullPointer;
    // The top bit and command 3 are fixed, the index goes to bits 8 and up and the parameter to
    // bits 16 and up. Index 2 with parameter 1 gives 0x80010203. Neither is masked, so both must
    // fit in a byte.
    const std::uint32_t word = 0x80000003u | parameter << 16 | index << 8;
    std::uint32_t value = 0;
    // The reply goes to a local first, so that a failure hands the caller 0 and not a leftover
    // value.
    const HaldenStatus status = PcodeCommandAndRead(word, &value);
    *out = status == kSuccess ? value : 0;
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", status);
    return status;
}

// The caller names both registers, so this can drive a mailbox other than the one in the register
// map. They are still taken relative to MCHBAR and guarded by the same lock. On failure `*out` is
// left unchanged, unlike in GetPECIMmioMailBox.
HaldenStatus getDataFromMmioMailBox(MailboxRequest request, std::uint32_t interfaceOffset,
                                    std::uint32_t dataOffset, std::uint32_t* out) {
    CT_TRACE(telemetry::kTraceEntry, "Val %p", static_cast<void*>(out));
    if (out == nullptr) return kNullPointer;
    telemetry::MailboxTransaction mailbox(telemetry::PcodeMailboxLock());
    if (!mailbox.held()) return telemetry::kFailure;
    const std::uint32_t word = RequestWord(request);
    HaldenStatus status = MailBoxCommand(MchBar(), interfaceOffset, &word, sizeof(word));
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n WriteValuesToPCIBarAddressStored failed ");
        return status;
    }
    std::uint32_t value = 0;
    status = ReadMmio32(MchBar(), dataOffset, &value);
    if (status != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n ReadValuesfromPCIBarAddressStored failed ");
        return status;
    }
    *out = value;
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", kSuccess);
    return kSuccess;
}

HaldenStatus getMailBoxDataForSolver(MailboxRequest request, std::uint32_t interfaceOffset,
                                     std::uint32_t dataOffset, std::uint32_t* out) {
    CT_TRACE(telemetry::kTraceEntry, "Val %p", static_cast<void*>(out));
    if (out == nullptr) return kNullPointer;
    telemetry::MailboxTransaction mailbox(telemetry::PcodeMailboxLock());
    if (!mailbox.held()) return telemetry::kFailure;
    // A busy mailbox is waited for here, where MailBoxCommand would fail at once. From this point
    // each step runs only if the ones before it succeeded, so failures also reach the exit trace
    // at the end.
    HaldenStatus status = SolverWaitUntilIdle(interfaceOffset);
    if (status == kSuccess) {
        status = WriteMmio32(MchBar(), interfaceOffset, RequestWord(request));
        if (status != kSuccess)
            CT_TRACE(telemetry::kTraceError, "\n WriteValuesToPCIBarAddressStored failed ");
    }
    if (status == kSuccess) status = SolverWaitUntilIdle(interfaceOffset);
    std::uint32_t value = 0;
    if (status == kSuccess) {
        // The wait does not hand back the value it saw, so the register is read once more for the
        // result code in its low byte.
        status = ReadMmio32(MchBar(), interfaceOffset, &value);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n ReadValuesfromPCIBarAddressStored failed ");
        } else if (Bits(value, 7, 0) != 0) {
            status = kFailure;
        }
    }
    if (status == kSuccess) {
        // The data register is read only after the result code was 0, and `*out` is written only
        // when this read succeeds too.
        status = ReadMmio32(MchBar(), dataOffset, &value);
        if (status != kSuccess) {
            CT_TRACE(telemetry::kTraceError, "\n ReadValuesfromPCIBarAddressStored failed ");
        } else {
            *out = value;
        }
    }
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", status);
    return status;
}

HaldenStatus GetOCMailBoxInfo(std::uint8_t param1, std::uint8_t param2, std::uint8_t command,
                              std::uint32_t* out) {
    CT_TRACE(telemetry::kTraceEntry, "pram1 0x%x pram2 0x%x command 0x%x", param1, param2, command);
    if (out == nullptr) return kNullPointer;
    telemetry::MailboxTransaction mailbox(telemetry::PcodeMailboxLock());
    if (!mailbox.held()) return telemetry::kFailure;
    // This mailbox is a single 64-bit MSR: the command word goes in the high half, and the low
    // half is written as 0. Command 0x10 with param1 1 and param2 0 gives a high half of
    // 0x80000110.
    const std::uint32_t high = kRunBusy | std::uint32_t{param2} << 16 | std::uint32_t{param1} << 8 | command;
    HaldenStatus status = telemetry::Hardware().WriteMSR(CPU_ANY, kOcMailboxMsr, high, 0);
    if (status != kSuccess) {
        *out = 0;
        return status;
    }
    std::uint32_t replyHigh = 0;
    std::uint32_t replyLow = 0;
    // Uses ReadMsr and not ReadSharedMsr, since a shared reply could belong to an earlier command.
    // The low half is the answer, and a failed read yields 0.
    status = ReadMsr(kOcMailboxMsr, &replyHigh, &replyLow);
    *out = status == kSuccess ? replyLow : 0;
    return status;
}

HaldenStatus ReadGraphicsMailBox(std::uint32_t* reply) {
    if (reply == nullptr) return kNullPointer;
    const std::uint64_t base = State().gttmBar;
    // A base of 0 means that there is no graphics device, and an all-ones base is refused as well.
    // Both are told apart from a failed transaction by their own status, and no lock is taken for
    // them.
    if (base == 0 || base == ~std::uint64_t{0}) return kNotSupported;
    // The registers are behind a different bar, yet this takes the same lock as the MCHBAR
    // mailboxes, so the two kinds of transaction exclude each other.
    telemetry::MailboxTransaction mailbox(telemetry::PcodeMailboxLock());
    if (!mailbox.held()) return telemetry::kFailure;
    // The word is the busy bit with command 0x16 and both parameters 0.
    HaldenStatus status = WriteMmio32(base, kGraphicsMailboxCommand, 0x80000016u);
    if (status != kSuccess) return status;
    // Polled at once, then after each 1 ms sleep; still busy after the last poll, the reply is read anyway.
    std::uint32_t value = 0;
    status = ReadMmio32(base, kGraphicsMailboxCommand, &value);
    for (int poll = 0; status == kSuccess && poll < kPolls && (value & kRunBusy) != 0; ++poll) {
        SleepMs(1);
        status = ReadMmio32(base, kGraphicsMailboxCommand, &value);
    }
    if (status != kSuccess) return status;
    return ReadMmio32(base, kGraphicsMailboxData, reply);
}

// The words go to the host bridge's configuration registers; the reply is read back from 0xD4.
HaldenStatus SidebandRead(std::uint8_t port, std::uint32_t reg, std::uint8_t highBit, std::uint8_t lowBit,
                          std::uint8_t opcode, std::uint32_t* out) {
    if (out == nullptr) return kNullPointer;
    // Bits needs an ordered range within 32 bits: with the bounds reversed its width calculation
    // would wrap. The test comes before the lock, so a bad range costs no hardware access.
    if (highBit < lowBit || highBit > 31) return telemetry::kInvalidArgument;
    // The sideband has its own lock, separate from the mailbox one. It must span all the accesses
    // below, because they share one set of configuration registers.
    telemetry::MailboxTransaction sideband(telemetry::SidebandLock());
    if (!sideband.held()) return telemetry::kFailure;
    telemetry::IHardwareAccess& hardware = telemetry::Hardware();
    HaldenStatus status = kSuccess;
    if (reg > 0xFF) {
        // The message has room for the low byte of the register number, so the upper bits are
        // placed first. For register 0x1D8, 0x100 is written here and 0xD8 goes into the message.
        const std::uint32_t extended = reg & 0xFFFFFF00u;
        status = hardware.PCIWrite(kHostBridge, kSidebandExtendedRegister, &extended, sizeof(extended));
        if (status != kSuccess) return status;
    }
    // From the top byte down: opcode, port, low register byte, then the constant 0xF0. Opcode 6,
    // port 4 and register 0xD8 give 0x0604D8F0.
    const std::uint32_t message =
        std::uint32_t{opcode} << 24 | std::uint32_t{port} << 16 | (reg & 0xFF) << 8 | 0xF0;
    status = hardware.PCIWrite(kHostBridge, kSidebandMessage, &message, sizeof(message));
    if (status != kSuccess) return status;
    std::uint32_t data = 0;
    status = hardware.PCIRead(kHostBridge, kSidebandData, &data, sizeof(data));
    if (status != kSuccess) return status;
    *out = Bits(data, highBit, lowBit);
    return kSuccess;
}

}  // namespace cputhermal

using namespace cputhermal;

// Works across calls: the first one with Algo 0 or 1 sets up the counters and answers 0.0, and a
// percentage can appear from the second call on. The output is cleared early, so an unknown Algo
// or a failed read leaves 0.0 as well.
HaldenStatus GetAvgPAlpaClipDurationPercentage(std::int32_t Algo, double* percentage) {
    std::lock_guard<std::recursive_mutex> guard(StateLock());
    if (percentage == nullptr) return kNullPointer;
    *percentage = 0.0;
    HaldenStatus status = kFailure;
    if (Algo == 0 || Algo == 1) {
        // A reference, so that the previous counts and percentage written below persist for the
        // next call.
        LibraryState::ClipDuration& clip = State().clip;
        if (!clip.programmed) {
            // Counter n counts the event of its first word, qualified by its second.
            static constexpr struct {
                std::uint8_t counter, word;
                std::uint32_t value;
            } kProgram[] = {{0, 4, 0x10},      {0, 5, 0}, {1, 4, 0x140118},  {1, 5, 0},
                            {2, 4, 0x1015140}, {2, 5, 0}, {3, 4, 0x1140015}, {3, 5, 7}};
            // The counter becomes param1 and the word param2, with the value in the data register.
            // The last row, for example, sends command word 0x80050325 with data 7. When the eight
            // writes go through, their pauses alone add up to 16 ms.
            for (const auto& step : kProgram) WritePcodeMailBox(0x25, step.counter, step.word, step.value);
            clip.programmed = true;
            status = kSuccess;
        } else {
            std::uint32_t counter0 = 0;
            std::uint32_t counter3 = 0;
            const HaldenStatus first = ReadPcodeMailBox(0x25, 0, 0, &counter0);
            status = ReadPcodeMailBox(0x25, 3, 0, &counter3);
            // Both counters are read even if the first read fails. The first error is passed on
            // when the second read succeeded; otherwise the second read's own status stands.
            if (first != kSuccess && status == kSuccess) status = first;
            // After a failed read the stored counts stay as they are, so the next good call covers
            // the longer interval.
            if (status == kSuccess) {
                // Unsigned subtraction stays correct across one counter wrap: from 0xFFFFFFF0 to
                // 0x10 is 0x20.
                const std::uint32_t delta0 = counter0 - clip.previousCounter0;
                const std::uint32_t delta3 = counter3 - clip.previousCounter3;
                double value = static_cast<double>(clip.previousPercentage);
                // With no counts in the interval there is nothing to divide by, so the previous
                // percentage is given again. A result above 100 is dropped the same way. Growths
                // of 250 in counter 3 and 1000 in counter 0 give 25.
                if (delta0 != 0) {
                    const double computed = static_cast<double>(delta3) * 100.0 / static_cast<double>(delta0);
                    if (computed <= 100.0) value = computed;
                }
                // The counts move on even when the old percentage was repeated, so the next
                // interval starts from this reading.
                clip.previousCounter0 = counter0;
                clip.previousCounter3 = counter3;
                // The fraction is dropped for storage: 33.7 is returned in full now, but a later
                // call that falls back on it answers 33.
                clip.previousPercentage = static_cast<std::uint32_t>(value);
                *percentage = value;
            }
        }
    }
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", status);
    return status;
}
