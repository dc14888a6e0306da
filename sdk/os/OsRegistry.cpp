// Registry text values of the OS layer.

#include <cstring>

#include "platform/win/Win.h"
#include "sdk/os/OsLayer.h"

namespace win = vorn::win;

namespace {
constexpr win::DWORD kFirstBufferSize = 8192;
// The buffer grows by a fixed step for as long as the value does not fit: 8192, 12288, 16384 bytes
// and so on.
constexpr win::DWORD kBufferGrowth = 4096;
constexpr const char* kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kComputerNameKey = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
}  // namespace

// Reads a text value into a growing work buffer and hands out a copy of just the right size, which
// the caller frees with os_free. On failure *text is left as it was. REG_EXPAND_SZ values come
// back with their variable names unexpanded.
HaldenStatus osReadRegistryString(HKEY root, const char* keyPath, const char* valueName, char** text) {
    if (keyPath == nullptr || valueName == nullptr || text == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    win::DWORD bufferSize = kFirstBufferSize;
    auto* buffer = static_cast<char*>(os_malloc(bufferSize));
    if (buffer == nullptr) {
        return HALDEN_NO_MEMORY;
    }
    osMemset(buffer, bufferSize, 0, bufferSize);

    // Reading needs no more than read access.
    win::HKEY key = nullptr;
    if (win::RegOpenKeyExA(root, keyPath, 0, win::KEY_READ, &key) !=
        static_cast<win::LSTATUS>(win::ERROR_SUCCESS)) {
        // This return comes before the shared cleanup at the end, so it has to free the buffer
        // itself.
        os_free(buffer);
        return HALDEN_FAILURE;
    }
    HaldenStatus status = HALDEN_FAILURE;
    for (;;) {
        win::DWORD type = win::REG_NONE;
        // The query overwrites size with the value's length, so it is set back to the full
        // capacity in each round.
        win::DWORD size = bufferSize;
        const win::LSTATUS result = win::RegQueryValueExA(key, valueName, nullptr, &type,
                                                          reinterpret_cast<win::LPBYTE>(buffer), &size);
        if (result == static_cast<win::LSTATUS>(win::ERROR_MORE_DATA)) {
            // The result gets its own pointer because the cleanup below still has to free the old
            // buffer when growing fails.
            auto* grown = static_cast<char*>(osRealloc(buffer, bufferSize + kBufferGrowth));
            if (grown == nullptr) {
                status = HALDEN_NO_MEMORY;
                break;
            }
            buffer = grown;
            bufferSize += kBufferGrowth;
            osMemset(buffer, bufferSize, 0, bufferSize);
            continue;
        }
        // Only text values are handed out as text.
        if (result != static_cast<win::LSTATUS>(win::ERROR_SUCCESS) ||
            (type != win::REG_SZ && type != win::REG_EXPAND_SZ)) {
            break;
        }
        // Registry text may be stored without a terminator, so the search stops at the stored
        // size. "abc" gives length 3 whether 3 or 4 bytes were stored.
        const std::size_t length = strnlen(buffer, size);
        auto* copy = static_cast<char*>(os_malloc(length + 1));
        if (copy == nullptr) {
            status = HALDEN_NO_MEMORY;
            break;
        }
        std::memcpy(copy, buffer, length);
        copy[length] = '\0';
        *text = copy;
        status = HALDEN_SUCCESS;
        break;
    }
    win::RegCloseKey(key);
    os_free(buffer);
    return status;
}

// The null check here is not redundant: it answers HALDEN_INVALID_ARGUMENT, where
// osReadRegistryString would answer HALDEN_NULL_OR_EMPTY.
HaldenStatus osGetProductName(char** text) {
    if (text == nullptr) {
        return HALDEN_INVALID_ARGUMENT;
    }
    return osReadRegistryString(win::HKEY_LOCAL_MACHINE, kCurrentVersionKey, "ProductName", text);
}

HaldenStatus osGetComputerName(char** text) {
    if (text == nullptr) {
        return HALDEN_INVALID_ARGUMENT;
    }
    return osReadRegistryString(win::HKEY_LOCAL_MACHINE, kComputerNameKey, "ComputerName", text);
}
