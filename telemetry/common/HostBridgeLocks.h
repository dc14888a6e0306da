#pragma once
// The host bridge's pcode mailbox (MCHBAR interface and data registers) and its sideband registers
// are one-transaction-at-a-time resources shared by every telemetry library and control in the
// process. Each transaction holds the matching lock from its first access to its last, and calls
// nothing that takes a library's own lock meanwhile (libraries take theirs first).
#include <mutex>

namespace telemetry {

std::mutex& PcodeMailboxLock();
std::mutex& SidebandLock();

}  // namespace telemetry
