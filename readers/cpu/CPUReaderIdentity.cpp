// The server table's identity names: each answers its own value of the requested package, read
// from the package's CPU model, its registers and CPUID on its first processor.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hardware/CPU.h"
#include "hardware/PackageSampler.h"
#include "hardware/PlexaAccess.h"
#include "readers/cpu/CPUReader.h"

namespace vorn::api {

using nlohmann::json;

// Named, not anonymous: the reader's sources are built as one unit.
namespace identity {

// A plain pointer, so lambdas that must return a std::string wrap it or declare their return type.
// It is given as an ordinary answer: getPackageIdentity still returns kSuccess with it.
constexpr const char* kNotSupported = "Not Supported";

// Addresses for PackageIdentity::msr. The bit range a name takes from a register is given with
// that name in identityReadings, so one register can serve several names.
constexpr std::uint32_t kMsrPpin = 0x4F;
constexpr std::uint32_t kMsrPlatformInfo = 0xCE;
constexpr std::uint32_t kMsrMiscEnable = 0x1A0;
constexpr std::uint32_t kMsrTemperatureTarget = 0x1A2;
constexpr std::uint32_t kMsrTurboRatioLimit = 0x1AD;
constexpr std::uint32_t kMsrPowerLimit = 0x610;
constexpr std::uint32_t kMsrPowerInfo = 0x614;
constexpr std::uint32_t kMsrUncoreRatioLimit = 0x620;
constexpr std::uint32_t kMsrConfigTdpLevel1 = 0x649;
constexpr std::uint32_t kMsrConfigTdpLevel2 = 0x64A;
constexpr std::uint32_t kMsrConfigTdpControl = 0x64B;

// Bits high down to low, both included, shifted down to bit 0. For example field(0x1900, 15, 8)
// shifts to 0x19 and masks with 0xFF, giving 25. high must not be below low, and the full range 63
// to 0 is not allowed, because it would shift by 64, which is undefined.
std::uint64_t field(std::uint64_t value, unsigned high, unsigned low) {
    return (value >> low) & ((std::uint64_t{1} << (high - low + 1)) - 1);
}

// The longest text is "0x", 16 digits and the terminator, 19 characters, so the buffer holds every
// value. Digits are not padded with zeros.
std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// What one identity name reads of its package.
class PackageIdentity {
  public:
    // Keeps references to the CPU and the sampler, so it must not outlive them; getPackageIdentity
    // uses it as a temporary for one call. access may be null, in which case msr and cpuid report
    // failure.
    PackageIdentity(PlexaAccess* access, CPU& cpu, PackageSampler& sampler)
        : access_(access), cpu_(cpu), sampler_(sampler), first_(cpu.getFirstLogicalProcessor()) {}

    // An empty result means the read failed or there is no access, which keeps a register that
    // really holds 0 apart from one that could not be read.
    std::optional<std::uint64_t> msr(std::uint32_t address) const {
        std::uint64_t value = 0;
        if (access_ == nullptr || !access_->readMsr(first_, address, &value)) return std::nullopt;
        return value;
    }
    // Callers read regs in the order EAX, EBX, ECX, EDX and may use them only when this returns
    // true. The null test comes first, so access_ is not followed when it is missing.
    bool cpuid(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t regs[4]) const {
        return access_ != nullptr && access_->hardware().ReadCPUID(static_cast<std::uint32_t>(first_), leaf,
                                                                   subleaf, regs) == HALDEN_SUCCESS;
    }
    // A ratio of the bus clock as " MHz".
    std::string ratioMHz(std::uint64_t ratio) const {
        // The product is a double and the cast drops its fraction: ratio 25 on a 100 MHz bus gives
        // 2500, while on 99.99 MHz it gives 2499.
        return ReaderBase::formatIntWithUnit(static_cast<std::int64_t>(ratio * busMHz()), " MHz", -1);
    }
    // A power field in the package's power units as " W".
    std::string watts(std::uint64_t raw) const {
        // The units are counts per watt and so divide the raw field: at 8 units a raw 1000 is 125
        // W. Zero or negative units answer "Not Supported", which also avoids dividing by zero.
        const double units = cpu_.getPowerUnits();
        if (units <= 0) return kNotSupported;
        return ReaderBase::formatDoubleWithUnit(static_cast<double>(raw) / units, " W", -1);
    }
    // The size of the first data or unified cache of `level`, in KB; 0 when CPUID lists none.
    std::uint64_t cacheKB(std::uint32_t level) const {
        // Each index of CPUID leaf 4 describes one cache and type 0 ends the list. The limit of 16
        // ends the loop even if that end mark does not come.
        for (std::uint32_t index = 0; index < 16; ++index) {
            std::uint32_t regs[4] = {};
            if (!cpuid(4, index, regs)) return 0;
            // Type 1 is a data cache and 3 a unified one; instruction caches, type 2, are passed
            // over, so level 1 would give the data cache.
            const std::uint32_t type = regs[0] & 0x1Fu;
            if (type == 0) return 0;
            if ((type == 1 || type == 3) && ((regs[0] >> 5) & 0x7u) == level) {
                // The register stores ways, partitions, line size and sets each as one less than
                // the real number. Raw values 15, 0, 63 and 1023 mean 16 * 1 * 64 * 1024 bytes,
                // which is 1024 KB.
                const std::uint64_t ways = field(regs[1], 31, 22) + 1;
                const std::uint64_t partitions = field(regs[1], 21, 12) + 1;
                const std::uint64_t line = field(regs[1], 11, 0) + 1;
                // The set count is widened before 1 is added, so neither the addition nor the
                // product is done in 32 bits.
                return ways * partitions * line * (std::uint64_t{regs[2]} + 1) / 1024;
            }
        }
        return 0;
    }
    // Joins 48 characters from three leaves of four registers, cuts them at the first NUL and
    // trims spaces. One failed leaf gives up the whole text instead of returning part of it.
    std::string brand() const {
        std::string text;
        for (std::uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
            std::uint32_t regs[4] = {};
            if (!cpuid(leaf, 0, regs)) return kNotSupported;
            for (const std::uint32_t reg : regs) {
                // The lowest byte of a register holds the earliest character.
                for (unsigned byte = 0; byte < 4; ++byte)
                    text += static_cast<char>((reg >> (8 * byte)) & 0xFFu);
            }
        }
        // The appended bytes can include NULs, which a std::string keeps as ordinary characters,
        // so the text is cut by hand before trimming.
        text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
        const auto begin = text.find_first_not_of(' ');
        const auto end = text.find_last_not_of(' ');
        // A text of nothing but spaces, or an empty one, has no first character to keep and
        // answers "Not Supported".
        return begin == std::string::npos ? kNotSupported : text.substr(begin, end - begin + 1);
    }

    CPU& cpu() const { return cpu_; }
    PackageSampler& sampler() const { return sampler_; }

  private:
    // The bus clock is in hertz.
    double busMHz() const { return cpu_.getBusClock() / 1e6; }

    // Not owned, and the one member that may be null; msr and cpuid test it before use.
    PlexaAccess* access_;
    CPU& cpu_;
    PackageSampler& sampler_;
    // Set once in the constructor; msr and cpuid both read on this processor, so the values of one
    // name come from the same place.
    std::int32_t first_;
};

using Reading = std::function<std::string(const PackageIdentity&)>;

// A field of a register, or "Not Supported" when the register cannot be read.
Reading msrField(std::uint32_t address,
                 std::function<std::string(const PackageIdentity&, std::uint64_t)> show) {
    // show is moved into the lambda because the reading stays in the static table long after this
    // call. The register is read anew each time the reading runs.
    return [address, show = std::move(show)](const PackageIdentity& id) -> std::string {
        const auto value = id.msr(address);
        return value ? show(id, *value) : kNotSupported;
    };
}
// For a show that needs only the register value, such as hex. The parameters the callable accepts
// decide which overload is taken.
Reading msrField(std::uint32_t address, std::function<std::string(std::uint64_t)> show) {
    return msrField(address,
                    [show = std::move(show)](const PackageIdentity&, std::uint64_t v) { return show(v); });
}
// Only the bit range is stored here; the multiplication by the bus clock happens at read time,
// since it needs the package.
Reading ratio(std::uint32_t address, unsigned high, unsigned low) {
    return msrField(address, [high, low](const PackageIdentity& id, std::uint64_t v) {
        return id.ratioMHz(field(v, high, low));
    });
}
// As ratio, but the field is turned into watts, so the name can also answer "Not Supported" when
// the package has no usable power units.
Reading power(std::uint32_t address, unsigned high, unsigned low) {
    return msrField(address, [high, low](const PackageIdentity& id, std::uint64_t v) {
        return id.watts(field(v, high, low));
    });
}

// The fields of this one register are whole degrees and need no scaling.
Reading temperature(unsigned high, unsigned low) {
    return msrField(kMsrTemperatureTarget, [high, low](std::uint64_t v) {
        return ReaderBase::formatIntWithUnit(static_cast<std::int64_t>(field(v, high, low)), " C", -1);
    });
}

// Built at the first call and shared from then on. The keys are views of string literals, which
// live as long as the program; a key made from a temporary string would dangle.
const std::unordered_map<std::string_view, Reading>& identityReadings() {
    static const std::unordered_map<std::string_view, Reading> kReadings = {
        {"CMN_ID", [](const PackageIdentity& id) { return hex(id.cpu().getSignature()); }},
        {"CMN_BRAND", [](const PackageIdentity& id) { return id.brand(); }},
        {"CMN_CODE",
         [](const PackageIdentity& id) {
             const std::string name = id.sampler().getGenerationName();
             return name.empty() ? std::string(kNotSupported) : name;
         }},
        {"CMN_TYPE",
         [](const PackageIdentity& id) -> std::string {
             // Two bits give 0 to 3, which matches the four entries of kTypes, so the index needs
             // no check.
             std::uint32_t regs[4] = {};
             if (!id.cpuid(1, 0, regs)) return kNotSupported;
             static constexpr const char* kTypes[] = {"Original OEM Processor", "OverDrive Processor",
                                                      "Dual Processor", "Reserved"};
             return kTypes[field(regs[0], 13, 12)];
         }},
        {"CMN_SEGMENT", [](const PackageIdentity&) { return std::string("Server"); }},
        {"CMN_PPIN", msrField(kMsrPpin, hex)},
        {"CMN_BASE_FREQ", ratio(kMsrPlatformInfo, 15, 8)},
        {"CMN_MIN_FREQ", ratio(kMsrPlatformInfo, 47, 40)},
        {"CMN_MAX_TURBO_FREQ", ratio(kMsrTurboRatioLimit, 7, 0)},
        {"CMN_UNCORE_MIN_FREQ", msrField(kMsrUncoreRatioLimit,
                                         [](std::uint64_t v) {
                                             // The uncore ratio counts fixed steps of 100 MHz and
                                             // does not use the measured bus clock as ratio does:
                                             // a field of 8 shows 800 MHz. The minimum is in bits
                                             // 14 to 8, the maximum in bits 6 to 0.
                                             return ReaderBase::formatIntWithUnit(
                                                 static_cast<std::int64_t>(field(v, 14, 8) * 100), " MHz",
                                                 -1);
                                         })},
        {"CMN_UNCORE_MAX_FREQ", msrField(kMsrUncoreRatioLimit,
                                         [](std::uint64_t v) {
                                             return ReaderBase::formatIntWithUnit(
                                                 static_cast<std::int64_t>(field(v, 6, 0) * 100), " MHz", -1);
                                         })},
        {"CMN_L2_CACHE",
         [](const PackageIdentity& id) {
             // 0 stands for both a cache that is not listed and a failed CPUID read.
             const auto kb = id.cacheKB(2);
             return kb == 0 ? std::string(kNotSupported)
                            : ReaderBase::formatIntWithUnit(static_cast<std::int64_t>(kb), " KB", -1);
         }},
        {"CMN_L3_CACHE",
         [](const PackageIdentity& id) {
             const auto kb = id.cacheKB(3);
             return kb == 0 ? std::string(kNotSupported)
                            : ReaderBase::formatIntWithUnit(static_cast<std::int64_t>(kb), " KB", -1);
         }},
        {"CMN_COTHREAD",
         [](const PackageIdentity& id) {
             return std::string(id.cpu().isSmtEnabled() ? "Enabled" : "Disabled");
         }},
        {"CMN_P_CORE", [](const PackageIdentity& id) { return std::to_string(id.cpu().getCoreCount()); }},
        {"CMN_L_CORE",
         [](const PackageIdentity& id) {
             return std::to_string(id.cpu().getPackageLogicalProcessorCount());
         }},
        {"CMN_UPLIFT", msrField(kMsrMiscEnable,
                                [](std::uint64_t v) {
                                    // The bit is a disable bit, so 0 means "Enabled".
                                    return std::string(field(v, 38, 38) == 0 ? "Enabled" : "Disabled");
                                })},
        {"CMN_UPLIFT_FREQ", msrField(kMsrTurboRatioLimit,
                                     [](const PackageIdentity& id, std::uint64_t turbo) -> std::string {
                                         // Needs a second register besides the one msrField has
                                         // read; if either read fails the name answers "Not
                                         // Supported".
                                         const auto info = id.msr(kMsrPlatformInfo);
                                         if (!info) return kNotSupported;
                                         const std::uint64_t top = field(turbo, 7, 0);
                                         const std::uint64_t base = field(*info, 15, 8);
                                         // The fields are unsigned, so a turbo ratio below the
                                         // base would wrap to a huge number and is shown as 0.
                                         // Ratios 35 and 25 on a 100 MHz bus give 1000 MHz.
                                         return id.ratioMHz(top > base ? top - base : 0);
                                     })},
        {"CMN_OCVOLT_OVRD_SUPPORTED", [](const PackageIdentity&) { return std::string(kNotSupported); }},
        {"CMN_OCVOLT_OVRD_DISABLED", [](const PackageIdentity&) { return std::string(kNotSupported); }},
        {"CMN_PLATFORM_ID",
         [](const PackageIdentity& id) {
             const auto platform = id.cpu().getPlatformId();
             return platform ? std::to_string(*platform) : std::string(kNotSupported);
         }},
        {"CMN_PLATFORM_INFO", msrField(kMsrPlatformInfo, hex)},
        {"CMN_THERMAL_DESIGN_POWER", power(kMsrPowerInfo, 14, 0)},
        {"CMN_PL1_LONG_DUR", power(kMsrPowerLimit, 14, 0)},
        {"CMN_PL2_SHORT_DUR", power(kMsrPowerLimit, 46, 32)},
        {"CMN_CONFIG_TDP_LVL_SUPPORTED",
         msrField(kMsrPlatformInfo, [](std::uint64_t v) { return std::to_string(field(v, 34, 33)); })},
        {"CMN_CONFIG_TDP_LVL_1", power(kMsrConfigTdpLevel1, 14, 0)},
        {"CMN_CONFIG_TDP_LVL_2", power(kMsrConfigTdpLevel2, 14, 0)},
        {"CMN_CURRENT_CONFIG_TDP_LEVEL",
         msrField(kMsrConfigTdpControl, [](std::uint64_t v) { return std::to_string(field(v, 1, 0)); })},
        {"CMN_TPROCHOT", temperature(23, 16)},
        {"CMN_TCC_OFFSET", temperature(29, 24)},
        {"CMN_TCONTROL", temperature(15, 8)},
        {"CMN_CAPID", [](const PackageIdentity&) { return std::string(kNotSupported); }},
    };
    return kReadings;
}

}  // namespace identity

// Checks the package, selects it, then answers the feature. currentSampler_ and currentCpu_ change
// as soon as the index is accepted, even if the name turns out to be unknown; the two early
// failures leave them as they were.
std::int32_t CPUReader::getPackageIdentity(json request, std::string& output) {
    // A package index written as text (or missing) is a malformed request, not package 0.
    const auto pkg = request.find("pkg");
    if (pkg == request.end() || !pkg->is_number()) {
        output = kInvalid;
        return kFailure;
    }
    const double index = pkg->get<double>();
    // Written as a negated comparison so that NaN is refused along with negative numbers. A
    // fraction is accepted and cut below: 1.5 selects package 1.
    if (!(index >= 0) || index >= static_cast<double>(samplers_.size())) {
        output = "-";
        return kPackageOutOfRange;
    }
    currentSampler_ = samplers_[static_cast<std::size_t>(index)].get();
    currentCpu_ = currentSampler_->getCpu();
    const auto feature = request.find("feature");
    // The type is tested before get, which would throw on a value that is not a string.
    const std::string name =
        feature != request.end() && feature->is_string() ? feature->get<std::string>() : "";
    if (name == "CMN_MICROCODE_UPDATE_REVISION") {
        // Eight digits and the terminator fill the buffer exactly. Revision 0x2B shows as
        // 0000002B, and a missing revision shows as zeros.
        char text[9];
        std::snprintf(text, sizeof(text), "%08X", currentCpu_->getMicrocodeRevision().value_or(0));
        output = text;
        return kSuccess;
    }
    const auto& readings = identity::identityReadings();
    const auto reading = readings.find(name);
    // An unknown name is not a failure: the caller gets kSuccess and the text "Not Supported".
    if (reading == readings.end()) {
        output = identity::kNotSupported;
        return kSuccess;
    }
    output = reading->second(identity::PackageIdentity(access_, *currentCpu_, *currentSampler_));
    return kSuccess;
}

}  // namespace vorn::api
