/*
 * Passes messages between threads in order of arrival; waitFor only reports that one is queued,
 * and tryPop takes it.
 */
#include "app/CommMsgQueue.h"

#include <chrono>
#include <utility>

namespace vorn {

void CommMsgQueue::push(CommMsg message) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(message));
    }
    // Notified after the lock is released, so the woken thread need not wait for it.
    queued_.notify_one();
}

CommMsg CommMsgQueue::tryPop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return {};
    CommMsg message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

bool CommMsgQueue::waitFor(int n) {
    std::unique_lock lock(mutex_);
    // waitFor(3) waits up to 300 ms; zero or a negative n only checks.
    const auto timeout = std::chrono::milliseconds(100) * (n > 0 ? n : 0);
    queued_.wait_for(lock, timeout, [this] { return !queue_.empty() || interrupted_; });
    return !queue_.empty();
}

void CommMsgQueue::interrupt() {
    {
        std::lock_guard lock(mutex_);
        // Nothing here resets the flag.
        interrupted_ = true;
    }
    queued_.notify_all();
}

std::size_t CommMsgQueue::size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace vorn
