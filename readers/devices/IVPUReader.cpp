/*
 * Answers feature requests for the VPU built into the processor, mostly from registers reached
 * through its 64-bit BAR. Init registers the getters first and detects the device last, so they
 * exist even when it reports failure. Each register getter goes through readRegister, which works
 * out the base from the location discovery holds and reads one dword. Several features are derived
 * by parsing the text of another getter, so tileCount and vpuFrequency must leave a number in
 * their output even when they fail.
 */
#include "readers/devices/IVPUReader.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "hardware/PlexaAccess.h"

namespace vorn::api {
namespace {

constexpr std::uint32_t kIvpuBarLow = 0x20;
constexpr std::uint32_t kIvpuBarHigh = 0x24;
constexpr std::uint32_t kLastFrequency = 0x18;
constexpr std::uint32_t kVpuFrequency = 0x1C;
constexpr std::uint32_t kMinFrequency = 0x24;
constexpr std::uint32_t kMaxFrequency = 0x28;
constexpr std::uint32_t kTileConfig = 0x2C;
constexpr double kFrequencyStepMHz = 50.0;

VpuDiscovery::Traits integratedTraits() {
    return {IVPUReader::kDeviceId, false, true, packPciLocation(0, 11, 0),
            "Failed to get device location for iVPU device. Details - "};
}

}  // namespace

IVPUReader::IVPUReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology)
    : DeviceReader(std::move(name), std::move(settings), access, topology),
      discovery_(access, integratedTraits()) {}

std::int32_t IVPUReader::Init() {
    auto constant = [this](const char* feature, const char* text) {
        // Captures the pointer by value; it refers to a literal, which outlives the getter.
        registerFeature(feature, [text](nlohmann::json, std::string& out) {
            out = text;
            return kSuccess;
        });
    };
    constant("VPU_DEVICE_ID", "0x7D1D");
    constant("DMA_COUNT", "2");
    registerFeature("TILE_COUNT", [this](nlohmann::json, std::string& out) { return tileCount(out); });
    // The counts derive from the tile count's text, whatever its status.
    auto fromTiles = [this](const char* feature, int factor) {
        // The factor is copied into the getter, since the helper's own parameter is gone by the
        // time a request arrives.
        registerFeature(feature, [this, factor](nlohmann::json, std::string& out) {
            std::string tiles;
            tileCount(tiles);
            // Parsing cannot fail because tileCount writes "0" when the read fails. Two tiles give
            // 2 for DPU_COUNT and 4 for each of the other two counts.
            out = std::to_string(std::stoi(tiles) * factor);
            return kSuccess;
        });
    };
    fromTiles("DPU_COUNT", 1);
    fromTiles("VELTA_COUNT", 2);
    fromTiles("QMR_SIZE_PER_TILE", 2);
    registerFeature("VPU_FREQ", [this](nlohmann::json, std::string& out) { return vpuFrequency(out); });
    auto fromFrequency = [this](const char* feature, double divisor) {
        registerFeature(feature, [this, divisor](nlohmann::json, std::string& out) {
            std::string frequency;
            vpuFrequency(frequency);
            // A failed read arrives as zero and stays zero, with a success status. A VPU frequency
            // of 1400 MHz gives about 933.33 for DPU_CLK and 700 for VPU_CLK.
            out = printFixed6(std::stod(frequency) / divisor);
            return kSuccess;
        });
    };
    fromFrequency("DPU_CLK", 1.5);
    fromFrequency("VPU_CLK", 2.0);
    // The answer lies in the text detect writes; its result is dropped and the status is success
    // either way.
    registerFeature("VPU_PRESENT", [this](nlohmann::json, std::string& out) {
        discovery_.detect(out);
        return kSuccess;
    });
    registerFeature("IVPU_DEVICES", [this](nlohmann::json, std::string& out) {
        out = std::to_string(discovery_.count());
        return kSuccess;
    });
    registerFeature("MIN_FREQ",
                    [this](nlohmann::json, std::string& out) { return frequencyLimit(kMinFrequency, out); });
    registerFeature("MAX_FREQ",
                    [this](nlohmann::json, std::string& out) { return frequencyLimit(kMaxFrequency, out); });
    registerFeature("TURBO_CAP", [this](nlohmann::json, std::string& out) {
        std::string low, high;
        frequencyLimit(kMinFrequency, low);
        frequencyLimit(kMaxFrequency, high);
        // Compares the limits as decimal texts: 28 and 28 leave no range between them and give
        // "Disabled", 8 and 28 give "Enabled".
        out = low != high ? "Enabled" : "Disabled";
        return kSuccess;
    });
    registerFeature("LAST_FREQ", [this](nlohmann::json, std::string& out) { return lastFrequency(out); });

    std::string ignored;
    return discovery_.detect(ignored) ? kSuccess : kFailure;
}

std::int32_t IVPUReader::GetValue(nlohmann::json request, std::string& output) {
    discovery_.startLoop();
    return valueOfKnownFeature(std::move(request), output);
}

bool IVPUReader::barAddress(std::uint64_t& base) {
    if (access_ == nullptr) return false;
    const PciLocation at{discovery_.bus(), discovery_.device(), discovery_.function(), kIvpuBarLow};
    std::uint32_t low = 0, high = 0;
    if (!access_->readPci(at, &low)) return false;
    // Both halves are required, with no test of the BAR's type bits, so a failed read of the upper
    // one fails the whole address.
    if (!access_->readPci({at.bus, at.device, at.function, kIvpuBarHigh}, &high)) return false;
    // Low 0xC0000004 with high 0x1 gives 0x1C0000000 once the four flag bits are cleared.
    base = ((static_cast<std::uint64_t>(high) << 32) | low) & ~std::uint64_t{0xF};
    return true;
}

// Writes `failure` only when it returns false, so callers may pass their output text and overwrite
// it after a good read.
bool IVPUReader::readRegister(std::uint32_t offset, std::uint32_t& word, std::string& failure) {
    std::uint64_t base = 0;
    if (!barAddress(base)) {
        failure = "getBAR2Address failed";
        return false;
    }
    word = 0;
    if (!access_->readMem(base, 4, &word, offset)) {
        failure = "Memory read failed";
        return false;
    }
    return true;
}

std::int32_t IVPUReader::tileCount(std::string& output) {
    static constexpr int kTiles[4] = {2, 1, 1, 0};
    std::uint32_t word = 0;
    std::string failure;
    if (!readRegister(kTileConfig, word, failure)) {
        output = "0";
        return kFailure;
    }
    // The mask limits the index to 0 through 3, the size of the table. A register ending in bits
    // 00 means 2 tiles, 01 or 10 one, and 11 none.
    output = std::to_string(kTiles[word & 3]);
    return kSuccess;
}

std::int32_t IVPUReader::vpuFrequency(std::string& output) {
    std::uint32_t word = 0;
    std::string failure;
    if (!readRegister(kVpuFrequency, word, failure)) {
        // A number rather than the failure text, since DPU_CLK and VPU_CLK parse this output.
        output = printFixed6(0.0);
        return kFailure;
    }
    // The upper 16 bits count steps of 50 MHz: 0x001C0000 holds 28, which is 1400 MHz.
    output = printFixed6(static_cast<double>((word >> 16) & 0xFFFF) * kFrequencyStepMHz);
    return kSuccess;
}

std::int32_t IVPUReader::lastFrequency(std::string& output) {
    std::uint32_t word = 0;
    // The failure text goes straight to the caller, as no other getter parses this output.
    if (!readRegister(kLastFrequency, word, output)) return kFailure;
    // Here the count sits in the lower 16 bits, unlike in vpuFrequency.
    output = printFixed6(static_cast<double>(word & 0xFFFF) * kFrequencyStepMHz);
    return kSuccess;
}

std::int32_t IVPUReader::frequencyLimit(std::uint32_t offset, std::string& output) {
    std::uint32_t word = 0;
    if (!readRegister(offset, word, output)) return kFailure;
    // The register's low half as it stands, without the 50 MHz step: 0x1C gives "28".
    output = std::to_string(word & 0xFFFF);
    return kSuccess;
}

}  // namespace vorn::api
