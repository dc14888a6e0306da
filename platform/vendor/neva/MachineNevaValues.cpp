#include "platform/vendor/neva/MachineNevaValues.h"

#include "platform/devices/Batteries.h"
#include "platform/machine/Machine.h"
#include "platform/machine/PlatformState.h"

namespace vorn::neva {
namespace {

constexpr std::uint32_t kPowerUnit = 0x606;
constexpr std::uint32_t kPackagePowerLimit = 0x610;
constexpr std::uint32_t kTemperatureTarget = 0x1A2;

void readPackageRegisters(platform::Machine& machine, NevaValues& v) {
    try {
        const unsigned tjMax = (machine.readMsr(0, kTemperatureTarget) >> 16) & 0xFF;
        if (tjMax != 0) {
            v.tjMaxC = tjMax;
        }
    } catch (const platform::MachineFault&) {
    }
    try {
        const double unit = 1.0 / static_cast<double>(1u << (machine.readMsr(0, kPowerUnit) & 0xF));
        const std::uint64_t limits = machine.readMsr(0, kPackagePowerLimit);
        if ((limits & (1u << 15)) != 0) {
            v.powerLimit1W = static_cast<double>(limits & 0x7FFF) * unit;
        }
        if ((limits & (std::uint64_t{1} << 47)) != 0) {
            v.powerLimit2W = static_cast<double>((limits >> 32) & 0x7FFF) * unit;
        }
    } catch (const platform::MachineFault&) {
    }
}

// The chipset's temperature: an older chipset's thermal device (0:20.2, its first BAR, register 0:
// half degrees with a 50 degree offset in bits 8:0), else a newer one's power-management base
// (0:31.2, BAR at 0x10, register 0x1504: the hottest sensor in whole degrees, 9-bit two's
// complement). Neither: no chipset temperature.
void readChipset(platform::Machine& machine, NevaValues& v) {
    const auto bar = [&](unsigned device, unsigned function) {
        const std::uint32_t low = machine.readPciConfig(0, device, function, 0x10, 4);
        std::uint64_t base = low & ~std::uint64_t{0xF};
        if ((low & 0x6) == 0x4) {
            base |= std::uint64_t{machine.readPciConfig(0, device, function, 0x14, 4)} << 32;
        }
        return (low & 0x1) != 0 || low == 0xFFFFFFFF ? 0 : base;
    };
    try {
        if (machine.pciPresent(0, 20, 2)) {
            if (const std::uint64_t base = bar(20, 2); base != 0) {
                const auto raw = static_cast<double>(machine.readPhysical(base, 2) & 0x1FF);
                v.chipsetTemperatureC = raw / 2.0 - 50.0;
            }
        } else if (machine.pciPresent(0, 31, 2)) {
            if (const std::uint64_t base = bar(31, 2); base != 0) {
                const auto raw = static_cast<int>(machine.readPhysical(base + 0x1504, 4) & 0x1FF);
                v.chipsetTemperatureC = (raw & 0x100) != 0 ? raw - 512 : raw;
            }
        }
    } catch (const platform::MachineFault&) {
    }
}

void readBatteries(NevaValues& v) {
    using namespace vorn::win;
    auto& batteries = platform::devices::SimulatedBatteries::instance();
    for (const auto& path : batteries.interfacePaths()) {
        const int index = batteries.resolve(path);
        if (index < 0) {
            continue;
        }
        const auto n = static_cast<std::size_t>(index);
        std::uint32_t returned = 0, error = 0;
        const ULONG wait = 0;
        ULONG tag = 0;
        if (!batteries.control(n, IOCTL_BATTERY_QUERY_TAG, &wait, sizeof wait, &tag, sizeof tag, returned,
                               error) ||
            tag == 0) {
            continue;
        }
        BATTERY_QUERY_INFORMATION query{tag, BatteryInformation, 0};
        BATTERY_INFORMATION information{};
        BATTERY_WAIT_STATUS waitStatus{tag, 0, 0, 0, 0};
        BATTERY_STATUS status{};
        if (!batteries.control(n, IOCTL_BATTERY_QUERY_INFORMATION, &query, sizeof query, &information,
                               sizeof information, returned, error) ||
            !batteries.control(n, IOCTL_BATTERY_QUERY_STATUS, &waitStatus, sizeof waitStatus, &status,
                               sizeof status, returned, error) ||
            information.FullChargedCapacity == 0) {
            continue;
        }
        v.batteryChargePercent.push_back(100.0 * status.Capacity / information.FullChargedCapacity);
    }
}

}  // namespace

MachineNevaValues::MachineNevaValues(std::shared_ptr<platform::Machine> machine)
    : machine_(std::move(machine)) {}

std::shared_ptr<MachineNevaValues> MachineNevaValues::ofCurrentMachine() {
    return std::make_shared<MachineNevaValues>(std::make_shared<platform::Machine>(
        platform::MachineProfile::current(), platform::MachineClock::shared(platform::stateDirectory())));
}

NevaValues MachineNevaValues::values() {
    NevaValues v;
    v.platformName = machine_->profile().name();
    const platform::PowerSnapshot power = machine_->power();
    v.packageTemperatureC = power.packageC;
    v.packagePowerW = power.packageW;
    v.coresPowerW = power.coresW;
    v.graphicsPowerW = power.graphicsW;
    readPackageRegisters(*machine_, v);
    readChipset(*machine_, v);
    readBatteries(v);
    return v;
}

}  // namespace vorn::neva
