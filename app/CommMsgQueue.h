#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "app/CommMsg.h"

namespace vorn {

// Thread-safe first-in first-out queue of messages; mutex_ guards queue_ and interrupted_.
class CommMsgQueue {
  public:
    // Appends the message and wakes one waiter.
    void push(CommMsg message);
    // The oldest message, or an empty message when the queue is empty.
    CommMsg tryPop();
    // Waits until a message is queued, n x 100 ms have passed or the queue was interrupted; true
    // when a message is queued.
    bool waitFor(int n);
    // Ends every wait, the current ones and those to come, at once; the queued messages stay.
    void interrupt();
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<CommMsg> queue_;
    bool interrupted_ = false;
};

}  // namespace vorn
