/*
 * Builds version resource blocks and reads them back as a tree of nodes. Each node has a six-byte
 * header (total length, value length, type), a zero-ended UTF-16 key, then a value and children
 * placed on 4-byte boundaries. The size call and the copy call each locate the resource afresh
 * through versionResource; VerQueryValueW then walks the caller's copy and hands out pointers into
 * it. The builder writes the same layout through node(), so header or padding changes must be made
 * in both the writing and the walking code.
 */
#include "platform/win/VersionInfo.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/win/Modules.h"
#include "platform/win/Paths.h"
#include "platform/win/Resources.h"
#include "platform/win/WideText.h"

namespace vorn::win {

namespace {

// Joins the bytes low byte first, so the result depends on neither the alignment of p nor the
// host's byte order: BD 04 gives 0x04BD.
std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Both bytes must already exist in the buffer. Only the low 16 bits of v are kept, so a patched
// length has to be below 65536.
void patch16(std::vector<std::uint8_t>& b, std::size_t at, std::size_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Rounds the size up to a multiple of 4: 38 becomes 40, and 40 stays. Offsets count from the start
// of the buffer, so the root node has to begin at 0.
void pad4(std::vector<std::uint8_t>& b) {
    b.resize((b.size() + 3) & ~std::size_t{3}, 0);
}

void appendText(std::vector<std::uint8_t>& b, std::u16string_view text) {
    for (char16_t c : text) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    b.push_back(0);
    b.push_back(0);
}

// One node: header, key, value and children (each made by `children`), its length patched in.
template <class Children>
void node(std::vector<std::uint8_t>& b, std::u16string_view key, WORD type,
          const std::vector<std::uint8_t>& value, std::size_t valueLength, Children&& children) {
    // This padding comes before `start`, so it counts towards the parent's length and not towards
    // this node or the sibling before it.
    pad4(b);
    // An index rather than a pointer, because the buffer may move as the key, value and children
    // are appended.
    const std::size_t start = b.size();
    b.resize(start + 6, 0);
    // The value length is passed separately because its unit depends on the type: bytes for type
    // 0, UTF-16 units for type 1.
    patch16(b, start + 2, valueLength);
    patch16(b, start + 4, type);
    appendText(b, key);
    pad4(b);
    b.insert(b.end(), value.begin(), value.end());
    children(b);
    // The length is known only once the children are written. For "Translation": 6 header bytes
    // and 24 for the key make 30, padded to 32, and 4 value bytes give 36.
    patch16(b, start, b.size() - start);
}

std::u16string toUtf16(std::wstring_view w) {
    std::u16string out;
    for (wchar_t c : w) {
        out += static_cast<char16_t>(c);
    }
    return out;
}

// Folds just a to z, which is enough for the block's key names and lets "040904B0" find the table
// "040904b0".
bool sameNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c; };
        if (up(a[i]) != up(b[i])) {
            return false;
        }
    }
    return true;
}

// The version resource of a file: the program's own, or one read as data.
bool versionResource(LPCWSTR fileName, const std::uint8_t*& data, DWORD& size, HMODULE& module) {
    // On success a non-null module belongs to the caller, who frees it after the last use of data,
    // which points into it. It stays null for the program's own resource and after a failure, so
    // then there is nothing to free.
    module = nullptr;
    const std::string path = mapWindowsPath(wideToUtf8(fileName));
    std::error_code ec;
    // Compares the files themselves and not the path texts, so a link to the running program
    // counts as its own. An error gives false and leaves the decision to LoadLibraryExW.
    const bool own = std::filesystem::equivalent(path, "/proc/self/exe", ec);
    if (!own) {
        module = LoadLibraryExW(fileName, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (module == nullptr) {
            return false;
        }
    }
    HMODULE from = own ? GetModuleHandleW(nullptr) : module;
    HRSRC r = FindResourceW(from, makeIntResource(1), makeIntResource(RT_VERSION_ID));
    if (r == nullptr) {
        if (module != nullptr) {
            FreeLibrary(module);
        }
        module = nullptr;
        return false;
    }
    data = static_cast<const std::uint8_t*>(LockResource(LoadResource(from, r)));
    size = SizeofResource(from, r);
    return true;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
    if (handle != nullptr) {
        *handle = 0;
    }
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::uint8_t* data = nullptr;
    DWORD size = 0;
    HMODULE module = nullptr;
    if (!versionResource(fileName, data, size, module)) {
        return 0;
    }
    // Only the size is needed here, so the module can go before returning; data is not used after
    // this.
    if (module != nullptr) {
        FreeLibrary(module);
    }
    return size;
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD size, LPVOID out) {
    if (fileName == nullptr || out == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::uint8_t* data = nullptr;
    DWORD length = 0;
    HMODULE module = nullptr;
    if (!versionResource(fileName, data, length, module)) {
        return FALSE;
    }
    // The copy must come before FreeLibrary. A buffer smaller than the block receives just its
    // first `size` bytes and the call still succeeds; in a larger one the bytes past the block are
    // left as they were.
    std::memcpy(out, data, std::min(size, length));
    if (module != nullptr) {
        FreeLibrary(module);
    }
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
    if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* base = static_cast<const std::uint8_t*>(block);
    // Walks node by node; each node's extent bounds its children.
    const std::uint8_t* nodeAt = base;
    // No size is passed in, so the root's own length word is the outer bound of the walk. The
    // block must therefore be a whole one.
    std::size_t nodeLength = get16(base);
    std::u16string path = toUtf16(subBlock);
    std::size_t pos = 0;
    // Finds the zero unit that ends the key and returns the offset of the value after it, rounded
    // up to 4. For "Translation" keyEnd is 28 and the value starts at 32. Offsets are relative to
    // the node, which works because nodes start on 4-byte boundaries.
    auto valueOf = [&](const std::uint8_t* n, std::size_t len, std::size_t& keyEnd) {
        std::size_t at = 6;
        while (at + 1 < len && get16(n + at) != 0) {
            at += 2;
        }
        keyEnd = at;
        return (at + 2 + 3) & ~std::size_t{3};
    };
    for (;;) {
        // Runs of backslashes count as one separator, and leading or trailing ones are ignored. A
        // lone "\" thus leaves the loop at once with the root selected.
        while (pos < path.size() && path[pos] == u'\\') {
            ++pos;
        }
        if (pos >= path.size()) {
            break;
        }
        std::size_t end = path.find(u'\\', pos);
        const std::u16string part =
            path.substr(pos, end == std::u16string::npos ? std::u16string::npos : end - pos);
        pos = end == std::u16string::npos ? path.size() : end;
        std::size_t keyEnd = 0;
        const std::size_t valueStart = valueOf(nodeAt, nodeLength, keyEnd);
        // Type 1 lengths count UTF-16 units, so they are doubled to get bytes.
        std::size_t valueBytes = get16(nodeAt + 2) * (get16(nodeAt + 4) == 1 ? 2u : 1u);
        // For a built root the key ends at 36, the value starts at 40 and its 52 bytes bring the
        // first child to 92.
        std::size_t child = (valueStart + valueBytes + 3) & ~std::size_t{3};
        bool found = false;
        while (child + 6 <= nodeLength) {
            const std::uint8_t* c = nodeAt + child;
            const std::size_t cl = get16(c);
            // A length below 6 cannot hold a header, and 0 would keep the walk from advancing; one
            // that passes the parent's end would leave the bound. Either ends the search as not
            // found.
            if (cl < 6 || child + cl > nodeLength) {
                break;
            }
            std::size_t ck = 0;
            valueOf(c, cl, ck);
            std::u16string key;
            for (std::size_t i = 6; i < ck; i += 2) {
                key += static_cast<char16_t>(get16(c + i));
            }
            if (sameNoCase(key, part)) {
                nodeAt = c;
                nodeLength = cl;
                found = true;
                break;
            }
            // A node's length leaves out the padding behind it, so the next sibling is found by
            // rounding up.
            child = (child + cl + 3) & ~std::size_t{3};
        }
        if (!found) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
    }
    // The builder also marks StringFileInfo, its table and VarFileInfo as type 1, so asking for
    // one of these containers is refused as well. The root is exempt from the test.
    if (get16(nodeAt + 4) == 1 && nodeAt != base) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::size_t keyEnd = 0;
    const std::size_t valueStart = valueOf(nodeAt, nodeLength, keyEnd);
    const std::size_t valueLength = get16(nodeAt + 2);
    if (valueStart + valueLength > nodeLength) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    *buffer = const_cast<std::uint8_t*>(nodeAt + valueStart);
    *length = static_cast<UINT>(valueLength);
    return TRUE;
}

std::vector<std::uint8_t> buildVersionResource(const VersionBlock& v) {
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = 0xFEEF04BDu;
    fixed.dwStrucVersion = 0x00010000u;
    fixed.dwFileVersionMS = static_cast<DWORD>(v.fileVersion[0]) << 16 | v.fileVersion[1];
    fixed.dwFileVersionLS = static_cast<DWORD>(v.fileVersion[2]) << 16 | v.fileVersion[3];
    fixed.dwProductVersionMS = static_cast<DWORD>(v.productVersion[0]) << 16 | v.productVersion[1];
    fixed.dwProductVersionLS = static_cast<DWORD>(v.productVersion[2]) << 16 | v.productVersion[3];
    fixed.dwFileFlagsMask = 0x3F;
    fixed.dwFileOS = 0x00040004;  // NT, 32-bit Windows
    fixed.dwFileType = 1;         // application
    std::vector<std::uint8_t> fixedBytes(sizeof fixed);
    // Walks the structure as consecutive DWORDs, so a field of another size in VS_FIXEDFILEINFO
    // would break this loop. Bytes go out low first, as get16 expects.
    const DWORD* words = &fixed.dwSignature;
    for (std::size_t i = 0; i < sizeof fixed / 4; ++i) {
        for (int k = 0; k < 4; ++k) {
            fixedBytes[i * 4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(words[i] >> (8 * k));
        }
    }
    static const char16_t hex[] = u"0123456789abcdef";
    // Four hex digits of language, then four of code page: the defaults 0x0409 and 1200 (0x04B0)
    // give "040904b0".
    std::u16string tableKey;
    for (int shift : {12, 8, 4, 0}) {
        tableKey += hex[(v.language >> shift) & 0xF];
    }
    for (int shift : {12, 8, 4, 0}) {
        tableKey += hex[(v.codePage >> shift) & 0xF];
    }
    std::vector<std::uint8_t> out;
    auto none = [](std::vector<std::uint8_t>&) {};
    // The nested lambdas all append to the same buffer, and each outer length is patched after its
    // inner nodes are complete.
    node(out, u"VS_VERSION_INFO", 0, fixedBytes, fixedBytes.size(), [&](std::vector<std::uint8_t>& b) {
        node(b, u"StringFileInfo", 1, {}, 0, [&](std::vector<std::uint8_t>& b2) {
            node(b2, tableKey, 1, {}, 0, [&](std::vector<std::uint8_t>& b3) {
                for (const auto& [key, text] : v.strings) {
                    std::vector<std::uint8_t> value;
                    appendText(value, text);
                    // The length counts the terminator in units: "abc" takes 8 bytes but is
                    // recorded as 4.
                    node(b3, key, 1, value, text.size() + 1, none);
                }
            });
        });
        node(b, u"VarFileInfo", 1, {}, 0, [&](std::vector<std::uint8_t>& b2) {
            // The same two words as in the table key, low byte first (09 04 B0 04 by default), so
            // a reader can form the key of the string table from them.
            std::vector<std::uint8_t> translation = {
                static_cast<std::uint8_t>(v.language), static_cast<std::uint8_t>(v.language >> 8),
                static_cast<std::uint8_t>(v.codePage), static_cast<std::uint8_t>(v.codePage >> 8)};
            node(b2, u"Translation", 0, translation, 4, none);
        });
    });
    return out;
}

}  // namespace vorn::win
