// The CPU reader's snapshot table: one fresh sample of every package, written as rows of package,
// core and logical-processor values keyed by the UIDs of the key table, with sticky thermal logs.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "hardware/CPU.h"
#include "hardware/PackageSampler.h"
#include "hardware/SampleRecords.h"
#include "hardware/Topology.h"
#include "readers/cpu/CPUReader.h"

namespace vorn::api {

using nlohmann::json;

namespace {

// Positions in the status summaries of a package or core record.
constexpr std::size_t kLogBits = 0;   // the OR of every log value seen
constexpr std::size_t kLogCount = 1;  // snapshots that saw log bits
// Overwritten by each successful status read, unlike the two slots before it, which accumulate. A
// summary array therefore needs at least three entries.
constexpr std::size_t kLastStatus = 2;

// The bit number must be below 32, since a wider shift of a 32-bit value is undefined.
std::uint32_t bitOf(std::uint32_t value, unsigned bit) {
    return (value >> bit) & 1u;
}
// Packs bits 0, 2, 4 and 12 of the register into bits 0 to 3. For example, 0x1005 has bits 0, 2
// and 12 set and becomes 1 + 2 + 8 = 0xB.
std::uint32_t packageStatusBits(std::uint32_t s) {
    return bitOf(s, 0) | bitOf(s, 2) << 1 | bitOf(s, 4) << 2 | bitOf(s, 12) << 3;
}
// Each log bit sits one above its status bit, and the packed order is the same, so a status and a
// log can be compared bit by bit. 0x2002 becomes 1 + 8 = 9.
std::uint32_t packageLogBits(std::uint32_t s) {
    return bitOf(s, 1) | bitOf(s, 3) << 1 | bitOf(s, 5) << 2 | bitOf(s, 13) << 3;
}
std::int32_t asInt(std::uint32_t v) {
    return static_cast<std::int32_t>(v);
}

// What a rate shows before it covers an interval between two samples.
constexpr const char* kNoMeasurement = "-";

// Anything above 98.9 is shown as 100: 98.95 becomes 100, while 98.9 itself stays. There is no
// lower clamp.
std::string utilisationText(double value, bool measured) {
    return measured ? ReaderBase::formatDoubleWithUnit(value > 98.9 ? 100.0 : value, " %", 2)
                    : kNoMeasurement;
}
// Residencies come from counter differences that can stray a little outside the range, so 100.3 is
// shown as 100 and -0.2 as 0.
std::string residencyText(double value, bool measured) {
    return measured ? ReaderBase::formatDoubleWithUnit(std::clamp(value, 0.0, 100.0), " %", 2)
                    : kNoMeasurement;
}
// Turns hertz into whole megahertz: 3.2e9 is shown as 3200.
std::string frequencyText(double hertz, bool measured) {
    return measured ? ReaderBase::formatDoubleWithUnit(hertz / 1e6, " MHz", 0) : kNoMeasurement;
}
std::string ipcText(double ipc, bool measured) {
    return measured ? ReaderBase::formatDoubleWithUnit(ipc, "", 2) : kNoMeasurement;
}

// Appends rows to one array, taking each UID from a scope of the key table. A row whose key the
// table lacks is left out: the others are written all the same.
class RowWriter {
  public:
    // Keeps a reference and a pointer, so the row array and the key table must outlive the writer.
    // A null scope is allowed and turns each add into a no-op.
    RowWriter(json& rows, const json* scope) : rows_(rows), scope_(scope) {}

    void add(const char* name, std::string value, const char* colour = nullptr) {
        if (scope_ == nullptr || !scope_->is_object()) return;
        const auto row = scope_->find(name);
        if (row == scope_->end() || !row->is_object()) return;
        const auto key = row->find("key");
        if (key == row->end() || !key->is_number_integer()) return;
        json entry = {{"Key", key->get<std::int64_t>()}, {"Value", std::move(value)}};
        if (colour != nullptr) entry["Color"] = colour;
        // push_back turns a null JSON value into an array, which is why readSnapshot can start
        // with null rows and later tell that nothing was written.
        rows_.push_back(std::move(entry));
    }

  private:
    json& rows_;
    const json* scope_;
};

// Looks up a child by its number written in decimal, the way the key table names packages, cores
// and threads. A null scope gives null again, so lookups can be chained without checks; the
// pointer holds as long as the table is not changed.
const json* member(const json* scope, std::int32_t index) {
    if (scope == nullptr || !scope->is_object()) return nullptr;
    const auto it = scope->find(std::to_string(index));
    return it == scope->end() ? nullptr : &*it;
}

}  // namespace

// Reads the low 16 bits as a signed number with 8 fraction bits. 0x0A80 is 2688 / 256 = 10.5, and
// 0xFF00 is -256 / 256 = -1.
double CPUReader::thermalMargin(std::uint32_t raw) {
    return static_cast<std::int16_t>(raw & 0xFFFFu) / 256.0;
}

// The name is routed first, so an alias counts as bound when the name it leads to is in the table
// of the current SKU.
bool CPUReader::isBound(const std::string& feature) const {
    const std::string_view name = routeFeature(feature);
    const auto table = settings_.isClientSku == 1 ? clientFeatures() : serverFeatures();
    return std::any_of(table.begin(), table.end(), [&](const Binding& b) { return b.name == name; });
}

// Both the row writing and lacksServerRow ask this, so the VOLT rows that are left out and the
// requests reported as lacking a row stay in step.
bool CPUReader::measuresCoreVoltage(const PackageSampler& sampler) {
    return sampler.isFenwyrServer() || sampler.isGarrowServer() || sampler.isHollinServer() ||
           sampler.isUlvane() || sampler.isMarrelServer() || sampler.isVarrin();
}

bool CPUReader::measuresThreadIpc(const PackageSampler& sampler) {
    return sampler.isMarrelServer();
}

// Tells whether a server request names a row the snapshot leaves out on that package: thread IPC
// or core VOLT where the model does not measure it. Malformed or out-of-range requests give false.
bool CPUReader::lacksServerRow(const json& request) const {
    if (settings_.isClientSku != 0 || !request.is_object()) return false;
    const auto number = [&](const char* key) {
        const auto it = request.find(key);
        // A missing or non-integer number becomes -1, so the checks below treat it as absent.
        return it != request.end() && it->is_number_integer() ? it->get<std::int64_t>() : std::int64_t{-1};
    };
    const auto feature = request.find("feature");
    const std::int64_t pkg = number("pkg");
    if (feature == request.end() || !feature->is_string() || pkg < 0 ||
        pkg >= static_cast<std::int64_t>(samplers_.size()) || number("core") < 0)
        return false;
    const PackageSampler& sampler = *samplers_[static_cast<std::size_t>(pkg)];
    const std::string& name = feature->get_ref<const std::string&>();
    if (number("thread") >= 0) return name == "IPC" && !measuresThreadIpc(sampler);
    return name == "VOLT" && !measuresCoreVoltage(sampler);
}

// An empty request asks for the snapshot on client and server alike. Beyond that, a server request
// gets it when its feature is a string that no getter is bound to.
bool CPUReader::answersWithSnapshot(const json& request) const {
    if (request.is_null() || (request.is_object() && request.empty())) return true;
    if (settings_.isClientSku == 1 || !request.is_object()) return false;
    const auto feature = request.find("feature");
    return feature != request.end() && feature->is_string() && !isBound(feature->get<std::string>());
}

// Samples the packages in order and writes output just once, at the end. A failure part way leaves
// output untouched, but the sampling and the log clearing already done for earlier packages stay
// done.
std::int32_t CPUReader::readSnapshot(std::string& output) {
    json keys = uidTable();
    // A null JSON value also counts as empty, so a missing UID table falls back to the key table
    // as well.
    if (keys.empty()) keys = keyTable();
    if (keys.is_null() || keys.empty()) return kFailure;
    json rows;
    for (std::int32_t p = 0; p < packageCount_; ++p) {
        if (p >= static_cast<std::int32_t>(samplers_.size())) return kFailure;
        if (!snapshotPackage(p, keys, rows)) return kFailure;
    }
    // Packages whose keys are all missing still make an answer: every key of theirs reads "-".
    if (packageCount_ > 0 && rows.is_null()) rows = json::array();
    // Bytes that are not valid UTF-8 are replaced, where the default handler would throw.
    output = rows.dump(-1, ' ', false, json::error_handler_t::replace);
    return kSuccess;
}

// Samples the whole package first, then writes the package rows, then the core and thread rows.
// False can leave rows half filled, so the caller has to drop them.
bool CPUReader::snapshotPackage(std::int32_t p, const json& keys, json& rows) {
    PackageSampler& sampler = *samplers_[static_cast<std::size_t>(p)];
    CPUExtSamples& samples = *samples_[static_cast<std::size_t>(p)];
    // These members are shared with the getters and keep pointing at the last package sampled
    // after the snapshot ends.
    currentSampler_ = &sampler;
    currentCpu_ = sampler.getCpu();
    CPU& cpu = *currentCpu_;
    // The smaller of the two counts keeps the loops below inside both the processor's cores and
    // the sample records.
    const auto coreRecords = std::min<std::size_t>(cpu.getCoreCount(), samples.cores.size());

    // A core's status read failed in this pass when its readout still holds the impossible -1.
    std::vector<std::int32_t> readouts(coreRecords);
    for (std::size_t c = 0; c < coreRecords; ++c) {
        // The old readout is set aside so that a core whose read fails gets it back instead of
        // keeping the -1 marker.
        readouts[c] = samples.cores[c].dtsReadout;
        samples.cores[c].dtsReadout = -1;
    }
    const PackageSampler::SnapshotScope counters(sampler);
    sampler.sampleCoreVoltages(samples);
    samples.packageVoltage = sampler.samplePackageVoltage();
    sampler.samplePackageEnergy(samples);
    sampler.samplePp0Energy(samples);
    // Needs both energy samples taken just before. With 60 W for the package and 45 W for PP0 it
    // gives 15 W.
    samples.uncorePowerTrack.rate = samples.pkgEnergyTrack.rate - samples.pp0EnergyTrack.rate;
    sampler.sampleCoreFrequencies(samples);
    sampler.sampleCoreUtilisation(samples);
    sampler.sampleCoreIpc(samples);
    // Marks the IPC pass as done, so ensureIpcPass does not sample this package again until the
    // next poll begins.
    ipcPasses_[static_cast<std::size_t>(p)] = {true, false};
    sampler.sampleCoreThermal(samples);
    std::vector<bool> coreStatusRead(coreRecords);
    for (std::size_t c = 0; c < coreRecords; ++c) {
        coreStatusRead[c] = samples.cores[c].dtsReadout != -1;
        if (!coreStatusRead[c]) samples.cores[c].dtsReadout = readouts[c];
    }
    samples.packageTemperature = sampler.samplePackageTemperature();
    samples.packageDts = sampler.samplePackageDts();
    sampler.sampleCStates(samples);
    const std::optional<std::uint32_t> status = cpu.getPackageThermStatus();

    const json* package = member(&keys, p);
    RowWriter out(rows, package);
    out.add("FREQ", frequencyText(samples.avgFrequency, samples.frequencyMeasured));
    const auto uncore = sampler.getUncoreFrequency();
    out.add("UFREQ", uncore ? formatDoubleWithUnit(*uncore / 1e6, " MHz", 0) : kInvalid);
    out.add("UTIL", utilisationText(samples.avgUtilisation, samples.utilisationMeasured));
    out.add("IPC", ipcText(samples.avgIpc, samples.ipcMeasured));
    out.add("C0", residencyText(samples.pkgC0, samples.c0Measured));
    out.add("C1", residencyText(samples.pkgC1, samples.c1Measured));
    out.add("C6", residencyText(samples.avgCoreC6, samples.c6Measured));
    out.add("PC2", residencyText(samples.pkgC2Track.rate, samples.pkgC2Track.measured));
    out.add("PC6", residencyText(samples.pkgC6Track.rate, samples.pkgC6Track.measured));
    out.add("TEMP", formatIntWithUnit(samples.packageTemperature.current, " C", -1));
    out.add("DTS", formatIntWithUnit(samples.packageDts.current, "", -1));
    out.add("VOLT", formatDoubleWithUnit(samples.packageVoltage.current, " V", 3));
    out.add("PWR", samples.pkgEnergyTrack.measured
                       ? formatDoubleWithUnit(samples.pkgEnergyTrack.rate, " W", 1)
                       : kNoMeasurement);
    // The summary lives in the sample record, not in this call, which is how log bits and counts
    // carry over from one snapshot to the next.
    std::uint32_t* summary = samples.statusSummaries;
    // A failed status read counts as zero here, so it neither colours a row nor raises the alert.
    const std::uint32_t tstat = status ? packageStatusBits(*status) : 0;
    const std::uint32_t tlog = status ? packageLogBits(*status) : 0;
    out.add("TSTAT", status ? toHexStringUnsigned(tstat) : kInvalid, tstat != 0 ? "red" : "black");
    out.add("TLOG", status ? toHexString(asInt(summary[kLogBits])) : kInvalid, tlog != 0 ? "red" : "black");
    if (status) {
        summary[kLastStatus] = tstat;
        if (tlog != 0) {
            // The bits go into the summary before the hardware log is cleared; the other way round
            // they would be lost. Two snapshots that log 0x1 and then 0x8 leave 0x9 and a count of
            // 2.
            summary[kLogBits] |= tlog;
            ++summary[kLogCount];
            cpu.clearPkgThermLog();
        }
    }
    out.add("NTLOG", formatIntWithUnit(summary[kLogCount], "", -1));
    const auto margin = cpu.getThermalMargin();
    out.add("TMARGIN", margin ? formatDoubleWithUnit(thermalMargin(*margin), " ", 3) : kInvalid);
    // The sticky bits keep the mark on after the condition itself has passed.
    out.add("ALERT", tstat != 0 || summary[kLogBits] > 0 ? "!" : "");

    const bool smt = cpu.isSmtEnabled();
    // Without SMT each logical processor is its own core row, so the thread count serves as the
    // number of rows.
    const std::int32_t cores = smt ? topology_->getCoreCount(p) : topology_->getThreadCount(p, -1);
    const bool coreVoltage = measuresCoreVoltage(sampler);
    const bool residenciesPerCore = sampler.residenciesPerCore();
    // Returns null for an index outside the records. Each user of it then gives up on the package,
    // which fails the whole snapshot.
    const auto record = [&](std::int32_t index) -> CPUCoreSamples* {
        if (index < 0 || static_cast<std::size_t>(index) >= samples.cores.size()) return nullptr;
        return &samples.cores[static_cast<std::size_t>(index)];
    };
    // Runs on across all cores while c counts cores. With two threads per core, core 1 starts at
    // logical 2.
    std::int32_t logical = 0;
    for (std::int32_t c = 0; c < cores; ++c) {
        // The same array is read by two numberings: first holds the figures kept with a core's
        // first thread, core holds those stored under the core's number. For core 1 with two
        // threads per core these are records 2 and 1.
        CPUCoreSamples* first = record(logical);
        CPUCoreSamples* core = record(c);
        if (first == nullptr || core == nullptr) return false;
        const bool read = static_cast<std::size_t>(c) < coreStatusRead.size() &&
                          coreStatusRead[static_cast<std::size_t>(c)];
        const json* coreKeys = member(package, c);
        RowWriter row(rows, coreKeys);
        row.add("IPC", ipcText(first->pairIpc, first->ipcMeasured));
        row.add("FREQ", frequencyText(first->pairFrequency, first->pairFrequencyMeasured));
        row.add("UTIL", utilisationText(first->pairUtilisation, first->utilisationMeasured));
        // The core's own C0 and C1: measured per core, or the mean of its threads' (kept with its
        // first thread), never another processor's that shares the core's number.
        if (residenciesPerCore) {
            row.add("C0", residencyText(core->c0Track.rate, core->c0Track.measured));
            row.add("C1", residencyText(core->c1Track.rate, core->c1Track.measured));
        } else {
            row.add("C0", residencyText(first->pairC0, first->c0Track.measured));
            row.add("C1", residencyText(first->pairC1, first->c1Track.measured));
        }
        row.add("C6", residencyText(core->c6Track.rate, core->c6Track.measured));
        row.add("TEMP", read ? formatIntWithUnit(core->temperature, " C", -1) : kInvalid);
        row.add("DTS", read ? formatIntWithUnit(core->dtsReadout, "", -1) : kInvalid);
        if (coreVoltage) row.add("VOLT", formatDoubleWithUnit(core->voltage, " V", 3));
        const auto& bits = core->thermalBits;
        // Packs the three flags into bits 0 to 2; thermal status and critical temperature without
        // prochot give 1 + 4 = 5. The log below uses the same order.
        const auto coreStatus = static_cast<std::uint32_t>(
            bits.thermalStatus.current | bits.prochot.current << 1 | bits.criticalTemperature.current << 2);
        const auto coreLog =
            static_cast<std::uint32_t>(bits.thermalStatusLog.current | bits.prochotLog.current << 1 |
                                       bits.criticalTemperatureLog.current << 2);
        std::uint32_t* coreSummary = core->statusSummaries;
        if (read && coreLog != 0) {
            coreSummary[kLogBits] |= coreLog;
            ++coreSummary[kLogCount];
            cpu.clearCoreThermLog(c);
        }
        // After a failed read the flags may be left from an earlier pass, so they must not colour
        // the row or raise the alert.
        const std::uint32_t shownStatus = read ? coreStatus : 0;
        row.add("TSTAT", read ? toHexStringUnsigned(coreStatus) : kInvalid,
                shownStatus != 0 ? "red" : "black");
        // Shown even when the read failed, because it comes from the kept summary and not from the
        // register.
        row.add("TLOG", toHexString(asInt(coreSummary[kLogBits])),
                coreSummary[kLogBits] >= 1 ? "red" : "black");
        if (read) coreSummary[kLastStatus] = coreStatus;
        row.add("NTLOG", formatIntWithUnit(coreSummary[kLogCount], "", -1));
        row.add("ALERT", shownStatus != 0 || coreSummary[kLogBits] > 0 ? "!" : "");
        if (!smt) {
            ++logical;
            continue;
        }
        // The model knows each core's own thread count; the topology's is one figure for all cores.
        const std::int32_t threads = cpu.getThreadsOfCore(c);
        // logical advances with each thread, so it already stands at the next core's first thread
        // when the loop ends, also when cores have different thread counts.
        for (std::int32_t t = 0; t < threads; ++t, ++logical) {
            CPUCoreSamples* own = record(logical);
            if (own == nullptr) return false;
            RowWriter thread(rows, member(coreKeys, t));
            thread.add("FREQ", frequencyText(own->frequency, own->frequencyMeasured));
            thread.add("UTIL", utilisationText(own->utilisation, own->utilisationMeasured));
            if (measuresThreadIpc(sampler)) thread.add("IPC", ipcText(own->ipc, own->ipcMeasured));
        }
    }
    return true;
}

}  // namespace vorn::api
