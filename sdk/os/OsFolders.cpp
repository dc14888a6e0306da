// Folder functions of the OS layer: the current directory and a file lister.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sdk/os/OsLayer.h"

namespace {
// The size includes the terminator, so a path of up to 199 characters fits; getcwd fails on a
// longer one.
constexpr std::size_t kCurrentDirectorySize = 200;
// Folder names of this length or more are refused, as the platform's path limit would.
constexpr std::size_t kFolderNameLimit = 258;

// Frees the texts before the array that points to them. Null with count 0 is fine, which is the
// state before the first name is gathered.
void freeNames(char** names, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        os_free(names[i]);
    }
    os_free(names);
}
}  // namespace

HaldenStatus osGetCurrentDirectory(char** text) {
    if (text == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    auto* block = static_cast<char*>(os_malloc(kCurrentDirectorySize));
    if (block == nullptr) {
        return HALDEN_FAILURE;
    }
    if (getcwd(block, kCurrentDirectorySize) == nullptr) {
        os_free(block);
        return HALDEN_FAILURE;
    }
    *text = block;
    return HALDEN_SUCCESS;
}

HaldenStatus osListFiles(const char* folder, char*** names, std::uint32_t* count) {
    if (folder == nullptr || names == nullptr || count == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    // 257 characters pass, 258 are refused.
    if (std::strlen(folder) >= kFolderNameLimit) {
        return HALDEN_FAILURE;
    }
    DIR* dir = opendir(folder);
    if (dir == nullptr) {
        return HALDEN_FAILURE;
    }
    // The list is built in locals, so the caller's variables stay untouched on every failure path.
    char** gathered = nullptr;
    std::uint32_t gatheredCount = 0;
    const std::string prefix = std::string(folder) + "/";
    for (;;) {
        // readdir answers null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each round because stat may have set it for an earlier entry.
        errno = 0;
        dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        struct stat info {};
        const std::string path = prefix + entry->d_name;
        // stat follows links, so a link to a folder is skipped like the folder itself, and so is a
        // link whose target is gone. This also drops "." and "..".
        if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
            continue;  // folders (and entries that vanished meanwhile) are not listed
        }
        const std::size_t length = std::strlen(entry->d_name);
        auto* name = static_cast<char*>(os_malloc(length + 1));
        auto* grown = name == nullptr
                          ? nullptr
                          : static_cast<char**>(osRealloc(gathered, (gatheredCount + 1) * sizeof(char*)));
        // Null here means either allocation failed. A failed realloc leaves the old array valid,
        // so the names gathered so far can still be freed through it.
        if (grown == nullptr) {
            os_free(name);
            freeNames(gathered, gatheredCount);
            closedir(dir);
            return HALDEN_NO_MEMORY;
        }
        std::memcpy(name, entry->d_name, length + 1);
        gathered = grown;
        gathered[gatheredCount++] = name;
    }
    // Read before closedir, which may change errno itself.
    const bool endedCleanly = errno == 0;
    closedir(dir);
    if (!endedCleanly) {
        freeNames(gathered, gatheredCount);
        return HALDEN_FAILURE;
    }
    *names = gathered;
    *count = gatheredCount;
    return HALDEN_SUCCESS;
}

HaldenStatus osFreeStringArray(char*** names, std::uint32_t count) {
    // An empty folder's result, a null array with count 0, is answered with a failure because
    // there is nothing to free. The count must be the one osListFiles gave.
    if (names == nullptr || *names == nullptr || count == 0) {
        return HALDEN_FAILURE;
    }
    freeNames(*names, count);
    *names = nullptr;
    return HALDEN_SUCCESS;
}
