/*
 * Turns a JSON machine description into a checked MachineProfile and keeps the profiles this
 * process has selected. load and fromFile lead to fromJson, which stores the document and runs
 * parse; parse checks the sections one after another and hands the topology to buildTopology,
 * which numbers the logical CPUs and sorts them into NUMA nodes and processor groups. Defects
 * surface as ProfileError, and the terminate handler installed here turns an uncaught one into a
 * single line on stderr and exit status 1. current loads the chosen profile on first use, under a
 * lock shared with useForThisProcess, and both return references into a list that only grows.
 */
#include "platform/machine/MachineProfile.h"

#include <errno.h>  // program_invocation_short_name

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/machine/AcpiTables.h"
#include "platform/machine/DiscreteGpu.h"
#include "platform/machine/PlatformState.h"
#include "platform/machine/ProfileErrors.h"

#ifndef VORN_PROFILE_SOURCE_DIR
#define VORN_PROFILE_SOURCE_DIR ""
#endif

namespace vorn::platform {

namespace {

// The smallest number of bits that can number n items: 1 gives 0, 6 gives 3 and 8 gives 3. n must
// not exceed 2^31, because the loop would then shift 1u by 32.
unsigned ceilLog2(unsigned n) {
    unsigned bits = 0;
    while ((1u << bits) < n) {
        ++bits;
    }
    return bits;
}

[[noreturn]] void fail(const std::string& source, const std::string& what) {
    throw ProfileError(source + ": " + what);
}

// The result refers into the object, so it must not outlive it. find on a JSON value that is not
// an object returns end, so such a value is reported as a missing key instead of raising a library
// exception.
const nlohmann::json& member(const nlohmann::json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end()) {
        throw ProfileError(where + ": missing \"" + key + "\"");
    }
    return *it;
}

std::string text(const nlohmann::json& object, const char* key, const std::string& where) {
    const auto& v = member(object, key, where);
    if (!v.is_string()) {
        throw ProfileError(where + ": \"" + key + "\" must be text");
    }
    return v.get<std::string>();
}

// The range is checked on the 64-bit value before the cast, so 4294967297 is refused and not cut
// down to 1.
unsigned count(const nlohmann::json& object, const char* key, const std::string& where, unsigned min,
               unsigned max) {
    const auto& v = member(object, key, where);
    std::uint64_t n = parseProfileNumber(v, where + " \"" + key + "\"");
    if (n < min || n > max) {
        throw ProfileError(where + ": \"" + key + "\" must be from " + std::to_string(min) + " to " +
                           std::to_string(max));
    }
    return static_cast<unsigned>(n);
}

// The fallback stands in for an absent key only; a key that is present with the wrong type still
// throws. Unlike count, this takes no numbers written as text. min itself is allowed, and the
// finite test comes first because a NaN would pass the comparison with min.
double real(const nlohmann::json& object, const char* key, const std::string& where,
            std::optional<double> fallback, double min) {
    auto it = object.find(key);
    if (it == object.end()) {
        if (fallback) {
            return *fallback;
        }
        throw ProfileError(where + ": missing \"" + key + "\"");
    }
    if (!it->is_number()) {
        throw ProfileError(where + ": \"" + key + "\" must be a number");
    }
    double d = it->get<double>();
    if (!std::isfinite(d) || d < min) {
        throw ProfileError(where + ": \"" + key + "\" out of range");
    }
    return d;
}

// An absent key means false, but a present one must be a real boolean: 1 or "true" throws.
bool flag(const nlohmann::json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end()) {
        return false;
    }
    if (!it->is_boolean()) {
        throw ProfileError(where + ": \"" + key + "\" must be true or false");
    }
    return it->get<bool>();
}

// Set by endOnProfileErrors; terminateOnProfileError passes control on to it for anything that is
// not a ProfileError.
std::terminate_handler previousTerminate = nullptr;

// A profile error that nothing caught ends the program with its one line and status 1: the
// profile is the user's setting, not a fault of the program, and an abort would hide the line.
[[noreturn]] void terminateOnProfileError() {
    // Null when terminate was called without an active exception. Rethrowing is how the handler
    // learns the type of the one that escaped.
    if (const std::exception_ptr escaped = std::current_exception()) {
        try {
            std::rethrow_exception(escaped);
        } catch (const ProfileError& e) {
            // _Exit skips static destructors and atexit handlers, which should not run from inside
            // terminate while other threads may still be working.
            std::_Exit(reportProfileError(e));
        } catch (...) {
        }
    }
    // Other exceptions end in the empty catch above and arrive here, so their usual diagnostics
    // are kept. The abort covers a previous handler that returns, since this function must not.
    previousTerminate();
    std::abort();
}

// The profiles selected in this process; a deque, so references handed out stay valid.
std::mutex currentLock;  // guards currentProfiles
std::deque<MachineProfile> currentProfiles;

}  // namespace

// Accepts a JSON integer or text in decimal or 0x form, so "0x1F", "31" and 31 all give 31.
// Fractions, signs in text, blanks and empty text throw, with what naming the value in the
// message.
std::uint64_t parseProfileNumber(const nlohmann::json& value, std::string_view what) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // Reached by integers stored as signed: negative ones from a file, and also positive ones when
    // the JSON value was built in code from a signed integer.
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n < 0) {
            throw ProfileError(std::string(what) + ": negative number");
        }
        return static_cast<std::uint64_t>(n);
    }
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        // A bare "0x" is too short to count as hex; it is then read as decimal and refused at the
        // x.
        bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        std::string_view digits = hex ? std::string_view(s).substr(2) : std::string_view(s);
        // 16 hex digits or 20 decimal digits are the most a 64-bit value needs. Leading zeros
        // count towards the length, so 17 hex digits are refused even when the first is 0.
        if (!digits.empty() && digits.size() <= (hex ? 16u : 20u)) {
            std::uint64_t n = 0;
            bool ok = true;
            for (char c : digits) {
                unsigned d;
                if (c >= '0' && c <= '9') {
                    d = static_cast<unsigned>(c - '0');
                } else if (hex && c >= 'a' && c <= 'f') {
                    d = static_cast<unsigned>(c - 'a' + 10);
                } else if (hex && c >= 'A' && c <= 'F') {
                    d = static_cast<unsigned>(c - 'A' + 10);
                } else {
                    ok = false;
                    break;
                }
                std::uint64_t base = hex ? 16 : 10;
                // Tests for overflow before multiplying. For 18446744073709551616 the last step
                // has n = 1844674407370955161 and d = 6; the limit (2^64 - 1 - 6) / 10 is
                // 1844674407370955160, so it is refused. With a last digit of 5 the limit equals n
                // and the value fits.
                if (n > (~0ull - d) / base) {
                    ok = false;
                    break;
                }
                n = n * base + d;
            }
            if (ok) {
                return n;
            }
        }
    }
    throw ProfileError(std::string(what) + ": not a number (\"0x..\" or a non-negative integer)");
}

// Does not end the program: the returned 1 is the exit status for the caller to use. The flush is
// there because the terminate path leaves through _Exit, which need not flush streams.
int reportProfileError(const ProfileError& e) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, e.what());
    std::fflush(stderr);
    return 1;
}

// Calling this early brings a bad profile to light at a chosen point instead of at the first later
// use. It leaves through exit, so atexit handlers and static destructors still run, unlike on the
// terminate path.
void requireMachineProfile() {
    try {
        (void)MachineProfile::current();
    } catch (const ProfileError& e) {
        std::exit(reportProfileError(e));
    }
}

// Must take effect only once: a second set_terminate would return our own handler as the previous
// one, and terminateOnProfileError would then call itself without end.
void endOnProfileErrors() {
    static std::once_flag once;
    std::call_once(once, [] { previousTerminate = std::set_terminate(terminateOnProfileError); });
}

// source is used as the prefix of error messages, so it should tell the user where the document
// came from. The stored document can differ from the one passed in, because parse adds entries for
// discrete GPUs.
MachineProfile MachineProfile::fromJson(const nlohmann::json& document, std::string source) {
    MachineProfile p;
    p.raw_ = document;
    p.source_ = std::move(source);
    p.parse();
    return p;
}

MachineProfile MachineProfile::fromFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw ProfileError(file.string() + ": cannot be read");
    }
    nlohmann::json doc;
    try {
        // Library parse errors are converted so that the handlers above, which recognise
        // ProfileError alone, also report a file that is not JSON.
        doc = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw ProfileError(file.string() + ": not JSON: " + e.what());
    }
    return fromJson(doc, file.string());
}

// The environment variable wins and is not checked here, so a wrong folder shows up later, in
// load. Next comes "profiles" beside the executable, then the folder fixed at build time. With the
// error code overload, a failed lookup counts as no directory instead of throwing.
std::filesystem::path MachineProfile::profilesDirectory() {
    std::error_code ec;
    if (const char* env = std::getenv("QUORL_PROFILE_DIR"); env != nullptr && *env != '\0') {
        return env;
    }
    auto beside = executableDirectory() / "profiles";
    if (std::filesystem::is_directory(beside, ec)) {
        return beside;
    }
    return std::filesystem::path(VORN_PROFILE_SOURCE_DIR);
}

MachineProfile MachineProfile::load(std::string_view nameOrPath) {
    std::string s(nameOrPath);
    if (s.empty()) {
        throw ProfileError("empty machine profile name");
    }
    // "lab.json" is therefore opened relative to the working directory, while "lab" is looked up
    // in the profiles folder.
    bool isPath = s.find('/') != std::string::npos || s.ends_with(".json");
    if (isPath) {
        return fromFile(s);
    }
    for (char c : s) {
        // A slash has already sent the text down the path branch, so a name that passes stays
        // directly inside the profiles folder. The cast is needed because isalnum is undefined for
        // negative char values.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
            throw ProfileError("machine profile name \"" + s +
                               "\" has a character other than letters, digits, - _ .");
        }
    }
    const std::filesystem::path folder = profilesDirectory();
    std::error_code ec;
    // Checked before opening so that a mistyped name gets a message with the folder and the
    // variable to set, not just "cannot be read".
    if (!std::filesystem::is_regular_file(folder / (s + ".json"), ec)) {
        throw ProfileError("no machine profile \"" + s + "\" in " + folder.string() +
                           " (QUORL_MACHINE_PROFILE names a profile there or a path to one)");
    }
    return fromFile(folder / (s + ".json"));
}

const MachineProfile& MachineProfile::current() {
    // A static initialiser runs once even with concurrent callers, and it comes before the load
    // below so that an error from the very first load is already covered by the handler.
    static const bool reporting = [] {
        endOnProfileErrors();
        return true;
    }();
    (void)reporting;
    std::lock_guard lock(currentLock);
    // The load runs under the lock, so threads arriving together wait for one load. If it throws,
    // nothing was added and the next call tries again.
    if (currentProfiles.empty()) {
        const char* env = std::getenv("QUORL_MACHINE_PROFILE");
        std::string_view chosen = (env != nullptr && *env != '\0') ? std::string_view(env) : kDefaultName;
        currentProfiles.push_back(load(chosen));
    }
    return currentProfiles.back();
}

// Adds instead of replacing: references from earlier calls keep showing the earlier profile, while
// later calls to current return this one. Called before the first use, it keeps current from
// reading the environment at all.
const MachineProfile& MachineProfile::useForThisProcess(MachineProfile profile) {
    std::lock_guard lock(currentLock);
    currentProfiles.push_back(std::move(profile));
    return currentProfiles.back();
}

// Meant to run once on a fresh object, since the lists it fills are appended to and never cleared.
// The order matters: discrete GPUs are written into the raw document before its pci section is
// read. A throw leaves the object half filled, and fromJson then discards it.
void MachineProfile::parse() {
    const std::string& where = source_;
    if (!raw_.is_object()) {
        fail(where, "a machine profile is a JSON object");
    }
    name_ = text(raw_, "name", where);
    if (name_.empty()) {
        fail(where, "\"name\" is empty");
    }
    vendor_ = text(raw_, "vendor", where);
    // CPUID returns the vendor in three 4-byte registers, so the text must fill exactly 12 bytes.
    if (vendor_.size() != 12 ||
        !std::all_of(vendor_.begin(), vendor_.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
        fail(where, "\"vendor\" must be 12 printable characters");
    }
    if (auto it = raw_.find("brand"); it != raw_.end()) {
        if (!it->is_string() || it->get_ref<const std::string&>().size() > 47) {
            fail(where, "\"brand\" must be text of at most 47 characters");
        }
        brand_ = it->get<std::string>();
    }
    std::uint64_t sig = parseProfileNumber(member(raw_, "signature", where), where + " \"signature\"");
    if (sig > 0x0FFFFFFF) {
        fail(where, "\"signature\" has more than 28 bits");
    }
    signature_ = static_cast<std::uint32_t>(sig);

    if (auto it = raw_.find("features"); it != raw_.end()) {
        if (!it->is_object()) {
            fail(where, "\"features\" must be an object");
        }
        hypervisor_ = flag(*it, "hypervisor", where + " features");
        legacyTopology_ = flag(*it, "legacy_topology", where + " features");
        // Unlike the two flags above, an absent key leaves hybrid_ as it was instead of setting it
        // to false.
        if (it->contains("hybrid")) {
            hybrid_ = flag(*it, "hybrid", where + " features");
        }
    }

    const auto& topo = member(raw_, "topology", where);
    if (!topo.is_object()) {
        fail(where, "\"topology\" must be an object");
    }
    buildTopology(topo);

    if (auto it = raw_.find("pstates"); it != raw_.end()) {
        std::string w = where + " pstates";
        if (!it->is_object()) {
            fail(where, "\"pstates\" must be an object");
        }
        pstates_.busMhz = real(*it, "bus_mhz", w, 100.0, 1.0);
        pstates_.minRatio = count(*it, "min_ratio", w, 1, 255);
        pstates_.baseRatio = count(*it, "base_ratio", w, 1, 255);
        pstates_.maxTurboRatio = count(*it, "max_turbo_ratio", w, 1, 255);
        // Equal values are allowed, so a processor with one fixed ratio can give the same number
        // three times.
        if (!(pstates_.minRatio <= pstates_.baseRatio && pstates_.baseRatio <= pstates_.maxTurboRatio)) {
            fail(where, "pstates: need min_ratio <= base_ratio <= max_turbo_ratio");
        }
    } else {
        fail(where, "missing \"pstates\"");
    }

    {
        const auto& pw = member(raw_, "power", where);
        std::string w = where + " power";
        if (!pw.is_object()) {
            fail(where, "\"power\" must be an object");
        }
        // nullopt makes a key required; ambient_c and tjmax_c fall back to 25 and 100. The last
        // argument is an inclusive lower bound, which keeps the time constant above zero.
        power_.idleW = real(pw, "idle_w", w, std::nullopt, 0.0);
        power_.busyWPerCore = real(pw, "busy_w_per_core", w, std::nullopt, 0.0);
        power_.tdpW = real(pw, "tdp_w", w, std::nullopt, 1.0);
        power_.thermalResistanceCPerW = real(pw, "thermal_resistance_c_per_w", w, std::nullopt, 0.0);
        power_.timeConstantS = real(pw, "time_constant_s", w, std::nullopt, 0.001);
        power_.ambientC = real(pw, "ambient_c", w, 25.0, -50.0);
        power_.tjMaxC = real(pw, "tjmax_c", w, 100.0, 1.0);
    }

    if (auto fb = raw_.find("scheduling_feedback"); fb != raw_.end()) {
        const std::string w = where + " scheduling_feedback";
        SchedulingFeedback f;
        f.table = parseProfileNumber(member(*fb, "table", w), w + " table");
        const auto classes = parseProfileNumber(member(*fb, "classes", w), w + " classes");
        // The low 12 bits must be clear: 0x1000 passes and 0x1800 does not. The class count is
        // checked before it is narrowed below.
        if (f.table == 0 || (f.table & 0xFFF) != 0 || classes == 0 || classes > 255) {
            fail(w, "needs a page-aligned \"table\" and 1 to 255 \"classes\"");
        }
        f.classes = static_cast<unsigned>(classes);
        feedback_ = f;
    }

    // Each discrete GPU is a PCI function of the vendor with a 64-bit first BAR, and behind that
    // BAR a window of card registers that the shared device model answers.
    if (const auto gpus = raw_.find("discrete_gpus"); gpus != raw_.end()) {
        // Position of the card in the configured list; the generated registers carry it as "gpu"
        // so that they can be traced back to their card.
        std::size_t index = 0;
        for (const auto& gpu : DiscreteGpus::configs(*gpus, where)) {
            char hex[32];
            // Inside this loop the name text means this lambda, not the function that reads a text
            // member. It writes numbers as "0x.." strings, a form parseProfileNumber accepts.
            auto text = [&hex](std::uint64_t v) {
                std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(v));
                return std::string(hex);
            };
            // In a PCI memory BAR, the value 4 in the low bits marks a 64-bit address, so a BAR at
            // 0xE0000000 is stored as "0xE0000004".
            const nlohmann::json function = {{"vendor", "0x7A11"},
                                             {"device", text(gpu.deviceId)},
                                             {"class", "0x030000"},
                                             {"config", {{"0x10", text(gpu.bar | 0x4)}}}};
            // A document this expansion already ran on (a copy of raw()) holds the same function.
            if (raw_["pci"].contains(gpu.key) && raw_["pci"][gpu.key] != function)
                fail(where, "discrete GPU " + gpu.key + " is also in \"pci\"");
            // Written into the raw document so that the pci loop below checks and lists the card
            // like a function the profile declares itself.
            raw_["pci"][gpu.key] = function;
            nlohmann::json registers = nlohmann::json::object();
            for (const std::uint32_t offset :
                 {DiscreteGpus::kPerfLimitReasons, DiscreteGpus::kThermalMargin, DiscreteGpus::kTccRegister,
                  DiscreteGpus::kPowerUnit, DiscreteGpus::kEnergyCounter, DiscreteGpus::kPowerLimit,
                  DiscreteGpus::kThermalStatus}) {
                registers[text(offset)] = {{"behaviour", "discrete_gpu"},
                                           {"gpu", index},
                                           {"bytes", offset == DiscreteGpus::kPowerLimit ? 8 : 4}};
            }
            // The "bar" text points at config offset 0x10 of the function added above. An entry
            // with this key is replaced, not merged, so expanding an already expanded document
            // gives the same result.
            raw_["mmio"]["discrete_gpu " + gpu.key] = {{"bar", gpu.key + "/0x10"},
                                                       {"size", text(DiscreteGpus::kRegisterWindow)},
                                                       {"registers", registers}};
            ++index;
        }
    }
    // Looked up only now, because the expansion above may have created or extended this section.
    const auto& pci = member(raw_, "pci", where);
    if (!pci.is_object()) {
        fail(where, "\"pci\" must be an object keyed \"bus:device.function\"");
    }
    for (const auto& [key, dev] : pci.items()) {
        PciDevice d;
        d.key = key;
        unsigned b = 0, dv = 0, f = 0;
        char c1 = 0, c2 = 0;
        std::istringstream is(key);
        std::string rest;
        // Numbers are decimal, so "0:31.3" is device 31 and a hex digit such as 1f fails. Reading
        // rest must fail; if it succeeds, text follows the function number and the key is refused.
        if (!(is >> b >> c1 >> dv >> c2 >> f) || c1 != ':' || c2 != '.' || (is >> rest) || b > 255 ||
            dv > 31 || f > 7) {
            fail(where, "pci key \"" + key + "\" is not bus:device.function");
        }
        d.bus = b;
        d.device = dv;
        d.function = f;
        std::string w = where + " pci " + key;
        if (!dev.is_object()) {
            fail(w, "must be an object");
        }
        auto vendor = parseProfileNumber(member(dev, "vendor", w), w + " vendor");
        auto device = parseProfileNumber(member(dev, "device", w), w + " device");
        // 0xFFFF is excluded because an absent function reads as all ones and could not be told
        // from a present one.
        if (vendor == 0 || vendor >= 0xFFFF || device == 0 || device >= 0xFFFF) {
            fail(w, "vendor and device must be from 0x0001 to 0xFFFE");
        }
        d.vendorId = static_cast<std::uint16_t>(vendor);
        d.deviceId = static_cast<std::uint16_t>(device);
        if (auto cfg = dev.find("config"); cfg != dev.end()) {
            if (!cfg->is_object()) {
                fail(w, "\"config\" must be an object of offset: value");
            }
            for (const auto& [off, val] : cfg->items()) {
                // Object keys are plain strings; wrapping one as a JSON value lets an offset be
                // written as "0x10" or "16" under the same rules as other numbers.
                auto o = parseProfileNumber(nlohmann::json(off), w + " config offset");
                if (o > 4095) {
                    fail(w, "config offset " + off + " beyond 4095");
                }
                // Called only for its check, and the result is dropped: PciDevice keeps no config
                // values, which stay in the raw document.
                parseProfileNumber(val, w + " config " + off);
            }
        }
        // Compares the parsed numbers, not the keys, so "0:2.0" and "00:02.0" are caught as one
        // function.
        if (pciDevice(b, dv, f) != nullptr) {
            fail(w, "listed twice");
        }
        pci_.push_back(std::move(d));
    }
    // hostBridgeId relies on this check and uses the lookup's result without testing it.
    if (pciDevice(0, 0, 0) == nullptr) {
        fail(where, "pci: the host bridge 0:0.0 is missing");
    }

    if (auto it = raw_.find("acpi"); it != raw_.end()) {
        if (!it->is_object()) {
            fail(where, "\"acpi\" must be an object keyed by table signature");
        }
        for (const auto& [sig4, table] : it->items()) {
            if (sig4.size() != 4 || !std::all_of(sig4.begin(), sig4.end(), [](char c) {
                    return std::isupper(static_cast<unsigned char>(c)) ||
                           std::isdigit(static_cast<unsigned char>(c));
                })) {
                fail(where, "acpi table signature \"" + sig4 + "\" is not 4 upper-case letters or digits");
            }
            if (!table.is_object()) {
                fail(where, "acpi table " + sig4 + " must be an object");
            }
            buildAcpiTable(sig4, table);  // refuses contents that make no table
            acpiTables_.push_back(sig4);
        }
    }

    // Only the outer shape is checked here. The entries stay in the raw document and are reached
    // through section.
    for (const char* s : {"cpuid", "msr", "mmio", "ports"}) {
        if (auto it = raw_.find(s); it != raw_.end() && !it->is_object()) {
            fail(where, std::string("\"") + s + "\" must be an object");
        }
    }
    if (auto it = raw_.find("load"); it != raw_.end()) {
        auto share = [](const nlohmann::json& v) {
            return v.is_number() && v.get<double>() >= 0.0 && v.get<double>() <= 1.0;
        };
        // share is false for a list, so a list fails here and is judged again below: [0.5, 1]
        // passes, while [] and [0.5, 2] do not.
        bool ok = (it->is_string() && it->get_ref<const std::string&>() == "host") || share(*it);
        if (it->is_array()) {
            // One busy share per logical CPU; CPUs beyond the list are idle.
            ok = !it->empty() && std::all_of(it->begin(), it->end(), share);
        }
        if (!ok) {
            fail(where, "\"load\" must be \"host\", a busy share from 0 to 1, or a list of shares per CPU");
        }
    }
}

// Each stage reads the one before it: core types give the APIC ID shifts, then come the node
// count, the CPU list, the groups and finally the node masks. CPUs are numbered by package, core
// type, core and thread, so the threads of a core are neighbours; the group code depends on that
// order.
void MachineProfile::buildTopology(const nlohmann::json& topo) {
    const std::string where = source_ + " topology";
    packages_ = count(topo, "packages", where, 1, 64);
    const auto& cores = member(topo, "cores", where);
    if (!cores.is_array() || cores.empty()) {
        throw ProfileError(where + ": \"cores\" must be a non-empty list");
    }
    for (const auto& c : cores) {
        if (!c.is_object()) {
            throw ProfileError(where + ": each core entry must be an object");
        }
        CoreType t;
        t.name = text(c, "type", where);
        t.threads = count(c, "threads", where, 1, 8);
        t.count = count(c, "count", where, 1, 1024);
        bool small = t.name == "small";
        // A type named anything but "small" gets 0x40 unless the profile gives its own value.
        t.cpuidCoreType = static_cast<std::uint8_t>(c.contains("cpuid_core_type")
                                                        ? count(c, "cpuid_core_type", where, 0, 255)
                                                        : (small ? 0x20 : 0x40));
        t.nativeModelId = c.contains("native_model") ? count(c, "native_model", where, 0, 0xFFFFFF) : 1u;
        for (const auto& other : coreTypes_) {
            if (other.name == t.name) {
                throw ProfileError(where + ": core type \"" + t.name + "\" listed twice");
            }
        }
        coreTypes_.push_back(std::move(t));
    }
    // Faster cores get the higher efficiency class, as the operating system reports them.
    if (coreTypes_.size() > 1) {
        for (auto& t : coreTypes_) {
            t.efficiencyClass = t.name == "small" ? 0 : 1;
        }
    }
    // Runs after the defaults so that an explicit class wins. Index i matches in both lists
    // because the first loop added one core type per entry, in order.
    for (std::size_t i = 0; i < cores.size(); ++i) {
        if (cores[i].contains("efficiency_class")) {
            coreTypes_[i].efficiencyClass =
                static_cast<std::uint8_t>(count(cores[i], "efficiency_class", where, 0, 255));
        }
    }

    const unsigned corePerPkg = coresPerPackage();
    // The widest core type sets the thread field for every core. With 6 cores of 2 threads and 8
    // of 1, the thread field takes 1 bit and the 14 cores take 4, so the package number starts at
    // bit 5.
    smtShift_ = ceilLog2(maxThreadsPerCore());
    packageShift_ = smtShift_ + ceilLog2(corePerPkg);
    const unsigned total = packages_ * threadsPerPackage();
    if (total > 2048) {
        throw ProfileError(where + ": more than 2048 logical CPUs");
    }

    // NUMA: one node per package, or a given number of nodes splitting packages by cores.
    unsigned nodes = packages_;
    if (auto it = topo.find("numa"); it != topo.end()) {
        if (it->is_string() && it->get_ref<const std::string&>() == "package") {
            nodes = packages_;
        } else {
            nodes = count(topo, "numa", where, 1, 64);
            // With 2 packages of 8 cores, 4 nodes pass because each gets 4 cores; 3 nodes fail
            // because they do not divide among the packages. A single node may span all packages.
            if (nodes != 1 && (nodes % packages_ != 0 || corePerPkg % (nodes / packages_) != 0)) {
                throw ProfileError(where +
                                   ": \"numa\" must be 1, \"package\", or split each package's cores evenly");
            }
        }
    }
    // Zero marks the case of one node for the whole machine, where dividing by the package count
    // would not give a usable share.
    const unsigned nodesPerPkg = nodes == 1 ? 0 : nodes / packages_;

    unsigned index = 0, globalCore = 0;
    for (unsigned pkg = 0; pkg < packages_; ++pkg) {
        unsigned core = 0;
        for (unsigned ti = 0; ti < coreTypes_.size(); ++ti) {
            for (unsigned k = 0; k < coreTypes_[ti].count; ++k, ++core, ++globalCore) {
                for (unsigned th = 0; th < coreTypes_[ti].threads; ++th) {
                    LogicalCpu cpu;
                    cpu.index = index++;
                    cpu.package = pkg;
                    cpu.core = core;
                    cpu.globalCore = globalCore;
                    cpu.thread = th;
                    cpu.coreType = ti;
                    // With the shifts of 1 and 5 from the example above, thread 0 of core 6 in
                    // package 1 gets 32 + 12 = 44. IDs have gaps where a core has fewer threads
                    // than the widest or a field is not full, so an ID is not a CPU index.
                    cpu.apicId = (pkg << packageShift_) | (core << smtShift_) | th;
                    // With 8 cores per package and 2 nodes per package, core 5 of package 1 lands
                    // in node 1 * 2 + 5 / 4 = 3. The split is by cores, so nodes with mixed core
                    // types can hold different numbers of CPUs.
                    cpu.numaNode =
                        nodesPerPkg == 0 ? 0 : pkg * nodesPerPkg + core / (corePerPkg / nodesPerPkg);
                    cpus_.push_back(cpu);
                }
            }
        }
    }

    // Groups: at most 64 CPUs each. "auto" packs whole NUMA nodes into groups and splits a node
    // larger than a group into equal parts; a list gives the sizes of consecutive groups.
    // Cores never straddle a group boundary.
    std::vector<unsigned> coreFirstCpu;
    for (const auto& c : cpus_) {
        if (c.thread == 0) {
            coreFirstCpu.push_back(c.index);
        }
    }
    // A core ends where the next one begins, and the last ends at total. First CPUs 0, 2, 4 and 5
    // with 6 CPUs in all give sizes 2, 2, 1 and 1.
    auto coreSize = [&](std::size_t k) {
        return (k + 1 < coreFirstCpu.size() ? coreFirstCpu[k + 1] : total) - coreFirstCpu[k];
    };
    std::vector<unsigned> sizes;
    const auto groupsIt = topo.find("groups");
    if (groupsIt == topo.end() ||
        (groupsIt->is_string() && groupsIt->get_ref<const std::string&>() == "auto")) {
        // Cores of each NUMA node, in order.
        std::vector<std::vector<unsigned>> nodeCores(nodes);
        for (std::size_t k = 0; k < coreFirstCpu.size(); ++k) {
            nodeCores[cpus_[coreFirstCpu[k]].numaNode].push_back(coreSize(k));
        }
        unsigned fill = 64;  // forces a new group first
        for (const auto& coresOfNode : nodeCores) {
            unsigned n = 0;
            for (unsigned s : coresOfNode) {
                n += s;
            }
            // Rounds up: 64 CPUs stay in one part, 96 need two.
            unsigned parts = (n + 63) / 64;
            std::size_t k = 0;
            unsigned left = n;
            for (unsigned p = 0; p < parts; ++p) {
                // An even share of what is left, rounded up. 130 CPUs in 2-thread cores aim for
                // 44, then 43, which whole cores raise to 44, and the last part takes the
                // remaining 42.
                unsigned target = (left + (parts - p) - 1) / (parts - p);
                unsigned part = 0;
                // Takes whole cores until the target is reached, and stops early if the next core
                // would pass 64. The last part ignores the target and takes whatever still fits.
                while (k < coresOfNode.size() && part + coresOfNode[k] <= 64 &&
                       (part < target || p + 1 == parts)) {
                    part += coresOfNode[k++];
                }
                left -= part;
                // A part joins the open group if it fits, so three nodes of 24 CPUs make groups of
                // 48 and 24. The starting fill of 64 guarantees that a group exists before
                // sizes.back() is used.
                if (fill + part > 64) {
                    sizes.push_back(0);
                    fill = 0;
                }
                sizes.back() += part;
                fill += part;
            }
            // Whole cores may not fill the parts. 64 cores of 3 threads make 192 CPUs and 3 parts,
            // but a part holds at most 21 such cores, so one is left over.
            if (k != coresOfNode.size()) {
                throw ProfileError(where + ": the cores of a NUMA node do not fit its processor groups");
            }
        }
    } else if (groupsIt->is_array() && !groupsIt->empty()) {
        unsigned sum = 0;
        for (const auto& g : *groupsIt) {
            auto n = parseProfileNumber(g, where + " groups");
            if (n < 1 || n > 64) {
                throw ProfileError(where + ": a processor group holds 1 to 64 CPUs");
            }
            sizes.push_back(static_cast<unsigned>(n));
            sum += static_cast<unsigned>(n);
        }
        if (sum != total) {
            throw ProfileError(where + ": group sizes add up to " + std::to_string(sum) + ", not " +
                               std::to_string(total) + " logical CPUs");
        }
        unsigned boundary = 0;
        for (unsigned s : sizes) {
            boundary += s;
            // boundary is the first CPU of the next group, and a nonzero thread there means its
            // core began in the group before. With 2-thread cores, sizes of 3 and 5 fail at CPU 3.
            // The end of the last group is skipped because no CPU follows it.
            if (boundary < total && cpus_[boundary].thread != 0) {
                throw ProfileError(where + ": a processor group boundary splits a core");
            }
        }
    } else {
        throw ProfileError(where + ": \"groups\" must be \"auto\" or a list of group sizes");
    }
    unsigned first = 0;
    for (unsigned g = 0; g < sizes.size(); ++g) {
        // Groups are consecutive runs of CPU indices, which is what lets cpuAt find a CPU by
        // adding the bit to firstCpu.
        groups_.push_back(ProcessorGroup{first, sizes[g]});
        for (unsigned i = 0; i < sizes[g]; ++i) {
            cpus_[first + i].group = g;
            cpus_[first + i].groupBit = i;
        }
        first += sizes[g];
    }
    for (unsigned n = 0; n < nodes; ++n) {
        NumaNode node;
        node.number = n;
        for (const auto& c : cpus_) {
            if (c.numaNode != n) {
                continue;
            }
            // CPUs are visited in index order and groups are index runs, so comparing with the
            // last mask is enough to keep one mask per group. A group holds at most 64 CPUs, so
            // the bit always fits the 64-bit mask.
            if (node.groupMasks.empty() || node.groupMasks.back().group != c.group) {
                node.groupMasks.push_back(GroupMask{c.group, 0});
            }
            node.groupMasks.back().mask |= 1ull << c.groupBit;
        }
        // A node that spans several groups reports just the first here; groupMasks has the full
        // set. front() is valid because the checks on "numa" leave each node at least one core.
        node.group = node.groupMasks.front().group;
        node.groupMask = node.groupMasks.front().mask;
        numa_.push_back(node);
    }
}

unsigned MachineProfile::coresPerPackage() const {
    unsigned n = 0;
    for (const auto& t : coreTypes_) {
        n += t.count;
    }
    return n;
}

unsigned MachineProfile::threadsPerPackage() const {
    unsigned n = 0;
    for (const auto& t : coreTypes_) {
        n += t.count * t.threads;
    }
    return n;
}

unsigned MachineProfile::maxThreadsPerCore() const {
    unsigned n = 1;
    for (const auto& t : coreTypes_) {
        n = std::max(n, t.threads);
    }
    return n;
}

// Throws for an index that is not present, while cpuAt reports a position outside its group as
// nullopt.
const LogicalCpu& MachineProfile::cpu(unsigned index) const {
    if (index >= cpus_.size()) {
        throw std::out_of_range("logical CPU " + std::to_string(index) + " is not present");
    }
    return cpus_[index];
}

std::optional<unsigned> MachineProfile::cpuAt(unsigned group, unsigned bit) const {
    if (group >= groups_.size() || bit >= groups_[group].count) {
        return std::nullopt;
    }
    return groups_[group].firstCpu + bit;
}

// The pointer refers into the profile's own list, so it must not outlive the profile. parse also
// calls this while the list is still growing, to find duplicates.
const PciDevice* MachineProfile::pciDevice(unsigned bus, unsigned device, unsigned function) const {
    for (const auto& d : pci_) {
        if (d.bus == bus && d.device == device && d.function == function) {
            return &d;
        }
    }
    return nullptr;
}

std::uint16_t MachineProfile::hostBridgeId() const {
    return pciDevice(0, 0, 0)->deviceId;  // presence checked when parsed
}

// Looks only at function 0:2.0, so a discrete GPU at another address is not reported here.
std::optional<std::uint16_t> MachineProfile::graphicsDeviceId() const {
    if (const auto* d = pciDevice(0, 2, 0)) {
        return d->deviceId;
    }
    return std::nullopt;
}

bool MachineProfile::hasAcpiTable(std::string_view signature) const {
    return std::find(acpiTables_.begin(), acpiTables_.end(), signature) != acpiTables_.end();
}

// An absent section yields a shared null value, so callers can test the result without handling an
// exception; a section written as null looks the same. What discrete GPUs added to "pci" and
// "mmio" is included.
const nlohmann::json& MachineProfile::section(std::string_view name) const {
    static const nlohmann::json null;
    auto it = raw_.find(std::string(name));
    return it == raw_.end() ? null : *it;
}

}  // namespace vorn::platform
