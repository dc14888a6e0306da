#include "engine/ValueTable.h"

#include <algorithm>
#include <iterator>

namespace vorn {

void ValueTable::update(const std::map<std::int32_t, std::string>& values) {
    // Both sequences ascend: one walk replaces the texts in place. Once the readers have polled,
    // their uids are all in the table and nothing moves.
    std::size_t missing = 0;
    auto at = entries_.begin();
    for (const auto& [uid, text] : values) {
        while (at != entries_.end() && at->uid < uid) ++at;
        if (at != entries_.end() && at->uid == uid) {
            at->text = text;
            ++at;
        } else {
            ++missing;
        }
    }
    if (missing == 0) return;
    std::vector<Entry> merged;
    merged.reserve(entries_.size() + missing);
    auto old = std::make_move_iterator(entries_.begin());
    const auto oldEnd = std::make_move_iterator(entries_.end());
    for (const auto& [uid, text] : values) {
        while (old != oldEnd && old->uid < uid) merged.push_back(*old++);
        if (old != oldEnd && old->uid == uid)
            merged.push_back(*old++);  // replaced above
        else
            merged.push_back(Entry{uid, text});
    }
    std::copy(old, oldEnd, std::back_inserter(merged));
    entries_ = std::move(merged);
}

const std::string* ValueTable::find(std::int32_t uid) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), uid,
                                     [](const Entry& entry, std::int32_t key) { return entry.uid < key; });
    return at != entries_.end() && at->uid == uid ? &at->text : nullptr;
}

std::map<std::int32_t, std::string> ValueTable::toMap() const {
    std::map<std::int32_t, std::string> map;
    for (const auto& entry : entries_) map.emplace_hint(map.end(), entry.uid, entry.text);
    return map;
}

}  // namespace vorn
