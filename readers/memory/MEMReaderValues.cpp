// The memory reader's per-feature getters besides the package samples: DIMM inventory values,
// NVDIMM health and power, thermal-log bits, fixed answers, common memory information, the memory
// workload's settings, and the DDR thermal registers.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "hardware/LogicalProcessors.h"
#include "hardware/Topology.h"
#include "readers/memory/MEMReaderInternal.h"
#include "readers/memory/NvdimmPassThrough.h"
#include "telemetry/ddrthermal/DDRThermal.h"

namespace vorn::api {

using memreader::inRange;
using memreader::readIndex;

namespace {

// Gives six digits after the point, so 2.5 becomes "2.500000". The DDR thermal getters and the
// NVDIMM temperatures answer in this form, without a unit.
std::string sixDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// Fixed notation with a chosen number of decimals: 2.5 with two decimals gives "2.50".
std::string fixedText(double value, int decimals) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(decimals);
    out << value;
    return out.str();
}

// A DDR thermal reading: the text on success, "Invalid" and 1 when the register read failed.
template <class Format>
std::int32_t ddrAnswer(HaldenStatus status, std::string& output, Format format) {
    // These register reads report success as 1, unlike the NVDIMM queries, where 0 is success.
    // Callers run the read as the first argument and pass a lambda that captures its result by
    // reference. All arguments are evaluated before this body starts, so format sees the filled
    // value, and it isn't called at all when the read failed.
    if (status != 1) {
        output = ReaderBase::kInvalid;
        return ReaderBase::kFailure;
    }
    output = format();
    return ReaderBase::kSuccess;
}

// Channel and DIMM of the four (channel, DIMM) features that start at `first`.
std::pair<std::uint8_t, std::uint8_t> channelDimm(std::int32_t id, std::int32_t first) {
    // The DIMM is the low bit of the offset and the channel the next one, so four consecutive ids
    // run (0,0), (0,1), (1,0), (1,1). With first = 7, id 9 has offset 2 and means channel 1, DIMM
    // 0. The masks keep an offset outside 0 to 3 from producing an index above 1.
    const std::int32_t n = id - first;
    return {static_cast<std::uint8_t>((n / 2) & 1), static_cast<std::uint8_t>(n & 1)};
}

}  // namespace

// ---- Inventory ----

const DimmInfo* MEMReader::DimmOf(const nlohmann::json& request) const {
    // Resolves "pkg" and "devId" to an inventory entry. A missing, fractional or out-of-range
    // index gives a null pointer, which the callers turn into kFailure without touching output.
    // The result points into dimmInventory_, so it must not be kept across a change to that list.
    const auto pkg = readIndex(request, "pkg");
    const auto dev = readIndex(request, "devId");
    if (!inRange(pkg, static_cast<std::int64_t>(dimmInventory_.size()))) return nullptr;
    const auto& dimms = dimmInventory_[static_cast<std::size_t>(*pkg)].dimms;
    if (!inRange(dev, static_cast<std::int64_t>(dimms.size()))) return nullptr;
    return &dimms[static_cast<std::size_t>(*dev)];
}

std::int32_t MEMReader::GetDimmSpeed(const nlohmann::json& request, std::string& output) {
    const DimmInfo* dimm = DimmOf(request);
    if (dimm == nullptr) return kFailure;
    output = std::to_string(dimm->speed);
    return kSuccess;
}

std::int32_t MEMReader::GetDimmSize(const nlohmann::json& request, std::string& output) {
    const DimmInfo* dimm = DimmOf(request);
    if (dimm == nullptr) return kFailure;
    output = std::to_string(dimm->capacityGiB);
    return kSuccess;
}

// ---- NVDIMMs and thermal log ----

std::optional<MEMReader::SlotRef> MEMReader::SlotOf(const nlohmann::json& request) {
    // Checks the position level by level, since each range is known only once the level above it
    // has been resolved. The slot count, for instance, is that of the chosen channel. A missing
    // key counts as out of range.
    const auto pkg = readIndex(request, "pkg");
    const auto mc = readIndex(request, "memCtrlr");
    const auto ch = readIndex(request, "memChannel");
    const auto sl = readIndex(request, "memSlot");
    if (!inRange(pkg, static_cast<std::int64_t>(packages_.size()))) return std::nullopt;
    auto& controllers = packages_[static_cast<std::size_t>(*pkg)]->memModel->GetControllers();
    if (!inRange(mc, static_cast<std::int64_t>(controllers.size()))) return std::nullopt;
    auto& channels = controllers[static_cast<std::size_t>(*mc)].channels;
    if (!inRange(ch, static_cast<std::int64_t>(channels.size()))) return std::nullopt;
    auto& channel = channels[static_cast<std::size_t>(*ch)];
    if (!inRange(sl, static_cast<std::int64_t>(channel.slots.size()))) return std::nullopt;
    // Set only once the whole position is valid, so a bad request doesn't change which package's
    // statistics are current.
    currentStats_ = static_cast<std::size_t>(*pkg);
    // The pointers lead into the memory model's own records, so what callers write through them is
    // what later requests read. They don't keep the model alive.
    return SlotRef{static_cast<std::size_t>(*pkg), &channel, &channel.slots[static_cast<std::size_t>(*sl)]};
}

std::int32_t MEMReader::NvdimmTemperature(const nlohmann::json& request, std::string& output,
                                          bool controller) {
    // Asked before the slot is resolved, so that a position without an NVDIMM answers kNotOffered,
    // while a position that doesn't exist falls through to SlotOf and answers kFailure.
    if (LacksNvdimms(request)) return kNotOffered;
    const auto ref = SlotOf(request);
    if (!ref) return kFailure;
    if (!ref->slot->isNvdimm) {
        output.clear();
        return kFailure;
    }
    std::uint8_t* scratch = nullptr;
    std::uint8_t health[32] = {};
    const std::uint8_t status = NV_GetLogPageSmartHealthInfo(scratch, ref->slot->nvdimmHandle, health);
    // Released before the status is tested, so a failed query frees its buffer too. Each call here
    // uses its own buffer, whereas GetMemoryRecord shares one over all its queries.
    FreeFwScratch(scratch);
    if (status != 0) return kFailure;
    // One health answer carries both temperatures: the word at byte 14 is the controller's and the
    // word at byte 12 the media's.
    const double value = DecodeNvdimmTemperature(AnswerWord(health, controller ? 14 : 12));
    ref->channel->nvdimmSeen = true;
    if (controller) {
        ref->slot->nvdimmTemperatureA = value;
        // A single reading can only raise the channel's maximum. If the maximum was 60 and the
        // slot now reads 50, the slot stores 50 and the channel keeps 60 until GetMemoryRecord
        // starts it over.
        ref->channel->maxNvdimmTemperatureA = std::max(ref->channel->maxNvdimmTemperatureA, value);
    } else {
        ref->slot->nvdimmTemperatureB = value;
        ref->channel->maxNvdimmTemperatureB = std::max(ref->channel->maxNvdimmTemperatureB, value);
    }
    output = sixDecimals(value);
    return kSuccess;
}

// The rail must be 0, 1 or 2: it selects both the word in the answer and the slot field that
// stores the result, and that array has three entries. The three public power getters pass exactly
// these values.
std::int32_t MEMReader::NvdimmPower(const nlohmann::json& request, std::string& output, std::size_t rail) {
    if (LacksNvdimms(request)) return kNotOffered;
    const auto ref = SlotOf(request);
    if (!ref) return kFailure;
    if (!ref->slot->isNvdimm) {
        output.clear();
        return kFailure;
    }
    std::uint8_t* scratch = nullptr;
    std::uint8_t power[kFwAnswerBytes] = {};
    const std::uint8_t status = NV_GetPowerData(scratch, ref->slot->nvdimmHandle, power);
    FreeFwScratch(scratch);
    if (status != 0) return kFailure;
    // Words are two bytes wide, so rail 1 reads at offset 2. A word of 12500 there becomes 12.5 W,
    // answered as "12.5" with one decimal and no unit.
    const double watts = AnswerWord(power, 2 * rail) / 1000.0;
    double* fields[] = {&ref->slot->nvdimmPower0, &ref->slot->nvdimmPower1, &ref->slot->nvdimmPower2};
    *fields[rail] = watts;
    output = formatFixed(watts, 1, "");
    return kSuccess;
}

std::int32_t MEMReader::GetNvdimmControllerTemp(const nlohmann::json& request, std::string& output) {
    return NvdimmTemperature(request, output, true);
}
std::int32_t MEMReader::GetNvdimmMediaTemp(const nlohmann::json& request, std::string& output) {
    return NvdimmTemperature(request, output, false);
}
std::int32_t MEMReader::GetNvdimmDcppPower(const nlohmann::json& request, std::string& output) {
    return NvdimmPower(request, output, 0);
}
std::int32_t MEMReader::GetNvdimm12vPower(const nlohmann::json& request, std::string& output) {
    return NvdimmPower(request, output, 1);
}
std::int32_t MEMReader::GetNvdimm1p2vPower(const nlohmann::json& request, std::string& output) {
    return NvdimmPower(request, output, 2);
}

// Tells "has no such value" from "no such position". It answers true only for a place that exists
// and holds no NVDIMM. An unknown package or an index out of range gives false, which leaves the
// caller to report kFailure when it fails to resolve the position.
bool MEMReader::LacksNvdimms(const nlohmann::json& request) {
    Package* p = PackageOf(request);
    if (p == nullptr) return false;
    if (!nvdimmPresent_) return true;
    // A channel without an NVDIMM, and a slot that holds none, have no NVDIMM value.
    const auto mc = readIndex(request, "memCtrlr");
    const auto ch = readIndex(request, "memChannel");
    if (!mc || !ch) return false;
    auto& controllers = p->memModel->GetControllers();
    if (!inRange(mc, static_cast<std::int64_t>(controllers.size()))) return false;
    const auto& channels = controllers[static_cast<std::size_t>(*mc)].channels;
    if (!inRange(ch, static_cast<std::int64_t>(channels.size()))) return false;
    const auto& slots = channels[static_cast<std::size_t>(*ch)].slots;
    const auto sl = readIndex(request, "memSlot");
    // Without a slot the question is about the whole channel, which lacks NVDIMMs when none of its
    // slots holds one. A channel with no slots also counts as lacking.
    if (!sl) return std::none_of(slots.begin(), slots.end(), [](const auto& s) { return s.isNvdimm; });
    return inRange(sl, static_cast<std::int64_t>(slots.size())) &&
           !slots[static_cast<std::size_t>(*sl)].isNvdimm;
}

bool MEMReader::LacksDimmThermalStatus(const nlohmann::json& request) {
    const Package* p = PackageOf(request);
    // An unresolved package answers false here, so GetThermalLog goes on to SlotOf and fails there
    // instead of reporting kNotOffered.
    return p != nullptr && !p->memModel->CanReadDimmTemperatures();
}

std::int32_t MEMReader::GetThermalLog(const nlohmann::json& request, std::string& output) {
    if (LacksDimmThermalStatus(request)) return kNotOffered;
    const auto ref = SlotOf(request);
    if (!ref) return kFailure;
    // The dereferences rely on SlotOf having just accepted these same keys; moved above that
    // check, they would read empty optionals. The statistics need the plain numbers, not the
    // record pointers that SlotOf returns.
    const auto mc = static_cast<std::int32_t>(*readIndex(request, "memCtrlr"));
    const auto ch = static_cast<std::int32_t>(*readIndex(request, "memChannel"));
    const auto sl = static_cast<std::int32_t>(*readIndex(request, "memSlot"));
    const MEMStatistics& stats = *packages_[ref->package]->stats;
    // Same layout as in GetMemoryRecord: the flags for indexes 0, 1 and 2 become bits 0, 1 and 2.
    const std::uint32_t bits = stats.GetDimmStatusBit(0, mc, ch, sl) |
                               stats.GetDimmStatusBit(1, mc, ch, sl) << 1 |
                               stats.GetDimmStatusBit(2, mc, ch, sl) << 2;
    ref->slot->lastTemperature = ref->slot->temperature;
    ref->slot->statusBits |= static_cast<std::int32_t>(bits);  // sticky: a logged event stays
    ref->channel->statusBits |= static_cast<std::int32_t>(bits);
    // Answered in decimal, where the record's log is hex. If a health event had left 8 in the slot
    // and the flags now give 5, the stored value is 13 and the answer is "13".
    output = std::to_string(static_cast<std::uint32_t>(ref->slot->statusBits));
    return kSuccess;
}

std::int32_t MEMReader::GetAlert(const nlohmann::json& request, std::string& output) {
    if (LacksDimmThermalStatus(request)) return kNotOffered;
    output = "!";
    return kSuccess;
}

std::int32_t MEMReader::GetEmptyText(const nlohmann::json&, std::string& output) {
    output.clear();
    return kSuccess;
}

// ---- Common information ----

std::int32_t MEMReader::GetCmnMxbs(const nlohmann::json& request, std::string& output) {
    Package* p = PackageOf(request);
    if (p == nullptr) return kFailure;
    // Reading "pkg" again without a check relies on PackageOf having returned a package for this
    // request, so this line has to stay below the null test. The other common-information getters
    // follow the same order.
    currentStats_ = static_cast<std::size_t>(*readIndex(request, "pkg"));
    if (!p->stats->IsDelletEPPlatform7()) return kNotOffered;
    std::int32_t count = 0;
    // Groups that are not present are skipped, so the answer can be lower than the size of the
    // list, and "0" is a valid answer.
    for (const auto& group : p->memModel->GetThermalGroups()) count += group.present ? 1 : 0;
    output = std::to_string(count);
    return kSuccess;
}

std::int32_t MEMReader::GetCmnDimm(const nlohmann::json& request, std::string& output) {
    Package* p = PackageOf(request);
    if (p == nullptr) return kFailure;
    currentStats_ = static_cast<std::size_t>(*readIndex(request, "pkg"));
    output = std::to_string(p->stats->GetDimmCount());
    return kSuccess;
}

std::int32_t MEMReader::GetCmnActiveChannels(const nlohmann::json& request, std::string& output) {
    Package* p = PackageOf(request);
    if (p == nullptr) return kFailure;
    currentStats_ = static_cast<std::size_t>(*readIndex(request, "pkg"));
    output = std::to_string(p->stats->GetActiveChannelCount());
    return kSuccess;
}

// Reads one bit of configuration register 4. With a register value of 0x40000000, bit 30 answers
// "1" and bit 31 answers "0".
std::int32_t MEMReader::ControllerBit(const nlohmann::json& request, std::string& output, std::uint32_t bit) {
    Package* p = PackageOf(request);
    if (p == nullptr) return kFailure;
    currentStats_ = static_cast<std::size_t>(*readIndex(request, "pkg"));
    // Stays as the answer for model indexes up to 5, where the register isn't read. That case
    // still returns kSuccess, so callers must expect the text "NA" as well as "0" and "1".
    output = "NA";
    if (p->cpu->getModelIndex() > 5)
        output = std::to_string((p->controllerInfo->readConfigRegister(4) >> bit) & 1u);
    return kSuccess;
}

std::int32_t MEMReader::GetCmnPmDisabled(const nlohmann::json& request, std::string& output) {
    return ControllerBit(request, output, 30);
}
std::int32_t MEMReader::GetCmnRaplDisabled(const nlohmann::json& request, std::string& output) {
    return ControllerBit(request, output, 31);
}

std::int32_t MEMReader::GetCmnTdpPower(const nlohmann::json& request, std::string& output) {
    Package* p = PackageOf(request);
    if (p == nullptr) return kFailure;
    const auto pkg = static_cast<std::int32_t>(*readIndex(request, "pkg"));
    // Read on the package's first thread; where the topology cannot name it, on the current CPU.
    const std::int32_t thread = topology_ != nullptr ? topology_->getOsThreadForPhysicalCore(pkg, 0) : -1;
    std::optional<double> power;
    if (thread >= 0) {
        // The affinity has to be saved before pinning, as pinning replaces it, and restored after
        // the read; otherwise the caller's thread would stay bound to this package's CPU.
        auto saved = saveProcessAffinity();
        pinThreadToLogicalProcessor(thread);
        power = p->cpu->getDramSpecPower();
        restoreProcessAffinity(std::move(saved));
    } else {
        power = p->cpu->getDramSpecPower();
    }
    // A power that can't be read shows as "0.0 W" and still counts as success, so the text alone
    // doesn't tell a missing value from a zero.
    output = formatFixed(power.value_or(0.0), 1, " W");
    return kSuccess;
}

std::int32_t MEMReader::GetCmnPowerInfo(const nlohmann::json& request, std::string& output) {
    Package* p = PackageOf(request);
    if (p == nullptr) return kFailure;
    // Each value that is missing falls back to 0 on its own, so one unreadable field doesn't hide
    // the others. Power has one decimal and time two, as in "Min = 0.0 W, Max = 36.0 W, Time =
    // 0.04 sec".
    output = "Min = " + fixedText(p->cpu->getDramMinPower().value_or(0.0), 1) + " W, " +
             "Max = " + fixedText(p->cpu->getDramMaxPower().value_or(0.0), 1) + " W, " +
             "Time = " + fixedText(p->cpu->getDramMaxTimeWindow().value_or(0.0), 2) + " sec";
    return kSuccess;
}

std::int32_t MEMReader::GetCmnDramType(const nlohmann::json& request, std::string& output) {
    const auto pkg = readIndex(request, "pkg");
    if (!inRange(pkg, static_cast<std::int64_t>(dimmInventory_.size()))) return kFailure;
    std::string text;
    // Joins one entry per DIMM into a flat string: "#CHILD" starts an entry with the DIMM's
    // locator and "#VALUE" starts its text. The markers are the only separators between entries. A
    // package with an empty inventory answers an empty text with kSuccess.
    for (const auto& dimm : dimmInventory_[static_cast<std::size_t>(*pkg)].dimms) {
        text += "#CHILD" + dimm.locator + "#VALUESpeed: " + std::to_string(dimm.speed) + " MHz   " +
                "Capacity: " + std::to_string(dimm.capacityGiB) + " GB (" + dimm.manufacturer + " " +
                dimm.partNumber + ")";
    }
    output = std::move(text);
    return kSuccess;
}

std::int32_t MEMReader::GetCmnThermalInfo(const nlohmann::json& request, std::string& output) {
    Package* p = PackageOf(request);
    if (p == nullptr) return kFailure;
    currentStats_ = static_cast<std::size_t>(*readIndex(request, "pkg"));
    const MEMStatistics& stats = *p->stats;
    std::string text;
    for (std::int32_t c = 0; c < stats.GetControllerCount(); ++c) {
        if (!stats.IsControllerPresent(c)) continue;
        for (std::int32_t h = 0; h < stats.GetChannelCount(); ++h) {
            for (std::int32_t s = 0; s < stats.GetSlotsPerChannel(); ++s) {
                if (!stats.IsSlotPopulated(c, h, s)) continue;
                // The label counts channels over all controllers while the threshold calls take
                // the channel within its controller. With 2 channels each, channel 1 of controller
                // 1 is labelled "Chnl 3" but read as (1, 1). The label equals the index
                // GetMemoryRecord uses for its channel records.
                text += "#CHILDMC " + std::to_string(c) + "   Chnl " +
                        std::to_string(c * stats.GetChannelCount() + h) + "   Slot " + std::to_string(s) +
                        ":#VALUEtempLo: " + std::to_string(p->memModel->ReadDimmThreshold(0, c, h, s)) +
                        " C   tempMid: " + std::to_string(p->memModel->ReadDimmThreshold(1, c, h, s)) +
                        " C   tempHi: " + std::to_string(p->memModel->ReadDimmThreshold(2, c, h, s)) + " C";
            }
        }
    }
    output = std::move(text);
    return kSuccess;
}

// ---- Memory workload ----

std::int32_t MEMReader::GetWorkloadDelay(const nlohmann::json& request, std::string& output) {
    // Set first so that the failure returns and the case of a feature that doesn't match the
    // running test both leave "0" in output.
    output = "0";
    // The status source is optional. Without one the status is a JSON null, which fails the object
    // test just below.
    const nlohmann::json status = sources_.workloadStatus ? sources_.workloadStatus() : nlohmann::json();
    if (!status.is_object()) return kFailure;
    const auto test = status.find("core-test");
    const auto level = status.find("pwr-level");
    if (test == status.end() || !test->is_string() || level == status.end() || !level->is_number_integer())
        return kFailure;
    // Needs "feature" to be present and a string; both at and get_ref throw otherwise.
    const std::string& feature = request.at("feature").get_ref<const std::string&>();
    const std::string& kind = test->get_ref<const std::string&>();
    // The level belongs only to the setting that the running test uses. During "Memory Read" at
    // level 3, RD_DELAY answers "3" while WR_DELAY and WR_RD_RATIO keep "0", all with kSuccess.
    if ((kind == "Memory Read" && feature == "RD_DELAY") ||
        (kind == "Memory Write" && feature == "WR_DELAY") ||
        (kind == "Memory Rd/Wr" && feature == "WR_RD_RATIO"))
        output = std::to_string(level->get<std::int64_t>());
    return kSuccess;
}

// ---- DDR thermal registers ----

std::int32_t MEMReader::DdrId(const nlohmann::json& request) const {
    // Maps the feature name to its number, or -1 for an unknown name. The getters below subtract
    // the first id of their group from it, so each must be called only for features of its own
    // group. A request without "feature" throws.
    const auto found = featureIds_.find(request.at("feature").get<std::string>());
    return found != featureIds_.end() ? found->second : -1;
}

std::int32_t MEMReader::GetMemFrequency(const nlohmann::json&, std::string& output) {
    if (settings_.platformVariant == 5) {  // the Orvane PS variant has no readable frequency
        output = "0";
        return kSuccess;
    }
    std::uint32_t frequency = 0;
    // The lambda captures frequency by reference because the call beside it fills the variable; a
    // copy could be taken while it is still 0.
    return ddrAnswer(GetMemoryFrequency(2, 0, &frequency), output, [&] { return std::to_string(frequency); });
}

std::int32_t MEMReader::GetPtmControl(const nlohmann::json& request, std::string& output) {
    const std::int32_t id = DdrId(request);
    std::uint32_t word = 0;
    return ddrAnswer(GetDdrPtmCtlStatus(0, &word), output, [&] {
        // Picks a field of one control word by feature id. For a word of 0x1A (binary 11010), id 3
        // reads bit 0 and gives "0", id 4 reads bit 1 and gives "1", id 5 reads bits 2 and 3 and
        // gives "2", and any other id reads bit 4 and gives "1".
        switch (id) {
            case 3:
                return std::to_string(word & 1u);
            case 4:
                return std::to_string((word >> 1) & 1u);
            case 5:
                return std::to_string((word >> 2) & 3u);
            default:
                return std::to_string((word >> 4) & 1u);
        }
    });
}

std::int32_t MEMReader::GetPowerDownMode(const nlohmann::json&, std::string& output) {
    std::uint32_t word = 0;
    return ddrAnswer(GetPmPdwnConfig(0, &word), output, [&]() -> std::string {
        // The mode is the four-bit field at bits 12 to 15, so a word of 0x6000 gives 6 and
        // "PPD-DLLoff". Values without a case of their own, 0 among them, read as no power down.
        switch ((word >> 12) & 0xFu) {
            case 1:
                return "APD";
            case 6:
                return "PPD-DLLoff";
            case 7:
                return "APD-PPD-DLLoff";
            default:
                return "No Power Down";
        }
    });
}

std::int32_t MEMReader::GetDimmThermalStatus(const nlohmann::json& request, std::string& output) {
    // Ids 7 to 10 name the four channel and DIMM pairs; id 8 is channel 0, DIMM 1.
    const auto [channel, dimm] = channelDimm(DdrId(request), 7);
    std::uint32_t state = 0;
    return ddrAnswer(GetDDRdimmStatusMmio(0, channel, dimm, &state), output, [&]() -> std::string {
        // The states skip a number: 3 is hot, while 2 has no meaning here and lands in the default
        // with everything above 3.
        switch (state) {
            case 0:
                return "COLD";
            case 1:
                return "WARM";
            case 3:
                return "HOT";
            default:
                return "ILLEGAL";
        }
    });
}

std::int32_t MEMReader::GetThermalStatusBits(const nlohmann::json& request, std::string& output) {
    // The features read every second bit of the status word: id 11 reads bit 0, id 12 bit 2 and id
    // 13 bit 4. An id below 11 would give a huge shift after the cast to unsigned, so the group's
    // first id must stay 11.
    const std::uint32_t bit = static_cast<std::uint32_t>(2 * (DdrId(request) - 11));
    std::uint32_t word = 0;
    return ddrAnswer(GetDDRHaverineStatusMmmio(0, &word), output,
                     [&] { return std::to_string((word >> bit) & 1u); });
}

std::int32_t MEMReader::GetThrottleDuration(const nlohmann::json& request, std::string& output) {
    // The group starts at 14, so id 17 has offset 3 and asks for channel 1, DIMM 1.
    const auto [channel, dimm] = channelDimm(DdrId(request), 14);
    double duration = 0;
    return ddrAnswer(GetDDRThrottleDurationMmmio(0, channel, dimm, &duration), output,
                     [&] { return sixDecimals(duration); });
}

std::int32_t MEMReader::GetDdrEnergyValues(const nlohmann::json& request, std::string& output) {
    const bool average = DdrId(request) == 50;
    // Power and average are separate features of one reading. The first to ask in a poll takes the
    // reading and the other reuses it, so both come from the same interval and the second doesn't
    // cut that interval short. A poll number of 0 turns the reuse off and each request reads anew.
    // A failed reading is kept too, so it isn't retried within the same poll.
    if (!ddrEnergy_ || currentPoll_ == 0 || ddrEnergy_->poll != currentPoll_) {
        DdrEnergyReading reading{};
        DdrEnergySample sample;
        sample.poll = currentPoll_;
        sample.status = GetDdrEnergyStatus(0, &reading);
        sample.power = reading.power;
        sample.average = reading.ewma;
        // Counts successful readings only, because a failed one supplies no baseline to measure
        // from. Both features answer "-" until the count reaches 2.
        if (sample.status == 1) ++ddrEnergyReadings_;
        ddrEnergy_ = sample;
    }
    const DdrEnergySample& sample = *ddrEnergy_;
    return ddrAnswer(sample.status, output, [&] {
        // The first reading only takes the counter's baseline: neither value has an interval yet.
        if (ddrEnergyReadings_ < 2) return std::string("-");
        // Drawing memory never averages 0: 0 is no average taken yet (none over a window too short).
        if (average && !(sample.average > 0.0)) return std::string("-");
        return sixDecimals(average ? sample.average : sample.power);
    });
}

std::int32_t MEMReader::GetPowerBudget(const nlohmann::json& request, std::string& output) {
    // Ids come in two runs of four: the remainder picks the channel and DIMM, the quotient which
    // of the two budgets to read. Id 23 gives n = 5, so remainder 1 means channel 0, DIMM 1, and
    // quotient 1 selects the second budget.
    const std::int32_t n = DdrId(request) - 18;
    const auto [channel, dimm] = channelDimm(n % 4, 0);
    double budget = 0;
    return ddrAnswer(GetDDRPowerBudgetMmio(0, channel, dimm, static_cast<std::uint8_t>(n / 4), &budget),
                     output, [&] { return sixDecimals(budget); });
}

std::int32_t MEMReader::GetPowerThreshold(const nlohmann::json& request, std::string& output) {
    // Same split as in GetPowerBudget, starting at 26: id 32 gives n = 6, hence channel 1, DIMM 0
    // and the second threshold.
    const std::int32_t n = DdrId(request) - 26;
    const auto [channel, dimm] = channelDimm(n % 4, 0);
    double threshold = 0;
    return ddrAnswer(GetDdrPowerThreshold(0, channel, dimm, static_cast<std::uint8_t>(n / 4), &threshold),
                     output, [&] { return sixDecimals(threshold); });
}

std::int32_t MEMReader::GetDdrDimmTemperature(const nlohmann::json& request, std::string& output) {
    // Ids from 34 on, one per channel and DIMM pair, so id 36 is channel 1, DIMM 0.
    const auto [channel, dimm] = channelDimm(DdrId(request), 34);
    double temperature = 0;
    return ddrAnswer(GetDDRdimmTemperartureMmio(0, channel, dimm, &temperature), output,
                     [&] { return sixDecimals(temperature); });
}

std::int32_t MEMReader::GetHottestDimmTemp(const nlohmann::json&, std::string& output) {
    double temperature = 0;
    return ddrAnswer(GetDDRdimmHotestAbsoluteMmio(0, &temperature), output,
                     [&] { return sixDecimals(temperature); });
}

namespace {

// The field numbers follow the order of the feature ids, window before power and first limit
// before second. Both RAPL getters depend on it, so reordering the cases would swap values in
// each. Anything other than 0, 1 or 2 gives power2.
double limitField(const DDRRAPLLimits& limits, std::int32_t field) {
    switch (field) {
        case 0:
            return limits.window1;
        case 1:
            return limits.power1;
        case 2:
            return limits.window2;
        default:
            return limits.power2;
    }
}

}  // namespace

std::int32_t MEMReader::GetRaplLimitsMmio(const nlohmann::json& request, std::string& output) {
    // Ids 38 to 41 become fields 0 to 3, so id 39 answers power1. The whole set of limits is read
    // even though one field is returned.
    const std::int32_t field = DdrId(request) - 38;
    DDRRAPLLimits limits{};
    return ddrAnswer(GetDDRRaplLimitsMmio(0, &limits), output,
                     [&] { return sixDecimals(limitField(limits, field)); });
}

std::int32_t MEMReader::GetRaplLimitsMsr(const nlohmann::json& request, std::string& output) {
    // The same four fields, read through the MSR call and numbered from 42: id 44 is field 2,
    // window2.
    const std::int32_t field = DdrId(request) - 42;
    DDRRAPLLimits limits{};
    return ddrAnswer(GetDDRRaplLimitsMsr(0, &limits), output,
                     [&] { return sixDecimals(limitField(limits, field)); });
}

std::int32_t MEMReader::GetRaplThrottleDuration(const nlohmann::json&, std::string& output) {
    double duration = 0;
    return ddrAnswer(GetRaplPerfStatus(0, &duration), output, [&] { return sixDecimals(duration); });
}

std::int32_t MEMReader::GetThrottleCounter(const nlohmann::json&, std::string& output) {
    std::uint32_t count = 0;
    return ddrAnswer(GetDDRThrottleCounterMsr(0, &count), output,
                     [&] { return std::to_string(static_cast<std::int32_t>(count)); });
}

std::int32_t MEMReader::GetMinPowerBudget(const nlohmann::json& request, std::string& output) {
    // The id itself carries the channel: 48 is channel 0 and 49 is channel 1. Id 50 already
    // belongs to the energy average, so this group has no room for a third channel.
    const auto channel = static_cast<std::uint8_t>(DdrId(request) - 48);
    double budget = 0;
    return ddrAnswer(GetDDRminPowerBudgetMmmio(0, channel, &budget), output,
                     [&] { return sixDecimals(budget); });
}

}  // namespace vorn::api
