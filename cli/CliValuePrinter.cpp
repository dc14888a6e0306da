/*
 * Turns JSON replies and pushes into fixed-width text on a stream. printStaticInfo works alone,
 * while the value tables take two steps. The build calls first lay out columns and rows and leave
 * in a cell a pointer to the text that valueOf keeps for a uid. Later pushes overwrite those texts
 * in place, and printTable reads them through the same pointers, so a push never searches for its
 * row. This rests on the strings of valueOf keeping their address. A table that was not built yet
 * prints an empty header line and no rows.
 */
#include "cli/CliValuePrinter.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <tuple>

namespace vorn {

using nlohmann::json;

namespace {

// Widths count bytes, and a text longer than the width is appended whole rather than cut, so it
// pushes the rest of the line to the right.
void padRight(std::string& line, std::string_view text, std::size_t width) {
    line += text;
    if (text.size() < width) line.append(width - text.size(), ' ');
}

void padLeft(std::string& line, std::string_view text, std::size_t width) {
    if (text.size() < width) line.append(width - text.size(), ' ');
    line += text;
}

// A table cell: right-aligned in its column, and a value wider than its column keeps one blank
// before it, so that it never joins the cell on its left.
void cell(std::string& line, std::string_view text, std::size_t width) {
    // A text that exactly fills its column gets the blank too: "123456" in a width of 6 takes 7
    // characters, and the cells after it move right by one.
    if (text.size() >= width) line += ' ';
    padLeft(line, text, width);
}

}  // namespace

std::size_t CliValuePrinter::LocationHash::operator()(const CpuLocation& location) const noexcept {
    // The casts turn -1 into the largest size_t, so the multiplication and the shift wrap as
    // unsigned numbers and stay defined. Colliding hashes cost time only, since the map still
    // compares whole locations.
    return std::hash<std::string>{}(location.package) ^
           (static_cast<std::size_t>(location.core) * 0x9E3779B1u) ^
           (static_cast<std::size_t>(location.thread) << 20);
}

std::size_t CliValuePrinter::LocationHash::operator()(const MemLocation& location) const noexcept {
    // The different factors keep equal texts from cancelling out under XOR, as when channel and
    // slot are both "N/A".
    const std::hash<std::string> hash;
    return hash(location.memory) ^ (hash(location.channel) * 31) ^ (hash(location.slot) * 131);
}

namespace {

bool containsText(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// The texts that mean "no value" print as "-".
bool noValue(const std::string& text) {
    // The length picks the one text that could match, so a reading of another length is decided
    // without a text comparison.
    switch (text.size()) {
        case 0:
            return true;
        case 1:
            return text[0] == '-' || text[0] == '!';
        case 8:
            return text == "NO_VALUE";
        case 10:
            return text == "NO_FEATURE";
        default:
            return false;
    }
}

// Left-aligned lines of one static-information group; parent is the key of the last unindented row.
void printGroup(std::string& buffer, const json& group, std::string& parent) {
    // A heading is 33 + 3 + 32 + 33 = 101 characters wide for a name of up to 32 bytes.
    buffer.append(33, '>');
    buffer += "   ";
    padRight(buffer, group.at("Name").get_ref<const std::string&>(), 32);
    buffer.append(33, '<');
    buffer += '\n';
    for (const auto& row : group.at("Value")) {
        const auto& key = row.at("Key").get_ref<const std::string&>();
        const auto& value = row.at("Value").get_ref<const std::string&>();
        const auto parentOf = row.find("Parent");
        // A child row leaves parent as it is, so several children in a row indent below the same
        // key. Its 5 blanks plus 40 for the key equal the 45 of an unindented row, which puts the
        // colons of both in one column.
        if (parentOf != row.end() && parentOf->is_string() &&
            parentOf->get_ref<const std::string&>() == parent) {
            buffer.append(5, ' ');
            padRight(buffer, key, 40);
            padRight(buffer, ":", 10);
            buffer += ' ';
            buffer += value;
            buffer += '\n';
            continue;
        }
        padRight(buffer, key, 45);
        // An unindented row without a value prints its key alone, as a heading for the children
        // that name it.
        if (!value.empty()) {
            padRight(buffer, ":", 10);
            buffer += ' ';
            buffer += value;
        }
        buffer += '\n';
        parent = key;
    }
}

}  // namespace

// The flag is what buildTable and printTable use to tell the two layouts apart: column gap, level
// names and label widths.
CliValuePrinter::CliValuePrinter(std::ostream& out) : out_(out) {
    mem_.memory = true;
}

std::string CliValuePrinter::shortenFeatureName(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kShort[] = {
        {"Temperature", "Temp"},
        {"Core Frequency", "Core Freq"},
        {"Uncore Frequency", "Uncore Freq"},
        {"Utilization", "Util"},
        {"N-Cntlr Temperature", "N-Cntlr Temp"},
        {"N-Media Temperature", "N-Media Temp"},
        {"!", "Alert"},
    };
    // Only a whole name is replaced: "Core Frequency" becomes "Core Freq" and then "Core-Freq",
    // while an unlisted name only has its blanks changed. The dashes keep a title one word in the
    // header.
    std::string result(name);
    for (const auto& [from, to] : kShort) {
        if (name == from) {
            result = to;
            break;
        }
    }
    std::replace(result.begin(), result.end(), ' ', '-');
    return result;
}

void CliValuePrinter::printStaticInfo(const json& reply) {
    // The text is collected first and written at the end: if at() or get_ref throws on a malformed
    // reply, nothing of it has been printed.
    std::string buffer;
    std::string parent;
    bool cpuDone = false;
    for (const auto& component : reply.at("Data")) {
        const auto plugin = component.find("pluginName");
        if (plugin == component.end()) continue;
        if (*plugin == "CPU Component") {
            for (const auto& [name, groups] : component.items()) {
                // The items come in key order with capitals before small letters, so a key such as
                // "CPU Information" is met before "pluginName", which ends the loop. cpuDone
                // outlives the component: a second CPU component adds just its blank line.
                if (cpuDone || !containsText(name, "Information")) break;
                if (!groups.empty()) printGroup(buffer, groups.at(0), parent);
                cpuDone = true;
            }
            buffer += '\n';
        } else if (*plugin == "MEM Component") {
            // Without this a memory row whose "Parent" equals the last CPU key would be indented
            // below the processor's rows.
            parent.clear();
            for (const auto& [name, groups] : component.items()) {
                if (!containsText(name, "Information")) break;
                for (const auto& group : groups) printGroup(buffer, group, parent);
                buffer += '\n';
            }
            buffer += '\n';
        }
    }
    out_ << buffer;
    out_.flush();
}

template <class Location, class Keys>
void CliValuePrinter::buildTable(Table& table, const std::set<std::string>& names,
                                 const std::map<std::pair<std::string, Location>, std::int32_t>& uids,
                                 Keys keysOf) {
    // The gap is also the least title room: on the CPU table "Core-Freq" gets 3 + 9 = 12 columns
    // and "Util" gets 3 + 3 = 6. The memory table gives "Util" 5 + 5 = 10.
    const std::size_t gap = table.memory ? 5 : 3;
    table.names.assign(names.begin(), names.end());
    table.widths.clear();
    // The 22 blanks stand over the row labels: "CPU0" is 4 characters and printTable pads it by
    // 18.
    table.header.assign(22, ' ');
    for (const auto& name : table.names) {
        const std::string title = shortenFeatureName(name);
        const std::size_t width = gap + (title.size() >= 6 ? title.size() : gap);
        table.widths.push_back(width);
        padLeft(table.header, title, width);
    }

    // Rows by their three keys; an entry at a lower level makes the levels above it exist.
    constexpr std::size_t kDropped = static_cast<std::size_t>(-1);
    // The map sorts the keys as texts, so "Core10" comes before "Core2". The empty text sorts
    // first, which puts a package before its cores and a core before its threads.
    std::map<std::tuple<std::string, std::string, std::string>, std::size_t> index;
    std::unordered_map<Location, std::size_t, LocationHash> rowByLocation;
    std::vector<Row> rows;
    const auto rowOf = [&](const std::string& a, const std::string& b, const std::string& c) {
        // rows.size() is the position the new row is about to take, so the index and the vector
        // must grow together, here and nowhere else.
        auto [it, added] = index.try_emplace({a, b, c}, rows.size());
        if (added)
            rows.push_back(Row{{a, b, c}, std::vector<const std::string*>(table.names.size(), nullptr)});
        return it->second;
    };
    std::size_t nameIndex = 0;
    for (const auto& [key, uid] : uids) {
        auto found = rowByLocation.find(key.second);
        if (found == rowByLocation.end()) {
            std::string keys[3];
            // The dropped mark is remembered like a position, so keysOf is asked once per location
            // however many features it holds.
            std::size_t row = kDropped;  // a level below a missing one
            if (keysOf(key.second, keys)) {
                // A lone thread entry for CPU0, core 1, thread 0 thus makes three rows. printTable
                // needs the upper ones, because it shows a thread row only after a shown core row.
                rowOf(keys[0], "", "");
                if (!keys[1].empty()) rowOf(keys[0], keys[1], "");
                row = rowOf(keys[0], keys[1], keys[2]);
            }
            found = rowByLocation.emplace(key.second, row).first;
        }
        if (found->second == kDropped) continue;
        // Entries come by name first: the name's position only moves forward.
        while (nameIndex < table.names.size() && table.names[nameIndex] < key.first) ++nameIndex;
        // The row was made before this check, so a location that holds only unlisted features
        // still prints, as a line of "-".
        if (nameIndex == table.names.size() || table.names[nameIndex] != key.first) continue;
        auto& cell = rows[found->second].cells[nameIndex];
        // Two locations can lead to one row, as cores -1 and -2 both mean the package itself; the
        // first one in map order keeps the cell.
        if (cell == nullptr) cell = &valueOf(uid);
    }
    // The printing order: by level keys as texts, each level before the levels below it.
    table.rows.clear();
    table.rows.reserve(rows.size());
    for (const auto& [keys, position] : index) table.rows.push_back(std::move(rows[position]));
}

void CliValuePrinter::buildCpuValueTree(const std::set<std::string>& names, const CpuFeatureUids& uids) {
    buildTable(cpu_, names, uids, [](const CpuLocation& location, std::string(&keys)[3]) {
        // A thread without a core has no row to stand under, so the location is dropped.
        if (location.core < 0 && location.thread >= 0) return false;
        keys[0] = location.package;
        if (location.core >= 0) keys[1] = "Core" + std::to_string(location.core);
        if (location.thread >= 0) keys[2] = "Thread" + std::to_string(location.thread);
        return true;
    });
}

void CliValuePrinter::buildMemValueTree(const std::set<std::string>& names, const MemFeatureUids& uids) {
    buildTable(mem_, names, uids, [](const MemLocation& location, std::string(&keys)[3]) {
        const bool channel = location.channel != kNoLevelName;
        const bool slot = location.slot != kNoLevelName;
        if (!channel && slot) return false;
        keys[0] = location.memory;
        if (channel) keys[1] = location.channel;
        if (slot) keys[2] = location.slot;
        return true;
    });
}

std::string& CliValuePrinter::valueOf(std::int32_t uid) {
    // Uids from 0 to 1048575 index the deque, which grows to the largest one seen. Negative or
    // larger ones go to the hash map, so one huge uid can't allocate a text for every number below
    // it.
    constexpr std::int32_t kDenseLimit = 1 << 20;
    if (uid < 0 || uid >= kDenseLimit) return otherValues_[uid];
    // Growing a deque at its end leaves references to its elements valid; a vector here would
    // leave the table cells dangling.
    if (static_cast<std::size_t>(uid) >= denseValues_.size())
        denseValues_.resize(static_cast<std::size_t>(uid) + 1);
    return denseValues_[static_cast<std::size_t>(uid)];
}

bool CliValuePrinter::spreadSnapshotTable(const std::string& value) {
    if (value.empty() || value.front() != '[') return false;
    if (value == spreadTable_) return true;  // the rows are in place already
    // With exceptions turned off, a text that is no JSON gives a discarded value, which is no
    // array and so returns false.
    const json rows = json::parse(value, nullptr, false);
    if (!rows.is_array() || rows.empty()) return false;
    // All rows are checked before the first is stored, so a malformed table changes no value and
    // the caller keeps it as plain text.
    for (const auto& row : rows) {
        if (!row.is_object()) return false;
        const auto key = row.find("Key");
        const auto text = row.find("Value");
        if (key == row.end() || !key->is_number_integer() || text == row.end() || !text->is_string())
            return false;
    }
    for (const auto& row : rows) {
        const auto uid = row.at("Key").get<std::int64_t>();
        // A uid that does not fit 32 bits is skipped alone; narrowing it would overwrite the text
        // of some other uid.
        if (uid < INT32_MIN || uid > INT32_MAX) continue;
        valueOf(static_cast<std::int32_t>(uid)) = row.at("Value").get_ref<const std::string&>();
    }
    spreadTable_ = value;
    return true;
}

void CliValuePrinter::printIndexValueInfo(const json& push, const FeatureUnits& /*units*/,
                                          const std::string& kind) {
    // A push without "Data" is no error: the table is printed again with the texts it already has.
    const auto data = push.find("Data");
    if (data != push.end()) {
        for (const auto& item : *data) {
            const auto& value = item.at("Value").get_ref<const std::string&>();
            if (!spreadSnapshotTable(value)) valueOf(item.at("Key").get<std::int32_t>()) = value;
        }
    }
    if (kind == "cpu") printTable(cpu_);
    if (kind == "mem") printTable(mem_);
}

void CliValuePrinter::printTable(const Table& table) {
    const std::string_view lower = table.memory ? "Channel" : "Core";
    const std::string_view lowest = table.memory ? "Slot" : "Thread";
    // For "CPU0" the three label forms end at the same column: 4 + 18 for the package, 4 blanks +
    // 18 for a core, and 4 + 7 blanks + 7 + 4 for "Thread0", each 22.
    const std::size_t field = table.memory ? 17 : 18;
    const std::size_t slack = table.memory ? 5 : 4;

    line_ = table.header;
    line_ += '\n';
    out_ << line_;
    out_.flush();
    out_ << "\n\r";
    // Carries the decision on a second-level row down to the rows below it, which relies on the
    // order buildTable gives: a row comes after the level it belongs to.
    bool lowerShown = false;
    for (const auto& row : table.rows) {
        line_.clear();
        const std::string& top = row.keys[0];
        if (row.keys[1].empty()) {
            padRight(line_, top, top.size() + field);
        } else if (row.keys[2].empty()) {
            // A second-level row whose name lacks the level's word is left out, and its
            // third-level rows go with it.
            lowerShown = containsText(row.keys[1], lower);
            if (!lowerShown) continue;
            line_.append(top.size(), ' ');
            padRight(line_, row.keys[1], field);
        } else {
            if (!lowerShown || !containsText(row.keys[2], lowest)) continue;
            line_.append(top.size() + row.keys[2].size(), ' ');
            padRight(line_, row.keys[2], row.keys[2].size() + slack);
        }
        for (std::size_t i = 0; i < row.cells.size(); ++i) {
            const std::string* value = row.cells[i];
            cell(line_,
                 value == nullptr || noValue(*value) ? std::string_view("-") : std::string_view(*value),
                 table.widths[i]);
        }
        line_ += '\n';
        out_ << line_;
        out_.flush();
    }
}

}  // namespace vorn
