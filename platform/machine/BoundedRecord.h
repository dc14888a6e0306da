#pragma once
// A record of what the simulated machine saw, for tests: the last `limit` entries, so a machine
// that lives as long as the driver host holds a fixed amount of memory whatever the traffic.
//
// Thread safety: none; the owner's lock guards it.

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace vorn::platform {

template <class T>
class BoundedRecord {
  public:
    explicit BoundedRecord(std::size_t limit) : limit_(limit) {}

    void add(T entry) {
        if (entries_.size() >= limit_) {
            entries_.pop_front();
        }
        entries_.push_back(std::move(entry));
    }
    std::vector<T> entries() const { return {entries_.begin(), entries_.end()}; }
    std::size_t size() const { return entries_.size(); }
    std::size_t limit() const { return limit_; }
    void clear() { entries_.clear(); }

  private:
    std::size_t limit_;
    std::deque<T> entries_;
};

}  // namespace vorn::platform
