/*
 * Identifies the running platform by CPUID signature, host device id and TDP, and maps it to a
 * built-in table of power limits per load level. lookUp matches the row; savePowerLevels gathers
 * the three key values, looks the row up and writes the result as JSON to catalogueFile(). The
 * register and PCI reads there need the hardware library started first, while the signature is
 * taken before that start. A platform without a row still gets a file, offering level 100 alone.
 */
#include "workers/plr_stress/PowerLevels.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/machine/UserMode.h"
#include "sdk/cpuutil/CpuUtility.h"
#include "sdk/plexa/Plexa.h"
#include "workers/plr_stress/PowerLimits.h"

namespace vorn::workers::plr {

namespace {

// Row order matters, because lookUp takes the first row with the same signature, host id and TDP.
// Rows 5 and 6 share 0xB06A, 0xA707 and 45 W, so row 5's 25.42395 W for level 50 hides row 6's
// 24.25373 W; rows 7 and 9 share a key at 28 W. The graphics id is not part of the key.
constexpr PlatformPowerLevels kCatalogue[] = {
    {0xB067, 0xA700, 0xA780, 8, 16, 1, 125, {111.46272f, 114.17018f, 117.87763f, 120.58509f, 122.29254f}},
    {0xB067, 0xA700, 0xA780, 8, 16, 1, 35, {0.0f, 0.0f, 27.226f, 30.817f, 32.408f}},
    {0xB067, 0xA700, 0xA780, 8, 16, 1, 65, {36.606926f, 42.68554f, 47.764156f, 53.84277f, 59.921387f}},
    {0xB06A, 0xA716, 0xA7A8, 4, 4, 1, 45, {24.25373f, 28.602983f, 33.95224f, 37.30149f, 41.650745f}},
    {0xB06A, 0xA707, 0xA7A0, 4, 8, 1, 45, {25.42395f, 29.73916f, 33.05437f, 37.36958f, 41.68479f}},
    {0xB06A, 0xA707, 0xA7A0, 4, 8, 1, 45, {24.25373f, 28.602983f, 33.95224f, 37.30149f, 41.650745f}},
    {0xB06A, 0xA707, 0xA7A0, 4, 8, 1, 28, {15.822426f, 18.457941f, 20.093456f, 23.72897f, 25.364485f}},
    {0xB06A, 0xA706, 0xA7A0, 6, 8, 1, 28, {16.455465f, 18.164371f, 21.87328f, 23.582186f, 26.291094f}},
    {0xB06A, 0xA707, 0xA720, 4, 8, 1, 28, {15.822426f, 18.457941f, 20.093456f, 23.72897f, 25.364485f}},
    {0xB067, 0xA702, 0xA788, 8, 16, 1, 55, {30.609861f, 34.41382f, 39.217773f, 44.02173f, 49.825684f}},
    {0xB06F, 0x4637, 0x4688, 8, 8, 1, 55, {30.968805f, 35.975044f, 40.981285f, 45.987522f, 50.993763f}},
    {0xB06F, 0x4647, 0x468B, 6, 4, 1, 55, {32.912712f, 36.53017f, 41.14763f, 45.765087f, 51.38254f}},
    {0xB06F, 0x4640, 0x4680, 6, 8, 1, 65, {35.35936f, 41.687485f, 47.015614f, 53.343742f, 59.67187f}},
    {0xB067, 0xA719, 0xA78B, 6, 4, 1, 55, {30.420126f, 35.7361f, 40.052074f, 45.36805f, 50.684025f}},
    {0xB06F, 0x463B, 0x4688, 6, 8, 1, 55, {31.40975f, 36.3278f, 40.24585f, 46.1639f, 50.08195f}},
    {0xB067, 0xA729, 0xA788, 8, 12, 1, 55, {29.813795f, 34.051037f, 39.288277f, 44.525517f, 49.76276f}},
};
static_assert(std::size(kCatalogue) == 16);

struct ProductName {
    const char* name;
    std::vector<std::uint32_t> signatures;  // full signatures, stepping included
    std::vector<std::uint32_t> hostIds;
};

// The host id lists do not overlap, so the order of the entries has no effect: signature 0xB0671
// stands under both S and HX, and host id 0xA700 picks S where 0xA702 picks HX. A host id added to
// two entries that share a signature would make the order count.
const std::vector<ProductName>& productNames() {
    static const std::vector<ProductName> names = {
        {"Pellor S Quorl Processor",
         {0xB0670, 0xB0671, 0xB0675},
         {0xA700, 0xA701, 0xA703, 0xA704, 0xA705, 0xA710, 0xA711, 0xA712, 0xA713, 0xA72B}},
        {"Pellor HX Quorl Processor",
         {0xB0670, 0xB0671, 0xB06F2, 0xB06F5},
         {0xA702, 0xA717, 0xA718, 0xA719, 0xA71A, 0xA720, 0xA728, 0xA729, 0xA72A, 0x4623, 0x462B, 0x4633,
          0x4637, 0x463B, 0x4647, 0x4653, 0x4663, 0x466B}},
        {"Pellor P Quorl Processor",
         {0xB06A2, 0xB06A3},
         {0x51CA, 0xA706, 0xA707, 0xA708, 0xA715, 0xA716, 0xA71B, 0xA71C}},
        {"Pellor PX Quorl Processor", {0xB06A2}, {0xA709, 0xA70A, 0xA70B}},
    };
    return names;
}

bool contains(const std::vector<std::uint32_t>& values, std::uint32_t v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

// Reads the 16-bit device id of a PCI function; the status.
std::uint32_t readDeviceId(std::uint32_t bdf, std::uint32_t& id) {
    alignas(4) std::uint8_t storage[8] = {};
    auto* buffer = reinterpret_cast<SizedBuffer*>(storage);
    buffer->size = 4;
    const std::uint32_t status = PCIRead(bdf, 2, buffer);
    const std::uint8_t* data = SizedBufferData(buffer);
    // The id arrives low byte first: 0x80, 0xA7 gives 0xA780. A failed read sets it to 0, which is
    // why readGraphicsDeviceId can ignore the status.
    id = status == 1 ? static_cast<std::uint32_t>(data[0] | (data[1] << 8)) : 0;
    return status;
}

}  // namespace

std::span<const PlatformPowerLevels> catalogue() {
    return kCatalogue;
}

const PlatformPowerLevels* lookUp(std::uint32_t signature, std::uint32_t hostId, std::uint32_t tdp) {
    for (const auto& row : kCatalogue) {
        if (row.signature == signature && row.hostId == hostId && row.tdp == tdp) {
            // The pointer goes into the static table, so it stays valid as long as the process
            // runs.
            return &row;
        }
    }
    return nullptr;
}

std::uint32_t getCpuSignature() {
    const auto leaf1 = platform::userCpuid(0, 1, 0);
    // The shift drops the stepping, as the table rows hold none: EAX 0xB0671 becomes 0xB067.
    return (leaf1.eax >> 4) & ~0xF00u;
}

std::uint32_t readHostDeviceId() {
    std::uint32_t id = 0;
    if (const auto status = readDeviceId(0x0000, id); status != 1) {
        // The lookup goes on with no host id, so no row can match by accident.
        std::cout << "\n PCIRead failed : " << status << std::endl;
        return 0;
    }
    return id;
}

std::uint32_t readGraphicsDeviceId() {
    std::uint32_t id = 0;
    readDeviceId(0x0200, id);
    return id;
}

std::optional<std::string> getCpuName(std::uint32_t signature, std::uint32_t hostId) {
    std::uint32_t stepping = 0;
    // The stepping is read before the signature is checked, so a failed read prints its message
    // even on a processor that has no name here.
    if (const auto status = GetCPUSteppingID(&stepping); status != 1) {
        std::cout << "Unable to get the CPUID stepping " << status << std::endl;
        return std::nullopt;
    }
    if (signature != 0xB067 && signature != 0xB06A && signature != 0xB06F) {
        return std::nullopt;
    }
    // Puts the stepping back below the signature: 0xB067 with stepping 1 gives 0xB0671, the form
    // productNames lists.
    const std::uint32_t full = signature * 16 + stepping;
    for (const auto& n : productNames()) {
        if (contains(n.signatures, full) && contains(n.hostIds, hostId)) {
            return n.name;
        }
    }
    return std::nullopt;
}

int savePowerLevels() {
    const std::uint32_t signature = getCpuSignature();
    if (!initHardwareAccess()) {
        std::cout << "driver init failed" << std::endl;
        return 1;
    }
    // Every return after the library has started goes through this, so the library is released on
    // failures too. A failed release turns a code of 0 into 1.
    auto finish = [](int code) { return terminateHardwareAccess() ? code : 1; };
    const std::uint32_t hostId = readHostDeviceId();
    const std::uint32_t graphicsId = readGraphicsDeviceId();
    PowerState state;
    // readTdp divides by the factor that readPowerLimit stores, so the order is fixed. A failed
    // read of 0x610 alone does not end the form, since readPowerLimit still returns true for it.
    if (!readPowerLimit(state) || !readTdp(state)) {
        return finish(1);
    }
    const PlatformPowerLevels* row = lookUp(signature, hostId, state.tdpWatts);

    nlohmann::json doc = nlohmann::json::object();
    doc["cpuid"] = signature;
    doc["hostid"] = hostId;
    doc["tdp"] = static_cast<std::int64_t>(state.tdpWatts);
    // Name and row are found independently: signature 0xB0671 with host id 0xA700 at 95 W has a
    // name but no row.
    if (auto name = getCpuName(signature, hostId)) {
        doc["cpuname"] = *name;
    }
    nlohmann::json levels = nlohmann::json::array();
    if (row != nullptr) {
        doc["bigcores"] = row->bigCores;
        doc["smallcores"] = row->smallCores;
        doc["graphicsid"] = row->graphicsId;
        doc["turboenabled"] = row->turbo;
        for (int i = 0; i < 5; ++i) {
            // Index i stands for level 50 + 10 * i. The 35 W row of 0xA700 starts with two zeros,
            // so its list is 70, 80, 90 and then 100.
            if (row->pl1[static_cast<std::size_t>(i)] != 0.0f) {
                levels.push_back(50 + 10 * i);
            }
        }
    } else {
        doc["bigcores"] = 0;
        doc["smallcores"] = 0;
        doc["graphicsid"] = graphicsId;
    }
    // Level 100 leaves the power limit as it is (see changeOnce), so it needs no table value and
    // is offered on unknown platforms too.
    levels.push_back(100);
    doc["power_levels"] = levels;

    // nlohmann::json keeps object keys sorted, so the file lists them alphabetically, whatever the
    // order of the assignments above.
    const std::string text = doc.dump(4, ' ', false) + "\n";
    const int fd =
        ::open(catalogueFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::cout << "Unable to open wl.powerlevels" << std::endl;
        return finish(1);
    }
    // A short write counts as a failure. The descriptor is closed before either result is tested,
    // so no path leaves it open.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        std::cout << "Unable to open wl.powerlevels" << std::endl;
        return finish(1);
    }
    return finish(0);
}

}  // namespace vorn::workers::plr
