/*
 * Answers how much time the processor package and its cores spend in each C-state, from a
 * residency library that measures between two successive calls. Init starts the library, makes the
 * first calls and finds out which states are counted. Single requests go through getPackage and
 * getCore, which share a recent reading where they can; a polling pass goes through
 * GetFeatureValues, which fills the selected package values from one reading of its own. The
 * stored readings, uids and pass counter are guarded by mutex_, while the pass in progress is kept
 * per thread.
 */
#include "readers/devices/CStateReader.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "sdk/plexa/PlexaPoll.h"

namespace vorn::api {
namespace {

// The comparison is strict, so with whole milliseconds a reading is reused at an age of 0 or 1.
constexpr std::uint64_t kGuardMs = 2;
constexpr auto kMaxCores = static_cast<std::int32_t>(kCStateMaxCpus);
constexpr std::string_view kGroupSuffix = "CState Residency";
// What a residency shows before it covers an interval between two readings.
constexpr const char* kNoInterval = "-";

// Six decimals: 12.5 becomes "12.500000".
std::string formatPercent(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// Element n of a residency record (C-state n), when the record has it.
std::optional<double> element(const PkgCStateResidency& r, int n) {
    const double values[] = {r.C0, r.C1, r.C2, r.C3, r.C4, r.C5, r.C6, r.C7, r.C8, r.C9, r.C10};
    if (n < 0 || n > 10) return std::nullopt;
    return values[n];
}

// Core records end at C7, so 8 to 10, which are valid for a package, give no value here.
std::optional<double> element(const CoreCStateResidency& r, int n) {
    const double values[] = {r.C0, r.C1, r.C2, r.C3, r.C4, r.C5, r.C6, r.C7};
    if (n < 0 || n > 7) return std::nullopt;
    return values[n];
}

bool served(std::initializer_list<int> states, int n) {
    return std::find(states.begin(), states.end(), n) != states.end();
}

// The polling pass this thread runs, and whose reader runs it (none outside a pass).
struct ActivePass {
    const void* reader = nullptr;
    std::uint64_t pass = 0;
};
// Being per thread, a pass on one thread does not make a request on another reuse its readings;
// there only the time guard applies.
thread_local ActivePass activePass;

// Marks the pass for as long as the object lives. The earlier value is put back at the end, also
// on an exception, so a pass nested inside another on the same thread leaves the outer one intact.
class PassScope {
  public:
    PassScope(const void* reader, std::uint64_t pass) : saved_(activePass) { activePass = {reader, pass}; }
    ~PassScope() { activePass = saved_; }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

  private:
    ActivePass saved_;
};

// 0 stands for no pass. GetFeatureValues raises its counter before using it, so real passes start
// at 1.
std::uint64_t passOf(const void* reader) {
    return activePass.reader == reader ? activePass.pass : 0;
}

}  // namespace

// A reading is reused at any age within the pass that took it, otherwise only inside the time
// guard. With a reading at 1000, a request at 1001 reuses it and one at 1002 does not. The test
// time >= last.time keeps the unsigned difference from wrapping when the clock went back. Call it
// with mutex_ held.
template <class Record>
bool CStateReader::reusable(const LastReading<Record>& last, std::uint64_t time) const {
    // Time 0 means not read yet, or read while the clock gave no time; neither can be dated, so a
    // new reading is due.
    if (last.time == 0) return false;
    if (last.pass != 0 && activePass.reader == this && activePass.pass == last.pass) return true;
    return time >= last.time && time - last.time < kGuardMs;
}

// Stores the result whether the read worked or not, so a failure is also reused within the guard
// instead of being retried by each feature. Only successes raise readings. The caller holds
// mutex_.
template <class Record, class Read>
void CStateReader::take(LastReading<Record>& last, Read read) {
    Record record{};
    const HaldenStatus status = read(record);
    // Stamped after the library call, so the guard does not include the time the call itself took.
    last.time = now();
    last.pass = passOf(this);
    last.record = record;
    last.status = status;
    if (status == 1) ++last.readings;
}

std::int32_t CStateReader::getterAlgorithm(std::int32_t family) {
    return family == 0 || family == 2 ? 1 : 2;
}

// Differs from getterAlgorithm for family 3 alone: its single requests use algorithm 2 and its
// polling passes algorithm 1.
std::int32_t CStateReader::fillAlgorithm(std::int32_t family) {
    return family == 0 || family == 2 || family == 3 ? 1 : 2;
}

std::int32_t CStateReader::Init() {
    if (topology_ == nullptr) return kFailure;
    const std::int32_t count = topology_->getLogicalProcessorCount();
    if (count <= 0) return kFailure;
    // The library has to be started before the readings and counter checks below. It gets the full
    // processor count; only this reader's own table is cut to kMaxCores.
    if (InitCStateLib(0, static_cast<std::uint32_t>(count)) != 1) return kFailure;
    logicalProcessors_ = std::min(count, kMaxCores);
    {
        std::lock_guard lock(mutex_);
        cores_.assign(static_cast<std::size_t>(logicalProcessors_), {});
        // Each reading's first library call starts its clock (and reports nothing to show): made
        // now, the first poll's reading measures from when the counters started and the next ones
        // over their intervals.
        const std::int32_t getter = getterAlgorithm(settings_.platformFamily);
        const std::int32_t fill = fillAlgorithm(settings_.platformFamily);
        PkgCStateResidency packageRecord{};
        // Only the number of readings is raised. Time and record stay as they were, so the first
        // request does not take this call for a reading it could reuse. Both algorithms are
        // started, since requests and polling passes may use different ones.
        if (getPkgCStateResidencyInfo(getter, &packageRecord) == 1) ++package_.readings;
        if (getPkgCStateResidencyInfo(fill, &packageRecord) == 1) ++packageFill_.readings;
        for (std::int32_t core = 0; core < logicalProcessors_; ++core) {
            CoreCStateResidency coreRecord{};
            if (getCoreCStateResidencyInfo(getter, core, &coreRecord) == 1)
                ++cores_[static_cast<std::size_t>(core)].readings;
        }
    }
    // A state whose residency counter does not answer would read 0 % for ever: it is not offered.
    counted_.clear();
    // C0 and C1 are not checked here; GetSupportedFeatures adds them by platform family.
    for (unsigned state : {3u, 6u, 7u})
        if (IsCoreCStateCounted(state)) counted_.push_back("CORE_C" + std::to_string(state));
    for (unsigned state : {2u, 3u, 6u, 7u, 8u, 9u, 10u})
        if (IsPkgCStateCounted(state)) counted_.push_back("PKG_C" + std::to_string(state));
    // One getter serves all states of its kind and reads the state number from the feature name,
    // as in "PKG_C6".
    registerFeature("PKG",
                    [this](nlohmann::json request, std::string& out) { return getPackage(request, out); });
    registerFeature("CORE",
                    [this](nlohmann::json request, std::string& out) { return getCore(request, out); });
    return kSuccess;
}

// Reduces a full name such as "CORE_C6" to the name under which Init registered the getter.
std::string CStateReader::baseFeatureName(const std::string& feature) const {
    if (feature.find("PKG") != std::string::npos) return "PKG";
    if (feature.find("CORE") != std::string::npos) return "CORE";
    return feature;
}

// A feature name with neither "PKG" nor "CORE" is refused before the base class sees it, and
// output is left as it was. Requests without a text feature go on to the base class.
std::int32_t CStateReader::GetValue(nlohmann::json request, std::string& output) {
    if (request.is_object()) {
        const auto feature = request.find("feature");
        if (feature != request.end() && feature->is_string()) {
            const std::string& name = feature->get_ref<const std::string&>();
            if (name.find("PKG") == std::string::npos && name.find("CORE") == std::string::npos)
                return kFailure;
        }
    }
    return DeviceReader::GetValue(std::move(request), output);
}

// Returns 0 when there is no hardware access or the clock fails, the value reusable takes for no
// time.
std::uint64_t CStateReader::now() const {
    std::uint64_t ms = 0;
    if (access_ == nullptr || access_->hardware().GetCurrentTimeInMilliSec(&ms) != 1) return 0;
    return ms;
}

std::int32_t CStateReader::getPackage(const nlohmann::json& request, std::string& output) {
    std::int32_t n = 0;
    // 5 is the length of "PKG_C", so "PKG_C10" gives 10.
    if (!intAfter(request.at("feature").get<std::string>(), 5, n)) {
        output = kInvalid;
        return kFailure;
    }
    const std::int32_t algorithm = getterAlgorithm(settings_.platformFamily);
    PkgCStateResidency record{};
    HaldenStatus status = 0;
    bool interval = false;
    {
        // Within 2 ms of the last reading its record answers again, so the features of one pass agree.
        std::lock_guard lock(mutex_);
        if (!reusable(package_, now()))
            take(package_, [&](PkgCStateResidency& r) { return getPkgCStateResidencyInfo(algorithm, &r); });
        // Copied under the lock, because another thread may replace the shared reading while this
        // one formats its text.
        record = package_.record;
        status = package_.status;
        interval = package_.interval();
    }
    // The listed states all lie between 0 and 10, so element has a value whenever it is
    // dereferenced.
    if (algorithm == 1 ? served({2, 3, 6, 7, 8, 9, 10}, n) : served({0, 1, 2, 3, 6, 7, 8, 9, 10}, n))
        output = interval ? formatPercent(*element(record, n)) : kNoInterval;
    // Tested last, so a failed reading replaces the text written just above.
    if (status != 1) {
        output = kInvalid;
        return kFailure;
    }
    return kSuccess;
}

std::int32_t CStateReader::getCore(const nlohmann::json& request, std::string& output) {
    const auto group = request.find("groupName");
    std::int32_t n = 0;
    // 6 is the length of "CORE_C", so "CORE_C7" gives 7.
    const bool haveState = intAfter(request.at("feature").get<std::string>(), 6, n);
    std::int32_t core = 0;
    bool haveCore = false;
    if (group != request.end() && group->is_string()) {
        if (auto rest = after(group->get_ref<const std::string&>(), 3)) {
            std::string text(*rest);
            // The first three characters are skipped and the suffix is cut out: what follows them
            // in a group, "3 CState Residency", leaves "3 " and so core 3.
            if (const auto at = text.find(kGroupSuffix); at != std::string::npos) {
                text.erase(at, kGroupSuffix.size());
                haveCore = leadingInt(text, core);
            } else {
                // A group without the suffix stands for core 0, the value core starts with.
                haveCore = true;
            }
        }
    }
    // A core outside the logical processors has no counters and no slot in the guard table.
    if (!haveState || !haveCore || core < 0 || core >= logicalProcessors_) {
        output = kInvalid;
        return kFailure;
    }
    const std::int32_t algorithm = getterAlgorithm(settings_.platformFamily);
    CoreCStateResidency record{};
    HaldenStatus status = 0;
    bool interval = false;
    {
        std::lock_guard lock(mutex_);
        // Each core has its own reading and its own guard, so asking for one core does not make
        // another's values look fresh.
        auto& last = cores_[static_cast<std::size_t>(core)];
        if (!reusable(last, now()))
            take(last,
                 [&](CoreCStateResidency& r) { return getCoreCStateResidencyInfo(algorithm, core, &r); });
        record = last.record;
        status = last.status;
        interval = last.interval();
    }
    if (algorithm == 1 ? served({3, 6, 7}, n) : served({0, 1, 3, 6, 7}, n))
        output = interval ? formatPercent(*element(record, n)) : kNoInterval;
    if (status != 1) {
        output = kInvalid;
        return kFailure;
    }
    return kSuccess;
}

void CStateReader::SetUIDstoFeatures(nlohmann::json uidsAndSelection) {
    // The base class takes the new table first, as uidTable is read right after it.
    DeviceReader::SetUIDstoFeatures(std::move(uidsAndSelection));
    const nlohmann::json table = uidTable();
    if (!table.is_object()) return;
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : table.items()) {
        if (!entry.is_object()) continue;
        const auto feature = entry.find("feature");
        const auto uid = entry.find("uid");
        if (feature == entry.end() || !feature->is_string() || uid == entry.end() ||
            !uid->is_number_integer())
            continue;
        const auto value = uid->get<std::int64_t>();
        // Checked before the cast, which would otherwise turn a larger number into some other uid.
        if (value < INT32_MIN || value > INT32_MAX) continue;
        for (std::size_t i = 0; i < kPackageStates; ++i) {
            if (feature->get_ref<const std::string&>() == kPackageFeatures[i]) {
                packageUids_[i] = static_cast<std::int32_t>(value);
                break;
            }
        }
    }
}

// Sorts the selected requests into two kinds. Package uids are only marked in the loop and filled
// together at the end, so they all come from the same reading; the rest are answered one by one
// through GetValue.
std::int32_t CStateReader::GetFeatureValues(std::map<std::int32_t, std::string>& values) {
    const plexa::PollScope poll;
    std::array<std::int32_t, kPackageStates> packageUids{};
    std::uint64_t pass = 0;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the lock is released before the loop: the getters that GetValue reaches
        // lock mutex_ themselves.
        packageUids = packageUids_;
        pass = ++passes_;
    }
    const PassScope passScope(this, pass);
    std::array<bool, kPackageStates> selected{};
    bool anyPackage = false;
    for (auto& [uid, request] : selectedRequests()) {
        // A stop ends the pass early; values already stored remain.
        if (pollStopRequested()) break;
        const auto slot = std::find(packageUids.begin(), packageUids.end(), uid);
        // A uid of -1 is never matched to a package slot, even if a slot holds -1.
        if (uid != -1 && slot != packageUids.end()) {
            selected[static_cast<std::size_t>(slot - packageUids.begin())] = true;
            anyPackage = true;
            continue;
        }
        std::string text;
        // The result is not looked at, so a failed request still gets an entry, with whatever text
        // the getter left.
        GetValue(std::move(request), text);
        values[uid] = std::move(text);
    }
    if (!anyPackage || pollStopRequested()) return 0;
    PkgCStateResidency record{};
    bool interval = false;
    {
        std::lock_guard lock(mutex_);
        const std::int32_t algorithm = fillAlgorithm(settings_.platformFamily);
        // Read without asking reusable, so each pass that gets here measures anew. Its record is
        // separate from package_, which single requests use.
        take(packageFill_, [&](PkgCStateResidency& r) { return getPkgCStateResidencyInfo(algorithm, &r); });
        // On a failure the package uids get no entry in values at all, unlike failed single
        // requests.
        if (packageFill_.status != 1) return 0;
        record = packageFill_.record;
        interval = packageFill_.interval();
    }
    for (std::size_t i = 0; i < kPackageStates; ++i) {
        // Index i means the same state in selected, packageUids and kPackageElements, so these
        // have to keep one order.
        if (selected[i])
            values[packageUids[i]] =
                interval ? formatPercent(*element(record, kPackageElements[i])) : kNoInterval;
    }
    return 0;
}

// Writes an object with one key per state, such as {"$CORE_C6":1}. Without a state the text is
// "null", not an empty object.
void CStateReader::GetSupportedFeatures(std::string& output) {
    nlohmann::json object = nlohmann::json::object();
    std::vector<std::string> states = counted_;
    if (settings_.platformFamily == 1)
        states.insert(states.end(), {"CORE_C0", "CORE_C1", "PKG_C0", "PKG_C1"});
    for (const std::string& state : states) object["$" + state] = 1;
    output = object.empty() ? nlohmann::json().dump() : object.dump();
}

}  // namespace vorn::api
