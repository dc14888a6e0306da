/*
 * Works out where a package's configuration space is mapped and reads individual registers through
 * it. The constructor does the decoding once: it takes the base from a bus 0 device, picks the
 * uncore bus, and on some generations moves the base to the package's own group.
 * readConfigRegister then combines the stored base, bus and signature for each read. If any step
 * leaves the base at 0, later reads return 0 without touching the hardware.
 */
#include "readers/memory/MEMControllerInfo.h"

#include "hardware/CPU.h"
#include "hardware/PlexaAccess.h"

namespace vorn {
namespace {

// Generations whose uncore registers sit on bus number 1 and whose packages may each have their
// own configuration group.
bool hasPackageGroups(std::uint32_t family) {
    return isOneOf(family, {0x50650, 0x606A0, 0x606C0, 0x806F0});
}

}  // namespace

MEMControllerInfo::MEMControllerInfo(std::int32_t package, CPU* firstCpu, CPU* cpu, PlexaAccess* access,
                                     Topology*)
    : cpu_(cpu), firstCpu_(firstCpu != nullptr ? firstCpu : cpu), access_(access), package_(package) {
    // Returning here leaves the base at 0 and the bus empty, so readConfigRegister answers 0
    // before it would use access_.
    if (cpu_ == nullptr || access_ == nullptr) return;
    signature_ = memFamily(cpu_->getSignature());

    const bool serverBase = isOneOf(signature_, {0x606A0, 0x606C0, 0x806F0});
    const std::uint32_t baseDevice = serverBase ? 0 : 5;
    const std::uint32_t baseOffset =
        isOneOf(signature_, {0x406F0, 0x50650, 0x406E0, 0x606C0, 0x606A0, 0x806F0}) ? 0x90 : 0x84;
    // An absent device reads all ones, which is no base.
    const std::uint32_t vendor = readPci(0, baseDevice, 0, 0) & 0xFFFF;
    // readPci turns a failed read into 0, so the vendor test rejects a failed read as well as an
    // absent device.
    std::uint64_t base = vendor != 0 && vendor != 0xFFFF ? readPci(0, baseDevice, 0, baseOffset) : 0;

    if (hasPackageGroups(signature_)) {
        deviceBus_ = cpu_->getBusNumber(1);
    } else {
        deviceBus_ = cpu_->getBusNumber(0);
    }

    const auto firstBus = firstCpu_->getBusNumber(1);
    if (firstBus) {
        // Bits 1 to 3 hold the group code: a register value of 0x2 gives field 1, so 4 groups.
        // Codes above 2 mean a single group.
        const std::uint32_t field = (readPci(*firstBus, 29, 1, 0xC0) >> 1) & 0x7;
        groupCount_ = field == 0 ? 8 : field == 1 ? 4 : field == 2 ? 2 : 1;
    }
    // With a single group the base already fits and needs no shift.
    if (base != 0 && hasPackageGroups(signature_) && groupCount_ != 1) {
        const auto ownBus = cpu_->getBusNumber(1);
        if (!ownBus) {
            // Without this package's bus the group cannot be told: no access rather than another
            // package's registers.
            base = 0;
        } else {
            const std::uint32_t slots = readPci(*ownBus, 29, 1, 0xEC);
            // Each nibble of the register stands for one slot, and the lowest nibble with its top
            // bit set wins: 0x00080000 gives slot 4. If none is set, the top nibble is used as the
            // slot, which is then at most 7.
            std::uint32_t slot = slots >> 28;
            for (std::uint32_t i = 0; i < 8; ++i) {
                if ((slots >> (4 * i)) & 0x8) {
                    slot = i;
                    break;
                }
            }
            // Neighbouring slots share a group, and groups lie 0x10000000 apart. With 4 groups,
            // slot 5 falls in group 5 / (8 / 4) = 2, which adds 0x20000000. The largest shift,
            // slot 7 of 8 groups, is 0x70000000 and still fits 32 bits.
            base += static_cast<std::uint32_t>((slot / (8 / groupCount_)) * 0x10000000u);
        }
    }
    configBase_ = base;
}

std::uint32_t MEMControllerInfo::readPci(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                         std::uint32_t offset) const {
    std::uint32_t value = 0;
    if (!access_->readPci(PciLocation{bus, device, function, offset}, &value)) return 0;
    return value;
}

std::uint32_t MEMControllerInfo::readConfigRegister(std::uint32_t n) const {
    if (configBase_ == 0 || !deviceBus_ || n > 9) return 0;
    std::uint32_t offset = 0;
    if (n <= 6) {
        // Registers 0 to 6 are contiguous, so n = 3 is at 0x90. From 7 on the offsets depend on
        // the generation, and 0x50650 has no register beyond 7 here.
        offset = 0x84 + 4 * n;
    } else if (n == 7 && signature_ == 0x50650) {
        offset = 0xA8;
    } else if (isOneOf(signature_, {0x606A0, 0x606C0, 0x806F0})) {
        offset = n == 7 ? 0xA0 : n == 8 ? 0xAC : 0xB0;
    } else {
        return 0;
    }
    std::uint32_t value = 0;
    if (!access_->readDeviceMem(configBase_, *deviceBus_, 30, 3, offset, 4, &value)) return 0;
    return value;
}

}  // namespace vorn
