/*
 * Simulates a server's memory controllers as software sees them through PCI configuration space or
 * memory-mapped windows. The constructor turns the profile section into DIMMs and channels per
 * package, discovery functions, and two ordered maps from register address to a descriptor. Reads
 * find the descriptor and compute its value for the caller's time; writes take the same lookup,
 * then change the channel's control words and counter start marks. Counters hold no running total:
 * each read derives one from the start mark, the channel's resting traffic and the package's
 * traffic above rest, the last supplied by callbacks.
 */
#include "platform/machine/ServerMemory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "platform/machine/MachineProfile.h"

namespace vorn::platform {
namespace {

// Used only when the profile gives no vendor; it fills the low half of the ID dword at offset 0 of
// each function built here.
constexpr std::uint32_t kDefaultVendor = 0x7A11;
// Has to reach past the highest register of both BAR layouts: the last control of the second
// channel in bar2 sits at 0x2A800 + 0x40 + 12 = 0x2A84C.
constexpr std::uint64_t kWindowSize = 0x30000;

// Configuration-space layout: the PCI function of each controller's channel.
constexpr unsigned kConfigFunctions[2][3][2] = {{{10, 2}, {10, 6}, {11, 2}}, {{12, 2}, {12, 6}, {13, 2}}};
// BAR layouts: register offsets behind a controller's base, by variant and channel.
struct BarChannel {
    // The arrays are indexed by DIMM slot. The box offset is the anchor of the counter block: the
    // constructor places four 8-byte counters from +0x08 and four 4-byte controls from +0x40.
    std::uint32_t presence[2], temperature[2], threshold[2], box;
};
// The first index is 0 for bar1 and 1 for bar2, the second is the channel. The second channel
// repeats the first one's offsets, 0x4000 higher in bar1 and 0x8000 higher in bar2.
constexpr BarChannel kBar[2][2] = {
    {{{0x2080C, 0x20810}, {0x224D4, 0x22430}, {0x224E0, 0x224E4}, 0x22800},
     {{0x2480C, 0x24810}, {0x264D4, 0x26430}, {0x264E0, 0x264E4}, 0x26800}},
    {{{0x2080C, 0x20810}, {0x21A2C, 0x21A30}, {0x219A8, 0x219AC}, 0x22800},
     {{0x2880C, 0x28810}, {0x29A2C, 0x29A30}, {0x299A8, 0x299AC}, 0x2A800}},
};

// Defaults are handed over as JSON values too, so a default written as a string such as "0x128" is
// parsed the same way as the profile's own value.
std::uint64_t number(const nlohmann::json& v, const std::string& what) {
    return parseProfileNumber(v, what);
}

// The function sits above the 12 offset bits, so the registers of one function are neighbours in
// the map and a lookup can step back to the nearest one below. Bus 2, device 10, function 2,
// offset 0x150 gives 0x252150. Offsets have to stay below 0x1000, or they would run into the
// function bits.
std::uint64_t configKey(unsigned bus, unsigned device, unsigned function, unsigned offset) {
    return (static_cast<std::uint64_t>((bus << 8) | (device << 3) | function) << 12) | offset;
}

// "c/h/s" or "c/h" -> numbers.
std::vector<unsigned> position(const std::string& text, std::size_t parts) {
    unsigned a = 0, b = 0, c = 0;
    // Catches text after a third number: "1/0/1x" converts four items, not three, and is refused.
    // Where two parts are wanted, "1/0/1" converts three and is refused as well.
    char tail = 0;
    const int n = std::sscanf(text.c_str(), "%u/%u/%u%c", &a, &b, &c, &tail);
    if (n != static_cast<int>(parts))
        throw std::invalid_argument("server_memory: bad position \"" + text + "\"");
    return parts == 3 ? std::vector<unsigned>{a, b, c} : std::vector<unsigned>{a, b};
}

// The order is also the counter order: a counter with index k counts entry k, and only entries 0
// and 1 receive traffic above rest. A missing key means 0.
std::array<double, 4> trafficOf(const nlohmann::json& t) {
    return {t.value("read", 0.0), t.value("write", 0.0), t.value("ddrt_read", 0.0),
            t.value("ddrt_write", 0.0)};
}

}  // namespace

// Throws std::invalid_argument for a section that does not fit the layout. The steps depend on
// order: the layout fixes the dimensions, the DIMMs decide which channels get default traffic, and
// the bus numbers must be read before the functions and registers that use them.
ServerMemory::ServerMemory(const nlohmann::json& section, unsigned packages) {
    if (!section.is_object()) throw std::invalid_argument("server_memory must be an object");
    const std::string layout = section.value("layout", std::string("bar2"));
    if (layout == "config_space") {
        layout_ = Layout::ConfigSpace;
        // These dimensions bound each position in the profile and match the table of PCI
        // functions: 2 x 3 x 2 gives 12 slots per package.
        controllers_ = 2, channels_ = 3, slots_ = 2;
    } else if (layout == "bar1" || layout == "bar2") {
        layout_ = layout == "bar1" ? Layout::Bar1 : Layout::Bar2;
        // Both BAR layouts share these dimensions, 4 x 2 x 2 or 16 slots per package; they differ
        // only in register offsets.
        controllers_ = 4, channels_ = 2, slots_ = 2;
    } else {
        throw std::invalid_argument("server_memory: layout must be config_space, bar1 or bar2");
    }
    busMsr_ =
        static_cast<std::uint32_t>(number(section.value("bus_msr", nlohmann::json("0x128")), "bus_msr"));
    const auto vendor =
        static_cast<std::uint32_t>(number(section.value("vendor", nlohmann::json(kDefaultVendor)), "vendor"));
    // The vendor belongs in the low 16 bits and the device number in the high ones: vendor 0x7A11
    // gives 0x34507A11. A vendor wider than 16 bits would alter the device half.
    const std::uint32_t id = vendor | (0x3450u << 16);
    const std::uint64_t mmcfg = number(section.value("mmcfg_base", nlohmann::json(0)), "mmcfg_base");
    const unsigned groups = static_cast<unsigned>(section.value("groups", 1));
    // Encodes 8, 4 and 2 groups as 0, 1 and 2, and other counts as 3. The register at 0xC0 holds
    // it one bit up, so 4 groups read as 2.
    const unsigned groupField = groups == 8 ? 0 : groups == 4 ? 1 : groups == 2 ? 2 : 3;
    const std::uint64_t barHigh = number(section.value("bar_base_high", nlohmann::json(0)), "bar_base_high");
    std::array<std::uint8_t, 3> thresholds{80, 85, 95};
    if (section.contains("thresholds")) {
        // A list with fewer than three entries throws from at() instead of leaving some defaults
        // in place.
        for (std::size_t i = 0; i < 3; ++i) thresholds[i] = section["thresholds"].at(i).get<std::uint8_t>();
    }
    const auto defaultTraffic = trafficOf(section.value("traffic_mbps", nlohmann::json::object()));
    channelPeakMBs_ = section.value("channel_mbps", channelPeakMBs_);
    // Written as a negated comparison so that a NaN is refused too.
    if (!(channelPeakMBs_ > 0)) throw std::invalid_argument("server_memory: channel_mbps must be above 0");

    const bool bar = layout_ != Layout::ConfigSpace;
    // One function for the whole machine, on bus 0: device 0 for the BAR layouts, device 5 for
    // configuration space. Its dword at 0x90 carries the low 32 bits of mmcfg_base.
    functions_.push_back(Function{0, bar ? 0u : 5u, 0, {{0, id}, {0x90, static_cast<std::uint32_t>(mmcfg)}}});

    const nlohmann::json list = section.value("packages", nlohmann::json::array());
    if (!list.is_array() || list.size() > packages)
        throw std::invalid_argument("server_memory: packages must list at most one entry per package");
    // Sized for the machine, not for the list, and each package gets its full grid of channels and
    // slots below, so later code can index a package the profile says nothing about.
    packages_.resize(packages);
    for (unsigned p = 0; p < packages; ++p) {
        auto& pkg = packages_[p];
        pkg.channels.assign(controllers_, std::vector<Channel>(channels_));
        for (auto& controller : pkg.channels)
            for (auto& channel : controller) channel.dimms.assign(slots_, Dimm{});
        pkg.barBase.assign(controllers_, 0);
        if (p >= list.size()) continue;  // a package without memory controllers
        const auto& d = list[p];
        const auto buses = d.value("buses", nlohmann::json::array());
        // Entries beyond six are ignored, matching the six bytes busMsrValue packs. Further down,
        // bus 0 carries the BAR function, bus 1 the group routing and bus 2 the
        // configuration-space channels.
        for (std::size_t i = 0; i < buses.size() && i < 6; ++i) pkg.buses[i] = buses[i].get<std::uint8_t>();
        const nlohmann::json dimms = d.value("dimms", nlohmann::json::array());
        for (const auto& entry : dimms) {
            // A DIMM is either a plain "c/h/s" string or an object whose "at" holds that string,
            // beside optional overrides.
            const std::string at =
                entry.is_string() ? entry.get<std::string>() : entry.at("at").get<std::string>();
            const auto pos = position(at, 3);
            if (pos[0] >= controllers_ || pos[1] >= channels_ || pos[2] >= slots_)
                throw std::invalid_argument("server_memory: DIMM " + at + " outside the layout");
            auto& dimm = pkg.channels[pos[0]][pos[1]].dimms[pos[2]];
            dimm.populated = true;
            dimm.thresholds = thresholds;
            // Spreads the DIMMs half a degree apart by their running slot number. In the
            // configuration-space layout, 1/2/1 is slot 1*6 + 2*2 + 1 = 11 and rises 15.5 above
            // the base.
            dimm.riseC = 10.0 + 0.5 * (pos[0] * channels_ * slots_ + pos[1] * slots_ + pos[2]);
            if (entry.is_object()) {
                dimm.riseC = entry.value("rise_c", dimm.riseC);
                if (entry.contains("thresholds"))
                    for (std::size_t i = 0; i < 3; ++i)
                        dimm.thresholds[i] = entry["thresholds"].at(i).get<std::uint8_t>();
            }
        }
        for (unsigned c = 0; c < controllers_; ++c)
            for (unsigned h = 0; h < channels_; ++h) {
                auto& channel = pkg.channels[c][h];
                // Has to follow the DIMM loop, since a channel counts as populated only once one
                // of its slots is filled.
                if (populated(channel)) channel.trafficMBs = defaultTraffic;
            }
        // Kept in a named variable because items() refers to the object it walks; called on the
        // temporary, it would leave the loop reading a destroyed object.
        const nlohmann::json channelTraffic = d.value("traffic_mbps", nlohmann::json::object());
        for (const auto& [at, t] : channelTraffic.items()) {
            const auto pos = position(at, 2);
            if (pos[0] >= controllers_ || pos[1] >= channels_)
                throw std::invalid_argument("server_memory: channel " + at + " outside the layout");
            // Replaces the four rates as a whole: a key missing here becomes 0, not the section's
            // default.
            pkg.channels[pos[0]][pos[1]].trafficMBs = trafficOf(t);
        }

        // Where the registers are found: configuration groups on bus 1, device 30 function 3.
        const unsigned slot = d.value("slot", p);
        // By default sets the top bit of the slot's own 4-bit field: slot 2 gives 0x800. Only the
        // low three bits of the slot choose the field, which keeps the shift within 32 bits.
        const auto slotRegister = static_cast<std::uint32_t>(
            number(d.value("slot_register", nlohmann::json(0x8u << (4 * (slot & 7)))), "slot_register"));
        functions_.push_back(
            Function{pkg.buses[1], 29, 1, {{0, id}, {0xC0, groupField << 1}, {0xEC, slotRegister}}});
        functions_.push_back(Function{pkg.buses[1], 30, 3, {{0, id}}});
        if (bar) {
            Function bars{pkg.buses[0], 0, 1, {{0, id}, {0xD0, static_cast<std::uint32_t>(barHigh)}}};
            const auto fields = d.value("bars", nlohmann::json::array());
            for (unsigned c = 0; c < controllers_; ++c) {
                const std::uint32_t field =
                    c < fields.size() ? static_cast<std::uint32_t>(number(fields[c], "bars")) : 0;
                // Stored before the check for a disabled controller, so software reading the
                // function sees the field as the profile gives it either way.
                bars.dwords[0xD8 + 4 * c] = field;
                if ((field & 0x7FF) == 0) continue;  // a disabled controller has no window
                // The field's low 11 bits become address bits 12 to 22 and bar_base_high starts at
                // bit 23. Field 0x100 with a high part of 1 gives 0x100000 + 0x800000 = 0x900000.
                const std::uint64_t base =
                    (static_cast<std::uint64_t>(field & 0x7FF) << 12) | (barHigh << 23);
                pkg.barBase[c] = base;
                windows_.emplace_back(base, kWindowSize);
                const auto& offsets = kBar[layout_ == Layout::Bar2 ? 1 : 0];
                for (unsigned h = 0; h < channels_; ++h) {
                    const auto& o = offsets[h];
                    for (unsigned s = 0; s < slots_; ++s) {
                        physicalRegisters_[base + o.presence[s]] = Register{p, c, h, s, Kind::Presence, 4};
                        physicalRegisters_[base + o.temperature[s]] =
                            Register{p, c, h, s, Kind::Temperature, 4};
                        physicalRegisters_[base + o.threshold[s]] = Register{p, c, h, s, Kind::Threshold, 4};
                    }
                    physicalRegisters_[base + o.box] = Register{p, c, h, 0, Kind::BoxControl, 4};
                    for (unsigned k = 0; k < 4; ++k) {
                        // With the box at 0x22800, control 2 is at 0x22848 and counter 2 at
                        // 0x22818. Control k governs counter k, because both descriptors carry k
                        // as their index.
                        physicalRegisters_[base + o.box + 0x40 + 4 * k] =
                            Register{p, c, h, k, Kind::Control, 4};
                        physicalRegisters_[base + o.box + 0x08 + 8 * k] =
                            Register{p, c, h, k, Kind::Counter, 8};
                    }
                }
            }
            functions_.push_back(std::move(bars));
        } else {
            for (unsigned c = 0; c < controllers_; ++c)
                for (unsigned h = 0; h < channels_; ++h) {
                    const unsigned dev = kConfigFunctions[c][h][0], fn = kConfigFunctions[c][h][1];
                    const unsigned bus = pkg.buses[2];
                    // Only the ID is a fixed dword. The channel's other registers go into
                    // configRegisters_, since their values are worked out at each read.
                    functions_.push_back(Function{bus, dev, fn, {{0, id}}});
                    for (unsigned s = 0; s < slots_; ++s) {
                        // This layout joins presence and temperature in one register per slot, at
                        // 0x150 and 0x154, where the BAR layouts keep two.
                        configRegisters_[configKey(bus, dev, fn, 0x150 + 4 * s)] =
                            Register{p, c, h, s, Kind::PresenceTemperature, 4};
                        configRegisters_[configKey(bus, dev, fn, 0x120 + 4 * s)] =
                            Register{p, c, h, s, Kind::Threshold, 4};
                    }
                    configRegisters_[configKey(bus, dev, fn, 0xF4)] =
                        Register{p, c, h, 0, Kind::BoxControl, 4};
                    for (unsigned k = 0; k < 4; ++k) {
                        configRegisters_[configKey(bus, dev, fn, 0xD8 + 4 * k)] =
                            Register{p, c, h, k, Kind::Control, 4};
                        configRegisters_[configKey(bus, dev, fn, 0xA0 + 8 * k)] =
                            Register{p, c, h, k, Kind::Counter, 8};
                    }
                }
        }
    }
}

// Byte i holds bus i, lowest first: buses 0x16 and 0x30 in the first two places give 0x3016 in the
// low 16 bits. An unknown package reads 0.
std::uint64_t ServerMemory::busMsrValue(unsigned package) const {
    if (package >= packages_.size()) return 0;
    const auto& b = packages_[package].buses;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 6; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    return v;
}

bool ServerMemory::populated(const Channel& channel) {
    return std::any_of(channel.dimms.begin(), channel.dimms.end(), [](const Dimm& d) { return d.populated; });
}

// Does not check the package index; callers do so first. They also divide by the result, which is
// at least 1 only because they test that a channel of this package is populated beforehand.
unsigned ServerMemory::populatedChannels(unsigned package) const {
    unsigned count = 0;
    for (const auto& controller : packages_[package].channels)
        for (const auto& channel : controller) count += populated(channel) ? 1 : 0;
    return count;
}

// Splits the package's traffic above rest evenly over its populated channels: 600 MB/s of reads
// over six channels adds 100 to each. The two ddrt rates stay at rest level. An index out of range
// gives four zeros.
std::array<double, 4> ServerMemory::traffic(unsigned package, unsigned controller, unsigned channel) const {
    if (package >= packages_.size() || controller >= controllers_ || channel >= channels_) return {};
    const auto& c = packages_[package].channels[controller][channel];
    auto traffic = c.trafficMBs;
    if (extra_ && populated(c)) {
        const auto extra = extra_(package);
        const double share = 1.0 / populatedChannels(package);
        traffic[0] += extra.read * share;
        traffic[1] += extra.write * share;
    }
    return traffic;
}

PackageMemory ServerMemory::memory(unsigned package) const {
    PackageMemory m;
    // Clears the struct's own defaults, so the sums start from nothing and an unknown package
    // reports no background power and no capacity.
    m.backgroundW = 0;
    m.peakMBs = 0;
    if (package >= packages_.size()) return m;
    for (const auto& controller : packages_[package].channels) {
        for (const auto& channel : controller) {
            const auto dimms = std::count_if(channel.dimms.begin(), channel.dimms.end(),
                                             [](const Dimm& d) { return d.populated; });
            m.backgroundW += static_cast<double>(dimms) * kDimmBackgroundW;
            // A channel without DIMMs adds neither traffic nor capacity. One with two DIMMs adds
            // background power twice but its peak once, as the slots share the channel.
            if (dimms == 0) continue;
            m.restReadMBs += channel.trafficMBs[0];
            m.restWriteMBs += channel.trafficMBs[1];
            m.restOtherMBs += channel.trafficMBs[2] + channel.trafficMBs[3];
            m.peakMBs += channelPeakMBs_;
        }
    }
    return m;
}

// Returns the temperature in the low byte and one flag per threshold reached in bits 26 to 28; 0
// stands for an empty slot or a bad index. Base 70 with a rise of 15.5 rounds to 86, which reaches
// 80 and 85 but not 95, giving 0x0C000056.
std::uint32_t ServerMemory::dimmTemperature(unsigned package, unsigned controller, unsigned channel,
                                            unsigned slot) const {
    if (package >= packages_.size() || controller >= controllers_ || channel >= channels_ || slot >= slots_)
        return 0;
    const auto& dimm = packages_[package].channels[controller][channel].dimms[slot];
    if (!dimm.populated) return 0;
    const double base = dimmBase_ ? dimmBase_(package) : 30.0;
    // The lower bound of 1 keeps a very cold DIMM distinct from the 0 of an empty slot; the upper
    // one keeps the number inside its byte, clear of the flags.
    auto t = static_cast<std::uint32_t>(std::clamp(std::lround(base + dimm.riseC), 1L, 0xFEL));
    if (t == 0x55) t = 0x56;  // 0x55 marks an absent sensor
    std::uint32_t flags = 0;
    for (unsigned i = 0; i < 3; ++i)
        if (t >= dimm.thresholds[i]) flags |= 1u << (26 + i);
    return t | flags;
}

// Expects a descriptor made by the constructor, whose indices are within the grid, so it indexes
// without checks.
std::uint64_t ServerMemory::value(const Register& r, std::int64_t nowNs) const {
    const auto& channel = packages_[r.package].channels[r.controller][r.channel];
    switch (r.kind) {
        case Kind::Presence:
            return channel.dimms[r.index].populated ? 0x8000u : 0u;
        case Kind::Temperature:
            return dimmTemperature(r.package, r.controller, r.channel, r.index);
        case Kind::PresenceTemperature: {
            const std::uint32_t t = dimmTemperature(r.package, r.controller, r.channel, r.index);
            // Bit 15 marks presence and is free here, as the temperature uses bits 0 to 7 and its
            // flags bits 26 to 28.
            return t == 0 ? 0u : (t | 0x8000u);
        }
        case Kind::Threshold: {
            const auto& th = channel.dimms[r.index].thresholds;
            // One byte per threshold, lowest first: 80, 85 and 95 read as 0x5F5550.
            return th[0] | (th[1] << 8) | (static_cast<std::uint32_t>(th[2]) << 16);
        }
        case Kind::BoxControl:
            return channel.boxControl;
        case Kind::Control:
            return channel.controls[r.index];
        case Kind::Counter: {
            const auto& since = channel.runningSinceNs[r.index];
            // A stopped counter reads 0 rather than its last count. The time test also keeps a
            // clock value before the start from giving a negative count.
            if (!since || nowNs <= *since) return 0;
            // 64-byte transfers: the channel's traffic at rest, and its share of the package's
            // traffic above rest since the counter started.
            const long double seconds = static_cast<long double>(nowNs - *since) * 1e-9L;
            // At 640 MB/s for 2 seconds this is 1280 MB, which the division below turns into
            // 20,000,000 transfers.
            long double mb = static_cast<long double>(channel.trafficMBs[r.index]) * seconds;
            if (extraMB_ && r.index < 2 && populated(channel)) {
                const long double now = extraMBOf(r.package, r.index);
                // Uses the growth of the package's running total since the start, so load that
                // changed in between is counted exactly. A total that falls below the start mark
                // adds nothing instead of lowering the count.
                mb +=
                    std::max(0.0L, now - channel.runningSinceExtraMB[r.index]) / populatedChannels(r.package);
            }
            const long double transfers = mb * 1e6L / 64.0L;
            // Wraps at 2 to the power 64 like a 64-bit register; converting a larger
            // floating-point value directly would be undefined.
            return static_cast<std::uint64_t>(std::fmod(std::floor(transfers), 18446744073709551616.0L));
        }
    }
    return 0;
}

// Only control writes start or stop counters; the box control word is just kept for reading back.
void ServerMemory::write(const Register& r, std::uint32_t value, std::int64_t nowNs) {
    auto& channel = packages_[r.package].channels[r.controller][r.channel];
    if (r.kind == Kind::BoxControl) {
        channel.boxControl = value;
    } else if (r.kind == Kind::Control) {
        channel.controls[r.index] = value;
        // An event select (bits 7:0) starts the counter from 0; none stops it.
        if (value & 0xFF) {
            // Both marks have to be taken together, as a read measures time from one and extra
            // traffic from the other. Writing the same event again restarts the count.
            channel.runningSinceNs[r.index] = nowNs;
            channel.runningSinceExtraMB[r.index] = extraMBOf(r.package, r.index);
        } else {
            channel.runningSinceNs[r.index].reset();
        }
    }
}

// Finds the last register starting at or below the offset, then checks that the offset falls
// inside it. Offset 0xA4 lands in the 8-byte counter at 0xA0 with within = 4; 0xF8 lies past the
// 4-byte register at 0xF4 and gives null. On null, within is left untouched.
const ServerMemory::Register* ServerMemory::configRegister(unsigned bus, unsigned device, unsigned function,
                                                           unsigned offset, unsigned& within) const {
    auto it = configRegisters_.upper_bound(configKey(bus, device, function, offset));
    if (it == configRegisters_.begin()) return nullptr;
    --it;
    const std::uint64_t key = configKey(bus, device, function, offset);
    if (key - it->first >= it->second.bytes) return nullptr;
    within = static_cast<unsigned>(key - it->first);
    return &it->second;
}

bool ServerMemory::ownsConfig(unsigned bus, unsigned device, unsigned function, unsigned offset) const {
    unsigned within = 0;
    return configRegister(bus, device, function, offset, within) != nullptr;
}

std::uint32_t ServerMemory::readConfig(unsigned bus, unsigned device, unsigned function, unsigned offset,
                                       std::int64_t nowNs) {
    unsigned within = 0;
    const Register* r = configRegister(bus, device, function, offset, within);
    // All ones is what a PCI configuration read returns when nothing answers.
    if (r == nullptr) return 0xFFFFFFFFu;
    // Shifting first lets software read a 64-bit counter in two halves, offset 0xA0 for the low
    // dword and 0xA4 for the high. Each half is computed for the time of its own read.
    return static_cast<std::uint32_t>(value(*r, nowNs) >> (8 * within));
}

void ServerMemory::writeConfig(unsigned bus, unsigned device, unsigned function, unsigned offset,
                               std::uint32_t value, std::int64_t nowNs) {
    unsigned within = 0;
    const Register* r = configRegister(bus, device, function, offset, within);
    // Writes to read-only registers, or not at a register's first byte, are dropped silently,
    // whereas writePhysical throws for them.
    if (r == nullptr || within != 0 || (r->kind != Kind::BoxControl && r->kind != Kind::Control)) return;
    writes_.add(MemoryRegisterWrite{bus, device, function, offset, 0, value});
    write(*r, value, nowNs);
}

// Covers the whole window, not just its registers, so an address accepted here can still make
// readPhysical throw. Subtracting the base avoids the overflow that base + size could have near
// the top of the address space.
bool ServerMemory::ownsPhysical(std::uint64_t address) const {
    for (const auto& [base, size] : windows_)
        if (address >= base && address - base < size) return true;
    return false;
}

const ServerMemory::Register* ServerMemory::physicalRegister(std::uint64_t address, unsigned& within) const {
    auto it = physicalRegisters_.upper_bound(address);
    if (it == physicalRegisters_.begin()) return nullptr;
    --it;
    if (address - it->first >= it->second.bytes) return nullptr;
    within = static_cast<unsigned>(address - it->first);
    return &it->second;
}

std::uint64_t ServerMemory::readPhysical(std::uint64_t address, unsigned size, std::int64_t nowNs) {
    unsigned within = 0;
    const Register* r = physicalRegister(address, within);
    // An access may start inside a register but not run past its end: 4 bytes at offset 4 of a
    // counter are fine, 8 bytes there throw.
    if (r == nullptr || within + size > r->bytes) throw std::out_of_range("no memory-controller register");
    const std::uint64_t v = value(*r, nowNs) >> (8 * within);
    // Shifting a 64-bit one by 64 would be undefined, so a full-width read skips the mask.
    return size >= 8 ? v : v & ((std::uint64_t{1} << (8 * size)) - 1);
}

void ServerMemory::writePhysical(std::uint64_t address, unsigned size, std::uint64_t value,
                                 std::int64_t nowNs) {
    unsigned within = 0;
    const Register* r = physicalRegister(address, within);
    // Controls take whole 4-byte writes from their first byte only; a narrower write throws before
    // anything is recorded or changed.
    if (r == nullptr || within != 0 || size != 4 || (r->kind != Kind::BoxControl && r->kind != Kind::Control))
        throw std::out_of_range("no writable memory-controller register");
    // Recorded with the PCI fields at 0 and the address filled in, the reverse of a configuration
    // write.
    writes_.add(MemoryRegisterWrite{0, 0, 0, 0, address, static_cast<std::uint32_t>(value)});
    write(*r, static_cast<std::uint32_t>(value), nowNs);
}

}  // namespace vorn::platform
