#include "readers/memory/MEMReader.h"

#include <sstream>

#include "app/PlatformContext.h"
#include "readers/cpu/CPU.h"
#include "readers/cpu/Topology.h"
#include "readers/memory/MEM.h"
#include "readers/memory/MEMControllerInfo.h"

namespace vorn::api {

// What the reader builds for one package; freed with the reader.
struct MEMReader::Package {
    std::unique_ptr<CPU> cpu;
    std::unique_ptr<MEMControllerInfo> controllerInfo;
    std::unique_ptr<MEM> memModel;
    std::unique_ptr<MEMStatistics> stats;
    MEMExtSamples samples;
};

namespace {

// A request value read as an integer: a JSON number that is a whole number in 32-bit range.
std::optional<std::int64_t> readIndex(const nlohmann::json& request, const char* key) {
    const auto it = request.find(key);
    if (it == request.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (!(v >= -2147483648.0 && v <= 2147483647.0)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

bool inRange(const std::optional<std::int64_t>& index, std::int32_t count) {
    return index && *index >= 0 && *index < count;
}

}  // namespace

MEMReader::MEMReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology,
                     MonotonicClockUs clock)
    : ReaderBase(std::move(name), std::move(settings), access, topology),
      clock_(clock ? std::move(clock) : steadyClockUs()) {}

MEMReader::~MEMReader() = default;

std::uint32_t MEMReader::packageCount() const {
    std::lock_guard lock(lock_);
    return static_cast<std::uint32_t>(packages_.size());
}

std::int32_t MEMReader::Init() {
    std::lock_guard lock(lock_);
    if (topology_ == nullptr || access_ == nullptr) return kFailure;
    const std::int32_t count = topology_->getPackageCount();
    if (count < 1) return kFailure;  // a topology without processor details
    packages_.clear();
    for (std::int32_t i = 0; i < count; ++i) {
        auto package = std::make_unique<Package>();
        package->cpu = createCpuModel(i, access_, topology_);
        CPU* first = i == 0 ? package->cpu.get() : packages_[0]->cpu.get();
        package->controllerInfo =
            std::make_unique<MEMControllerInfo>(i, first, package->cpu.get(), access_, topology_);
        // No package sampler here: the memory values need only the CPU model, and a second
        // sampler would reprogram the fixed counters that the CPU reader owns.
        package->memModel = CreateMEM(package->cpu.get(), package->controllerInfo.get(), access_, topology_);
        package->memModel->BuildTopology();
        package->stats =
            std::make_unique<MEMStatistics>(package->cpu.get(), package->memModel.get(),
                                            package->controllerInfo.get(), access_, topology_, clock_);
        package->stats->InitChannelCounters();
        package->samples.channelRecords.resize(static_cast<std::size_t>(
            std::max(0, package->memModel->GetControllerCount() * package->memModel->GetChannelCount())));
        packages_.push_back(std::move(package));
    }
    currentStats_ = 0;
    RegisterFeatures();
    return kSuccess;
}

void MEMReader::RegisterFeatures() {
    featureMap_ = {
        {"MC", &MEMReader::GetMcCount},
        {"CNL", &MEMReader::GetCnlCount},
        {"SLOT", &MEMReader::GetSlotCount},
        {"MCVALID", &MEMReader::IsMcValid},
        {"CNLVALID", &MEMReader::IsCnlValid},
        {"SLOTVALID", &MEMReader::IsSlotValid},
        {"TEMPERATURE", &MEMReader::GetDimmTemperature},
        {"POWER", &MEMReader::GetDramPower},
        {"READ", &MEMReader::GetReadBandwidth},
        {"WRITE", &MEMReader::GetWriteBandwidth},
        {"DDR-T_READ", &MEMReader::GetDdrtReadBandwidth},
        {"DDR-T_WRITE", &MEMReader::GetDdrtWriteBandwidth},
    };
}

std::int32_t MEMReader::GetValue(nlohmann::json request, std::string& output) {
    std::lock_guard lock(lock_);
    return getValueLocked(request, output);
}

std::int32_t MEMReader::getValueLocked(const nlohmann::json& request, std::string& output) {
    // The null request asks for the whole memory record, which this reader does not build yet.
    if (!request.is_object()) return kFailure;
    try {
        const auto feature = request.find("feature");
        if (feature == request.end() || !feature->is_string()) return kFailure;
        const auto getter = featureMap_.find(feature->get<std::string>());
        if (getter == featureMap_.end()) return kFailure;
        return (this->*(getter->second))(request, output);
    } catch (const std::exception&) {
        return kFailure;
    }
}

std::int32_t MEMReader::GetFeatureValues(std::map<std::int32_t, std::string>& values) {
    for (auto& [uid, entry] : selectedRequests()) {
        const auto feature = entry.find("feature");
        nlohmann::json request =
            feature != entry.end() && feature->is_string() ? std::move(entry) : nlohmann::json();
        std::string text;
        GetValue(std::move(request), text);
        values[uid] = std::move(text);
    }
    return 0;
}

void MEMReader::SetUIDstoFeatures(nlohmann::json uidsAndSelection) {
    std::lock_guard lock(lock_);
    ReaderBase::SetUIDstoFeatures(std::move(uidsAndSelection));
}

void MEMReader::UpdateComponentFeatureSet(std::int32_t uid, bool selected) {
    std::lock_guard lock(lock_);
    ReaderBase::UpdateComponentFeatureSet(uid, selected);
}

void MEMReader::GetSupportedFeatures(std::string& output) {
    std::lock_guard lock(lock_);
    nlohmann::json flags;
    const auto set = [&flags](std::initializer_list<const char*> keys) {
        for (const char* key : keys) flags[key] = 1;
    };
    if (settings_.platformFamily == 0) {
        set({"$DDR Info", "$MEM_FREQ", "$OLTM_EN", "$CLTM_EN", "$REF_MODE", "$EXTTS_EN",
             "$DDR_THROT_DUR_RAPL", "$DDR Power Meter", "$DDR_POWER", "$DDR_ENRGY_STAT_EWMA"});
    } else if (settings_.platformFamily == 2) {
        set({"$DDR Info", "$OLTM_EN", "$CLTM_EN", "$REF_MODE", "$EXTTS_EN", "$DDR Thermal Status",
             "$DDR_THER_CH0_DIM_0", "$DDR_THER_CH0_DIM_1", "$DDR_THER_CH1_DIM_0", "$DDR_THER_CH1_DIM_1",
             "$DDR_THROT_DUR_RAPL"});
    }
    output = flags.dump();
}

std::string MEMReader::toStringWithPrecision(std::int32_t value, const std::string& unit,
                                             std::int32_t precision) {
    return formatIntWithUnit(value, unit, precision);
}

std::string MEMReader::toStringWithPrecision(std::uint64_t value, const std::string& unit,
                                             std::int32_t precision) {
    std::ostringstream out;
    if (precision != -1) out << std::fixed;  // an integer is unchanged by the precision
    out << value << unit;
    return out.str();
}

MEMReader::Package* MEMReader::packageOf(const nlohmann::json& request) {
    const auto pkg = readIndex(request, "pkg");
    if (!inRange(pkg, static_cast<std::int32_t>(packages_.size()))) return nullptr;
    return packages_[static_cast<std::size_t>(*pkg)].get();
}

bool MEMReader::hasPackageKey(const nlohmann::json& request) const {
    return readIndex(request, "pkg").has_value();
}

std::int32_t MEMReader::GetMcCount(const nlohmann::json& request, std::string& output) {
    Package* p = packageOf(request);
    if (p == nullptr) return kFailure;
    output = std::to_string(p->stats->GetControllerCount());
    return kSuccess;
}

std::int32_t MEMReader::GetCnlCount(const nlohmann::json& request, std::string& output) {
    Package* p = packageOf(request);
    if (p == nullptr) return kFailure;
    output = std::to_string(p->stats->GetChannelCount());
    return kSuccess;
}

std::int32_t MEMReader::GetSlotCount(const nlohmann::json& request, std::string& output) {
    Package* p = packageOf(request);
    if (p == nullptr) return kFailure;
    output = std::to_string(p->stats->GetSlotsPerChannel());
    return kSuccess;
}

std::int32_t MEMReader::IsMcValid(const nlohmann::json& request, std::string&) {
    Package* p = packageOf(request);
    if (p == nullptr) return kFailure;
    const auto mc = readIndex(request, "mc");
    if (!inRange(mc, p->stats->GetControllerCount())) return kFailure;
    return p->stats->IsControllerPresent(static_cast<std::int32_t>(*mc)) ? kSuccess : kFailure;
}

std::int32_t MEMReader::IsCnlValid(const nlohmann::json& request, std::string&) {
    Package* p = packageOf(request);
    if (p == nullptr) return kFailure;
    const auto mc = readIndex(request, "mc");
    const auto ch = readIndex(request, "ch");
    if (!inRange(mc, p->stats->GetControllerCount()) || !inRange(ch, p->stats->GetChannelCount()))
        return kFailure;
    return p->stats->IsChannelPresent(static_cast<std::int32_t>(*mc), static_cast<std::int32_t>(*ch))
               ? kSuccess
               : kFailure;
}

std::int32_t MEMReader::IsSlotValid(const nlohmann::json& request, std::string&) {
    Package* p = packageOf(request);
    if (p == nullptr) return kFailure;
    const auto mc = readIndex(request, "mc");
    const auto ch = readIndex(request, "ch");
    const auto sl = readIndex(request, "sl");
    if (!inRange(mc, p->stats->GetControllerCount()) || !inRange(ch, p->stats->GetChannelCount()) ||
        !inRange(sl, p->stats->GetSlotsPerChannel()))
        return kFailure;
    return p->stats->IsSlotPopulated(static_cast<std::int32_t>(*mc), static_cast<std::int32_t>(*ch),
                                     static_cast<std::int32_t>(*sl))
               ? kSuccess
               : kFailure;
}

std::int32_t MEMReader::GetDimmTemperature(const nlohmann::json& request, std::string& output) {
    if (!hasPackageKey(request)) return kFailure;
    Package* p = packageOf(request);
    if (p == nullptr) {
        output = "-";
        return kPackageOutOfRange;
    }
    currentStats_ = static_cast<std::size_t>(readIndex(request, "pkg").value());
    p->stats->UpdateDimmTemperatures(p->samples);
    output = std::to_string(p->stats->HottestSlotTemperature()) + " C";
    return kSuccess;
}

std::int32_t MEMReader::GetDramPower(const nlohmann::json& request, std::string& output) {
    Package* p = packageOf(request);
    if (p == nullptr) return kFailure;
    currentStats_ = static_cast<std::size_t>(readIndex(request, "pkg").value());
    p->stats->UpdateDramPower(p->samples);
    output = formatFixed(p->samples.energyTrack.rate, 1, " W");
    return kSuccess;
}

std::int32_t MEMReader::bandwidth(const nlohmann::json& request, std::string& output,
                                  double MEMExtSamples::*total) {
    if (!hasPackageKey(request)) return kFailure;
    Package* p = packageOf(request);
    if (p == nullptr) {
        output = "-";
        return kPackageOutOfRange;
    }
    currentStats_ = static_cast<std::size_t>(readIndex(request, "pkg").value());
    p->stats->UpdateBandwidth(p->samples);
    output = formatFixed(p->samples.*total, 1, " MB/s");
    return kSuccess;
}

std::int32_t MEMReader::GetReadBandwidth(const nlohmann::json& request, std::string& output) {
    return bandwidth(request, output, &MEMExtSamples::readTotal);
}
std::int32_t MEMReader::GetWriteBandwidth(const nlohmann::json& request, std::string& output) {
    return bandwidth(request, output, &MEMExtSamples::writeTotal);
}
std::int32_t MEMReader::GetDdrtReadBandwidth(const nlohmann::json& request, std::string& output) {
    return bandwidth(request, output, &MEMExtSamples::ddrtReadTotal);
}
std::int32_t MEMReader::GetDdrtWriteBandwidth(const nlohmann::json& request, std::string& output) {
    return bandwidth(request, output, &MEMExtSamples::ddrtWriteTotal);
}

std::shared_ptr<IReaderApi> createMemoryReader(const std::string& name, const AppSettings& settings,
                                               PlexaAccess* access, PlatformContext* context) {
    return std::make_shared<MEMReader>(name, settings, access,
                                       context != nullptr ? context->getTopology() : nullptr);
}

}  // namespace vorn::api
