/*
 * Answers feature requests for a discrete VPU card from fixed texts, fixed rail figures and two
 * card registers. Init registers one getter per feature once discovery has found the card;
 * GetValue keeps discovery running and hands the request to the matching getter. A register getter
 * takes the card's location from discovery, builds the register base from PCI configuration on
 * each read, then reads memory at an offset. The VPU power and the card total are both computed
 * from the package power, so one failed register read reaches all three.
 */
#include "readers/devices/DVPUReader.h"

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "hardware/PlexaAccess.h"

namespace vorn::api {
namespace {

constexpr std::uint32_t kDvpuBarLow = 0x18;
constexpr std::uint32_t kDvpuBarHigh = 0x1C;
constexpr std::uint32_t kPackagePower = 0x2BC;
constexpr std::uint32_t kThrottlingTemp = 0x2C8;

struct Rail {
    const char* feature;
    // Milliwatts despite the name: vpuPower subtracts the sum, 630.62, from the package power
    // times 1000.
    double watts;
};
// The card's other rails, in the order the total adds them.
constexpr Rail kRails[] = {
    {"LKG_PWR", 174.27}, {"eMMC_PWR", 17.27}, {"DDR_PWR", 245.12}, {"PCIe_PWR", 133.05}, {"ARM_PWR", 60.91},
};
// Applied to the package power in this order: the VPU's dynamic power estimate.
constexpr double kVpuPowerFactors[] = {0.5, 7.382, 0.8, 0.8, 700.0};

// One source for the whole program, not one per reader. It is atomic because the setter may run
// while a request is loading it.
std::atomic<DVPUReader::PowerConfigParamSource> powerConfigParamSource{nullptr};

VpuDiscovery::Traits discreteTraits() {
    return {DVPUReader::kDeviceId, true, false, packPciLocation(0, 0, 0),
            "Failed to get device location for dVPU device. Details - "};
}

}  // namespace

void DVPUReader::setPowerConfigParamSource(PowerConfigParamSource source) {
    powerConfigParamSource.store(source);
}

DVPUReader::DVPUReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology)
    : DeviceReader(std::move(name), std::move(settings), access, topology),
      discovery_(access, discreteTraits()) {}

std::int32_t DVPUReader::Init() {
    std::string ignored;
    if (!discovery_.detect(ignored)) return kFailure;
    static constexpr std::pair<const char*, const char*> kConstants[] = {
        {"QVB_DEVICE_ID", "0x6240"},
        {"TILE_COUNT", "4"},
        {"DPU_COUNT", "20"},
        {"VELTA_COUNT", "15"},
        {"DMA_COUNT", "2 QMR DMA (1ZEB/DPU; 1 Velta)"},
        {"QMR_SIZE_PER_TILE", "128KB*5"},
        {"VPU_FREQ", "700 MHz"},
        {"DDR_FREQ", "* 3733 now on M.2; trending 4266 eventually  * 4266 now on EVM"},
        {"TCC_OFFSET_TEMP", "0"},
        {"TJMAX", "100"},
    };
    for (const auto& [feature, text] : kConstants) {
        // The init-capture copies the pointer, as a lambda could not capture a structured binding
        // before C++20. The texts are literals, so the pointer stays valid after Init returns.
        registerFeature(feature, [text = text](nlohmann::json, std::string& out) {
            out = text;
            return kSuccess;
        });
    }
    for (const auto& rail : kRails) {
        registerFeature(rail.feature, [watts = rail.watts](nlohmann::json, std::string& out) {
            out = printFixed6(watts);
            return kSuccess;
        });
    }
    registerFeature("THROTTLING_TEMP",
                    [this](nlohmann::json, std::string& out) { return readRegister(kThrottlingTemp, out); });
    registerFeature("PACKAGE_POWER", [this](nlohmann::json, std::string& out) { return packagePower(out); });
    // Reports success even when the package register cannot be read: the package power then counts
    // as 0, and so does the VPU power.
    registerFeature("VPU_PWR", [this](nlohmann::json, std::string& out) {
        out = printFixed6(vpuPower());
        return kSuccess;
    });
    registerFeature("QVBD0_PWR", [this](nlohmann::json, std::string& out) {
        // Goes through the same text that VPU_PWR answers, so the total is built on the reported
        // figure. At 5 W package power, 4369.38 for the VPU and 630.62 for the rails give 5000
        // before the parameter is added.
        double total = std::stod(printFixed6(vpuPower()));
        for (const auto& rail : kRails) total += rail.watts;
        // Loaded once into a local, so the null test and the call use the same pointer even if the
        // setter runs in between.
        const PowerConfigParamSource source = powerConfigParamSource.load();
        total += source != nullptr ? source() : 0.0;
        out = printFixed6(total);
        return kSuccess;
    });
    // Runs detection again on each request instead of repeating what Init found; the text is
    // whatever detect writes.
    registerFeature("VPU_PRESENT", [this](nlohmann::json, std::string& out) {
        return discovery_.detect(out) ? kSuccess : kFailure;
    });
    return kSuccess;
}

std::int32_t DVPUReader::GetValue(nlohmann::json request, std::string& output) {
    discovery_.startLoop();
    return valueOfKnownFeature(std::move(request), output);
}

bool DVPUReader::barAddress(std::uint64_t& base) {
    if (access_ == nullptr) return false;
    const PciLocation at{discovery_.bus(), discovery_.device(), discovery_.function(), kDvpuBarLow};
    std::uint32_t low = 0;
    if (!access_->readPci(at, &low)) return false;
    // Stays 0 for a 32-bit BAR, which then yields the low dword alone.
    std::uint32_t high = 0;
    // Type bits 2:1 = 0b10: a 64-bit BAR, whose upper half a 32-bit reading would drop.
    if (((low >> 1) & 3) == 2 && !access_->readPci({at.bus, at.device, at.function, kDvpuBarHigh}, &high))
        return false;
    // The low four bits are flags, not address. Low 0xF000000C has type bits 0b10, so with high
    // 0x40 the base is 0x40F0000000.
    base = ((static_cast<std::uint64_t>(high) << 32) | low) & ~std::uint64_t{0xF};
    return true;
}

std::int32_t DVPUReader::readRegister(std::uint32_t offset, std::string& output) {
    std::uint64_t base = 0;
    if (!barAddress(base)) {
        output = "PCI read failed";
        return kFailure;
    }
    // Signed, so a register holding 0xFFFFFFFF is answered as "-1".
    std::int32_t word = 0;
    if (!access_->readMem(base, 4, &word, offset)) {
        output = "Memory read failed";
        return kFailure;
    }
    output = std::to_string(word);
    return kSuccess;
}

std::int32_t DVPUReader::packagePower(std::string& output) {
    // A failed read answers 0 with its failure status, so the powers built on it stay numbers.
    if (readRegister(kPackagePower, output) != kSuccess) {
        // Replaces the failure text left by readRegister, on which std::stod in vpuPower would
        // throw.
        output = "0";
        return kFailure;
    }
    return kSuccess;
}

// Works in milliwatts from a package power in watts; the factors multiply to 1653.568. At 5 W the
// estimate is 8267.84, the package less the rails is 4369.38, and the smaller one is returned. At
// 0 W the second term is -630.62, which the outer max raises to 0.
double DVPUReader::vpuPower() {
    std::string text;
    packagePower(text);
    const double packageW = std::stod(text);
    double estimate = packageW;  // milliwatts once the factors are applied
    for (const double factor : kVpuPowerFactors) estimate *= factor;
    // The VPU is part of the card: never more than the package power (watts) leaves after the
    // card's other rails (milliwatts), never below nothing.
    double rails = 0;
    for (const auto& rail : kRails) rails += rail.watts;
    return std::max(0.0, std::min(estimate, packageW * 1000.0 - rails));
}

}  // namespace vorn::api
