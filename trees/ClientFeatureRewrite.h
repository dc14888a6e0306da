#pragma once
// The rewrite of the client part of the feature description: per reader key, the groups that the
// machine supports, expanded per processor, core, configurable-TDP level and device, and the
// static groups moved into the common-information description.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/IReaderApi.h"

namespace vorn {

class Topology;

// The readers of a view, under the keys of the feature description.
using ReaderMap = std::unordered_map<std::string, std::shared_ptr<api::IReaderApi>>;

// The processor counts that size the expanded groups; -1 where the topology cannot tell, which
// makes every loop over that count run zero times.
struct TopologyNumbers {
    std::int32_t coreCount = -1;       // cores of package 0
    std::int32_t logicalCount = -1;    // logical processors of the system
    std::int32_t smtThreadCount = -1;  // threads of the cores that list two
    std::int32_t bigCoreCount = -1;    // big cores: by core type on hybrid parts, else cores of two threads
    std::int32_t packageCount = -1;

    // Per package: its cores, its logical processors and the threads of a core, as the server
    // tree sizes its groups.
    struct Package {
        std::int32_t cores = -1;
        std::int32_t logical = -1;
        std::int32_t threadsPerCore = -1;
    };
    std::vector<Package> packages;

    // The counts of a topology object; all -1 for none.
    static TopologyNumbers of(const Topology* topology);
};

// Rewrites description["Client"] reader by reader (keys in ascending order, each with a block and
// a reader) and adds the static groups to `commonInfo` (reader key → sub-group → five arrays).
// A failure is thrown on as std::runtime_error with the cause's text; the description is then
// partly rewritten.
void rewriteClientFeatures(nlohmann::json& description, const ReaderMap& readers,
                           const TopologyNumbers& topology, nlohmann::json& commonInfo);

// Replaces description["Client"]["VNT"] by one group per logical processor, each holding every
// template feature once per scheduling-feedback class of that processor. Nothing happens without
// a "VNT" reader. Fails as rewriteClientFeatures does, leaving the list unchanged.
void addVntClasses(nlohmann::json& description, const ReaderMap& readers, std::int32_t logicalCount);

// The decimal count at the start of a reader's answer (leading white space, an optional sign,
// digits); throws std::runtime_error when the text does not begin with a number in the 32-bit
// signed range.
std::int32_t parseCount(const std::string& text);

}  // namespace vorn
