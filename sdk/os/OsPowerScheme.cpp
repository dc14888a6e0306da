// Power-scheme P-state helpers over the platform's power schemes and performance-state report.

#include "sdk/os/OsPowerScheme.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win/Win.h"
#include "sdk/os/OsLayer.h"

namespace win = vorn::win;

namespace {

// What osInitializePowerScheme saved for osRestorePowerScheme.
struct SavedScheme {
    // Set only once all values below have been read; osRestorePowerScheme refuses to write while
    // it is false.
    bool saved = false;
    win::GUID active{};
    win::DWORD acMin = 0, acMax = 0, dcMin = 0, dcMax = 0;
};
// Holds one save at a time. A new initialise replaces it, so each initialise needs its restore
// before the next one.
SavedScheme savedScheme;

// The identifiers as the platform takes them, parsed once from their published texts.
struct PowerIds {
    win::GUID highPerformance{}, subgroup{}, minState{}, maxState{};
    PowerIds() {
        win::guidFromText(OS_POWER_SCHEME_HIGH_PERFORMANCE, highPerformance);
        win::guidFromText(OS_POWER_SUBGROUP_PROCESSOR, subgroup);
        win::guidFromText(OS_POWER_SETTING_MIN_PROCESSOR_STATE, minState);
        win::guidFromText(OS_POWER_SETTING_MAX_PROCESSOR_STATE, maxState);
    }
};
// The identifiers are parsed on the first call and the same object is handed out afterwards, so
// pointers into it stay valid.
const PowerIds& ids() {
    static const PowerIds parsed;
    return parsed;
}

const win::GUID* highPerformance() {
    return &ids().highPerformance;
}

// Line status of the power source.
constexpr win::BYTE kOnBattery = 0;
constexpr win::BYTE kOnMains = 1;
constexpr win::BYTE kSourceUnknown = 255;

// Reads the decimal number after `key` up to the next ';' from `at`; npos when absent.
std::size_t readNumber(const std::string& text, std::size_t at, const char* key, std::uint32_t* value) {
    // With "Frequency = 2400;" at position 0, the digits start at 12 and the ';' is at 16: the
    // value is 2400 and the answer 16. Returning the end position lets the caller continue from
    // there, which keeps the fields in order. The value is left unchanged when the key or the ';'
    // is absent.
    const std::size_t found = text.find(key, at);
    if (found == std::string::npos) {
        return std::string::npos;
    }
    const std::size_t start = found + std::strlen(key);
    const std::size_t end = text.find(';', start);
    if (end == std::string::npos) {
        return std::string::npos;
    }
    *value = static_cast<std::uint32_t>(std::strtoul(text.substr(start, end - start).c_str(), nullptr, 10));
    return end;
}

}  // namespace

HaldenStatus osInitializePowerScheme() {
    win::GUID* active = nullptr;
    if (win::PowerGetActiveScheme(nullptr, &active) != win::ERROR_SUCCESS || active == nullptr) {
        return HALDEN_FAILURE;
    }
    // Filled locally and copied to savedScheme only after all reads succeed, so a failure leaves
    // an earlier save intact.
    SavedScheme candidate;
    candidate.active = *active;
    // The platform allocates the identifier and the caller has to release it, hence the copy just
    // before.
    win::LocalFree(active);
    const win::GUID* sub = &ids().subgroup;
    const win::GUID* min = &ids().minState;
    const win::GUID* max = &ids().maxState;
    // Values that cannot be read are not saved: restoring them would write what was never there.
    if (win::PowerReadACValueIndex(nullptr, highPerformance(), sub, min, &candidate.acMin) !=
            win::ERROR_SUCCESS ||
        win::PowerReadACValueIndex(nullptr, highPerformance(), sub, max, &candidate.acMax) !=
            win::ERROR_SUCCESS ||
        win::PowerReadDCValueIndex(nullptr, highPerformance(), sub, min, &candidate.dcMin) !=
            win::ERROR_SUCCESS ||
        win::PowerReadDCValueIndex(nullptr, highPerformance(), sub, max, &candidate.dcMax) !=
            win::ERROR_SUCCESS) {
        return HALDEN_FAILURE;
    }
    candidate.saved = true;
    savedScheme = candidate;
    if (!(candidate.active == *highPerformance())) {
        win::PowerSetActiveScheme(nullptr, highPerformance());
    }
    return HALDEN_SUCCESS;
}

HaldenStatus osRestorePowerScheme() {
    // Nothing saved: nothing to put back (writing zeros would pin the processor to its lowest state).
    if (!savedScheme.saved) {
        return HALDEN_INVALID_ARGUMENT;
    }
    const win::GUID* sub = &ids().subgroup;
    const win::GUID* min = &ids().minState;
    const win::GUID* max = &ids().maxState;
    // The four values go back into the High performance scheme, the one osSetPState changes,
    // whichever scheme was active before.
    win::PowerWriteDCValueIndex(nullptr, highPerformance(), sub, min, savedScheme.dcMin);
    win::PowerWriteDCValueIndex(nullptr, highPerformance(), sub, max, savedScheme.dcMax);
    win::PowerWriteACValueIndex(nullptr, highPerformance(), sub, min, savedScheme.acMin);
    win::PowerWriteACValueIndex(nullptr, highPerformance(), sub, max, savedScheme.acMax);
    // Activation comes last because written values take effect when a scheme is made active. This
    // matters when the saved scheme is High performance itself.
    win::PowerSetActiveScheme(nullptr, &savedScheme.active);
    // A second restore without a new initialise then answers HALDEN_INVALID_ARGUMENT.
    savedScheme.saved = false;
    return HALDEN_SUCCESS;
}

// The percentages written here stay in the scheme until osRestorePowerScheme puts the saved ones
// back, so osInitializePowerScheme has to run first.
HaldenStatus osSetPState(const PStateEntry* entry) {
    if (entry == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    const win::DWORD percent = entry->percentage;
    win::SYSTEM_POWER_STATUS power{};
    win::GetSystemPowerStatus(&power);
    const win::GUID* sub = &ids().subgroup;
    const win::GUID* min = &ids().minState;
    const win::GUID* max = &ids().maxState;
    // Only the values of the power source in use are written. Minimum and maximum get the same
    // number, for example 60 and 60, which leaves the processor no range to move in.
    if (power.ACLineStatus == kOnBattery) {
        win::PowerWriteDCValueIndex(nullptr, highPerformance(), sub, min, percent);
        win::PowerWriteDCValueIndex(nullptr, highPerformance(), sub, max, percent);
    } else if (power.ACLineStatus == kOnMains) {
        win::PowerWriteACValueIndex(nullptr, highPerformance(), sub, min, percent);
        win::PowerWriteACValueIndex(nullptr, highPerformance(), sub, max, percent);
    } else if (power.ACLineStatus == kSourceUnknown) {
        return HALDEN_FAILURE;
    }
    // Needed even when the scheme is already active, since the new values are applied by
    // activating it.
    win::PowerSetActiveScheme(nullptr, highPerformance());
    return HALDEN_SUCCESS;
}

HaldenStatus osParsePerfStates(const char* text, PStateEntry* table, std::uint32_t* count) {
    if (text == nullptr || table == nullptr || count == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    const std::string report(text);
    std::uint32_t filled = 0;
    std::size_t at = 0;
    // The caller's table has room for OS_PSTATE_TABLE_SIZE entries; a longer report is cut.
    while (filled < OS_PSTATE_TABLE_SIZE) {
        // "Flags = 1; Frequency = 2400; PercentFrequency = 80;" becomes the entry {2400, 1, 80}.
        // States with other flags are passed over by this search.
        const std::size_t flags = report.find("Flags = 1;", at);
        if (flags == std::string::npos) {
            break;
        }
        std::uint32_t frequency = 0, percentage = 0;
        // "PercentFrequency = " ends with this same key, so the plain frequency has to come first
        // in the report for the right number to be found.
        const std::size_t afterFrequency = readNumber(report, flags, "Frequency = ", &frequency);
        if (afterFrequency == std::string::npos) {
            break;
        }
        const std::size_t afterPercent =
            readNumber(report, afterFrequency, "PercentFrequency = ", &percentage);
        // A state cut off in the middle ends the reading; the complete entries before it are kept
        // and counted.
        if (afterPercent == std::string::npos) {
            break;
        }
        table[filled] = PStateEntry{frequency, 1, percentage};
        ++filled;
        // Continuing behind the percentage keeps the next search from finding the same state
        // again.
        at = afterPercent;
    }
    *count = filled;
    return filled == 0 ? HALDEN_NOT_SUPPORTED : HALDEN_SUCCESS;
}

// Fetches the report and leaves the reading to osParsePerfStates, whose status is passed on. The
// table is not touched before that.
HaldenStatus osGetPStates(PStateEntry* table, std::uint32_t* count) {
    if (table == nullptr || count == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // The platform serves the report as the text of the query's first object; a query it
    // cannot answer is reported as the query's failure, with the platform's error code.
    std::string text;
    if (win::managementQueryText("ROOT\\WMI", "SELECT PerfStates FROM ProcessorStatus", text) == win::FALSE) {
        osPrintf("Query for Processor Status name failed. Error code = 0x%lx",
                 static_cast<unsigned long>(win::GetLastError()));
        return HALDEN_FAILURE;
    }
    if (text.empty()) {
        return HALDEN_SUCCESS;  // no result object: the count stays as the caller set it
    }
    return osParsePerfStates(text.c_str(), table, count);
}

HaldenStatus osGetCurrentPState(std::uint32_t* index, std::uint32_t count, const PStateEntry* table) {
    // Tested before the pointers, so count 0 answers HALDEN_NOT_SUPPORTED even when they are null.
    if (count == 0) {
        return HALDEN_NOT_SUPPORTED;
    }
    if (index == nullptr || table == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // The platform fills one record per processor, so there is room for many, though only the
    // first processor's record is compared.
    std::vector<win::PROCESSOR_POWER_INFORMATION> info(OS_POWER_INFORMATION_PROCESSORS);
    if (win::CallNtPowerInformation(
            win::ProcessorInformation, nullptr, 0, info.data(),
            static_cast<win::ULONG>(info.size() * sizeof(win::PROCESSOR_POWER_INFORMATION))) !=
        win::STATUS_SUCCESS) {
        return HALDEN_FAILURE;
    }
    const std::uint32_t maximum = info[0].MaxMhz;
    const std::uint32_t current = info[0].CurrentMhz;
    // The cap keeps the loop inside a full-sized table when the caller passes a larger count.
    const std::uint32_t entries = count < OS_PSTATE_TABLE_SIZE ? count : OS_PSTATE_TABLE_SIZE;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint32_t frequency = table[i].frequency;
        // Integer division rounds down: 80 percent of 2999 MHz gives 2399.
        const std::uint32_t target = table[i].percentage * maximum / 100;
        // The entry after the last one used reads as frequency 0.
        const std::uint32_t next = i + 1 < entries ? table[i + 1].frequency : 0;
        // The first matching entry wins, and a speed between two entries belongs to the faster
        // one. With 3000, 2400 and 1800 in the table, 2600 MHz answers index 0. Exactly 2400 is
        // not above the next entry, so it moves on and matches index 1. A nonzero speed below the
        // last entry matches that entry, since its next is 0.
        if (current == frequency || current + 4 == frequency || current == target ||
            (current < frequency && current > next)) {
            *index = i;
            return HALDEN_SUCCESS;
        }
    }
    return HALDEN_FAILURE;
}
