/*
 * Answers requests about the platform controller hub by calling the chipset thermal library and
 * turning its numbers into text. Init must succeed first: it loads the register list, starts the
 * library with it, and stores the device id, chipset type and algorithm number the getters rely
 * on. A request's feature name picks a handler set up in RegisterFeatures; where several names
 * share one handler, that handler reads the name again from the request. In the getters a library
 * result other than 1 gives kInvalid and kFailure. Power alone carries a value from one reading to
 * the next, under its own mutex.
 */
#include "readers/devices/PCHReader.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vorn::api {
namespace {

std::string formatDouble(double value) {
    // Six decimals, so 3.5 becomes "3.500000"; snprintf cuts a longer text to the 63 characters
    // that fit before the terminator.
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

}  // namespace

PCHReader::PCHReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology,
                     std::filesystem::path registerFile)
    : DeviceReader(std::move(name), std::move(settings), access, topology),
      registerFile_(std::move(registerFile)) {}

std::int32_t PCHReader::Init() {
    // The list is loaded before the library starts because its head is an argument of that start.
    registers_ = RegisterList::load(registerFile_, settings_.platformDisplayName);
    if (!registers_) return kFailure;
    if (InitPCHThermalLib(registers_->head()) != 1) return kFailure;

    std::uint32_t id = 0;
    if (GetPCHDid(0, &id) != 1 && (id & 0xFFFF) == 0xFFFF) return kFailure;
    deviceId_ = id;
    if (GetPCHType(&chipsetType_) != 1) return kFailure;
    const std::int32_t family = settings_.platformFamily;
    // Families 0 to 3 take algorithm 3 and other values, negative ones included, take 0: family 2
    // gives 3, family 4 gives 0.
    algorithm_ = family >= 0 && family <= 3 ? 3 : 0;
    // Comes last, so an Init that fails above registers no feature.
    RegisterFeatures();
    return kSuccess;
}

void PCHReader::RegisterFeatures() {
    registerFeature("PCHID", [this](nlohmann::json, std::string& out) { return getPchId(out); });
    for (const char* name : {"PCH_DTS", "MIN_DTS", "MAX_DTS", "HOT_TRIP", "PCH_CAT_TRIP_POINT"}) {
        registerFeature(
            name, [this](nlohmann::json request, std::string& out) { return getTemperature(request, out); });
    }
    for (const char* name : {"FIRST_THRTL_POINT", "SECOND_THRTL_POINT", "THIRD_THRTL_POINT"}) {
        registerFeature(name, [this](nlohmann::json request, std::string& out) {
            return getThrottlePoint(request, out);
        });
    }
    registerFeature("THROTTLING_LEVEL",
                    [this](nlohmann::json, std::string& out) { return getThrottlingLevel(out); });
    registerFeature("CROSS_THRTL_STATUS",
                    [this](nlohmann::json, std::string& out) { return getCrossThrottleStatus(out); });
    registerFeature("PCH_POWER", [this](nlohmann::json, std::string& out) { return getPower(out); });
    // Holds the same three names as the loop above: getThrottlePoint answers kInvalid for a name
    // it does not find here.
    throttlePointIndex_ = {{"FIRST_THRTL_POINT", 0}, {"SECOND_THRTL_POINT", 1}, {"THIRD_THRTL_POINT", 2}};
}

std::int32_t PCHReader::getPchId(std::string& output) {
    output = toHexStringUnsigned(deviceId_);
    return kSuccess;
}

std::int32_t PCHReader::getTemperature(const nlohmann::json& request, std::string& output) {
    const std::string feature = request.at("feature").get<std::string>();
    std::int32_t temperature = 0;
    HaldenStatus status = 0;
    if (feature == "PCH_DTS") {
        temperature = -1;
        status = GetPCHTemp(algorithm_, &temperature);
    } else if (feature == "MIN_DTS") {
        status = GetPCHMinTempMRP(&temperature);
    } else if (feature == "MAX_DTS") {
        status = GetPCHMaxTempMRP(&temperature);
    } else if (feature == "HOT_TRIP") {
        temperature = -1;
        status = GetHotTripTemperature(algorithm_, &temperature);
    } else {
        // Of the five names registered for this handler, only PCH_CAT_TRIP_POINT gets this far.
        status = GetCatTripTemperature(algorithm_, &temperature);
    }
    if (status != 1) {
        output = kInvalid;
        return kFailure;
    }
    output = std::to_string(temperature);
    return kSuccess;
}

std::int32_t PCHReader::throttlePointText(const ThrottleLevels& levels, std::int32_t index,
                                          std::string& output) {
    // One unset level spoils the whole record: with levels 90, -1 and 110 even index 0 answers
    // kInvalid. The index test also guards the array access below.
    if (levels.T0L == -1 || levels.T1L == -1 || levels.T2L == -1 || index < 0 || index > 2) {
        output = kInvalid;
        return kSuccess;
    }
    const std::int32_t points[] = {levels.T0L, levels.T1L, levels.T2L};
    output = std::to_string(points[index]);
    return kSuccess;
}

std::string PCHReader::throttlingLevelText(std::int32_t level) {
    switch (level) {
        case 1:
            return "First Throttling";
        case 2:
            return "Second Throttling";
        case 3:
            return "Third Throttling";
        default:
            return "No Throttling";
    }
}

std::int32_t PCHReader::getThrottlePoint(const nlohmann::json& request, std::string& output) {
    const auto point = throttlePointIndex_.find(request.at("feature").get<std::string>());
    ThrottleLevels levels{};
    // The lookup is tested first, so an unknown name does not reach the library, and point is
    // dereferenced below only when it was found.
    if (point == throttlePointIndex_.end() || GetThrottleTemperature(algorithm_, &levels) != 1) {
        output = kInvalid;
        return kFailure;
    }
    return throttlePointText(levels, point->second, output);
}

std::int32_t PCHReader::getThrottlingLevel(std::string& output) {
    ThrottleLevels levels{};
    std::int32_t level = 0;
    // The second call takes the record the first one filled, so their order matters; a failure of
    // the first skips the second.
    if (GetThrottleTemperature(algorithm_, &levels) != 1 ||
        GetThrottleLevel(algorithm_, &levels, &level) != 1) {
        output = kInvalid;
        return kFailure;
    }
    output = throttlingLevelText(level);
    return kSuccess;
}

std::int32_t PCHReader::getCrossThrottleStatus(std::string& output) {
    CrossThrottleInfo info{};
    if (GetCrossThrottleInfo(2, &info) != 1) {
        output = kInvalid;
        return kFailure;
    }
    output = info.bit26 != 0 ? "Yes" : "No";
    return kSuccess;
}

std::int32_t PCHReader::getPower(std::string& output) {
    // The library writes nothing on its first reading and within 2 ms of the previous one; the
    // power it computed last stands for those.
    std::lock_guard lock(powerMutex_);
    // Seeding with the last value covers a reading that writes nothing: after 3.5, a call that
    // returns 1 without writing still answers "3.500000". A failed call leaves lastPower_ as it
    // was.
    double power = lastPower_;
    if (GetPCHPowerValue(1, &power) != 1) {
        output = kInvalid;
        return kFailure;
    }
    lastPower_ = power;
    output = formatDouble(power);
    return kSuccess;
}

void PCHReader::GetSupportedFeatures(std::string& output) {
    // Only the offered list depends on the chipset type; RegisterFeatures registers the same
    // handlers for all types.
    switch (chipsetType_) {
        case 9:
            output = supportedFeatureText({"MIN_DTS", "MAX_DTS", "PCH_POWER"});
            break;
        case 4:
        case 6:
        case 7:
        case 8:
            output = supportedFeatureText({"MIN_DTS", "MAX_DTS", "FIRST_THRTL_POINT", "SECOND_THRTL_POINT",
                                           "THIRD_THRTL_POINT", "CROSS_THRTL_STATUS", "PCH_POWER"});
            break;
        default:
            output = supportedFeatureText({"PCH_DTS", "PCH_CAT_TRIP_POINT", "THROTTLING_LEVEL", "PCH_POWER"});
            break;
    }
    // Text and result code are dropped: a failed reading leaves the list above as it is.
    std::string discarded;
    getPower(discarded);
}

}  // namespace vorn::api
