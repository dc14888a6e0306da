#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "app/CommMsg.h"

namespace vorn {

// Thread-safe first-in first-out queue of messages; mutex_ guards queue_.
class CommMsgQueue {
  public:
    // Appends the message and wakes one waiter.
    void push(CommMsg message);
    // The oldest message, or an empty message when the queue is empty.
    CommMsg tryPop();
    // Waits until a message is queued or n x 100 ms have passed; true when a message is queued.
    bool waitFor(int n);
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<CommMsg> queue_;
};

}  // namespace vorn
