#pragma once
// What the workload catalogue ("GetWorkLoadData") offers a start: the levels of a CPU test, the
// buffer sizes of a memory test, the cards and levels of the discrete graphics. A start outside it
// is refused before anything starts, by the workload commands and by a script's checks alike, so
// both read it from the one catalogue the page shows.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

struct WorkloadOffer {
    bool found = false;  // the catalogue offers the kind's test
    // The levels (a memory test: the buffer sizes in MiB) it offers, in the catalogue's order;
    // empty when it offers none to choose from.
    std::vector<std::int64_t> levels;
    // The level it preselects; null when it names none.
    nlohmann::json preselected;
    // Discrete graphics: how many cards the catalogue numbers ("DG 0" onwards); 0 for the others.
    std::int32_t cards = 0;
};

// What `catalogue` (the parsed "GetWorkLoadData" reply) offers the test `test` of the kind `kind`
// ("CPU", "MEM", "GFX", "DG"). For "GFX" and "DG", whose one load any test name starts, a name the
// catalogue does not list takes its first test.
WorkloadOffer workloadOffer(const nlohmann::json& catalogue, std::string_view kind, std::string_view test);

// Why the catalogue does not offer what the start entry asks, as an error reply's reason (": ..."),
// naming what was asked and what the catalogue offers; empty when it does. Checked: the level
// ("pwr-level") of every CPU and graphics test whose row offers levels, the memory buffer size, and
// the cards ("pkg-range") and level of "DG". Graphics of either kind is refused where the
// catalogue has no node for it. A start without a level, a CPU or memory test the catalogue does
// not list, and a row that offers no level are left to the workload.
std::string workloadOfferRefusal(const nlohmann::json& catalogue, const nlohmann::json& entry);

// The offer as the refusals name it: "50 to 100 in steps of 10", "64, 128, 256", "100".
std::string offeredLevelsText(const std::vector<std::int64_t>& levels);

}  // namespace vorn
