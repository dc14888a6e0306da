/*
 * Turns a platform family's JSON document into a fixed set of integers that the getters hand out.
 * Both constructors end in getControlCfgValues, which takes each key through intValue; a missing
 * key or an unusable value throws there, so a reader with only part of its values never comes to
 * exist. getInstance builds one shared reader on demand under a mutex and keeps it.
 */
#include "controls/CpuControlCfgReader.h"

#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/AppHelpers.h"
#include "app/PlatformContext.h"

namespace vorn {
namespace {

std::mutex cfgInstanceMutex;  // guards cfgInstance
std::unique_ptr<CpuControlCfgReader> cfgInstance;

// The JSON library's integer conversion (a fraction dropped, a boolean as 0 or 1), refusing a
// value that no int holds instead of converting it out of range.
std::int32_t intValue(const nlohmann::json& document, const char* key) {
    try {
        const nlohmann::json& value = document.at(key);
        if (value.is_number_float()) {
            const double number = value.get<double>();
            // The bounds lie one beyond the int range because the conversion drops the fraction:
            // 2147483647.9 still becomes 2147483647, while 2147483648.0 is refused. Written as a
            // negated test, it refuses NaN too.
            if (!(number > static_cast<double>(std::numeric_limits<std::int32_t>::min()) - 1.0 &&
                  number < static_cast<double>(std::numeric_limits<std::int32_t>::max()) + 1.0)) {
                throw std::runtime_error(std::string("value of ") + key + " is out of range");
            }
        } else if (value.is_number_unsigned()) {
            // Unsigned values are tested before integers, since is_number_integer is true for them
            // as well and reading a value above the int64 range as int64 would change it.
            if (value.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                throw std::runtime_error(std::string("value of ") + key + " is out of range");
            }
        } else if (value.is_number_integer()) {
            const auto number = value.get<std::int64_t>();
            if (number < std::numeric_limits<std::int32_t>::min() ||
                number > std::numeric_limits<std::int32_t>::max()) {
                throw std::runtime_error(std::string("value of ") + key + " is out of range");
            }
        }
        // A boolean matches none of the tests and converts here; text, null, an array or an object
        // makes get throw, and the handler below turns that into the runtime_error the header
        // promises.
        return value.get<std::int32_t>();
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(e.what());
    }
}

}  // namespace

// The lock is held while the file is read, so a second thread waits for the first one's reader
// instead of building another.
CpuControlCfgReader& CpuControlCfgReader::getInstance() {
    std::lock_guard lock(cfgInstanceMutex);
    if (!cfgInstance) {
        cfgInstance =
            std::make_unique<CpuControlCfgReader>(PlatformContext::getInstance().getPlatformFamily());
    }
    return *cfgInstance;
}

std::string CpuControlCfgReader::fileNameForFamily(std::int32_t family) {
    switch (family) {
        case 0:
            return "CpuControlsCfg_OVN.json";
        case 1:
            return "CpuControlsCfg_WDO.json";
        default:
            return "CpuControlsCfg_PLR.json";
    }
}

CpuControlCfgReader::CpuControlCfgReader(std::int32_t family, const std::filesystem::path& searchRoot)
    : document_(std::make_unique<nlohmann::json>()) {
    readJsonFile(fileNameForFamily(family), *document_, searchRoot);
    getControlCfgValues();
}

CpuControlCfgReader::CpuControlCfgReader(const nlohmann::json& document)
    : document_(std::make_unique<nlohmann::json>(document)) {
    getControlCfgValues();
}

CpuControlCfgReader::~CpuControlCfgReader() = default;

void CpuControlCfgReader::init() {}

// The keys are matched with their case, and two spellings occur: "PStateCycleStep" but
// "PstateCyclesMin".
void CpuControlCfgReader::getControlCfgValues() {
    const nlohmann::json& d = *document_;
    tauCalcAlgo_ = intValue(d, "TauCalcAlgo");
    pl1Min_ = intValue(d, "PL1Min");
    pl1Max_ = intValue(d, "PL1Max");
    pl1Step_ = intValue(d, "PL1Step");
    pl1StepDivisor_ = intValue(d, "PL1StepDivisor");
    pl1TauMin_ = intValue(d, "PL1TauMin");
    pl1TauMax_ = intValue(d, "PL1TauMax");
    pl1TauStep_ = intValue(d, "PL1TauStep");
    pl1TauLevels_ = intValue(d, "PL1TauLevels");
    pl2Min_ = intValue(d, "PL2Min");
    pl2Max_ = intValue(d, "PL2Max");
    pl2Step_ = intValue(d, "PL2Step");
    pl4Min_ = intValue(d, "PL4Min");
    pl4Max_ = intValue(d, "PL4Max");
    pl4Step_ = intValue(d, "PL4Step");
    pStateCycleStep_ = intValue(d, "PStateCycleStep");
    pStateIntervalStep_ = intValue(d, "PStateIntervalStep");
    pstateIntervalMin_ = intValue(d, "PstateIntervalMin");
    pstateIntervalMax_ = intValue(d, "PstateIntervalMax");
    pstateCyclesMin_ = intValue(d, "PstateCyclesMin");
    pstateCyclesMax_ = intValue(d, "PstateCyclesMax");
}

}  // namespace vorn
