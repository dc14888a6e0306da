/*
 * Takes a snapshot of a folder's matching entries and hands it out one entry per call.
 * FindFirstFileA splits the pattern at its last separator, filters and describes the names,
 * returns the first match and puts the rest behind a handle. FindNextFileA then walks that list
 * under the search's own lock, so later changes in the folder do not show. FindClose ends the
 * search and frees the list once no call is still using it.
 */
#include "platform/win/FileSearch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/Paths.h"

namespace vorn::win {

namespace {

namespace fs = std::filesystem;

class Search : public SearchObject {
  public:
    // Filled before the handle is given out and not changed afterwards.
    std::vector<WIN32_FIND_DATAA> found;
    std::mutex lock;  // guards next
    // Starts at 1 because FindFirstFileA has already delivered entry 0.
    std::size_t next = 1;
};

// A FILETIME counts 100 ns ticks from 1601, so the Unix time is scaled and shifted: 1 s and 500 ns
// give 10000005 ticks plus the offset.
FILETIME fileTime(const timespec& t) {
    const std::uint64_t v = static_cast<std::uint64_t>(t.tv_sec) * 10000000ull +
                            static_cast<std::uint64_t>(t.tv_nsec) / 100 + 116444736000000000ull;
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Uses stat, which follows links: a link to a folder is listed as a folder, and a dangling link
// fails here and drops out of the listing.
bool describe(const fs::path& path, const std::string& name, WIN32_FIND_DATAA& d) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    std::memset(&d, 0, sizeof d);
    const bool dir = S_ISDIR(st.st_mode);
    d.dwFileAttributes = dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if ((st.st_mode & 0222) == 0) {
        d.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    }
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") {
        d.dwFileAttributes |= FILE_ATTRIBUTE_HIDDEN;
    }
    d.ftCreationTime = fileTime(st.st_ctim);
    d.ftLastAccessTime = fileTime(st.st_atim);
    d.ftLastWriteTime = fileTime(st.st_mtim);
    const auto size = dir ? 0ull : static_cast<std::uint64_t>(st.st_size);
    // The size is split into halves: 5368709120 bytes (0x140000000) give high 1 and low
    // 0x40000000.
    d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    d.nFileSizeLow = static_cast<DWORD>(size);
    // The memset above leaves the last byte zero, so a name cut at MAX_PATH - 1 bytes is still
    // terminated.
    std::strncpy(d.cFileName, name.c_str(), MAX_PATH - 1);
    return true;
}

}  // namespace

bool wildcardMatches(const char* pattern, const char* name) {
    if (*pattern == '\0') {
        return *name == '\0';
    }
    if (*pattern == '*') {
        // The star first stands for nothing, then swallows one character and tries again. For
        // "*.json" and "a.json" the empty try fails on 'a', the second matches the rest.
        return wildcardMatches(pattern + 1, name) || (*name != '\0' && wildcardMatches(pattern, name + 1));
    }
    if (*name == '\0') {
        return false;
    }
    if (*pattern == '?' || std::tolower(static_cast<unsigned char>(*pattern)) ==
                               std::tolower(static_cast<unsigned char>(*name))) {
        return wildcardMatches(pattern + 1, name + 1);
    }
    return false;
}

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
    if (pattern == nullptr || data == nullptr || *pattern == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string text(pattern);
    auto cut = text.find_last_of("\\/");
    std::string folder = cut == std::string::npos ? "." : text.substr(0, cut);
    std::string wanted = cut == std::string::npos ? text : text.substr(cut + 1);
    // A bare root needs its separator back: "C:\*.txt" is cut to "C:" and becomes "C:\" again.
    if (folder.empty() || (folder.size() == 2 && folder[1] == ':')) {
        folder += "\\";
    }
    const fs::path dir = mapWindowsPath(folder);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (wanted.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto search = std::make_shared<Search>();
    // directory_iterator skips these two entries, so they are added by hand, ahead of the sorted
    // names.
    std::vector<std::string> names = {".", ".."};
    std::vector<std::string> rest;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        rest.push_back(e.path().filename().string());
    }
    std::sort(rest.begin(), rest.end());
    names.insert(names.end(), rest.begin(), rest.end());
    for (const auto& n : names) {
        WIN32_FIND_DATAA d;
        if (wildcardMatches(wanted.c_str(), n.c_str()) && describe(dir / n, n, d)) {
            search->found.push_back(d);
        }
    }
    if (search->found.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *data = search->found.front();
    return insertHandle(search);
}

BOOL FindNextFileA(HANDLE handle, LPWIN32_FIND_DATAA data) {
    auto search = lookupHandleAs<Search>(handle);
    if (!search || data == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(search->lock);
    // At the end next stays put, so further calls keep failing the same way.
    if (search->next >= search->found.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *data = search->found[search->next++];
    return TRUE;
}

BOOL FindClose(HANDLE handle) {
    // The type check keeps a handle of another kind, such as a pipe, from being closed here.
    if (!lookupHandleAs<SearchObject>(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(handle);
}

}  // namespace vorn::win
