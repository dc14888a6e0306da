// The CPU reader's limit-reason, power-limit, current-limit, platform-information, graphics,
// workload and power-plan getters: each asks the library (or the workload, or the power scheme)
// once and leaves the naming to CPUReaderLimitValues.
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "platform/win/Power.h"
#include "readers/cpu/CPUReader.h"
#include "readers/cpu/CPUReaderLimitValues.h"

namespace vorn::api {

using nlohmann::json;

namespace {

// One library call; the record it fills is the one the call belongs to.
cpuvalues::Reading readLibraryValue(const cpuvalues::Call& call) {
    using cpuvalues::Source;
    // The result record has one member per kind of reply, and the case that runs fills the one
    // matching call.source. Whoever reads the result has to choose the member by the same source,
    // because nothing in the record itself tells which one was written.
    cpuvalues::Reading r;
    const std::int32_t algo = call.algo;
    switch (call.source) {
        case Source::TurboMsr:
            r.status = GetTurboPowerLimitMsr(algo, &r.limits);
            break;
        case Source::TurboMmio:
            r.status = GetTurboPowerLimitMMIO(algo, &r.limits);
            break;
        case Source::TurboPeci:
            r.status = GetPkgTurboPowerLimitPECIMMIO(algo, &r.limits);
            break;
        case Source::SystemMsr:
            r.status = GetSystemTurboPowerLimitMsr(algo, &r.limits);
            break;
        case Source::PsysPeci1:
            r.status = GetPsysPeciMmioPowerLimit1(algo, &r.psys);
            break;
        case Source::PsysPeci2:
            r.status = GetPsysPeciMmioPowerLimit2(algo, &r.psys);
            break;
        case Source::Pl3Msr:
            r.status = GetPlatformPowerLimitMsr(algo, &r.pl3);
            break;
        case Source::Pl3Peci:
            r.status = GetPlatformPowerLimitPECIMMIO(algo, &r.pl3);
            break;
        case Source::PlaneMsr:
            r.status = GetPerPlaneTurboPowerLimitMsr(algo, &r.limits);
            break;
        case Source::PlanePeci:
            r.status = GetPerPlaneTurboPowerLimitPECIMMIO(algo, &r.limits);
            break;
        case Source::Pl4Peci:
            r.status = GetPlatformPowerLimit4PECIMMIO(algo, &r.limits);
            break;
        case Source::Pl4Msr:
            r.status = GetPlatformPower4Msr(algo, &r.values[0]);
            break;
        case Source::Pl4OffsetPeci:
            r.status = getPeciPl4OffsetMMIO(algo, &r.values[0]);
            break;
        case Source::Pl4OffsetMmio:
            r.status = getPl4OffsetMMIO(algo, &r.values[0]);
            break;
        case Source::IccMsr:
            r.status = getICCMaxMsr(algo, &r.values[0]);
            break;
        case Source::IccPeci:
            r.status = getICCMaxPECIMMIO(algo, &r.values[0]);
            break;
        case Source::FivrIccMax:
            r.status = getFIVRIccMaxFromMailBox(algo, 0, &r.values[0]);
            break;
        case Source::VrImax:
            r.status = GetVRImaxInfo(algo, call.argument, &r.values[0]);
            break;
        case Source::VrTdc:
            // This call gets the whole values array instead of the address of its first element,
            // so it can fill more than one entry; the reader of a VrTdc result should not assume
            // that only values[0] counts.
            r.status = GetVRTDCInfo(algo, static_cast<std::uint32_t>(call.argument), r.values);
            break;
        case Source::PsysPmax:
            r.status = getPsysPmaxVRInfo(algo, &r.values[0]);
            break;
        case Source::TjAvgTemp:
            r.status = GetTjAvgTemperature(algo, &r.values[0]);
            break;
        case Source::TjAvgTau:
            r.status = GetTjAvgTau(algo, &r.values[0]);
            break;
        case Source::PlatformInfo:
            r.status = GetPlatformInfoMsr(algo, &r.platform);
            break;
        case Source::TurboActivation:
            // One library call delivers two numbers here, and their order in words[0] and words[1]
            // must match what the naming code expects.
            r.status = GetTurboActivationRatioMsr(algo, &r.words[0], &r.words[1]);
            break;
        case Source::TdpControl:
            r.status = GetConfigTDPControlMsr(algo, &r.tdpControl);
            break;
        case Source::NominalFreq:
            r.status = GetConfigTDPNominalFreqMsr(algo, &r.words[0]);
            break;
        case Source::PowerSku:
            r.status = GetPackagePowerSkuMsr(algo, &r.sku);
            break;
        case Source::ConfigTdp:
            r.status = GetConfigTDPMsr(algo, call.argument, &r.tdpLevel);
            break;
        case Source::TurboRatios:
            r.status = GetTurboRatioLmtMsr(algo, &r.turbo);
            break;
        case Source::IaTargetVoltage:
            r.status = GetIATargetVoltageMsr(algo, &r.values[0]);
            break;
        case Source::GtTargetVoltage:
            r.status = GetGTTargetVoltageMMIO(algo, &r.values[0]);
            break;
        case Source::GfxFrequency:
            r.status = GetGfxFrequency(algo, &r.gfx);
            break;
        case Source::GfxDts:
            r.status = GetGfxDts(algo, &r.gfxDts);
            break;
        case Source::GfxPStateLimit:
            r.status = GetGfxPStateLimits(algo, &r.words[0]);
            break;
        case Source::GfxCapability:
            r.status = GetGfxPStateCapability(algo, &r.gfxCaps);
            break;
        case Source::Rc6:
            r.status = GetCurrentRC6State(algo, &r.words[0]);
            break;
        case Source::EdramFreq:
            // This call takes no algo, so two requests that differ just in algo reach the same
            // library function, although libraryReading keeps them as separate entries.
            r.status = GetEDRAMRatiofromMailBox(&r.values[0]);
            break;
    }
    return r;
}

// Brings two kinds of status reply to one 64-bit word: the clip causes of a record, or a plain
// 32-bit thermal status. The word is written even when the library reports a failure, so the
// returned status has to be looked at before the word means anything.
HaldenStatus readStatusWord(const cpuvalues::StatusDecoding& decoding, std::uint64_t& word) {
    using cpuvalues::StatusReading;
    // Both buffers start at zero, so a failing call that writes nothing still leaves a defined
    // word.
    ClipCauseRecord record{};
    std::uint32_t status = 0;
    HaldenStatus result = 0;
    switch (decoding.reading) {
        case StatusReading::IaClipMmio:
            result = GetCpuClippingCauseMMIO(decoding.algo, &record);
            break;
        case StatusReading::IaClipMsr:
            result = GetCpuClippingCauseMsr(decoding.algo, &record);
            break;
        case StatusReading::GtClipMmio:
            result = GetGtClippingCauseMMIO(decoding.algo, &record);
            break;
        case StatusReading::GtClipMsr:
            result = GetGtClippingCauseMsr(decoding.algo, &record);
            break;
        case StatusReading::IaThermal:
            result = GetIAThermalStatus(decoding.algo, &status);
            // The thermal cases return at once because they do not touch the record; falling
            // through to the end would replace the status just read with the record's zero causes.
            word = status;
            return result;
        case StatusReading::GtThermal:
            result = GetGTThermalStatus(decoding.algo, &status);
            word = status;
            return result;
    }
    word = record.clipCauses;
    return result;
}

using ReadingKey = std::tuple<cpuvalues::Source, std::int32_t, std::int32_t>;

// Returns a reference into the request, so the request must outlive it. The request must hold a
// string under "feature": get_ref throws for another type, and operator[] on a const object does
// not insert a missing key.
const std::string& featureOf(const json& request) {
    return request["feature"].get_ref<const std::string&>();
}

}  // namespace

// The library readings gathered during one poll, with the thread that opened it. Source, algo and
// argument together form the key, so two features served by the same call share one reading.
struct CPUReader::PollReadings {
    std::thread::id thread;
    std::map<ReadingKey, cpuvalues::Reading> readings;
};

// The fresh cache is built before the lock is taken, and the lock covers just the swap, not the
// lifetime of the scope. Scopes do not nest: a second one replaces the cache of the first, and the
// one destroyed first clears whatever is there.
CPUReader::PollReadingScope::PollReadingScope(CPUReader& reader) : reader_(reader) {
    auto readings = std::make_shared<PollReadings>();
    // libraryReading compares this id with its own thread, so requests from other threads get a
    // reading of their own instead of one from this poll.
    readings->thread = std::this_thread::get_id();
    std::lock_guard lock(reader_.getterMutex_);
    reader_.pollReadings_ = std::move(readings);
}

CPUReader::PollReadingScope::~PollReadingScope() {
    std::lock_guard lock(reader_.getterMutex_);
    reader_.pollReadings_.reset();
}

// Outside a poll, or on a thread that did not open it, this goes straight to the library. It takes
// no lock itself, so the caller has to keep a poll scope from being opened or closed while it
// runs.
cpuvalues::Reading CPUReader::libraryReading(const cpuvalues::Call& call) {
    if (!pollReadings_ || pollReadings_->thread != std::this_thread::get_id()) return readLibraryValue(call);
    const ReadingKey key{call.source, call.algo, call.argument};
    // try_emplace adds an empty entry when the key is new, and the library is asked in that case
    // alone. A failed reading is kept like a good one, so a failing call is not repeated for the
    // rest of the poll.
    auto [it, added] = pollReadings_->readings.try_emplace(key);
    if (added) it->second = readLibraryValue(call);
    return it->second;
}

// The decoding is picked from the feature and the platform family together. Status words bypass
// the poll cache, so each request reads the library anew.
std::int32_t CPUReader::getLimitStatus(json request, std::string& output) {
    cpuvalues::StatusDecoding decoding{};
    if (!cpuvalues::statusDecoding(featureOf(request), settings_.platformFamily, decoding)) {
        output = kInvalid;
        return kFailure;
    }
    std::uint64_t word = 0;
    const HaldenStatus status = readStatusWord(decoding, word);
    // The library status goes along with the word, which leaves the answer for a failed read to
    // decodeStatus.
    return cpuvalues::decodeStatus(decoding, status, word, output);
}

// Looks up the call that serves the feature, gets its reading through the poll cache and lets the
// shared naming code write the answer. The feature is passed twice because here the served name
// and the requested name are the same; getConfigTdpLevel passes two different ones.
std::int32_t CPUReader::getLibraryValue(json request, std::string& output) {
    const std::string& feature = featureOf(request);
    cpuvalues::Call call{};
    if (!cpuvalues::callOf(feature, call)) {
        output = kInvalid;
        return kFailure;
    }
    return cpuvalues::answer(feature, feature, request, libraryReading(call), output);
}

std::int32_t CPUReader::getConfigTdpLevel(json request, std::string& output) {
    const std::string& feature = featureOf(request);
    const std::string_view served = routeFeature(feature);
    cpuvalues::Call call{};
    const std::int32_t level = cpuvalues::configTdpLevel(feature);
    // A name without a level digit asks for no level: nothing is read.
    if (level == 0 || !cpuvalues::callOf(served, call)) {
        output = kInvalid;
        return kFailure;
    }
    // The level must be set before libraryReading runs: it is the library's argument and also part
    // of the cache key, so levels 1 and 2 get separate entries.
    call.argument = level;
    // Cuts the last two characters, so a name of the form "NAME_2" gives "NAME". The view points
    // into the request, which lives until this method returns.
    const std::string_view base = std::string_view(feature).substr(0, feature.size() - 2);
    return cpuvalues::answer(served, base, request, libraryReading(call), output);
}

// Without a workload callback the result is a JSON null, so callers need no check of their own.
json CPUReader::workloadStatus(const std::string& kind) {
    return workloadStatus_ ? workloadStatus_(kind) : json(nullptr);
}

std::int32_t CPUReader::getCpuWorkload(json request, std::string& output) {
    const std::string& feature = featureOf(request);
    // The first pass runs with a null status just to check the name, and its text goes to probe so
    // that output stays untouched until the outcome is known.
    std::string probe;
    // A malformed core number fails before any workload is asked.
    if (cpuvalues::cpuWorkloadLevel(feature, nullptr, probe) != kSuccess) {
        output = probe;
        return kFailure;
    }
    return cpuvalues::cpuWorkloadLevel(feature, workloadStatus("CPU"), output);
}

std::int32_t CPUReader::getGfxWorkload(json, std::string& output) {
    return cpuvalues::gfxWorkloadLevel(workloadStatus("GFX"), output);
}

std::int32_t CPUReader::getPowerPlan(json, std::string& output) {
    win::GUID* scheme = nullptr;
    // Windows allocates the GUID and the caller has to free it. The return code is not used; a
    // pointer that is still null marks the failure.
    win::PowerGetActiveScheme(nullptr, &scheme);
    if (scheme == nullptr) {
        output = kInvalid;
        return kFailure;
    }
    // The name must be looked up before LocalFree, since the reference leads into the memory that
    // is about to be released.
    output = cpuvalues::powerPlanName(*scheme);
    win::LocalFree(scheme);
    return kSuccess;
}

// Reports success together with the invalid text: the request counts as answered, though there is
// no reading behind it.
std::int32_t CPUReader::getNoReading(json, std::string& output) {
    output = kInvalid;
    return kSuccess;
}

}  // namespace vorn::api
