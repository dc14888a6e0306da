// The mailbox locks across processes: a transaction in another process keeps this one out until
// it ends, and a holder killed mid-transaction leaves the lock to the next one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "telemetry/common/HostBridgeLocks.h"
#include "testing/TempFolder.h"

namespace {

// A child process that takes `lock`, says so through a pipe, and holds it until told to let go
// (or until it is killed).
class Holder {
  public:
    explicit Holder(telemetry::MailboxLock& lock) {
        int toParent[2];
        int toChild[2];
        if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            const char held = lock.lock() ? 1 : 0;
            (void)!::write(toParent[1], &held, 1);
            char go = 0;
            (void)!::read(toChild[0], &go, 1);
            if (held != 0) lock.unlock();
            ::_exit(0);
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        fromChild_ = toParent[0];
        toChild_ = toChild[1];
    }
    ~Holder() {
        kill();
        if (fromChild_ >= 0) ::close(fromChild_);
        if (toChild_ >= 0) ::close(toChild_);
    }
    // True once the child holds the lock.
    bool holding() {
        char held = 0;
        return ::read(fromChild_, &held, 1) == 1 && held == 1;
    }
    void release() {
        const char go = 1;
        (void)!::write(toChild_, &go, 1);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int fromChild_ = -1;
    int toChild_ = -1;
};

class HostBridgeLocksTest : public vorn::test::StateFolderTest {};

TEST_F(HostBridgeLocksTest, AnotherProcesssTransactionKeepsThisOneOutUntilItEnds) {
    for (telemetry::MailboxLock* lock : {&telemetry::PcodeMailboxLock(), &telemetry::SidebandLock()}) {
        SCOPED_TRACE(lock->name());
        Holder holder(*lock);
        ASSERT_TRUE(holder.holding());
        std::atomic<bool> taken{false};
        std::thread waiter([&] {
            if (lock->lock()) {
                taken = true;
                lock->unlock();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(taken) << "the other process's transaction is still running";
        holder.release();
        waiter.join();
        EXPECT_TRUE(taken);
    }
}

TEST_F(HostBridgeLocksTest, AHolderKilledMidTransactionLeavesTheLockToTheNext) {
    Holder holder(telemetry::PcodeMailboxLock());
    ASSERT_TRUE(holder.holding());
    holder.kill();
    ASSERT_TRUE(telemetry::PcodeMailboxLock().lock()) << "abandoned: the next transaction proceeds";
    telemetry::PcodeMailboxLock().unlock();
}

TEST_F(HostBridgeLocksTest, TheTwoMailboxesAreIndependent) {
    Holder holder(telemetry::SidebandLock());
    ASSERT_TRUE(holder.holding());
    ASSERT_TRUE(telemetry::PcodeMailboxLock().lock());
    telemetry::PcodeMailboxLock().unlock();
    holder.release();
}

}  // namespace
