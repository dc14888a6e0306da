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
        std::string colour;  // a row's "Color" ("red", "black"); empty for every other value
    };
    using const_iterator = std::vector<Entry>::const_iterator;

    // Writes the values of one poll: the text of a uid the table holds is replaced in place, a uid
    // it lacks is added in its place in the order. A uid in `colours` takes that colour, any other
    // has none.
    void update(const std::map<std::int32_t, std::string>& values,
                const std::map<std::int32_t, std::string>& colours = {});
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

// A server reader answers a whole package record (the CPU snapshot, the memory record) as one
// text: a JSON array of rows {"Key": uid, "Value": text, "Color": optional}, each row the value of
// the leaf whose uid it names. Every such text of `values` is taken apart here: each row's value
// is written under its own uid (its colour into `colours`) and the text itself is dropped, so a
// record is kept, pushed and logged once, a row at a time, whatever uid carried it. Any other text
// stays as it is. The number of records taken apart is returned.
std::size_t spreadRowTables(std::map<std::int32_t, std::string>& values,
                            std::map<std::int32_t, std::string>& colours);

}  // namespace vorn
