/*
 * Reads from the catalogue what a workload kind and test may be started with, and refuses a start
 * request that asks for something else. The lookup goes from the kind's node to the test's entry
 * to its table row, and the row yields the offered levels. The refusal check then compares the
 * request with that offer and returns either an empty text, meaning no objection, or the reason as
 * a text beginning with a colon.
 */
#include "workloads/WorkloadOffer.h"

#include <algorithm>

#include "app/QuotedText.h"
#include "sdk/numbers/Numbers.h"
#include "workloads/WorkloadSelection.h"

namespace vorn {
namespace {

using nlohmann::json;

// A missing member and one that is no string both read as empty, so callers can compare names
// without checking types first.
std::string memberText(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer leads into the catalogue itself, which must outlive it and stay unchanged meanwhile.
// Null when no node bears the name; of several that do, the first is taken.
const json* nodeOf(const json& catalogue, std::string_view kind) {
    auto data = catalogue.is_object() ? catalogue.find("Data") : catalogue.end();
    if (!catalogue.is_object() || data == catalogue.end() || !data->is_array()) return nullptr;
    for (const auto& node : *data) {
        if (node.is_object() && memberText(node, "Name") == kind) return &node;
    }
    return nullptr;
}

// An exact name wins; the fallback to the first test comes only after the whole list has been
// searched.
const json* testOf(const json& node, std::string_view kind, std::string_view test) {
    auto list = node.find("DropDownList");
    if (list == node.end() || !list->is_array()) return nullptr;
    for (const auto& entry : *list) {
        if (entry.is_object() && memberText(entry, "Name") == test) return &entry;
    }
    // One load serves every test name of the graphics kinds: an unlisted name takes the first test.
    if ((kind == "DG" || kind == "GFX") && !list->empty() && list->front().is_object()) return &list->front();
    return nullptr;
}

std::optional<std::int64_t> wholeOf(const json& value) {
    return numbers::wholeJson(value);
}

// min, min + stepping, ... max: the levels a range row offers.
std::vector<std::int64_t> rangeLevels(const json& row) {
    std::vector<std::int64_t> out;
    if (!row.contains("min") || !row.contains("max")) return out;
    // Stands for a bound that is no whole number. The check below then yields no levels: such a
    // min is below 0, and such a max is below any min that passed.
    const std::int64_t none = -1;
    const std::int64_t low = wholeOf(row.at("min")).value_or(none);
    const std::int64_t high = wholeOf(row.at("max")).value_or(none);
    if (low < 0 || high < low) return out;
    std::int64_t step = 0;
    if (auto it = row.find("stepping"); it != row.end()) step = wholeOf(*it).value_or(0);
    // Without a usable stepping the two ends alone are offered: 10 to 50 gives 10 and 50. With min
    // equal to max the step becomes 0, the loop is skipped and the one level is listed once.
    if (step <= 0) step = high - low;
    for (std::int64_t level = low; level < high && step > 0; level += step) out.push_back(level);
    // The maximum is added outside the loop, so it is offered even where the steps miss it: 10 to
    // 45 in steps of 10 gives 10, 20, 30, 40, 45.
    out.push_back(high);
    return out;
}

// The asked value as the request wrote it, as every refusal shows outside text (a text in quotes,
// so that it reads as one).
std::string askedText(const json& value) {
    if (auto whole = wholeOf(value)) return std::to_string(*whole);
    return shownValue(value);
}

bool offers(const std::vector<std::int64_t>& levels, const json& value) {
    const auto whole = wholeOf(value);
    return whole && std::find(levels.begin(), levels.end(), *whole) != levels.end();
}

std::string cardsRefusal(const json& entry, std::int32_t cards) {
    bool loadsAny = false;
    bool lacksOne = false;
    if (auto it = entry.find("pkg-range"); it != entry.end() && it->is_array()) {
        for (const auto& card : *it) {
            const auto n = wholeOf(card);
            // Cards count from 0: with 2 cards, 0 and 1 pass, while 2, a negative number or a
            // value that is not whole counts as lacking.
            const bool has = n && *n >= 0 && *n < cards;
            loadsAny = loadsAny || has;
            lacksOne = lacksOne || !has;
        }
    }
    // A missing or empty selection leaves both flags false and is refused as loading no card. With
    // 2 cards, a selection of 0 and 2 is refused for the card that is lacking, and 2 alone for
    // loading none.
    if (loadsAny && !lacksOne) return {};
    return std::string(loadsAny ? ": the selection names a card this machine lacks: cards "
                                : ": the selection loads no card of this machine: cards ") +
           selectionText(entry, "pkg-range") + "; this machine has cards " + spanText(0, cards - 1);
}

}  // namespace

std::string offeredLevelsText(const std::vector<std::int64_t>& levels) {
    if (levels.empty()) return "none";
    // Two levels would always look evenly spaced, so the short form needs three: 10, 20, 30
    // becomes "10 to 30 in steps of 10", whereas 10, 20, 30, 40, 45 is listed in full because its
    // last gap differs.
    if (levels.size() >= 3) {
        const std::int64_t step = levels[1] - levels[0];
        bool even = step > 0;
        for (std::size_t i = 2; i < levels.size(); ++i) even = even && levels[i] - levels[i - 1] == step;
        if (even)
            return std::to_string(levels.front()) + " to " + std::to_string(levels.back()) + " in steps of " +
                   std::to_string(step);
    }
    std::string text;
    for (const auto level : levels) text += (text.empty() ? "" : ", ") + std::to_string(level);
    return text;
}

WorkloadOffer workloadOffer(const json& catalogue, std::string_view kind, std::string_view test) {
    WorkloadOffer offer;
    const json* node = nodeOf(catalogue, kind);
    const json* entry = node != nullptr ? testOf(*node, kind, test) : nullptr;
    if (entry == nullptr) return offer;
    json row;
    if (auto table = entry->find("TableData"); table != entry->end() && table->is_object()) {
        if (auto it = table->find("Row"); it != table->end()) row = *it;
    }
    if (!row.is_object()) return offer;
    // Set only once a row is there, so a caller can tell a test without a row from one whose row
    // offers no levels.
    offer.found = true;
    if (auto it = row.find("DropDownList"); it != row.end() && it->is_array()) {
        // A memory test: its sizes are listed.
        for (const auto& size : *it) {
            // An entry that is no whole number is passed over and the remaining sizes still count.
            if (auto n = wholeOf(size)) offer.levels.push_back(*n);
        }
    } else {
        offer.levels = rangeLevels(row);
    }
    offer.preselected = row.value("powerLevel", json());
    if (kind == "DG") {
        if (auto count = wholeOf(row.value("PackageCount", json())))
            offer.cards = static_cast<std::int32_t>(*count);
    }
    return offer;
}

std::string workloadOfferRefusal(const json& catalogue, const json& entry) {
    if (!entry.is_object()) return {};
    const std::string kind = memberText(entry, "workload");
    const std::string test = memberText(entry, "core-test");
    const auto level = entry.find("pwr-level");
    const bool hasLevel = level != entry.end();
    if (kind == "CPU" || kind == "MEM" || kind == "GFX") {
        const WorkloadOffer offer = workloadOffer(catalogue, kind, test);
        // Integrated graphics runs only where the catalogue offers it, as discrete graphics does:
        // elsewhere the load would be answered as running on a machine that offers none.
        if (kind == "GFX" && !offer.found)
            return ": the catalogue offers no integrated graphics workload on this machine";
        // Every test whose row offers levels takes one of them: a level outside them would run at
        // another level, or be passed over, while the start answers as if it ran as asked.
        if (!hasLevel) return {};
        // A level is refused only against a known list: an unlisted test, or a row without levels,
        // gives nothing to compare with and passes here.
        if (!offer.found || offer.levels.empty() || offers(offer.levels, *level)) return {};
        if (kind == "MEM")
            return ": buffer size " + askedText(*level) + " MiB is not offered for " + test +
                   ": the catalogue offers " + offeredLevelsText(offer.levels) + " MiB";
        return ": level " + askedText(*level) + " is not offered for " +
               (kind == "GFX" ? std::string("integrated graphics") : test) + ": the catalogue offers " +
               offeredLevelsText(offer.levels);
    }
    // Kinds other than the four handled here get no objection from this check.
    if (kind != "DG") return {};
    const WorkloadOffer offer = workloadOffer(catalogue, kind, test);
    // The count must be above 0 before the cards are checked, since the refusal text there names
    // the range from 0 to the count less one.
    if (!offer.found || offer.cards <= 0)
        return ": the catalogue offers no discrete graphics workload on this machine";
    // Cards are checked before the level, so a request wrong in both is told about its cards.
    if (std::string refusal = cardsRefusal(entry, offer.cards); !refusal.empty()) return refusal;
    // A request without a level passes, as does any level where the row lists none.
    if (hasLevel && !offer.levels.empty() && !offers(offer.levels, *level))
        return ": level " + askedText(*level) +
               " is not offered for discrete graphics: the catalogue offers " +
               offeredLevelsText(offer.levels);
    return {};
}

}  // namespace vorn
