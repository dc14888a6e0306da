/*
 * Answers Windows power, processor-frequency and management-query calls on POSIX primitives. The
 * scheme calls check their arguments and hand a callback to withStore, which loads the JSON
 * document under its locks, runs the callback and replaces the file only if the callback reports a
 * change. Frequencies come from the machine profile's ratios; CallNtPowerInformation joins both
 * halves by applying the active scheme's maximum state to the P-state list. The report calls run
 * in order: connect, query with that connection, release. The test overrides have a mutex of their
 * own and are consulted before the built-in values.
 */
#include "platform/win/PowerScheme.h"

#include "platform/machine/MachineProfile.h"
#include "platform/machine/PlatformState.h"
#include "platform/win/SystemInfo.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vorn::win {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The store is one JSON document; storeLock serialises this process's threads and an flock on
// the lock file serialises the processes.
std::mutex storeLock;

// Test hooks, guarded by hookLock.
std::mutex hookLock;
std::optional<BYTE> acLineOverride;
std::optional<std::string> perfStatesOverride;
std::optional<ULONG> currentMhzOverride;

// COM initialisations of each thread.
thread_local int comInitialised = 0;

fs::path storeDirectory() { return platform::stateDirectory() / "power"; }

// Values sit under schemes, then the scheme's GUID text, then the setting's GUID text, then "ac"
// or "dc". The outer shape has to satisfy the checks in withStore, and the GUID keys have to come
// from guidText, as the lookups do.
json defaultStore() {
    auto scheme = [](DWORD acMin, DWORD dcMin) {
        return json{{guidText(GUID_PROCESSOR_THROTTLE_MINIMUM), {{"ac", acMin}, {"dc", dcMin}}},
                    {guidText(GUID_PROCESSOR_THROTTLE_MAXIMUM), {{"ac", 100}, {"dc", 100}}}};
    };
    return json{{"active", guidText(GUID_TYPICAL_POWER_SAVINGS)},
                {"schemes",
                 {{guidText(GUID_TYPICAL_POWER_SAVINGS), scheme(5, 5)},
                  {guidText(GUID_MIN_POWER_SAVINGS), scheme(100, 5)},
                  {guidText(GUID_MAX_POWER_SAVINGS), scheme(5, 5)}}}};
}

// Runs `change` on the store under both locks; a changed document is written back whole
// (temporary file and rename), so a reader never sees half a store.
DWORD withStore(const std::function<DWORD(json&, bool& changed)>& change) {
    // Not recursive: a callback that called withStore, or a function built on it, would block on
    // its own thread.
    std::lock_guard<std::mutex> lock(storeLock);
    std::error_code ec;
    const fs::path dir = storeDirectory();
    // A failure here is not reported by itself; it shows up as the lock file failing to open,
    // which answers ERROR_ACCESS_DENIED.
    fs::create_directories(dir, ec);
    // The lock is taken on a file of its own because schemes.json is replaced by rename: a lock
    // held on the old file would not exclude a process that opens the new one.
    const int lockFd = ::open((dir / "schemes.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) {
        return ERROR_ACCESS_DENIED;
    }
    ::flock(lockFd, LOCK_EX);
    json store;
    const fs::path file = dir / "schemes.json";
    {
        std::ifstream in(file);
        if (in) {
            // With exceptions off, malformed text gives a discarded value, which is not an object.
            // It therefore meets the same check as the null value left by a missing file.
            store = json::parse(in, nullptr, false);
        }
    }
    if (!store.is_object() || !store.contains("active") || !store["active"].is_string() || !store.contains("schemes") ||
        !store["schemes"].is_object()) {
        // The defaults exist only in memory until a callback sets changed, so a read on a fresh
        // machine answers them without writing schemes.json.
        store = defaultStore();
    }
    bool changed = false;
    DWORD result = ERROR_SUCCESS;
    try {
        result = change(store, changed);
    } catch (const json::exception&) {
        // A value of the wrong kind in the store: answered as bad data, the store is kept.
        changed = false;
        result = ERROR_INVALID_DATA;
    }
    if (changed) {
        // The temporary file lies in the store's own folder, so the rename stays within one file
        // system and swaps the document in one step.
        const fs::path temporary = dir / ("schemes.json." + std::to_string(::getpid()));
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << store.dump(2);
        }
        fs::rename(temporary, file, ec);
    }
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    return result;
}

// The setting is not checked against the known ones: an unknown setting, like an unknown scheme,
// ends as ERROR_FILE_NOT_FOUND, while another subgroup is a parameter error. On failure *value is
// left untouched.
DWORD readValue(const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD* value, const char* source) {
    if (scheme == nullptr || subgroup == nullptr || setting == nullptr || value == nullptr ||
        !(*subgroup == GUID_PROCESSOR_SETTINGS_SUBGROUP)) {
        return ERROR_INVALID_PARAMETER;
    }
    return withStore([&](json& store, bool&) -> DWORD {
        // withStore has already made sure that "schemes" is present and an object, so the iterator
        // needs no check.
        const auto schemes = store.find("schemes");
        const auto s = schemes->find(guidText(*scheme));
        if (s == schemes->end()) {
            return ERROR_FILE_NOT_FOUND;
        }
        const auto v = s->find(guidText(*setting));
        if (v == s->end() || !v->contains(source)) {
            return ERROR_FILE_NOT_FOUND;
        }
        *value = (*v)[source].get<DWORD>();
        return ERROR_SUCCESS;
    });
}

DWORD writeValue(const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD value, const char* source) {
    if (scheme == nullptr || subgroup == nullptr || setting == nullptr ||
        !(*subgroup == GUID_PROCESSOR_SETTINGS_SUBGROUP) ||
        !(*setting == GUID_PROCESSOR_THROTTLE_MINIMUM || *setting == GUID_PROCESSOR_THROTTLE_MAXIMUM) || value > 100) {
        return ERROR_INVALID_PARAMETER;
    }
    // The scheme must exist already, but a missing setting or source entry within it is created by
    // the assignment.
    return withStore([&](json& store, bool& changed) -> DWORD {
        auto& schemes = store["schemes"];
        const auto s = schemes.find(guidText(*scheme));
        if (s == schemes.end()) {
            return ERROR_FILE_NOT_FOUND;
        }
        (*s)[guidText(*setting)][source] = value;
        changed = true;
        return ERROR_SUCCESS;
    });
}

// Takes hookLock itself, so a caller must not hold it.
BYTE acLine() {
    std::lock_guard<std::mutex> lock(hookLock);
    return acLineOverride.value_or(AC_LINE_ONLINE);
}

// The profile's P-states from the highest frequency down: each ratio from the maximum
// non-turbo ratio to the minimum.
struct PState {
    ULONG mhz;
    ULONG percent;
};

std::vector<PState> profilePStates() {
    const auto& p = platform::MachineProfile::current().pstates();
    std::vector<PState> states;
    // Keeps the percentage division below from dividing by zero when the profile gives no base
    // ratio.
    const unsigned base = p.baseRatio > 0 ? p.baseRatio : 1;
    // The ratio > 0 test matters when minRatio is 0: the unsigned counter would otherwise wrap
    // round and the loop would not end. A minRatio above the base gives an empty list.
    for (unsigned ratio = base; ratio >= p.minRatio && ratio > 0; --ratio) {
        // Adding half the base rounds the percentage to the nearest whole number. With base 30 and
        // a 100 MHz bus, ratio 29 gives 2900 MHz and (2900 + 15) / 30 = 97 percent.
        states.push_back({static_cast<ULONG>(std::lround(ratio * p.busMhz)), static_cast<ULONG>((ratio * 100 + base / 2) / base)});
    }
    return states;
}

std::string perfStatesText() {
    {
        std::lock_guard<std::mutex> lock(hookLock);
        if (perfStatesOverride) {
            return *perfStatesOverride;
        }
    }
    std::ostringstream text;
    const auto states = profilePStates();
    text << "\ninstance of ProcessorStatus\n{\n\tActive = TRUE;\n\tInstanceName = \"ACPI\\\\GenuineQuorl_-_x64\\\\_0\";\n"
         << "\tPerfStates = \n\t\tinstance of ProcessorPerformanceStates\n\t\t{\n\t\t\tCount = " << states.size()
         << ";\n\t\t\tState = {\n";
    // Power falls by 1000 per state and ends at 1000: with 23 states the first has 23000. The
    // comma is left out after the last state, as the list syntax separates its elements.
    for (std::size_t i = 0; i < states.size(); ++i) {
        text << "\t\t\t\tinstance of PerformanceState\n\t\t\t\t{\n\t\t\t\t\tFlags = 1;\n\t\t\t\t\tFrequency = "
             << states[i].mhz << ";\n\t\t\t\t\tPercentFrequency = " << states[i].percent << ";\n\t\t\t\t\tPower = "
             << (states.size() - i) * 1000 << ";\n\t\t\t\t}" << (i + 1 < states.size() ? "," : "") << "\n";
    }
    text << "\t\t\t};\n\t\t};\n};\n";
    return text.str();
}

}  // namespace

struct WbemConnection {
    std::string nameSpace;
};

// The text is also the key under which schemes and settings are stored and compared, so a change
// of letter case or punctuation would miss the entries of existing stores.
std::string guidText(const GUID& g) {
    // Two braces, 32 hex digits and four hyphens make 38 characters, 39 with the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

DWORD PowerGetActiveScheme(void*, GUID** activePolicyGuid) {
    if (activePolicyGuid == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::string active;
    const DWORD result = withStore([&](json& store, bool&) -> DWORD {
        active = store["active"].get<std::string>();
        return ERROR_SUCCESS;
    });
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // Only these three schemes can be answered. Any other active name, even one present in the
    // store, falls through to ERROR_INVALID_DATA.
    for (const GUID& known : {GUID_MIN_POWER_SAVINGS, GUID_TYPICAL_POWER_SAVINGS, GUID_MAX_POWER_SAVINGS}) {
        if (guidText(known) == active) {
            // The caller releases the block, so it gets a heap copy and not the address of a
            // constant.
            auto* copy = static_cast<GUID*>(std::malloc(sizeof(GUID)));
            if (copy == nullptr) {
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            *copy = known;
            *activePolicyGuid = copy;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_INVALID_DATA;
}

DWORD PowerSetActiveScheme(void*, const GUID* schemeGuid) {
    if (schemeGuid == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return withStore([&](json& store, bool& changed) -> DWORD {
        // Checked first so that the active name never becomes, through this call, one without an
        // entry in the store.
        if (!store["schemes"].contains(guidText(*schemeGuid))) {
            return ERROR_FILE_NOT_FOUND;
        }
        store["active"] = guidText(*schemeGuid);
        changed = true;
        return ERROR_SUCCESS;
    });
}

DWORD PowerReadACValueIndex(void*, const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD* value) {
    return readValue(scheme, subgroup, setting, value, "ac");
}

DWORD PowerReadDCValueIndex(void*, const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD* value) {
    return readValue(scheme, subgroup, setting, value, "dc");
}

DWORD PowerWriteACValueIndex(void*, const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD value) {
    return writeValue(scheme, subgroup, setting, value, "ac");
}

DWORD PowerWriteDCValueIndex(void*, const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD value) {
    return writeValue(scheme, subgroup, setting, value, "dc");
}

BOOL GetSystemPowerStatus(SYSTEM_POWER_STATUS* status) {
    if (status == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *status = SYSTEM_POWER_STATUS{};
    status->ACLineStatus = acLine();
    // The battery fields stay the same even when a test sets the line status to offline.
    status->BatteryFlag = 128;  // no system battery
    status->BatteryLifePercent = 255;
    status->BatteryLifeTime = 0xFFFFFFFFu;
    status->BatteryFullLifeTime = 0xFFFFFFFFu;
    return TRUE;
}

std::int32_t CallNtPowerInformation(POWER_INFORMATION_LEVEL level, void*, ULONG, void* output, ULONG outputLength) {
    if (level != ProcessorInformation || output == nullptr) {
        return STATUS_INVALID_PARAMETER_POWER;
    }
    const auto& profile = platform::MachineProfile::current();
    const unsigned count = profile.logicalCpuCount();
    // Checked before anything is written, so a buffer that is too small is left untouched.
    if (outputLength < count * sizeof(PROCESSOR_POWER_INFORMATION)) {
        return STATUS_BUFFER_TOO_SMALL_POWER;
    }
    const auto states = profilePStates();
    const ULONG maxMhz = states.empty() ? 0 : states.front().mhz;
    std::optional<ULONG> current;
    {
        // The lock covers only this copy, because acLine below takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(hookLock);
        current = currentMhzOverride;
    }
    if (!current) {
        // The active scheme's maximum processor state for the power source in use.
        DWORD percent = 100;
        // Only the offline status selects the "dc" value; an unknown status counts as mains.
        const bool battery = acLine() == AC_LINE_OFFLINE;
        // The result is not needed: if the store cannot be opened or holds no usable value,
        // percent stays 100 and the top P-state is reported.
        withStore([&](json& store, bool&) -> DWORD {
            const auto scheme = store["schemes"].find(store["active"].get<std::string>());
            if (scheme != store["schemes"].end()) {
                const auto v = scheme->find(guidText(GUID_PROCESSOR_THROTTLE_MAXIMUM));
                if (v != scheme->end() && v->contains(battery ? "dc" : "ac")) {
                    percent = (*v)[battery ? "dc" : "ac"].get<DWORD>();
                }
            }
            return ERROR_SUCCESS;
        });
        const ULONG target = maxMhz * percent / 100;
        // The lowest state is the floor when none fits the target. With states from 3000 down to
        // 800 MHz in steps of 100, 55 percent gives a target of 1650 and picks 1600, while 5
        // percent gives 150 and stays at 800.
        current = states.empty() ? 0 : states.back().mhz;
        for (const PState& s : states) {
            if (s.mhz <= target) {
                current = s.mhz;
                break;
            }
        }
    }
    auto* records = static_cast<PROCESSOR_POWER_INFORMATION*>(output);
    for (unsigned i = 0; i < count; ++i) {
        records[i] = PROCESSOR_POWER_INFORMATION{i, maxMhz, *current, maxMhz, 1, 0};
    }
    return STATUS_SUCCESS_POWER;
}

// A refused call is not counted, so only a call that answered S_OK is to be paired with
// CoUninitialize, on the same thread.
HRESULT CoInitializeEx(void*, DWORD coInit) {
    if (coInit != COINIT_MULTITHREADED && comInitialised > 0) {
        return RPC_E_CHANGED_MODE;
    }
    ++comInitialised;
    return S_OK;
}

void CoUninitialize() {
    if (comInitialised > 0) {
        --comInitialised;
    }
}

// The name is compared exactly, letter case included. On success the caller owns the connection
// until WbemRelease; on failure *connection is not written.
HRESULT WbemConnectServer(const char* nameSpace, WbemConnection** connection) {
    if (connection == nullptr || nameSpace == nullptr || std::strcmp(nameSpace, "ROOT\\WMI") != 0) {
        return WBEM_E_INVALID_NAMESPACE;
    }
    *connection = new WbemConnection{nameSpace};
    return S_OK;
}

// The query is matched as whole text, not parsed, so even a different spacing is refused. A
// refused query leaves objectTexts as it was; a served one replaces its contents with a single
// text.
HRESULT WbemExecQuery(WbemConnection* connection, const char* language, const char* query,
                      std::vector<std::string>* objectTexts) {
    if (connection == nullptr || language == nullptr || query == nullptr || objectTexts == nullptr ||
        std::strcmp(language, "WQL") != 0 || std::strcmp(query, "SELECT PerfStates FROM ProcessorStatus") != 0) {
        return WBEM_E_INVALID_QUERY;
    }
    objectTexts->clear();
    objectTexts->push_back(perfStatesText());
    return S_OK;
}

void WbemRelease(WbemConnection* connection) { delete connection; }

void setAcLineStatusForTesting(std::optional<BYTE> status) {
    std::lock_guard<std::mutex> lock(hookLock);
    acLineOverride = status;
}

void setPerfStatesTextForTesting(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(hookLock);
    perfStatesOverride = std::move(text);
}

// The value is reported as given, neither snapped to a P-state nor capped at the maximum.
void setCurrentMhzForTesting(std::optional<ULONG> mhz) {
    std::lock_guard<std::mutex> lock(hookLock);
    currentMhzOverride = mhz;
}

}  // namespace vorn::win
