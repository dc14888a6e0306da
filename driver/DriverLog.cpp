/*
 * Keeps a small table of named, use-counted log packages and turns trace calls into debugger
 * lines. A library opens its package by name, passes the handle to each print and closes it at the
 * end. Printing needs a level bit that is set both in the call and in the package.
 */
#include "driver/DriverLog.h"

#include <cstdio>
#include <cstring>

#include "driver/DriverPlatform.h"

namespace plexa::drv {

// Searches all slots for the name before taking a free one, so a name never occupies two slots.
// When the table is full, *out is left unwritten.
NtStatus DriverLog::registerPackage(const char* name, LogPackage** out) {
    if (!name || !out) return kStatusNoMoreEntries;
    for (auto& s : slots_) {
        if (s && s->name == name) {
            ++s->useCount;
            *out = s.get();
            return kStatusSuccess;
        }
    }
    for (auto& s : slots_) {
        if (!s) {
            s = std::make_unique<LogPackage>();
            s->name = name;
            s->useCount = 1;
            *out = s.get();
            return kStatusSuccess;
        }
    }
    return kStatusNoMemory;
}

NtStatus DriverLog::setTraceType(LogPackage* handle, std::uint64_t mask, bool on) {
    if (!handle) return kStatusNoMoreEntries;
    bool known = false;
    for (auto& s : slots_) known = known || s.get() == handle;
    // The handle is compared with the live slots before its options are read, so a stale pointer
    // is refused without being dereferenced.
    if (!known || (mask & kLogAllLevels) == 0 || (handle->options & kOptionLocked))
        return kStatusInvalidParameter;
    if (on)
        handle->levelMask |= mask;
    else
        handle->levelMask &= ~mask;
    return kStatusSuccess;
}

NtStatus DriverLog::releasePackage(LogPackage* handle) {
    if (!handle) return kStatusNoMoreEntries;
    for (auto& s : slots_) {
        if (s && s->name == handle->name) {
            // The package is destroyed with its last user, after which handles to it are invalid.
            if (--s->useCount == 0) s.reset();
            return kStatusSuccess;
        }
    }
    return kStatusInvalidParameter;
}

NtStatus DriverLog::openLibraryPackage(const char* name, LogPackage** out) {
    const NtStatus reg = registerPackage(name, out);
    if (reg != kStatusSuccess) *out = nullptr;
    // Levels are cleared on each opening, also when the name was already registered and is shared.
    if (*out) setTraceType(*out, kLogAllLevels, false);
    return reg;
}

void DriverLog::closeLibraryPackage(LogPackage** handle) {
    if (*handle) releasePackage(*handle);
    *handle = nullptr;
}

NtStatus DriverLog::print(LogPackage* h, const char* /*file*/, const char* function, int line,
                          std::uint32_t levels, const char* format, ...) {
    if (!h) return kStatusNoMoreEntries;
    if (!wouldPrint(h, levels)) return kStatusSuccess;

    // Header: "\n", level markers (long header only), then function, line and time stamp.
    std::string header = "\n";
    // A marker needs its bit in both masks: levels 5 in a package with all levels on give PARAM
    // and the entry arrow.
    const auto both = [&](std::uint32_t bit) { return (levels & bit) && (h->levelMask & bit); };
    if (h->headerFormat & 8) {
        if (both(kLogInfo)) header += " Info ";
        if (both(kLogParam)) header += " PARAM ";
        if (both(kLogWarn)) header += " WARN ";
        if (both(kLogError)) header += " **ERROR** ";
        if (both(kLogEntry)) header += " --> ";
        if (both(kLogExit)) header += " <-- ";
        if (h->headerFormat & 1) header += std::string(" Fn:") + (function ? function : "");
        if (h->headerFormat & 2) header += " Ln:" + std::to_string(line % 1000000);
        if (h->headerFormat & 4) header += " TS:NA";
    } else {
        if (h->headerFormat & 1) header += function ? function : "";
        if (h->headerFormat & 2) header += std::to_string(line % 1000000);
        if (h->headerFormat & 4) header += "NA";
    }
    if (header.size() > 99) header.resize(99);

    char message[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);

    // The driver sets no file or user routine; only the console routine prints.
    if ((h->outputMask & 3) && (h->levelMask & levels)) {
        if ((h->options & kOptionSynchronous) && synchronousFlag) return kStatusSuccess;
        if ((h->outputMask & 1) && h->hasConsole) {
            char line356[356];
            // Fits exactly: 99 header characters, a space, 255 message characters and the
            // terminator make 356.
            std::snprintf(line356, sizeof line356, "%s %s", header.c_str(), message);
            platform_.debugPrint(line356);
        }
    }
    return kStatusSuccess;
}

}  // namespace plexa::drv
