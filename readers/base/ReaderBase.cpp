/*
 * Answers feature requests by looking up a bound function by name, and runs polling passes over
 * the UIDs whose flag is set. SetUIDstoFeatures replaces the tables and flags together,
 * UpdateComponentFeatureSet changes one flag, and GetFeatureValues takes a snapshot of them and
 * sends each entry through GetValue. One non-recursive mutex covers bindings, tables and flags; it
 * is released before a value function runs, so such a function may call the locking methods
 * itself. The formatting and parsing helpers at the end touch none of that state.
 */
#include "readers/base/ReaderBase.h"

#include <algorithm>
#include <cctype>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "sdk/plexa/PlexaPoll.h"

namespace vorn::api {

ReaderBase::ReaderBase(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology)
    : settings_(std::move(settings)), access_(access), topology_(topology) {
    // The member is inherited, so it cannot stand in the initializer list and is assigned here.
    name_ = std::move(name);
}

void ReaderBase::registerFeature(const std::string& feature, ValueFunction function) {
    std::lock_guard lock(mutex_);
    // The key is stored as given, while lookups go through baseFeatureName first: bind under the
    // base name, or GetValue will not find it.
    metrics_[feature] = std::move(function);
}

bool ReaderBase::hasFeature(const std::string& feature) const {
    // Resolved before the lock is taken, so an override may use the locking methods without
    // deadlock.
    const std::string name = baseFeatureName(feature);
    std::lock_guard lock(mutex_);
    return metrics_.contains(name);
}

std::int32_t ReaderBase::GetValue(nlohmann::json request, std::string& output) {
    // A single request is a poll of its own; inside GetFeatureValues it joins the reader's poll.
    const plexa::PollScope poll;
    // The polling thread calls this; an exception leaving it would end that thread.
    try {
        if (!request.is_object()) {
            output = kInvalid;
            return kFailure;
        }
        const auto feature = request.find("feature");
        if (feature == request.end() || !feature->is_string()) {
            output = kInvalid;
            return kFailure;
        }
        ValueFunction function;
        {
            const std::string name = baseFeatureName(feature->get<std::string>());
            std::lock_guard lock(mutex_);
            // Copied out rather than called in place: the call then needs no lock, and a rebinding
            // meanwhile cannot destroy the function while it runs.
            if (auto it = metrics_.find(name); it != metrics_.end()) function = it->second;
        }
        if (!function) {
            output = kInvalid;
            return kFailure;
        }
        // The function's own status and text pass through unchanged, so a caller can see codes
        // other than 0 and 1.
        return function(std::move(request), output);
    } catch (...) {
        // Replaces any partial text the function wrote before it threw.
        output = kInvalid;
        return kFailure;
    }
}

std::vector<std::pair<std::int32_t, nlohmann::json>> ReaderBase::selectedRequests() const {
    std::vector<std::pair<std::int32_t, nlohmann::json>> requests;
    std::lock_guard lock(mutex_);
    for (const auto& [uid, selected] : selection_) {
        if (!selected) continue;
        // Table keys are decimal text: UID 17 is looked up as "17". Without an entry the empty
        // object has no "feature", so the poll reports "Invalid" for that UID.
        const auto entry = uids_.find(std::to_string(uid));
        requests.emplace_back(uid, entry != uids_.end() ? *entry : nlohmann::json::object());
    }
    // The hash map has no stable order; sorting makes each pass read the features in the same
    // sequence.
    std::sort(requests.begin(), requests.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return requests;
}

std::int32_t ReaderBase::GetFeatureValues(std::map<std::int32_t, std::string>& values) {
    const plexa::PollScope poll;
    for (auto& [uid, request] : selectedRequests()) {
        // Checked between features only, so a value function already running finishes first. UIDs
        // not reached get no new entry in `values`.
        if (pollStopRequested()) break;
        std::string text;
        // The status is dropped here; a failed feature shows only through its text, and the pass
        // still returns 0.
        GetValue(std::move(request), text);
        values[uid] = std::move(text);
    }
    return 0;
}

namespace {

// A selection flag written as a Boolean or as a number.
bool readFlag(const nlohmann::json& flag, bool& out) {
    if (flag.is_boolean()) {
        out = flag.get<bool>();
        return true;
    }
    if (flag.is_number()) {
        // Any non-zero number sets the flag, 0.5 and -1 included.
        out = flag.get<double>() != 0;
        return true;
    }
    return false;
}

// A UID written as an integer that fits 32 bits.
bool readUid(const nlohmann::json& uid, std::int32_t& out) {
    if (uid.is_number_integer()) {
        const auto v = uid.get<std::int64_t>();
        if (v < INT32_MIN || v > INT32_MAX) return false;
        out = static_cast<std::int32_t>(v);
        return true;
    }
    if (uid.is_number_unsigned()) {
        const auto v = uid.get<std::uint64_t>();
        if (v > INT32_MAX) return false;
        out = static_cast<std::int32_t>(v);
        return true;
    }
    return false;
}

}  // namespace

// Everything is built in locals and swapped in under one lock, so a poll sees either the old state
// or the new one, never a mixture. Each call replaces all three members: an argument without
// "UIDs" also empties the UID table and the selection, and one that is not an object clears
// everything.
void ReaderBase::SetUIDstoFeatures(nlohmann::json argument) {
    nlohmann::json uids = nlohmann::json::object();
    nlohmann::json keys = nlohmann::json::object();
    std::unordered_map<std::int32_t, bool> selection;
    if (argument.is_object()) {
        const auto table = argument.find("UIDs");
        if (table == argument.end()) {
            keys = std::move(argument);
        } else {
            // Moving the value out leaves the "UIDs" entry itself in place, so the search for
            // "Selection" below still works.
            if (table->is_object()) uids = std::move(*table);
            const auto marks = argument.find("Selection");
            if (marks != argument.end() && marks->is_array()) {
                for (const auto& pair : *marks) {
                    std::int32_t uid = 0;
                    bool flag = false;
                    // Accepts pairs such as [17, true] or [17, 1]. A malformed pair is skipped
                    // without losing the others, and the last one wins for a repeated UID.
                    if (pair.is_array() && pair.size() == 2 && readUid(pair[0], uid) &&
                        readFlag(pair[1], flag)) {
                        selection[uid] = flag;
                    }
                }
            }
        }
    }
    std::lock_guard lock(mutex_);
    uids_ = std::move(uids);
    keys_ = std::move(keys);
    selection_ = std::move(selection);
}

void ReaderBase::UpdateComponentFeatureSet(std::int32_t uid, bool selected) {
    std::lock_guard lock(mutex_);
    selection_[uid] = selected;
}

void ReaderBase::GetSupportedFeatures(std::string&) {}

void ReaderBase::markUnansweredRows(std::int32_t carrier, const std::vector<std::int32_t>& uids,
                                    std::map<std::int32_t, std::string>& values) {
    const auto record = values.find(carrier);
    if (record == values.end()) return;
    // With exceptions turned off, text that is not JSON, such as "Invalid", gives a discarded
    // value, which the array check turns away.
    const nlohmann::json rows = nlohmann::json::parse(record->second, nullptr, false);
    if (!rows.is_array()) return;
    std::unordered_set<std::int64_t> answered;
    for (const auto& row : rows) {
        const auto key = row.is_object() ? row.find("Key") : row.end();
        if (row.is_object() && key != row.end() && key->is_number_integer())
            answered.insert(key->get<std::int64_t>());
    }
    for (const std::int32_t uid : uids) {
        // With carrier 10, UIDs 10, 11 and 12 and one row whose Key is 11, only 12 gets "-".
        if (uid != carrier && answered.count(uid) == 0) values[uid] = "-";
    }
}

nlohmann::json ReaderBase::uidTable() const {
    std::lock_guard lock(mutex_);
    return uids_;
}

nlohmann::json ReaderBase::keyTable() const {
    std::lock_guard lock(mutex_);
    return keys_;
}

std::string ReaderBase::toHexString(std::int32_t value) {
    // The cast keeps the bit pattern, so -1 reads "0xFFFFFFFF".
    return toHexStringUnsigned(static_cast<std::uint32_t>(value));
}

std::string ReaderBase::toHexStringUnsigned(std::uint32_t value) {
    std::ostringstream out;
    out << "0x" << std::uppercase << std::hex << value;
    return out.str();
}

std::string ReaderBase::formatIntWithUnit(std::int64_t value, const std::string& unit, std::int32_t) {
    // Fixed notation leaves an integer as it is, so the precision changes nothing.
    return std::to_string(value) + unit;
}

std::string ReaderBase::formatDoubleWithUnit(double value, const std::string& unit, std::int32_t precision) {
    std::ostringstream out;
    // Precision -1 keeps the stream's default of six significant digits, so 1234567 reads
    // "1.23457e+06"; other negative precisions count as 0.
    if (precision != -1) out << std::fixed << std::setprecision(std::max(precision, 0));
    out << value << unit;
    return out.str();
}

std::string ReaderBase::formatFixed(double value, std::int32_t precision, const std::string& unit) {
    std::ostringstream out;
    // Negative zero compares equal too. Only an exact zero takes this path: at precision 2 it
    // reads "0", but 0.001 reads "0.00".
    if (value == 0) {
        // Zero reads "0" whatever its sign.
        out << 0 << unit;
        return out.str();
    }
    out << std::fixed << std::setprecision(std::max(precision, 0)) << value << unit;
    return out.str();
}

std::string ReaderBase::subString(const std::string& text, std::size_t start, std::int64_t length) {
    // Keeps substr from throwing; a start equal to the size passes and gives an empty text.
    if (start > text.size()) return std::string();
    if (length < 0) return text.substr(start);
    return text.substr(start, static_cast<std::size_t>(length));
}

std::uint32_t parseRegisterValue(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // The prefix counts only when a digit follows it; "0x" alone reads as the digit 0.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        i += 2;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        value = value * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        // Tested after every digit, so the 64-bit value never wraps, however long the text. "1F"
        // gives 1, then 1 * 16 + 15 = 31; a ninth significant digit throws.
        if (value > 0xFFFFFFFFull) throw std::out_of_range("stoul argument out of range");
    }
    if (digits == 0) throw std::invalid_argument("invalid stoul argument");
    return static_cast<std::uint32_t>(value);
}

}  // namespace vorn::api
