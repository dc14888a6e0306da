/*
 * Changes the processor's power limit, its time window and the turbo switch through machine
 * registers, and puts them back later from a JSON record. changeOnce takes the lock file, writes
 * the prior values to the reset file and then changes the registers; restorePowerLevels checks
 * that file, writes the values back and removes both files. The two share readResetText and
 * checkResetDocument, which decide what counts as a usable record. A PowerState must pass through
 * readPowerLimit before any conversion between watts and register units, as its factor starts at
 * 0.
 */
#include "workers/plr_stress/PowerLimits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/win/Paths.h"
#include "sdk/cpuutil/CpuUtility.h"
#include "sdk/jsondepth/JsonDepth.h"
#include "sdk/plexa/Plexa.h"

namespace vorn::workers::plr {

namespace fs = std::filesystem;

namespace {

constexpr char kFolder[] = "C:\\Program Files\\Quorl Corporation\\Quorl(R)Vorn\\";

fs::path inFolder(const char* name) {
    return win::mapWindowsPath(std::string(kFolder) + name);
}

void line(const std::string& text) {
    // std::endl flushes each message, so text already printed is not lost in a buffer when the
    // process is killed.
    std::cout << text << std::endl;
}

std::uint32_t readMsr(std::uint32_t msr, std::uint64_t& value) {
    MSRRecord record{};
    record.cpu = 0;
    record.msr = msr;
    const std::uint32_t status = ReadMSR(&record);
    // The value is assembled even after a failed read, so callers test the status before they use
    // it.
    value = (std::uint64_t{record.hiContent} << 32) | record.loContent;
    return status;
}

std::uint32_t writeMsr(std::uint32_t msr, std::uint64_t value) {
    MSRRecord record{};
    record.cpu = 0;
    record.msr = msr;
    record.hiContent = static_cast<std::uint32_t>(value >> 32);
    record.loContent = static_cast<std::uint32_t>(value);
    return WriteMSR(&record);
}

// Writes `text` to `path` durably: a private temporary file beside it, flushed to disk, then
// renamed over it, so a worker killed at any moment leaves the old file or the new one.
bool writeDurably(const fs::path& path, const std::string& text) {
    // The same folder means the same file system, which rename needs. A temporary file left by a
    // killed worker is unlinked first, or O_EXCL would refuse to create a new one.
    const fs::path temporary = path.string() + ".tmp";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // The data is flushed before the rename; otherwise a crash could leave the final name on a
    // file whose contents had not reached the disk.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // close stands first in the expression so that it runs even when the write has failed.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) {
        // Flushing the folder makes the rename itself last through a power loss. A failure here is
        // not reported, since the new file is already in place.
        if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return true;
    }
    ::unlink(temporary.c_str());
    return false;
}

// The reset file as read without following a link; nullopt when it is missing, the text else.
std::optional<std::string> readResetText(std::string& error) {
    const int fd = ::open(resetFile().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is a normal state and leaves `error` empty. Other failures, such as a
        // link refused by O_NOFOLLOW, return an empty text with `error` set, so restorePowerLevels
        // can tell the two apart.
        if (errno != ENOENT) {
            error = std::string("cannot open the reset file: ") + std::strerror(errno);
            return std::string();
        }
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
        // The size is tested after each append, so the text can pass 1 MiB by at most one
        // 4096-byte buffer.
        if (text.size() > (1u << 20)) {
            error = "the reset file is too large";
            break;
        }
    }
    ::close(fd);
    return text;
}

// A reset document's members, checked: null or an object with "PL1" and "PL1Time" together and
// every value in range. The reason of a refusal in `error`.
struct ResetValues {
    std::optional<double> pl1;
    std::optional<std::uint32_t> window;
    std::optional<int> turbo;
};

std::optional<ResetValues> checkResetDocument(const nlohmann::json& doc, std::string& error) {
    ResetValues v;
    // null is a valid record: changeOnce writes it when it had neither a limit nor a turbo state
    // to record. A restore then changes no register and removes both files.
    if (doc.is_null()) {
        return v;
    }
    if (!doc.is_object()) {
        error = "the reset file holds no object";
        return std::nullopt;
    }
    if (doc.contains("PL1") != doc.contains("PL1Time")) {
        error = "the reset file has only one of \"PL1\" and \"PL1Time\"";
        return std::nullopt;
    }
    if (doc.contains("PL1")) {
        const auto& pl1 = doc["PL1"];
        const auto& window = doc["PL1Time"];
        // PL1 is in watts and may be a fraction such as 62.5; PL1Time is the raw register field
        // and must be whole.
        if (!pl1.is_number() || !window.is_number_integer()) {
            error = "\"PL1\" or \"PL1Time\" is not a number";
            return std::nullopt;
        }
        const double watts = pl1.get<double>();
        const std::int64_t field = window.get<std::int64_t>();
        // The window field has 7 bits, so 0x7F is the largest value that can be written back. The
        // check comes before the cast to unsigned, where a negative number would turn into a large
        // one.
        if (!std::isfinite(watts) || watts <= 0 || field < 0 || field > 0x7F) {
            error = "\"PL1\" or \"PL1Time\" is out of range";
            return std::nullopt;
        }
        v.pl1 = watts;
        v.window = static_cast<std::uint32_t>(field);
    }
    if (doc.contains("turboenabled")) {
        const auto& turbo = doc["turboenabled"];
        // JSON true and false are not integers to this test, so they are refused as well.
        if (!turbo.is_number_integer() ||
            (turbo.get<std::int64_t>() != 0 && turbo.get<std::int64_t>() != 1)) {
            error = "\"turboenabled\" is neither 0 nor 1";
            return std::nullopt;
        }
        v.turbo = static_cast<int>(turbo.get<std::int64_t>());
    }
    return v;
}

// The PL1 field for `watts` (truncated, as the register holds whole power units); nullopt when it
// does not fit the 15-bit field or would be 0.
std::optional<std::uint32_t> pl1FieldFor(double factor, double watts) {
    // Written as a negation so that NaN is refused together with 0, the factor of a PowerState
    // that has not been read.
    if (!(factor > 0) || !std::isfinite(watts) || watts <= 0) {
        return std::nullopt;
    }
    const double units = std::trunc(watts * factor);
    if (units < 1 || units > kPl1FieldMask) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(units);
}

}  // namespace

fs::path catalogueFile() {
    return inFolder("workload_powerlevels.json");
}
fs::path resetFile() {
    return inFolder("workload_reset.json");
}
fs::path lockFile() {
    return inFolder("pl_lock.json");
}

bool trustedFolder(const fs::path& folder) {
    // lstat examines a link itself, so a link to a folder fails S_ISDIR. Mode 0755 owned by root
    // passes, 0775 does not.
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool initHardwareAccess() {
    const std::uint32_t status = PlexaInitialize();
    if (status != 1) {
        line("Unable to initialize the PLEXALIB library " + std::to_string(status));
        return false;
    }
    return true;
}

bool terminateHardwareAccess() {
    if (PlexaTerminate() != 1) {
        line("Unable to terminate the PLEXALIB library");
        return false;
    }
    return true;
}

bool readPowerLimit(PowerState& state) {
    std::uint64_t value = 0;
    if (const auto status = readMsr(kPowerUnitMsr, value); status != 1) {
        line("RAPL MSR READ FAILED : " + std::to_string(status));
        return false;
    }
    // The low four bits are an exponent: 3 gives a factor of 8, so one register unit is 1/8 W.
    // Watts are multiplied by the factor, and fields divided by it.
    state.factor = std::ldexp(1.0, static_cast<int>(value & 0xF));
    if (const auto status = readMsr(kPowerLimitMsr, value); status != 1) {
        line(" POWERLIMIT MSR READ FAILED : " + std::to_string(status));
        // Not fatal: the TDP can still be read with the factor, and changeOnce leaves a limit
        // alone that it could not record.
        state.limitKnown = false;
        return true;
    }
    state.limitKnown = true;
    state.pl1Field = static_cast<std::uint32_t>(value) & kPl1FieldMask;
    state.windowField = (static_cast<std::uint32_t>(value) & kWindowMask) >> kWindowShift;
    return true;
}

std::uint64_t priorPl1Watts(const PowerState& state) {
    // Field 500 at factor 8 is 62.5 W and comes back as 62. The reset file therefore takes its
    // value from the field, not from here.
    return state.limitKnown ? static_cast<std::uint64_t>(state.pl1Field / state.factor) : 0;
}

bool readTdp(PowerState& state) {
    std::uint64_t value = 0;
    if (readMsr(kPowerInfoMsr, value) != 1) {
        line("MSR READ FAILED");
        return false;
    }
    // Needs the factor from an earlier readPowerLimit on the same state. A field of 1000 at factor
    // 8 is 125 W.
    state.tdpWatts = static_cast<std::uint32_t>((value & kPl1FieldMask) / state.factor);
    return true;
}

std::int64_t writePl1Field(std::uint32_t field) {
    std::uint64_t value = 0;
    if (const auto status = readMsr(kPowerLimitMsr, value); status != 1) {
        line("setPL MSR READ FAILED :" + std::to_string(status));
        return status;
    }
    // The register also holds the time window and a second limit in its upper half, so the other
    // bits are kept as read.
    value = (value & ~std::uint64_t{kPl1FieldMask}) | (field & kPl1FieldMask);
    if (const auto status = writeMsr(kPowerLimitMsr, value); status != 1) {
        line("MSR WRITE FAILED");
        return status;
    }
    return 0;
}

std::int64_t writePl1(const PowerState& state, double watts) {
    const auto field = pl1FieldFor(state.factor, watts);
    if (!field) {
        line("PL1 of " + std::to_string(watts) + " W is out of range");
        return -1;
    }
    return writePl1Field(*field);
}

std::int64_t writePl1TimeWindow(std::uint32_t value) {
    std::uint64_t current = 0;
    if (const auto status = readMsr(kPowerLimitMsr, current); status != 1) {
        line("PL Time MSR READ FAILED : " + std::to_string(status));
        return status;
    }
    // `value` is already in register position, unlike the argument of writePl1Field: kRunWindow is
    // 8 << 17, and a restore shifts its stored field before the call.
    current = (current & ~std::uint64_t{kWindowMask}) | (value & kWindowMask);
    if (const auto status = writeMsr(kPowerLimitMsr, current); status != 1) {
        line("PL Time MSR WRITE FAILED : " + std::to_string(status));
        return status;
    }
    return 0;
}

int setTurbo(bool enabled) {
    std::uint64_t value = 0;
    if (readMsr(kMiscEnableMsr, value) != 1) {
        line("MSR READ FAILED");
        return -1;
    }
    constexpr std::uint64_t kTurboDisable = std::uint64_t{1} << 38;
    // The bit disables turbo, so enabling means clearing it.
    value = enabled ? (value & ~kTurboDisable) : (value | kTurboDisable);
    if (writeMsr(kMiscEnableMsr, value) != 1) {
        line("MSR WRITE FAILED");
        return -1;
    }
    return 0;
}

int priorTurboState() {
    std::uint32_t state = 0;
    const auto status = IsTurboSupportEnabled(0, &state);
    if (status != 1) {
        return -1;
    }
    // The library's 3 is disabled and 2 is enabled. The -1 for other answers keeps changeOnce from
    // recording or touching turbo.
    return state == 3 ? 0 : state == 2 ? 1 : -1;
}

// Of the workers of a run, the one that creates the lock file makes the change and the others
// return at once. The steps must stay in this order: lock, read the prior state, record it
// durably, then write the registers. A worker killed between the last two leaves a record that
// matches the untouched registers, so a restore does no harm.
void changeOnce(const PowerState& state, int level, std::uint32_t pl1Watts,
                std::optional<std::uint32_t> rowTurbo) {
    const fs::path lock = lockFile();
    if (!trustedFolder(lock.parent_path())) {
        return;
    }
    // The lock is held open until the process ends; its existence is the lock.
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    // Either another worker has won or an earlier run was not restored. In both cases the
    // registers stay as they are.
    if (fd < 0) {
        return;
    }
    const bool changeLimit = level != 100 && state.limitKnown;
    const int turbo = priorTurboState();

    // The prior values are on disk before any register changes. A reset file left by an earlier
    // run that was never restored holds the values from before that run: those stay.
    nlohmann::json doc = nullptr;
    std::string ignored;
    // A file nested too deep to be written again is replaced, as one that is not JSON is.
    if (auto text = readResetText(ignored); text && !text->empty() && !vorn::jsonNestedDeeperThan(*text)) {
        // The third argument turns exceptions off, so bad JSON comes back as a discarded value and
        // is then replaced.
        auto old = nlohmann::json::parse(*text, nullptr, false);
        if (!old.is_discarded() && checkResetDocument(old, ignored) && old.is_object()) {
            doc = std::move(old);
        }
    }
    // Testing "PL1" covers "PL1Time" too, because checkResetDocument accepts them only as a pair.
    // On the initial null, contains answers false and the first assignment turns it into an
    // object.
    if (changeLimit && !doc.contains("PL1")) {
        // The factor is a power of two, so the quotient is exact and pl1FieldFor gets the same
        // field back: 500 / 8 = 62.5, and 62.5 * 8 = 500.
        doc["PL1"] = state.pl1Field / state.factor;
        doc["PL1Time"] = state.windowField;
    }
    if (turbo >= 0 && !doc.contains("turboenabled")) {
        doc["turboenabled"] = turbo;
    }
    if (!writeDurably(resetFile(), doc.dump(4, ' ', false) + "\n")) {
        return;  // nothing recorded, so nothing changed
    }
    if (changeLimit) {
        writePl1(state, pl1Watts);
        writePl1TimeWindow(kRunWindow);
    }
    // Turbo is set whatever the level, but only when its prior state was determined and so stands
    // in the reset file.
    if (rowTurbo && turbo >= 0) {
        setTurbo(*rowTurbo != 0);
    }
}

int restorePowerLevels() {
    if (!initHardwareAccess()) {
        line("driver init failed");
        return 1;
    }
    auto finish = [](int code) { return terminateHardwareAccess() ? code : 1; };
    auto refuse = [&](const std::string& reason) {
        line("Unable to restore power levels: " + reason);
        return finish(1);
    };
    std::string error;
    const auto text = readResetText(error);
    // Nothing to restore counts as success. The lock file is left where it is.
    if (!text) {
        return finish(0);
    }
    if (!error.empty()) {
        return refuse(error);
    }
    if (!trustedFolder(resetFile().parent_path())) {
        return refuse("the folder of the reset file may be written by other users");
    }
    if (vorn::jsonNestedDeeperThan(*text)) {
        return refuse("the reset file's " + vorn::jsonTooDeepReason());
    }
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded()) {
        return refuse("the reset file is not JSON");
    }
    const auto values = checkResetDocument(doc, error);
    if (!values) {
        return refuse(error);
    }
    if (values->pl1) {
        PowerState state;
        if (!readPowerLimit(state)) {
            return refuse("the power unit cannot be read");
        }
        // This is the last check of a value: the window and turbo were checked with the document,
        // so an unusable number is refused before the first register write.
        const auto field = pl1FieldFor(state.factor, *values->pl1);
        if (!field) {
            return refuse("\"PL1\" is out of range");
        }
        if (writePl1Field(*field) != 0 || writePl1TimeWindow(*values->window << kWindowShift) != 0) {
            return refuse("the power limit cannot be written");
        }
    }
    if (values->turbo && setTurbo(*values->turbo == 1) != 0) {
        return refuse("the turbo state cannot be written");
    }
    std::error_code ec;
    // The reset file goes first. Were the lock removed before it, a new worker could take the lock
    // and write its own record, which this line would then delete.
    fs::remove(resetFile(), ec);
    fs::remove(lockFile(), ec);
    return finish(0);
}

}  // namespace vorn::workers::plr
