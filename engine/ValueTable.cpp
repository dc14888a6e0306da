/*
 * Keeps a vector of entries sorted by uid in step with maps of polled values, and takes record
 * texts in such maps apart into single values. spreadRowTables edits the same two maps that update
 * reads, so records have to be spread before the merge or their raw text lands in the table. The
 * sort order carries the rest: update walks table and maps side by side, and find halves the
 * range. Nothing here takes a lock.
 */
#include "engine/ValueTable.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace vorn {

void ValueTable::update(const std::map<std::int32_t, std::string>& values,
                        const std::map<std::int32_t, std::string>& colours) {
    // Both sequences ascend: one walk replaces the texts in place. Once the readers have polled,
    // their uids are all in the table and nothing moves.
    std::size_t missing = 0;
    auto at = entries_.begin();
    auto colour = colours.begin();
    // The cursor only moves forward, so uids must be asked for in ascending order; asking twice
    // for one uid gives the same answer.
    const auto colourOf = [&](std::int32_t uid) -> const std::string* {
        while (colour != colours.end() && colour->first < uid) ++colour;
        return colour != colours.end() && colour->first == uid ? &colour->second : nullptr;
    };
    for (const auto& [uid, text] : values) {
        while (at != entries_.end() && at->uid < uid) ++at;
        if (at != entries_.end() && at->uid == uid) {
            at->text = text;
            const std::string* shown = colourOf(uid);
            if (shown != nullptr) {
                at->colour = *shown;
            } else {
                at->colour.clear();
            }
            ++at;
        } else {
            ++missing;
        }
    }
    if (missing == 0) return;
    colour = colours.begin();
    // With uids 1 and 5 in the table and values for 3 and 5, the first walk replaces 5 and counts
    // 3 as missing. Here 1 is moved over, 3 is built and 5 is moved, one pass instead of a
    // shifting insert for each new uid.
    std::vector<Entry> merged;
    merged.reserve(entries_.size() + missing);
    auto old = std::make_move_iterator(entries_.begin());
    const auto oldEnd = std::make_move_iterator(entries_.end());
    for (const auto& [uid, text] : values) {
        while (old != oldEnd && old->uid < uid) merged.push_back(*old++);
        if (old != oldEnd && old->uid == uid)
            merged.push_back(*old++);  // replaced above
        else
            merged.push_back(Entry{uid, text, colourOf(uid) != nullptr ? *colourOf(uid) : std::string()});
    }
    // Entries above the last polled uid are still in the old vector; through the move iterators
    // this copy moves them.
    std::copy(old, oldEnd, std::back_inserter(merged));
    entries_ = std::move(merged);
}

const std::string* ValueTable::find(std::int32_t uid) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), uid,
                                     [](const Entry& entry, std::int32_t key) { return entry.uid < key; });
    return at != entries_.end() && at->uid == uid ? &at->text : nullptr;
}

namespace {

struct Row {
    std::int32_t uid;
    std::string text;
    std::string colour;
};

// The rows of a record text; empty when the text is not a record.
std::vector<Row> rowsOf(const std::string& text) {
    std::vector<Row> rows;
    // Spares ordinary value texts the JSON parser; "[ {" with a blank fails here too and stays a
    // plain text.
    if (text.size() < 2 || text[0] != '[' || text[1] != '{') return rows;
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_array()) return rows;
    rows.reserve(parsed.size());
    for (const auto& row : parsed) {
        const auto key = row.is_object() ? row.find("Key") : row.end();
        // One malformed row rejects the whole text, so a record is never half taken apart.
        if (!row.is_object() || key == row.end() || !key->is_number_integer()) return {};
        const auto value = row.find("Value");
        if (value == row.end() || !value->is_string()) return {};
        const auto uid = key->get<std::int64_t>();
        if (uid < INT32_MIN || uid > INT32_MAX) continue;
        const auto colour = row.find("Color");
        rows.push_back(Row{static_cast<std::int32_t>(uid), value->get<std::string>(),
                           colour != row.end() && colour->is_string() ? colour->get<std::string>() : ""});
    }
    return rows;
}

}  // namespace

std::size_t spreadRowTables(std::map<std::int32_t, std::string>& values,
                            std::map<std::int32_t, std::string>& colours) {
    std::vector<Row> rows;
    std::size_t records = 0;
    for (auto at = values.begin(); at != values.end();) {
        std::vector<Row> found = rowsOf(at->second);
        if (found.empty()) {
            ++at;
            continue;
        }
        ++records;
        const std::int32_t carrier = at->first;
        // Rows are written only after the loop, so the walk never meets them as values to parse.
        at = values.erase(at);
        // The uid that carried the record has no value of its own unless a row names it.
        if (std::none_of(found.begin(), found.end(),
                         [carrier](const Row& row) { return row.uid == carrier; }))
            rows.push_back(Row{carrier, "-", ""});
        std::move(found.begin(), found.end(), std::back_inserter(rows));
    }
    // For a uid named by several rows the last one wins, and a row replaces a polled value under
    // that uid. A row without a colour also removes an earlier colour.
    for (auto& row : rows) {
        values[row.uid] = std::move(row.text);
        if (row.colour.empty()) {
            colours.erase(row.uid);
        } else {
            colours[row.uid] = std::move(row.colour);
        }
    }
    return records;
}

std::map<std::int32_t, std::string> ValueTable::toMap() const {
    std::map<std::int32_t, std::string> map;
    for (const auto& entry : entries_) map.emplace_hint(map.end(), entry.uid, entry.text);
    return map;
}

}  // namespace vorn
