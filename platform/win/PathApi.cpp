/*
 * Edits and joins wide path strings purely as text, without touching the file system. Each
 * function first finds the path's root, because separators that belong to the root are kept while
 * others may be added, merged or cut. Joining goes through one route: PathAppendW hands over to
 * PathCombineW, which concatenates and lets canonical rebuild the result from its components. The
 * in-place functions rely on the caller's buffer being terminated and, where they lengthen the
 * path, on its holding MAX_PATH characters.
 */
#include "platform/win/PathApi.h"

#include <cwchar>
#include <string>
#include <vector>

namespace vorn::win {

namespace {

bool isSeparator(wchar_t c) {
    return c == L'/' || c == L'\\';
}

bool hasDrive(std::wstring_view p) {
    return p.size() >= 2 && p[1] == L':' &&
           ((p[0] >= L'a' && p[0] <= L'z') || (p[0] >= L'A' && p[0] <= L'Z'));
}

wchar_t separatorOf(std::wstring_view p) {
    return p.find(L'\\') != std::wstring_view::npos && p.find(L'/') == std::wstring_view::npos ? L'\\' : L'/';
}

// The root of an absolute path ("/", "\", "C:\", "C:"), empty for a relative one.
std::wstring_view rootOf(std::wstring_view p) {
    // The drive test comes first so that "C:\a" gives the three characters "C:\" and "C:a" just
    // "C:"; both count as rooted.
    if (hasDrive(p)) {
        return p.substr(0, p.size() > 2 && isSeparator(p[2]) ? 3 : 2);
    }
    if (!p.empty() && isSeparator(p[0])) {
        return p.substr(0, 1);
    }
    return {};
}

// Resolves "." and ".." parts; keeps a trailing separator.
std::wstring canonical(std::wstring_view p, wchar_t sep) {
    // Components are kept on a stack that ".." pops. With "\" as separator, "C:\a\.\b\..\c\"
    // stacks a and b, pops b, stacks c, and comes out as "C:\a\c\". The root is copied as written.
    const std::wstring_view root = rootOf(p);
    std::vector<std::wstring> parts;
    std::wstring part;
    auto flush = [&] {
        if (part == L"..") {
            if (!parts.empty() && parts.back() != L"..") {
                // A leading ".." of a relative path has nothing to pop and must survive ("../x"
                // stays), whereas above a root it is dropped.
                parts.pop_back();
            } else if (root.empty()) {
                parts.push_back(part);
            }
        } else if (!part.empty() && part != L".") {
            parts.push_back(part);
        }
        part.clear();
    };
    for (wchar_t c : p.substr(root.size())) {
        if (isSeparator(c)) {
            flush();
        } else {
            part += c;
        }
    }
    const bool trailing = !p.empty() && isSeparator(p.back()) && p.size() > root.size();
    // The last component has no separator after it, so the loop has not stored it yet.
    flush();
    std::wstring out(root);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) {
            out += sep;
        }
        out += parts[i];
    }
    if (trailing && !parts.empty()) {
        out += sep;
    }
    return out;
}

}  // namespace

BOOL PathIsRelativeW(LPCWSTR path) {
    return path == nullptr || rootOf(path).empty() ? TRUE : FALSE;
}

LPWSTR PathCombineW(LPWSTR dest, LPCWSTR folder, LPCWSTR file) {
    if (dest == nullptr || (folder == nullptr && file == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::wstring_view f = file == nullptr ? std::wstring_view() : std::wstring_view(file);
    const std::wstring_view d = folder == nullptr ? std::wstring_view() : std::wstring_view(folder);
    std::wstring joined;
    if (!rootOf(f).empty() || d.empty()) {
        joined = f;
    } else {
        joined = d;
        if (!f.empty()) {
            if (!isSeparator(joined.back())) {
                joined += separatorOf(d);
            }
            joined += f;
        }
    }
    // The separator is chosen from the joined text: "C:\a" with "b/c" mixes both kinds and gives
    // "C:\a/b/c". The strings built here own their characters, so dest may be the same buffer as
    // folder or file.
    const std::wstring result = canonical(joined, separatorOf(joined));
    if (result.size() >= MAX_PATH) {
        dest[0] = L'\0';
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    result.copy(dest, result.size());
    dest[result.size()] = L'\0';
    return dest;
}

LPWSTR PathAddBackslashW(LPWSTR path) {
    if (path == nullptr) {
        return nullptr;
    }
    std::size_t n = std::wcslen(path);
    if (n != 0 && isSeparator(path[n - 1])) {
        return path + n;
    }
    // Two more characters are needed, the separator and the terminator, so the longest path
    // accepted has MAX_PATH - 2.
    if (n + 1 >= MAX_PATH) {
        return nullptr;
    }
    path[n] = separatorOf(path);
    path[n + 1] = L'\0';
    return path + n + 1;
}

LPWSTR PathRemoveBackslashW(LPWSTR path) {
    if (path == nullptr) {
        return nullptr;
    }
    const std::size_t n = std::wcslen(path);
    if (n != 0 && isSeparator(path[n - 1]) && n > rootOf(path).size()) {
        path[n - 1] = L'\0';
        return path + n - 1;
    }
    return path + n;
}

BOOL PathRemoveFileSpecW(LPWSTR path) {
    if (path == nullptr) {
        return FALSE;
    }
    const std::size_t n = std::wcslen(path);
    const std::size_t root = rootOf(path).size();
    std::size_t cut = n;
    // "/usr/lib" stops with cut at 5 and ends as "/usr"; "/usr" stops at the root and ends as "/";
    // "/" has nothing to cut and answers FALSE.
    while (cut > root && !isSeparator(path[cut - 1])) {
        --cut;
    }
    // Drop the separator before the last component too, unless it belongs to the root.
    std::size_t end = cut > root ? cut - 1 : cut;
    if (end == n) {
        return FALSE;
    }
    path[end] = L'\0';
    return TRUE;
}

BOOL PathAppendW(LPWSTR path, LPCWSTR more) {
    if (path == nullptr || more == nullptr) {
        return FALSE;
    }
    // Leading separators would make PathCombineW take more as absolute and discard path. A drive
    // in more still does that.
    while (isSeparator(*more)) {
        ++more;
    }
    // The result is built apart because PathCombineW empties its destination when the result is
    // too long; path thus stays unchanged on failure.
    wchar_t out[MAX_PATH];
    if (PathCombineW(out, path, more) == nullptr) {
        return FALSE;
    }
    std::wcscpy(path, out);
    return TRUE;
}

LPCWSTR PathFindFileNameW(LPCWSTR path) {
    if (path == nullptr) {
        return nullptr;
    }
    LPCWSTR name = path;
    for (LPCWSTR p = path; *p != L'\0'; ++p) {
        // A separator at the very end starts no component, so "a/b/" answers "b/". The colon makes
        // "C:x" answer "x".
        if ((isSeparator(*p) || *p == L':') && p[1] != L'\0') {
            name = p + 1;
        }
    }
    return name;
}

LPWSTR PathFindFileNameW(LPWSTR path) {
    return const_cast<LPWSTR>(PathFindFileNameW(static_cast<LPCWSTR>(path)));
}

}  // namespace vorn::win
