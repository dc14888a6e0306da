/*
 * Answers memory requests by looking up the feature name in a map and calling the getter
 * registered for it. Init builds one record per package, each holding a CPU model, register
 * access, memory model and statistics, and fills the map last. A single request and the polling
 * walk both pass through GetValueLocked, which expects the reader lock to be held. Getters check
 * the request's indexes first, then refresh the package's samples where the value is measured, and
 * only then format the text. NVDIMM handles are kept as raw values in the slots of the memory
 * models, so they must be closed before the packages are destroyed.
 */
#include "readers/memory/MEMReader.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "app/AppHelpers.h"
#include "hardware/CPU.h"
#include "hardware/Topology.h"
#include "platform/deviceio/DeviceIo.h"
#include "platform/win/Handles.h"
#include "readers/base/RegisterList.h"
#include "readers/memory/MEM.h"
#include "readers/memory/MEMControllerInfo.h"
#include "readers/memory/MEMReaderInternal.h"
#include "sdk/plexa/PlexaPoll.h"
#include "telemetry/ddrthermal/DDRThermal.h"

namespace vorn::api {

using memreader::inRange;
using memreader::readIndex;

// An empty clock, register file name or chip query is replaced by its default here, so the other
// methods can use them without testing. An empty workloadStatus is left as it is, since that means
// there is no workload. No hardware is touched until Init.
MEMReader::MEMReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology,
                     MonotonicClockUs clock, Sources sources)
    : ReaderBase(std::move(name), std::move(settings), access, topology),
      clock_(clock ? std::move(clock) : steadyClockUs()),
      sources_(std::move(sources)) {
    if (sources_.registerFile.empty()) sources_.registerFile = kRegisterFileName;
    if (!sources_.memoryChips) sources_.memoryChips = platformMemoryChipQuery();
}

// The handles in the slots are plain values that nothing else closes. This has to happen in the
// destructor body, while packages_ still exists, because members are destroyed only after it.
MEMReader::~MEMReader() {
    CloseNvdimmDevices();
}

// Returns a copy, so the caller can keep it after the lock is released and a later Init cannot
// change it underneath.
std::vector<PackageDimmList> MEMReader::dimmInventory() const {
    std::lock_guard lock(lock_);
    return dimmInventory_;
}

bool MEMReader::nvdimmPresent() const {
    std::lock_guard lock(lock_);
    return nvdimmPresent_;
}

std::vector<std::string> MEMReader::SkippedRegisterKeys() const {
    std::lock_guard lock(lock_);
    return skippedKeys_;
}

// Init fills the list under the same lock, so a caller sees either the state before Init or the
// finished one, not a list that is still growing. Before the first Init the answer is 0.
std::uint32_t MEMReader::packageCount() const {
    std::lock_guard lock(lock_);
    return static_cast<std::uint32_t>(packages_.size());
}

std::int32_t MEMReader::Init() {
    std::lock_guard lock(lock_);
    // Both pointers come from the caller and may be null. They are tested before the old packages
    // are cleared, so this failure leaves the existing state alone.
    if (topology_ == nullptr || access_ == nullptr) return kFailure;
    const std::int32_t count = topology_->getPackageCount();
    if (count < 1) return kFailure;  // a topology without processor details
    packages_.clear();
    for (std::int32_t i = 0; i < count; ++i) {
        // The order matters: the register access needs the CPU model, the memory model needs both,
        // and the statistics need all three, each taking plain pointers to the earlier objects.
        // The topology is built before the controller and channel counts are read; 2 controllers
        // of 4 channels, for example, give 8 channel records.
        auto package = std::make_unique<Package>();
        package->cpu = createCpuModel(i, access_, topology_);
        // Package 0 is its own first package. Later packages find it at packages_[0], which works
        // because the loop runs upwards and appends each package at its end.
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
    // The search for NVDIMMs walks the slots of the memory models, so it must follow the loop that
    // builds their topology.
    OpenNvdimmDevices();
    dimmInventory_ = ReadDimmInventory(count, sources_.memoryChips);
    // Features are registered only once the thermal library has started. If the first Init fails
    // or throws here, the map is still empty and every named feature answers kFailure.
    if (LoadKeyValueFile() != 0) return kFailure;
    RegisterFeatures();
    return kSuccess;
}

// The one list of features, from which the request map, the public names and the thermal ids are
// all derived. Several names share a getter, which is handed the whole request along with the
// output. The number of rows must equal kFeatureCount: too many do not compile, while too few
// leave null names at the end, from which no string can be built.
const std::array<MEMReader::FeatureEntry, MEMReader::kFeatureCount>& MEMReader::FeatureTable() {
    using R = MEMReader;
    static const std::array<FeatureEntry, kFeatureCount> table = {{
        {"DIMM_SPEED", &R::GetDimmSpeed, -1},
        {"DIMM_SIZE", &R::GetDimmSize, -1},
        {"TEMPERATURE", &R::GetDimmTemperature, -1},
        {"POWER", &R::GetDramPower, -1},
        {"READ", &R::GetReadBandwidth, -1},
        {"WRITE", &R::GetWriteBandwidth, -1},
        {"DDR-T_READ", &R::GetDdrtReadBandwidth, -1},
        {"DDR-T_WRITE", &R::GetDdrtWriteBandwidth, -1},
        {"N-CNTLR_TEMP", &R::GetNvdimmControllerTemp, -1},
        {"N-MEDIA_TEMP", &R::GetNvdimmMediaTemp, -1},
        {"N-DCPP_POWER", &R::GetNvdimmDcppPower, -1},
        {"N-12V_POWER", &R::GetNvdimm12vPower, -1},
        {"N-1P2V_POWER", &R::GetNvdimm1p2vPower, -1},
        {"T_LOG", &R::GetThermalLog, -1},
        {"ALERT", &R::GetAlert, -1},
        {"MEM_POWER", &R::GetEmptyText, -1},
        {"MEM_USAGE", &R::GetEmptyText, -1},
        {"MEM_READ", &R::GetEmptyText, -1},
        {"MEM_WRITE", &R::GetEmptyText, -1},
        {"MC", &R::GetMcCount, -1},
        {"CNL", &R::GetCnlCount, -1},
        {"SLOT", &R::GetSlotCount, -1},
        {"MCVALID", &R::IsMcValid, -1},
        {"CNLVALID", &R::IsCnlValid, -1},
        {"SLOTVALID", &R::IsSlotValid, -1},
        {"CMN_MXBS", &R::GetCmnMxbs, -1},
        {"CMN_DIMM", &R::GetCmnDimm, -1},
        {"CMN_ACTIVE_CNLS", &R::GetCmnActiveChannels, -1},
        {"CMN_PM_DISABLED", &R::GetCmnPmDisabled, -1},
        {"CMN_RAPL_DISABLED", &R::GetCmnRaplDisabled, -1},
        {"CMN_TDP_POWER", &R::GetCmnTdpPower, -1},
        {"CMN_POWER_INFO", &R::GetCmnPowerInfo, -1},
        {"CMN_DRAM_TYPE", &R::GetCmnDramType, -1},
        {"CMN_THERMAL_INFO", &R::GetCmnThermalInfo, -1},
        {"MEM_FREQ", &R::GetMemFrequency, 0},
        {"OLTM_EN", &R::GetPtmControl, 3},
        {"CLTM_EN", &R::GetPtmControl, 4},
        {"REF_MODE", &R::GetPtmControl, 5},
        {"EXTTS_EN", &R::GetPtmControl, 6},
        {"PDWN_MODE", &R::GetPowerDownMode, -1},
        {"DDR_THER_CH0_DIM_0", &R::GetDimmThermalStatus, 7},
        {"DDR_THER_CH0_DIM_1", &R::GetDimmThermalStatus, 8},
        {"DDR_THER_CH1_DIM_0", &R::GetDimmThermalStatus, 9},
        {"DDR_THER_CH1_DIM_1", &R::GetDimmThermalStatus, 10},
        {"WARM_THRES_STAT", &R::GetThermalStatusBits, 11},
        {"HOT_THRES_STAT", &R::GetThermalStatusBits, 12},
        {"REF_STAT", &R::GetThermalStatusBits, 13},
        {"MMIO_CH0_DIM0", &R::GetThrottleDuration, 14},
        {"MMIO_CH0_DIM1", &R::GetThrottleDuration, 15},
        {"MMIO_CH1_DIM0", &R::GetThrottleDuration, 16},
        {"MMIO_CH1_DIM1", &R::GetThrottleDuration, 17},
        {"DDR_POWER", &R::GetDdrEnergyValues, 52},
        {"DDR_WARM_CH0_DIM0", &R::GetPowerBudget, 18},
        {"DDR_WARM_CH0_DIM1", &R::GetPowerBudget, 19},
        {"DDR_WARM_CH1_DIM0", &R::GetPowerBudget, 20},
        {"DDR_WARM_CH1_DIM1", &R::GetPowerBudget, 21},
        {"DDR_HOT_CH0_DIM0", &R::GetPowerBudget, 22},
        {"DDR_HOT_CH0_DIM1", &R::GetPowerBudget, 23},
        {"DDR_HOT_CH1_DIM0", &R::GetPowerBudget, 24},
        {"DDR_HOT_CH1_DIM1", &R::GetPowerBudget, 25},
        {"DDR_WARM_THRES_CH0_DIM0", &R::GetPowerThreshold, 26},
        {"DDR_WARM_THRES_CH0_DIM1", &R::GetPowerThreshold, 27},
        {"DDR_WARM_THRES_CH1_DIM0", &R::GetPowerThreshold, 28},
        {"DDR_WARM_THRES_CH1_DIM1", &R::GetPowerThreshold, 29},
        {"DDR_HOT_THRES_CH0_DIM0", &R::GetPowerThreshold, 30},
        {"DDR_HOT_THRES_CH0_DIM1", &R::GetPowerThreshold, 31},
        {"DDR_HOT_THRES_CH1_DIM0", &R::GetPowerThreshold, 32},
        {"DDR_HOT_THRES_CH1_DIM1", &R::GetPowerThreshold, 33},
        {"DDR_TEMP_CH0_DIM0", &R::GetDdrDimmTemperature, 34},
        {"DDR_TEMP_CH0_DIM1", &R::GetDdrDimmTemperature, 35},
        {"DDR_TEMP_CH1_DIM0", &R::GetDdrDimmTemperature, 36},
        {"DDR_TEMP_CH1_DIM1", &R::GetDdrDimmTemperature, 37},
        {"MMIO_DDR_HOT_ABS", &R::GetHottestDimmTemp, -1},
        {"MIMO_DDR_TIME_WIN1", &R::GetRaplLimitsMmio, 38},
        {"MIMO_DDR_RAPL_PL1", &R::GetRaplLimitsMmio, 39},
        {"MIMO_DDR_TIME_WIN2", &R::GetRaplLimitsMmio, 40},
        {"MIMO_DDR_RAPL_PL2", &R::GetRaplLimitsMmio, 41},
        {"MSR_DDR_RAPL_TIME_WIN1", &R::GetRaplLimitsMsr, 42},
        {"MSR_DDR_RAPL_PL1", &R::GetRaplLimitsMsr, 43},
        {"MSR_DDR_RAPL_TIME_WIN2", &R::GetRaplLimitsMsr, 44},
        {"MSR_DDR_RAPL_PL2", &R::GetRaplLimitsMsr, 45},
        {"DDR_THROT_DUR_RAPL", &R::GetRaplThrottleDuration, 46},
        {"MSR_DDR_THROT_COUNTR", &R::GetThrottleCounter, 47},
        {"MIMO_DDR_MIN_PWR_BUDGT_CH0", &R::GetMinPowerBudget, 48},
        {"MIMO_DDR_MIN_PWR_BUDGT_CH01", &R::GetMinPowerBudget, 49},
        {"DDR_ENRGY_STAT_EWMA", &R::GetDdrEnergyValues, 50},
        {"WR_DELAY", &R::GetWorkloadDelay, -1},
        {"RD_DELAY", &R::GetWorkloadDelay, -1},
        {"WR_RD_RATIO", &R::GetWorkloadDelay, -1},
    }};
    return table;
}

std::vector<std::string> MEMReader::FeatureNames() {
    std::vector<std::string> names;
    for (const auto& entry : FeatureTable()) names.emplace_back(entry.name);
    return names;
}

std::map<std::string, std::int32_t> MEMReader::DdrThermalIds() {
    std::map<std::string, std::int32_t> ids;
    // The test is >= 0 because 0 is a real id, that of MEM_FREQ; only -1 means none. Features
    // without an id are absent from the map rather than stored as -1.
    for (const auto& entry : FeatureTable())
        if (entry.id >= 0) ids.emplace(entry.name, entry.id);
    return ids;
}

void MEMReader::RegisterFeatures() {
    // Clearing first makes a repeated Init rebuild the map instead of adding to it. Lookups are by
    // exact name, so the case and punctuation of the table count.
    featureMap_.clear();
    for (const auto& entry : FeatureTable()) featureMap_.emplace(entry.name, entry.getter);
    featureIds_ = DdrThermalIds();
}

// Finds NVDIMMs by trying to open a device for every populated slot; a slot counts as an NVDIMM
// exactly when the open succeeds. Earlier handles are closed first so that a second call does not
// overwrite them.
void MEMReader::OpenNvdimmDevices() {
    CloseNvdimmDevices();
    nvdimmPresent_ = false;
    for (auto& package : packages_) {
        for (auto& controller : package->memModel->GetControllers()) {
            if (!controller.populated) continue;
            for (auto& channel : controller.channels) {
                for (auto& slot : channel.slots) {
                    if (!slot.populated) continue;
                    char path[40];
                    // The slot id is written in hexadecimal without a prefix, so slot 26 opens
                    // PhysicalNvdimm1a. The longest path, with eight digits, takes 27 characters
                    // including the terminator and fits the buffer.
                    std::snprintf(path, sizeof path, "\\\\.\\PhysicalNvdimm%x", slot.slotId);
                    const win::HANDLE handle = win::CreateFileA(path, win::GENERIC_READ | win::GENERIC_WRITE,
                                                                win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                                                nullptr, win::OPEN_EXISTING, 0, nullptr);
                    // CreateFileA reports failure as INVALID_HANDLE_VALUE, not null. Skipping it
                    // here keeps that value out of the slot, where CloseNvdimmDevices tests only
                    // for null.
                    if (handle == win::INVALID_HANDLE_VALUE) continue;
                    nvdimmPresent_ = true;
                    slot.isNvdimm = true;
                    slot.nvdimmHandle = handle;
                    slot.nvdimmDeviceNumber = static_cast<std::int32_t>(slot.slotId);
                }
            }
        }
    }
}

// Can be called repeatedly, because each closed handle is set back to null. It also withdraws the
// isNvdimm mark but leaves nvdimmPresent_ to OpenNvdimmDevices. Unpopulated slots are visited too
// and simply have nothing to close.
void MEMReader::CloseNvdimmDevices() {
    for (auto& package : packages_) {
        for (auto& controller : package->memModel->GetControllers())
            for (auto& channel : controller.channels)
                for (auto& slot : channel.slots) {
                    if (slot.nvdimmHandle != nullptr) win::CloseHandle(slot.nvdimmHandle);
                    slot.nvdimmHandle = nullptr;
                    slot.isNvdimm = false;
                }
    }
}

std::int32_t MEMReader::LoadKeyValueFile() {
    nlohmann::json document;
    try {
        // A bare name is found in the working folder; a path names its own folder.
        const std::filesystem::path file(sources_.registerFile);
        readJsonFile(file.filename().string(), document,
                     file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
    } catch (const std::exception& e) {
        // Whatever the file or JSON code throws leaves as std::runtime_error with the same text,
        // so callers of Init have one type to catch for an unreadable file.
        throw std::runtime_error(e.what());
    }
    // The nodes live in the list until the library has copied them.
    const RegisterList list =
        RegisterList::fromDocument(document, settings_.platformFamilyName, RegisterList::LongKeys::Skip);
    // Stored before the library starts, so the skipped keys can be queried even when the start
    // fails.
    skippedKeys_ = list.skippedKeys();
    // The library reports success as 1, while this reader's success is 0, so the result has to be
    // translated and not passed on.
    return InitDDRThermal(list.head()) == 1 ? kSuccess : kFailure;
}

std::int32_t MEMReader::GetValue(nlohmann::json request, std::string& output) {
    // Declared before the lock, so the poll scope is still open when the lock is released; the two
    // end in reverse order.
    const plexa::PollScope poll;
    std::lock_guard lock(lock_);
    return GetValueLocked(request, output);
}

// Needs the reader lock held by the caller and does not take it itself, since the mutex is not
// recursive. A null request asks for the whole memory record; any other must be an object whose
// text "feature" is in the map.
std::int32_t MEMReader::GetValueLocked(const nlohmann::json& request, std::string& output) {
    try {
        if (request.is_null()) return GetMemoryRecord(output);
        if (!request.is_object()) return kFailure;
        const auto feature = request.find("feature");
        if (feature == request.end() || !feature->is_string()) return kFailure;
        const auto getter = featureMap_.find(feature->get<std::string>());
        if (getter == featureMap_.end()) return kFailure;
        return (this->*(getter->second))(request, output);
    } catch (const std::exception&) {
        // Getters may throw, for example on a JSON value of an unexpected type. The exception ends
        // here as an ordinary failure, so one bad request does not break off a polling walk.
        return kFailure;
    }
}

std::int32_t MEMReader::GetFeatureValues(std::map<std::int32_t, std::string>& values) {
    const plexa::PollScope poll;
    {
        std::lock_guard lock(lock_);
        // Incremented before use, so the first poll is number 1 and 0 stays free to mean that no
        // poll is running.
        currentPoll_ = ++polls_;
    }
    // Resets the poll number in a destructor, so it also happens when the walk ends in an
    // exception. The walk itself must not hold the lock, because GetValue takes it for each value
    // and would otherwise deadlock.
    struct PollEnd {
        MEMReader& reader;
        ~PollEnd() {
            std::lock_guard lock(reader.lock_);
            reader.currentPoll_ = 0;
        }
    } const pollEnd{*this};
    // One pass of the record serves every uid that it answers in one poll; its text goes once,
    // under the first of them: each of its rows names its own uid, where the engine files it.
    bool recordTaken = false;
    std::int32_t carrier = 0;
    std::vector<std::int32_t> recordUids;
    for (auto& [uid, entry] : selectedRequests()) {
        // Checked between values, so a stop request ends the walk early and leaves the values
        // gathered so far in the map.
        if (pollStopRequested()) break;
        const auto feature = entry.find("feature");
        if (feature == entry.end() || !feature->is_string()) {
            // Every such uid is noted, but only the first triggers a reading. If uids 5 and 9 lack
            // a feature, the record is stored under 5, and both are passed to markUnansweredRows
            // after the walk.
            recordUids.push_back(uid);
            if (!recordTaken) {
                recordTaken = true;
                std::string record;
                GetValue(nlohmann::json(), record);
                values[uid] = std::move(record);
                carrier = uid;
            }
            continue;
        }
        std::string text;
        // The status is not examined: a feature that fails without writing text still gets an
        // entry, with an empty string. The entry is moved into the call and must not be used
        // afterwards.
        GetValue(std::move(entry), text);
        values[uid] = std::move(text);
    }
    // Without a record the carrier is still its initial 0, which is no real uid, so the call is
    // skipped.
    if (recordTaken) markUnansweredRows(carrier, recordUids, values);
    return 0;
}

void MEMReader::SetUIDstoFeatures(nlohmann::json uidsAndSelection) {
    std::lock_guard lock(lock_);
    // The override adds nothing but the reader lock around the base class's work. The lock is not
    // recursive, so the base method must not call back into a public method of this reader.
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
        // The first assignment turns the null JSON value into an object. Each listed key gets the
        // number 1, and features that are not offered are left out rather than set to 0.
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
    // For a platform family other than 0 and 2 nothing was set, so the text is the JSON word null
    // and not an empty object.
    output = flags.dump();
}

std::string MEMReader::toStringWithPrecision(std::int32_t value, const std::string& unit,
                                             std::int32_t precision) {
    return formatIntWithUnit(value, unit, precision);
}

// The precision does not alter the text: 1500 with unit " us" gives "1500 us" for -1 and for 2
// alike.
std::string MEMReader::toStringWithPrecision(std::uint64_t value, const std::string& unit,
                                             std::int32_t precision) {
    std::ostringstream out;
    if (precision != -1) out << std::fixed;  // an integer is unchanged by the precision
    out << value << unit;
    return out.str();
}

// Returns null both for a missing index and for one outside the list; callers that must tell the
// two apart ask HasPackageKey first. The range test comes before the index is read, as an absent
// one has no value. The pointer stays owned by packages_ and is valid until the next Init clears
// it.
MEMReader::Package* MEMReader::PackageOf(const nlohmann::json& request) {
    const auto pkg = readIndex(request, "pkg");
    if (!inRange(pkg, static_cast<std::int32_t>(packages_.size()))) return nullptr;
    return packages_[static_cast<std::size_t>(*pkg)].get();
}

bool MEMReader::HasPackageKey(const nlohmann::json& request) const {
    return readIndex(request, "pkg").has_value();
}

// The three count getters ask the requested package, since geometry is kept per package. If the
// package is not found they fail and leave the text as it was.
std::int32_t MEMReader::GetMcCount(const nlohmann::json& request, std::string& output) {
    Package* p = PackageOf(request);
    if (p == nullptr) return kFailure;
    output = std::to_string(p->stats->GetControllerCount());
    return kSuccess;
}

std::int32_t MEMReader::GetCnlCount(const nlohmann::json& request, std::string& output) {
    Package* p = PackageOf(request);
    if (p == nullptr) return kFailure;
    output = std::to_string(p->stats->GetChannelCount());
    return kSuccess;
}

std::int32_t MEMReader::GetSlotCount(const nlohmann::json& request, std::string& output) {
    Package* p = PackageOf(request);
    if (p == nullptr) return kFailure;
    output = std::to_string(p->stats->GetSlotsPerChannel());
    return kSuccess;
}

// The answer is the return code alone, and the text is not written. An index out of range and a
// controller that is absent both give kFailure, so a caller cannot tell them apart.
std::int32_t MEMReader::IsMcValid(const nlohmann::json& request, std::string&) {
    Package* p = PackageOf(request);
    if (p == nullptr) return kFailure;
    const auto mc = readIndex(request, "mc");
    if (!inRange(mc, p->stats->GetControllerCount())) return kFailure;
    return p->stats->IsControllerPresent(static_cast<std::int32_t>(*mc)) ? kSuccess : kFailure;
}

std::int32_t MEMReader::IsCnlValid(const nlohmann::json& request, std::string&) {
    Package* p = PackageOf(request);
    if (p == nullptr) return kFailure;
    const auto mc = readIndex(request, "mc");
    const auto ch = readIndex(request, "ch");
    // Both indexes are checked against the package's geometry before they are narrowed to 32 bits
    // and used for the lookup.
    if (!inRange(mc, p->stats->GetControllerCount()) || !inRange(ch, p->stats->GetChannelCount()))
        return kFailure;
    return p->stats->IsChannelPresent(static_cast<std::int32_t>(*mc), static_cast<std::int32_t>(*ch))
               ? kSuccess
               : kFailure;
}

// All three positions must lie within the geometry before the slot is looked up. An empty slot
// inside the geometry fails in the same way as a position outside it.
std::int32_t MEMReader::IsSlotValid(const nlohmann::json& request, std::string&) {
    Package* p = PackageOf(request);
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
    // A request without a package fails with the text untouched, while one that names a package
    // outside the list gets "-" and its own code. PackageOf returns null for both, hence the
    // separate test.
    if (!HasPackageKey(request)) return kFailure;
    Package* p = PackageOf(request);
    if (p == nullptr) {
        output = "-";
        return kPackageOutOfRange;
    }
    // A model that cannot read its DIMMs has no temperature to show, not 0 C.
    if (!p->memModel->CanReadDimmTemperatures()) return kNotOffered;
    // The index is known to be present here, because PackageOf has already found a package with
    // it, so value() does not throw.
    currentStats_ = static_cast<std::size_t>(readIndex(request, "pkg").value());
    // The samples must be refreshed before the hottest slot is asked for, or the answer would come
    // from an earlier reading.
    p->stats->UpdateDimmTemperatures(p->samples);
    output = std::to_string(p->stats->HottestSlotTemperature()) + " C";
    return kSuccess;
}

// Unlike temperature and bandwidth, a package outside the list is a plain failure here with no "-"
// text. The "-" appears only with kSuccess, while there is no measured rate yet.
std::int32_t MEMReader::GetDramPower(const nlohmann::json& request, std::string& output) {
    Package* p = PackageOf(request);
    if (p == nullptr) return kFailure;
    currentStats_ = static_cast<std::size_t>(readIndex(request, "pkg").value());
    p->stats->UpdateDramPower(p->samples);
    // A power needs an interval: none before the second reading.
    output = p->samples.energyTrack.measured ? formatFixed(p->samples.energyTrack.rate, 1, " W") : "-";
    return kSuccess;
}

// Shared body of the four bandwidth getters. The member pointer selects which total is shown; the
// refresh is the same for all of them and runs on each call.
std::int32_t MEMReader::Bandwidth(const nlohmann::json& request, std::string& output,
                                  double MEMExtSamples::*total) {
    if (!HasPackageKey(request)) return kFailure;
    Package* p = PackageOf(request);
    if (p == nullptr) {
        output = "-";
        return kPackageOutOfRange;
    }
    // Without channel counters no traffic is measured, which is not a traffic of 0 MB/s.
    if (!p->memModel->HasChannelCounters()) return kNotOffered;
    // Recorded only after every check has passed, so a refused request does not change which
    // package counts as served last.
    currentStats_ = static_cast<std::size_t>(readIndex(request, "pkg").value());
    p->stats->UpdateBandwidth(p->samples);
    output = formatFixed(p->samples.*total, 1, " MB/s");
    return kSuccess;
}

// This getter and the three below differ only in the total they select, so checks and formatting
// belong in Bandwidth, where they apply to all four.
std::int32_t MEMReader::GetReadBandwidth(const nlohmann::json& request, std::string& output) {
    return Bandwidth(request, output, &MEMExtSamples::readTotal);
}
std::int32_t MEMReader::GetWriteBandwidth(const nlohmann::json& request, std::string& output) {
    return Bandwidth(request, output, &MEMExtSamples::writeTotal);
}
std::int32_t MEMReader::GetDdrtReadBandwidth(const nlohmann::json& request, std::string& output) {
    return Bandwidth(request, output, &MEMExtSamples::ddrtReadTotal);
}
std::int32_t MEMReader::GetDdrtWriteBandwidth(const nlohmann::json& request, std::string& output) {
    return Bandwidth(request, output, &MEMExtSamples::ddrtWriteTotal);
}

}  // namespace vorn::api
