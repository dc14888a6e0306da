#pragma once
// The check of a whole script before it runs: known delays, starts and stops of
// workloads, loops and logs that pair up (also inside every loop body), well-formed workload rows,
// and no workload started twice while it is open. Rows are read, never changed.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The delay names of the "Delay" row, in their order, and their seconds.
struct ScriptDelay {
    std::string_view name;
    std::int32_t seconds;
};
const std::vector<ScriptDelay>& scriptDelays();
std::optional<std::int32_t> delaySeconds(std::string_view name);

// True when the script may run; false with the reason in message. workloadChoices is the script
// engine's workload choices document, workloadCatalogue the workload catalogue ("GetWorkLoadData")
// it was built from, which tells what a workload row may ask. A row that is no row (a field of the
// wrong type, no row command, a field its command needs left out) is refused with its index.
bool sanitizeScripts(const std::vector<nlohmann::json>& rows, const nlohmann::json& workloadChoices,
                     const nlohmann::json& workloadCatalogue, std::string& message);

}  // namespace vorn
