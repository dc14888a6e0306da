/*
 * Finds the NVMe drive entries that can be monitored, records what their identify replies tell,
 * and answers feature requests about them as text. Init has to run first: it starts the storage
 * library, reads the filter override, registers the handlers, thins the drive list in several
 * passes and records what is left. A request goes to the handler of its feature, which picks a
 * recorded entry through driveOf. Identity comes from that record, while temperatures and power
 * states are read from the drive again. A few members describe the entry Init examined last and
 * feed GetSupportedFeatures.
 */
#include "readers/devices/NVMeReader.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace vorn::api {
namespace {

constexpr std::uint32_t kBusTypeUsb = 7;
constexpr const char* kCommonBlock = "COMMON";
constexpr const char* kPowerStateFeature = "POW_STATE";
constexpr const char* kSensorTemperatureFeature = "Sensor Temperature%d";

// Identify Controller fields.
constexpr std::size_t kModelNumber = 24;       // MN, 40 bytes
constexpr std::size_t kFirmwareRevision = 64;  // FR, 8 bytes
constexpr std::size_t kNpss = 263;
constexpr std::size_t kWcTemp = 266;
constexpr std::size_t kCcTemp = 268;
constexpr std::size_t kPowerStateDescriptors = 2048;
constexpr std::size_t kPowerStateDescriptorSize = 32;
// The reply holds 32 descriptors; NPSS may report more states than that.
constexpr std::int32_t kPowerStateDescriptorCount = 32;
constexpr int kKelvinOffset = 273;

// Indexed by the bus type number, so the order carries the meaning: 7 gives "USB", in step with
// kBusTypeUsb, and 17 gives "NVMe".
constexpr std::array<const char*, 19> kBusTypeNames = {
    "Unknown", "SCSI", "AtApi", "ATA", "NA.1",    "Ssa",  "Fibre", "USB",  "RAID",    "iScsi",
    "Sas",     "Sata", "SD",    "Mmc", "Virtual", "NA.2", "NA.3",  "NVMe", "MaxLimit"};

// Joins two bytes with the low one first, whatever the host's byte order: 0x36, 0x01 gives 0x0136,
// which is 310.
std::uint16_t u16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Takes the four bytes in the host's own order. memcpy is used because a field inside a byte
// buffer need not be aligned for a 32-bit read.
std::int32_t i32(const std::uint8_t* bytes) {
    std::int32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

StorageDeviceInfo& entryOf(StorageDevice* device, int entry) {
    return device->entries[entry].info;
}

// Sets the bound of the loops over a device's entries. A failed query or a negative memberCount
// gives 0, and a larger count is cut to kStorageMaxEntries.
int entryCount(StorageDevice* device) {
    StorageDeviceInfo* info = nullptr;
    if (getStorageDeviceInfo(device, &info) != 1 || info == nullptr) return 0;
    return std::min<int>(std::max<int>(info->memberCount, 0), kStorageMaxEntries);
}

}  // namespace

NVMeReader::NVMeReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology,
                       std::filesystem::path keyValueFile)
    : DeviceReader(std::move(name), std::move(settings), access, topology),
      keyValueFile_(std::move(keyValueFile)) {}

NVMeReader::~NVMeReader() {
    // The slots are taken by reference so that clearing them changes the list itself. Drives are
    // freed before the library is released, and the flag keeps a failed initStorageLib from being
    // paired with a release.
    for (auto*& device : devices_.devices) {
        if (device != nullptr) freeStorageDevice(device);
        device = nullptr;
    }
    if (libraryStarted_) unInitStorageLib();
}

std::string NVMeReader::busTypeName(std::uint32_t busType) {
    return busType < kBusTypeNames.size() ? kBusTypeNames[busType] : kBusTypeNames[0];
}

std::int32_t NVMeReader::LoadKeyValueFile() {
    nlohmann::json platforms;
    if (!loadPlatforms(keyValueFile_, platforms)) return 5;
    // The name carries over from block to block: one without a string "PlatformName" belongs to
    // the platform named before it, so a nameless block after "COMMON" is still read.
    std::string current;
    for (const auto& block : platforms) {
        if (!block.is_object()) continue;
        if (const auto name = block.find("PlatformName"); name != block.end() && name->is_string())
            current = name->get<std::string>();
        if (current != kCommonBlock) continue;
        // The JSON library visits object members in key order, not file order. With B = 0 written
        // before A = 1, A is still read first and the override ends as 0. A string value makes get
        // throw.
        const auto registers = block.find("Registers");
        if (registers == block.end() || !registers->is_object()) continue;
        // Not a register list: the last member is the drive-filter override.
        for (const auto& [member, value] : registers->items()) overrideValue_ = value.get<std::int32_t>();
    }
    return 0;
}

// The passes build on one another: filter by maker, drop what cannot be read, mask duplicates,
// then record. A return before the last pass leaves nothing recorded.
std::int32_t NVMeReader::Init() {
    if (initStorageLib() != 1) return kFailure;
    libraryStarted_ = true;
    // The result is not checked, since without the file overrideValue_ stays 0 and the maker
    // filter applies. The call has to come before that filter.
    LoadKeyValueFile();
    // Done before the drives are listed, so the features have handlers even if Init fails from
    // here on.
    RegisterFeatures();
    if (getListOfDrives(0, 0, &devices_) != 1) return kFailure;

    // The null slot is what makes later passes and the destructor pass over a dropped drive; a
    // pointer left there would be freed twice.
    const auto drop = [this](int slot) {
        freeStorageDevice(devices_.devices[slot]);
        devices_.devices[slot] = nullptr;
    };
    const int slots = std::min(devices_.count, kStorageMaxDevices);

    if (overrideValue_ == 0) {
        for (int slot = 0; slot < slots; ++slot) {
            StorageDevice* device = devices_.devices[slot];
            if (device == nullptr) continue;
            // One entry with makersDrive set keeps the whole device, its other entries included. A
            // device without entries is dropped.
            bool makers = false;
            for (int j = 0; j < entryCount(device); ++j) makers |= entryOf(device, j).makersDrive != 0;
            if (!makers) drop(slot);
        }
    }

    // Scratch space: in Init a health read matters for its result code, and the bytes are not
    // looked at.
    std::vector<std::uint8_t> health(kStorageLogPageSize);
    for (int slot = 0; slot < slots; ++slot) {
        StorageDevice* device = devices_.devices[slot];
        if (device == nullptr) continue;
        StorageDeviceInfo* info = nullptr;
        getStorageDeviceInfo(device, &info);
        if (info == nullptr || info->busType == kBusTypeUsb) {
            drop(slot);
            continue;
        }
        // One readable entry keeps the device. That normally takes both identify and the health
        // log; a nonzero override accepts the health log alone. An entry that fails identify is
        // masked even if its device stays: when entry 0 fails and entry 1 answers, the mask is 1
        // and the final pass skips entry 0.
        bool readable = false;
        for (int j = 0; j < entryCount(device); ++j) {
            const bool identified =
                ExecuteStorageIdentifyCommand(device, j, 1, 0, identifyReply_.data()) == 1;
            if (!identified) skipMasks_[slot] |= std::uint64_t{1} << j;
            if ((identified || overrideValue_ != 0) &&
                getStorageDeviceHealthInfo(device, j, 0, health.data()) == 1)
                readable = true;
        }
        if (!readable) drop(slot);
    }

    for (int slot = 0; slot < slots; ++slot) {
        StorageDevice* device = devices_.devices[slot];
        if (device == nullptr) continue;
        const int count = entryCount(device);
        // Entries that agree in port, path and target are treated as one drive, and the first of
        // them stands for it. If entries 0 and 2 agree, bit 2 is set, which is the value 4 in the
        // mask.
        for (int j = 0; j < count; ++j) {
            for (int k = j + 1; k < count; ++k) {
                const auto& a = entryOf(device, j);
                const auto& b = entryOf(device, k);
                if (a.port == b.port && a.pathId == b.pathId && a.targetId == b.targetId)
                    skipMasks_[slot] |= std::uint64_t{1} << k;
            }
            // Holds the first entry of the first device kept, until the final pass puts a recorded
            // entry here.
            if (currentEntry_ == nullptr) currentEntry_ = &entryOf(device, j);
        }
    }

    deviceCount_ = 0;
    for (int slot = 0; slot < slots; ++slot) {
        StorageDevice* device = devices_.devices[slot];
        if (device == nullptr) continue;
        StorageDeviceInfo* info = nullptr;
        getStorageDeviceInfo(device, &info);
        driveInfo_ = info;
        for (int j = 0; j < entryCount(device); ++j) {
            if ((skipMasks_[slot] >> j & 1) != 0) continue;
            // Rebuilt for the entry at hand: 2 for an identify reply plus 1 for each nonzero
            // threshold, so a drive that reports both reaches 4.
            identifyLevel_ = 0;
            const bool identified =
                ExecuteStorageIdentifyCommand(device, j, 1, 0, identifyReply_.data()) == 1;
            bool numbered = false;
            if (identified) {
                std::int32_t number = 0;
                // Counted before the health log is tried, so deviceCount_ can exceed the number of
                // recorded entries.
                numbered = getStorageDeviceNumber(device, &number) == 1;
                if (numbered) ++deviceCount_;
                identifyLevel_ = 2;
            }
            if (u16(&identifyReply_[kWcTemp]) != 0) ++identifyLevel_;
            if (u16(&identifyReply_[kCcTemp]) != 0) ++identifyLevel_;
            // NPSS is the highest state number, counting from zero: a value of 4 means 5 states.
            powerStateCount_ = identifyReply_[kNpss] + 1;
            compositeTemperature_ = 0;
            if (identified && numbered && getStorageDeviceHealthInfo(device, j, 0, health.data()) == 1)
                compositeTemperature_ = 1;
            // An entry that failed identify, device number or health log is not recorded, but the
            // level and state count set above remain.
            if (compositeTemperature_ == 0) continue;

            const StorageDeviceInfo& entry = entryOf(device, j);
            currentEntry_ = &entry;
            // productIds_ and recorded_ grow in the same step, so a place in one is the same place
            // in the other. "devNum" relies on this; keep the two additions paired.
            productIds_.emplace_back(entry.product);
            temperatureStatistics_ = entry.makersDrive != 0 ? 5 : 0;
            const auto* reply = reinterpret_cast<const char*>(identifyReply_.data());
            // The record points into the device, so the drive must not be freed while the record
            // is in use. Revision and model are cut by their fixed lengths, without looking for a
            // NUL, and keep their padding.
            recorded_.push_back({slot, j, &entry, busTypeName(info->busType),
                                 std::string(reply + kFirmwareRevision, 8),
                                 std::string(reply + kModelNumber, 40), u16(&identifyReply_[kWcTemp]),
                                 u16(&identifyReply_[kCcTemp]), identifyReply_[kNpss]});
        }
    }
    // Ready once an entry was recorded, whatever the entries after it answered.
    return deviceCount_ > 0 && !recorded_.empty() ? kSuccess : kFailure;
}

void NVMeReader::RegisterFeatures() {
    // The member is read when a request arrives, not at registration, so the counts Init sets
    // later are the ones reported.
    const auto count = [this](std::int32_t NVMeReader::*member) {
        return [this, member](nlohmann::json, std::string& out) {
            return answer(out, std::to_string(this->*member), kSuccess);
        };
    };
    registerFeature("PSD_COUNT", count(&NVMeReader::powerStateCount_));
    registerFeature("NVME_DEVICE_COUNT", count(&NVMeReader::deviceCount_));
    registerFeature("NVME_PHY_DEV_COUNT", [this](nlohmann::json, std::string& out) {
        return answer(out, std::to_string(driveInfo_ != nullptr ? driveInfo_->memberCount : 0), kSuccess);
    });
    registerFeature("PRODUCT_ID_LIST", [this](nlohmann::json, std::string& out) {
        if (productIds_.empty()) return answer(out, "null", kSuccess);
        return answer(out, nlohmann::json{{"ProductId", productIds_}}.dump(), kSuccess);
    });
    // One handler serves the whole group and tells the names apart through featureIndex_. A name
    // added here also needs an index there and a case in the handler.
    for (const char* name : {"SER_NO", "BUS_TYPE", "FW_VER", "M_NO", "WAR_TEM", "CRI_TEMP"}) {
        registerFeature(name, [this](nlohmann::json request, std::string& out) {
            return readIdentifyFeature(request, out);
        });
    }
    for (const char* name : {"COM_TEMP", kSensorTemperatureFeature}) {
        registerFeature(name, [this](nlohmann::json request, std::string& out) {
            return readHealthFeature(request, out);
        });
    }
    for (const char* name : {"CURR_TEMP", "HI_TEMP", "LO_TEMP", "MAX_OPER_TEMP", "LOW_OPER_TEMP"}) {
        registerFeature(name, [this](nlohmann::json request, std::string& out) {
            return readTemperatureStatFeature(request, out);
        });
    }
    registerFeature(kPowerStateFeature, [this](nlohmann::json request, std::string& out) {
        return readPowerStateFeature(request, out);
    });
    registerFeature("CURR_POW_ST", [this](nlohmann::json request, std::string& out) {
        return readCurrentPowerStateFeature(request, out);
    });
    // The numbers are the case labels of three switches: 0 to 5 in readIdentifyFeature, 6 and 7 in
    // readHealthFeature, 8 to 12 in readTemperatureStatFeature.
    featureIndex_ = {{"SER_NO", 0},         {"BUS_TYPE", 1},      {"FW_VER", 2},
                     {"M_NO", 3},           {"WAR_TEM", 4},       {"CRI_TEMP", 5},
                     {"COM_TEMP", 6},       {"SENSOR_TEMP", 7},   {kSensorTemperatureFeature, 7},
                     {"CURR_TEMP", 8},      {"HI_TEMP", 9},       {"LO_TEMP", 10},
                     {"MAX_OPER_TEMP", 11}, {"LOW_OPER_TEMP", 12}};
}

// Folds a numbered name such as "POW_STATE3" into "POW_STATE", the name its handler is registered
// under; readPowerStateFeature takes the number from the full name again. "CURR_POW_ST" does not
// contain that text and stays as it is.
std::string NVMeReader::baseFeatureName(const std::string& feature) const {
    return feature.find(kPowerStateFeature) != std::string::npos ? kPowerStateFeature : feature;
}

std::int32_t NVMeReader::GetValue(nlohmann::json request, std::string& output) {
    if (request.is_null()) return kFailure;
    return DeviceReader::GetValue(std::move(request), output);
}

// With two recorded drives, "devNum" 0 and 1 find one, while 2, -1 or the string "1" give null.
// The pointer leads into recorded_ and would dangle if that vector grew.
const NVMeReader::RecordedDrive* NVMeReader::driveOf(const nlohmann::json& request) const {
    const auto number = request.find("devNum");
    if (number == request.end()) return recorded_.empty() ? nullptr : &recorded_.back();
    if (!number->is_number_integer()) return nullptr;
    const auto d = number->get<std::int64_t>();
    return d >= 0 && d < static_cast<std::int64_t>(recorded_.size()) ? &recorded_[static_cast<std::size_t>(d)]
                                                                     : nullptr;
}

// An unlisted name gives -1, which lands in the default case of the handlers. A request without a
// string "feature" makes the JSON library throw.
std::int32_t NVMeReader::featureIndex(const nlohmann::json& request) const {
    const auto found = featureIndex_.find(request.at("feature").get<std::string>());
    return found != featureIndex_.end() ? found->second : -1;
}

std::int32_t NVMeReader::readIdentifyFeature(const nlohmann::json& request, std::string& output) const {
    // A numbered drive answers its own identity; without a number the entry recorded last answers,
    // with the thresholds of the reply of the entry Init examined last.
    RecordedDrive identity;
    if (request.contains("devNum")) {
        const RecordedDrive* drive = driveOf(request);
        if (drive == nullptr) return answer(output, kInvalid, kFailure);
        identity = *drive;
    } else {
        if (!recorded_.empty()) identity = recorded_.back();
        // identity is a copy, so these assignments leave recorded_ untouched. With nothing
        // recorded, its text fields stay empty.
        identity.info = currentEntry_;
        identity.warningTemperature = u16(&identifyReply_[kWcTemp]);
        identity.criticalTemperature = u16(&identifyReply_[kCcTemp]);
    }
    switch (featureIndex(request)) {
        case 0:
            return answer(output, identity.info != nullptr ? identity.info->serialNumber : "", kSuccess);
        case 1:
            return answer(output, identity.busType, kSuccess);
        case 2:
            return answer(output, identity.firmwareRevision, kSuccess);
        case 3:
            return answer(output, identity.modelNumber, kSuccess);
        // Thresholds go out in kelvin, as the reply holds them, unlike the Celsius readings of
        // readHealthFeature.
        case 4:
            return answer(output, std::to_string(identity.warningTemperature), kSuccess);
        case 5:
            return answer(output, std::to_string(identity.criticalTemperature), kSuccess);
        default:
            return answer(output, kInvalid, kFailure);
    }
}

// The health log is fetched anew for the request, so the answer is a current reading and not one
// kept from Init.
std::int32_t NVMeReader::readHealthFeature(const nlohmann::json& request, std::string& output) const {
    const RecordedDrive* drive = driveOf(request);
    std::array<std::uint8_t, kStorageLogPageSize> health{};
    if (drive == nullptr || getStorageDeviceHealthInfo(deviceOf(*drive), drive->entry, 0, health.data()) != 1)
        return answer(output, kInvalid, kFailure);
    switch (featureIndex(request)) {
        case 6:  // Composite Temperature
            // The field starts at the odd offset 1 and is in kelvin: a raw 310 is answered as
            // "37".
            return answer(output, std::to_string(u16(&health[1]) - kKelvinOffset), kSuccess);
        case 7:  // Temperature Sensor 2
            return answer(output, std::to_string(u16(&health[202]) - kKelvinOffset), kSuccess);
        default:
            return answer(output, kInvalid, kFailure);
    }
}

// Failure is answered with the text "0", so the return code is what tells it from a measured zero.
std::int32_t NVMeReader::readTemperatureStatFeature(const nlohmann::json& request,
                                                    std::string& output) const {
    const RecordedDrive* drive = driveOf(request);
    std::array<std::uint8_t, kStorageLogPageSize> statistics{};
    if (drive == nullptr || getTemperatureStats(deviceOf(*drive), drive->entry, 0, statistics.data()) != 1)
        return answer(output, "0", kFailure);
    // Index 8 is a single unsigned byte; the others are signed 32-bit values and may be negative.
    // No kelvin offset is taken off here.
    switch (featureIndex(request)) {
        case 8:
            return answer(output, std::to_string(statistics[0]), kSuccess);
        case 9:
            return answer(output, std::to_string(i32(&statistics[24])), kSuccess);
        case 10:
            return answer(output, std::to_string(i32(&statistics[32])), kSuccess);
        case 11:
            return answer(output, std::to_string(i32(&statistics[80])), kSuccess);
        case 12:
            return answer(output, std::to_string(i32(&statistics[96])), kSuccess);
        default:
            return answer(output, "0", kFailure);
    }
}

std::int32_t NVMeReader::readPowerStateFeature(const nlohmann::json& request, std::string& output) const {
    std::int32_t n = 0;
    const std::string feature = request.at("feature").get<std::string>();
    if (feature.find(kPowerStateFeature) != std::string::npos) {
        // The decimal number after "POW_STATE"; anything else is no power state.
        const auto digits = after(feature, 9);
        // Writing the number back and comparing refuses spellings that parse but are not plain
        // decimal: "03" gives 3, which prints as "3" and does not match.
        if (!digits || digits->empty() || !leadingInt(*digits, n) || std::to_string(n) != *digits)
            return answer(output, kInvalid, kFailure);
    }
    const RecordedDrive* drive = driveOf(request);
    // Only the NPSS + 1 descriptors the drive reports exist, and of them only those the reply holds.
    if (drive == nullptr || n < 0 || n > drive->npss || n >= kPowerStateDescriptorCount)
        return answer(output, kInvalid, kFailure);
    // The recorded NPSS has already ruled out bad numbers without a drive command. The fresh reply
    // is checked against its own NPSS before a descriptor is read from it.
    std::array<std::uint8_t, kStorageIdentifySize> reply{};
    if (ExecuteStorageIdentifyCommand(deviceOf(*drive), drive->entry, 1, 0, reply.data()) != 1 ||
        n > reply[kNpss])
        return answer(output, kInvalid, kFailure);
    // State 3 starts at 2048 + 32 * 3 = 2144. The highest number let through, 31, starts at 3040.
    const std::uint8_t* descriptor = &reply[kPowerStateDescriptors + kPowerStateDescriptorSize * n];
    // The low bit of byte 3 selects the unit of the power value, 0.0001 W or 0.01 W. A raw 850
    // with the bit clear becomes "8.500000", and a raw 50 with it set becomes "0.005000".
    const double scale = (descriptor[3] & 1) != 0 ? 0.0001 : 0.01;
    char text[64];
    std::snprintf(text, sizeof text, "%f", u16(descriptor) * scale);
    return answer(output, text, kSuccess);
}

std::int32_t NVMeReader::readCurrentPowerStateFeature(const nlohmann::json& request,
                                                      std::string& output) const {
    const RecordedDrive* drive = driveOf(request);
    std::int32_t state = -1;
    if (drive == nullptr || getCurrentPowerState(deviceOf(*drive), drive->entry, &state) != 1)
        return answer(output, kInvalid, kFailure);
    return answer(output, std::to_string(state), kSuccess);
}

// Describes the entry Init examined last, not a drive chosen by request. If Init examined none,
// the members are still 0 and the output is "null".
void NVMeReader::GetSupportedFeatures(std::string& output) {
    nlohmann::json features = nlohmann::json::object();
    if (identifyLevel_ != 0) {
        features["$FW_VER"] = 1;
        features["$M_NO"] = 1;
        // A level above 2 means at least one threshold was nonzero; both names are then listed.
        if (identifyLevel_ > 2) {
            features["$WAR_TEM"] = 1;
            features["$CRI_TEMP"] = 1;
        }
    }
    if (compositeTemperature_ != 0) features["$COM_TEMP"] = 1;
    if (temperatureStatistics_ != 0) {
        for (const char* name : {"$CURR_TEMP", "$HI_TEMP", "$LO_TEMP", "$MAX_OPER_TEMP", "$LOW_OPER_TEMP"})
            features[name] = 1;
    }
    if (powerStateCount_ != 0) features["$POW_STATE"] = 1;
    output = features.empty() ? "null" : features.dump();
}

}  // namespace vorn::api
