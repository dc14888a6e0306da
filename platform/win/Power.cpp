/*
 * Stores power schemes as one JSON document and builds processor and power reports from it and the
 * machine profile. The document has "active", a scheme's GUID text, and "schemes", nested as
 * scheme, subgroup, setting and then "ac" or "dc". Readers call load and take no lock; writers
 * pass a change to modify, which serialises them and replaces the file by a rename, so a reader
 * meets either the old document or the new one. lineStatus decides which of the two values applies
 * when a limit is reported.
 */
#include "platform/win/Power.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/machine/MachineProfile.h"
#include "platform/machine/PlatformState.h"
#include "platform/win/SystemInfo.h"

namespace vorn::win {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorn::platform::MachineProfile;

// These texts are JSON keys compared character by character, so they must keep the form guidToText
// produces: braces and upper-case digits.
constexpr const char* kBalanced = "{381B4222-F694-41F0-9685-FF5BB260DF2E}";
constexpr const char* kHighPerformance = "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}";
constexpr const char* kPowerSaver = "{A1841308-3541-4FAB-BC81-F71556F20B4A}";
constexpr const char* kProcessorSubgroup = "{54533251-82BE-4824-96C1-47B60B740D00}";
constexpr const char* kMinState = "{893DEE8E-2BEF-41E0-89C6-B55D0929964C}";
constexpr const char* kMaxState = "{BC5038F7-23E0-4960-96DA-33ABAF5935EC}";

json defaults() {
    auto scheme = [](DWORD minAc, DWORD minDc, DWORD maxAc, DWORD maxDc) {  // stored unsigned, as read back
        return json{
            {kProcessorSubgroup,
             {{kMinState, {{"ac", minAc}, {"dc", minDc}}}, {kMaxState, {{"ac", maxAc}, {"dc", maxDc}}}}}};
    };
    // For example, the power saver scheme allows a maximum state of 100 on "ac" but 70 on "dc".
    return json{{"active", kBalanced},
                {"schemes",
                 {{kBalanced, scheme(5, 5, 100, 100)},
                  {kHighPerformance, scheme(100, 100, 100, 100)},
                  {kPowerSaver, scheme(5, 5, 100, 70)}}}};
}

fs::path storeFile() {
    return vorn::platform::stateDirectory() / "power" / "schemes.json";
}

// A file that is absent, does not parse or lacks the two top-level members yields the defaults,
// and nothing is written back here. Deeper levels are not checked, so readers must cope with
// missing or mistyped entries.
json load() {
    try {
        std::ifstream in(storeFile());
        if (in) {
            json j = json::parse(in);
            if (j.is_object() && j.contains("active") && j["active"].is_string() && j.contains("schemes") &&
                j["schemes"].is_object()) {
                return j;
            }
        }
    } catch (const std::exception&) {
    }
    return defaults();
}

// Applies `change` to the stored schemes under the writers' lock.
template <class F>
DWORD modify(F&& change) {
    // Asked first, so that an unprivileged caller creates neither folder nor lock file.
    if (::geteuid() != 0) {
        return ERROR_ACCESS_DENIED;
    }
    fs::path file;
    try {
        file = storeFile();
    } catch (const std::exception&) {
        return ERROR_PATH_NOT_FOUND;
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // The lock lives in a file of its own because the rename below replaces schemes.json: a lock
    // on the old file would not hold back a writer that opens the new one. Closing the descriptor
    // releases it.
    int fd = ::open((file.parent_path() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return winErrorFromErrno(errno);
    }
    // A signal may interrupt the wait for another writer; the call is then repeated.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // Loading must come after locking, or a change another writer has just stored would be
    // overwritten. If the stored file was unusable, the change is applied to the defaults and
    // these replace it.
    json j = load();
    DWORD r = change(j);
    if (r == ERROR_SUCCESS) {
        // The temporary file sits beside the target, so the rename stays within one folder and
        // swaps the document in a single step. An error before that leaves the stored document as
        // it was.
        fs::path tmp = file.string() + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << j.dump(2) << '\n';
            // Buffered output may fail only when flushed, so this is tested before the new file
            // may replace the old. The inner scope also closes the stream before the rename.
            if (!out.flush()) {
                r = ERROR_CANTWRITE;
            }
        }
        if (r == ERROR_SUCCESS) {
            fs::rename(tmp, file, ec);
            if (ec) {
                r = ERROR_CANTWRITE;
            }
        }
    }
    ::close(fd);
    return r;
}

std::optional<std::string> key(const GUID* g) {
    if (g == nullptr) {
        return std::nullopt;
    }
    return guidToText(*g);
}

// Descends scheme, subgroup and setting one key at a time, then takes the "ac" or "dc" member
// named by `line`. The result is written on success only.
DWORD readValue(const GUID* scheme, const GUID* subgroup, const GUID* setting, LPDWORD value,
                const char* line) {
    auto s = key(scheme), sg = key(subgroup), st = key(setting);
    if (!s || !sg || !st || value == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    json j = load();
    const json* node = &j["schemes"];
    for (const auto& k : {*s, *sg, *st}) {
        // On a node that is not an object, find gives end(), so a malformed level is reported as
        // not found and does not throw.
        auto it = node->find(k);
        if (it == node->end()) {
            return ERROR_FILE_NOT_FOUND;
        }
        node = &*it;
    }
    auto v = node->find(line);
    // The JSON library tells signed from unsigned numbers, and a parsed non-negative integer is
    // unsigned. A negative number or a string counts as absent.
    if (v == node->end() || !v->is_number_unsigned()) {
        return ERROR_FILE_NOT_FOUND;
    }
    *value = v->get<DWORD>();
    return ERROR_SUCCESS;
}

DWORD writeValue(const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD value,
                 const char* line) {
    auto s = key(scheme), sg = key(subgroup), st = key(setting);
    if (!s || !sg || !st) {
        return ERROR_INVALID_PARAMETER;
    }
    // These two settings are percentages, so 0 to 100 is accepted; other settings take any value.
    // The check precedes modify, so a bad value is reported as such even to a caller without root
    // rights.
    if (*st == kMinState || *st == kMaxState) {
        if (value > 100) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    return modify([&](json& j) -> DWORD {
        if (!j["schemes"].contains(*s)) {
            return ERROR_FILE_NOT_FOUND;
        }
        // Indexing creates a subgroup or setting that is not there yet; only the scheme has to
        // exist.
        j["schemes"][*s][*sg][*st][line] = value;
        return ERROR_SUCCESS;
    });
}

// A profile that cannot be loaded becomes null here, letting each caller choose its own fallback
// or error code.
const MachineProfile* machine() {
    try {
        return &MachineProfile::current();
    } catch (const std::exception&) {
        return nullptr;
    }
}

BYTE lineStatus() {
    const auto* m = machine();
    std::string source = "ac";
    if (m != nullptr) {
        if (auto it = m->raw().find("power_source"); it != m->raw().end() && it->is_string()) {
            source = it->get<std::string>();
        }
    }
    // Any text other than "battery" and "unknown" counts as mains, as does a missing profile or
    // entry.
    return source == "battery" ? 0 : source == "unknown" ? 255 : 1;
}

}  // namespace

// Accepts 36 characters, or 38 with both braces, in either letter case. `out` is written only
// after the whole text has been checked.
bool guidFromText(std::string_view t, GUID& out) {
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
        t = t.substr(1, 36);
    }
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') {
        return false;
    }
    std::string hex;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            continue;
        }
        // Checked digit by digit because strtoull would also accept signs and blanks, or stop
        // early without complaint.
        if (!std::isxdigit(static_cast<unsigned char>(t[i]))) {
            return false;
        }
        hex += t[i];
    }
    // Offsets count hex digits with the dashes removed: 0 to 7 form Data1, 8 to 11 Data2, 12 to 15
    // Data3, and from 16 on each pair is one byte of Data4.
    auto part = [&](std::size_t at, std::size_t len) {
        return std::strtoull(hex.substr(at, len).c_str(), nullptr, 16);
    };
    out.Data1 = static_cast<std::uint32_t>(part(0, 8));
    out.Data2 = static_cast<std::uint16_t>(part(8, 4));
    out.Data3 = static_cast<std::uint16_t>(part(12, 4));
    for (int i = 0; i < 8; ++i) {
        out.Data4[i] = static_cast<std::uint8_t>(part(16 + 2 * static_cast<std::size_t>(i), 2));
    }
    return true;
}

std::string guidToText(const GUID& g) {
    // The text takes 38 characters and a terminator. Upper-case digits matter, since the result
    // serves as a key in the stored document.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    return buffer;
}

DWORD PowerGetActiveScheme(HKEY, GUID** active) {
    if (active == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    GUID g{};
    // load guarantees that "active" is a string, not that it is a GUID, hence the separate error.
    // The caller's pointer is set only after every step has succeeded.
    if (!guidFromText(load()["active"].get<std::string>(), g)) {
        return ERROR_BADDB;
    }
    auto* block = static_cast<GUID*>(std::malloc(sizeof(GUID)));
    if (block == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *block = g;
    *active = block;
    return ERROR_SUCCESS;
}

DWORD PowerSetActiveScheme(HKEY, const GUID* scheme) {
    auto s = key(scheme);
    if (!s) {
        return ERROR_INVALID_PARAMETER;
    }
    return modify([&](json& j) -> DWORD {
        // Refusing unknown schemes keeps "active" pointing at an entry that
        // processorStateLimitPercent can look up.
        if (!j["schemes"].contains(*s)) {
            return ERROR_FILE_NOT_FOUND;
        }
        j["active"] = *s;
        return ERROR_SUCCESS;
    });
}

DWORD PowerReadACValueIndex(HKEY, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                            LPDWORD value) {
    return readValue(scheme, subgroup, setting, value, "ac");
}
DWORD PowerReadDCValueIndex(HKEY, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                            LPDWORD value) {
    return readValue(scheme, subgroup, setting, value, "dc");
}
DWORD PowerWriteACValueIndex(HKEY, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                             DWORD value) {
    return writeValue(scheme, subgroup, setting, value, "ac");
}
DWORD PowerWriteDCValueIndex(HKEY, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                             DWORD value) {
    return writeValue(scheme, subgroup, setting, value, "dc");
}

BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status) {
    if (status == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The battery fields are fixed values chosen by the line status, not measurements; an unknown
    // source gets the same ones as mains.
    const BYTE line = lineStatus();
    *status = SYSTEM_POWER_STATUS{line,
                                  static_cast<BYTE>(line == 0 ? 8 : 128),
                                  static_cast<BYTE>(line == 0 ? 80 : 255),
                                  0,
                                  0xFFFFFFFF,
                                  0xFFFFFFFF};
    return TRUE;
}

DWORD processorStateLimitPercent() {
    json j = load();
    // An unknown source uses the "ac" value, as only 0 means battery.
    const char* line = lineStatus() == 0 ? "dc" : "ac";
    try {
        const auto& v =
            j["schemes"].at(j["active"].get<std::string>()).at(kProcessorSubgroup).at(kMaxState).at(line);
        // The lower bound keeps a stored 0 from producing a frequency of 0 MHz. A missing level or
        // a value that is not a number throws and ends in the 100 below, meaning no limit.
        return std::clamp<DWORD>(v.get<DWORD>(), 1, 100);
    } catch (const std::exception&) {
        return 100;
    }
}

NTSTATUS CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID, ULONG, PVOID output,
                                ULONG outputLength) {
    if (level != ProcessorInformation) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* m = machine();
    if (m == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG count = m->logicalCpuCount();
    // The size is checked for all processors before anything is written, so a short buffer
    // receives no partial list.
    if (output == nullptr || outputLength < count * sizeof(PROCESSOR_POWER_INFORMATION)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // With a base ratio of 36, a 100 MHz bus and a limit of 70, maxMhz is 3600 and current is
    // 2520. Widening to 64 bits before the multiplication keeps the product from wrapping.
    const auto maxMhz = static_cast<ULONG>(m->pstates().baseRatio * m->pstates().busMhz);
    const auto current =
        static_cast<ULONG>(static_cast<std::uint64_t>(maxMhz) * processorStateLimitPercent() / 100);
    auto* out = static_cast<PROCESSOR_POWER_INFORMATION*>(output);
    for (ULONG i = 0; i < count; ++i) {
        out[i] = PROCESSOR_POWER_INFORMATION{i, maxMhz, current, current, 1, 0};
    }
    return STATUS_SUCCESS;
}

BOOL managementQueryText(const std::string& ns, const std::string& query, std::string& text) {
    auto upper = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return s;
    };
    // Letter case is ignored, but spacing must match exactly. `text` stays untouched on every
    // failure.
    if (upper(ns) != "ROOT\\WMI" || upper(query) != "SELECT PERFSTATES FROM PROCESSORSTATUS") {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const auto* m = machine();
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    const auto& ps = m->pstates();
    const double maxMhz = ps.baseRatio * ps.busMhz;
    // States from the base ratio down to the lowest, at most 16, evenly spaced.
    const unsigned span = ps.baseRatio - ps.minRatio;
    // Capping the steps at the span keeps neighbouring ratios at least one apart, so no state
    // appears twice. The subtraction is held unsigned and relies on minRatio not exceeding
    // baseRatio.
    const unsigned steps = std::min(15u, span);
    std::string states;
    for (unsigned i = 0; i <= steps; ++i) {
        // Ratios 36 down to 8 give span 28 and 15 steps: 36, 35, 33 and so on to exactly 8. With
        // equal ratios steps is 0, and the test avoids dividing by it.
        const unsigned ratio = steps == 0 ? ps.baseRatio : ps.baseRatio - (span * i) / steps;
        const auto mhz = static_cast<unsigned>(ratio * ps.busMhz);
        // Adding 0.5 rounds to the nearest percent: 3500 of 3600 MHz is 97.2 and gives 97. Power
        // below scales with this rounded figure, so 65 in tdpW gives 63050.
        const auto percent = static_cast<unsigned>(mhz * 100.0 / maxMhz + 0.5);
        states +=
            "\t\tinstance of PerfState\n\t\t{\n\t\t\tFlags = 1;\n\t\t\tFrequency = " + std::to_string(mhz) +
            ";\n\t\t\tPercentFrequency = " + std::to_string(percent) + ";\n\t\t\tPower = " +
            std::to_string(static_cast<unsigned>(m->power().tdpW * 1000 * percent / 100)) +
            ";\n\t\t\tType = 0;\n\t\t}" + (i < steps ? "," : "") + "\n";
    }
    // Count must equal the number of states listed, one more than the steps. Anyone searching this
    // text for "Frequency = " also hits "PercentFrequency = ".
    text =
        "\ninstance of ProcessorStatus\n{\n\tActive = TRUE;\n\tInstanceName = "
        "\"ACPI\\\\GenuineQuorl_-_x86_64\\\\_0_0\";\n"
        "\tPerfStates = \n\tinstance of ProcessorPerformanceStates\n\t{\n\t\tCount = " +
        std::to_string(steps + 1) + ";\n\t\tCurrent = 0;\n\t\tStates = {\n" + states + "\t\t};\n\t};\n};\n";
    return TRUE;
}

}  // namespace vorn::win
