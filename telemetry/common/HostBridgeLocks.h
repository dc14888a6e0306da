#pragma once
// The host bridge's pcode mailbox (MCHBAR interface and data registers) and its sideband registers
// are one-transaction-at-a-time resources shared by every telemetry library and control, in this
// process and in every other one that reaches the driver (command-line mode, workers and the
// service may run side by side). Each transaction holds the matching lock from its first access
// to its last, and calls nothing that takes a library's own lock meanwhile (libraries take theirs
// first).
#include <cstdint>
#include <mutex>

namespace telemetry {

// A lock held across processes: this process's threads queue on a mutex of their own, and the
// thread at the front waits on the platform's named mutex. A holder that dies mid-transaction
// leaves the mutex abandoned and the next holder proceeds.
class MailboxLock {
  public:
    // How long a transaction waits for another process's; a longer hold counts as hung.
    static constexpr std::uint32_t kPeerWaitMs = 10'000;

    explicit MailboxLock(const char* name) : name_(name) {}
    ~MailboxLock();
    MailboxLock(const MailboxLock&) = delete;
    MailboxLock& operator=(const MailboxLock&) = delete;

    // True when the calling thread holds the lock; false (holding nothing) when another process
    // kept it past kPeerWaitMs.
    bool lock();
    void unlock();

    const char* name() const { return name_; }

  private:
    const char* name_;
    std::mutex local_;
    void* named_ = nullptr;  // the named mutex's handle while the lock is held
    // The named mutex's handle, kept open across transactions by the process that opened it
    // (guarded by local_).
    void* open_ = nullptr;
    int openedBy_ = 0;
};

// One transaction's hold of a lock: taken at construction, released at the end of the scope.
class MailboxTransaction {
  public:
    explicit MailboxTransaction(MailboxLock& lock) : lock_(lock), held_(lock.lock()) {}
    ~MailboxTransaction() {
        if (held_) lock_.unlock();
    }
    MailboxTransaction(const MailboxTransaction&) = delete;
    MailboxTransaction& operator=(const MailboxTransaction&) = delete;

    // False when the mailbox could not be had: the transaction fails without touching it.
    bool held() const { return held_; }

  private:
    MailboxLock& lock_;
    bool held_;
};

MailboxLock& PcodeMailboxLock();
MailboxLock& SidebandLock();

}  // namespace telemetry
