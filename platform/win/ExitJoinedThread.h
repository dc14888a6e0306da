#pragma once
// For this layer: a thread that serves the whole process, with the lifecycle every such thread
// shares.

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorn::win {

// A thread of this layer that serves the whole process: started on first use, stopped and joined
// when the process exits, and never destroyed, so that a call reaching it during the exit (a
// handle closed by another static's destructor) finds it stopped rather than gone. A forked child
// has no copy of the thread: it neither starts one nor joins one. `Self` has a static instance(),
// a kThreadName, a wakeLoop() that wakes its loop and a loop() that returns once
// stoppingLocked() holds.
template <class Self>
class ExitJoinedThread {
  public:
    ExitJoinedThread(const ExitJoinedThread&) = delete;
    ExitJoinedThread& operator=(const ExitJoinedThread&) = delete;

  protected:
    ExitJoinedThread() = default;
    ~ExitJoinedThread() = default;

    // Whether the thread runs, started now where it did not; false once the process is exiting,
    // in a forked child, or when no thread can be made. mutex_ held.
    bool runningLocked() {
        if (stopping_ || owner_ != ::getpid()) return false;
        if (thread_ != nullptr) return true;
        try {
            thread_ = new std::thread([this] {
                // Named, so that a look at the process's threads tells them apart.
                ::pthread_setname_np(::pthread_self(), Self::kThreadName);
                static_cast<Self*>(this)->loop();
            });
        } catch (const std::system_error&) {
            return false;
        }
        std::atexit([] { Self::instance().stop(); });
        return true;
    }
    bool stoppingLocked() const { return stopping_; }

    std::mutex mutex_;  // guards the owner's state, stopping_ and the start of thread_
    std::condition_variable wake_;

  private:
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        static_cast<Self*>(this)->wakeLoop();
        if (thread_ != nullptr && owner_ == ::getpid()) thread_->join();
    }

    const pid_t owner_ = ::getpid();
    bool stopping_ = false;
    std::thread* thread_ = nullptr;  // a pointer, so that a forked child can leave it alone
};

}  // namespace vorn::win
