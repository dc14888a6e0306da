#include "platform/machine/Machine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/machine/AcpiLayout.h"
#include "platform/machine/CpuidModel.h"
#include "platform/machine/DiscreteGpu.h"
#include "platform/machine/EmbeddedController.h"
#include "platform/machine/FirmwareMailbox.h"
#include "platform/machine/GraphicsLoad.h"
#include "platform/machine/HostLoad.h"
#include "platform/machine/MachineTestAccess.h"
#include "platform/machine/MemoryLoad.h"
#include "platform/machine/PlatformState.h"
#include "platform/machine/PowerModel.h"
#include "platform/machine/ServerMemory.h"
#include "platform/machine/SharedRam.h"

namespace vorn::platform {

namespace {

constexpr std::uint64_t kPmTimerHz = 3'579'545;
constexpr std::uint64_t kFirmwareArea = 0x7FF30000;

enum class Scope { Thread, Core, Package };

// One declared register: MSR, MMIO register, port or PCI configuration register.
struct Decl {
    Scope scope = Scope::Package;
    std::uint64_t reset = 0;
    std::uint64_t writable = 0;
    std::uint64_t logBits = 0;  // sticky bits that software clears by writing 0
    unsigned widthBits = 64;    // counters wrap at this width
    unsigned bytes = 4;         // MMIO / port access width
    std::string behaviour;
    nlohmann::json raw;
};

std::uint64_t widthMask(unsigned bits) {
    return bits >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << bits) - 1);
}

std::string hexText(std::uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
    return b;
}

Decl parseDecl(const nlohmann::json& v, const std::string& where, unsigned defaultBytes) {
    Decl d;
    d.bytes = defaultBytes;
    d.widthBits = defaultBytes * 8;
    d.raw = v;
    if (!v.is_object()) {
        d.reset = parseProfileNumber(v, where);
        return d;
    }
    if (auto it = v.find("scope"); it != v.end()) {
        const std::string s = it->is_string() ? it->get<std::string>() : "";
        if (s == "thread") {
            d.scope = Scope::Thread;
        } else if (s == "core") {
            d.scope = Scope::Core;
        } else if (s == "package") {
            d.scope = Scope::Package;
        } else {
            throw ProfileError(where + ": scope must be \"thread\", \"core\" or \"package\"");
        }
    }
    if (auto it = v.find("reset"); it != v.end()) {
        d.reset = parseProfileNumber(*it, where + " reset");
    }
    if (auto it = v.find("writable"); it != v.end()) {
        d.writable = parseProfileNumber(*it, where + " writable");
    }
    if (auto it = v.find("clear_on_zero"); it != v.end()) {
        d.logBits = parseProfileNumber(*it, where + " clear_on_zero");
    }
    if (auto it = v.find("bytes"); it != v.end()) {
        d.bytes = static_cast<unsigned>(parseProfileNumber(*it, where + " bytes"));
        if (d.bytes != 1 && d.bytes != 2 && d.bytes != 4 && d.bytes != 8) {
            throw ProfileError(where + ": bytes must be 1, 2, 4 or 8");
        }
        d.widthBits = d.bytes * 8;
    }
    if (auto it = v.find("width"); it != v.end()) {
        d.widthBits = static_cast<unsigned>(parseProfileNumber(*it, where + " width"));
        if (d.widthBits == 0 || d.widthBits > 64) {
            throw ProfileError(where + ": width must be from 1 to 64 bits");
        }
    }
    if (auto it = v.find("behaviour"); it != v.end()) {
        if (!it->is_string()) {
            throw ProfileError(where + ": behaviour must be a name");
        }
        d.behaviour = it->get<std::string>();
    }
    return d;
}

// Merges a register section of the register base with the profile's own (the profile wins per
// key, null removes the base's key; MMIO regions merge their register maps).
nlohmann::json mergeSection(const nlohmann::json& base, const nlohmann::json& own, bool regions) {
    nlohmann::json out = base.is_object() ? base : nlohmann::json::object();
    if (!own.is_object()) {
        return out;
    }
    for (const auto& [k, v] : own.items()) {
        if (regions && out.contains(k) && out[k].is_object() && v.is_object()) {
            auto merged = out[k];
            for (const auto& [rk, rv] : v.items()) {
                if (rk == "registers" && merged.contains("registers") && rv.is_object()) {
                    for (const auto& [reg, entry] : rv.items()) {
                        if (entry.is_null()) {
                            merged["registers"].erase(reg);
                        } else {
                            merged["registers"][reg] = entry;
                        }
                    }
                } else {
                    merged[rk] = rv;
                }
            }
            out[k] = merged;
        } else if (v.is_null()) {
            out.erase(k);  // a profile's null removes what the base declares
        } else {
            out[k] = v;
        }
    }
    return out;
}

nlohmann::json loadRegisterBase(const MachineProfile& profile) {
    std::string name = "client";
    if (auto it = profile.raw().find("register_base"); it != profile.raw().end()) {
        if (it->is_null() || (it->is_string() && it->get<std::string>() == "none")) {
            return nlohmann::json::object();
        }
        if (!it->is_string()) {
            throw ProfileError(profile.name() + ": \"register_base\" must be a name");
        }
        name = it->get<std::string>();
    }
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
        throw ProfileError(profile.name() + ": register base \"" + name + "\" is not a plain name");
    }
    const auto file = MachineProfile::profilesDirectory() / "registers" / (name + ".json");
    std::ifstream in(file);
    if (!in) {
        throw ProfileError(profile.name() + ": register base " + file.string() + " cannot be read");
    }
    try {
        return nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw ProfileError(file.string() + ": " + e.what());
    }
}

// Turbo ratio limits (one ratio per byte, by active-core group) from the profile's own maximum
// turbo: byte i is the maximum less "below" less step i, never under the minimum ratio.
std::uint64_t turboRatioLimits(const MachineProfile& profile, const nlohmann::json& v,
                               const std::string& where) {
    static const std::array<unsigned, 8> kSteps{0, 0, 1, 2, 3, 3, 4, 4};
    const auto& ps = profile.pstates();
    const unsigned top = std::max(ps.maxTurboRatio, ps.baseRatio);
    const unsigned below = v.value("below", 0u);
    std::array<unsigned, 8> steps = kSteps;
    if (auto it = v.find("steps"); it != v.end()) {
        if (!it->is_array() || it->size() != 8) {
            throw ProfileError(where + ": steps must be a list of 8 ratios");
        }
        for (unsigned i = 0; i < 8; ++i) {
            steps[i] = (*it)[i].get<unsigned>();
        }
    }
    std::uint64_t word = 0;
    for (unsigned i = 0; i < 8; ++i) {
        const unsigned drop = below + steps[i];
        const unsigned ratio = std::max(ps.minRatio, drop < top ? top - drop : 0u);
        word |= static_cast<std::uint64_t>(std::min(ratio, 255u)) << (8 * i);
    }
    return word;
}

// The active-core counts of the turbo ratio limits' eight groups (cumulative, one per byte) over
// the cores of one kind in a package ("core_type", default "big"; every core when the package has
// none of that kind): one core per group up to eight cores, the cores spread evenly over the
// groups beyond, so the last group reaches the package's last core of that kind.
std::uint64_t turboRatioCores(const MachineProfile& profile, const nlohmann::json& v) {
    const std::string kind = v.value("core_type", std::string("big"));
    unsigned cores = 0, all = 0;
    for (const auto& type : profile.coreTypes()) {
        all += type.count;
        if (type.name == kind) cores += type.count;
    }
    if (cores == 0) cores = all;
    std::uint64_t word = 0;
    for (unsigned k = 0; k < 8; ++k) {
        const unsigned count = cores <= 8 ? k + 1 : ((k + 1) * cores + 7) / 8;
        word |= static_cast<std::uint64_t>(std::min(count, 255u)) << (8 * k);
    }
    return word;
}

// What the registers computed from the profile need of it: the turbo ratio limits the processor
// reports and which of them each core follows, the power unit, the TDP and PL2.
struct ProfileFigures {
    std::vector<TurboLimits> turbo;
    std::vector<int> coreTurbo;  // per global core: index into turbo, or -1
    double powerUnitW = 0.125;
    double tdpW = 0, pl2W = 0;
    unsigned baseRatio = 0, minRatio = 0, maxTurboRatio = 0;

    // The highest ratio of a core: its turbo limit with one core active.
    unsigned highestRatio(unsigned globalCore) const {
        const int t = globalCore < coreTurbo.size() ? coreTurbo[globalCore] : -1;
        return t < 0 ? maxTurboRatio : std::min(maxTurboRatio, turbo[static_cast<std::size_t>(t)].ratio(1));
    }
    // Watts as a power field in the package's power units.
    std::uint64_t units(double watts) const {
        return static_cast<std::uint64_t>(std::clamp(std::lround(watts / powerUnitW), 0L, 0x7FFFL));
    }
};

ProfileFigures profileFigures(const MachineProfile& p, const nlohmann::json& msrSection) {
    std::map<std::uint32_t, nlohmann::json> byIndex;
    for (const auto& [key, v] : msrSection.items()) {
        byIndex[static_cast<std::uint32_t>(parseProfileNumber(nlohmann::json(key), "msr index"))] = v;
    }
    const auto behaviourOf = [&](std::uint32_t index) {
        auto it = byIndex.find(index);
        return it != byIndex.end() && it->second.is_object() ? it->second.value("behaviour", std::string())
                                                             : std::string();
    };
    const auto resetOf = [&](std::uint32_t index) -> std::optional<std::uint64_t> {
        auto it = byIndex.find(index);
        if (it == byIndex.end() || !behaviourOf(index).empty()) return std::nullopt;
        return parseDecl(it->second, "msr " + hexText(index), 8).reset;
    };
    ProfileFigures f;
    const auto& ps = p.pstates();
    f.baseRatio = ps.baseRatio;
    f.minRatio = ps.minRatio;
    f.maxTurboRatio = std::max(ps.maxTurboRatio, ps.baseRatio);
    if (auto units = resetOf(0x606)) f.powerUnitW = std::ldexp(1.0, -static_cast<int>(*units & 0xF));
    f.tdpW = p.power().tdpW;
    f.pl2W = f.tdpW * 1.25;
    if (auto limits = resetOf(0x610)) f.pl2W = static_cast<double>((*limits >> 32) & 0x7FFF) * f.powerUnitW;

    // Each turbo ratio limit MSR with the active-core counts of its groups at the next index.
    std::vector<std::string> kinds;
    for (const auto& [index, v] : byIndex) {
        if (behaviourOf(index) != "turbo_ratio_limits") continue;
        const nlohmann::json counted =
            behaviourOf(index + 1) == "turbo_ratio_cores" ? byIndex.at(index + 1) : nlohmann::json::object();
        const std::uint64_t ratios = turboRatioLimits(p, v, "msr " + hexText(index));
        const std::uint64_t counts = turboRatioCores(p, counted);
        TurboLimits limits;
        for (unsigned i = 0; i < 8; ++i) {
            limits.groups.emplace_back(static_cast<unsigned>((counts >> (8 * i)) & 0xFF),
                                       static_cast<unsigned>((ratios >> (8 * i)) & 0xFF));
        }
        f.turbo.push_back(std::move(limits));
        kinds.push_back(counted.value("core_type", std::string("big")));
    }
    // A core follows the limits the processor reports for its own kind, hybrid or not (a part of
    // small cores alone runs them at the small cores' limits, which is what a monitor reads for
    // them); a kind without limits of its own follows the big cores'.
    const auto tableOf = [&](const std::string& kind) {
        const auto it = std::find(kinds.begin(), kinds.end(), kind);
        return it == kinds.end() ? -1 : static_cast<int>(it - kinds.begin());
    };
    for (const auto& cpu : p.logicalCpus()) {
        if (f.coreTurbo.size() <= cpu.globalCore) f.coreTurbo.resize(cpu.globalCore + 1, -1);
        const int own = tableOf(p.coreTypes()[cpu.coreType].name);
        f.coreTurbo[cpu.globalCore] = own >= 0 ? own : tableOf("big");
    }
    return f;
}

// Registers computed once from the profile's own description: their value per instance, of the
// global core `coreOf` gives (none for a register of any other behaviour).
std::optional<std::vector<std::uint64_t>> computedRegister(const MachineProfile& p, const ProfileFigures& f,
                                                           const Decl& d, const std::string& where,
                                                           unsigned instances,
                                                           const std::function<unsigned(unsigned)>& coreOf) {
    const auto& b = d.behaviour;
    std::uint64_t value = 0;
    if (b == "turbo_ratio_limits") {
        value = turboRatioLimits(p, d.raw, where);
    } else if (b == "turbo_ratio_cores") {
        value = turboRatioCores(p, d.raw);
    } else if (b == "peak_power_limit") {
        // PL4, in power units in bits 12:0 (the package current limit reads the same field in
        // 1/8 A): a tenth above PL2 in whole watts, so the peak is never below the short limit.
        const std::uint64_t field = std::min<std::uint64_t>(f.units(std::ceil(1.1 * f.pl2W - 1e-9)), 0x1FFF);
        value = (d.reset & ~std::uint64_t{0x1FFF}) | field;
    } else if (b == "config_tdp_nominal") {
        value = (d.reset & ~std::uint64_t{0xFF}) | f.baseRatio;
    } else if (b == "turbo_activation_ratio") {
        value =
            (d.reset & ~std::uint64_t{0xFF}) | std::max(f.minRatio, f.baseRatio - std::min(f.baseRatio, 1u));
    } else if (b == "config_tdp_level") {
        // Level 1 the TDP five ratios below the base, level 2 a quarter above the TDP (whole watts)
        // five ratios above it, within the minimum ratio and the maximum turbo.
        const unsigned level = d.raw.value("level", 1u);
        if (level != 1 && level != 2) throw ProfileError(where + ": level must be 1 or 2");
        const double watts = level == 1 ? f.tdpW : std::floor(1.25 * f.tdpW + 1e-9);
        const unsigned ratio = level == 1 ? std::max(f.minRatio, f.baseRatio - std::min(f.baseRatio, 5u))
                                          : std::min(f.maxTurboRatio, f.baseRatio + 5);
        value = (static_cast<std::uint64_t>(ratio) << 16) | f.units(watts);
    } else if (b == "hwp_capabilities") {
        // Highest, guaranteed, most efficient and lowest performance (bytes 0 to 3) of each core:
        // its turbo limit with one core active, the base, a fifth of the way from the minimum
        // ratio to the base, and the minimum ratio.
        std::vector<std::uint64_t> values(instances);
        for (unsigned i = 0; i < instances; ++i) {
            const unsigned highest = f.highestRatio(coreOf(i));
            const unsigned guaranteed = std::min(highest, f.baseRatio);
            const unsigned efficient = std::min(guaranteed, f.minRatio + (f.baseRatio - f.minRatio) / 5);
            values[i] = (d.reset & ~std::uint64_t{0xFFFFFFFF}) | highest | (guaranteed << 8) |
                        (efficient << 16) | (std::uint64_t{f.minRatio} << 24);
        }
        return values;
    } else if (b == "hwp_request") {
        // The request the operating system leaves on each CPU: its own lowest to highest
        // performance (bytes 0 and 1), so the request never holds a core below its capabilities.
        std::vector<std::uint64_t> values(instances);
        for (unsigned i = 0; i < instances; ++i) {
            values[i] = (d.reset & ~std::uint64_t{0xFFFF}) | f.minRatio |
                        (std::uint64_t{f.highestRatio(coreOf(i))} << 8);
        }
        return values;
    } else {
        return std::nullopt;
    }
    return std::vector<std::uint64_t>(instances, value);
}

unsigned bdfKey(unsigned bus, unsigned dev, unsigned fn) {
    return (bus << 8) | (dev << 3) | fn;
}

int energyDomain(const std::string& name) {
    static const std::map<std::string, EnergyDomain> names{{"package", EnergyDomain::Package},
                                                           {"cores", EnergyDomain::Cores},
                                                           {"pp0", EnergyDomain::Cores},
                                                           {"graphics", EnergyDomain::Graphics},
                                                           {"pp1", EnergyDomain::Graphics},
                                                           {"platform", EnergyDomain::Platform},
                                                           {"psys", EnergyDomain::Platform},
                                                           {"dram", EnergyDomain::Dram},
                                                           {"system_agent", EnergyDomain::SystemAgent}};
    auto it = names.find(name);
    return it == names.end() ? -1 : static_cast<int>(it->second);
}

int coreStateIndex(const std::string& s) {
    static const std::map<std::string, int> names{{"c1", 0}, {"c3", 1}, {"c6", 2}, {"c7", 3}};
    auto it = names.find(s);
    return it == names.end() ? -1 : it->second;
}

int packageStateIndex(const std::string& s) {
    static const std::map<std::string, int> names{{"pc2", 0}, {"pc3", 1}, {"pc6", 2}, {"pc7", 3},
                                                  {"pc8", 4}, {"pc9", 5}, {"pc10", 6}};
    auto it = names.find(s);
    return it == names.end() ? -1 : it->second;
}

[[noreturn]] void gp(const std::string& what) {
    throw MachineFault(MachineFault::Kind::GeneralProtection, what);
}
[[noreturn]] void av(const std::string& what) {
    throw MachineFault(MachineFault::Kind::AccessViolation, what);
}

}  // namespace

struct MsrEntry {
    Decl decl;
    std::vector<std::uint64_t> value;                  // plain value, or the counter offset (wrapping)
    std::vector<std::uint64_t> sticky;                 // log bits set and not yet cleared
    std::vector<std::array<std::uint64_t, 3>> events;  // PL1, PL2, thermal episodes already in sticky
    bool fail = false;
};

struct MmioRegister {
    Decl decl;
    std::uint64_t value = 0;
    bool written = false;  // "power_limit": software wrote the copy, which no longer follows its MSR
    std::uint64_t sticky = 0;
    std::array<std::uint64_t, 3> events{};
    // "vpu_temperature": the card's heat (W held steady), as of heatNs (negative: not read yet; a
    // card first read is taken as settled at what it draws then).
    double heatW = 0;
    std::int64_t heatNs = -1;
};

struct MmioRegion {
    std::string name;
    std::uint64_t fixedBase = 0;
    bool hasBar = false;
    unsigned barBdf = 0, barOffset = 0;
    std::uint64_t size = 0;
    std::string undeclared = "fault";  // "fault", "zero" or "ones"
    std::map<std::uint64_t, MmioRegister> registers;
};

struct PciFunction {
    std::array<std::uint8_t, 4096> bytes{};
    std::array<std::uint8_t, 4096> writable{};
};

struct PortEntry {
    Decl decl;
    std::uint32_t value = 0;
};

struct Machine::State {
    State(const MachineProfile& p, std::shared_ptr<MachineClock> c);

    // ---- immutable after construction ----
    MachineProfile profile;
    std::shared_ptr<MachineClock> clock;
    CpuidModel cpuid;
    AcpiLayout acpi;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ramRanges;
    unsigned cores = 0;
    std::vector<unsigned> cpuCore, cpuPackage, corePackage;

    // ---- mutable: guarded by mutex ----
    mutable std::mutex mutex;  // the one lock of the machine's state
    std::map<std::uint32_t, MsrEntry> msrs;
    std::vector<MmioRegion> regions;
    std::map<unsigned, PciFunction> pci;
    std::map<std::uint16_t, PortEntry> ports;
    std::unique_ptr<SharedRam> ram;  // the RAM ranges' bytes (touched without the lock by views)
    std::map<std::uint64_t, std::uint64_t> allocations;  // address -> size
    std::uint32_t configAddress = 0;
    std::array<std::uint8_t, 256> cmos{};
    std::uint8_t cmosIndex = 0, cmosHighIndex = 0;
    std::map<std::pair<unsigned, unsigned>, std::uint32_t> sideband;
    FirmwareMailbox pcode, graphicsMailbox, ocMailbox;
    PowerModel power;
    std::unique_ptr<HostLoad> hostLoad;
    std::optional<double> fixedLoad;
    std::optional<std::vector<double>> fixedLoads;  // per logical CPU; those beyond are idle
    std::optional<std::vector<double>> injectedBusy;
    // The integrated graphics' load: what the programs that load it report (none without
    // integrated graphics), never below the profile's own share; a test may fix it.
    std::unique_ptr<GraphicsLoad> graphicsLoad;
    // The memory workers' streams (none without a state folder).
    std::unique_ptr<MemoryLoad> memoryLoad;
    std::vector<MemoryStream> memoryStreams;  // as the model last took them
    double profileGraphicsBusy = 0;
    std::optional<double> injectedGraphicsBusy;
    // The thermal sensors' readouts: each package's sensors are sampled together once per sensor
    // period of the model's clock (at the first read in it), and a readout spans the samples of
    // the last kSensorSpanPeriods periods and the present one: a core the coolest of its own, the
    // package the hottest of its. Two reads at most that many periods apart (a monitor reading a
    // package and its cores one after another, however long the host takes between the reads)
    // share a sample, whose package is its hottest point, so the package never reads below a core.
    static constexpr std::int64_t kSensorPeriodNs = 200'000'000;
    static constexpr std::int64_t kSensorSpanPeriods = 10;
    struct SensorSample {
        std::int64_t period = -1;
        double packageC = 0;
        std::vector<double> coreC;  // per global core of the package's, indexed by global core
    };
    struct Sensors {
        std::deque<SensorSample> samples;  // oldest first, the present period's last
    };
    std::vector<Sensors> sensors;  // per package
    // The graphics frequency limit register (region, offset) and its unit, when declared.
    std::optional<std::pair<std::size_t, std::uint64_t>> graphicsLimitAt;
    double graphicsLimitUnitMhz = 50;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> failingRanges;
    std::set<std::uint32_t> failingMsrReads, failingMsrWrites;  // one direction alone faults
    bool recordingMsrWrites = false;
    BoundedRecord<MsrWrite> msrWriteRecord{MachineTestAccess::kMsrWriteRecordLimit};
    std::vector<std::uint64_t> pl1Events, pl2Events, thermalEvents;  // per package
    // Per package: the steps in which PL1 or PL2 held the graphics below their asked clock.
    std::vector<std::uint64_t> graphicsPl1Events, graphicsPl2Events;
    std::vector<unsigned> executing;              // per logical CPU: kernel code running on it (nesting)
    std::vector<std::int64_t> executingFrom;      // since when, within the model's current step
    std::vector<std::int64_t> executedNs;         // time it ran kernel code since the model's last step
    std::vector<double> busyScratch;              // scratch of advance()
    std::vector<double> loadBusy;                 // per logical CPU: its load alone, last step
    std::vector<PackageControls> packageScratch;  // controls from the registers, cached
    std::vector<CpuControls> cpuScratch;
    bool controlsDirty = true;  // a register the controls come from was written
    unsigned modelHolds = 0;    // open holdModel calls
    std::unordered_map<std::thread::id, unsigned> holdsByThread;  // the same, by the thread that made them
    bool heldModelCurrent = false;               // the model was brought up to date in this hold
    std::function<unsigned()> stateLimitSource;  // the OS's processor state cap, in percent
    unsigned stateLimitPercent = 100;
    std::int64_t stateLimitCheckedNs = 0;
    bool stateLimitChecked = false;
    EmbeddedController ec;                       // ports 0x62/0x66 and 0x6A0/0x6A4 (its own lock inside)
    std::unique_ptr<ServerMemory> serverMemory;  // the profile's "server_memory", if any
    // The profile's discrete GPUs, opened at their first register read (their state file lives in
    // the platform state folder, shared with the simulated Level Zero driver).
    std::unique_ptr<DiscreteGpus> discreteGpus;

    // ---- helpers (called with mutex held) ----
    // Asks the OS's processor state cap again when 20 ms have passed; a change takes effect from
    // the model's next step.
    void pollStateLimit(std::int64_t now) {
        constexpr std::int64_t kPollNs = 20'000'000;
        if (!stateLimitSource || (stateLimitChecked && now - stateLimitCheckedNs < kPollNs)) {
            return;
        }
        stateLimitChecked = true;
        stateLimitCheckedNs = now;
        const unsigned percent = std::clamp(stateLimitSource(), 1u, 100u);
        if (percent != stateLimitPercent) {
            stateLimitPercent = percent;
            controlsDirty = true;
        }
    }
    unsigned instance(const Decl& d, unsigned cpu) const {
        switch (d.scope) {
            case Scope::Thread:
                return cpu;
            case Scope::Core:
                return cpuCore[cpu];
            case Scope::Package:
                return cpuPackage[cpu];
        }
        return 0;
    }
    unsigned instances(const Decl& d) const {
        switch (d.scope) {
            case Scope::Thread:
                return static_cast<unsigned>(cpuCore.size());
            case Scope::Core:
                return cores;
            case Scope::Package:
                return profile.packages();
        }
        return 1;
    }
    unsigned firstCpuOfPackage(unsigned p) const {
        for (unsigned i = 0; i < cpuPackage.size(); ++i) {
            if (cpuPackage[i] == p) {
                return i;
            }
        }
        return 0;
    }

    std::optional<std::uint64_t> plain(std::uint32_t index, unsigned cpu) const {
        auto it = msrs.find(index);
        if (it == msrs.end() || !it->second.decl.behaviour.empty()) {
            return std::nullopt;
        }
        return it->second.value[instance(it->second.decl, cpu)];
    }
    // The memory controller hub's copy of the package power limits ("power_limit" registers):
    // the package is held to the lower enabled PL1 and PL2 of the register and its copy.
    void holdToMmioLimits(PackageControls& c) const {
        const double unit = powerUnit(0);
        const auto hold = [](double& watts, bool& on, double other) {
            watts = on ? std::min(watts, other) : other;
            on = true;
        };
        for (const auto& region : regions) {
            for (const auto& [offset, reg] : region.registers) {
                if (reg.decl.behaviour != "power_limit" || !reg.written) continue;
                if ((reg.value >> 15) & 1)
                    hold(c.pl1W, c.pl1On, static_cast<double>(reg.value & 0x7FFF) * unit);
                if ((reg.value >> 47) & 1)
                    hold(c.pl2W, c.pl2On, static_cast<double>((reg.value >> 32) & 0x7FFF) * unit);
            }
        }
    }
    // A power-limit register in the layout of MSR 0x610: PL1 14:0, enable 15, window Y 21:17 and
    // Z 23:22 (2^Y x (1 + Z/4) time units); PL2 46:32, enable 47.
    PowerLimits limitsOf(std::uint64_t v, unsigned cpu) const {
        const double unit = powerUnit(cpu);
        PowerLimits l;
        l.pl1W = static_cast<double>(v & 0x7FFF) * unit;
        l.pl1On = (v >> 15) & 1;
        const unsigned y = (v >> 17) & 0x1F, z = (v >> 22) & 0x3;
        l.pl1WindowS = std::ldexp(1.0, static_cast<int>(y)) * (1.0 + z / 4.0) * timeUnit(cpu);
        l.pl2W = static_cast<double>((v >> 32) & 0x7FFF) * unit;
        l.pl2On = (v >> 47) & 1;
        return l;
    }
    unsigned unitField(unsigned cpu, unsigned shift, unsigned mask, unsigned fallback) const {
        auto v = plain(0x606, cpu);
        return v ? static_cast<unsigned>((*v >> shift) & mask) : fallback;
    }
    double powerUnit(unsigned cpu) const {
        return std::ldexp(1.0, -static_cast<int>(unitField(cpu, 0, 0xF, 3)));
    }
    double energyUnit(unsigned cpu) const {
        return std::ldexp(1.0, -static_cast<int>(unitField(cpu, 8, 0x1F, 14)));
    }
    double timeUnit(unsigned cpu) const {
        return std::ldexp(1.0, -static_cast<int>(unitField(cpu, 16, 0xF, 10)));
    }
    double tjMax(unsigned cpu) const {
        auto v = plain(0x1A2, cpu);
        const unsigned t = v ? static_cast<unsigned>((*v >> 16) & 0xFF) : 0;
        return t != 0 ? t : profile.power().tjMaxC;
    }

    // The sensor readouts (degrees) of a core and of a package as of now (see `sensors`).
    const Sensors& sampledSensors(unsigned package);
    double coreReadoutC(unsigned cpu);
    double packageReadoutC(unsigned package);
    // Whole degrees as the readouts below TjMax give them (rounded up: a readout is never cooler
    // than what it reads), for a sensor that reports degrees.
    double wholeDegrees(unsigned cpu, double c) const {
        const double tj = tjMax(cpu);
        return c < tj ? tj - std::floor(std::min(tj - c, 127.0)) : std::ceil(c);
    }

    void advance();
    void advanceOnce();
    // Machine::holdModel and releaseModel under the lock, and their bracket.
    void holdModel() {
        ++modelHolds;
        ++holdsByThread[std::this_thread::get_id()];
    }
    void releaseModel() {
        const auto mine = holdsByThread.find(std::this_thread::get_id());
        if (mine != holdsByThread.end() && --mine->second == 0) holdsByThread.erase(mine);
        if (modelHolds != 0 && --modelHolds == 0) {
            heldModelCurrent = false;
            holdsByThread.clear();
        }
    }
    // Whether the calling thread has a burst open: another thread's burst is another processor's.
    bool heldHere() const { return holdsByThread.count(std::this_thread::get_id()) != 0; }
    class ModelHold {
      public:
        explicit ModelHold(State& state) : state_(state) { state_.holdModel(); }
        ~ModelHold() { state_.releaseModel(); }
        ModelHold(const ModelHold&) = delete;
        ModelHold& operator=(const ModelHold&) = delete;

      private:
        State& state_;
    };
    std::uint64_t tsc() const { return ticksAt(clock->nowNs(), static_cast<std::uint64_t>(power.tscHz())); }
    // The moment a timer read answers as of: within a burst the burst's moment, as every counter
    // read beside it does, so a processor's counters and the ticks that time them agree. A read
    // outside the burst, from another thread, answers the present: its caller times it by its own
    // clock, which a burst held up on a busy host must not leave behind.
    std::int64_t timerMomentNs() {
        if (modelHolds == 0 || !heldHere()) return clock->nowNs();
        advance();
        return power.lastNs();
    }

    std::uint64_t readMsr(unsigned cpu, std::uint32_t index);
    void writeMsr(unsigned cpu, std::uint32_t index, std::uint64_t value);
    long double counterRaw(const MsrEntry& e, unsigned cpu);
    std::uint64_t statusBits(const Decl& d, unsigned cpu, std::uint64_t& sticky,
                             std::array<std::uint64_t, 3>& seen);
    std::uint32_t mailboxResolve(const nlohmann::json& entry);

    std::uint32_t readPort(std::uint16_t port, unsigned size);
    void writePort(std::uint16_t port, unsigned size, std::uint32_t value);
    std::uint32_t configRead(unsigned bdf, unsigned offset, unsigned size);
    void configWrite(unsigned bdf, unsigned offset, unsigned size, std::uint32_t value);

    std::uint64_t regionBase(const MmioRegion& r) const;
    MmioRegion* regionAt(std::uint64_t address, std::uint64_t& offset);
    bool ecamAt(std::uint64_t address, unsigned& bdf, unsigned& offset) const;
    bool ramAt(std::uint64_t address) const;
    void checkFailing(std::uint64_t address, std::size_t size) const;
    std::uint64_t readPhysical(std::uint64_t address, unsigned size);
    // The scheduling-feedback table's byte at `address`, when the table holds it.
    bool feedbackByte(std::uint64_t address, std::uint8_t& byte);
    bool inFeedbackTable(std::uint64_t address, std::uint64_t size) const;
    void writePhysical(std::uint64_t address, unsigned size, std::uint64_t value);
    std::uint64_t mmioRead(MmioRegion& region, MmioRegister& reg, std::uint64_t offset);
    // The busy share of the VPU card behind the region: the work reported for its PCI location.
    double cardBusy(const MmioRegion& region);
    void mmioWrite(MmioRegion& region, MmioRegister& reg, std::uint64_t offset, std::uint64_t value);
    std::uint8_t ramByte(std::uint64_t address) const;
    void setRamByte(std::uint64_t address, std::uint8_t v);
    // The bytes of [address, address + size) when all of it is plain RAM: inside one RAM range,
    // with no register window, ECAM window or injected failure over any of it; else null.
    std::uint8_t* plainRam(std::uint64_t address, std::uint64_t size) const;
    void completeMailbox(FirmwareMailbox& mb);
    void buildServerMemory();
};

namespace {

PowerModelConfig powerConfig(const MachineProfile& p, const nlohmann::json& base) {
    PowerModelConfig c;
    c.packages = p.packages();
    unsigned cores = 0;
    for (const auto& cpu : p.logicalCpus()) {
        cores = std::max(cores, cpu.globalCore + 1);
    }
    c.cpuCore.resize(p.logicalCpuCount());
    c.corePackage.assign(cores, 0);
    for (const auto& cpu : p.logicalCpus()) {
        c.cpuCore[cpu.index] = cpu.globalCore;
        c.corePackage[cpu.globalCore] = cpu.package;
    }
    const auto& pc = p.power();
    c.idleW = pc.idleW;
    c.busyWPerCore = pc.busyWPerCore;
    c.thermalResistanceCPerW = pc.thermalResistanceCPerW;
    c.thermalTimeConstantS = pc.timeConstantS;
    c.ambientC = pc.ambientC;
    c.busMhz = p.pstates().busMhz;
    c.minRatio = p.pstates().minRatio;
    c.baseRatio = p.pstates().baseRatio;
    c.maxTurboRatio = std::max(p.pstates().maxTurboRatio, p.pstates().baseRatio);
    // Model constants beyond the profile's "power" members: the register base's "model" first,
    // the profile's own "model" over it, and the profile's "power" members of the same names over both.
    nlohmann::json model = base.value("model", nlohmann::json::object());
    for (const auto& [k, v] : p.section("model").items()) {
        model[k] = v;
    }
    for (const auto& [k, v] : p.section("power").items()) {
        model[k] = v;
    }
    c.graphicsW = model.value("graphics_w", p.graphicsDeviceId() ? 6.0 : 0.0);
    c.graphicsBusy = model.value("graphics_busy", 0.0);
    c.graphicsMinMhz = model.value("graphics_min_mhz", c.graphicsMinMhz);
    c.graphicsMaxMhz = model.value("graphics_max_mhz", c.graphicsMaxMhz);
    if (c.graphicsMinMhz < 0 || c.graphicsMaxMhz < c.graphicsMinMhz) {
        throw ProfileError(p.name() + ": need 0 <= graphics_min_mhz <= graphics_max_mhz");
    }
    if (!p.graphicsDeviceId()) {
        c.graphicsMinMhz = c.graphicsMaxMhz = 0;  // no integrated graphics, no graphics clock
    }
    c.platformExtraW = model.value("platform_extra_w", 8.0);
    c.dramW = model.value("dram_w", 2.0);
    c.memoryPeakMBs = model.value("memory_peak_mbps", c.memoryPeakMBs);
    if (!(c.memoryPeakMBs > 0)) {
        throw ProfileError(p.name() + ": memory_peak_mbps must be above 0");
    }
    c.ipc = model.value("ipc", 1.5);
    c.coreHotspotC = model.value("core_hotspot_c", 3.0);
    // How a core's idle time divides among its C-states: a generation without some of the states
    // gives their share to those it has, so every idle moment is counted by a residency counter.
    if (auto it = model.find("core_idle_split"); it != model.end()) {
        if (!it->is_object()) {
            throw ProfileError(p.name() + ": core_idle_split must map c1, c3, c6, c7 to shares");
        }
        c.coreIdleSplit = {};
        double sum = 0;
        for (const auto& [state, share] : it->items()) {
            const int k = coreStateIndex(state);
            if (k < 0 || !share.is_number() || share.get<double>() < 0) {
                throw ProfileError(p.name() + ": core_idle_split: \"" + state +
                                   "\" is not c1, c3, c6 or c7 with a share");
            }
            c.coreIdleSplit[static_cast<unsigned>(k)] = share.get<double>();
            sum += share.get<double>();
        }
        if (std::fabs(sum - 1.0) > 1e-6) {
            throw ProfileError(p.name() + ": core_idle_split: the shares must add up to 1");
        }
    }
    // The small cores of a hybrid part draw a fraction of a big core's power.
    const double small = model.value("small_core_power_factor", 0.35);
    c.coreWeight.assign(cores, 1.0);
    for (const auto& cpu : p.logicalCpus()) {
        if (p.hybrid() && p.coreTypes()[cpu.coreType].name != p.coreTypes()[0].name &&
            p.coreTypes()[cpu.coreType].cpuidCoreType < p.coreTypes()[0].cpuidCoreType) {
            c.coreWeight[cpu.globalCore] = small;
        }
    }
    return c;
}

}  // namespace

Machine::State::State(const MachineProfile& p, std::shared_ptr<MachineClock> c)
    : profile(p),
      clock(std::move(c)),
      cpuid(profile),
      acpi(buildAcpiLayout(profile, kFirmwareArea)),
      power(PowerModelConfig{}) {
    const nlohmann::json base = loadRegisterBase(profile);
    for (const auto& cpu : profile.logicalCpus()) {
        cores = std::max(cores, cpu.globalCore + 1);
    }
    cpuCore.resize(profile.logicalCpuCount());
    cpuPackage.resize(profile.logicalCpuCount());
    corePackage.assign(cores, 0);
    for (const auto& cpu : profile.logicalCpus()) {
        cpuCore[cpu.index] = cpu.globalCore;
        cpuPackage[cpu.index] = cpu.package;
        corePackage[cpu.globalCore] = cpu.package;
    }
    const auto msrSection =
        mergeSection(base.value("msr", nlohmann::json::object()), profile.section("msr"), false);
    const ProfileFigures figures = profileFigures(profile, msrSection);
    {
        PowerModelConfig config = powerConfig(profile, base);
        config.turboLimits = figures.turbo;
        config.coreTurboLimits = figures.coreTurbo;
        power = PowerModel(std::move(config));
    }
    executing.assign(profile.logicalCpuCount(), 0);
    executingFrom.assign(profile.logicalCpuCount(), 0);
    executedNs.assign(profile.logicalCpuCount(), 0);
    pl1Events.assign(profile.packages(), 0);
    pl2Events.assign(profile.packages(), 0);
    thermalEvents.assign(profile.packages(), 0);
    graphicsPl1Events.assign(profile.packages(), 0);
    graphicsPl2Events.assign(profile.packages(), 0);

    // MSRs.
    for (const auto& [key, v] : msrSection.items()) {
        const auto index = static_cast<std::uint32_t>(parseProfileNumber(nlohmann::json(key), "msr index"));
        MsrEntry e;
        e.decl = parseDecl(v, "msr " + key, 8);
        const unsigned n = instances(e.decl);
        const auto computed = computedRegister(profile, figures, e.decl, "msr " + key, n, [&](unsigned i) {
            switch (e.decl.scope) {
                case Scope::Thread:
                    return cpuCore[i];
                case Scope::Core:
                    return i;
                case Scope::Package:
                    return cpuCore[firstCpuOfPackage(i)];
            }
            return 0u;
        });
        if (computed) {
            // A fixed register, computed once from the profile.
            e.decl.reset = computed->empty() ? 0 : computed->front();
            e.decl.behaviour.clear();
        }
        e.value.assign(n, e.decl.behaviour.empty() ? e.decl.reset : 0);
        if (computed) e.value = *computed;
        // A status register's reset may hold log bits already set (a profile's injected event).
        e.sticky.assign(n, e.decl.behaviour.empty() ? 0 : (e.decl.reset & e.decl.logBits));
        e.fail = v.is_object() && v.value("fail", false);
        e.events.assign(n, {0, 0, 0});
        msrs[index] = std::move(e);
    }

    // PCI functions of the profile, with the register base's configuration registers for the
    // functions that exist.
    const auto baseConfig = base.value("pci_config", nlohmann::json::object());
    for (const auto& dev : profile.pciDevices()) {
        PciFunction f;
        auto put = [&](unsigned off, std::uint64_t v, unsigned n, std::uint64_t writable) {
            for (unsigned i = 0; i < n && off + i < 4096; ++i) {
                f.bytes[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
                f.writable[off + i] = static_cast<std::uint8_t>(writable >> (8 * i));
            }
        };
        put(0, dev.vendorId, 2, 0);
        put(2, dev.deviceId, 2, 0);
        put(4, 0x0006, 2, 0x0407);  // command: memory and bus master enabled, software may change
        const auto& raw = profile.section("pci")[dev.key];
        const std::uint64_t cls =
            raw.contains("class") ? parseProfileNumber(raw["class"], dev.key + " class") : 0;
        put(8, cls << 8, 4, 0);
        put(0x2C, dev.vendorId, 2, 0);  // subsystem vendor
        auto apply = [&](const nlohmann::json& config) {
            if (!config.is_object()) {
                return;
            }
            for (const auto& [off, val] : config.items()) {
                const auto o =
                    static_cast<unsigned>(parseProfileNumber(nlohmann::json(off), dev.key + " config"));
                Decl d = parseDecl(val, dev.key + " config " + off, 4);
                unsigned n = d.bytes;
                if (!val.is_object() && d.reset > 0xFFFFFFFFull) {
                    n = 8;
                }
                put(o, d.reset, n, d.writable);
            }
        };
        if (baseConfig.contains(dev.key)) {
            apply(baseConfig[dev.key]);
        }
        const nlohmann::json ownConfig = raw.value("config", nlohmann::json::object());
        apply(ownConfig);
        pci[bdfKey(dev.bus, dev.device, dev.function)] = f;
    }
    if (profile.raw().contains("server_memory")) {
        buildServerMemory();
    }
    const nlohmann::json sidebandSection = base.value("sideband", nlohmann::json::object());
    for (const auto& [k, v] : sidebandSection.items()) {
        int port = 0, reg = 0;
        if (std::sscanf(k.c_str(), "%i/%i", &port, &reg) != 2 || port < 0 || reg < 0) {
            throw ProfileError("sideband key " + k + " must be \"port/register\"");
        }
        sideband[{static_cast<unsigned>(port), static_cast<unsigned>(reg)}] =
            static_cast<std::uint32_t>(parseProfileNumber(v, "sideband " + k));
    }
    const nlohmann::json cmosSection = base.value("cmos", nlohmann::json::object());
    for (const auto& [k, v] : cmosSection.items()) {
        const auto i = parseProfileNumber(nlohmann::json(k), "cmos index");
        if (i < 256) {
            cmos[i] = static_cast<std::uint8_t>(parseProfileNumber(v, "cmos " + k));
        }
    }

    // MMIO regions.
    const auto mmioSection =
        mergeSection(base.value("mmio", nlohmann::json::object()), profile.section("mmio"), true);
    for (const auto& [name, r] : mmioSection.items()) {
        MmioRegion region;
        region.name = name;
        const std::string where = "mmio " + name;
        if (r.contains("bar")) {
            unsigned bus = 0, dev = 0, fn = 0;
            int off = 0;
            const std::string bar = r["bar"].get<std::string>();
            char tail = 0;
            if (std::sscanf(bar.c_str(), "%u:%u.%u/%i%c", &bus, &dev, &fn, &off, &tail) != 4 || bus > 255 ||
                dev > 31 || fn > 7 || off < 0 || off > 4088) {
                throw ProfileError(where + ": bar must be \"bus:device.function/offset\"");
            }
            region.hasBar = true;
            region.barBdf = bdfKey(bus, dev, fn);
            region.barOffset = off;
        }
        if (r.contains("base")) {
            region.fixedBase = parseProfileNumber(r["base"], where + " base");
        }
        region.size = parseProfileNumber(r.value("size", nlohmann::json("0x1000")), where + " size");
        region.undeclared = r.value("undeclared", std::string("fault"));
        const nlohmann::json registers = r.value("registers", nlohmann::json::object());
        for (const auto& [off, entry] : registers.items()) {
            MmioRegister reg;
            reg.decl = parseDecl(entry, where + " " + off, 4);
            // A processor without integrated graphics has no graphics temperature to read.
            if (reg.decl.behaviour == "graphics_temperature" && !profile.graphicsDeviceId()) continue;
            reg.value = reg.decl.reset;
            region.registers[parseProfileNumber(nlohmann::json(off), where + " offset")] = std::move(reg);
        }
        for (const auto& [offset, reg] : region.registers) {
            if (reg.decl.behaviour == "graphics_frequency" && reg.decl.raw.contains("limit")) {
                graphicsLimitAt.emplace(regions.size(),
                                        parseProfileNumber(reg.decl.raw["limit"], where + " graphics limit"));
                graphicsLimitUnitMhz = reg.decl.raw.value("pll_mhz", 100.0) / 2;
            }
        }
        regions.push_back(std::move(region));
    }

    // Ports.
    const auto portSection =
        mergeSection(base.value("ports", nlohmann::json::object()), profile.section("ports"), false);
    for (const auto& [key, v] : portSection.items()) {
        const auto port = parseProfileNumber(nlohmann::json(key), "port");
        if (port > 0xFFFF) {
            throw ProfileError("port " + key + " beyond 0xFFFF");
        }
        PortEntry e;
        e.decl = parseDecl(v, "port " + key, 1);
        e.value = static_cast<std::uint32_t>(e.decl.reset);
        ports[static_cast<std::uint16_t>(port)] = std::move(e);
    }
    // The FACP says where the PM timer is and how wide it counts (TMR_VAL_EXT): one source for
    // the firmware's description and the timer itself.
    if (acpi.pmTimerPort != 0) {
        auto& e = ports[acpi.pmTimerPort];
        e.decl.behaviour = "pm_timer";
        e.decl.bytes = 4;
        e.decl.widthBits = acpi.pmTimer32 ? 32 : 24;
    }

    // Mailboxes.
    const auto boxes = mergeSection(base.value("mailboxes", nlohmann::json::object()),
                                    profile.raw().value("mailboxes", nlohmann::json::object()), true);
    pcode = FirmwareMailbox(boxes.value("pcode", nlohmann::json::object()), "pcode");
    graphicsMailbox = FirmwareMailbox(boxes.value("graphics", nlohmann::json::object()), "graphics");
    ocMailbox = FirmwareMailbox(boxes.value("overclocking", nlohmann::json::object()), "overclocking");

    // Physical memory: RAM ranges ("memory" -> "ram": [{"base", "size"}]) holding the ACPI tables.
    const auto memory = mergeSection(base.value("memory", nlohmann::json::object()),
                                     profile.raw().value("memory", nlohmann::json::object()), false);
    const nlohmann::json ramSection = memory.value("ram", nlohmann::json::array());
    for (const auto& r : ramSection) {
        ramRanges.emplace_back(parseProfileNumber(r.at("base"), "ram base"),
                               parseProfileNumber(r.at("size"), "ram size"));
    }
    if (ramRanges.empty()) {
        ramRanges.emplace_back(0, 0x80000000ull);
    }
    ram = std::make_unique<SharedRam>(ramRanges);
    for (const auto& t : acpi.tables) {
        for (std::size_t i = 0; i < t.bytes.size(); ++i) {
            if (!ramAt(t.address + i)) {
                throw ProfileError("acpi table at " + hexText(t.address) + " lies outside RAM");
            }
            setRamByte(t.address + i, t.bytes[i]);
        }
    }

    // Load source.
    const auto& load = profile.section("load");
    if (load.is_number()) {
        fixedLoad = load.get<double>();
    } else if (load.is_array()) {
        fixedLoads = load.get<std::vector<double>>();
    } else {
        hostLoad = std::make_unique<HostLoad>();
    }
    profileGraphicsBusy = power.config().graphicsBusy;
    bool vpuCards = false;
    for (const auto& region : regions) {
        for (const auto& [offset, reg] : region.registers) {
            vpuCards = vpuCards || reg.decl.behaviour.rfind("vpu_", 0) == 0;
        }
    }
    if (profile.graphicsDeviceId() || vpuCards) {
        try {
            graphicsLoad =
                std::make_unique<GraphicsLoad>(stateDirectory(), [c = clock] { return c->nowNs(); });
        } catch (const std::exception&) {
            // No state folder: the graphics keep the profile's load.
        }
    }
    try {
        memoryLoad = std::make_unique<MemoryLoad>(stateDirectory(), [c = clock] { return c->nowNs(); });
    } catch (const std::exception&) {
        // No state folder: no memory worker can report a stream.
    }
    // The machine has run since the epoch (with the load it starts with), so its counters agree
    // with the TSC, which counts from there too.
    power.startAt(0);
    advance();
}

// ---------------------------------------------------------------- power model

void Machine::State::advance() {
    // Integrating takes a while (a long interval, or a cold cache on the first access after a
    // pause: tens of microseconds); an access answers as of when that is done, so a counter
    // written or read agrees with the timers read next. Another pass is made only while passes
    // still close the gap: where one pass takes longer than the bound (hundreds of CPUs), each
    // further pass would leave the same gap behind it and only cost its time again.
    constexpr std::int64_t kCatchUpNs = 5'000;
    if (modelHolds > 0) {
        if (heldModelCurrent) {
            return;
        }
        heldModelCurrent = true;
    }
    std::int64_t behind = clock->nowNs() - power.lastNs();
    for (int pass = 0; pass < 3; ++pass) {
        advanceOnce();
        const std::int64_t left = clock->nowNs() - power.lastNs();
        if (left <= kCatchUpNs || 2 * left >= behind) {
            return;
        }
        behind = left;
    }
}

void Machine::State::advanceOnce() {
    const std::int64_t now = clock->nowNs();
    if (graphicsLimitAt) {
        // The graphics P-state limit, in units of half the graphics PLL; 255 (or 0) is none.
        const auto& limitRegs = regions[graphicsLimitAt->first].registers;
        const auto it = limitRegs.find(graphicsLimitAt->second);
        const auto limit = it == limitRegs.end() ? 0 : it->second.value & 0xFFFF;
        power.setGraphicsLimitMhz(
            limit == 0 || limit == 0xFF ? 0 : static_cast<double>(limit) * graphicsLimitUnitMhz);
    }
    if (now <= power.lastNs()) {
        return;
    }
    const unsigned nCpu = static_cast<unsigned>(cpuCore.size());
    auto& busy = busyScratch;
    busy.assign(nCpu, 0.0);
    if (injectedBusy) {
        for (unsigned i = 0; i < nCpu; ++i) {
            busy[i] = injectedBusy->size() == 1 ? (*injectedBusy)[0]
                                                : (i < injectedBusy->size() ? (*injectedBusy)[i] : 0);
        }
    } else if (fixedLoad) {
        busy.assign(nCpu, *fixedLoad);
    } else if (fixedLoads) {
        for (unsigned i = 0; i < nCpu && i < fixedLoads->size(); ++i) {
            busy[i] = (*fixedLoads)[i];
        }
    } else if (hostLoad) {
        const auto shares = hostLoad->shares();
        for (unsigned i = 0; i < nCpu; ++i) {
            busy[i] = shares[i % shares.size()];
        }
    }
    auto& pcs = packageScratch;
    auto& ccs = cpuScratch;
    if (controlsDirty) {
        controlsDirty = false;
        pcs.assign(profile.packages(), PackageControls{});
        for (unsigned p = 0; p < pcs.size(); ++p) {
            const unsigned cpu = firstCpuOfPackage(p);
            auto& c = pcs[p];
            c.tjMaxC = tjMax(cpu);
            // The package's limits and the platform's share one layout.
            if (auto v = plain(0x610, cpu)) static_cast<PowerLimits&>(c) = limitsOf(*v, cpu);
            if (p == 0) holdToMmioLimits(c);
            if (auto v = plain(0x65C, cpu)) c.psys = limitsOf(*v, cpu);
            if (auto v = plain(0x1A0, cpu)) {
                c.turboOff = (*v >> 38) & 1;
            }
            c.osStateLimitPercent = stateLimitPercent;
        }
        ccs.assign(nCpu, CpuControls{});
        for (unsigned i = 0; i < nCpu; ++i) {
            if (auto v = plain(0x199, i)) {
                ccs[i].requestedRatio = static_cast<unsigned>((*v >> 8) & 0xFF);
            }
            if (auto v = plain(0x19A, i); v && ((*v >> 4) & 1)) {
                const unsigned duty = static_cast<unsigned>((*v >> 1) & 0x7);
                if (duty != 0) {
                    ccs[i].duty = duty / 8.0;
                }
            }
        }
    }
    loadBusy = busy;
    // Kernel code running on a CPU keeps it busy for that part of the step.
    const std::int64_t step = now - std::max<std::int64_t>(power.lastNs(), 0);
    for (unsigned i = 0; i < nCpu; ++i) {
        std::int64_t ran = executedNs[i];
        if (executing[i] != 0) {
            ran += now - executingFrom[i];
            executingFrom[i] = now;
        }
        executedNs[i] = 0;
        if (ran > 0 && step > 0) {
            const double share = std::min(1.0, static_cast<double>(ran) / static_cast<double>(step));
            busy[i] = busy[i] + (1.0 - busy[i]) * share;
        }
    }
    if (injectedGraphicsBusy) {
        power.setGraphicsBusy(*injectedGraphicsBusy);
    } else if (graphicsLoad && profile.graphicsDeviceId()) {
        power.setGraphicsBusy(
            std::max(profileGraphicsBusy, graphicsLoad->shareAt(graphics_engine::kIntegrated, now)));
    }
    if (memoryLoad && memoryLoad->updateAt(now, memoryStreams)) power.setMemoryStreams(memoryStreams);
    power.advance(now, pcs, ccs, busy);
    pollStateLimit(now);
    for (unsigned p = 0; p < pcs.size(); ++p) {
        auto& pkg = power.package(p);
        pl1Events[p] += pkg.pl1Clipping ? 1 : 0;
        pl2Events[p] += pkg.pl2Clipping ? 1 : 0;
        graphicsPl1Events[p] += pkg.graphicsPl1Clipping ? 1 : 0;
        graphicsPl2Events[p] += pkg.graphicsPl2Clipping ? 1 : 0;
        thermalEvents[p] += (pkg.thermalClipping || pkg.temperatureC >= pcs[p].tjMaxC) ? 1 : 0;
    }
}

// ---------------------------------------------------------------- MSRs

long double Machine::State::counterRaw(const MsrEntry& e, unsigned cpu) {
    const auto& b = e.decl.behaviour;
    const unsigned pkg = cpuPackage[cpu];
    const long double tscHz = power.tscHz();
    if (b == "aperf" || b == "core_cycles") {
        return power.cpu(cpu).activeCycles;
    }
    if (b == "mperf" || b == "ref_cycles") {
        return power.cpu(cpu).busyS * tscHz;
    }
    if (b == "instructions") {
        return power.cpu(cpu).instructions;
    }
    if (b == "core_residency") {
        const int k = coreStateIndex(e.decl.raw.value("state", std::string()));
        return k < 0 ? 0 : power.core(cpuCore[cpu]).idleS[k] * tscHz;
    }
    if (b == "package_residency") {
        const std::string state = e.decl.raw.value("state", std::string());
        if (state == "pc0") {
            // Package C0: the time since the epoch that the package spent in no idle state.
            long double idleS = 0;
            for (const long double s : power.package(pkg).idleS) {
                idleS += s;
            }
            return std::max<long double>(0, static_cast<long double>(power.lastNs()) * 1e-9L - idleS) * tscHz;
        }
        const int k = packageStateIndex(state);
        return k < 0 ? 0 : power.package(pkg).idleS[k] * tscHz;
    }
    if (b == "energy") {
        const int d = energyDomain(e.decl.raw.value("domain", std::string("package")));
        const double unit = e.decl.raw.contains("unit_bits")
                                ? std::ldexp(1.0, -e.decl.raw["unit_bits"].get<int>())
                                : energyUnit(cpu);
        return d < 0 ? 0 : power.package(pkg).energyJ[d] / unit;
    }
    if (b == "throttle_time") {
        return power.package(pkg).clippedS / timeUnit(cpu);
    }
    if (b == "pmc") {
        // Counts unhalted core cycles while its event select enables event 0x3C.
        const auto sel = static_cast<std::uint32_t>(
            parseProfileNumber(e.decl.raw.value("select", nlohmann::json(0)), "pmc select"));
        auto v = plain(sel, cpu);
        const bool on = v && ((*v >> 22) & 1) && (*v & 0xFF) == 0x3C;
        return on ? power.cpu(cpu).activeCycles : 0;
    }
    return 0;
}

// Status registers: live status bits from the model, and log bits that record every clipping
// episode since software last cleared them (also one that began and ended between two reads).
std::uint64_t Machine::State::statusBits(const Decl& d, unsigned cpu, std::uint64_t& sticky,
                                         std::array<std::uint64_t, 3>& seen) {
    const auto& b = d.behaviour;
    const unsigned p = cpuPackage[cpu];
    auto& pkg = power.package(p);
    const double tj = tjMax(cpu);
    const bool core = b == "thermal_status";
    const double now = core ? power.core(cpuCore[cpu]).temperatureC : pkg.sensorC;
    const bool hot = now >= tj;
    const double t = core ? coreReadoutC(cpu) : packageReadoutC(p);
    // The graphics' limit reasons say PL1 or PL2 only while it holds the graphics themselves.
    const bool graphics = d.raw.value("domain", std::string()) == "graphics";
    const std::uint64_t pl1Count = graphics ? graphicsPl1Events[p] : pl1Events[p];
    const std::uint64_t pl2Count = graphics ? graphicsPl2Events[p] : pl2Events[p];
    const bool pl1Live = graphics ? pkg.graphicsPl1Clipping : pkg.pl1Clipping;
    const bool pl2Live = graphics ? pkg.graphicsPl2Clipping : pkg.pl2Clipping;
    const bool pl1 = pl1Count != seen[0], pl2 = pl2Count != seen[1], thermal = thermalEvents[p] != seen[2];
    seen = {pl1Count, pl2Count, thermalEvents[p]};
    std::uint64_t live = 0, logs = 0;
    if (b == "thermal_status" || b == "package_thermal_status") {
        // 0 thermal status / 1 log, 10 power limit notification / 11 log, 22:16 readout, 31 valid.
        const bool powerClip = pkg.pl1Clipping || pkg.pl2Clipping;
        live = (hot ? 0x1u : 0u) | (powerClip ? (1u << 10) : 0u);
        logs = (hot || thermal ? 0x2u : 0u) | (powerClip || pl1 || pl2 ? (1u << 11) : 0u);
        const double margin = std::clamp(tj - t, 0.0, 127.0);
        live |= static_cast<std::uint64_t>(std::lround(std::floor(margin))) << 16;
        live |= 1ull << 31;  // the sensor always has a reading
    } else if (b == "perf_limit_reasons") {
        // 1 thermal, 10 PL1, 11 PL2 (a generation may place PL1 and PL2 elsewhere); log bits 16 above.
        const std::uint64_t pl1Bit = 1ull << d.raw.value("pl1_bit", 10u);
        const std::uint64_t pl2Bit = 1ull << d.raw.value("pl2_bit", 11u);
        live = (pkg.thermalClipping || hot ? 0x2u : 0u) | (pl1Live ? pl1Bit : 0u) | (pl2Live ? pl2Bit : 0u);
        logs = (live | (thermal ? 0x2u : 0u) | (pl1 ? pl1Bit : 0u) | (pl2 ? pl2Bit : 0u)) << 16;
    }
    sticky |= logs;
    return live | sticky;
}

std::uint64_t Machine::State::readMsr(unsigned cpu, std::uint32_t index) {
    auto it = msrs.find(index);
    if (it == msrs.end()) {
        gp("RDMSR " + hexText(index) + ": not implemented");
    }
    auto& e = it->second;
    if (e.fail || failingMsrReads.count(index) != 0) {
        gp("RDMSR " + hexText(index) + ": failing");
    }
    const unsigned inst = instance(e.decl, cpu);
    const auto& b = e.decl.behaviour;
    if (b.empty()) {
        return e.value[inst];
    }
    if (b == "tsc") {
        return (ticksAt(timerMomentNs(), static_cast<std::uint64_t>(power.tscHz())) + e.value[inst]) &
               widthMask(e.decl.widthBits);
    }
    if (b == "oc_mailbox") {
        return e.value[inst];
    }
    advance();
    if (b == "thermal_status" || b == "package_thermal_status" || b == "perf_limit_reasons") {
        return statusBits(e.decl, cpu, e.sticky[inst], e.events[inst]);
    }
    if (b == "perf_status") {
        const double ratio = power.cpu(cpu).effectiveRatio;
        const double volts = 0.55 + 0.012 * ratio;
        return (static_cast<std::uint64_t>(std::lround(volts * 8192.0)) << 32) |
               (static_cast<std::uint64_t>(std::lround(ratio)) << 8);
    }
    if (b == "uncore_ratio") {
        // The uncore clock follows its package's activity (its cores' load or its memory traffic)
        // from the lowest to the highest ratio of the limit register (14:8 and 6:0), in whole ratios.
        const auto limitIndex = static_cast<std::uint32_t>(
            parseProfileNumber(e.decl.raw.value("limit", nlohmann::json("0x620")), "limit"));
        const std::uint64_t limit = plain(limitIndex, cpu).value_or(0);
        const double highest = static_cast<double>(limit & 0x7F);
        const double lowest = std::min(highest, static_cast<double>((limit >> 8) & 0x7F));
        const double activity = power.package(cpuPackage[cpu]).uncoreActivity;
        return static_cast<std::uint64_t>(std::lround(lowest + (highest - lowest) * activity)) |
               (e.value[inst] & ~std::uint64_t{0x7F});
    }
    if (b == "thermal_margin") {
        // Signed 8.8 degrees below TjMax, rounded down like the whole-degree readouts, so the
        // package it tells of is never cooler than a core's readout.
        const double margin = tjMax(cpu) - packageReadoutC(cpuPackage[cpu]);
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::floor(margin * 256.0))) & 0xFFFF;
    }
    const long double raw = counterRaw(e, cpu);
    if (b.empty() || raw < 0) {
        return e.value[inst];
    }
    const auto whole = static_cast<std::uint64_t>(std::fmod(std::floor(raw), 18446744073709551616.0L));
    return (whole + e.value[inst]) & widthMask(e.decl.widthBits);
}

void Machine::State::writeMsr(unsigned cpu, std::uint32_t index, std::uint64_t value) {
    auto it = msrs.find(index);
    if (it == msrs.end()) {
        gp("WRMSR " + hexText(index) + ": not implemented");
    }
    auto& e = it->second;
    if (e.fail || failingMsrWrites.count(index) != 0) {
        gp("WRMSR " + hexText(index) + ": failing");
    }
    const unsigned inst = instance(e.decl, cpu);
    const auto& b = e.decl.behaviour;
    const std::uint64_t allowed = e.decl.writable | e.decl.logBits;
    if (b == "oc_mailbox") {
        if (!(value >> 63)) {
            e.value[inst] = (e.value[inst] & ~0xFFFFFFFFull) | (value & 0xFFFFFFFFull);
            return;
        }
        const unsigned cmd = (value >> 32) & 0xFF, p1 = (value >> 40) & 0xFF, p2 = (value >> 48) & 0xFF;
        if (ocMailbox.stuck) {
            e.value[inst] = value;
            return;
        }
        auto out = ocMailbox.run(cmd, p1, p2, static_cast<std::uint32_t>(value),
                                 [this](const nlohmann::json& entry) { return mailboxResolve(entry); });
        e.value[inst] = (static_cast<std::uint64_t>(out.completion) << 32) | out.data;
        return;
    }
    if (b == "thermal_status" || b == "package_thermal_status" || b == "perf_limit_reasons") {
        if (value & ~allowed) {
            gp("WRMSR " + hexText(index) + ": read-only bits");
        }
        advance();
        statusBits(e.decl, cpu, e.sticky[inst], e.events[inst]);
        e.sticky[inst] &= (value | ~e.decl.logBits);
        return;
    }
    if (b.empty()) {
        if ((value ^ e.value[inst]) & ~allowed) {
            gp("WRMSR " + hexText(index) + ": read-only bits");
        }
        const std::uint64_t kept = e.value[inst] & ~allowed;
        const std::uint64_t logs = e.value[inst] & e.decl.logBits & value;
        e.value[inst] = kept | (value & e.decl.writable) | logs;
        if (index == 0x610 || index == 0x65C || index == 0x199 || index == 0x19A || index == 0x1A0 ||
            index == 0x1A2 || index == 0x606) {
            advance();  // the model runs with the old controls up to now
            controlsDirty = true;
        }
        return;
    }
    if (e.decl.writable == 0) {
        gp("WRMSR " + hexText(index) + ": read-only register");
    }
    // Counters: a write sets the count (within the writable width).
    const std::uint64_t want = value & e.decl.writable;
    if (b == "tsc") {
        e.value[inst] = (want - tsc()) & widthMask(e.decl.widthBits);
        return;
    }
    advance();
    const long double raw = counterRaw(e, cpu);
    const auto whole = static_cast<std::uint64_t>(std::fmod(std::floor(raw), 18446744073709551616.0L));
    e.value[inst] = (want - whole) & widthMask(e.decl.widthBits);
}

std::uint32_t Machine::State::mailboxResolve(const nlohmann::json& entry) {
    if (entry.contains("msr")) {
        const auto index = static_cast<std::uint32_t>(parseProfileNumber(entry["msr"], "mailbox msr"));
        const unsigned shift = entry.value("shift", 0u);
        try {
            return static_cast<std::uint32_t>(readMsr(0, index) >> shift);
        } catch (const MachineFault&) {
            return 0;
        }
    }
    if (entry.contains("energy")) {
        advance();
        const int d = energyDomain(entry["energy"].get<std::string>());
        if (d < 0) {
            return 0;
        }
        const long double j = power.package(0).energyJ[d] / energyUnit(0);
        return static_cast<std::uint32_t>(
            static_cast<std::uint64_t>(std::fmod(std::floor(j), 4294967296.0L)));
    }
    if (entry.contains("temperature")) {
        advance();
        return static_cast<std::uint32_t>(std::max(0.0, wholeDegrees(0, packageReadoutC(0))));
    }
    if (entry.contains("rc6")) {
        // The graphics' RC6 residency class: the class of residency (percent, by its code) nearest
        // the time the graphics engine was idle.
        advance();
        constexpr std::pair<std::uint32_t, double> kClasses[] = {{6, 95},  {13, 90}, {32, 75},
                                                                 {42, 67}, {64, 50}, {96, 25}};
        const double residency = 100.0 * (1.0 - std::clamp(power.config().graphicsBusy, 0.0, 1.0));
        std::uint32_t code = kClasses[0].first;
        double best = 1e9;
        for (const auto& [c, r] : kClasses) {
            if (std::fabs(r - residency) < best) {
                best = std::fabs(r - residency);
                code = c;
            }
        }
        return code;
    }
    return 0;
}

// ---------------------------------------------------------------- ports and PCI

std::uint32_t Machine::State::configRead(unsigned bdf, unsigned offset, unsigned size) {
    if (serverMemory && serverMemory->ownsConfig(bdf >> 8, (bdf >> 3) & 0x1F, bdf & 7, offset)) {
        advance();
        const std::uint32_t v =
            serverMemory->readConfig(bdf >> 8, (bdf >> 3) & 0x1F, bdf & 7, offset, clock->nowNs());
        return size >= 4 ? v : v & static_cast<std::uint32_t>(widthMask(size * 8));
    }
    auto it = pci.find(bdf);
    if (it == pci.end()) {
        return static_cast<std::uint32_t>(widthMask(size * 8));
    }
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
        const unsigned o = offset + i;
        v |= static_cast<std::uint32_t>(o < 4096 ? it->second.bytes[o] : 0xFF) << (8 * i);
    }
    return v;
}

void Machine::State::configWrite(unsigned bdf, unsigned offset, unsigned size, std::uint32_t value) {
    if (serverMemory && serverMemory->ownsConfig(bdf >> 8, (bdf >> 3) & 0x1F, bdf & 7, offset)) {
        if (size == 4) {
            advance();  // a counter programmed now counts the traffic from now
            serverMemory->writeConfig(bdf >> 8, (bdf >> 3) & 0x1F, bdf & 7, offset, value, clock->nowNs());
        }
        return;
    }
    auto it = pci.find(bdf);
    if (it == pci.end()) {
        return;
    }
    auto& f = it->second;
    for (unsigned i = 0; i < size && offset + i < 4096; ++i) {
        const unsigned o = offset + i;
        const auto b = static_cast<std::uint8_t>(value >> (8 * i));
        f.bytes[o] = static_cast<std::uint8_t>((f.bytes[o] & ~f.writable[o]) | (b & f.writable[o]));
    }
    // The host bridge's sideband message register: writing the message word (0xD0) runs it, with
    // the extended register number from 0xD8; opcode 6 reads into 0xD4, opcode 7 writes 0xD4.
    if (bdf == 0 && offset <= 0xD0 && offset + size > 0xD0) {
        const std::uint32_t msg = configRead(0, 0xD0, 4);
        const unsigned opcode = msg >> 24, port = (msg >> 16) & 0xFF;
        const unsigned reg = configRead(0, 0xD8, 4) | ((msg >> 8) & 0xFF);
        if (opcode == 6 || opcode == 0x10) {
            auto s = sideband.find({port, reg});
            const std::uint32_t data = s == sideband.end() ? 0xFFFFFFFFu : s->second;
            for (unsigned i = 0; i < 4; ++i) {
                f.bytes[0xD4 + i] = static_cast<std::uint8_t>(data >> (8 * i));
            }
        } else if (opcode == 7 || opcode == 0x11) {
            // Only the profile's registers take a write: any other is dropped, as it reads ones,
            // so no traffic grows the map.
            if (auto s = sideband.find({port, reg}); s != sideband.end()) s->second = configRead(0, 0xD4, 4);
        }
    }
}

std::uint32_t Machine::State::readPort(std::uint16_t port, unsigned size) {
    const std::uint32_t ones = static_cast<std::uint32_t>(widthMask(size * 8));
    if (port == 0xCF8 && size == 4) {
        return configAddress;
    }
    if (port >= 0xCFC && port <= 0xCFF) {
        if (!(configAddress >> 31)) {
            return ones;
        }
        const unsigned bdf = (configAddress >> 8) & 0xFFFF;
        const unsigned off = (configAddress & 0xFC) + (port - 0xCFC);
        return configRead(bdf, off, std::min(size, 4u - (port - 0xCFCu)));
    }
    if (EmbeddedController::interfaceOf(port)) {
        return (ones & ~0xFFu) | ec.readPort(port);
    }
    auto it = ports.find(port);
    if (it == ports.end()) {
        return ones;
    }
    auto& e = it->second;
    const auto& b = e.decl.behaviour;
    if (b == "pm_timer") {
        const auto ticks = ticksAt(timerMomentNs(), kPmTimerHz);
        return static_cast<std::uint32_t>(ticks & widthMask(e.decl.widthBits == 64 ? 32 : e.decl.widthBits)) &
               ones;
    }
    if (b == "cmos_data") {
        return cmos[cmosIndex & 0x7F];
    }
    if (b == "cmos_high_data") {
        return cmos[cmosHighIndex];
    }
    return e.value & ones;
}

void Machine::State::writePort(std::uint16_t port, unsigned size, std::uint32_t value) {
    if (port == 0xCF8 && size == 4) {
        configAddress = value & 0x80FFFFFCu;
        return;
    }
    if (port >= 0xCFC && port <= 0xCFF) {
        if (configAddress >> 31) {
            const unsigned bdf = (configAddress >> 8) & 0xFFFF;
            const unsigned off = (configAddress & 0xFC) + (port - 0xCFC);
            configWrite(bdf, off, std::min(size, 4u - (port - 0xCFCu)), value);
        }
        return;
    }
    if (EmbeddedController::interfaceOf(port)) {
        ec.writePort(port, static_cast<std::uint8_t>(value));
        return;
    }
    auto it = ports.find(port);
    if (it == ports.end()) {
        return;
    }
    auto& e = it->second;
    const auto& b = e.decl.behaviour;
    if (b == "cmos_index") {
        cmosIndex = static_cast<std::uint8_t>(value);
    } else if (b == "cmos_high_index") {
        cmosHighIndex = static_cast<std::uint8_t>(value);
    } else if (b == "cmos_data") {
        cmos[cmosIndex & 0x7F] = static_cast<std::uint8_t>(value);
    } else if (b == "cmos_high_data") {
        cmos[cmosHighIndex] = static_cast<std::uint8_t>(value);
    } else if (b.empty() || b == "latch") {
        e.value = static_cast<std::uint32_t>((e.value & ~e.decl.writable) | (value & e.decl.writable));
    }
    // Other behaviours (pm_timer, smi) ignore writes; a software SMI changes nothing here.
}

// ---------------------------------------------------------------- physical memory

std::uint64_t Machine::State::regionBase(const MmioRegion& r) const {
    if (r.hasBar) {
        auto it = pci.find(r.barBdf);
        if (it != pci.end()) {
            std::uint64_t v = 0;
            for (unsigned i = 0; i < 8 && r.barOffset + i < 4096; ++i) {
                v |= static_cast<std::uint64_t>(it->second.bytes[r.barOffset + i]) << (8 * i);
            }
            // A 32-bit memory BAR (type bits 2:1 = 0) holds only the low dword.
            if (((v >> 1) & 3) == 0) {
                v &= 0xFFFFFFFFull;
            }
            v &= ~std::uint64_t{0xF};
            if (v != 0) {
                return v;
            }
        }
        // A region with a fixed base as well stays there while its function is hidden (or its BAR
        // unset), as the chipset keeps its power-management block at the fallback base.
        return r.fixedBase;
    }
    return r.fixedBase;
}

MmioRegion* Machine::State::regionAt(std::uint64_t address, std::uint64_t& offset) {
    for (auto& r : regions) {
        const std::uint64_t base = regionBase(r);
        if (base != 0 && address >= base && address - base < r.size) {
            offset = address - base;
            return &r;
        }
    }
    return nullptr;
}

bool Machine::State::ecamAt(std::uint64_t address, unsigned& bdf, unsigned& offset) const {
    for (const auto& w : acpi.ecam) {
        const std::uint64_t base = w.base & ~std::uint64_t{0xF};
        const std::uint64_t lo = base + (static_cast<std::uint64_t>(w.startBus) << 20);
        const std::uint64_t hi = base + (static_cast<std::uint64_t>(w.endBus + 1) << 20);
        if (w.segment == 0 && address >= lo && address < hi) {
            const std::uint64_t rel = address - base;
            bdf = static_cast<unsigned>(rel >> 12) & 0xFFFF;
            offset = static_cast<unsigned>(rel & 0xFFF);
            return true;
        }
    }
    return false;
}

bool Machine::State::ramAt(std::uint64_t address) const {
    for (const auto& [base, size] : ramRanges) {
        if (address >= base && address - base < size) {
            return true;
        }
    }
    return false;
}

void Machine::State::checkFailing(std::uint64_t address, std::size_t size) const {
    for (const auto& [a, n] : failingRanges) {
        if (address < a + n && a < address + size) {
            av("physical " + hexText(address) + ": failing");
        }
    }
}

std::uint8_t Machine::State::ramByte(std::uint64_t address) const {
    const std::uint8_t* b = ram->at(address);
    return b == nullptr ? 0 : *b;
}

void Machine::State::setRamByte(std::uint64_t address, std::uint8_t v) {
    if (std::uint8_t* b = ram->at(address)) {
        *b = v;
    }
}

std::uint8_t* Machine::State::plainRam(std::uint64_t address, std::uint64_t size) const {
    const auto where = ram->locate(address, size);
    if (!where || size == 0) {
        return nullptr;
    }
    const auto overlaps = [&](std::uint64_t a, std::uint64_t n) {
        return a < address + size && address < a + n;
    };
    for (const auto& [a, n] : failingRanges) {
        if (overlaps(a, n)) {
            return nullptr;
        }
    }
    if (inFeedbackTable(address, size)) {
        return nullptr;  // its bytes follow the load, so every read goes through the model
    }
    for (const auto& w : acpi.ecam) {
        const std::uint64_t base = w.base & ~std::uint64_t{0xF};
        const std::uint64_t lo = base + (static_cast<std::uint64_t>(w.startBus) << 20);
        const std::uint64_t hi = base + (static_cast<std::uint64_t>(w.endBus + 1) << 20);
        if (w.segment == 0 && overlaps(lo, hi - lo)) {
            return nullptr;
        }
    }
    for (const auto& r : regions) {
        const std::uint64_t base = regionBase(r);
        if (base != 0 && overlaps(base, r.size)) {
            return nullptr;
        }
    }
    if (serverMemory) {
        for (std::uint64_t a = address; a < address + size; a += 0x1000) {
            if (serverMemory->ownsPhysical(a) ||
                serverMemory->ownsPhysical(std::min(a | 0xFFF, address + size - 1))) {
                return nullptr;
            }
        }
    }
    return where->bytes;
}

bool Machine::State::inFeedbackTable(std::uint64_t address, std::uint64_t size) const {
    const auto& fb = profile.schedulingFeedback();
    if (!fb) return false;
    const std::uint64_t n = fb->size(static_cast<unsigned>(profile.logicalCpus().size()));
    return address < fb->table + n && fb->table < address + size;
}

bool Machine::State::feedbackByte(std::uint64_t address, std::uint8_t& byte) {
    const auto& fb = profile.schedulingFeedback();
    const auto& cpus = profile.logicalCpus();
    if (!fb || address < fb->table || address >= fb->table + fb->size(static_cast<unsigned>(cpus.size()))) {
        return false;
    }
    const std::uint64_t rowBytes = 2ull * fb->classes;
    const std::uint64_t offset = address - fb->table;
    if (offset < 8) {
        byte = 0;  // the head: no update counted
        return true;
    }
    if (offset < 8 + rowBytes) {
        byte = 1;  // every class's capabilities are reported
        return true;
    }
    // Row r is logical CPU r (CPUID 6 EDX 31:16); a CPU loses capability as it gets busier, a
    // small core of a hybrid part offers less performance and more efficiency. The processor
    // refreshes the table once a millisecond at most, so a poll of it costs one model step.
    if (clock->nowNs() - power.lastNs() >= 1'000'000) {
        advance();
    }
    const std::uint64_t row = (offset - 8) / rowBytes - 1;
    const std::uint64_t inRow = (offset - 8) % rowBytes;
    const auto& cpu = cpus.at(row);
    const auto& types = profile.coreTypes();
    const bool small = profile.hybrid() && types[cpu.coreType].cpuidCoreType < types[0].cpuidCoreType;
    // The table follows the load, not the kernel code run on the CPU: a driver request takes tens
    // of microseconds here against about one on a processor, and the short steps an access catches
    // up with are all kernel code, so the requests that read the table would move it.
    const double busy = row < loadBusy.size() ? loadBusy[row] : 0.0;
    const bool efficiency = (inRow & 1) != 0;
    const double top = efficiency ? (small ? 255.0 : 120.0) : (small ? 160.0 : 255.0);
    const double value =
        top * (1.0 - (efficiency ? 0.3 : 0.5) * busy) - 12.0 * static_cast<double>(inRow / 2);
    byte = static_cast<std::uint8_t>(std::clamp(std::lround(value), 1L, 255L));
    return true;
}

void Machine::State::completeMailbox(FirmwareMailbox& mb) {
    if (mb.pending.busy && !mb.stuck && clock->nowNs() - mb.pending.startNs >= mb.latencyNs()) {
        mb.pending.busy = false;
        mb.word = (mb.pending.word & ~0x800000FFu) | mb.pending.outcome.completion;
        if (mb.pending.outcome.completion == 0) {
            mb.data = mb.pending.outcome.data;
        }
    }
}

const Machine::State::Sensors& Machine::State::sampledSensors(unsigned package) {
    if (sensors.size() != power.config().packages) sensors.resize(power.config().packages);
    auto& s = sensors.at(package);
    const std::int64_t period = power.lastNs() / kSensorPeriodNs;
    if (s.samples.empty() || s.samples.back().period != period) {
        SensorSample now;
        now.period = period;
        now.packageC = power.package(package).sensorC;
        now.coreC.assign(corePackage.size(), 0.0);
        for (unsigned c = 0; c < corePackage.size(); ++c) {
            if (corePackage[c] == package) now.coreC[c] = power.core(c).temperatureC;
        }
        s.samples.push_back(std::move(now));
    }
    // A sample older than the span has nothing to say about this period.
    while (s.samples.front().period < period - kSensorSpanPeriods) s.samples.pop_front();
    return s;
}

double Machine::State::coreReadoutC(unsigned cpu) {
    const unsigned core = cpuCore[cpu];
    double coolest = std::numeric_limits<double>::infinity();
    for (const auto& sample : sampledSensors(cpuPackage[cpu]).samples)
        coolest = std::min(coolest, sample.coreC.at(core));
    return coolest;
}

double Machine::State::packageReadoutC(unsigned package) {
    double hottest = -std::numeric_limits<double>::infinity();
    for (const auto& sample : sampledSensors(package).samples) hottest = std::max(hottest, sample.packageC);
    return hottest;
}

double Machine::State::cardBusy(const MmioRegion& region) {
    if (!region.hasBar || !graphicsLoad) return 0.0;
    return graphicsLoad->shareAt(graphics_engine::kDiscreteBit | region.barBdf, clock->nowNs());
}

std::uint64_t Machine::State::mmioRead(MmioRegion& region, MmioRegister& reg, std::uint64_t offset) {
    const auto& b = reg.decl.behaviour;
    if (b.empty()) {
        return reg.value;
    }
    if (b == "pcode_interface" || b == "graphics_mailbox_interface") {
        auto& mb = b == "pcode_interface" ? pcode : graphicsMailbox;
        completeMailbox(mb);
        return mb.pending.busy ? mb.pending.word : mb.word;
    }
    if (b == "pcode_data" || b == "graphics_mailbox_data") {
        auto& mb = b == "pcode_data" ? pcode : graphicsMailbox;
        completeMailbox(mb);
        return mb.data;
    }
    if (b == "discrete_gpu") {
        if (!discreteGpus) {
            try {
                discreteGpus = std::make_unique<DiscreteGpus>(profile, clock, stateDirectory());
            } catch (const std::runtime_error& e) {
                throw MachineFault(MachineFault::Kind::AccessViolation, e.what());
            }
        }
        const auto value = discreteGpus->readRegister(reg.decl.raw.value("gpu", std::size_t{0}),
                                                      static_cast<std::uint32_t>(offset));
        if (!value) throw MachineFault(MachineFault::Kind::AccessViolation, "no such card register");
        return *value;
    }
    advance();
    if (b == "package_temperature") {
        const unsigned shift = reg.decl.raw.value("shift", 0u);
        return (static_cast<std::uint64_t>(std::max(0.0, wholeDegrees(0, packageReadoutC(0)))) & 0xFF)
               << shift;
    }
    if (b == "graphics_temperature") {
        // The graphics engine's readout (bit 31 valid, 22:16 whole degrees below TjMax, rounded
        // up, so it never reads warmer than the package); its thermal status bits stay clear.
        const double margin = std::clamp(tjMax(0) - power.package(0).graphicsC, 0.0, 127.0);
        return (std::uint64_t{1} << 31) | (static_cast<std::uint64_t>(std::ceil(margin - 1e-9)) << 16);
    }
    if (b == "graphics_frequency") {
        // The graphics clock in units of "pll_mhz" / "divider", in the 9-bit slice and unslice
        // fields at "slice_shift" and "unslice_shift".
        const double unit = reg.decl.raw.value("pll_mhz", 100.0) / reg.decl.raw.value("divider", 6.0);
        const auto ratio =
            static_cast<std::uint64_t>(std::clamp(std::lround(power.graphicsRunningMhz() / unit), 0L, 511L));
        return (reg.decl.reset & ~((0x1FFull << reg.decl.raw.value("slice_shift", 20u)) |
                                   (0x1FFull << reg.decl.raw.value("unslice_shift", 11u)))) |
               (ratio << reg.decl.raw.value("slice_shift", 20u)) |
               (ratio << reg.decl.raw.value("unslice_shift", 11u));
    }
    if (b == "dimm_thermal_status") {
        // Per channel (one byte each) two bits per DIMM: 0 cold, 1 at or above its warm threshold,
        // 3 at or above its hot one. A DIMM's temperature is byte d of the "temperatures" register
        // + 4 x channel, its thresholds bytes 0 (warm) and 1 (hot) of the "thresholds" register
        // + 4 x (d + 2 x channel), all in half degrees; a threshold of 0 is none.
        const auto temperatures = parseProfileNumber(reg.decl.raw.at("temperatures"), "dimm_thermal_status");
        const auto thresholds = parseProfileNumber(reg.decl.raw.at("thresholds"), "dimm_thermal_status");
        const unsigned channels = std::min(4u, reg.decl.raw.value("channels", 2u));
        const auto word = [&](std::uint64_t at) -> std::uint64_t {
            auto it = region.registers.find(at);
            return it == region.registers.end() || &it->second == &reg ? 0 : mmioRead(region, it->second, at);
        };
        std::uint64_t status = 0;
        for (unsigned ch = 0; ch < channels; ++ch) {
            const std::uint64_t temps = word(temperatures + 4 * ch);
            for (unsigned d = 0; d < 2; ++d) {
                const auto t = (temps >> (8 * d)) & 0xFF;
                const std::uint64_t limits = word(thresholds + 4 * (d + 2 * ch));
                const auto warm = limits & 0xFF, hot = (limits >> 8) & 0xFF;
                const std::uint64_t state = hot != 0 && t >= hot ? 3 : warm != 0 && t >= warm ? 1 : 0;
                status |= state << (8 * ch + 2 * d);
            }
        }
        return status;
    }
    if (b == "chipset_temperature") {
        // Chipset sensor: 1/2 degree steps with a 50 degree offset in bits 8:0; "celsius": whole
        // degrees as a 9-bit two's-complement number (the chipset's minimum and maximum).
        const double t = power.config().ambientC +
                         0.25 * (power.package(0).temperatureC - power.config().ambientC) + 10 +
                         reg.decl.raw.value("offset_c", 0.0);
        if (reg.decl.raw.value("encoding", std::string()) == "celsius") {
            return static_cast<std::uint64_t>(std::lround(t)) & 0x1FF;
        }
        return static_cast<std::uint64_t>(std::lround((t + 50.0) * 2.0)) & 0x1FF;
    }
    if (b == "dimm_temperature") {
        // Memory modules warm with the package: one byte of half degrees per module, each
        // `step_c` above the one before, the first `rise_c` above the ambient share.
        const double base = power.config().ambientC +
                            0.2 * (power.package(0).temperatureC - power.config().ambientC) +
                            reg.decl.raw.value("rise_c", 10.0);
        const double step = reg.decl.raw.value("step_c", 0.5);
        const unsigned modules = std::min(4u, reg.decl.raw.value("modules", 4u));
        std::uint64_t word = 0;
        for (unsigned i = 0; i < modules; ++i) {
            const long half = std::lround((base + step * i) * 2.0);
            word |= static_cast<std::uint64_t>(std::clamp(half, 0L, 255L)) << (8 * i);
        }
        return word;
    }
    if (b == "energy") {
        const int d = energyDomain(reg.decl.raw.value("domain", std::string("package")));
        const double unit = reg.decl.raw.contains("unit_bits")
                                ? std::ldexp(1.0, -reg.decl.raw["unit_bits"].get<int>())
                                : energyUnit(0);
        const long double j = d < 0 ? 0 : power.package(0).energyJ[d] / unit;
        return static_cast<std::uint64_t>(std::fmod(std::floor(j), 18446744073709551616.0L)) &
               widthMask(reg.decl.widthBits);
    }
    if (b == "msr_mirror") {
        const auto index =
            static_cast<std::uint32_t>(parseProfileNumber(reg.decl.raw.at("msr"), "msr_mirror"));
        const unsigned shift = reg.decl.raw.value("shift", 0u);
        return (readMsr(0, index) >> shift) & widthMask(reg.decl.bytes * 8);
    }
    if (b == "perf_limit_reasons") {
        return statusBits(reg.decl, 0, reg.sticky, reg.events);
    }
    if (b == "vpu_power" || b == "vpu_temperature") {
        // A discrete VPU card: whole watts from its idle power up with its own load (the work
        // reported for its PCI location; the integrated graphics' work is not the card's), and
        // whole degrees above the ambient in proportion to them as they heat the card, with its
        // time constant.
        const double idleW = reg.decl.raw.value("idle_w", 2.0);
        const double watts = idleW + reg.decl.raw.value("busy_w", 10.0) * cardBusy(region);
        double heatW = watts;
        if (b == "vpu_temperature") {
            const std::int64_t now = clock->nowNs();
            const double tau = std::max(1e-3, reg.decl.raw.value("time_constant_s", 8.0));
            heatW =
                reg.heatNs < 0
                    ? watts
                    : watts + (reg.heatW - watts) *
                                  std::exp(-static_cast<double>(std::max<std::int64_t>(0, now - reg.heatNs)) /
                                           1e9 / tau);
            reg.heatW = heatW;
            reg.heatNs = now;
        }
        const double value =
            b == "vpu_power" ? watts : power.config().ambientC + reg.decl.raw.value("c_per_w", 2.0) * heatW;
        return static_cast<std::uint64_t>(
            static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(value))));
    }
    if (b == "power_limit" && !reg.written && reg.decl.raw.contains("msr")) {
        // Firmware keeps the copy in step with the register until software writes the copy.
        const auto index =
            static_cast<std::uint32_t>(parseProfileNumber(reg.decl.raw.at("msr"), "power_limit"));
        // The copy answers even while a test makes the MSR's own accesses fault.
        if (const auto value = plain(index, 0)) return *value & widthMask(reg.decl.bytes * 8);
    }
    return reg.value;
}

void Machine::State::mmioWrite(MmioRegion& region, MmioRegister& reg, std::uint64_t offset,
                               std::uint64_t value) {
    const auto& b = reg.decl.behaviour;
    if (b == "pcode_interface" || b == "graphics_mailbox_interface") {
        auto& mb = b == "pcode_interface" ? pcode : graphicsMailbox;
        completeMailbox(mb);
        if (mb.pending.busy) {
            return;  // the firmware owns the mailbox until it clears the busy bit
        }
        const auto word = static_cast<std::uint32_t>(value);
        if (!(word >> 31)) {
            mb.word = word;
            return;
        }
        const unsigned cmd = word & 0xFF, p1 = (word >> 8) & 0xFF, p2 = (word >> 16) & 0xFF;
        mb.pending.busy = true;
        mb.pending.startNs = clock->nowNs();
        mb.pending.word = word;
        mb.pending.outcome =
            mb.run(cmd, p1, p2, mb.data, [this](const nlohmann::json& e) { return mailboxResolve(e); });
        return;
    }
    if (b == "pcode_data" || b == "graphics_mailbox_data") {
        auto& mb = b == "pcode_data" ? pcode : graphicsMailbox;
        completeMailbox(mb);
        if (!mb.pending.busy) {
            mb.data = static_cast<std::uint32_t>(value);
        }
        return;
    }
    if (b == "msr_mirror") {
        return;  // read-only view
    }
    if (b == "power_limit") {
        advance();  // the model runs with the old limits up to now
        if (!reg.written) reg.value = mmioRead(region, reg, offset);
        reg.written = true;
        reg.value =
            ((reg.value & ~reg.decl.writable) | (value & reg.decl.writable)) & widthMask(reg.decl.bytes * 8);
        controlsDirty = true;
        return;
    }
    const std::uint64_t mask = widthMask(reg.decl.bytes * 8);
    reg.value = ((reg.value & ~reg.decl.writable) | (value & reg.decl.writable)) & mask;
    if (reg.decl.logBits) {
        reg.sticky &= (value | ~reg.decl.logBits);
    }
}

std::uint64_t Machine::State::readPhysical(std::uint64_t address, unsigned size) {
    checkFailing(address, size);
    unsigned bdf = 0, off = 0;
    if (ecamAt(address, bdf, off)) {
        if (off + size > 4096) {
            av("ECAM access crosses a function");
        }
        std::uint64_t v = 0;
        for (unsigned i = 0; i < size; i += 4) {
            const unsigned n = std::min(4u, size - i);
            v |= static_cast<std::uint64_t>(configRead(bdf, off + i, n)) << (8 * i);
        }
        return v;
    }
    if (serverMemory && serverMemory->ownsPhysical(address)) {
        advance();
        try {
            return serverMemory->readPhysical(address, size, clock->nowNs());
        } catch (const std::out_of_range& e) {
            av("memory controller " + hexText(address) + ": " + e.what());
        }
    }
    if (inFeedbackTable(address, size)) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i) {
            std::uint8_t byte = 0;
            if (!feedbackByte(address + i, byte)) byte = ramAt(address + i) ? ramByte(address + i) : 0;
            v |= static_cast<std::uint64_t>(byte) << (8 * i);
        }
        return v;
    }
    std::uint64_t roff = 0;
    if (MmioRegion* region = regionAt(address, roff)) {
        std::uint64_t v = 0;
        std::map<std::uint64_t, std::uint64_t> cache;  // register offset -> value read once
        for (unsigned i = 0; i < size; ++i) {
            const std::uint64_t o = roff + i;
            auto it = region->registers.upper_bound(o);
            std::uint8_t byte = 0;
            bool found = false;
            if (it != region->registers.begin()) {
                --it;
                if (o - it->first < it->second.decl.bytes) {
                    auto c = cache.find(it->first);
                    if (c == cache.end()) {
                        c = cache.emplace(it->first, mmioRead(*region, it->second, it->first)).first;
                    }
                    byte = static_cast<std::uint8_t>(c->second >> (8 * (o - it->first)));
                    found = true;
                }
            }
            if (!found) {
                if (region->undeclared == "fault") {
                    av("MMIO " + region->name + "+" + hexText(o) + ": no register");
                }
                byte = region->undeclared == "ones" ? 0xFF : 0;
            }
            v |= static_cast<std::uint64_t>(byte) << (8 * i);
        }
        return v;
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
        if (!ramAt(address + i)) {
            av("physical " + hexText(address + i) + ": nothing there");
        }
        v |= static_cast<std::uint64_t>(ramByte(address + i)) << (8 * i);
    }
    return v;
}

void Machine::State::writePhysical(std::uint64_t address, unsigned size, std::uint64_t value) {
    checkFailing(address, size);
    unsigned bdf = 0, off = 0;
    if (ecamAt(address, bdf, off)) {
        if (off + size > 4096) {
            av("ECAM access crosses a function");
        }
        for (unsigned i = 0; i < size; i += 4) {
            const unsigned n = std::min(4u, size - i);
            configWrite(bdf, off + i, n, static_cast<std::uint32_t>(value >> (8 * i)));
        }
        return;
    }
    if (serverMemory && serverMemory->ownsPhysical(address)) {
        advance();  // a counter programmed now counts the traffic from now
        try {
            serverMemory->writePhysical(address, size, value, clock->nowNs());
        } catch (const std::out_of_range& e) {
            av("memory controller " + hexText(address) + ": " + e.what());
        }
        return;
    }
    std::uint64_t roff = 0;
    if (MmioRegion* region = regionAt(address, roff)) {
        // Check every byte first, so a faulting write changes nothing.
        std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> parts;  // reg -> (mask, bits)
        for (unsigned i = 0; i < size; ++i) {
            const std::uint64_t o = roff + i;
            auto it = region->registers.upper_bound(o);
            if (it != region->registers.begin()) {
                --it;
                if (o - it->first < it->second.decl.bytes) {
                    const unsigned sh = static_cast<unsigned>(8 * (o - it->first));
                    auto& p = parts[it->first];
                    p.first |= std::uint64_t{0xFF} << sh;
                    p.second |= ((value >> (8 * i)) & 0xFF) << sh;
                    continue;
                }
            }
            if (region->undeclared == "fault") {
                av("MMIO " + region->name + "+" + hexText(o) + ": no register");
            }
        }
        for (auto& [roffset, p] : parts) {
            auto& reg = region->registers[roffset];
            std::uint64_t full = p.second;
            if (p.first != widthMask(reg.decl.bytes * 8)) {
                const auto& b = reg.decl.behaviour;
                const std::uint64_t old =
                    (b.empty() || b == "energy") ? reg.value : mmioRead(*region, reg, roffset);
                full = (old & ~p.first) | p.second;
            }
            mmioWrite(*region, reg, roffset, full);
        }
        return;
    }
    for (unsigned i = 0; i < size; ++i) {
        if (!ramAt(address + i)) {
            av("physical " + hexText(address + i) + ": nothing there");
        }
    }
    for (unsigned i = 0; i < size; ++i) {
        setRamByte(address + i, static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// ---------------------------------------------------------------- server memory

void Machine::State::buildServerMemory() {
    try {
        serverMemory = std::make_unique<ServerMemory>(profile.raw()["server_memory"], profile.packages());
    } catch (const std::exception& e) {
        throw ProfileError(std::string("server_memory: ") + e.what());
    }
    // DIMMs warm with their package: a fifth of the package's rise over the ambient.
    serverMemory->setDimmBase([this](unsigned p) {
        const double ambient = power.config().ambientC;
        return ambient + 0.2 * (power.package(p).temperatureC - ambient);
    });
    // Each package's DRAM draws what its own DIMMs and their traffic draw; its channels carry the
    // traffic the model finds above rest.
    std::vector<PackageMemory> memory(profile.packages());
    for (unsigned p = 0; p < memory.size(); ++p) memory[p] = serverMemory->memory(p);
    power.setPackageMemory(std::move(memory));
    serverMemory->setExtraTraffic([this](unsigned p) { return power.package(p).extraTraffic; },
                                  [this](unsigned p) { return power.package(p).extraTrafficMB; });
    for (const auto& f : serverMemory->functions()) {
        auto& function = pci[bdfKey(f.bus, f.device, f.function)];
        for (const auto& [offset, value] : f.dwords) {
            for (unsigned i = 0; i < 4 && offset + i < 4096; ++i) {
                function.bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
            }
        }
    }
    // Each package's bus numbers, in the bus-number MSR of its generation, when the section names
    // that MSR; otherwise the MSR stays as declared.
    if (!profile.raw()["server_memory"].contains("bus_msr")) {
        return;
    }
    auto& msr = msrs[serverMemory->busMsr()];
    if (msr.value.empty() || msr.decl.scope != Scope::Package || !msr.decl.behaviour.empty()) {
        msr.decl = Decl{};
        msr.decl.scope = Scope::Package;
        msr.value.assign(profile.packages(), 0);
        msr.sticky.assign(profile.packages(), 0);
        msr.events.assign(profile.packages(), {0, 0, 0});
    }
    for (unsigned p = 0; p < profile.packages() && p < msr.value.size(); ++p) {
        msr.value[p] = serverMemory->busMsrValue(p);
    }
}

std::vector<MemoryRegisterWrite> MachineTestAccess::memoryWrites() const {
    std::lock_guard lock(machine_.state_->mutex);
    return machine_.state_->serverMemory ? machine_.state_->serverMemory->writes()
                                         : std::vector<MemoryRegisterWrite>{};
}

void MachineTestAccess::clearMemoryWrites() {
    std::lock_guard lock(machine_.state_->mutex);
    if (machine_.state_->serverMemory) machine_.state_->serverMemory->clearWrites();
}

std::array<double, 4> MachineTestAccess::memoryTraffic(unsigned package, unsigned controller,
                                                       unsigned channel) const {
    std::lock_guard lock(machine_.state_->mutex);
    return machine_.state_->serverMemory
               ? machine_.state_->serverMemory->traffic(package, controller, channel)
               : std::array<double, 4>{};
}

double MachineTestAccess::dramW(unsigned package) const {
    std::lock_guard lock(machine_.state_->mutex);
    return machine_.state_->power.dramW(package);
}

std::uint32_t MachineTestAccess::dimmTemperature(unsigned package, unsigned controller, unsigned channel,
                                                 unsigned slot) const {
    std::lock_guard lock(machine_.state_->mutex);
    auto& st = *machine_.state_;
    if (!st.serverMemory) return 0;
    st.advance();
    return st.serverMemory->dimmTemperature(package, controller, channel, slot) & 0xFF;
}

// ---------------------------------------------------------------- Machine

Machine::Machine(const MachineProfile& profile, std::shared_ptr<MachineClock> clock)
    : state_(std::make_unique<State>(profile, clock ? std::move(clock) : MachineClock::monotonic())),
      test_(std::make_unique<MachineTestAccess>(*this)) {}

Machine::~Machine() = default;

const MachineProfile& Machine::profile() const {
    return state_->profile;
}
unsigned Machine::logicalCpuCount() const {
    return state_->profile.logicalCpuCount();
}
std::int64_t Machine::nowNs() const {
    return state_->clock->nowNs();
}
unsigned Machine::physicalAddressBits() const {
    return state_->cpuid.physicalAddressBits();
}
MachineTestAccess& Machine::testAccess() {
    return *test_;
}

namespace {
void checkCpu(const Machine& m, unsigned cpu) {
    if (cpu >= m.logicalCpuCount()) {
        throw std::out_of_range("logical CPU " + std::to_string(cpu) + " does not exist");
    }
}
}  // namespace

CpuidRegisters Machine::cpuid(unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf) const {
    checkCpu(*this, cpu);
    std::uint32_t r[4];
    state_->cpuid.query(cpu, leaf, subleaf, r);
    CpuidRegisters out{r[0], r[1], r[2], r[3]};
    if (leaf == 6) {
        // Turbo disengaged through IA32_MISC_ENABLE hides the turbo bit.
        std::lock_guard lock(state_->mutex);
        if (auto v = state_->plain(0x1A0, cpu); v && ((*v >> 38) & 1)) {
            out.eax &= ~2u;
        }
    }
    return out;
}

std::uint64_t Machine::readMsr(unsigned cpu, std::uint32_t index) {
    checkCpu(*this, cpu);
    std::lock_guard lock(state_->mutex);
    return state_->readMsr(cpu, index);
}

void Machine::writeMsr(unsigned cpu, std::uint32_t index, std::uint64_t value) {
    checkCpu(*this, cpu);
    std::lock_guard lock(state_->mutex);
    state_->writeMsr(cpu, index, value);
    if (state_->recordingMsrWrites) {
        state_->msrWriteRecord.add(MsrWrite{cpu, index, value});
    }
}

std::uint64_t Machine::readTsc(unsigned cpu) const {
    checkCpu(*this, cpu);
    return state_->tsc();
}

std::uint32_t Machine::readPort(std::uint16_t port, unsigned size) {
    if (size != 1 && size != 2 && size != 4) {
        throw std::invalid_argument("port access size must be 1, 2 or 4");
    }
    std::lock_guard lock(state_->mutex);
    return state_->readPort(port, size);
}

void Machine::writePort(std::uint16_t port, unsigned size, std::uint32_t value) {
    if (size != 1 && size != 2 && size != 4) {
        throw std::invalid_argument("port access size must be 1, 2 or 4");
    }
    std::lock_guard lock(state_->mutex);
    state_->writePort(port, size, value);
}

std::uint64_t Machine::readPhysical(std::uint64_t address, unsigned size) {
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        throw std::invalid_argument("register access size must be 1, 2, 4 or 8");
    }
    std::lock_guard lock(state_->mutex);
    return state_->readPhysical(address, size);
}

void Machine::writePhysical(std::uint64_t address, unsigned size, std::uint64_t value) {
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        throw std::invalid_argument("register access size must be 1, 2, 4 or 8");
    }
    std::lock_guard lock(state_->mutex);
    state_->writePhysical(address, size, value);
}

void Machine::readPhysicalBlock(std::uint64_t address, void* destination, std::size_t size) {
    std::lock_guard lock(state_->mutex);
    if (const std::uint8_t* plain = state_->plainRam(address, size)) {
        std::memcpy(destination, plain, size);
        return;
    }
    // A block copy is one access: its bytes show one moment, and the model steps once for it, not
    // once per byte.
    const State::ModelHold hold(*state_);
    auto* out = static_cast<std::uint8_t*>(destination);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(state_->readPhysical(address + i, 1));
    }
}

void Machine::writePhysicalBlock(std::uint64_t address, const void* source, std::size_t size) {
    std::lock_guard lock(state_->mutex);
    if (std::uint8_t* plain = state_->plainRam(address, size)) {
        std::memcpy(plain, source, size);
        return;
    }
    // All or nothing: a range with an undeclared byte faults before anything is written.
    for (std::size_t i = 0; i < size; ++i) {
        std::uint64_t off = 0;
        unsigned bdf = 0, o = 0;
        const std::uint64_t a = address + i;
        state_->checkFailing(a, 1);
        if (!state_->ecamAt(a, bdf, o) && !state_->ramAt(a)) {
            MmioRegion* r = state_->regionAt(a, off);
            if (r == nullptr) {
                av("physical " + hexText(a) + ": nothing there");
            }
        }
    }
    const State::ModelHold hold(*state_);
    const auto* in = static_cast<const std::uint8_t*>(source);
    for (std::size_t i = 0; i < size; ++i) {
        state_->writePhysical(address + i, 1, in[i]);
    }
}

bool Machine::physicalBacked(std::uint64_t address, std::size_t size) const {
    std::lock_guard lock(state_->mutex);
    if (state_->plainRam(address, size) != nullptr) {
        return true;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t a = address + i;
        unsigned bdf = 0, o = 0;
        std::uint64_t off = 0;
        if (state_->ecamAt(a, bdf, o) || state_->ramAt(a) ||
            (state_->serverMemory && state_->serverMemory->ownsPhysical(a))) {
            continue;
        }
        MmioRegion* r = state_->regionAt(a, off);
        if (r == nullptr) {
            return false;
        }
        if (r->undeclared != "fault") {
            continue;
        }
        auto it = r->registers.upper_bound(off);
        if (it == r->registers.begin() || off - std::prev(it)->first >= std::prev(it)->second.decl.bytes) {
            return false;
        }
    }
    return true;
}

std::optional<std::uint64_t> Machine::allocateRam(std::size_t size, std::uint64_t highestAddress) {
    if (size == 0) {
        return std::nullopt;
    }
    std::lock_guard lock(state_->mutex);
    const std::uint64_t bytes = (size + 0xFFF) & ~std::uint64_t{0xFFF};
    // Contiguous allocations come from the top of the first RAM range, below the firmware area.
    const auto [ramBase, ramSize] = state_->ramRanges.front();
    const std::uint64_t low = std::max<std::uint64_t>(ramBase, 0x10000000);
    // The limit is inclusive; all ones (no limit) must not wrap to 0.
    const std::uint64_t limit = highestAddress == ~std::uint64_t{0} ? highestAddress : highestAddress + 1;
    std::uint64_t top = std::min<std::uint64_t>({ramBase + ramSize, kFirmwareArea, limit});
    top &= ~std::uint64_t{0xFFF};
    // Walk down from the top over the allocations (sorted by address).
    std::uint64_t candidateEnd = top;
    for (auto it = state_->allocations.rbegin(); it != state_->allocations.rend(); ++it) {
        const std::uint64_t aStart = it->first, aEnd = it->first + it->second;
        if (aStart >= candidateEnd) {
            continue;
        }
        if (aEnd <= candidateEnd && candidateEnd - std::max(aEnd, low) >= bytes &&
            candidateEnd >= low + bytes) {
            break;
        }
        candidateEnd = std::min(candidateEnd, aStart);
    }
    if (candidateEnd < low + bytes) {
        return std::nullopt;
    }
    const std::uint64_t address = candidateEnd - bytes;
    state_->allocations[address] = bytes;
    state_->ram->discard(address, bytes);  // fresh memory reads zero
    return address;
}

void Machine::freeRam(std::uint64_t address) {
    std::lock_guard lock(state_->mutex);
    state_->allocations.erase(address);
}

const std::vector<std::pair<std::uint64_t, std::uint64_t>>& Machine::ramRanges() const {
    return state_->ramRanges;
}

std::optional<RamLocation> Machine::ramLocation(std::uint64_t address, std::uint64_t size) const {
    std::lock_guard lock(state_->mutex);
    if (state_->plainRam(address, size) == nullptr) {
        return std::nullopt;
    }
    return state_->ram->locate(address, size);
}

EmbeddedController& Machine::embeddedController() {
    return state_->ec;
}

bool Machine::pciPresent(unsigned bus, unsigned device, unsigned function) const {
    std::lock_guard lock(state_->mutex);
    return bus < 256 && device < 32 && function < 8 && state_->pci.count(bdfKey(bus, device, function)) != 0;
}

std::uint32_t Machine::readPciConfig(unsigned bus, unsigned device, unsigned function, unsigned offset,
                                     unsigned size) {
    if (size < 1 || size > 4 || offset >= 4096 || bus > 255 || device > 31 || function > 7) {
        throw std::invalid_argument("configuration access out of range");
    }
    std::lock_guard lock(state_->mutex);
    return state_->configRead(bdfKey(bus, device, function), offset, size);
}

void Machine::writePciConfig(unsigned bus, unsigned device, unsigned function, unsigned offset, unsigned size,
                             std::uint32_t value) {
    if (size < 1 || size > 4 || offset >= 4096 || bus > 255 || device > 31 || function > 7) {
        throw std::invalid_argument("configuration access out of range");
    }
    std::lock_guard lock(state_->mutex);
    state_->configWrite(bdfKey(bus, device, function), offset, size, value);
}

std::optional<std::vector<std::uint8_t>> Machine::firmwareTable(std::uint32_t provider,
                                                                std::uint32_t id) const {
    if (provider != 0x41435049) {
        return std::nullopt;
    }
    for (const auto& t : state_->acpi.tables) {
        if (t.id == id && t.firmwareTableEntry) {
            return t.bytes;
        }
    }
    return std::nullopt;
}

std::vector<std::uint32_t> Machine::firmwareTableIds(std::uint32_t provider) const {
    std::vector<std::uint32_t> ids;
    if (provider == 0x41435049) {
        for (const auto& t : state_->acpi.tables) {
            if (t.firmwareTableEntry) {
                ids.push_back(t.id);
            }
        }
    }
    return ids;
}

PowerSnapshot Machine::power() {
    std::lock_guard lock(state_->mutex);
    state_->advance();
    auto& pkg = state_->power.package(0);
    PowerSnapshot s;
    s.packageW = pkg.lastW;
    s.coresW = pkg.lastCoresW;
    s.graphicsW = pkg.lastGraphicsW;
    s.averageW = pkg.averageW;
    s.demandW = pkg.lastDemandW;
    s.packageC = pkg.temperatureC;
    s.sensorC = pkg.sensorC;
    s.energyJ = static_cast<double>(pkg.energyJ[0]);
    s.pl1Clipping = pkg.pl1Clipping;
    s.pl2Clipping = pkg.pl2Clipping;
    s.thermalClipping = pkg.thermalClipping;
    for (unsigned i = 0; i < logicalCpuCount(); ++i) {
        s.busy.push_back(state_->power.cpu(i).lastBusy);
    }
    return s;
}

void Machine::beginExecution(unsigned cpu) {
    checkCpu(*this, cpu);
    const std::int64_t now = state_->clock->nowNs();
    std::lock_guard lock(state_->mutex);
    if (state_->executing[cpu]++ == 0) {
        // Within a burst whose moment is set, the code starts as of that moment, as the burst's
        // accesses do.
        const bool held = state_->modelHolds > 0 && state_->heldModelCurrent;
        state_->executingFrom[cpu] = held ? state_->power.lastNs() : std::max(now, state_->power.lastNs());
    }
}

void Machine::endExecution(unsigned cpu) {
    checkCpu(*this, cpu);
    const std::int64_t now = state_->clock->nowNs();
    std::lock_guard lock(state_->mutex);
    if (state_->executing[cpu] != 0 && --state_->executing[cpu] == 0) {
        state_->executedNs[cpu] += std::max<std::int64_t>(0, now - state_->executingFrom[cpu]);
    }
}

void Machine::chargeExecution(unsigned cpu, std::int64_t ns) {
    checkCpu(*this, cpu);
    if (ns <= 0) return;
    std::lock_guard lock(state_->mutex);
    state_->executedNs[cpu] += ns;
}

void Machine::holdModel() {
    std::lock_guard lock(state_->mutex);
    state_->holdModel();
}

void Machine::releaseModel() {
    std::lock_guard lock(state_->mutex);
    state_->releaseModel();
}

void Machine::advanceHold() {
    std::lock_guard lock(state_->mutex);
    if (state_->modelHolds == 0) return;
    state_->heldModelCurrent = false;
    state_->advance();
}

void Machine::setProcessorStateLimitSource(std::function<unsigned()> percentSource) {
    std::lock_guard lock(state_->mutex);
    state_->stateLimitSource = std::move(percentSource);
    state_->stateLimitChecked = false;
    if (!state_->stateLimitSource && state_->stateLimitPercent != 100) {
        state_->stateLimitPercent = 100;
        state_->controlsDirty = true;
    }
}

// ---------------------------------------------------------------- test access

void MachineTestAccess::failMsr(std::uint32_t index, bool fail) {
    auto& st = *machine_.state_;
    std::lock_guard lock(st.mutex);
    auto it = st.msrs.find(index);
    if (it == st.msrs.end()) {
        throw std::invalid_argument("MSR " + hexText(index) + " is not declared");
    }
    it->second.fail = fail;
}

void MachineTestAccess::failMsrReads(std::uint32_t index, bool fail) {
    auto& st = *machine_.state_;
    std::lock_guard lock(st.mutex);
    if (st.msrs.find(index) == st.msrs.end()) {
        throw std::invalid_argument("MSR " + hexText(index) + " is not declared");
    }
    if (fail) {
        st.failingMsrReads.insert(index);
    } else {
        st.failingMsrReads.erase(index);
    }
}

void MachineTestAccess::failMsrWrites(std::uint32_t index, bool fail) {
    auto& st = *machine_.state_;
    std::lock_guard lock(st.mutex);
    if (st.msrs.find(index) == st.msrs.end()) {
        throw std::invalid_argument("MSR " + hexText(index) + " is not declared");
    }
    if (fail) {
        st.failingMsrWrites.insert(index);
    } else {
        st.failingMsrWrites.erase(index);
    }
}

void MachineTestAccess::recordMsrWrites(bool on) {
    auto& st = *machine_.state_;
    std::lock_guard lock(st.mutex);
    st.recordingMsrWrites = on;
    if (on) {
        st.msrWriteRecord.clear();
    }
}

std::vector<MsrWrite> MachineTestAccess::msrWrites() const {
    auto& st = *machine_.state_;
    std::lock_guard lock(st.mutex);
    return st.msrWriteRecord.entries();
}

void MachineTestAccess::setMsrBits(unsigned cpu, std::uint32_t index, std::uint64_t bits) {
    auto& st = *machine_.state_;
    std::lock_guard lock(st.mutex);
    auto it = st.msrs.find(index);
    if (it == st.msrs.end() || cpu >= st.cpuCore.size()) {
        throw std::invalid_argument("MSR " + hexText(index) + " is not declared");
    }
    auto& e = it->second;
    const unsigned inst = st.instance(e.decl, cpu);
    if (e.decl.behaviour.empty()) {
        st.advance();
        e.value[inst] |= bits;
        st.controlsDirty = true;
    } else {
        e.sticky[inst] |= bits;
    }
}

void MachineTestAccess::failPhysical(std::uint64_t address, std::uint64_t size, bool fail) {
    auto& st = *machine_.state_;
    std::lock_guard lock(st.mutex);
    auto& r = st.failingRanges;
    r.erase(std::remove(r.begin(), r.end(), std::make_pair(address, size)), r.end());
    if (fail) {
        r.emplace_back(address, size);
    }
}

namespace {
FirmwareMailbox& mailboxOf(Machine::State& st, MailboxKind k) {
    switch (k) {
        case MailboxKind::Pcode:
            return st.pcode;
        case MailboxKind::Graphics:
            return st.graphicsMailbox;
        case MailboxKind::Overclocking:
            return st.ocMailbox;
    }
    return st.pcode;
}
}  // namespace

void MachineTestAccess::mailboxStuck(MailboxKind mailbox, bool stuck) {
    auto& st = *machine_.state_;
    std::lock_guard lock(st.mutex);
    mailboxOf(st, mailbox).stuck = stuck;
}

void MachineTestAccess::mailboxCompletion(MailboxKind mailbox, std::optional<std::uint8_t> code) {
    auto& st = *machine_.state_;
    std::lock_guard lock(st.mutex);
    mailboxOf(st, mailbox).forcedCompletion = code;
}

void MachineTestAccess::setBusy(std::optional<std::vector<double>> perCpu) {
    auto& st = *machine_.state_;
    std::lock_guard lock(st.mutex);
    st.advance();  // what ran so far ran with the old load
    st.injectedBusy = std::move(perCpu);
}

void MachineTestAccess::setGraphicsBusy(double share) {
    auto& st = *machine_.state_;
    std::lock_guard lock(st.mutex);
    st.advance();
    st.injectedGraphicsBusy = std::clamp(share, 0.0, 1.0);
    st.power.setGraphicsBusy(*st.injectedGraphicsBusy);
}

}  // namespace vorn::platform
