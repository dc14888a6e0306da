// The mailbox locks across processes: a transaction in another process keeps this one out until
// it ends, and a holder killed mid-transaction leaves the lock to the next one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// Waits in a thread of its own for `lock` while `holder` holds it in another process: the wait
// goes on until the holder lets go.
void expectKeptOutUntilReleased(telemetry::MailboxLock& lock, Holder& holder) {
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        if (lock.lock()) {
            taken = true;
            lock.unlock();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(taken) << "the holder's transaction is still running";
    holder.release();
    waiter.join();
    EXPECT_TRUE(taken);
}

std::filesystem::path pcodeMutexFile(const std::filesystem::path& state) {
    return state / "objects" / "o-VornPcodeMailbox";
}

void oneTransaction() {
    telemetry::MailboxTransaction transaction(telemetry::PcodeMailboxLock());
    EXPECT_TRUE(transaction.held());
}

TEST_F(HostBridgeLocksTest, TransactionsKeepOneNamedMutexOpenBetweenThem) {
    oneTransaction();
    struct stat before {};
    ASSERT_EQ(::stat(pcodeMutexFile(state_).c_str(), &before), 0) << "kept open after the transaction";
    for (int i = 0; i < 20; ++i) oneTransaction();
    struct stat after {};
    ASSERT_EQ(::stat(pcodeMutexFile(state_).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same mutex, not one made anew";
}

// A transaction after the platform state folder changed, or after its named objects were removed,
// uses the mutex that another process reaches now, not the one kept open.
TEST_F(HostBridgeLocksTest, ATransactionUsesTheMutexOfTheStateFolderOfTheMoment) {
    vorn::test::TempFolder other("vorn-state");
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"another state folder", [&] { ::setenv("QUORL_STATE_DIR", other.path().c_str(), 1); }},
        {"named objects removed", [&] { std::filesystem::remove_all(state_ / "objects"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("QUORL_STATE_DIR", state_.c_str(), 1);
        oneTransaction();
        c.change();
        Holder holder(telemetry::PcodeMailboxLock());
        ASSERT_TRUE(holder.holding());
        expectKeptOutUntilReleased(telemetry::PcodeMailboxLock(), holder);
    }
    ::setenv("QUORL_STATE_DIR", state_.c_str(), 1);
}

// A process that ends, by its own exit, closes the mutex it kept open: nothing is left in the
// state folder. A child made by fork() that ends leaves its parent's mutex in place.
TEST_F(HostBridgeLocksTest, AProcessThatEndsLeavesNoMutexAndItsParentsInPlace) {
    const auto endingChild = [] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            oneTransaction();
            std::exit(0);
        }
        int status = -1;
        ::waitpid(pid, &status, 0);
        return status;
    };
    ASSERT_EQ(endingChild(), 0);
    EXPECT_FALSE(std::filesystem::exists(pcodeMutexFile(state_)));

    oneTransaction();
    struct stat before {};
    ASSERT_EQ(::stat(pcodeMutexFile(state_).c_str(), &before), 0);
    ASSERT_EQ(endingChild(), 0);
    struct stat after {};
    ASSERT_EQ(::stat(pcodeMutexFile(state_).c_str(), &after), 0) << "the parent's mutex is still there";
    EXPECT_EQ(after.st_ino, before.st_ino);
    Holder holder(telemetry::PcodeMailboxLock());
    ASSERT_TRUE(holder.holding());
    expectKeptOutUntilReleased(telemetry::PcodeMailboxLock(), holder);
}

// A process killed between transactions leaves the mutex's file behind; the next one copes.
TEST_F(HostBridgeLocksTest, AProcessKilledBetweenTransactionsCostsTheNextNothing) {
    {
        Holder holder(telemetry::PcodeMailboxLock());
        ASSERT_TRUE(holder.holding());
        holder.release();
    }
    const auto start = std::chrono::steady_clock::now();
    oneTransaction();
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(telemetry::MailboxLock::kPeerWaitMs / 2));
}

}  // namespace
