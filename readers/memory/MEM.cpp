/*
 * Finds the memory registers of one processor package and reads temperatures, thresholds and
 * counters through them. The constructor picks the register layout from the processor family.
 * BuildTopology then builds the record tree, gets the bus number, locates the registers kind by
 * kind from the built-in tables and scans the slots, in that order, since each step uses what the
 * one before stored. Later register reads and writes take their addresses from the tree; the DRAM
 * energy reads need no tree, only the processor and the register access.
 */
#include "readers/memory/MEM.h"

#include <initializer_list>

#include "hardware/CPU.h"
#include "hardware/PlexaAccess.h"
#include "readers/memory/MEMControllerInfo.h"
#include "readers/memory/MemGenerations.h"

namespace vorn {
namespace {

constexpr std::uint32_t kMsrDramEnergyStatus = 0x619;
constexpr std::uint32_t kMsrTimeStamp = 0x10;
// Kinds 0 to 2 belong to a slot (presence, temperature, threshold); kinds 3 to 11 are the nine
// channel registers: box control, four counter controls, four counters. The offset tables below
// and MemoryChannelRecord::registers follow this numbering.
constexpr std::uint32_t kKindCount = 12;
constexpr std::uint32_t kFirstChannelKind = 3;

// Configuration-space layout: one PCI function per channel, two controllers of three channels.
constexpr std::uint32_t kConfigDevices[2][3][2] = {{{10, 2}, {10, 6}, {11, 2}}, {{12, 2}, {12, 6}, {13, 2}}};
// Offsets by kind; slot kinds give slot 0 and slot 1.
constexpr std::uint32_t kConfigSlotOffsets[3][2] = {{0x150, 0x154}, {0x150, 0x154}, {0x120, 0x124}};
constexpr std::uint32_t kConfigChannelOffsets[9] = {0xF4, 0xD8, 0xDC, 0xE0, 0xE4, 0xA0, 0xA8, 0xB0, 0xB8};

// BAR layouts: MMIO offsets behind each controller's base, by variant, kind and channel (and slot).
constexpr std::uint32_t kBarSlotOffsets[2][3][2][2] = {
    {{{0x2080C, 0x20810}, {0x2480C, 0x24810}},
     {{0x224D4, 0x22430}, {0x264D4, 0x26430}},
     {{0x224E0, 0x224E4}, {0x264E0, 0x264E4}}},
    {{{0x2080C, 0x20810}, {0x2880C, 0x28810}},
     {{0x21A2C, 0x21A30}, {0x29A2C, 0x29A30}},
     {{0x219A8, 0x219AC}, {0x299A8, 0x299AC}}},
};
constexpr std::uint32_t kBarChannelBase[2][2] = {{0x22800, 0x26800}, {0x22800, 0x2A800}};
// Offsets of the channel kinds from the channel's box control.
constexpr std::uint32_t kBarChannelOffsets[9] = {0x00, 0x40, 0x44, 0x48, 0x4C, 0x08, 0x10, 0x18, 0x20};
constexpr std::uint32_t kBarBaseRegister = 0xD8;  // + 4 x controller, device 0 function 1
constexpr std::uint32_t kBarBaseHighRegister = 0xD0;

// The rows of one kind's table, in the order in which they are consumed.
std::vector<RegisterDescriptor> tableOf(std::uint32_t family, std::uint32_t kind) {
    // LocateRegisterKind takes these rows one after the other without a key, so the loops must
    // nest controller, channel, slot as its own loops do, and the geometry must match: 2 x 3 x 2 =
    // 12 slot rows or 6 channel rows in configuration space, 4 x 2 x 2 = 16 or 8 on the BAR
    // layouts. Another family gets no rows.
    std::vector<RegisterDescriptor> rows;
    const bool slotKind = kind < kFirstChannelKind;
    if (family == 0x50650) {
        for (std::uint32_t c = 0; c < 2; ++c)
            for (std::uint32_t h = 0; h < 3; ++h) {
                const auto [dev, fn] = std::pair{kConfigDevices[c][h][0], kConfigDevices[c][h][1]};
                if (slotKind) {
                    for (std::uint32_t s = 0; s < 2; ++s)
                        rows.push_back({dev, fn, kConfigSlotOffsets[kind][s], 0});
                } else {
                    rows.push_back({dev, fn, kConfigChannelOffsets[kind - kFirstChannelKind], 0});
                }
            }
    } else if (isOneOf(family, {0x606A0, 0x606C0, 0x806F0})) {
        const int v = family == 0x806F0 ? 1 : 0;
        for (std::uint32_t c = 0; c < 4; ++c)
            for (std::uint32_t h = 0; h < 2; ++h) {
                const std::uint32_t bar = kBarBaseRegister + 4 * c;
                if (slotKind) {
                    for (std::uint32_t s = 0; s < 2; ++s)
                        rows.push_back({0, 1, bar, kBarSlotOffsets[v][kind][h][s]});
                } else {
                    rows.push_back(
                        {0, 1, bar, kBarChannelBase[v][h] + kBarChannelOffsets[kind - kFirstChannelKind]});
                }
            }
    }
    return rows;
}

}  // namespace

MEM::MEM(CPU* cpu, MEMControllerInfo* controllerInfo, PlexaAccess* access)
    : access_(access), cpu_(cpu), controllerInfo_(controllerInfo) {
    if (cpu_ != nullptr) family_ = memFamily(cpu_->getSignature());
    if (family_ == 0x50650) {
        layout_ = Layout::ConfigSpace;
    } else if (family_ == 0x606A0 || family_ == 0x606C0) {
        layout_ = Layout::Bar1;
    } else if (family_ == 0x806F0) {
        layout_ = Layout::Bar2;
    }
}

std::optional<std::uint32_t> MEM::ReadDramEnergyStatus() {
    if (cpu_ == nullptr || access_ == nullptr) return std::nullopt;
    const std::int32_t os = cpu_->getOsThreadForCore(0);
    if (os < 0) return std::nullopt;
    std::uint64_t value = 0;
    if (!access_->readMsr(os, kMsrDramEnergyStatus, &value)) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

MEM::DramEnergyReading MEM::ReadDramEnergyTogether() {
    DramEnergyReading reading;
    if (cpu_ == nullptr || access_ == nullptr) return reading;
    const std::int32_t os = cpu_->getOsThreadForCore(0);
    if (os < 0) return reading;
    // Both entries name the same OS thread, so the stamp and the counter come from one processor;
    // each has its own ok flag, so one can be filled while the other stays empty.
    PlexaAccess::MsrRead reads[2] = {{os, kMsrTimeStamp}, {os, kMsrDramEnergyStatus}};
    access_->readMsrs(reads, false);
    if (reads[0].ok) reading.stamp = reads[0].value;
    if (reads[1].ok) reading.counter = static_cast<std::uint32_t>(reads[1].value);
    return reading;
}

void MEM::BuildTopology() {
    configBase_ = controllerInfo_ != nullptr ? controllerInfo_->getConfigBase() : 0;
    controllers_.clear();
    for (std::int32_t i = 0; i < controllerCount_; ++i) {
        MemoryControllerRecord controller;
        controller.index = i;
        for (std::int32_t j = 0; j < channelCount_; ++j) {
            MemoryChannelRecord channel;
            channel.index = j;
            for (std::int32_t k = 0; k < slotCount_; ++k) {
                DimmSlotRecord slot;
                slot.index = k;
                channel.slots.push_back(slot);
            }
            controller.channels.push_back(std::move(channel));
        }
        controllers_.push_back(std::move(controller));
    }
    // Without a configuration base the package has no register access; a failed bus-number read
    // leaves the registers unlocated whatever bus it would have named.
    if (configBase_ != 0 && layout_ != Layout::None && cpu_ != nullptr) {
        registerBus_ = cpu_->getBusNumber(layout_ == Layout::ConfigSpace ? 2 : 0);
        if (registerBus_) {
            // The high part comes first: ComputeBarAddress puts it into each controller base that
            // LocateRegisters uses. On the configuration-space layout this call does nothing.
            ReadBarBaseHigh();
            LocateRegisters();
        }
    }
    // The scan reads through the addresses just located, and the thermal groups below copy the
    // populated flags that it sets, so it belongs between the two.
    ScanDimms();
    thermalGroups_.clear();
    if (family_ == 0x306F0 || family_ == 0x406F0) {
        for (std::int32_t g = 0; g < thermalGroupCount_; ++g) {
            // Bit 1 of the group number picks the controller: groups 0 and 1 belong to controller
            // 0, groups 2 and 3 to controller 1. An owner that the geometry lacks leaves the group
            // not present.
            const std::int32_t owner = (g >> 1) & 1;
            thermalGroups_.push_back(
                ThermalGroup{owner < controllerCount_ && controllers_[owner].populated, g});
        }
    } else {
        thermalGroupCount_ = 0;
    }
}

// The counts are set before the tree exists, so the last test against the real vector size keeps a
// call made before BuildTopology from indexing an empty list.
bool MEM::InRange(std::int32_t controller, std::int32_t channel, std::int32_t slot) const {
    return controller >= 0 && controller < controllerCount_ && channel >= 0 && channel < channelCount_ &&
           slot >= 0 && slot < slotCount_ && static_cast<std::size_t>(controller) < controllers_.size();
}

std::optional<std::uint32_t> MEM::ReadSlotRegister(std::uint64_t address) {
    if (address == 0 || access_ == nullptr) return std::nullopt;
    std::uint32_t value = 0;
    if (!access_->readMem(address, 4, &value, 0)) return std::nullopt;
    return value;
}

std::uint32_t MEM::ReadDimmTemperatureRegister(std::int32_t controller, std::int32_t channel,
                                               std::int32_t slot) {
    if (!dimmAccessSupported_ || layout_ == Layout::None || !InRange(controller, channel, slot)) return 0;
    return ReadSlotRegister(controllers_[controller].channels[channel].slots[slot].temperatureAddress)
        .value_or(0);
}

std::uint32_t MEM::ReadDimmTemperature(std::int32_t controller, std::int32_t channel, std::int32_t slot) {
    return ReadDimmTemperatureRegister(controller, channel, slot) & 0xFF;
}

// A slot has one 32-bit threshold register with a byte for each value: 0x5F5A55 gives 0x55 for
// `which` 0, 0x5A for 1 and 0x5F for 2. A larger `which` gives 0, like an unreadable register.
std::uint32_t MEM::ReadDimmThreshold(std::uint32_t which, std::int32_t controller, std::int32_t channel,
                                     std::int32_t slot) {
    if (which > 2 || !dimmAccessSupported_ || layout_ == Layout::None || !InRange(controller, channel, slot))
        return 0;
    const auto value =
        ReadSlotRegister(controllers_[controller].channels[channel].slots[slot].thresholdAddress);
    return (value.value_or(0) >> (8 * which)) & 0xFF;
}

// Needs the full record tree: the loops index controllers_ by the configured counts without
// InRange. The DIMM count starts again from 0, so a repeated scan does not add to the former one.
void MEM::ScanDimms() {
    dimmCount_ = 0;
    const auto valid = [](std::uint32_t t) { return t != 0 && t != 0x55 && t != 0xFF; };
    if (layout_ != Layout::None) {
        for (std::int32_t i = 0; i < controllerCount_; ++i) {
            auto& controller = controllers_[i];
            std::int32_t n = 0;
            for (std::int32_t k = 0; k < channelCount_; ++k) {
                auto& channel = controller.channels[k];
                for (std::int32_t l = 0; l < slotCount_; ++l) {
                    auto& slot = channel.slots[l];
                    std::uint32_t presence = 0;
                    if (slot.presenceAddress != 0 && access_ != nullptr &&
                        !access_->readDeviceMem(slot.presenceAddress, 0, 0, 0, 0, 4, &presence)) {
                        presence = 0;
                    }
                    // Bit 15 of the presence register is not enough by itself: a set bit still
                    // needs a valid temperature, and a clear bit is overruled by one. A failed
                    // presence read counts as a clear bit.
                    bool present = (presence >> 15) & 1;
                    if (!present) present = valid(ReadDimmTemperature(i, k, l));
                    if (present && valid(ReadDimmTemperature(i, k, l))) {
                        slot.populated = true;
                        channel.populated = true;
                        ++dimmCount_;
                        ++n;
                    } else {
                        slot.populated = false;
                    }
                }
            }
            if (n > 0) controller.populated = true;
        }
    }
    // Slot ids are given even without a register layout. Controller, channel and slot have four
    // bits each, so indexes up to 15 stay apart: package 1, controller 2, channel 1, slot 0 gives
    // 0x1210.
    const std::uint32_t package = cpu_ != nullptr ? static_cast<std::uint32_t>(cpu_->getPackageIndex()) : 0;
    for (std::int32_t m = 0; m < controllerCount_; ++m)
        for (std::int32_t n = 0; n < channelCount_; ++n)
            for (std::int32_t c = 0; c < slotCount_; ++c)
                controllers_[m].channels[n].slots[c].slotId =
                    (package << 12) | (static_cast<std::uint32_t>(m) << 8) |
                    (static_cast<std::uint32_t>(n) << 4) | static_cast<std::uint32_t>(c);
}

void MEM::ReadBarBaseHigh() {
    if ((layout_ != Layout::Bar1 && layout_ != Layout::Bar2) || !registerBus_) return;
    std::uint32_t value = 0;
    if (!access_->readPci(PciLocation{*registerBus_, 0, 1, kBarBaseHighRegister}, &value)) value = 0;
    barBaseHigh_ = static_cast<std::uint64_t>(value) << 23;
}

bool MEM::DevicePresent(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
    std::uint32_t id = 0;
    // Register 0 holds the vendor id in its low half; a PCI read of an absent device gives all
    // ones, hence 0xFFFF means that nothing answered.
    if (!access_->readPci(PciLocation{bus, device, function, 0}, &id)) return false;
    const std::uint32_t vendor = id & 0xFFFF;
    return vendor != 0xFFFF && vendor != 0;
}

std::uint64_t MEM::ComputeBarAddress(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                     std::uint32_t offset) {
    // The base is trusted only on a present device with a programmed base register: a base of 0
    // would put the controller's registers on ordinary RAM.
    if (access_ == nullptr || !DevicePresent(bus, device, function)) return 0;
    std::uint32_t value = 0;
    if (!access_->readPci(PciLocation{bus, device, function, offset}, &value)) return 0;
    // The 11 bits land on address bits 12 to 22 and the high part starts at bit 23, so the OR
    // never overlaps: field 0x345 with a high register of 0x100 gives 0x345000 | 0x80000000 =
    // 0x80345000.
    const std::uint64_t field = value & 0x7FF;
    if (field == 0) return 0;
    return (field << 12) | barBaseHigh_;
}

void MEM::LocateRegisters() {
    if (layout_ == Layout::None || !registerBus_) return;
    for (std::uint32_t kind = 0; kind < kKindCount; ++kind) {
        const auto table = tableOf(family_, kind);
        LocateRegisterKind(kind, table.data(), table.size());
    }
}

// Walks the tree and the table rows side by side. When the rows run out it returns, and the
// records not yet reached keep their defaults, which mean not located.
void MEM::LocateRegisterKind(std::uint32_t kind, const RegisterDescriptor* table, std::size_t rows) {
    if (rows == 0) return;
    const bool slotKind = kind < kFirstChannelKind;
    const std::uint32_t bus = *registerBus_;
    std::size_t cursor = 0;
    for (std::int32_t c = 0; c < controllerCount_; ++c) {
        auto& controller = controllers_[c];
        std::uint64_t base = 0;
        // All rows of one controller share device, function and base register, so its first row is
        // enough to compute the base once. A base of 0 leaves its registers unlocated.
        if (layout_ != Layout::ConfigSpace && cursor < rows) {
            const auto& row = table[cursor];
            base = ComputeBarAddress(bus, row.device, row.function, row.offset);
        }
        for (std::int32_t h = 0; h < channelCount_; ++h) {
            auto& channel = controller.channels[h];
            const bool channelPresent =
                layout_ != Layout::ConfigSpace ||
                (cursor < rows && DevicePresent(bus, table[cursor].device, table[cursor].function));
            if (!slotKind) {
                if (cursor >= rows) return;
                // The row is taken even when the device is absent; otherwise the channels after it
                // would get the registers of a neighbour.
                const auto& row = table[cursor++];
                auto& location = channel.registers[kind - kFirstChannelKind];
                if (layout_ == Layout::ConfigSpace) {
                    if (channelPresent)
                        location = RegisterLocation{bus, row.device, row.function, row.offset, 0, true};
                } else if (base != 0) {
                    location = RegisterLocation{0, 0, 0, 0, base + row.mmioOffset, true};
                }
            }
            for (std::int32_t s = 0; s < slotCount_ && slotKind; ++s) {
                if (cursor >= rows) return;
                const auto& row = table[cursor++];
                std::uint64_t address = 0;
                // The configuration address packs bus, device, function and offset: bus 0x10,
                // device 10, function 2, offset 0x150 give 0x1000000 | 0x50000 | 0x2000 | 0x150 =
                // 0x1052150. The OR needs a configuration base whose low 28 bits are clear.
                if (layout_ == Layout::ConfigSpace) {
                    if (channelPresent)
                        address = configBase_ | static_cast<std::uint32_t>((bus << 20) | (row.device << 15) |
                                                                           (row.function << 12) | row.offset);
                } else if (base != 0) {
                    address = base + row.mmioOffset;
                }
                auto& slot = channel.slots[s];
                (kind == 0   ? slot.presenceAddress
                 : kind == 1 ? slot.temperatureAddress
                             : slot.thresholdAddress) = address;
            }
        }
    }
}

std::uint64_t MEM::ReadChannelCounter(std::int32_t controller, std::int32_t channel, std::int32_t counter) {
    if (counter < 0 || counter > 3 || !InRange(controller, channel, 0) || access_ == nullptr) return 0;
    const auto& location = controllers_[controller].channels[channel].registers[kCounter0 + counter];
    if (!location.valid) return 0;
    if (layout_ == Layout::ConfigSpace) {
        // The counter offsets lie 8 bytes apart to hold two 32-bit halves: low 0x10 and high 0x1
        // give 0x100000010. A half that fails counts as 0.
        std::uint32_t low = 0, high = 0;
        if (!access_->readPci(PciLocation{location.bus, location.device, location.function, location.offset},
                              &low))
            low = 0;
        if (!access_->readPci(
                PciLocation{location.bus, location.device, location.function, location.offset + 4}, &high))
            high = 0;
        return low | (static_cast<std::uint64_t>(high) << 32);
    }
    std::uint64_t value = 0;
    if (!access_->readMem(location.address, 8, &value, 0)) return 0;
    return value;
}

void MEM::WriteChannelRegister(const RegisterLocation& location, std::uint32_t value) {
    if (!location.valid || access_ == nullptr) return;
    if (layout_ == Layout::ConfigSpace) {
        access_->writePci(PciWrite{location.bus, location.device, location.function, location.offset, value});
    } else if (layout_ != Layout::None && location.address != 0) {
        access_->writeMem(location.address, 4, &value);
    }
}

void MEM::ProgramChannelCounters(std::int32_t controller, std::int32_t channel) {
    if (!InRange(controller, channel, 0) || layout_ == Layout::None) return;
    const auto& r = controllers_[controller].channels[channel].registers;
    const auto write = [&](std::uint32_t position, std::uint32_t value) {
        WriteChannelRegister(r[position], value);
    };
    // This layout takes other control values and no preparatory writes: box control goes to 0
    // first, the four controls follow, and 0x200 goes to box control last. It returns early so
    // that the sequence below does not overwrite them.
    if (layout_ == Layout::Bar2) {
        write(kBoxControl, 0);
        write(kCounterControl0 + 0, 0xCF05);
        write(kCounterControl0 + 1, 0xF005);
        write(kCounterControl0 + 2, 0xE3);
        write(kCounterControl0 + 3, 0xE7);
        write(kBoxControl, 0x200);
        return;
    }
    constexpr std::uint32_t kBase = 0x30000;
    const bool configSpace = layout_ == Layout::ConfigSpace;
    // The controls are written between the first two box control writes and the last two, which
    // end at 0x30000 with the bits of 0x100 and 0x2 clear again. Keep this order.
    write(kBoxControl, kBase);
    write(kBoxControl, kBase + 0x100);
    // Each control gets 0x400000 alone first and then the same bit with its selection: 0x400000 |
    // 0x304 = 0x400304 in configuration space, 0x400F04 on Bar1. Controls 2 and 3 get the same
    // values on both layouts.
    write(kCounterControl0 + 0, 0x400000);
    write(kCounterControl0 + 0, configSpace ? 0x400304 : 0x400F04);
    write(kCounterControl0 + 1, 0x400000);
    write(kCounterControl0 + 1, configSpace ? 0x400C04 : 0x403004);
    write(kCounterControl0 + 2, 0x400000);
    write(kCounterControl0 + 2, 0x4000E3);
    write(kCounterControl0 + 3, 0x400000);
    write(kCounterControl0 + 3, 0x4000E7);
    write(kBoxControl, kBase + 0x102);
    write(kBoxControl, kBase);
}

std::unique_ptr<MEM> CreateMEM(CPU* cpu, MEMControllerInfo* controllerInfo, PlexaAccess* access, Topology*) {
    // A null processor gives family 0 and so a GenericMEM, never a null result. The model comes
    // back without its record tree; the caller still has to run BuildTopology.
    const std::uint32_t family = cpu != nullptr ? memFamily(cpu->getSignature()) : 0;
    switch (family) {
        case 0x206A0:
            return std::make_unique<CorrinMEM>(cpu, controllerInfo, access);
        case 0x206D0:
            return std::make_unique<CorrinEPMEM>(cpu, controllerInfo, access);
        case 0x306E0:
            return std::make_unique<DelletEPMEM>(cpu, controllerInfo, access);
        // These four share a class, but the MEM constructor gives none of them a register layout,
        // and only 0x306F0 and 0x406F0 get thermal groups in MEM::BuildTopology.
        case 0x306C0:
        case 0x306F0:
        case 0x40660:
        case 0x406F0:
            return std::make_unique<FenwyrEPMEM>(cpu, controllerInfo, access);
        case 0x50650:
            return std::make_unique<HollinEPMEM>(cpu, controllerInfo, access);
        case 0x606A0:
        case 0x606C0:
            return std::make_unique<MarrelSPMEM>(cpu, controllerInfo, access);
        case 0x806F0:
            return std::make_unique<SorvelSPMEM>(cpu, controllerInfo, access);
        default:
            return std::make_unique<GenericMEM>(cpu, controllerInfo, access);
    }
}

}  // namespace vorn
