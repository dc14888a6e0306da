// The trace configuration reader: "debug.conf" lines of the form package:key<value>, kept as one
// entry per package and applied to each new handle.

#include "sdk/trace/TraceConfig.h"

#include <cstring>
#include <string>
#include <string_view>

#include "sdk/containers/Containers.h"
#include "sdk/trace/TraceTables.h"

namespace {

// The configuration's state. Only the trace library's registration and release (under its state
// lock) and tests running alone call into it.
struct ConfigState {
    // Null means no configuration is held. DebugLoadConfig reads the file only in that state, and
    // DebugApplyConfig then leaves the handle as it is.
    ContainerHandle_t* list = nullptr;  // "DebugConfList"
    // Goes up once per inserted entry and is held against DEBUG_CONF_MAX_ENTRIES.
    std::uint32_t entryCount = 0;
    // True only when the last read met no faulty line. While false, even entries taken in before
    // the fault are not applied.
    bool readCleanly = false;
    // Set as soon as a line names "Global", before its key and value are checked.
    bool globalRead = false;
};
ConfigState gConfig;

constexpr const char* kConfListName = "DebugConfList";

// Tests the characters directly, so negative char values need no cast as they would with
// std::isspace.
bool isWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads a value of two-character words for one of the four mask keys.
HaldenStatus parseWords(const DebugConfMaskKey& key, const char* value, std::uint32_t* result) {
    // Built in a local so that a faulty value leaves the caller's result untouched. An empty value
    // skips the loop and gives 0.
    std::uint32_t built = 0;
    const std::size_t length = std::strlen(value);
    for (std::size_t at = 0; at < length; at += 2) {
        // "EnE" has length 3: "En" is taken at 0, then at 2 the test 3 >= 3 fails the value.
        if (at + 1 >= length) {
            return HALDEN_FAILURE;  // a single character left at the end
        }
        const std::string_view word(value + at, 2);
        bool known = false;
        for (std::size_t i = 0; i < key.wordCount; ++i) {
            if (key.words[i].word == word) {
                // Words work from left to right: "EnNo" goes 1, then 0, while "NoEn" goes 0, then
                // 1.
                built = word == kDebugConfNoWord ? 0 : (built | key.words[i].bits);
                known = true;
                break;
            }
        }
        // Words are looked up in this key's table alone, so "Er" is accepted for TraceType and
        // refused for OutputType.
        if (!known) {
            return HALDEN_FAILURE;
        }
    }
    *result = built;
    return HALDEN_SUCCESS;
}

// Opens an entry's log file the first time a handle needs it.
HaldenStatus openEntryFile(DebugConfEntry* entry) {
    // The open file stays with the entry, so handles that need it share one stream until
    // DebugFreeConfig closes it.
    if (entry->file == nullptr) {
        entry->file = osFopen(entry->fileName, "w");
        if (entry->file == nullptr) {
            return HALDEN_FAILURE;
        }
    }
    return HALDEN_SUCCESS;
}

// Overwrites only the settings whose bit is in setKeys, which is why the entry applied last wins
// key by key. The file comes first, so a failed open returns before this entry has changed the
// handle.
HaldenStatus applyEntry(DebugHandle* handle, DebugConfEntry* entry, bool isGlobal) {
    if ((entry->setKeys & DEBUG_CONF_FILE_NAME) != 0) {
        const HaldenStatus opened = openEntryFile(entry);
        if (opened != HALDEN_SUCCESS) {
            return opened;
        }
        (isGlobal ? handle->globalFile : handle->packageFile).store(entry->file, std::memory_order_relaxed);
    }
    if ((entry->setKeys & DEBUG_CONF_TRACE_TYPE) != 0) {
        // The entry holds the mask signed. The cast keeps it from being sign-extended when it
        // widens to the handle's 64 bits.
        handle->levelMask.store(static_cast<std::uint32_t>(entry->levelMask), std::memory_order_relaxed);
    }
    if ((entry->setKeys & DEBUG_CONF_OUTPUT_TYPE) != 0) {
        handle->outputMask.store(static_cast<std::uint32_t>(entry->outputMask), std::memory_order_relaxed);
    }
    if ((entry->setKeys & DEBUG_CONF_TRACE_FORMAT_TYPE) != 0) {
        handle->formatMask.store(entry->formatMask, std::memory_order_relaxed);
    }
    if ((entry->setKeys & DEBUG_CONF_DEBUG_FLAGS_TYPE) != 0) {
        // Replaces the four configurable flags and keeps the other bits. With flags 24 (8 and 16)
        // and a configured value of 1, 16 is kept and the result is 17.
        const std::uint32_t kept =
            handle->debugFlags.load(std::memory_order_relaxed) & ~std::uint32_t{DEBUG_FLAG_ALL};
        handle->debugFlags.store(kept | (entry->debugFlags & DEBUG_FLAG_ALL), std::memory_order_relaxed);
    }
    // Comes after the flags above so that both keys of one "Global" entry take effect. A value of
    // 0 clears the bit.
    if (isGlobal && (entry->setKeys & DEBUG_CONF_SYNC_FLAG) != 0) {
        const std::uint32_t flags = handle->debugFlags.load(std::memory_order_relaxed);
        handle->debugFlags.store(entry->syncFlag != 0 ? (flags | DEBUG_FLAG_SYNC_GLOBAL)
                                                      : (flags & ~std::uint32_t{DEBUG_FLAG_SYNC_GLOBAL}),
                                 std::memory_order_relaxed);
    }
    return HALDEN_SUCCESS;
}

}  // namespace

// Works in place: the write position can't overtake the read position. Blanks inside names and
// values go too.
void DebugStripWhitespace(char* line) {
    if (line == nullptr) {
        return;
    }
    char* out = line;
    for (const char* in = line; *in != '\0'; ++in) {
        if (!isWhitespace(*in)) {
            *out++ = *in;
        }
    }
    *out = '\0';
}

// The destination must have room for the whole text and its terminator, because without a
// separator everything is copied before -1 is returned.
std::int32_t DebugCopyUntil(const char* text, char separator, char* destination) {
    std::int32_t i = 0;
    for (; text[i] != '\0' && text[i] != separator; ++i) {
        destination[i] = text[i];
    }
    destination[i] = '\0';
    return text[i] == separator ? i : -1;
}

// Changes the caller's line. The stripped text must fit DEBUG_CONF_LINE_SIZE with its terminator,
// as a line from DebugLoadConfig does.
HaldenStatus DebugParseConfLine(char* line) {
    if (line == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // Stripping comes before the tests below, so an indented comment or a line of blanks is
    // skipped too.
    DebugStripWhitespace(line);
    const std::string_view text(line);
    if (text.empty() || text.front() == '#' || text == "[PACKAGES]" || text == "[GLOBAL]") {
        return HALDEN_SUCCESS;
    }
    char package[DEBUG_CONF_LINE_SIZE];
    char key[DEBUG_CONF_LINE_SIZE];
    char value[DEBUG_CONF_LINE_SIZE];
    const std::int32_t colon = DebugCopyUntil(line, ':', package);
    if (colon < 0) {
        return HALDEN_FAILURE;
    }
    // For "Plexa:TraceType<Er>" the colon is at 5 and the key starts at 6. The '<' is 9 characters
    // further, so the value starts at 6 + 9 + 1 = 16.
    const char* afterColon = line + colon + 1;
    const std::int32_t open = DebugCopyUntil(afterColon, '<', key);
    if (open < 0) {
        return HALDEN_FAILURE;
    }
    // Whatever follows the first '>' is dropped unread.
    if (DebugCopyUntil(afterColon + open + 1, '>', value) < 0) {
        return HALDEN_FAILURE;
    }
    return DebugAddConfEntry(package, key, value);
}

HaldenStatus DebugAddConfEntry(const char* package, const char* key, const char* value) {
    if (package == nullptr || key == nullptr || value == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    if (std::string_view(package) == kDebugConfGlobalPackage) {
        gConfig.globalRead = true;
    }
    char name[DEBUG_CONF_NAME_SIZE];
    // The copy is limited to 63 characters, so longer names that agree that far share one entry.
    osStrncpy(name, package, DEBUG_CONF_NAME_SIZE - 1);
    DebugConfEntry* entry = nullptr;
    HaldenStatus status = DebugFindConfEntry(name, &entry);
    if (status != HALDEN_SUCCESS) {
        return status;
    }
    // A package named before reuses its entry, so a later line for the same key replaces the
    // earlier value. The entry limit affects new packages only.
    if (entry == nullptr) {
        if (gConfig.list == nullptr || gConfig.entryCount >= DEBUG_CONF_MAX_ENTRIES) {
            return HALDEN_INVALID_ARGUMENT;
        }
        entry = static_cast<DebugConfEntry*>(os_malloc(sizeof(DebugConfEntry)));
        if (entry == nullptr) {
            return HALDEN_NO_MEMORY;
        }
        // Zeroes mean no key given and no file open, which applyEntry and openEntryFile rely on.
        osMemset(entry, sizeof(*entry), 0, sizeof(*entry));
        osStrncpy(entry->packageName, name, DEBUG_CONF_NAME_SIZE - 1);
        status = Insert(gConfig.list, entry);
        if (status != HALDEN_SUCCESS) {
            // The list did not take the entry, so it is freed here. Once inserted, it lives until
            // DebugFreeConfig.
            os_free(entry);
            return status;
        }
        ++gConfig.entryCount;
    }
    return DebugParseConfValue(entry, key, value);
}

// Answers success with a null entry when nothing matches, so callers must test the entry as well
// as the status.
HaldenStatus DebugFindConfEntry(const char* package, DebugConfEntry** entry) {
    if (package == nullptr || entry == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    *entry = nullptr;
    if (gConfig.list == nullptr) {
        return HALDEN_SUCCESS;
    }
    void* item = nullptr;
    for (std::int32_t i = 0; RetrieveFromIndex(gConfig.list, &item, i) == HALDEN_SUCCESS; ++i) {
        auto* candidate = static_cast<DebugConfEntry*>(item);
        // Comparing 64 characters includes the stored terminator, so a registered name of 64 or
        // more characters does not match its shortened entry.
        if (osStrncmp(candidate->packageName, package, DEBUG_CONF_NAME_SIZE) == 0) {
            *entry = candidate;
            break;
        }
    }
    return HALDEN_SUCCESS;
}

HaldenStatus DebugParseConfValue(DebugConfEntry* entry, const char* key, const char* value) {
    if (entry == nullptr || key == nullptr || value == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    const std::string_view keyText(key);
    for (const DebugConfMaskKey& maskKey : kDebugConfMaskKeys) {
        if (maskKey.key != keyText) {
            continue;
        }
        std::uint32_t bits = 0;
        const HaldenStatus status = parseWords(maskKey, value, &bits);
        if (status != HALDEN_SUCCESS) {
            return status;
        }
        // The default case is DebugFlagsType, the one mask key left.
        switch (maskKey.keyBit) {
            case DEBUG_CONF_TRACE_TYPE:
                entry->levelMask = static_cast<std::int32_t>(bits);
                break;
            case DEBUG_CONF_OUTPUT_TYPE:
                entry->outputMask = static_cast<std::int32_t>(bits);
                break;
            case DEBUG_CONF_TRACE_FORMAT_TYPE:
                entry->formatMask = bits;
                break;
            default:
                entry->debugFlags = bits;
                break;
        }
        // Set even when the bits are 0, so an empty value or "No" still overrides what the handle
        // had.
        entry->setKeys |= maskKey.keyBit;
        return HALDEN_SUCCESS;
    }
    if (keyText == kDebugConfFileNameKey) {
        // Only the name is kept here. A file that can't be opened shows up later, when the entry
        // is applied.
        osStrncpy(entry->fileName, value, DEBUG_CONF_NAME_SIZE - 1);
        entry->setKeys |= DEBUG_CONF_FILE_NAME;
        return HALDEN_SUCCESS;
    }
    if (keyText == kDebugConfSyncFlagKey) {
        // Honoured on the "Global" entry only; elsewhere accepted and ignored.
        if (std::string_view(entry->packageName) == kDebugConfGlobalPackage) {
            // Exactly "Y" turns it on. Any other value, "y" included, is stored as 0 and clears
            // the flag when applied.
            entry->syncFlag = std::string_view(value) == "Y" ? 1 : 0;
            entry->setKeys |= DEBUG_CONF_SYNC_FLAG;
        }
        return HALDEN_SUCCESS;
    }
    return HALDEN_FAILURE;
}

// Names are unique in the list because DebugAddConfEntry searches before it inserts, so equal
// names mean the same entry.
std::int32_t CompareDebugConfEntries(const void* callerItem, const void* storedItem) {
    return osStrncmp(static_cast<const DebugConfEntry*>(callerItem)->packageName,
                     static_cast<const DebugConfEntry*>(storedItem)->packageName, DEBUG_CONF_NAME_SIZE);
}

HaldenStatus DebugLoadConfig() {
    OsFile* file = osFopen(std::string(kDebugConfFile).c_str(), "r");
    if (file == nullptr) {
        return HALDEN_SUCCESS;
    }
    // A list left by an earlier read, faulty or not, stands until DebugFreeConfig.
    if (gConfig.list != nullptr) {
        osFclose(file);
        return HALDEN_SUCCESS;
    }
    ContainerParams params{};
    osStrncpy(params.name, kConfListName, CONTAINER_NAME_SIZE - 1);
    params.kind = CONTAINER_LIST;
    params.keyType = CONTAINER_KEY_CUSTOM;
    params.compare = CompareDebugConfEntries;
    const HaldenStatus created = InitContainer(&params, &gConfig.list, 0);
    if (created != HALDEN_SUCCESS) {
        gConfig.list = nullptr;
        osFclose(file);
        return created;
    }
    gConfig.entryCount = 0;
    gConfig.globalRead = false;
    HaldenStatus status = HALDEN_SUCCESS;
    char line[DEBUG_CONF_LINE_SIZE];
    // A line longer than the buffer arrives in pieces, and each piece is parsed as a line of its
    // own.
    while (osFgets(line, sizeof(line), file) != nullptr) {
        status = DebugParseConfLine(line);
        if (status != HALDEN_SUCCESS) {
            break;
        }
    }
    osFclose(file);
    gConfig.readCleanly = status == HALDEN_SUCCESS;
    return status;
}

HaldenStatus DebugApplyConfig(DebugHandle* handle) {
    if (handle == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // After a faulty file this is still a success: the handle keeps the values it came with.
    if (gConfig.list == nullptr || !gConfig.readCleanly) {
        return HALDEN_SUCCESS;
    }
    DebugConfEntry* own = nullptr;
    DebugFindConfEntry(handle->packageName, &own);
    if (own != nullptr) {
        const HaldenStatus status = applyEntry(handle, own, false);
        if (status != HALDEN_SUCCESS) {
            return status;
        }
    }
    // Applied second so that "Global" overrides the package's own keys, wherever its lines stand
    // in the file.
    if (gConfig.globalRead) {
        DebugConfEntry* global = nullptr;
        DebugFindConfEntry(std::string(kDebugConfGlobalPackage).c_str(), &global);
        if (global != nullptr) {
            const HaldenStatus status = applyEntry(handle, global, true);
            if (status != HALDEN_SUCCESS) {
                return status;
            }
        }
    }
    return HALDEN_SUCCESS;
}

HaldenStatus DebugFreeConfig() {
    HaldenStatus status = HALDEN_SUCCESS;
    if (gConfig.list != nullptr) {
        void* item = nullptr;
        // Index 0 each time, since every pass removes the entry it has just met.
        while (RetrieveFromIndex(gConfig.list, &item, 0) == HALDEN_SUCCESS) {
            auto* entry = static_cast<DebugConfEntry*>(item);
            if (entry->file != nullptr) {
                osFclose(entry->file);
            }
            // Taken out of the list before it is freed, because the list's comparison reads the
            // entry's name.
            if (DeleteByData(gConfig.list, entry) != HALDEN_SUCCESS) {
                status = HALDEN_FAILURE;
                break;  // an entry that cannot be removed would be met again forever
            }
            os_free(entry);
        }
        if (UnInitContainer(gConfig.list) != HALDEN_SUCCESS) {
            status = HALDEN_FAILURE;
        }
    }
    // Reset even after a failure, so the next load starts from nothing.
    gConfig = ConfigState{};
    return status;
}

bool DebugConfigReadCleanly() {
    return gConfig.readCleanly;
}

bool DebugConfigHasGlobalEntry() {
    return gConfig.globalRead;
}
