#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vorn {

// The latest value text of every sampled uid, in ascending uid order, in one contiguous table: the
// push walks it front to back and the other consumers find a uid by halving, without chasing one
// heap node per value. The controller's valueMutex_ guards it.
class ValueTable {
  public:
    struct Entry {
        std::int32_t uid = 0;
        std::string text;
    };
    using const_iterator = std::vector<Entry>::const_iterator;

    // Writes the values of one poll: the text of a uid the table holds is replaced in place, a uid
    // it lacks is added in its place in the order.
    void update(const std::map<std::int32_t, std::string>& values);
    // The text of the uid; null when no reader has written it since the table was cleared.
    const std::string* find(std::int32_t uid) const;
    void clear() { entries_.clear(); }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::map<std::int32_t, std::string> toMap() const;

  private:
    std::vector<Entry> entries_;
};

}  // namespace vorn
