/*
 * Prints one property of the machine's memory modules as a padded text column, and answers
 * pass-through commands sent to simulated persistent-memory DIMMs. Both read their data from lists
 * in the machine profile. Opening a DIMM path parses its slot, copies that slot's profile entry
 * into a handle, and the handle then builds a binary answer for each command. Injected faults and
 * the command counter are shared by the handles under one mutex, so a fault set after a device was
 * opened still affects it.
 */
#include "platform/devices/SimulatedMemory.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/machine/MachineProfile.h"
#include "platform/win/LocalDevices.h"
#include "platform/win/WinTypes.h"

namespace vorn::platform::devices {
namespace {
namespace memory {  // (a unity build shares this file's anonymous namespace)

using nlohmann::json;
using namespace vorn::win;

// A missing entry or one that is not an array reads as an empty list. The empty list is static
// because a reference to it is returned.
const json& profileList(const char* name) {
    static const json empty = json::array();
    const json& raw = MachineProfile::current().raw();
    const auto found = raw.find(name);
    return found != raw.end() && found->is_array() ? *found : empty;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
    // char can hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The column of one property: its header and the text of each DIMM.
std::optional<std::pair<std::string, std::vector<std::string>>> column(std::string_view property) {
    struct Property {
        const char* name;
        const char* header;
        const char* key;
        bool number;
    };
    // The first field must be lower case, since it is compared with the lowered request.
    static constexpr Property kProperties[] = {
        {"devicelocator", "DeviceLocator", "locator", false},
        {"capacity", "Capacity", "capacity", true},
        {"speed", "Speed", "speed", true},
        {"manufacturer", "Manufacturer", "manufacturer", false},
        {"partnumber", "PartNumber", "part_number", false},
    };
    const std::string wanted = lower(property);
    for (const auto& p : kProperties) {
        if (wanted != p.name) continue;
        std::vector<std::string> values;
        for (const json& chip : profileList("memory_chips")) {
            const auto value = chip.find(p.key);
            if (value == chip.end() || value->is_null()) {
                // An absent or null value becomes an empty text, so the DIMM keeps its row and the
                // rows of different properties still line up.
                values.emplace_back();
            } else if (p.number) {
                values.push_back(std::to_string(parseProfileNumber(*value, p.key)));
            } else {
                values.push_back(value->get<std::string>());
            }
        }
        return std::make_pair(std::string(p.header), std::move(values));
    }
    return std::nullopt;
}

constexpr std::array<std::uint8_t, 16> kNvdimmProtocol = {0x30, 0xAC, 0x09, 0x43, 0x11, 0x0D, 0xE4, 0x11,
                                                          0x91, 0x91, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

struct Nvdimm {
    std::uint32_t slotId = 0;
    double controllerC = 0;
    double mediaC = 0;
    std::uint8_t healthFlags = 0;
    std::array<std::uint16_t, 3> powerMw{};
};

std::mutex faultsMutex;  // guards faults and commandCount
std::map<std::uint32_t, NvdimmFault> faults;
std::uint64_t commandCount = 0;

// Encodes sixteenths of a degree as sign and magnitude, not two's complement: 25 becomes 400
// (0x0190) and -5 becomes 80 with the top bit set (0x8050). The magnitude has 14 bits, so it wraps
// from 1024 degrees.
std::uint16_t temperatureWord(double celsius) {
    const auto sixteenths = static_cast<std::uint16_t>(std::lround(std::fabs(celsius) / 0.0625) & 0x3FFF);
    return celsius < 0 ? static_cast<std::uint16_t>(0x8000 | sixteenths) : sixteenths;
}

void put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}
// Copies bytes because the position in a caller's buffer need not be aligned for a 32-bit access.
void put32(std::uint8_t* at, std::uint32_t value) {
    std::memcpy(at, &value, 4);
}
std::uint32_t get32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    std::memcpy(&value, at, 4);
    return value;
}

// Searches the profile anew on each call and takes the first entry with the slot. An entry without
// "slot_id" throws; absent readings become 0.
std::optional<Nvdimm> findNvdimm(std::uint32_t slotId) {
    for (const json& entry : profileList("nvdimms")) {
        if (parseProfileNumber(entry.at("slot_id"), "slot_id") != slotId) continue;
        Nvdimm d;
        d.slotId = slotId;
        d.controllerC = entry.value("controller_temp_c", 0.0);
        d.mediaC = entry.value("media_temp_c", 0.0);
        d.healthFlags = static_cast<std::uint8_t>(entry.value("health_flags", 0));
        const json power = entry.value("power_mw", json::array());
        // Surplus power values are ignored and absent ones stay 0.
        for (std::size_t i = 0; i < d.powerMw.size() && i < power.size(); ++i)
            d.powerMw[i] = static_cast<std::uint16_t>(power[i].get<unsigned>());
        return d;
    }
    return std::nullopt;
}

// Works on the copy taken at open, so later profile changes do not reach an open handle; only the
// fault is looked up per command.
class NvdimmHandle final : public deviceio::LocalDevice {
  public:
    explicit NvdimmHandle(Nvdimm dimm) : dimm_(dimm) {}

    bool control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                 std::uint32_t outputLength, std::uint32_t& returned, std::uint32_t& win32Error) override {
        returned = 0;
        if (code != kScmPassThroughIoctl) {
            win32Error = ERROR_INVALID_FUNCTION;
            return false;
        }
        const auto* in = static_cast<const std::uint8_t*>(input);
        // The record: version, its size, the NVDIMM protocol, data size, opcode, parameters.
        if (in == nullptr || inputLength < 36 || get32(in) != 32 || get32(in + 4) != inputLength ||
            std::memcmp(in + 8, kNvdimmProtocol.data(), kNvdimmProtocol.size()) != 0) {
            win32Error = ERROR_INVALID_PARAMETER;
            return false;
        }
        const std::uint32_t parameters = get32(in + 32);
        // The first test also keeps parameters + 8 from wrapping. The data size has a floor of 12:
        // one parameter byte gives max(9, 12) = 12.
        if (parameters > inputLength - 36 || get32(in + 24) != std::max(parameters + 8, 12u)) {
            win32Error = ERROR_INVALID_PARAMETER;
            return false;
        }
        if (output == nullptr || outputLength < 36) {
            win32Error = ERROR_INSUFFICIENT_BUFFER;
            return false;
        }
        NvdimmFault fault;
        {
            // The fault is copied so that the answer is built without the lock. Only requests that
            // passed the checks above are counted, including those the fault then refuses.
            std::lock_guard lock(faultsMutex);
            ++commandCount;
            if (const auto f = faults.find(dimm_.slotId); f != faults.end()) fault = f->second;
        }
        std::array<std::uint8_t, 128> answer{};
        std::uint32_t length = 0;
        std::uint16_t status = 0;
        const std::uint32_t opcode = get32(in + 28);
        if (opcode == 0x0008 && parameters == 0) {  // SMART and health log
            answer[11] = dimm_.healthFlags;
            put16(&answer[12], temperatureWord(dimm_.mediaC));
            put16(&answer[14], temperatureWord(dimm_.controllerC));
            length = 32;
        } else if (opcode == 0x0308 && parameters == 1 && in[36] == 4) {  // power data
            for (std::size_t i = 0; i < dimm_.powerMw.size(); ++i) put16(&answer[2 * i], dimm_.powerMw[i]);
            length = 128;
        } else {
            // The control call still succeeds; the refusal travels in the status field of the
            // answer.
            status = 1;  // unsupported command
        }
        if (fault.generalStatus != 0) {
            status = fault.generalStatus;
            length = 0;
        }
        // Can only shorten the answer, as the smaller of the two lengths wins.
        if (fault.answerBytes) length = std::min(length, *fault.answerBytes);

        auto* out = static_cast<std::uint8_t*>(output);
        // The request has been read completely by now, so input and output may be the same buffer.
        std::memset(out, 0, outputLength);
        put32(out, 32);
        put32(out + 4, outputLength);
        std::memcpy(out + 8, kNvdimmProtocol.data(), kNvdimmProtocol.size());
        // Counts from the status field at offset 28: a 164-byte buffer gives 136, which is 4 for
        // the status, 4 for the length and 128 of data.
        put32(out + 24, outputLength - 28);
        put16(out + 28, status);
        // Cannot underflow, because outputs below 36 bytes were rejected above.
        length = std::min(length, outputLength - 36);
        put32(out + 32, length);
        std::memcpy(out + 36, answer.data(), length);
        returned = 36 + length;
        win32Error = ERROR_SUCCESS;
        return true;
    }

  private:
    const Nvdimm dimm_;
};

// The slot id of "\\.\PhysicalNvdimm<hex>", when the path is one.
std::optional<std::uint32_t> nvdimmSlot(std::string_view path) {
    constexpr std::string_view kPrefix = "\\\\.\\physicalnvdimm";
    // One to eight hex digits must follow the prefix, so the slot fits 32 bits: "1a" gives 1 * 16
    // + 10 = 26.
    if (path.size() <= kPrefix.size() || path.size() > kPrefix.size() + 8) return std::nullopt;
    if (lower(path.substr(0, kPrefix.size())) != kPrefix) return std::nullopt;
    std::uint32_t slot = 0;
    for (const char c : path.substr(kPrefix.size())) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        slot = slot * 16 +
               static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                              ? c - '0'
                                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    return slot;
}

}  // namespace memory
using namespace memory;

// The memory-chip query is what links this file, so the devices come with it.
const bool nvdimmsInstalled = (installSimulatedNvdimms(), true);

}  // namespace

std::optional<std::vector<std::string>> queryMemoryChips(std::string_view property) {
    (void)nvdimmsInstalled;
    auto found = column(property);
    if (!found) return std::nullopt;
    const auto& [header, values] = *found;
    // The widest text sets the column: with the header "Capacity" (8) and a value of 11 digits,
    // lines are padded to 13 characters before the line end.
    std::size_t width = header.size();
    for (const auto& v : values) width = std::max(width, v.size());
    const auto line = [width](const std::string& text) {
        return text + std::string(width + 2 - text.size(), ' ') + "\r\r\n";
    };
    std::vector<std::string> lines{line(header)};
    for (const auto& v : values) lines.push_back(line(v));
    lines.emplace_back("\r\r\n");
    lines.emplace_back("\r\r\n");
    return lines;
}

void setNvdimmFault(std::uint32_t slotId, const NvdimmFault& fault) {
    std::lock_guard lock(faultsMutex);
    faults[slotId] = fault;
}

// Also restarts the command counter.
void clearNvdimmFaults() {
    std::lock_guard lock(faultsMutex);
    faults.clear();
    commandCount = 0;
}

std::uint64_t nvdimmCommandCount() {
    std::lock_guard lock(faultsMutex);
    return commandCount;
}

void installSimulatedNvdimms() {
    deviceio::registerLocalDevices("simulated-nvdimms", [](std::string_view path, std::uint32_t) {
        deviceio::LocalOpenResult result;
        const auto slot = nvdimmSlot(path);
        // An unclaimed result means the path is not an NVDIMM name; a well-formed name with an
        // unlisted slot is claimed and fails as file not found.
        if (!slot) return result;
        result.claimed = true;
        if (const auto dimm = findNvdimm(*slot)) {
            result.device = std::make_shared<NvdimmHandle>(*dimm);
        } else {
            result.win32Error = ERROR_FILE_NOT_FOUND;
        }
        return result;
    });
}

}  // namespace vorn::platform::devices
