/*
 * Builds small executables in memory for tests and saves them to disk. makeFixturePe takes the
 * entries from fixtureResources, has fixtureRsrc lay them out as a resource section, and appends
 * that section after the headers and the code; writeFile stores the result. Multi-byte numbers go
 * through put, which grows the buffer when needed, so file offsets follow from the order in which
 * parts are appended. No state is kept between calls.
 */
#pragma once
// Tiny PE32 and PE32+ files for tests: a code section and a resource section with a version
// block, an icon and its group, and a string table. Written here byte by byte, independently of
// the resource writer under test.

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/win/VersionInfo.h"

namespace vorn::win::testing {

using Bytes = std::vector<std::uint8_t>;
// (type id, name id, language) -> bytes
using FixtureResources = std::map<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>, Bytes>;

// Writes the low n bytes of v at offset `at`, lowest byte first, whatever the host's byte order. A
// short buffer grows with zeros up to the end of the write: on an empty buffer, put(b, 4, 0x0102,
// 2) leaves 00 00 00 00 02 01. Higher bytes of v are dropped, and n must not exceed 8, since
// shifting by 64 is undefined.
inline void put(Bytes& b, std::size_t at, std::uint64_t v, int n) {
    if (b.size() < at + static_cast<std::size_t>(n)) {
        b.resize(at + static_cast<std::size_t>(n), 0);
    }
    for (int i = 0; i < n; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

inline FixtureResources fixtureResources() {
    FixtureResources r;
    VersionBlock v;
    v.fileVersion = {2, 5, 0, 7};
    v.productVersion = {2, 5, 0, 7};
    v.strings = {{u"FileDescription", u"Fixture setup"}, {u"FileVersion", u"2.5.0.7"}};
    r[{16, 1, 1033}] = buildVersionResource(v);
    // A 40-byte header, 16 x 16 pixels of 4 bytes, and a 1-bit mask whose 16 rows are padded to 4
    // bytes each: 40 + 1024 + 64 = 1128 bytes.
    Bytes icon(40 + 16 * 16 * 4 + 64, 0);
    put(icon, 0, 40, 4);
    put(icon, 4, 16, 4);
    // The height counts the colour image and the mask together, hence 32 for a 16-pixel icon.
    put(icon, 8, 32, 4);
    put(icon, 12, 1, 2);
    put(icon, 14, 32, 2);
    r[{3, 1, 1033}] = icon;
    Bytes group;
    put(group, 0, 0, 2);
    put(group, 2, 1, 2);
    put(group, 4, 1, 2);
    put(group, 6, 16, 1);
    put(group, 7, 16, 1);
    put(group, 10, 1, 2);
    put(group, 12, 32, 2);
    put(group, 14, icon.size(), 4);
    // The group refers to its image by resource id, so this 1 must match the name id of the type 3
    // entry above.
    put(group, 18, 1, 2);
    r[{14, 101, 1033}] = group;
    Bytes strings;  // block 1: strings 0-15, only string 1 set
    const std::u16string text = u"Fixture string";
    put(strings, 0, 0, 2);
    // A string is a length in UTF-16 units and then the text, without a terminator. This one has
    // 14 units, so it fills offsets 2 to 31.
    put(strings, 2, text.size(), 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        put(strings, 4 + i * 2, text[i], 2);
    }
    // An unset string is a bare zero length. These 14 complete the 16 slots of the block and bring
    // it from 32 to 60 bytes.
    for (int i = 2; i < 16; ++i) {
        put(strings, strings.size(), 0, 2);
    }
    r[{6, 1, 1033}] = strings;
    return r;
}

// The resource section for resources with integer identifiers, at `rva`.
inline Bytes fixtureRsrc(const FixtureResources& res, std::uint32_t rva) {
    // Sorted maps give the ascending ids that directory entries must have, at each of the levels
    // type, name and language.
    std::map<std::uint16_t, std::map<std::uint16_t, std::map<std::uint16_t, const Bytes*>>> tree;
    for (const auto& [key, bytes] : res) {
        tree[std::get<0>(key)][std::get<1>(key)][std::get<2>(key)] = &bytes;
    }
    // Sizes are counted first because the directories and the 16-byte data entries come before the
    // data. Four types with one name and one language each take 48 + 4 * 48 = 240 bytes, their
    // data entries 64 more, so the data starts at 304.
    std::size_t dirs = 16 + tree.size() * 8;
    std::size_t leaves = 0;
    for (const auto& [t, names] : tree) {
        dirs += 16 + names.size() * 8;
        for (const auto& [n, langs] : names) {
            dirs += 16 + langs.size() * 8;
            leaves += langs.size();
        }
    }
    Bytes out(dirs + leaves * 16, 0);
    std::size_t nextDir = 16 + tree.size() * 8;
    std::size_t nextLeaf = dirs;
    put(out, 14, tree.size(), 2);
    std::size_t ti = 0;
    for (const auto& [t, names] : tree) {
        const std::size_t typeDir = nextDir;
        nextDir += 16 + names.size() * 8;
        put(out, 16 + ti * 8, t, 4);
        // The high bit marks an offset to a subdirectory rather than to a data entry. Both are
        // counted from the start of the section.
        put(out, 16 + ti * 8 + 4, 0x80000000u | typeDir, 4);
        ++ti;
        put(out, typeDir + 14, names.size(), 2);
        std::size_t ni = 0;
        for (const auto& [n, langs] : names) {
            const std::size_t langDir = nextDir;
            nextDir += 16 + langs.size() * 8;
            put(out, typeDir + 16 + ni * 8, n, 4);
            put(out, typeDir + 16 + ni * 8 + 4, 0x80000000u | langDir, 4);
            ++ni;
            put(out, langDir + 14, langs.size(), 2);
            std::size_t li = 0;
            for (const auto& [l, bytes] : langs) {
                put(out, langDir + 16 + li * 8, l, 4);
                put(out, langDir + 16 + li * 8 + 4, nextLeaf, 4);
                ++li;
                const std::size_t dataAt = (out.size() + 3) & ~std::size_t{3};
                out.resize(dataAt, 0);
                out.insert(out.end(), bytes->begin(), bytes->end());
                // Unlike the directory offsets, this is an address in the loaded image, so the
                // section must be mapped at the `rva` passed in.
                put(out, nextLeaf, rva + dataAt, 4);
                put(out, nextLeaf + 4, bytes->size(), 4);
                nextLeaf += 16;
            }
        }
    }
    return out;
}

// A PE file: headers, ".text" (0x1000) and ".rsrc" (0x2000); with `relocAfter` a ".reloc"
// section follows the resources. The checksum is set when `checksum` is true.
inline Bytes makeFixturePe(bool plus, bool relocAfter = false, bool checksum = false) {
    constexpr std::uint32_t fileAlign = 0x200;
    constexpr std::uint32_t sectionAlign = 0x1000;
    const std::uint16_t optSize = plus ? 240 : 224;
    const std::size_t pe = 0x80;
    const std::size_t opt = pe + 24;
    const std::size_t sections = opt + optSize;
    const int count = relocAfter ? 3 : 2;
    Bytes b(0x400, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put(b, 0x3C, pe, 4);
    b[pe] = 'P';
    b[pe + 1] = 'E';
    put(b, pe + 4, plus ? 0x8664 : 0x14C, 2);
    put(b, pe + 6, count, 2);
    put(b, pe + 20, optSize, 2);
    put(b, pe + 22, plus ? 0x22 : 0x102, 2);
    put(b, opt, plus ? 0x20B : 0x10B, 2);
    put(b, opt + 16, 0x1000, 4);  // entry point
    put(b, opt + 32, sectionAlign, 4);
    put(b, opt + 36, fileAlign, 4);
    put(b, opt + 40, 6, 2);
    put(b, opt + 48, 6, 2);
    put(b, opt + 60, 0x400, 4);  // SizeOfHeaders
    put(b, opt + 68, 3, 2);      // console subsystem
    // PE32+ has wider stack and heap sizes, which put the directory count 16 bytes further on.
    // With 16 directories of 8 bytes, 92 + 4 + 128 = 224 and 108 + 4 + 128 = 240, the two values
    // of optSize.
    const std::size_t countAt = opt + (plus ? 108 : 92);
    put(b, countAt, 16, 4);
    const std::size_t dirs = countAt + 4;
    // .text
    Bytes code(fileAlign, 0xCC);
    code[0] = 0xC3;
    // Fills header i and appends the data padded to fileAlign, so the order of calls sets the file
    // offsets: .text lands at 0x400 and .rsrc at 0x600. The header keeps the true length as well
    // as the padded one, 12 and 0x200 for .reloc.
    auto section = [&](int i, const char* name, std::uint32_t va, const Bytes& raw, std::uint32_t ch) {
        const std::size_t h = sections + static_cast<std::size_t>(i) * 40;
        for (int k = 0; name[k] != 0; ++k) {
            b[h + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(name[k]);
        }
        const std::size_t rawAt = b.size();
        const std::size_t rawSize = (raw.size() + fileAlign - 1) / fileAlign * fileAlign;
        b.insert(b.end(), raw.begin(), raw.end());
        b.resize(rawAt + rawSize, 0);
        put(b, h + 8, raw.size(), 4);
        put(b, h + 12, va, 4);
        put(b, h + 16, rawSize, 4);
        put(b, h + 20, rawAt, 4);
        put(b, h + 36, ch, 4);
    };
    section(0, ".text", 0x1000, code, 0x60000020);
    const Bytes rsrc = fixtureRsrc(fixtureResources(), 0x2000);
    section(1, ".rsrc", 0x2000, rsrc, 0x40000040);
    put(b, dirs + 2 * 8, 0x2000, 4);
    put(b, dirs + 2 * 8 + 4, rsrc.size(), 4);
    // The next free address after the resources, rounded up to a whole page: 0x700 bytes of
    // resources give 0x3000.
    std::uint32_t imageEnd =
        0x2000 + (static_cast<std::uint32_t>(rsrc.size()) + sectionAlign - 1) / sectionAlign * sectionAlign;
    if (relocAfter) {
        Bytes reloc(12, 0);
        put(reloc, 0, 0x1000, 4);
        put(reloc, 4, 12, 4);
        put(reloc, 8, 0x3000, 2);
        section(2, ".reloc", imageEnd, reloc, 0x42000040);
        put(b, dirs + 5 * 8, imageEnd, 4);
        put(b, dirs + 5 * 8 + 4, 12, 4);
        imageEnd += sectionAlign;
    }
    put(b, opt + 56, imageEnd, 4);
    put(b, opt + 4, fileAlign, 4);
    if (checksum) {
        put(b, opt + 64, 1, 4);  // any set value: the writer recomputes it
    }
    return b;
}

// Replaces an existing file. The temporary stream is closed at the end of the statement, so the
// bytes are written out before a caller opens the path.
inline void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vorn::win::testing
