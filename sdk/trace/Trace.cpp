// The trace library: package registry, per-handle settings and the line writer.

#include "sdk/trace/Trace.h"

#include <cinttypes>
#include <cstring>
#include <mutex>
#include <new>

#include "sdk/containers/Containers.h"
#include "sdk/trace/TraceConfig.h"
#include "sdk/trace/TraceTables.h"

namespace {

// Keeps one use-counted handle per package name in a named list and writes trace lines as that
// handle's masks direct. The first registration creates the list, reads the configuration and
// applies it to the new handle before inserting it; releasing the last handle drops both again.
// Setters look the handle up and change it under gTraceStateLock, while the line writer only loads
// the handle's atomics and so never waits for a setter. A line is formatted once and then offered
// to the callback, the console, the files and the user printer, in that order.
constexpr const char* kHandleListName = "DebugHandleList";
// The handle list is walked with an 8-bit index: a 256th package is refused.
constexpr std::int32_t kMaxHandles = 255;
constexpr std::size_t kHeaderSize = 100;    // at most 99 characters
constexpr std::size_t kMessageLimit = 256;  // at most 255 characters
constexpr std::size_t kLineTextSize = 7;    // at most 6 digits
constexpr std::size_t kTimeStampSize = 21;  // at most 20 digits
constexpr const char* kHexDumpTitle =
    "                             --------------------Values------------------";

// The library's state: the registered handles and whether "debug.conf" was read for them.
// gTraceStateLock guards it and the configuration reader's state; it makes registration and
// release one step each for the threads of this process, and the handle list's named mutex
// serialises the list between processes. Lines are written without it.
struct TraceState {
    ContainerHandle_t* handles = nullptr;  // "DebugHandleList"
    // Set after the first read attempt whatever its result, so a failed read is not repeated until
    // the list has been emptied.
    bool configLoaded = false;
    // True only if that read succeeded; otherwise new handles keep the defaults from createHandle.
    bool configClean = false;
};
TraceState gTrace;
std::mutex gTraceStateLock;

// Set by the first registration call with valid arguments, even if that call fails later, and
// never cleared; GetDebugLibVersion depends on it.
std::atomic<bool> gTraceLibVersionSet{false};
// Shared by all handles; null selects the system clock.
std::atomic<DebugTimeSourceFn> gTimeSource{nullptr};

// Both sides are read as DebugHandle, so whatever is compared in the list must be a whole handle
// with packageName set, not a bare name.
std::int32_t compareHandles(const void* callerItem, const void* storedItem) {
    return osStrcmp(static_cast<const DebugHandle*>(callerItem)->packageName,
                    static_cast<const DebugHandle*>(storedItem)->packageName);
}

// Places the handle and its name in one allocation: for "net" that is sizeof(DebugHandle) plus 4
// bytes. The name must therefore never be freed on its own. The result is not in the list yet; the
// caller inserts it or destroys it.
DebugHandle* createHandle(const char* name) {
    const std::size_t nameLength = osStrlen(name);
    void* block = os_malloc(sizeof(DebugHandle) + nameLength + 1);
    if (block == nullptr) {
        return nullptr;
    }
    // The block is raw memory, so the atomics have to be constructed before anything is stored in
    // them.
    auto* handle = new (block) DebugHandle;
    handle->consolePrinter.store(DebugDefaultConsolePrinter);
    handle->userPrinter.store(nullptr);
    handle->filePrinter.store(DebugDefaultFilePrinter);
    handle->callback.store(nullptr);
    handle->callbackMask.store(TRACE_ALL);
    handle->globalFile.store(nullptr);
    handle->packageFile.store(nullptr);
    handle->outputMask.store(OUTPUT_CONSOLE);
    // No level is enabled at first, so the console output selected above stays silent until a
    // setter or the configuration turns a level on.
    handle->levelMask.store(0);
    // Counts the registration that is creating the handle.
    handle->useCount = 1;
    handle->debugFlags.store(DEBUG_FLAG_PACKAGE_FILE);
    handle->formatMask.store(FORMAT_ALL);
    handle->packageName = static_cast<char*>(block) + sizeof(DebugHandle);
    osMemcpy(handle->packageName, nameLength + 1, name, nameLength + 1);
    return handle;
}

// The handle must already be out of the list, or never have been in it. Placement new requires the
// explicit destructor call, and freeing the block also frees the name.
void destroyHandle(DebugHandle* handle) {
    handle->~DebugHandle();
    os_free(handle);
}

// Drops the list and the configuration once no handle is left, so that the next registration
// starts from scratch and reads "debug.conf" again.
HaldenStatus tearDownWhenEmpty() {
    void* item = nullptr;
    // Retrieving index 0 succeeds as long as one handle is left, and then nothing may be dropped.
    // The caller must hold gTraceStateLock.
    if (gTrace.handles == nullptr || RetrieveFromIndex(gTrace.handles, &item, 0) == HALDEN_SUCCESS) {
        return HALDEN_SUCCESS;
    }
    // A failure here is remembered but does not stop the teardown.
    HaldenStatus status = DebugFreeConfig();
    if (UnInitContainer(gTrace.handles) != HALDEN_SUCCESS) {
        status = HALDEN_FAILURE;
    }
    // Reset even after a failed step, so the next registration creates a new list instead of using
    // the old pointer.
    gTrace = TraceState{};
    return status;
}

// Compares addresses only and never reads through the argument, so it can be asked about a pointer
// that was already released. The caller must hold gTraceStateLock, or the list could change during
// the walk.
bool isRegistered(const DebugHandle* handle) {
    if (gTrace.handles == nullptr) {
        return false;
    }
    void* item = nullptr;
    for (std::int32_t i = 0; RetrieveFromIndex(gTrace.handles, &item, i) == HALDEN_SUCCESS; ++i) {
        if (item == handle) {
            return true;
        }
    }
    return false;
}

// Reads the handle, so it may only be called once the handle is known to be registered.
bool isLocked(const DebugHandle* handle) {
    return (handle->debugFlags.load(std::memory_order_relaxed) & DEBUG_FLAG_LOCK) != 0;
}

// Runs a per-handle setter: 4 for a null handle, 2 for one not registered (or locked, where the
// setter is refused on locked handles).
template <typename Change>
HaldenStatus changeHandle(DebugHandle* handle, bool refusedWhenLocked, Change change) {
    if (handle == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // Held until change() returns, so the handle cannot be released between the check and the
    // change. The mutex is not recursive: a change must not call anything that takes it again.
    std::lock_guard<std::mutex> guard(gTraceStateLock);
    // The order matters: isLocked dereferences the handle and runs only after isRegistered has
    // found it.
    if (!isRegistered(handle) || (refusedWhenLocked && isLocked(handle))) {
        return HALDEN_INVALID_ARGUMENT;
    }
    return change();
}

// Runs a change on every registered handle (skipping locked ones where asked).
template <typename Change>
HaldenStatus changeAll(bool skipLocked, Change change) {
    std::lock_guard<std::mutex> guard(gTraceStateLock);
    // With no handles this succeeds without effect; the setting is not remembered for packages
    // registered later.
    if (gTrace.handles == nullptr) {
        return HALDEN_SUCCESS;
    }
    void* item = nullptr;
    for (std::int32_t i = 0; RetrieveFromIndex(gTrace.handles, &item, i) == HALDEN_SUCCESS; ++i) {
        auto* handle = static_cast<DebugHandle*>(item);
        // A skipped handle is not reported; the call still returns success.
        if (!(skipLocked && isLocked(handle))) {
            change(handle);
        }
    }
    return HALDEN_SUCCESS;
}

// Changes only the given bits in one atomic step: mask 5 with bits 6 becomes 7 when set and 1 when
// cleared. Callers name T explicitly because their 32-bit arguments may go into a 64-bit mask.
template <typename T>
void setOrClear(std::atomic<T>& mask, T bits, std::uint8_t set) {
    if (set != 0) {
        mask.fetch_or(bits, std::memory_order_relaxed);
    } else {
        // The bits were widened to T before the inversion, so clearing leaves the upper half of a
        // 64-bit mask alone.
        mask.fetch_and(~bits, std::memory_order_relaxed);
    }
}

// The first flag of the given order that the argument carries; 0 when none does.
std::uint32_t firstFlag(std::uint32_t flag, std::initializer_list<std::uint32_t> order) {
    // The order given decides, not the bit values. If the argument carries several flags, only the
    // first match is returned and the rest are ignored.
    for (std::uint32_t candidate : order) {
        if ((flag & candidate) != 0) {
            return candidate;
        }
    }
    return 0;
}

// Appends to a bounded text, cutting what does not fit.
struct BoundedText {
    char* text;
    // Counts the terminator and must be at least 1, since every append writes one.
    std::size_t size;
    // Characters written without the terminator; stays below size.
    std::size_t used = 0;

    void append(const char* part) {
        // Stopping at used + 1 keeps the last place for the terminator: with size 100, at most 99
        // characters are stored. A null part adds nothing.
        while (part != nullptr && *part != '\0' && used + 1 < size) {
            text[used++] = *part++;
        }
        text[used] = '\0';
    }
    // Takes the length from the view, so the part needs no terminator.
    void append(std::string_view part) {
        for (char c : part) {
            if (used + 1 >= size) {
                break;
            }
            text[used++] = c;
        }
        text[used] = '\0';
    }
};

// The text must have room for kTimeStampSize characters. If the clock reports a failure, the line
// shows "NA" in place of a number.
void readTimeStamp(char* text) {
    DebugTimeSourceFn source = gTimeSource.load(std::memory_order_relaxed);
    std::uint64_t milliseconds = 0;
    const HaldenStatus status =
        source != nullptr ? source(&milliseconds) : osGetCurrentTimeInMilliSec(&milliseconds);
    if (status == HALDEN_SUCCESS) {
        osSnprintf(text, kTimeStampSize, "%" PRIu64, milliseconds);
    } else {
        osStrncpy(text, "NA", kTimeStampSize - 1);
    }
}

}  // namespace

int DebugDefaultConsolePrinter(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = osVprintf(format, arguments);
    va_end(arguments);
    return result;
}

// DebugPrint compares the handle's printer with this function's address and flushes files only
// when they match.
int DebugDefaultFilePrinter(OsFile* file, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = osVfprintf(file, format, arguments);
    va_end(arguments);
    return result;
}

// Takes effect for every handle at once; null returns to the system clock. The function is called
// on whichever thread is printing, so it must cope with concurrent calls.
void DebugSetTimeSource(DebugTimeSourceFn source) {
    gTimeSource.store(source, std::memory_order_relaxed);
}

// Registering a name twice returns the same handle with a use count of 2, so both users share its
// settings and each must release it once. On any failure after the argument check, the output
// pointer is left null.
HaldenStatus DebugRegisterPackage(const char* packageName, DebugHandle** handle) {
    if (packageName == nullptr || handle == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    *handle = nullptr;
    gTraceLibVersionSet.store(true, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(gTraceStateLock);

    if (gTrace.handles == nullptr) {
        ContainerParams params{};
        osStrncpy(params.name, kHandleListName, CONTAINER_NAME_SIZE - 1);
        params.kind = CONTAINER_LIST;
        params.keyType = CONTAINER_KEY_CUSTOM;
        params.compare = compareHandles;
        const HaldenStatus created = InitContainer(&params, &gTrace.handles, 0);
        if (created != HALDEN_SUCCESS) {
            // Keeps the "no list" state intact, so a later registration tries again.
            gTrace.handles = nullptr;
            return created;
        }
    }

    void* item = nullptr;
    std::int32_t count = 0;
    // If the name is not found, the loop ends with count equal to the number of registered
    // handles, which the limit check below uses.
    for (; RetrieveFromIndex(gTrace.handles, &item, count) == HALDEN_SUCCESS; ++count) {
        auto* existing = static_cast<DebugHandle*>(item);
        if (osStrcmp(existing->packageName, packageName) == 0) {
            if (existing->useCount == UINT16_MAX) {
                return HALDEN_INVALID_ARGUMENT;  // the use count would wrap
            }
            ++existing->useCount;
            *handle = existing;
            return HALDEN_SUCCESS;
        }
    }
    // Checked after the search, so a known package can still be registered again when the list is
    // full.
    if (count >= kMaxHandles) {
        return HALDEN_INVALID_ARGUMENT;
    }

    // Reached only when a new handle is needed, and done once for the lifetime of the list.
    if (!gTrace.configLoaded) {
        gTrace.configClean = DebugLoadConfig() == HALDEN_SUCCESS;
        gTrace.configLoaded = true;
    }

    DebugHandle* created = createHandle(packageName);
    if (created == nullptr) {
        // If this call created the list, it is still empty and is dropped again; if other handles
        // exist, this does nothing. Its result is ignored so that the caller sees the original
        // error.
        tearDownWhenEmpty();
        return HALDEN_NO_MEMORY;
    }
    HaldenStatus status = HALDEN_SUCCESS;
    // The configuration is applied before the insertion, so a handle enters the list fully set up,
    // and one that fails here can be destroyed without removing it first.
    if (gTrace.configClean) {
        status = DebugApplyConfig(created);
    }
    if (status == HALDEN_SUCCESS) {
        status = Insert(gTrace.handles, created);
    }
    if (status != HALDEN_SUCCESS) {
        destroyHandle(created);
        tearDownWhenEmpty();
        return status;
    }
    *handle = created;
    return HALDEN_SUCCESS;
}

// Each successful registration needs one release. After two registrations, the first release only
// lowers the count to 1 and the handle stays usable; the second removes and frees it.
HaldenStatus DebugReleasePackage(DebugHandle* handle) {
    if (handle == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    std::lock_guard<std::mutex> guard(gTraceStateLock);
    if (gTrace.handles == nullptr) {
        return HALDEN_FAILURE;
    }
    // The handle is found by identity, so a stale or foreign pointer is never read.
    DebugHandle* found = nullptr;
    std::int32_t count = 0;
    void* item = nullptr;
    // Continues past a match on purpose: count must end up as the total number of handles for the
    // check after the deletion.
    for (; RetrieveFromIndex(gTrace.handles, &item, count) == HALDEN_SUCCESS; ++count) {
        if (item == handle) {
            found = handle;
        }
    }
    if (found == nullptr) {
        return HALDEN_FAILURE;
    }
    if (--found->useCount > 0) {
        return HALDEN_SUCCESS;
    }
    if (DeleteByData(gTrace.handles, found) != HALDEN_SUCCESS) {
        // The handle is still in use by the list, so its count is restored and the release can be
        // tried again.
        ++found->useCount;
        return HALDEN_FAILURE;
    }
    destroyHandle(found);
    // The count was taken before the deletion, so 1 means the handle just freed was the last one.
    // A failure returned from the teardown does not bring the handle back; it must not be released
    // again.
    if (count == 1) {
        return tearDownWhenEmpty();
    }
    return HALDEN_SUCCESS;
}

// Does not check that the handle is registered, so the caller must keep its registration for as
// long as it prints. The settings are loaded one by one, so a setter running at the same time may
// affect only part of a line.
HaldenStatus DebugPrint(DebugHandle* handle, const char* /*sourceFile*/, const char* functionName,
                        std::uint32_t line, std::uint32_t levelBits, const char* format, ...) {
    if (handle == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    const DebugCallbackFn callback = handle->callback.load(std::memory_order_relaxed);
    const std::uint64_t outputMask = handle->outputMask.load(std::memory_order_relaxed);
    const std::uint64_t levelMask = handle->levelMask.load(std::memory_order_relaxed);
    // Needs the console or file output and at least one level bit shared with the handle.
    // OUTPUT_USER alone does not make it true.
    const bool writes = (outputMask & (OUTPUT_CONSOLE | OUTPUT_FILE)) != 0 && (levelMask & levelBits) != 0;
    // Disabled trace calls leave here, before any clock read or formatting.
    if (callback == nullptr && !writes) {
        return HALDEN_SUCCESS;
    }
    const std::uint32_t formatMask = handle->formatMask.load(std::memory_order_relaxed);

    char lineText[kLineTextSize];
    osSnprintf(lineText, sizeof(lineText), "%u", line);
    char timeStamp[kTimeStampSize] = "";
    if ((formatMask & FORMAT_TIME) != 0) {
        readTimeStamp(timeStamp);
    }

    char header[kHeaderSize];
    BoundedText headerText{header, sizeof(header)};
    // The line break comes first, so a line is not ended until the next one starts.
    headerText.append("\n");
    if ((formatMask & FORMAT_MARKERS) != 0) {
        for (const DebugLevelMarker& marker : kDebugLevelMarkers) {
            // A marker appears only for levels that are both in this message and enabled on the
            // handle.
            if ((levelBits & marker.level) != 0 && (levelMask & marker.level) != 0) {
                headerText.append(marker.marker);
            }
        }
    }
    if ((formatMask & FORMAT_FUNCTION) != 0) {
        headerText.append(" Fn:");
        // A long name pushes out what follows: without markers, "\n Fn:" takes 5 of the 99
        // characters, so a name of 94 or more leaves no room for line number and time.
        headerText.append(functionName);
    }
    if ((formatMask & FORMAT_LINE) != 0) {
        headerText.append(" Ln:");
        headerText.append(lineText);
    }
    if ((formatMask & FORMAT_TIME) != 0) {
        headerText.append(" TS:");
        headerText.append(timeStamp);
    }

    // The buffer is as large as the size a callback is told; the message is cut to 255.
    char message[DEBUG_CALLBACK_BUFFER_SIZE] = "";
    // A null format gives an empty message; the header is still written.
    if (format != nullptr) {
        va_list arguments;
        va_start(arguments, format);
        osVsnprintf(message, kMessageLimit, format, arguments);
        va_end(arguments);
    }

    const std::uint64_t callbackMask = handle->callbackMask.load(std::memory_order_relaxed);
    // The callback has its own mask and ignores the level and output masks. With levelBits 6 and
    // callbackMask 2 it is called with 2. It gets the message without the header.
    if (callback != nullptr && (levelBits & callbackMask) != 0) {
        callback(static_cast<std::uint32_t>(levelBits & callbackMask), message, DEBUG_CALLBACK_BUFFER_SIZE);
    }
    if (!writes) {
        return HALDEN_SUCCESS;
    }

    if ((outputMask & OUTPUT_CONSOLE) != 0) {
        if (DebugConsolePrinterFn printer = handle->consolePrinter.load(std::memory_order_relaxed)) {
            // Header and message are passed as arguments, not as the format, so a percent sign in
            // them is printed as it is.
            printer("%s %s", header, message);
        }
    }
    if ((outputMask & OUTPUT_FILE) != 0) {
        const DebugFilePrinterFn printer = handle->filePrinter.load(std::memory_order_relaxed);
        const bool defaultPrinter = printer == DebugDefaultFilePrinter;
        const std::uint32_t flags = handle->debugFlags.load(std::memory_order_relaxed);
        OsFile* packageFile = handle->packageFile.load(std::memory_order_relaxed);
        if ((flags & DEBUG_FLAG_PACKAGE_FILE) != 0 && packageFile != nullptr && printer != nullptr) {
            printer(packageFile, "%s %s", header, message);
            // A replaced file printer gets no flush from here. The package file follows
            // DEBUG_FLAG_FLUSH, the global file below DEBUG_FLAG_SYNC_GLOBAL.
            if ((flags & DEBUG_FLAG_FLUSH) != 0 && defaultPrinter) {
                osFflush(packageFile);
            }
        }
        OsFile* globalFile = handle->globalFile.load(std::memory_order_relaxed);
        // Written in addition to the package file, so one line can end up in both.
        if (globalFile != nullptr && printer != nullptr) {
            printer(globalFile, "%s %s", header, message);
            if ((flags & DEBUG_FLAG_SYNC_GLOBAL) != 0 && defaultPrinter) {
                osFflush(globalFile);
            }
        }
    }
    if ((outputMask & OUTPUT_USER) != 0) {
        if (DebugConsolePrinterFn printer = handle->userPrinter.load(std::memory_order_relaxed)) {
            printer("%s %s", header, message);
        }
    }
    return HALDEN_SUCCESS;
}

HaldenStatus DebugSetTraceType(DebugHandle* handle, std::uint32_t levelBits, std::uint8_t set) {
    return changeHandle(handle, true, [&] {
        // Refused only when no known level is given; unknown bits next to known ones are dropped.
        if ((levelBits & TRACE_ALL) == 0) {
            return HALDEN_INVALID_ARGUMENT;
        }
        setOrClear<std::uint64_t>(handle->levelMask, levelBits & TRACE_ALL, set);
        return HALDEN_SUCCESS;
    });
}

HaldenStatus DebugSetOutputType(DebugHandle* handle, std::uint32_t outputBits, std::uint8_t set) {
    return changeHandle(handle, true, [&] {
        if ((outputBits & OUTPUT_ALL) == 0) {
            return HALDEN_INVALID_ARGUMENT;
        }
        setOrClear<std::uint64_t>(handle->outputMask, outputBits & OUTPUT_ALL, set);
        return HALDEN_SUCCESS;
    });
}

HaldenStatus DebugSetTraceFormat(DebugHandle* handle, std::uint32_t formatBits, std::uint8_t set) {
    return changeHandle(handle, true, [&] {
        if ((formatBits & FORMAT_ALL) == 0) {
            return HALDEN_INVALID_ARGUMENT;
        }
        setOrClear<std::uint32_t>(handle->formatMask, formatBits & FORMAT_ALL, set);
        return HALDEN_SUCCESS;
    });
}

// Changes one flag per call. Locked handles are accepted, because otherwise DEBUG_FLAG_LOCK could
// never be cleared again.
HaldenStatus DebugSetDebugFlag(DebugHandle* handle, std::uint32_t flag, std::uint8_t set) {
    return changeHandle(handle, false, [&] {
        const std::uint32_t chosen =
            firstFlag(flag, {DEBUG_FLAG_FLUSH, DEBUG_FLAG_PACKAGE_FILE, DEBUG_FLAG_QUEUED, DEBUG_FLAG_LOCK});
        if (chosen == 0) {
            return HALDEN_INVALID_ARGUMENT;
        }
        setOrClear<std::uint32_t>(handle->debugFlags, chosen, set);
        return HALDEN_SUCCESS;
    });
}

// Null is accepted and switches the callback off, unlike the printer setters, which refuse it.
HaldenStatus DebugSetCallback(DebugHandle* handle, DebugCallbackFn callback) {
    return changeHandle(handle, true, [&] {
        handle->callback.store(callback, std::memory_order_relaxed);
        return HALDEN_SUCCESS;
    });
}

HaldenStatus DebugSetCallbackMask(DebugHandle* handle, std::uint32_t levelMask) {
    return changeHandle(handle, true, [&] {
        // Replaces the whole mask instead of setting or clearing bits; 0 keeps the callback from
        // being called.
        handle->callbackMask.store(levelMask, std::memory_order_relaxed);
        return HALDEN_SUCCESS;
    });
}

// Null is refused before the handle is looked at; console output is turned off through
// OUTPUT_CONSOLE instead.
HaldenStatus DebugSetConsolePrinter(DebugHandle* handle, DebugConsolePrinterFn printer) {
    if (printer == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    return changeHandle(handle, true, [&] {
        handle->consolePrinter.store(printer, std::memory_order_relaxed);
        return HALDEN_SUCCESS;
    });
}

// Also decides about flushing: any printer other than DebugDefaultFilePrinter ends the flushes in
// DebugPrint.
HaldenStatus DebugSetFilePrinter(DebugHandle* handle, DebugFilePrinterFn printer) {
    if (printer == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    return changeHandle(handle, true, [&] {
        handle->filePrinter.store(printer, std::memory_order_relaxed);
        return HALDEN_SUCCESS;
    });
}

HaldenStatus DebugSetUserPrinter(DebugHandle* handle, DebugConsolePrinterFn printer) {
    if (printer == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    return changeHandle(handle, true, [&] {
        handle->userPrinter.store(printer, std::memory_order_relaxed);
        return HALDEN_SUCCESS;
    });
}

// Only the pointer is stored, so the file must stay open while the handle may print to it. Lines
// reach it only with both OUTPUT_FILE and DEBUG_FLAG_PACKAGE_FILE set.
HaldenStatus DebugSetPackageFile(DebugHandle* handle, OsFile* file) {
    if (file == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    return changeHandle(handle, true, [&] {
        handle->packageFile.store(file, std::memory_order_relaxed);
        return HALDEN_SUCCESS;
    });
}

HaldenStatus DebugSetTraceTypeAll(std::uint32_t levelBits, std::uint8_t set) {
    // Checked before the list is touched, so a bad mask is refused even when no package is
    // registered.
    if ((levelBits & TRACE_ALL) == 0) {
        return HALDEN_INVALID_ARGUMENT;
    }
    return changeAll(true, [&](DebugHandle* handle) {
        setOrClear<std::uint64_t>(handle->levelMask, levelBits & TRACE_ALL, set);
    });
}

HaldenStatus DebugSetOutputTypeAll(std::uint32_t outputBits, std::uint8_t set) {
    if ((outputBits & OUTPUT_ALL) == 0) {
        return HALDEN_INVALID_ARGUMENT;
    }
    return changeAll(true, [&](DebugHandle* handle) {
        setOrClear<std::uint64_t>(handle->outputMask, outputBits & OUTPUT_ALL, set);
    });
}

HaldenStatus DebugSetTraceFormatAll(std::uint32_t formatBits, std::uint8_t set) {
    if ((formatBits & FORMAT_ALL) == 0) {
        return HALDEN_INVALID_ARGUMENT;
    }
    return changeAll(true, [&](DebugHandle* handle) {
        setOrClear<std::uint32_t>(handle->formatMask, formatBits & FORMAT_ALL, set);
    });
}

HaldenStatus DebugSetDebugFlagAll(std::uint32_t flag, std::uint8_t set) {
    // The order differs from DebugSetDebugFlag: given both the lock and the package file flag,
    // this picks the lock, while the single-handle setter picks the package file.
    const std::uint32_t chosen =
        firstFlag(flag & DEBUG_FLAG_ALL,
                  {DEBUG_FLAG_FLUSH, DEBUG_FLAG_LOCK, DEBUG_FLAG_QUEUED, DEBUG_FLAG_PACKAGE_FILE});
    if (chosen == 0) {
        return HALDEN_INVALID_ARGUMENT;
    }
    return changeAll(
        false, [&](DebugHandle* handle) { setOrClear<std::uint32_t>(handle->debugFlags, chosen, set); });
}

// Sets the one flag that neither firstFlag order contains, and reaches locked handles too.
HaldenStatus DebugSetSyncFlagAll(std::uint8_t set) {
    return changeAll(false, [&](DebugHandle* handle) {
        setOrClear<std::uint32_t>(handle->debugFlags, DEBUG_FLAG_SYNC_GLOBAL, set);
    });
}

// Each handle stores its own copy of the pointer, and createHandle starts with null, so a package
// registered afterwards does not pick up this file from here.
HaldenStatus DebugSetGlobalFileAll(OsFile* file) {
    if (file == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    return changeAll(true,
                     [&](DebugHandle* handle) { handle->globalFile.store(file, std::memory_order_relaxed); });
}

HaldenStatus DebugHexDump(DebugHandle* handle, std::uint32_t levelBits, const void* data,
                          std::uint32_t length, const char* sourceFile, const char* functionName,
                          std::uint32_t line) {
    if (handle == nullptr || data == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    {
        // The lock is given up before printing: a callback or printer that calls a setter would
        // otherwise deadlock on it.
        std::lock_guard<std::mutex> guard(gTraceStateLock);
        if (!isRegistered(handle)) {
            return HALDEN_INVALID_ARGUMENT;
        }
    }
    DebugPrint(handle, "", "", 0, levelBits, "%s", kHexDumpTitle);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Eight bytes per row: a length of 10 gives rows at offsets 0 and 8, the second with two
    // bytes. A length of 0 prints only the title.
    for (std::uint32_t offset = 0; offset < length; offset += 8) {
        const char* byteFormat[8];
        unsigned values[8];
        for (std::uint32_t i = 0; i < 8; ++i) {
            // Tested before the read, so no byte past the length is touched.
            const bool inside = offset + i < length;
            byteFormat[i] = inside ? "0x%02x" : "";
            values[i] = inside ? bytes[offset + i] : 0;
        }
        char rowFormat[160];
        // Builds the format for the real print. "0x%016lx" goes in as an argument so that its
        // percent sign survives this step. A full row's format has 73 characters, well within the
        // buffer.
        osSnprintf(rowFormat, sizeof(rowFormat), " Pos  %s:  %s %s %s %s %s %s %s %s ", "0x%016lx",
                   byteFormat[0], byteFormat[1], byteFormat[2], byteFormat[3], byteFormat[4], byteFormat[5],
                   byteFormat[6], byteFormat[7]);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        // All eight values are passed every time. Missing bytes are at the end of the row and have
        // no conversion in the format, so their zeros are ignored and the others still line up.
        DebugPrint(handle, sourceFile, functionName, line, levelBits, rowFormat,
                   static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(bytes + offset)), values[0],
                   values[1], values[2], values[3], values[4], values[5], values[6], values[7]);
#pragma GCC diagnostic pop
    }
    return HALDEN_SUCCESS;
}

HaldenStatus GetDebugLibVersion(LibVersion* destination) {
    if (destination == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // Before the first registration the caller gets a value-initialised LibVersion and still a
    // normal status.
    const LibVersion version =
        gTraceLibVersionSet.load(std::memory_order_relaxed) ? sdkCarriedLibVersion : LibVersion{};
    return osMemcpy(destination, sizeof(*destination), &version, sizeof(version));
}
