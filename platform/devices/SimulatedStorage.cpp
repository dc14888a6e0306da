/*
 * Simulates disks and SCSI ports that answer device-control requests with data built from a JSON
 * description. Parsing turns the description into ready-made NVMe pages; opening a path resolves
 * it to a kind and number, and each control call looks that target up again and copies the
 * matching page or descriptor into the reply. The drives, request counters, planned failures and
 * answer corruption belong to one shared instance and are guarded by its mutex. The profile's
 * drives are loaded on first need unless a test has set its own.
 */
#include "platform/devices/SimulatedStorage.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "platform/machine/MachineProfile.h"
#include "platform/win/LocalDevices.h"

namespace vorn::platform::devices {

using namespace vorn::win;

namespace {

constexpr std::uint32_t kIdentifySize = 4096;
constexpr std::uint32_t kLogSize = 512;
// Closes the interface path of each disk with the text form of the disk interface class.
constexpr std::string_view kInterfaceSuffix = "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// NVMe opcodes, completion status codes and the maker's temperature log.
constexpr std::uint8_t kOpGetLogPage = 0x02;
constexpr std::uint8_t kOpIdentify = 0x06;
constexpr std::uint8_t kOpGetFeatures = 0x0A;
// Unshifted status codes; portControl moves them left by one to leave bit 0 of the status field
// clear.
constexpr std::uint16_t kScInvalidField = 0x02;
constexpr std::uint16_t kScInvalidNamespace = 0x0B;
constexpr std::uint8_t kLogHealth = 0x02;
constexpr std::uint8_t kLogTemperatureStatistics = 0xC5;
constexpr std::uint8_t kFeaturePowerManagement = 0x02;
constexpr std::uint8_t kFeatureTemperatureThreshold = 0x04;

// Reads a non-negative integer, or a string holding a decimal or 0x-prefixed number: "0x1E0F"
// gives 7695. Absent and null give the fallback, while a negative number, a fraction, an empty
// string or trailing characters throw DrivesError.
std::uint64_t number(const nlohmann::json& j, std::string_view key, std::uint64_t fallback) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        return fallback;
    }
    // JSON built in code from int literals stores them as signed integers, so non-negative signed
    // values are accepted too.
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
        return it->get<std::uint64_t>();
    }
    if (it->is_string()) {
        std::string text = it->get<std::string>();
        int base = 10;
        std::string_view digits = text;
        if (digits.starts_with("0x") || digits.starts_with("0X")) {
            base = 16;
            digits.remove_prefix(2);
        }
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
        // The whole string must be consumed, otherwise "12k" would pass as 12.
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
            return value;
        }
    }
    throw DrivesError("drives: \"" + std::string(key) + "\" is not a number");
}

std::string text(const nlohmann::json& j, std::string_view key, std::string fallback) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        return fallback;
    }
    if (!it->is_string()) {
        throw DrivesError("drives: \"" + std::string(key) + "\" is not a text");
    }
    return it->get<std::string>();
}

// Range-checked rather than truncated, since a wrapped address byte could match another device. An
// absent key gives 0.
std::uint8_t byteOf(const nlohmann::json& j, std::string_view key) {
    const auto v = number(j, key, 0);
    if (v > 0xFF) {
        throw DrivesError("drives: \"" + std::string(key) + "\" is above 255");
    }
    return static_cast<std::uint8_t>(v);
}

// Without "address" the type's default address is kept; inside the object, absent parts are 0.
SimulatedScsiAddress addressOf(const nlohmann::json& j) {
    SimulatedScsiAddress a;
    const auto it = j.find("address");
    if (it == j.end()) {
        return a;
    }
    if (!it->is_object()) {
        throw DrivesError("drives: \"address\" is not an object");
    }
    a.port = byteOf(*it, "port");
    a.pathId = byteOf(*it, "path");
    a.targetId = byteOf(*it, "target");
    a.lun = byteOf(*it, "lun");
    return a;
}

// Stores the low byte first, so 0x1E0F becomes 0F 1E, and drops higher bits. Like its wider
// siblings it writes without a bounds check: the buffer must already reach past the field.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// NVMe identity texts are space-padded, without a terminator.
void putPadded(std::vector<std::uint8_t>& b, std::size_t at, std::size_t width, const std::string& s) {
    // A longer text is cut at the field width, so it cannot run into the next field.
    for (std::size_t i = 0; i < width; ++i) {
        b[at + i] = static_cast<std::uint8_t>(i < s.size() ? s[i] : ' ');
    }
}

// Builds the pages a drive later returns unchanged. Each setting has a default, so an empty object
// describes a complete drive; its identity texts fall back to those of the enclosing disk or RAID
// member.
SimulatedNvme nvmeOf(const nlohmann::json& j, const std::string& model, const std::string& serial,
                     const std::string& firmware) {
    if (!j.is_object()) {
        throw DrivesError("drives: \"nvme\" is not an object");
    }
    SimulatedNvme n;
    // Sized and zeroed first, because the put helpers index into existing bytes and unset fields
    // must read as 0.
    n.identifyController.assign(kIdentifySize, 0);
    n.identifyNamespace.assign(kIdentifySize, 0);
    n.healthLog.assign(kLogSize, 0);
    n.temperatureLog.assign(kLogSize, 0);
    const std::uint64_t temperature = number(j, "temperature_k", 310);
    const std::uint64_t warning = number(j, "temperature_threshold_k", 358);
    auto& id = n.identifyController;
    put16(id, 0, number(j, "vendor_id", 0x1E0F));
    // Falls back to the vendor id, and through it to the same default.
    put16(id, 2, number(j, "subsystem_vendor_id", number(j, "vendor_id", 0x1E0F)));
    putPadded(id, 4, 20, text(j, "serial", serial));
    putPadded(id, 24, 40, text(j, "model", model));
    putPadded(id, 64, 8, text(j, "firmware", firmware));
    id[263] = static_cast<std::uint8_t>(number(j, "power_states", 5) - 1);  // NPSS is zero-based
    put16(id, 266, warning);                                                // WCTEMP
    put16(id, 268, number(j, "critical_temperature_k", 363));               // CCTEMP
    // Power state descriptors: MP (centiwatts, or 0.1 mW with MXPS) at 2048 + 32 n.
    if (const auto descriptors = j.find("power_state_descriptors"); descriptors != j.end()) {
        // At most 32 descriptors of 32 bytes fit the table, which ends at 2048 + 1024 = 3072,
        // inside the page.
        if (!descriptors->is_array() || descriptors->size() > 32) {
            throw DrivesError("drives: \"power_state_descriptors\" is not a list of at most 32");
        }
        std::size_t at = 2048;
        for (const auto& d : *descriptors) {
            put16(id, at, number(d, "mp", 0));
            // The flag changes the unit of the value just written: 825 means 8.25 W without it and
            // 82.5 mW with it.
            id[at + 3] = d.value("mxps", false) ? 1 : 0;
            at += 32;
        }
    } else {
        // Without descriptors the power falls with the state number: 825, 412, 275, 206 and 165
        // centiwatts for the default five states. The counter n hides the NVMe record n inside
        // this loop.
        for (std::uint64_t n = 0; n < number(j, "power_states", 5) && n < 32; ++n) {
            put16(id, 2048 + 32 * n, n == 0 ? 825 : 825 / (n + 1));
        }
    }
    put32(id, 516, number(j, "namespaces", 1));
    auto& ns = n.identifyNamespace;
    const std::uint64_t blocks = number(j, "blocks", 1000215216);
    // Namespace size, capacity and use, in blocks; a quarter of the blocks counts as used, so the
    // default 1000215216 gives 250053804.
    put64(ns, 0, blocks);
    put64(ns, 8, blocks);
    put64(ns, 16, blocks / 4);
    ns[130] = 9;  // LBA format 0: 512-byte blocks
    auto& h = n.healthLog;
    h[0] = static_cast<std::uint8_t>(number(j, "critical_warning", 0));
    // The temperature sits at an odd offset in kelvin, which the bytewise helper handles: 310 is
    // stored as 36 01.
    put16(h, 1, temperature);
    h[3] = static_cast<std::uint8_t>(number(j, "available_spare", 100));
    // The spare threshold in percent, to be compared with the available spare in the byte before
    // it.
    h[4] = 10;
    h[5] = static_cast<std::uint8_t>(number(j, "percentage_used", 3));
    // These counters are 16 bytes wide in the log; only the low 8 are written and the upper half
    // stays 0.
    put64(h, 32, number(j, "data_units_read", 1234567));
    put64(h, 48, number(j, "data_units_written", 765432));
    put64(h, 112, number(j, "power_cycles", 321));
    put64(h, 128, number(j, "power_on_hours", 4321));
    put64(h, 144, number(j, "unsafe_shutdowns", 7));
    // Temperature Sensor 1 repeats the composite temperature.
    put16(h, 200, temperature);
    put16(h, 202, number(j, "sensor2_temperature_k", temperature + 2));  // Temperature Sensor 2
    // The maker's temperature statistics, in degrees C like every field of the page: the current
    // temperature in byte 0, the count of thermal throttling events, then the highest, lowest and
    // operating range as signed 32-bit fields.
    const auto celsius = [](std::uint64_t kelvin) {
        // Signed arithmetic keeps temperatures below freezing: 310 K gives 37, and 263 K gives
        // -10, stored as 0xFFFFFFF6.
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(kelvin) - 273);
    };
    auto& t = n.temperatureLog;
    t[0] = static_cast<std::uint8_t>(celsius(temperature));
    put32(t, 8, number(j, "throttle_events", 0));
    // With the default 310 K the fallbacks are 335 K and 295 K, hence a highest temperature of 62
    // and a lowest of 22.
    put32(t, 24, celsius(number(j, "temperature_max_k", temperature + 25)));
    put32(t, 32, celsius(number(j, "temperature_min_k", temperature - 15)));
    put32(t, 80, celsius(number(j, "operating_max_k", 358)));
    put32(t, 96, celsius(number(j, "operating_min_k", 273)));
    // The power state occupies five bits, enough for the 32 states the descriptor table can hold.
    n.powerState = static_cast<std::uint32_t>(number(j, "power_state", 0)) & 0x1F;
    // The same value as WCTEMP above, so the threshold feature and the controller page agree.
    n.temperatureThreshold = static_cast<std::uint32_t>(warning) & 0xFFFF;
    return n;
}

std::string lower(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

// Accepts one to nine digits and nothing else: signs, blanks and trailing characters fail. Nine
// digits stay below 2^32.
bool parseDecimal(std::string_view s, std::uint32_t& out) {
    if (s.empty() || s.size() > 9) {
        return false;
    }
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// The data of an NVMe admin command: Identify, Get Log Page; nullopt for an unknown request.
const std::vector<std::uint8_t>* commandData(const SimulatedNvme& n, std::uint8_t opcode,
                                             std::uint32_t value) {
    // For Identify the value selects the structure: 1 the controller, 0 the namespace. The
    // returned pointer leads into n, so it is valid only while the caller keeps the drives from
    // changing, which control does by holding the lock.
    if (opcode == kOpIdentify) {
        return value == 1 ? &n.identifyController : value == 0 ? &n.identifyNamespace : nullptr;
    }
    if (opcode == kOpGetLogPage) {
        return value == kLogHealth                  ? &n.healthLog
               : value == kLogTemperatureStatistics ? &n.temperatureLog
                                                    : nullptr;
    }
    return nullptr;
}

// A feature is a single number and has no data page, so callers return it in a fixed field of the
// answer.
std::optional<std::uint32_t> featureValue(const SimulatedNvme& n, std::uint32_t feature) {
    if (feature == kFeaturePowerManagement) {
        return n.powerState;
    }
    if (feature == kFeatureTemperatureThreshold) {
        return n.temperatureThreshold;
    }
    return std::nullopt;
}

// Keeps only the kind and number of its target, not a pointer into the drive list. Each request is
// looked up again, so a handle left open over a reconfiguration gets an error or the new drive of
// that number.
class StorageHandle final : public platform::deviceio::LocalDevice {
  public:
    explicit StorageHandle(SimulatedStorage::Target t) : target_(t) {}
    bool control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                 std::uint32_t outputLength, std::uint32_t& returned, std::uint32_t& win32Error) override {
        return SimulatedStorage::instance().control(target_, code, input, inputLength, output, outputLength,
                                                    returned, win32Error);
    }

  private:
    SimulatedStorage::Target target_;
};

}  // namespace

// A null section means no drives. The result is built apart from any live state, so a throw on
// malformed input leaves the drives in use untouched.
SimulatedDrives parseSimulatedDrives(const nlohmann::json& section) {
    SimulatedDrives d;
    if (section.is_null()) {
        return d;
    }
    if (!section.is_object()) {
        throw DrivesError("drives: the section is not an object");
    }
    for (const auto& j : section.value("disks", nlohmann::json::array())) {
        SimulatedDisk disk;
        // The default is the position in the list: a third disk without a number becomes 2.
        disk.number = static_cast<std::uint32_t>(number(j, "number", d.disks.size()));
        disk.accessDenied = j.value("access_denied", false);
        disk.deviceType = static_cast<std::uint32_t>(number(j, "device_type", FILE_DEVICE_DISK));
        disk.removable = j.value("removable", false);
        disk.busType = static_cast<std::uint32_t>(number(j, "bus_type", BusTypeSata));
        disk.vendor = text(j, "vendor", "");
        disk.product = text(j, "product", "");
        disk.revision = text(j, "revision", "");
        // Absent and empty differ: without a serial the descriptor has offset 0, while an empty
        // serial gets an offset to an empty text.
        if (j.contains("serial") && !j["serial"].is_null()) {
            disk.serial = text(j, "serial", "");
        }
        disk.address = addressOf(j);
        disk.protocolQueries = j.value("protocol_queries", true);
        // The presence of the key makes the disk an NVMe one, even with an empty object.
        if (j.contains("nvme")) {
            disk.nvme = nvmeOf(j["nvme"], disk.product, disk.serial.value_or(""), disk.revision);
        }
        // Derived from the number, so disk 2 has the path \\?\storage#disk#quorl_sim_drive_2
        // followed by the class suffix.
        disk.interfacePath = "\\\\?\\storage#disk#quorl_sim_drive_" + std::to_string(disk.number) +
                             std::string(kInterfaceSuffix);
        // Handles find their disk by number, so numbers must be unique. Default numbers take part:
        // a first disk numbered 1 followed by one without a number fails here.
        for (const auto& other : d.disks) {
            if (other.number == disk.number) {
                throw DrivesError("drives: disk number " + std::to_string(disk.number) + " twice");
            }
        }
        d.disks.push_back(std::move(disk));
    }
    for (const auto& j : section.value("scsi_ports", nlohmann::json::array())) {
        SimulatedScsiPort port;
        port.port = static_cast<std::uint32_t>(number(j, "port", 0));
        port.csmi = j.value("csmi", false);
        for (const auto& set : j.value("raid_sets", nlohmann::json::array())) {
            // portControl fills the fixed drive table of its answer without a bound of its own, so
            // this limit must hold here.
            if (!set.is_array() || set.size() > kCsmiMaxDrivesPerSet) {
                throw DrivesError("drives: a RAID set is a list of at most 31 member drives");
            }
            std::vector<SimulatedRaidMember> members;
            for (const auto& m : set) {
                SimulatedRaidMember member;
                member.model = text(m, "model", "");
                member.firmware = text(m, "firmware", "");
                member.serial = text(m, "serial", "");
                member.address = addressOf(m);
                // Unlike a plain disk, a RAID member has NVMe data in every case, built from
                // defaults when the key is absent.
                member.nvme = nvmeOf(m.value("nvme", nlohmann::json::object()), member.model, member.serial,
                                     member.firmware);
                members.push_back(std::move(member));
            }
            port.raidSets.push_back(std::move(members));
        }
        d.ports.push_back(std::move(port));
    }
    return d;
}

SimulatedStorage& SimulatedStorage::instance() {
    static SimulatedStorage storage;
    return storage;
}

// The caller must hold mutex_. If parsing throws, loaded_ stays false and the next call tries
// again.
void SimulatedStorage::loadLocked() {
    if (loaded_) {
        return;
    }
    const auto& raw = MachineProfile::current().raw();
    drives_ = parseSimulatedDrives(raw.contains("drives") ? raw["drives"] : nlohmann::json());
    loaded_ = true;
}

void SimulatedStorage::setDrives(const nlohmann::json& section) {
    // Parsed before the lock and before any change, so a bad section throws with the current
    // drives, counters and failures intact.
    SimulatedDrives parsed = parseSimulatedDrives(section);
    std::lock_guard lock(mutex_);
    drives_ = std::move(parsed);
    loaded_ = true;
    activity_ = {};
    failures_.clear();
    corruption_ = Corruption::none;
}

void SimulatedStorage::useProfileDrives() {
    std::lock_guard lock(mutex_);
    // The old drives stay in place until the next call that needs them reloads the list; counters,
    // failures and corruption are reset at once.
    loaded_ = false;
    activity_ = {};
    failures_.clear();
    corruption_ = Corruption::none;
}

StorageActivity SimulatedStorage::activity() const {
    std::lock_guard lock(mutex_);
    return activity_;
}

void SimulatedStorage::corruptAnswers(Corruption corruption) {
    std::lock_guard lock(mutex_);
    corruption_ = corruption;
}

void SimulatedStorage::failPassThroughs(std::uint32_t port, unsigned count, std::uint32_t win32Error,
                                        unsigned after) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier plan for the port. With after 2 and count 1, two pass-throughs succeed,
    // the third fails and later ones succeed again.
    failures_[port] = {after, count, win32Error};
}

std::vector<std::string> SimulatedStorage::interfacePaths() {
    std::lock_guard lock(mutex_);
    loadLocked();
    // Returns copies, which stay usable after the lock is released and the drives are replaced.
    std::vector<std::string> paths;
    for (const auto& disk : drives_.disks) {
        paths.push_back(disk.interfacePath);
    }
    return paths;
}

std::optional<SimulatedStorage::Target> SimulatedStorage::resolve(std::string_view path,
                                                                  std::uint32_t& win32Error) {
    // Names are matched in lower case. The result has three forms: nullopt for a path of some
    // other kind, a target with an error for a name of ours that cannot be opened, and a target
    // with ERROR_SUCCESS.
    const std::string name = lower(path);
    std::lock_guard lock(mutex_);
    if (name.starts_with("\\\\.\\physicaldrive")) {
        loadLocked();
        std::uint32_t n = 0;
        win32Error = ERROR_FILE_NOT_FOUND;
        // The prefix has 17 characters, so the rest must be the disk number alone.
        if (parseDecimal(std::string_view(name).substr(17), n)) {
            for (const auto& disk : drives_.disks) {
                if (disk.number == n) {
                    win32Error = disk.accessDenied ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
                    return Target{Kind::disk, n};
                }
            }
        }
        // The name belongs to this device family although no such disk exists. A target is still
        // returned so that the open fails with the error set above instead of being treated as
        // someone else's path.
        return Target{Kind::disk, ~0u};
    }
    if (name.starts_with("\\\\.\\scsi") && name.ends_with(":")) {
        loadLocked();
        std::uint32_t n = 0;
        win32Error = ERROR_FILE_NOT_FOUND;
        // Removes the 8-character prefix and the closing colon: "\\.\scsi2:" has 10 characters,
        // leaving 10 - 9 = 1 digit. The length cannot wrap, since prefix and colon together need
        // at least 9.
        if (parseDecimal(std::string_view(name).substr(8, name.size() - 9), n)) {
            for (const auto& port : drives_.ports) {
                if (port.port == n) {
                    win32Error = ERROR_SUCCESS;
                    return Target{Kind::port, n};
                }
            }
            // A port without a RAID controller still exists when one of the disks sits on it.
            for (const auto& disk : drives_.disks) {
                if (disk.address.port == n) {
                    win32Error = ERROR_SUCCESS;
                    return Target{Kind::port, n};
                }
            }
        }
        return Target{Kind::port, ~0u};
    }
    if (name.starts_with("\\\\?\\storage#disk#quorl_sim_drive_")) {
        loadLocked();
        win32Error = ERROR_FILE_NOT_FOUND;
        for (const auto& disk : drives_.disks) {
            // The stored path is lowered as well, since name already is.
            if (lower(disk.interfacePath) == name) {
                win32Error = disk.accessDenied ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
                return Target{Kind::disk, disk.number};
            }
        }
        return Target{Kind::disk, ~0u};
    }
    return std::nullopt;
}

bool SimulatedStorage::control(const Target& target, std::uint32_t code, const void* input,
                               std::uint32_t inputLength, void* output, std::uint32_t outputLength,
                               std::uint32_t& returned, std::uint32_t& win32Error) {
    returned = 0;
    // A null buffer is accepted only together with length 0.
    if ((inputLength != 0 && input == nullptr) || (outputLength != 0 && output == nullptr)) {
        win32Error = ERROR_INVALID_PARAMETER;
        return false;
    }
    // The request works on a copy, so input and output may be the same buffer.
    std::vector<std::uint8_t> in(static_cast<const std::uint8_t*>(input),
                                 static_cast<const std::uint8_t*>(input) + inputLength);
    // Zeroed, so bytes that an answer leaves out, such as a gap before its data, reach the caller
    // as 0.
    std::vector<std::uint8_t> out(outputLength, 0);
    bool ok = false;
    {
        // Held through the whole request: the handlers use pointers into drives_ and update the
        // counters and failure plans.
        std::lock_guard lock(mutex_);
        loadLocked();
        win32Error = ERROR_FILE_NOT_FOUND;  // the device went away with a reconfiguration
        if (target.kind == Kind::disk) {
            for (const auto& disk : drives_.disks) {
                if (disk.number == target.number) {
                    ok = diskControl(disk, code, in.data(), inputLength, out.data(), outputLength, returned,
                                     win32Error);
                    break;
                }
            }
        } else {
            const SimulatedScsiPort* port = nullptr;
            // The port can stay null, because resolve also opens ports that merely have a disk on
            // them. portControl handles that case.
            for (const auto& p : drives_.ports) {
                if (p.port == target.number) {
                    port = &p;
                }
            }
            if (code == IOCTL_SCSI_MINIPORT) {
                ok = portControl(port, target.number, in.data(), inputLength, out.data(), outputLength,
                                 returned, win32Error);
            } else {
                win32Error = ERROR_INVALID_FUNCTION;
            }
        }
    }
    // A handler leaves returned at 0 when it fails, so a failed request does not touch the
    // caller's buffer.
    returned = std::min(returned, outputLength);
    if (returned != 0) {
        std::memcpy(output, out.data(), returned);
    }
    if (ok) {
        win32Error = ERROR_SUCCESS;
    }
    return ok;
}

// Runs under the lock taken by control and writes into its zeroed copy of the output. It answers
// the device number, the SCSI address and property queries; for other codes it fails with
// ERROR_INVALID_FUNCTION.
bool SimulatedStorage::diskControl(const SimulatedDisk& disk, std::uint32_t code, const std::uint8_t* in,
                                   std::uint32_t inLen, std::uint8_t* out, std::uint32_t outLen,
                                   std::uint32_t& returned, std::uint32_t& error) {
    if (code == IOCTL_STORAGE_GET_DEVICE_NUMBER) {
        if (outLen < sizeof(STORAGE_DEVICE_NUMBER)) {
            error = ERROR_INSUFFICIENT_BUFFER;
            return false;
        }
        // Partition number 0 stands for the whole disk.
        const STORAGE_DEVICE_NUMBER n{disk.deviceType, disk.number, 0};
        std::memcpy(out, &n, sizeof n);
        returned = sizeof n;
        return true;
    }
    if (code == IOCTL_SCSI_GET_ADDRESS) {
        if (outLen < sizeof(SCSI_ADDRESS)) {
            error = ERROR_INSUFFICIENT_BUFFER;
            return false;
        }
        const SCSI_ADDRESS a{sizeof(SCSI_ADDRESS), disk.address.port, disk.address.pathId,
                             disk.address.targetId, disk.address.lun};
        std::memcpy(out, &a, sizeof a);
        returned = sizeof a;
        return true;
    }
    if (code != IOCTL_STORAGE_QUERY_PROPERTY) {
        error = ERROR_INVALID_FUNCTION;
        return false;
    }
    // The property id and the query type take the first 8 bytes. A plain device query is shorter
    // than the protocol query head, so only what was sent is copied and the rest stays 0.
    if (inLen < 8) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    STORAGE_PROTOCOL_QUERY_HEAD q{};
    std::memcpy(&q, in, std::min<std::size_t>(inLen, sizeof q));
    if (q.QueryTypeOrSize != PropertyStandardQuery) {
        error = ERROR_NOT_SUPPORTED;
        return false;
    }
    if (q.PropertyIdOrVersion == StorageDeviceProperty) {
        // Descriptor, then the identity texts, each with its terminator.
        std::vector<std::uint8_t> d(kStorageDeviceDescriptorHeader, 0);
        auto addText = [&](const std::string& s) {
            // The current size is the offset of the text from the start of the descriptor. A
            // three-letter vendor takes 4 bytes, so the product starts 4 bytes after it.
            const auto at = static_cast<std::uint32_t>(d.size());
            d.insert(d.end(), s.begin(), s.end());
            d.push_back(0);
            return at;
        };
        STORAGE_DEVICE_DESCRIPTOR h{};
        h.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
        h.DeviceType = 0;  // direct-access block device
        h.RemovableMedia = disk.removable ? 1 : 0;
        h.CommandQueueing = 1;
        // Offset 0 tells the caller that the text is absent. The order of these calls fixes the
        // order of the texts in memory.
        h.VendorIdOffset = disk.vendor.empty() ? 0 : addText(disk.vendor);
        h.ProductIdOffset = disk.product.empty() ? 0 : addText(disk.product);
        h.ProductRevisionOffset = disk.revision.empty() ? 0 : addText(disk.revision);
        h.SerialNumberOffset = disk.serial ? addText(*disk.serial) : 0;
        h.BusType = disk.busType;
        // Set only after the texts were appended, so it covers them.
        h.Size = static_cast<DWORD>(d.size());
        // Makes both offsets point outside the descriptor, while the bytes returned remain those
        // that really exist.
        if (corruption_ == Corruption::offsetBeyond) {
            h.VendorIdOffset = 0xFFFF0000u;
            h.SerialNumberOffset = h.Size + 100;
        } else if (corruption_ == Corruption::lengthBeyond) {
            // The last text loses its terminator and the size claims more than is returned.
            d.back() = 'X';
            h.Size = 0x10000;
        }
        std::memcpy(d.data(), &h, kStorageDeviceDescriptorHeader);
        // Eight bytes hold the version and the size, which lets a caller learn the full size first
        // and ask again. A larger but still short buffer gets a truncated descriptor and success.
        if (outLen < 8) {
            error = ERROR_INSUFFICIENT_BUFFER;
            return false;
        }
        returned = std::min<std::uint32_t>(outLen, static_cast<std::uint32_t>(d.size()));
        std::memcpy(out, d.data(), returned);
        return true;
    }
    if (q.PropertyIdOrVersion != StorageAdapterProtocolSpecificProperty &&
        q.PropertyIdOrVersion != StorageDeviceProtocolSpecificProperty) {
        error = ERROR_NOT_SUPPORTED;
        return false;
    }
    // Counted before the refusals below, so tests also see queries sent to disks that do not
    // support them.
    ++activity_.protocolQueries[disk.number];
    if (!disk.protocolQueries || !disk.nvme) {
        error = ERROR_NOT_SUPPORTED;
        return false;
    }
    auto& p = q.ProtocolSpecific;
    // The data offset counts from the protocol-specific part, so it must be at least that part's
    // size or the data would overwrite it.
    if (inLen < sizeof q || outLen < sizeof q || p.ProtocolType != ProtocolTypeNvme ||
        p.ProtocolDataOffset < sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA)) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    // Stays null for a feature, whose value goes into the fixed return field instead.
    const std::vector<std::uint8_t>* data = nullptr;
    std::uint32_t fixed = 0;
    if (p.DataType == NVMeDataTypeIdentify) {
        data = commandData(*disk.nvme, kOpIdentify, p.ProtocolDataRequestValue);
    } else if (p.DataType == NVMeDataTypeLogPage) {
        data = commandData(*disk.nvme, kOpGetLogPage, p.ProtocolDataRequestValue);
    } else if (p.DataType == NVMeDataTypeFeature) {
        const auto v = featureValue(*disk.nvme, p.ProtocolDataRequestValue);
        if (!v) {
            error = ERROR_INVALID_PARAMETER;
            return false;
        }
        fixed = *v;
    } else {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (p.DataType != NVMeDataTypeFeature && data == nullptr) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    const std::uint32_t length = data ? static_cast<std::uint32_t>(data->size()) : 0;
    // The protocol-specific part starts 8 bytes into the buffer, so offset 40 puts the data at
    // byte 48. The 64-bit sum keeps a huge offset from wrapping past the check below.
    const std::uint64_t start = 8ull + p.ProtocolDataOffset;
    // A page is returned whole or not at all: the 512-byte health log at offset 40 needs a data
    // length of at least 512 and an output of at least 560 bytes.
    if (length > p.ProtocolDataLength || start + length > outLen) {
        error = ERROR_INSUFFICIENT_BUFFER;
        return false;
    }
    // Starts from the request, so the protocol, data type and offset are echoed. The version and
    // size of the answer take the places of the property id and query type.
    STORAGE_PROTOCOL_QUERY_HEAD answer = q;
    answer.PropertyIdOrVersion = sizeof(STORAGE_PROTOCOL_QUERY_HEAD);
    answer.QueryTypeOrSize = sizeof(STORAGE_PROTOCOL_QUERY_HEAD);
    answer.ProtocolSpecific.ProtocolDataLength = length;
    answer.ProtocolSpecific.FixedProtocolReturnData = fixed;
    // Only the reported offset or length is falsified; the copy below still uses the checked
    // values.
    if (corruption_ == Corruption::offsetBeyond) {
        answer.ProtocolSpecific.ProtocolDataOffset = 0x7FFFFFF0u;
    } else if (corruption_ == Corruption::lengthBeyond) {
        answer.ProtocolSpecific.ProtocolDataLength = 0x10000000u;
    }
    std::memcpy(out, &answer, sizeof answer);
    if (length != 0) {
        std::memcpy(out + start, data->data(), length);
    }
    returned = static_cast<std::uint32_t>(start + length);
    return true;
}

// Serves two families of requests, told apart by the signature in the header: RAID queries and
// NVMe pass-throughs. A null port, or one without the RAID controller flag, reaches the final
// ERROR_INVALID_FUNCTION once its header is long enough.
bool SimulatedStorage::portControl(const SimulatedScsiPort* port, std::uint32_t number,
                                   const std::uint8_t* in, std::uint32_t inLen, std::uint8_t* out,
                                   std::uint32_t outLen, std::uint32_t& returned, std::uint32_t& error) {
    SRB_IO_CONTROL h{};
    if (inLen < sizeof h) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    std::memcpy(&h, in, sizeof h);
    const bool raid = port != nullptr && port->csmi;
    // The eight bytes compared include the terminator after the seven letters, so a longer
    // signature with the same start does not match.
    if (raid && std::memcmp(h.Signature, "CSMIARY", 8) == 0) {
        // Counts the request before its size and code are checked, so rejected ones are included.
        ++activity_.csmiRequests[number];
        if (h.ControlCode == CC_CSMI_SAS_GET_RAID_INFO) {
            if (inLen < sizeof(CSMI_SAS_RAID_INFO_BUFFER) || outLen < sizeof(CSMI_SAS_RAID_INFO_BUFFER)) {
                error = ERROR_INSUFFICIENT_BUFFER;
                return false;
            }
            CSMI_SAS_RAID_INFO_BUFFER b{};
            b.IoctlHeader = h;
            b.IoctlHeader.ReturnCode = CSMI_SAS_STATUS_SUCCESS;
            b.Information.uNumRaidSets = static_cast<DWORD>(port->raidSets.size());
            b.Information.uMaxDrivesPerSet = kCsmiMaxDrivesPerSet;
            std::memcpy(out, &b, sizeof b);
            returned = sizeof b;
            return true;
        }
        if (h.ControlCode == CC_CSMI_SAS_GET_RAID_CONFIG) {
            // The input needs only the header and the set index, while the output must hold the
            // full structure.
            if (inLen < sizeof(SRB_IO_CONTROL) + 4 || outLen < sizeof(CSMI_SAS_RAID_CONFIG_BUFFER)) {
                error = ERROR_INSUFFICIENT_BUFFER;
                return false;
            }
            DWORD index = 0;
            std::memcpy(&index, in + sizeof h, sizeof index);
            if (index >= port->raidSets.size()) {
                error = ERROR_INVALID_PARAMETER;
                return false;
            }
            auto b = std::make_unique<CSMI_SAS_RAID_CONFIG_BUFFER>();
            std::memset(b.get(), 0, sizeof *b);
            b->IoctlHeader = h;
            b->IoctlHeader.ReturnCode = CSMI_SAS_STATUS_SUCCESS;
            auto& c = b->Configuration;
            c.uRaidSetIndex = index;
            c.bRaidType = 0;
            const auto& members = port->raidSets[index];
            // The falsified count of 200 exceeds the 31 drives a set can have; the records that
            // follow are still the real ones.
            c.bDriveCount = static_cast<BYTE>(corruption_ == Corruption::lengthBeyond ? 200 : members.size());
            for (std::size_t i = 0; i < members.size(); ++i) {
                auto& d = c.Drives[i];
                const auto& m = members[i];
                // Identity fields are fixed-width; a text that fills its field has no terminator.
                std::memcpy(d.bModel, m.model.data(), std::min(m.model.size(), sizeof d.bModel));
                std::memcpy(d.bFirmware, m.firmware.data(), std::min(m.firmware.size(), sizeof d.bFirmware));
                std::memcpy(d.bSerialNumber, m.serial.data(),
                            std::min(m.serial.size(), sizeof d.bSerialNumber));
                // The address is stored in reverse, from lun up to port: port 1, path 0, target 3,
                // lun 0 gives the bytes 0, 3, 0, 1. These values are what a pass-through needs to
                // name the drive.
                d.bSASAddress[0] = m.address.lun;
                d.bSASAddress[1] = m.address.targetId;
                d.bSASAddress[2] = m.address.pathId;
                d.bSASAddress[3] = m.address.port;
                d.bSASLun[0] = m.address.lun;
                d.bDriveUsage = 1;  // member of a RAID set
            }
            std::memcpy(out, b.get(), sizeof *b);
            returned = sizeof *b;
            return true;
        }
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (raid && std::memcmp(h.Signature, "QuorlNvm", 8) == 0 &&
        h.ControlCode == kNvmePassThroughControlCode) {
        ++activity_.passThroughs[number];
        // Requests let through are used up first, then the failures. The failure comes before the
        // size checks and before the request is recorded, so lastPassThrough keeps the previous
        // one.
        if (auto f = failures_.find(number); f != failures_.end()) {
            if (f->second.passing > 0) {
                --f->second.passing;
            } else if (f->second.failing > 0) {
                --f->second.failing;
                error = f->second.error;
                return false;
            }
        }
        NVME_PASS_THROUGH_REQUEST r{};
        if (inLen < sizeof r || outLen < sizeof r) {
            error = ERROR_INSUFFICIENT_BUFFER;
            return false;
        }
        std::memcpy(&r, in, sizeof r);
        // Recorded as received, because r is turned into the answer below.
        activity_.lastPassThrough = r;
        const SimulatedRaidMember* member = nullptr;
        for (const auto& set : port->raidSets) {
            for (const auto& m : set) {
                // The port is not compared, as the open handle has already chosen it. If two
                // members share an address, the later one is used.
                if (m.address.pathId == r.PathId && m.address.targetId == r.TargetId &&
                    m.address.lun == r.Lun) {
                    member = &m;
                }
            }
        }
        const std::uint8_t opcode = r.Command[0];
        // Byte 40 is the low byte of command dword 10, which carries the Identify selector, the
        // log page or the feature number, depending on the opcode.
        const std::uint32_t value = r.Command[40];
        std::uint16_t status = 0;  // completion status field: SC in 8:1, SCT in 11:9
        std::uint32_t dword0 = 0;
        std::uint32_t length = 0;
        // Cannot wrap, because outputs smaller than r were rejected above.
        const std::uint32_t room = outLen - static_cast<std::uint32_t>(sizeof r);
        r.DataOffset = 0;
        if (member == nullptr) {
            // An unknown drive is reported in the completion entry while the control call itself
            // succeeds, so callers must check both. The code 0x0B becomes 0x16 in the status
            // field.
            status = kScInvalidNamespace << 1;
        } else if (opcode == kOpGetFeatures) {
            const auto v = featureValue(member->nvme, value);
            if (v) {
                dword0 = *v;
            } else {
                status = kScInvalidField << 1;
            }
        } else if (const auto* data = commandData(member->nvme, opcode, value); data != nullptr) {
            std::uint32_t wanted = r.DataLength;
            if (opcode == kOpGetLogPage) {
                // Bytes 42 and 43 hold the number of dwords minus one: 127 asks for 128 dwords,
                // which is 512 bytes.
                const std::uint32_t numd = (static_cast<std::uint32_t>(r.Command[42]) |
                                            (static_cast<std::uint32_t>(r.Command[43]) << 8)) +
                                           1;
                wanted = std::min(wanted, numd * 4);
            }
            // Unlike the disk query, a short request or buffer cuts the page instead of failing. A
            // request for 4096 bytes of a 512-byte log returns 512.
            length = std::min({wanted, room, static_cast<std::uint32_t>(data->size())});
            r.DataOffset = sizeof r;
            std::memcpy(out + sizeof r, data->data(), length);
        } else {
            status = kScInvalidField << 1;
        }
        r.DataLength = length;
        if (corruption_ == Corruption::offsetBeyond) {
            r.DataOffset = 0xFFFFFF00u;
        } else if (corruption_ == Corruption::lengthBeyond && length > 16) {
            // Only the last 16 returned bytes lie after the offset it names.
            r.DataOffset = static_cast<DWORD>(sizeof r) + length - 16;
            r.DataLength = 0x7FFFFFFFu;
        }
        std::memset(r.Completion, 0, sizeof r.Completion);
        // The completion entry has the command's result, here the feature value, in its first
        // dword and the status in its last two bytes.
        std::memcpy(r.Completion, &dword0, sizeof dword0);
        std::memcpy(r.Completion + 14, &status, sizeof status);
        r.Header.ReturnCode = 0;
        std::memcpy(out, &r, sizeof r);
        // Based on the bytes really copied, even when the offset or length in the answer has been
        // falsified.
        returned = static_cast<std::uint32_t>(sizeof r) + length;
        return true;
    }
    error = ERROR_INVALID_FUNCTION;
    return false;
}

void installSimulatedStorage() {
    platform::deviceio::registerLocalDevices("simulated-storage", [](std::string_view path, std::uint32_t) {
        platform::deviceio::LocalOpenResult result;
        std::uint32_t error = 0;
        const auto target = SimulatedStorage::instance().resolve(path, error);
        // An unclaimed result leaves the path to whoever else may serve it.
        if (!target) {
            return result;
        }
        result.claimed = true;
        // Claimed but without a device, so the open fails with the error from resolve, such as
        // access denied for a disk marked that way.
        if (error != ERROR_SUCCESS) {
            result.win32Error = error;
            return result;
        }
        result.device = std::make_shared<StorageHandle>(*target);
        return result;
    });
}

}  // namespace vorn::platform::devices
