// The whole server memory record: one pass over every package refreshes its samples, queries the
// NVDIMMs and answers a row per package, channel and slot cell whose uid the tree's map holds.
#include <cstdio>
#include <initializer_list>
#include <sstream>
#include <string_view>

#include "readers/memory/MEMReaderInternal.h"
#include "readers/memory/NvdimmPassThrough.h"

namespace vorn::api {
namespace {

using nlohmann::json;

// Fixed notation keeps the decimals constant, so 12.34 with one decimal and " W" gives "12.3 W",
// and a zero reading still prints as "0.0 W". The unit carries its own leading space.
std::string fixedUnit(double value, int decimals, const char* unit) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(decimals);
    out << value << unit;
    return out.str();
}

// Prints upper-case hex without padding: 24 becomes "0x18" and no bits become "0x0". The longest
// result, "0x" plus eight digits and the terminator, takes 11 of the 16 bytes.
std::string hexBits(std::uint32_t bits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", bits);
    return text;
}

// The rows of one record, each keyed by the uid the map names for its path; a path the map lacks
// gives no row, and the map is never changed.
class Rows {
  public:
    // Keeps a reference to the map, not a copy, so the map must outlive this object.
    // GetMemoryRecord declares its map before its rows for that reason.
    explicit Rows(const json& map) : map_(map) {}

    // Walks the map one step at a time, then through the feature name to its "key" entry. Path
    // {"0", "1"} with feature "READ" looks up map["0"]["1"]["READ"]["key"], and an integer 42
    // there yields a row with Key 42. A missing step or a key that isn't an integer drops the row
    // silently, so callers can offer values without first checking the tree. Color is written only
    // when one is given.
    void add(std::initializer_list<std::string> path, const char* feature, std::string value,
             const char* color = nullptr) {
        const json* node = &map_;
        for (const auto& step : path) node = child(*node, step);
        node = child(*node, feature);
        node = child(*node, "key");
        if (node == nullptr || !node->is_number_integer()) return;
        json row = {{"Key", node->get<std::int64_t>()}, {"Value", std::move(value)}};
        if (color != nullptr) row["Color"] = color;
        rows_.push_back(std::move(row));
    }
    std::string text() const { return rows_.dump(); }

  private:
    // Answers the shared null value instead of a null pointer when the key is missing or the node
    // is no object. The next lookup then finds a non-object and answers null again, so add can
    // chain its steps and test once at the end.
    static const json* child(const json& node, std::string_view key) {
        if (!node.is_object()) return &null_;
        const auto found = node.find(key);
        return found != node.end() ? &*found : &null_;
    }

    static inline const json null_ = nullptr;
    const json& map_;
    json rows_ = json::array();
};

// Folded afresh for each package. Maxima and sums start from 0, so a package whose readings are
// all below 0 reports 0 as its hottest. The rails entries follow the order of nvdimmPower0,
// nvdimmPower1 and nvdimmPower2.
struct PackageTotals {
    std::int32_t hottest = 0;
    std::uint32_t bits = 0;
    double controllerC = 0;
    double mediaC = 0;
    double rails[3] = {0, 0, 0};
};

// Frees the record's shared firmware scratch buffer after its last query.
struct ScratchGuard {
    std::uint8_t* buffer = nullptr;
    ~ScratchGuard() { FreeFwScratch(buffer); }
};

}  // namespace

// Makes two walks over each package. The first refreshes the slot records and folds them into
// channel and package values; the second writes the channel and slot rows. They can't be merged as
// they stand, because a channel's rows need the maxima and sums of its finished slots. Hardware is
// queried even for paths that the map then turns out not to name.
std::int32_t MEMReader::GetMemoryRecord(std::string& output) {
    // The server tree's nested uid map (package, controller, channel, slot, feature, "key").
    const json map = keyTable();
    // Without a usable map no row could get a key, so this fails before any hardware is touched
    // and leaves output as it was.
    if (!map.is_object() || map.empty()) return kFailure;

    Rows rows(map);
    // Declared outside the loop so that the health and power queries of every package share one
    // buffer pointer. The destructor releases it on whatever path leaves the method.
    ScratchGuard scratch;
    for (std::size_t p = 0; p < packages_.size(); ++p) {
        Package& package = *packages_[p];
        MEMStatistics& stats = *package.stats;
        MEMExtSamples& samples = package.samples;
        currentStats_ = p;
        // The refreshes come before anything is read: the power row, the package totals and the
        // per-channel rates further down are taken straight from samples.
        stats.UpdateDramPower(samples);
        stats.UpdateDimmTemperatures(samples);
        stats.UpdateBandwidth(samples);

        const std::int32_t controllers = stats.GetControllerCount();
        const std::int32_t channels = stats.GetChannelCount();
        auto& records = package.memModel->GetControllers();
        PackageTotals totals;
        for (std::int32_t c = 0; c < controllers; ++c) {
            if (!stats.IsControllerPresent(c)) continue;
            for (std::int32_t h = 0; h < channels; ++h) {
                if (!stats.IsChannelPresent(c, h)) continue;
                MemoryChannelRecord& channel = records[c].channels[h];
                // Maxima and sums start over on each call, so a DIMM that has cooled lowers its
                // channel's value and power isn't added twice. The channel's statusBits are not
                // cleared here, so bits from earlier calls stay set.
                channel.maxTemperature = 0;
                channel.maxNvdimmTemperatureA = channel.maxNvdimmTemperatureB = 0;
                channel.nvdimmPowerSum0 = channel.nvdimmPowerSum1 = channel.nvdimmPowerSum2 = 0;
                for (std::int32_t s = 0; s < stats.GetSlotsPerChannel(); ++s) {
                    if (!stats.IsSlotPopulated(c, h, s)) continue;
                    DimmSlotRecord& slot = channel.slots[s];
                    // Packs three status flags into bits 0 to 2. Flags 1, 0 and 1 for indexes 0, 1
                    // and 2 give 1 | 0 | 4 = 5, shown as "0x5". The shift binds tighter than the
                    // OR, so each flag moves to its place before they are joined.
                    const std::uint32_t bits = stats.GetDimmStatusBit(0, c, h, s) |
                                               stats.GetDimmStatusBit(1, c, h, s) << 1 |
                                               stats.GetDimmStatusBit(2, c, h, s) << 2;
                    slot.lastTemperature = slot.temperature;
                    slot.statusBits = static_cast<std::int32_t>(bits);
                    channel.statusBits |= static_cast<std::int32_t>(bits);
                    totals.bits |= bits;
                    channel.maxTemperature = std::max(channel.maxTemperature, slot.temperature);
                    totals.hottest = std::max(totals.hottest, slot.temperature);
                    if (!slot.isNvdimm) continue;
                    std::uint8_t health[32] = {};
                    // Status 0 means the answer is valid. On any other status the slot keeps its
                    // previous NVDIMM temperatures, which its rows then show, while the channel
                    // maxima get nothing from this slot.
                    if (NV_GetLogPageSmartHealthInfo(scratch.buffer, slot.nvdimmHandle, health) == 0) {
                        slot.nvdimmTemperatureA = DecodeNvdimmTemperature(AnswerWord(health, 14));
                        slot.nvdimmTemperatureB = DecodeNvdimmTemperature(AnswerWord(health, 12));
                        channel.nvdimmSeen = true;
                        channel.maxNvdimmTemperatureA =
                            std::max(channel.maxNvdimmTemperatureA, slot.nvdimmTemperatureA);
                        channel.maxNvdimmTemperatureB =
                            std::max(channel.maxNvdimmTemperatureB, slot.nvdimmTemperatureB);
                        // Health events show in the slot and channel logs, not the package's.
                        const std::int32_t events =
                            ((health[11] & 2) != 0 ? 8 : 0) | ((health[11] & 4) != 0 ? 16 : 0);
                        // The two event flags take 8 and 16, above the three thermal bits, so the
                        // sources can't collide. If both are set and the thermal bits are 0, the
                        // slot holds 24 and its log reads "0x18".
                        slot.statusBits |= events;
                        channel.statusBits |= events;
                    }
                    std::uint8_t power[kFwAnswerBytes] = {};
                    if (NV_GetPowerData(scratch.buffer, slot.nvdimmHandle, power) == 0) {
                        // The answer's words are thousandths of a watt: a word of 3250 becomes
                        // 3.25 and prints as "3.25 W". The three values sit in consecutive
                        // two-byte words, at offsets 0, 2 and 4.
                        slot.nvdimmPower0 = AnswerWord(power, 0) / 1000.0;
                        slot.nvdimmPower1 = AnswerWord(power, 2) / 1000.0;
                        slot.nvdimmPower2 = AnswerWord(power, 4) / 1000.0;
                        channel.nvdimmPowerSum0 += slot.nvdimmPower0;
                        channel.nvdimmPowerSum1 += slot.nvdimmPower1;
                        channel.nvdimmPowerSum2 += slot.nvdimmPower2;
                        totals.rails[0] += slot.nvdimmPower0;
                        totals.rails[1] += slot.nvdimmPower1;
                        totals.rails[2] += slot.nvdimmPower2;
                    }
                }
                totals.controllerC = std::max(totals.controllerC, channel.maxNvdimmTemperatureA);
                totals.mediaC = std::max(totals.mediaC, channel.maxNvdimmTemperatureB);
            }
        }

        const std::string pk = std::to_string(p);
        // A value the model cannot measure gets no row, not a reading of 0.
        const bool dimms = package.memModel->CanReadDimmTemperatures();
        const bool counters = package.memModel->HasChannelCounters();
        // The power row is given in either case: while no rate has been measured it shows "-",
        // which keeps it apart from a true 0.0 W.
        rows.add({pk}, "POWER",
                 samples.energyTrack.measured ? fixedUnit(samples.energyTrack.rate, 1, " W") : "-");
        if (dimms) rows.add({pk}, "TEMPERATURE", std::to_string(totals.hottest) + " C", "black");
        if (counters) {
            rows.add({pk}, "READ", fixedUnit(samples.readTotal, 1, " MB/s"));
            rows.add({pk}, "WRITE", fixedUnit(samples.writeTotal, 1, " MB/s"));
            rows.add({pk}, "DDR-T_READ", fixedUnit(samples.ddrtReadTotal, 1, " MB/s"));
            rows.add({pk}, "DDR-T_WRITE", fixedUnit(samples.ddrtWriteTotal, 1, " MB/s"));
        }
        // Package rows depend on an NVDIMM being present at all, whereas the channel rows below
        // also wait until a health query has succeeded on that channel.
        if (nvdimmPresent_) {
            rows.add({pk}, "N-CNTLR_TEMP", fixedUnit(totals.controllerC, 1, " C"));
            rows.add({pk}, "N-MEDIA_TEMP", fixedUnit(totals.mediaC, 1, " C"));
            rows.add({pk}, "N-DCPP_POWER", fixedUnit(totals.rails[0], 2, " W"));
            rows.add({pk}, "N-12V_POWER", fixedUnit(totals.rails[1], 2, " W"));
            rows.add({pk}, "N-1P2V_POWER", fixedUnit(totals.rails[2], 2, " W"));
        }
        if (dimms) {
            rows.add({pk}, "T_LOG", hexBits(totals.bits), totals.bits != 0 ? "red" : "black");
            rows.add({pk}, "ALERT", totals.bits != 0 ? "!" : "");
        }

        // The conditional yields a value, so this reference holds a copy of the list for the rest
        // of the loop body. A package without an inventory entry gets an empty list and therefore
        // no speed or size rows.
        const auto& inventory = p < dimmInventory_.size() ? dimmInventory_[p].dimms : std::vector<DimmInfo>{};
        // Position in the inventory, advanced once per populated slot across all channels of the
        // package. The third populated slot met in controller, channel, slot order takes the third
        // inventory entry, so the inventory has to be in that same order. Skipping or reordering
        // slots in this walk would pair sizes and speeds with the wrong DIMMs.
        std::size_t m = 0;
        for (std::int32_t c = 0; c < controllers; ++c) {
            if (!stats.IsControllerPresent(c)) continue;
            for (std::int32_t h = 0; h < channels; ++h) {
                if (!stats.IsChannelPresent(c, h)) continue;
                const MemoryChannelRecord& channel = records[c].channels[h];
                const std::string mc = std::to_string(c);
                const std::string ch = std::to_string(h);
                // Each channel has its own record, counted over every controller, present or not.
                const auto g = static_cast<std::size_t>(c * channels + h);
                // With 4 channels per controller, channel 2 of controller 1 reads record 1 * 4 + 2
                // = 6. If the samples hold fewer records, the channel's bandwidth rows are left
                // out.
                if (g < samples.channelRecords.size()) {
                    const ChannelBandwidthSample& bw = samples.channelRecords[g];
                    rows.add({pk, mc, ch}, "READ", fixedUnit(bw.readRate, 1, " MB/s"));
                    rows.add({pk, mc, ch}, "WRITE", fixedUnit(bw.writeRate, 1, " MB/s"));
                    rows.add({pk, mc, ch}, "DDR-T_READ", fixedUnit(bw.ddrtReadRate, 1, " MB/s"));
                    rows.add({pk, mc, ch}, "DDR-T_WRITE", fixedUnit(bw.ddrtWriteRate, 1, " MB/s"));
                }
                rows.add({pk, mc, ch}, "TEMPERATURE", std::to_string(channel.maxTemperature) + " C");
                const auto channelBits = static_cast<std::uint32_t>(channel.statusBits);
                rows.add({pk, mc, ch}, "T_LOG", hexBits(channelBits), channelBits != 0 ? "red" : "black");
                if (channel.nvdimmSeen) {
                    rows.add({pk, mc, ch}, "N-CNTLR_TEMP", fixedUnit(channel.maxNvdimmTemperatureA, 1, " C"));
                    rows.add({pk, mc, ch}, "N-MEDIA_TEMP", fixedUnit(channel.maxNvdimmTemperatureB, 1, " C"));
                    rows.add({pk, mc, ch}, "N-DCPP_POWER", fixedUnit(channel.nvdimmPowerSum0, 2, " W"));
                    rows.add({pk, mc, ch}, "N-12V_POWER", fixedUnit(channel.nvdimmPowerSum1, 2, " W"));
                    rows.add({pk, mc, ch}, "N-1P2V_POWER", fixedUnit(channel.nvdimmPowerSum2, 2, " W"));
                }
                for (std::int32_t s = 0; s < stats.GetSlotsPerChannel(); ++s) {
                    if (!stats.IsSlotPopulated(c, h, s)) continue;
                    const DimmSlotRecord& slot = channel.slots[s];
                    const std::string sl = std::to_string(s);
                    if (m < inventory.size()) {
                        rows.add({pk, mc, ch, sl}, "DIMM_SPEED", std::to_string(inventory[m].speed) + " MHz");
                        rows.add({pk, mc, ch, sl}, "DIMM_SIZE",
                                 std::to_string(inventory[m].capacityGiB) + " GB");
                        ++m;
                    }
                    // Threshold 1 is the middle one, and reaching it already counts as hot: with a
                    // middle of 85, a slot at 84 is black and one at 85 is red.
                    const auto middle =
                        static_cast<std::int32_t>(package.memModel->ReadDimmThreshold(1, c, h, s));
                    rows.add({pk, mc, ch, sl}, "TEMPERATURE", std::to_string(slot.lastTemperature) + " C",
                             slot.lastTemperature < middle ? "black" : "red");
                    if (slot.isNvdimm) {
                        rows.add({pk, mc, ch, sl}, "N-CNTLR_TEMP",
                                 fixedUnit(slot.nvdimmTemperatureA, 1, " C"));
                        rows.add({pk, mc, ch, sl}, "N-MEDIA_TEMP",
                                 fixedUnit(slot.nvdimmTemperatureB, 1, " C"));
                        rows.add({pk, mc, ch, sl}, "N-DCPP_POWER", fixedUnit(slot.nvdimmPower0, 2, " W"));
                        rows.add({pk, mc, ch, sl}, "N-12V_POWER", fixedUnit(slot.nvdimmPower1, 2, " W"));
                        rows.add({pk, mc, ch, sl}, "N-1P2V_POWER", fixedUnit(slot.nvdimmPower2, 2, " W"));
                    }
                    const auto slotBits = static_cast<std::uint32_t>(slot.statusBits);
                    rows.add({pk, mc, ch, sl}, "T_LOG", hexBits(slotBits), slotBits != 0 ? "red" : "black");
                    rows.add({pk, mc, ch, sl}, "ALERT", slotBits != 0 ? "!" : "");
                }
            }
        }
    }
    // Assigned only after the last package, so a caller never sees a partly built record.
    output = rows.text();
    return kSuccess;
}

}  // namespace vorn::api
