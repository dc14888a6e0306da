// The CPU reader's value getters: identity and clocks, core frequency, P-states and IPC, core type
// and capability flags, HWP/CPPC/HDC, package temperature and thermal control, voltage regulators
// and power; and the start-up step that reads TjMax and builds the turbo-bin lists.
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "hardware/CPU.h"
#include "hardware/PackageSampler.h"
#include "hardware/PlexaAccess.h"
#include "hardware/SampleRecords.h"
#include "hardware/Topology.h"
#include "readers/cpu/CPUReader.h"
#include "sdk/cpuutil/CpuUtility.h"
#include "telemetry/cputhermal/CPUThermal.h"
#include "telemetry/freq/FreqLib.h"
#include "telemetry/pstate/PStateLib.h"

namespace vorn::api {

using nlohmann::json;

namespace {

constexpr const char* kNotSupported = "Not Supported";
// Indexed by a state from 0 to 3; the getters that use it reject larger states first.
constexpr const char* kSupportTexts[] = {"Not Supported", "Supported", "Supported and Enabled",
                                         "Supported and Disabled"};
// The voltage-regulator rails in the order their feature groups list them: IA, GT, SA, VCCIN.
constexpr std::int32_t kRails[] = {0, 1, 2, 5};

// Sets the text and gives the code in one step, so a getter can leave with a single return.
std::int32_t invalid(std::string& output) {
    output = ReaderBase::kInvalid;
    return ReaderBase::kFailure;
}

std::int32_t answer(std::string& output, std::string text) {
    output = std::move(text);
    return ReaderBase::kSuccess;
}

// Decimal digits only, at most nine, so the number always fits.
std::optional<std::int32_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::int32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A group name that stands for one logical CPU: "CPU" and a digit.
bool namesCpu(const std::string& name) {
    // "CPU12" qualifies and "CPU-Info" does not. "CPU1x" qualifies too, but groupNumber then
    // refuses it, so such a request fails instead of being treated as one without a group.
    return name.size() > 3 && name.compare(0, 3, "CPU") == 0 && name[3] >= '0' && name[3] <= '9';
}

// "CPU" followed by the decimal number of a logical CPU.
std::optional<std::int32_t> groupNumber(const json& name) {
    if (!name.is_string()) return std::nullopt;
    const std::string& text = name.get_ref<const std::string&>();
    if (text.size() <= 3 || text.compare(0, 3, "CPU") != 0) return std::nullopt;
    // "CPU12" gives 12, while "CPU1x" gives nothing, because everything after the prefix has to be
    // digits.
    return decimal(std::string_view(text).substr(3));
}

std::uint64_t registerValue(const MSRRecord& record) {
    // The high half is widened to 64 bits before the shift; shifting a 32-bit value by 32 would be
    // undefined. Halves of 1 and 2 give 0x100000002.
    return std::uint64_t{record.hiContent} << 32 | record.loContent;
}

// Kinds of shared reply.
enum ReplyKind : std::int32_t {
    // A kind is the first half of the key in pollReplies_. Each kind has to stay tied to one reply
    // type, because sharedReply copies the stored bytes back by the size of the type it is asked
    // for.
    kTurboRecord,
    kHwpCapabilities,
    kOsRequest,
    kHybridOsRequest,
    kHdcConfig,
    kTccOffsetInfo,
    kAcoustic,
    kSlewRate,
    kLoadLine,
    kCutoff,
    kMaxVoltage,
    kVrOffsetSlope,
};

}  // namespace

// ---- Polls ----

void CPUReader::beginPoll() {
    polling_ = true;
    // Makes the first IPC request for each package in this poll take a new sample; the requests
    // after it reuse that sample.
    for (IpcPass& pass : ipcPasses_) pass.pending = true;
    pollReplies_.clear();
}

// Outside a poll nothing is pending, so IPC requests reuse the last pass, and a package that was
// never sampled still gets its first one. The kept replies are dropped, so later requests read the
// library directly.
void CPUReader::endPoll() {
    polling_ = false;
    for (IpcPass& pass : ipcPasses_) pass.pending = false;
    pollReplies_.clear();
}

// Lets the features cut from one library reply share a single call during a poll. The first
// request runs read and stores the status with the raw bytes of the result; later ones with the
// same kind and index get both back. A failure is stored as well, so it is not retried before the
// next poll. Outside a poll read runs each time.
template <class T, class Read>
std::uint32_t CPUReader::sharedReply(std::int32_t kind, std::int32_t index, T& out, Read read) {
    // The reply is kept as plain bytes and copied with memcpy, which is valid just for trivially
    // copyable types.
    static_assert(std::is_trivially_copyable_v<T>);
    if (polling_) {
        const auto found = pollReplies_.find({kind, index});
        if (found != pollReplies_.end()) {
            std::memcpy(&out, found->second.second.data(), sizeof(T));
            return found->second.first;
        }
    }
    const std::uint32_t status = read(out);
    if (polling_) {
        // The explicit length keeps zero bytes inside the reply. The bytes are copied after a
        // failure too, so callers should pass an initialised object, as the getters here do.
        pollReplies_[{kind, index}] = {status, std::string(reinterpret_cast<const char*>(&out), sizeof(T))};
    }
    return status;
}

// ---- Start-up ----

std::int32_t CPUReader::appendTurboBins(std::vector<std::uint32_t>& list, std::uint64_t ratios,
                                        std::optional<std::uint64_t> counts, double busClock,
                                        std::int32_t limit) {
    // Group 0 is the lowest byte: of 0x2830, group 0 is 0x30 and group 1 is 0x28.
    const auto byte = [](std::uint64_t value, int group) {
        return static_cast<std::uint32_t>((value >> (8 * group)) & 0xFFu);
    };
    // The count belongs to this build alone, so a second reader gets full lists too.
    std::int32_t appended = 0;
    const auto append = [&](std::uint32_t ratio) {
        // Adding 0.5 before the cut rounds to the nearest whole number: ratio 28 on a 99.95 bus is
        // 2798.6 and is stored as 2799.
        list.push_back(static_cast<std::uint32_t>(ratio * busClock + 0.5));
        ++appended;
    };
    // Without counts each group stands for one entry. The first goes in whatever the limit is, and
    // the rest follow until the limit or the eighth group is reached.
    if (!counts) {
        append(byte(ratios, 0));
        for (int group = 1; group < 8 && appended < limit; ++group) append(byte(ratios, group));
        return appended;
    }
    // The first group is repeated as often as its count says, without a look at the limit.
    for (std::uint32_t k = 0; k < byte(*counts, 0); ++k) append(byte(ratios, 0));
    for (int group = 1; group < 8 && appended < limit; ++group) {
        // Counts are running totals, so a group adds the difference to the one before. Counts of
        // 2, 4 and 8 give two entries of the first ratio, two of the second and four of the third.
        // A count that does not grow adds nothing.
        const std::uint32_t previous = byte(*counts, group - 1);
        const std::uint32_t count = byte(*counts, group);
        for (std::uint32_t k = previous; k < count; ++k) append(byte(ratios, group));
    }
    return appended;
}

// Needs the topology and the bus clock in place. It appends to the turbo lists without clearing
// them, so it is meant to run once per reader. A failed TjMax read does not stop it, because the
// getters that depend on the value try again.
void CPUReader::initialiseValues() {
    refreshTjMax();
    const std::int32_t total = topology_->getCoreCount(-1);
    // By core type, as the feature tree counts the big cores' rows.
    const std::int32_t big = topology_->getBigCoreCount();
    // getCoreActiveFrequency subtracts this count to find a small core's place in its own list.
    bigCoreCount_ = big;
    const auto build = [this](std::uint8_t bigCores, std::vector<std::uint32_t>& list, std::int32_t limit) {
        MSRRecord ratios{};
        MSRRecord counts{};
        // The status chooses among three outcomes: success means ratios and counts are usable,
        // plain failure means the ratios alone are used, and anything else means neither.
        const HaldenStatus status = GetCoreFreqMSR(bigCores, &ratios, &counts);
        if (status == HALDEN_SUCCESS) {
            appendTurboBins(list, registerValue(ratios), registerValue(counts), busClock_, limit);
        } else if (status == HALDEN_FAILURE) {
            appendTurboBins(list, registerValue(ratios), std::nullopt, busClock_, limit);
        } else {
            // Zeros keep the list at its expected length, and getCoreActiveFrequency answers a
            // zero entry as invalid. The max keeps a negative limit from turning into a huge size.
            list.insert(list.end(), static_cast<std::size_t>(std::max(limit, 0)), 0u);
        }
    };
    build(1, bigTurboBins_, big);
    // On a part without small cores the second list stays empty, so a small-core request fails its
    // range check.
    if (total - big > 0) build(0, smallTurboBins_, total - big);
}

// Replaces tjMax_ just on success, so a failed read keeps the earlier value. Zero is what the
// other getters take to mean that it has not been read yet.
bool CPUReader::refreshTjMax() {
    std::uint32_t value = 0;
    if (getCPUTJMax(0, &value) != HALDEN_SUCCESS) return false;
    tjMax_ = value;
    return true;
}

// Finds the logical processor a request is about. With "groupName" "CPU5" it is 5 under each
// fallback. With "CPU-Info" and "core" 3 it is 3 for kCoreElseFirst, 0 for kFirst and nothing for
// kNone. The result is checked against the topology, so callers can pass it on without a range
// check.
std::optional<std::int32_t> CPUReader::requestedCpu(const json& request, CpuFallback fallback) const {
    std::optional<std::int32_t> cpu;
    const auto name = request.find("groupName");
    // A group of the client tree that is not one processor's ("CPU-Info", "Miscellaneous") names no
    // CPU: such a request is read as one without a group.
    if (name != request.end() && (!name->is_string() || namesCpu(name->get_ref<const std::string&>()))) {
        // A group name that is not a string also comes here and yields nothing, so it fails the
        // request and does not fall back.
        cpu = groupNumber(*name);
    } else if (fallback == CpuFallback::kNone) {
        return std::nullopt;
    } else if (const auto core = request.find("core");
               fallback == CpuFallback::kCoreElseFirst && core != request.end()) {
        // Written as a negated comparison so that NaN is refused too, and the upper bound keeps
        // the conversion to a 32-bit number in range. A fraction is cut off: 2.7 means core 2.
        if (!core->is_number() || !(core->get<double>() >= 0) || core->get<double>() >= 1e9)
            return std::nullopt;
        cpu = static_cast<std::int32_t>(core->get<double>());
    } else {
        cpu = 0;
    }
    if (!cpu || topology_ == nullptr || *cpu >= topology_->getLogicalProcessorCount()) return std::nullopt;
    return cpu;
}

// Searches the processors once and remembers the outcome, including that there is none, so a part
// without small cores is not scanned again.
std::optional<std::int32_t> CPUReader::firstSmallCoreCpu() {
    if (smallCoreSearched_) return firstSmallCore_;
    smallCoreSearched_ = true;
    const std::int32_t count = topology_ != nullptr ? topology_->getLogicalProcessorCount() : 0;
    for (std::int32_t cpu = 0; cpu < count; ++cpu) {
        std::uint32_t regs[4] = {};
        if (access_->hardware().ReadCPUID(static_cast<std::uint32_t>(cpu), 0x1A, 0, regs) != HALDEN_SUCCESS) {
            // A processor whose leaf cannot be read is passed over, and the search goes on with
            // the next.
            continue;
        }
        // The type sits in bits 30:24, so an EAX of 0x20000001 gives 0x20 and ends the search.
        if (((regs[0] >> 24) & 0x7Fu) == 0x20) {
            firstSmallCore_ = cpu;
            break;
        }
    }
    return firstSmallCore_;
}

// ---- Identity and clocks ----

std::int32_t CPUReader::getStepping(json, std::string& output) {
    return answer(output, toHexString(settings_.steppingId));
}

std::int32_t CPUReader::getGraphicsId(json, std::string& output) {
    return answer(output, toHexStringUnsigned(static_cast<std::uint32_t>(settings_.graphicsDeviceId)));
}

std::int32_t CPUReader::getHostId(json, std::string& output) {
    return answer(output, toHexStringUnsigned(static_cast<std::uint32_t>(settings_.hostDeviceId)));
}

std::int32_t CPUReader::getFirmwareVersion(json, std::string& output) {
    std::uint32_t version = 0;
    // An unreadable version is answered as zero with success, not as a failure.
    if (GetFirmwareVersion(0, &version) != HALDEN_SUCCESS) version = 0;
    return answer(output, toHexStringUnsigned(version));
}

std::int32_t CPUReader::getCpuName(json, std::string& output) {
    return answer(output, settings_.platformDisplayName);
}

std::int32_t CPUReader::getCpuBrand(json, std::string& output) {
    char brand[128] = {};
    // Leaves output as it was, unlike the getters that go through invalid.
    if (GetCPUBrandString(brand) != HALDEN_SUCCESS) return kFailure;
    // The CPUID brand string takes 48 bytes including its terminator, so the text is cut at 47
    // characters whatever the library wrote.
    brand[47] = '\0';
    return answer(output, brand);
}

std::int32_t CPUReader::getTjMax(json, std::string& output) {
    // Reads the value anew each time and refreshes the shared tjMax_, which the package
    // temperature comparison and getTjMaxTemperature use from then on.
    if (!refreshTjMax()) return kFailure;
    return answer(output, std::to_string(tjMax_));
}

std::int32_t CPUReader::getTscFrequency(json, std::string& output) {
    double bus = 0;
    double tsc = 0;
    GetBusClockAndTsc(&bus, &tsc);
    return answer(output, formatFixed(tsc / 1000, 2, ""));
}

std::int32_t CPUReader::getRdtsc(json, std::string& output) {
    std::uint64_t tsc = 0;
    if (ReadTSC(&tsc) != HALDEN_SUCCESS) return invalid(output);
    return answer(output, std::to_string(tsc));
}

// ---- Core frequency, P-states and IPC ----

std::int32_t CPUReader::getCoreFrequency(json request, std::string& output) {
    double bus = 0;
    double tsc = 0;
    // Read up front because the fallback further down multiplies the P-state ratio by this bus
    // clock.
    GetBusClockAndTsc(&bus, &tsc);
    const auto cpu = requestedCpu(request, CpuFallback::kNone);
    if (!cpu) return invalid(output);
    CoreActFrq limits{};
    // Uses the same kind, index and type as getFreqLimits, so within a poll the two share one read
    // of the turbo record.
    if (sharedReply(kTurboRecord, 0, limits, [](CoreActFrq& r) { return GetTurboRatioLmtMsr(0, &r); }) !=
        HALDEN_SUCCESS) {
        return invalid(output);
    }
    std::uint32_t frequency = 0;
    // The library writes the result through the pointer, so frequency has to live until
    // GetFrequency returns. The measurement belongs to one processor and does not go through
    // sharedReply.
    FrequencyRequest measure{FREQ_CALC_HYBRID, *cpu, &frequency};
    if (GetFrequency(1, &measure) != HALDEN_SUCCESS) return invalid(output);
    // A measurement beyond what the part can run is a counter artefact: the ratio is the answer.
    if (frequency == 0 || frequency > limits.coreFrq[0] || limits.LFMFreq / 4 > frequency) {
        // Reached when the measurement is zero, above the top turbo entry or below a quarter of
        // the LFM value. With 5000 and 800, results from 200 to 5000 are kept.
        std::uint32_t ratio = 0;
        if (GetCurrentPStateRatio(0, *cpu, &ratio) != HALDEN_SUCCESS) return invalid(output);
        // Ratio 42 on a 99.8 bus is 4191.6 and gives 4192.
        frequency = static_cast<std::uint32_t>(std::lround(ratio * bus));  // the nearest MHz
    }
    return answer(output, std::to_string(frequency));
}

std::int32_t CPUReader::getCoreDts(json request, std::string& output) {
    const auto cpu = requestedCpu(request, CpuFallback::kCoreElseFirst);
    if (!cpu) return invalid(output);
    std::uint32_t dts = 0;
    if (GetCPUCoreDts(0, *cpu, &dts) != HALDEN_SUCCESS) return invalid(output);
    return answer(output, std::to_string(dts));
}

std::int32_t CPUReader::getPStateRequestRatio(json, std::string& output) {
    std::uint32_t ratio = 0;
    if (GetPStateRequestRatio(0, &ratio) != HALDEN_SUCCESS) return invalid(output);
    return answer(output, std::to_string(ratio));
}

std::int32_t CPUReader::getCurrentPStateRatio(json, std::string& output) {
    std::uint32_t ratio = 0;
    if (GetCurrentPStateRatio(0, -1, &ratio) != HALDEN_SUCCESS) return invalid(output);
    return answer(output, std::to_string(ratio));
}

std::int32_t CPUReader::getCurrentPState(json, std::string& output) {
    // With no P-states known there is no table to hand to the library, so the question is settled
    // here. "Not Supported" counts as a successful answer, whereas a failed read is reported as
    // invalid.
    if (pstateCount_ == 0) return answer(output, kNotSupported);
    std::uint32_t index = 0;
    const HaldenStatus status = GetCurrentPState(&index, pstates_.data());
    if (status == HALDEN_NOT_SUPPORTED) return answer(output, kNotSupported);
    if (status != HALDEN_SUCCESS) return invalid(output);
    return answer(output, std::to_string(index));
}

std::int32_t CPUReader::getFreqLimits(json request, std::string& output) {
    CoreActFrq limits{};
    if (sharedReply(kTurboRecord, 0, limits, [](CoreActFrq& r) { return GetTurboRatioLmtMsr(0, &r); }) !=
        HALDEN_SUCCESS) {
        return invalid(output);
    }
    const std::int32_t id = featureId(request["feature"].get<std::string>());
    const std::uint32_t values[] = {limits.LFMFreq, limits.HFMFreq, limits.PNFreq};
    // Ids 0, 1 and 2 pick the LFM, HFM and PN values in that order. The range check comes first in
    // the condition, because it guards the array access after it. A zero frequency means no value.
    if (id < 0 || id > 2 || values[id] == 0) return invalid(output);
    return answer(output, std::to_string(values[id]));
}

std::int32_t CPUReader::getCoreActiveFrequency(json request, std::string& output) {
    static constexpr std::string_view kPrefix = "CORE_ACTIVE_FREQ_";
    const std::string& feature = request["feature"].get_ref<const std::string&>();
    if (feature.compare(0, kPrefix.size(), kPrefix) != 0) return invalid(output);
    const auto active = decimal(std::string_view(feature).substr(kPrefix.size()));
    if (!active) return invalid(output);
    bool big = false;
    if (const auto flag = request.find("isBigCore"); flag != request.end()) {
        // The flag must be a string when present: "1" chooses the big cores, and another string or
        // no flag chooses the small ones.
        if (!flag->is_string()) return invalid(output);
        big = flag->get_ref<const std::string&>() == "1";
    }
    // Small-core active counts are numbered after the big cores.
    const std::int64_t index = big ? std::int64_t{*active} - 1 : std::int64_t{*active} - bigCoreCount_ - 1;
    const std::vector<std::uint32_t>& list = big ? bigTurboBins_ : smallTurboBins_;
    // With eight big cores, "CORE_ACTIVE_FREQ_9" for the small ones gives index 0, and number 8
    // gives -1 and is refused here. The index is 64 bits wide so the subtraction cannot overflow.
    if (index < 0 || index >= static_cast<std::int64_t>(list.size()) ||
        list[static_cast<std::size_t>(index)] == 0) {
        return invalid(output);
    }
    return answer(output, std::to_string(list[static_cast<std::size_t>(index)]));
}

// Samples a package when it has not been sampled yet or when a new poll has begun. Processors of
// one package thus share one pass and cover the same interval; sampling on each request would
// shorten the interval for the later ones.
void CPUReader::ensureIpcPass(std::size_t package) {
    IpcPass& pass = ipcPasses_[package];
    if (pass.ever && !pass.pending) return;
    samplers_[package]->sampleCoreIpc(*samples_[package]);
    pass.ever = true;
    pass.pending = false;
}

// Turns an operating system processor number into a package and an index within it by asking each
// package's model in turn. The loop stays inside both samplers_ and samples_, because the caller
// uses the package index in both.
std::optional<std::pair<std::size_t, std::int32_t>> CPUReader::locateProcessor(std::int32_t processor) const {
    for (std::size_t p = 0; p < samplers_.size() && p < samples_.size(); ++p) {
        const CPU& cpu = *samplers_[p]->getCpu();
        const auto logical = static_cast<std::int32_t>(cpu.getPackageLogicalProcessorCount());
        for (std::int32_t i = 0; i < logical; ++i) {
            if (cpu.getOsThreadForCore(i) == processor) return std::make_pair(p, i);
        }
    }
    return std::nullopt;
}

// Each package's processors from that package's own counters.
std::int32_t CPUReader::getCoreIpc(json request, std::string& output) {
    const auto name = request.find("groupName");
    // There is no fallback to processor 0 here: without a group name the request is invalid.
    if (name == request.end()) return invalid(output);
    const auto cpu = groupNumber(*name);
    if (!cpu) return invalid(output);
    const auto place = locateProcessor(*cpu);
    if (!place) {
        // A well-formed number that belongs to no package gets "-" and its own code, which sets it
        // apart from a malformed request.
        output = "-";
        return kPackageOutOfRange;
    }
    const auto [package, index] = *place;
    // Points the shared current sampler and processor at this package, and they stay there after
    // the call.
    currentSampler_ = samplers_[package].get();
    currentCpu_ = currentSampler_->getCpu();
    // Must come before the record is read, since it is what fills the IPC figure. Nothing is
    // sampled if this poll already did so for the package.
    ensureIpcPass(package);
    return answer(output,
                  formatFixed(samples_[package]->cores.at(static_cast<std::size_t>(index)).ipc, 1, ""));
}

// ---- Core type and capability flags ----

std::int32_t CPUReader::getThrottle(json request, std::string& output) {
    const auto cpu = requestedCpu(request, CpuFallback::kFirst);
    if (!cpu) return invalid(output);
    std::uint32_t onDemand = 0;
    std::uint32_t automatic = 0;
    if (IsThrottleEnabled(static_cast<std::uint32_t>(*cpu), &onDemand, &automatic) != HALDEN_SUCCESS) {
        return invalid(output);
    }
    // Either kind of throttling, on demand or automatic, is enough for "1".
    const bool active = onDemand == CPU_THROTTLE_ACTIVE || automatic == CPU_THROTTLE_ACTIVE;
    return answer(output, active ? "1" : "0");
}

std::int32_t CPUReader::getTurboCapability(json request, std::string& output) {
    // A request with "solver" and neither a group nor a core asks about the part as a whole, and
    // it gets a plain Yes or No.
    const bool solver =
        !request.contains("groupName") && !request.contains("core") && request.contains("solver");
    std::uint32_t cpu = CPU_ANY;
    if (!solver) {
        const auto chosen = requestedCpu(request, CpuFallback::kCoreElseFirst);
        if (!chosen) return invalid(output);
        cpu = static_cast<std::uint32_t>(*chosen);
    }
    std::uint32_t state = 0;
    // The upper bound guards the index into kSupportTexts.
    if (access_->hardware().IsTurboSupportEnabled(cpu, &state) != HALDEN_SUCCESS || state > 3) {
        return invalid(output);
    }
    // Any nonzero state is a Yes, so state 3, which other requests see as "Supported and
    // Disabled", is a Yes here too.
    if (solver) return answer(output, state != 0 ? "Yes" : "No");
    return answer(output, kSupportTexts[state]);
}

std::int32_t CPUReader::getCoreType(json request, std::string& output) {
    const auto cpu = requestedCpu(request, CpuFallback::kCoreElseFirst);
    if (!cpu) return invalid(output);
    std::uint32_t regs[4] = {};
    if (access_->hardware().ReadCPUID(static_cast<std::uint32_t>(*cpu), 0x1A, 0, regs) != HALDEN_SUCCESS) {
        return invalid(output);
    }
    // Bits 30:24 of the hybrid leaf name the core type, on every part: a part that is not hybrid
    // reports its one type there too, or nothing.
    const std::uint32_t type = (regs[0] >> 24) & 0x7Fu;
    // 0x20 is an efficiency core and 0x40 a performance core. Other values, zero included, read as
    // "No Hetero".
    return answer(output, type == 0x20 ? "E Core" : type == 0x40 ? "P Core" : "No Hetero");
}

std::int32_t CPUReader::getQpe(json request, std::string& output) {
    const auto cpu = requestedCpu(request, CpuFallback::kNone);
    if (!cpu) return invalid(output);
    std::uint8_t enabled = 0;
    if (IsQpeSupportEnabled(*cpu, &enabled) != HALDEN_SUCCESS) return invalid(output);
    return answer(output, enabled == 1 ? "Enabled" : "Disabled");
}

std::int32_t CPUReader::getVnt(json, std::string& output) {
    return answer(output, vntSupported_ ? "Enabled" : "Disabled");
}

std::int32_t CPUReader::getPsysEnable(json, std::string& output) {
    std::uint8_t enabled = 0;
    if (IsPsysEnabled(0, &enabled) != HALDEN_SUCCESS) return invalid(output);
    // The answer is also kept in the reader, so asking has a side effect on psysEnabled_.
    psysEnabled_ = enabled == 1;
    return answer(output, psysEnabled_ ? "1" : "0");
}

// ---- HWP, CPPC and HDC ----

std::int32_t CPUReader::getHwpSupport(json, std::string& output) {
    std::uint32_t state = 0;
    if (IsHWPsupported(&state) != HALDEN_SUCCESS || state > 3) return invalid(output);
    return answer(output, kSupportTexts[state]);
}

std::int32_t CPUReader::getHwpVersion(json, std::string& output) {
    std::uint8_t version = 0;
    if (GetHWPCalabilityVersionMSR(0, &version) != HALDEN_SUCCESS || version > 1) return invalid(output);
    return answer(output, version == 0 ? "CPPC Ver 1" : "CPPC ver 2");
}

std::int32_t CPUReader::getHwpCapability(json request, std::string& output) {
    std::uint32_t state = 0;
    // Support alone is not enough: HWP has to be enabled, and any other state gives the text "Not
    // Supported" with a failure code.
    if (IsHWPsupported(&state) != HALDEN_SUCCESS || state != CPU_FEATURE_ENABLED) {
        output = kNotSupported;
        return kFailure;
    }
    const std::int32_t id = featureId(request["feature"].get<std::string>());
    // The ids form three groups of four, one group for each scope, and each group lists its fields
    // in the same order.
    if (id < 3 || id > 14) return invalid(output);
    // Whichever CPU runs the request, the big cores, the small cores.
    const std::int32_t algo = id <= 6 ? 3 : id <= 10 ? 0 : 2;
    HwpCapabilities caps{};
    // algo is the index of the shared reply, so the four features of a group cost one library call
    // per poll while the groups stay apart.
    if (sharedReply(kHwpCapabilities, algo, caps,
                    [algo](HwpCapabilities& r) { return GetHWPCapabilities(algo, &r); }) != HALDEN_SUCCESS) {
        return invalid(output);
    }
    const std::uint32_t fields[] = {caps.highestPerformance, caps.guaranteedPerformance,
                                    caps.mostEfficientPerformance, caps.lowestPerformance};
    // Id 12 belongs to the third group, so it is read with algo 2, and (12 - 3) % 4 = 1 picks the
    // guaranteed performance.
    return answer(output, std::to_string(fields[(id - 3) % 4]));
}

std::int32_t CPUReader::getOsRequest(json request, std::string& output) {
    std::uint32_t state = 0;
    if (IsHWPsupported(&state) != HALDEN_SUCCESS || state != CPU_FEATURE_ENABLED) return invalid(output);
    const std::int32_t id = featureId(request["feature"].get<std::string>());
    // Ids 15 to 19 use the plain request, 20 to 24 the first image of the hybrid read and 25 to 29
    // the second.
    if (id < 15 || id > 29) return invalid(output);
    std::uint64_t image = 0;
    if (id <= 19) {
        if (sharedReply(kOsRequest, 0, image, [](std::uint64_t& r) {
                return GetOSPMRequestedHWPCapabilitiesMSR(0, &r);
            }) != HALDEN_SUCCESS) {
            return invalid(output);
        }
    } else {
        // The small-core image comes from the first small core itself, wherever the topology puts it.
        const auto small = firstSmallCoreCpu();
        // Ids 20 to 24 can still be answered without a small core, since they use the other image.
        if (id >= 25 && !small) return invalid(output);
        std::uint64_t images[2] = {};
        // The hybrid call is given the number just below the first small core: 15 when that core
        // is processor 16, and -1 when there is none.
        const std::int32_t before = small.value_or(0) - 1;
        const auto read = [before](std::uint64_t(&r)[2]) {
            return GetOSPMRequestedHWPCapabilitiesMSR_Hybrid(0, &r[0], &r[1], before);
        };
        // One read fills both images, so the ten hybrid features share it during a poll.
        if (sharedReply(kHybridOsRequest, 0, images, read) != HALDEN_SUCCESS) return invalid(output);
        image = id <= 24 ? images[0] : images[1];
    }
    // Four byte fields are followed by a 10-bit field that starts at bit 32. An image of
    // 0x80FF2A08 gives 8, 42, 255, 128 and 0.
    const std::uint64_t fields[] = {image & 0xFF, (image >> 8) & 0xFF, (image >> 16) & 0xFF,
                                    (image >> 24) & 0xFF, (image >> 32) & 0x3FF};
    // Id 29 gives (29 - 15) % 5 = 4, the 10-bit field.
    return answer(output, std::to_string(fields[(id - 15) % 5]));
}

std::int32_t CPUReader::getHdcStatus(json, std::string& output) {
    static constexpr const char* kTexts[] = {"Disabled", "BiosControlled", "OSControlled", "Invalid"};
    std::uint32_t status = 0;
    // The check on the status also guards the index into the four texts.
    if (GetHDCStatus(0, &status) != HALDEN_SUCCESS || status > 3) return invalid(output);
    return answer(output, kTexts[status]);
}

std::int32_t CPUReader::getHdcConfig(json request, std::string& output) {
    PkgHdcConfig config{};
    if (sharedReply(kHdcConfig, 0, config, [](PkgHdcConfig& r) { return GetPkgHDCConfig(0, &r); }) !=
        HALDEN_SUCCESS) {
        return invalid(output);
    }
    // The four fields come from one shared record, so asking for all of them in a poll reads the
    // library once.
    switch (featureId(request["feature"].get<std::string>())) {
        case 30:
            return answer(output, std::to_string(config.hdcThreadEnable));
        case 31:
            return answer(output, std::to_string(config.hdcMaxForceIdle));
        case 32:
            return answer(output, std::to_string(config.hdcDirectCntl));
        case 33:
            return answer(output, std::to_string(config.hdcMinActiveTime));
        default:
            return invalid(output);
    }
}

std::int32_t CPUReader::getClipDuration(json, std::string& output) {
    double percentage = 0;
    if (GetAvgPAlpaClipDurationPercentage(0, &percentage) != HALDEN_SUCCESS) {
        output = kNotSupported;
        return kFailure;
    }
    // The fraction is cut off, not rounded: 12.9 is answered as 12.
    return answer(output, std::to_string(static_cast<std::int64_t>(percentage)));
}

// ---- Package temperature and thermal control ----

std::int32_t CPUReader::getPackageTemperature(json request, std::string& output) {
    const std::int32_t id = featureId(request["feature"].get<std::string>());
    std::uint32_t temperature = 0;
    // Id 35 is read with algo 2 and the other ids with algo 0. Ids 34 and 35 answer the
    // temperature itself, and the rest answer whether it has reached TjMax.
    if (GetPackageTemperature(id == 35 ? 2 : 0, &temperature) != HALDEN_SUCCESS) return invalid(output);
    if (id == 34 || id == 35) return answer(output, std::to_string(temperature));
    // The comparison means nothing against a TjMax that was never read.
    if (tjMax_ == 0 && !refreshTjMax()) return invalid(output);
    // Reaching the limit counts: with a TjMax of 100, a temperature of 100 gives "1" and 99 gives
    // "0".
    return answer(output, temperature >= tjMax_ ? "1" : "0");
}

std::int32_t CPUReader::getTccOffset(json, std::string& output) {
    std::uint32_t offset = 0;
    if (GetTCCOffsetValue(0, &offset) != HALDEN_SUCCESS) return invalid(output);
    return answer(output, std::to_string(offset));
}

std::int32_t CPUReader::getTjMaxTemperature(json, std::string& output) {
    // Uses the stored value and reads the library just when it is still zero, unlike getTjMax,
    // which reads each time.
    if (tjMax_ == 0 && !refreshTjMax()) return invalid(output);
    return answer(output, std::to_string(tjMax_));
}

std::int32_t CPUReader::getTccOffsetInfo(json request, std::string& output) {
    TccOffsetInfo info{};
    if (sharedReply(kTccOffsetInfo, 0, info, [](TccOffsetInfo& r) { return GetTCCOffsetInfoValue(0, &r); }) !=
        HALDEN_SUCCESS) {
        return invalid(output);
    }
    const std::int32_t id = featureId(request["feature"].get<std::string>());
    if (id == 63) return answer(output, std::to_string(info.tccOffsetClampingEnabled));
    if (id == 64) return answer(output, std::to_string(info.tccOffsetTimeWindow));
    return invalid(output);
}

std::int32_t CPUReader::getTControlOffset(json, std::string& output) {
    std::uint32_t offset = 0;
    if (GetTControlOffsetValueMSR(0, &offset) != HALDEN_SUCCESS) return invalid(output);
    return answer(output, std::to_string(offset));
}

std::int32_t CPUReader::getThermalMargining(json, std::string& output) {
    double margin = 0;
    if (GetThermalMarginValueMSR(0, &margin) != HALDEN_SUCCESS) return invalid(output);
    // std::to_string writes six decimals, so 5.5 becomes "5.500000".
    return answer(output, std::to_string(margin));
}

std::int32_t CPUReader::getAcoustic(json request, std::string& output) {
    std::uint32_t value = 0;
    if (sharedReply(kAcoustic, 0, value, [](std::uint32_t& r) {
            return getAcousticMitigationFromMailBox(&r);
        }) != HALDEN_SUCCESS) {
        return invalid(output);
    }
    const std::int32_t id = featureId(request["feature"].get<std::string>());
    if (id < 36 || id > 38) return invalid(output);
    // The three values are packed with the first in the highest byte: ids 36, 37 and 38 shift by
    // 16, 8 and 0. A reply of 0x0A141E gives 10, 20 and 30.
    const int shift = 16 - 8 * (id - 36);
    return answer(output, std::to_string((value >> shift) & 0xFFu));
}

// ---- Voltage regulators ----

std::int32_t CPUReader::getVrSlewRate(json request, std::string& output) {
    static constexpr const char* kTexts[] = {"Fast/2", "Fast/4", "Fast/8", "Fast/16"};
    const std::int32_t id = featureId(request["feature"].get<std::string>());
    if (id < 39 || id > 42) return invalid(output);
    std::uint32_t code = 0;
    // The id is checked before it is used as an index. Id 42 takes the last entry, rail 5.
    const std::int32_t rail = kRails[id - 39];
    // The rail is the index of the shared reply, so each rail keeps its own entry. A code above 3
    // has no text and is refused together with a failed read.
    if (sharedReply(kSlewRate, rail, code,
                    [rail](std::uint32_t& r) { return getVRSlewRateFromMailBox(rail, &r); }) !=
            HALDEN_SUCCESS ||
        code > 3) {
        return invalid(output);
    }
    return answer(output, kTexts[code]);
}

std::int32_t CPUReader::getVrLoadLine(json request, std::string& output) {
    const std::int32_t id = featureId(request["feature"].get<std::string>());
    if (id < 43 || id > 50) return invalid(output);
    std::uint32_t reply = 0;
    // Two ids belong to each rail, so 43 and 44 share the reply of rail 0, and 49 and 50 that of
    // rail 5.
    const std::int32_t rail = kRails[(id - 43) / 2];
    if (sharedReply(kLoadLine, rail, reply, [rail](std::uint32_t& r) {
            return getVRLoadLineFromMailBox(rail, &r);
        }) != HALDEN_SUCCESS) {
        return invalid(output);
    }
    // DC in the upper half, AC in the lower; milliohms from a 2^-20 ohm unit.
    const std::uint32_t field = (id - 43) % 2 == 0 ? reply >> 16 : reply & 0xFFFFu;
    // A reply of 0x08000400 for id 43 gives the upper half, 2048, and 2048 / 1048576 * 1000 =
    // 1.953125.
    return answer(output, std::to_string(field / 1048576.0 * 1000));
}

std::int32_t CPUReader::getVrCutoff(json request, std::string& output) {
    const std::int32_t id = featureId(request["feature"].get<std::string>());
    if (id < 51 || id > 62) return invalid(output);
    std::uint32_t reply = 0;
    // Three ids belong to each rail, so ids 51 to 53 are cut from one reply of rail 0.
    const std::int32_t rail = kRails[(id - 51) / 3];
    if (sharedReply(kCutoff, rail, reply, [rail](std::uint32_t& r) {
            return getVRPsCutoffFromMailBox(rail, &r);
        }) != HALDEN_SUCCESS) {
        return invalid(output);
    }
    // The fields are ten bits wide and packed from the bottom: id 51 takes bits 9:0, id 52 bits
    // 19:10 and id 53 bits 29:20.
    const std::uint32_t field = (reply >> (10 * ((id - 51) % 3))) & 0x3FFu;
    // The unit is a quarter, so a field of 81 is answered as 20.25.
    return answer(output, std::to_string(field / 4.0));
}

std::int32_t CPUReader::getVrMaxVoltage(json request, std::string& output) {
    const std::int32_t id = featureId(request["feature"].get<std::string>());
    if (id < 65 || id > 68) return invalid(output);
    double volts = 0;
    // One id per rail: 65 to 68 stand for rails 0, 1, 2 and 5.
    const std::int32_t rail = kRails[id - 65];
    if (sharedReply(kMaxVoltage, rail, volts,
                    [rail](double& r) { return getVRVoltageFromMailBox(0, rail, &r); }) != HALDEN_SUCCESS) {
        return invalid(output);
    }
    return answer(output, std::to_string(volts));
}

std::int32_t CPUReader::getVrOffsetSlope(json request, std::string& output) {
    // An array, so that the two numbers of one call travel through sharedReply as a single reply
    // and ids 76 and 77 share it.
    double vr[2] = {};
    if (sharedReply(kVrOffsetSlope, 0, vr, [](double(&r)[2]) { return GetVR(0, &r[0], &r[1]); }) !=
        HALDEN_SUCCESS) {
        return invalid(output);
    }
    const double offset = vr[0];
    const double slope = vr[1];
    const std::int32_t id = featureId(request["feature"].get<std::string>());
    if (id == 76) return answer(output, formatFixed(offset, 3, "% of IccMax"));
    if (id == 77) return answer(output, std::to_string(slope));
    return invalid(output);
}

// ---- Power ----

std::int32_t CPUReader::getPeciMmioPower(json, std::string& output) {
    CPUPowerInfo info{};
    if (GetCPUPowerInfoMmioPeci(0, &info) != HALDEN_SUCCESS) return invalid(output);
    return answer(output, averageText(info.avgPackagePower));
}

std::int32_t CPUReader::getPlatformPower(json request, std::string& output) {
    CPUPowerInfo info{};
    const HaldenStatus status = GetPlatformPowerInfoMsr(0, &info);
    const std::int32_t id = featureId(request["feature"].get<std::string>());
    // The library has been asked by now, whatever the id, so an unknown id costs a read before it
    // is refused.
    if (status != HALDEN_SUCCESS || (id != 74 && id != 75)) return invalid(output);
    // This runs for id 75 as well, although just id 74 shows the text. The measured flag passed
    // here belongs to platform power alone.
    const std::string power = powerText(info.platformPower, platformPowerMeasured_);
    return answer(output, id == 74 ? power : averageText(info.avgPlatformPower));
}

std::int32_t CPUReader::getPsysPeciPower(json, std::string& output) {
    double power = 0;
    if (GetPsysPeciPower(0, &power) != HALDEN_SUCCESS) return invalid(output);
    // Each kind of power passes a flag of its own, here and in the two getters below, so whether
    // one has been measured says nothing about another.
    return answer(output, powerText(power, psysPeciPowerMeasured_));
}

std::int32_t CPUReader::getSaPower(json, std::string& output) {
    double power = 0;
    if (GetSAPowerfromBiosMailBox(0, &power) != HALDEN_SUCCESS) return invalid(output);
    return answer(output, powerText(power, systemAgentPowerMeasured_));
}

std::int32_t CPUReader::getEdramPower(json, std::string& output) {
    double power = 0;
    if (GetEDRAMPowerfromBiosMailBox(0, &power) != HALDEN_SUCCESS) return invalid(output);
    return answer(output, powerText(power, edramPowerMeasured_));
}

}  // namespace vorn::api
