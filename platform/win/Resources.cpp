/*
 * Reads, looks up and rewrites the resources of PE files, with a separate in-memory set for the
 * running program. An image goes through parseLayout for its headers, then parseTree, which turns
 * the resource directory into nested maps of type, name and language. An update works on that tree
 * in memory between BeginUpdateResourceW and EndUpdateResourceW; only the latter builds a new
 * image with rebuild and swaps the file. Lookups run from a module to a Leaf to its bytes, and
 * both the Leaf and the bytes belong to the module. programLock guards the program's tree and
 * modulesLock the set of opened data modules.
 */
#include "platform/win/Resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/win/Handles.h"
#include "platform/win/Modules.h"
#include "platform/win/Paths.h"
#include "platform/win/WideText.h"

namespace vorn::win {

namespace {

// ---- bytes ----

std::uint16_t get16(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Little-endian, with no bounds check: callers must know that at + 1 lies inside the buffer.
    // get32, put16 and put32 ask the same of their callers.
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
std::uint32_t alignUp(std::uint64_t v, std::uint32_t a) {
    // The sum is made in 64 bits so that a value near 4 GiB does not wrap before the division. The
    // step must not be 0, which parseLayout makes sure of for both alignments. 0x1234 with a step
    // of 0x200 gives 0x1400.
    return static_cast<std::uint32_t>((v + a - 1) / a * a);
}

// ---- names ----

// A resource type, name or language key: named keys sort before identifiers, as in the file.
struct Key {
    bool named = false;
    std::u16string name;  // capitals
    WORD id = 0;
    // The maps rely on this order when written out: a directory lists its named entries first,
    // then its identifiers in rising order. Names compare by UTF-16 code unit.
    bool operator<(const Key& o) const {
        if (named != o.named) {
            return named;
        }
        return named ? name < o.name : id < o.id;
    }
};

// Turns a caller's type or name into a map key, or nothing when it cannot be one. Accepts an
// integer packed in the pointer, a "#123" string or a plain name. Null is refused, so identifier 0
// can only be given as "#0".
std::optional<Key> keyOf(LPCWSTR text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    if (isIntResource(text)) {
        return Key{false, {}, static_cast<WORD>(reinterpret_cast<std::uintptr_t>(text))};
    }
    std::wstring_view w(text);
    if (w.empty()) {
        return std::nullopt;
    }
    if (w[0] == L'#') {
        unsigned long v = 0;
        // "#65535" is the longest accepted form, at six characters, which also keeps v far from
        // overflow. "#65536" passes this test and is refused by the range check after the loop.
        if (w.size() == 1 || w.size() > 6) {
            return std::nullopt;
        }
        for (wchar_t c : w.substr(1)) {
            if (c < L'0' || c > L'9') {
                return std::nullopt;
            }
            v = v * 10 + static_cast<unsigned long>(c - L'0');
        }
        if (v > 0xFFFF) {
            return std::nullopt;
        }
        return Key{false, {}, static_cast<WORD>(v)};
    }
    Key k{true, {}, 0};
    for (wchar_t c : w) {
        auto u = static_cast<char32_t>(c);
        // Only a to z are raised to capitals; other letters stay as they are and so compare
        // exactly.
        if (u >= U'a' && u <= U'z') {
            u -= 0x20;
        }
        // Wide characters hold whole code points here, while the file stores UTF-16, so one above
        // 0xFFFF becomes a surrogate pair. U+1F600 leaves 0xF600, which gives 0xD83D and 0xDE00.
        if (u > 0xFFFF) {
            u -= 0x10000;
            k.name += static_cast<char16_t>(0xD800 + (u >> 10));
            k.name += static_cast<char16_t>(0xDC00 + (u & 0x3FF));
        } else {
            k.name += static_cast<char16_t>(u);
        }
    }
    // The file stores a name's length in 16 bits, so a longer one could not be written by
    // serializeTree.
    if (k.name.size() > 0xFFFF) {
        return std::nullopt;
    }
    return k;
}

// One resource: its bytes lie in the image (offset) or are its own (owned).
struct Leaf {
    // A file offset, already translated from the RVA in the data entry. It means something only
    // together with the image the tree was parsed from, so that image must stay unchanged as long
    // as the tree.
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t codePage = 0;
    bool isOwned = false;
    std::vector<std::uint8_t> owned;
};

using LangMap = std::map<WORD, Leaf>;
using NameMap = std::map<Key, LangMap>;
using Tree = std::map<Key, NameMap>;

// ---- the PE layout ----

struct Section {
    std::size_t header = 0;  // file offset of its header
    std::string name;
    std::uint32_t virtualSize = 0;
    std::uint32_t virtualAddress = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawPointer = 0;
};

// Positions and values taken from the headers of one image. The offsets count from the start of
// the file, and parseLayout has checked that the headers and the raw data of the sections lie
// inside it, so later code reads them without checking again.
struct Layout {
    std::size_t coff = 0;
    std::size_t optional = 0;
    bool plus = false;
    std::uint32_t sectionAlignment = 0;
    std::uint32_t fileAlignment = 0;
    std::uint32_t sizeOfHeaders = 0;
    std::size_t directories = 0;  // file offset of data directory 0
    std::uint32_t directoryCount = 0;
    std::size_t sectionTable = 0;
    std::vector<Section> sections;

    // Each data directory is 8 bytes, an address and then a size. The index must be below
    // directoryCount.
    std::size_t dirAt(int index) const { return directories + static_cast<std::size_t>(index) * 8; }
};

constexpr int kResourceDirectory = 2;
constexpr int kSecurityDirectory = 4;
constexpr int kRelocationDirectory = 5;

// Checks each size before reading what depends on it, so the order of the tests matters. Returns
// nothing for a file that is not PE or whose headers do not fit.
std::optional<Layout> parseLayout(const std::vector<std::uint8_t>& b) {
    Layout l;
    if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z') {
        return std::nullopt;
    }
    const std::uint32_t peOffset = get32(b, 0x3C);
    // 24 bytes are the 4-byte signature and the 20-byte COFF header. Subtracting from the file
    // size, after testing the offset against it, avoids an overflowing sum.
    if (peOffset > b.size() || b.size() - peOffset < 24 || std::memcmp(&b[peOffset], "PE\0\0", 4) != 0) {
        return std::nullopt;
    }
    l.coff = peOffset + 4;
    const std::uint16_t sectionCount = get16(b, l.coff + 2);
    const std::uint16_t optionalSize = get16(b, l.coff + 16);
    l.optional = l.coff + 20;
    if (l.optional + optionalSize > b.size() || optionalSize < 2) {
        return std::nullopt;
    }
    const std::uint16_t magic = get16(b, l.optional);
    if (magic != 0x10B && magic != 0x20B) {
        return std::nullopt;
    }
    l.plus = magic == 0x20B;
    // The directory count sits at 92 in a PE32 optional header and at 108 in PE32+, whose
    // address-sized fields are wider. The fields read below at 32, 36 and 60 have the same place
    // in both, and the size test here covers them as well.
    const std::size_t countAt = l.plus ? 108 : 92;
    if (optionalSize < countAt + 4) {
        return std::nullopt;
    }
    l.sectionAlignment = get32(b, l.optional + 32);
    l.fileAlignment = get32(b, l.optional + 36);
    l.sizeOfHeaders = get32(b, l.optional + 60);
    l.directoryCount = get32(b, l.optional + countAt);
    l.directories = l.optional + countAt + 4;
    // Both alignments must be powers of two, tested by x & (x - 1) being 0: 0x200 passes, 0x300
    // leaves 0x200 and fails. Zero is refused separately, as it would pass that test and then
    // divide by zero in alignUp.
    if (l.directoryCount > 16 || l.directories + l.directoryCount * 8ull > l.optional + optionalSize ||
        l.fileAlignment == 0 || l.sectionAlignment == 0 || (l.fileAlignment & (l.fileAlignment - 1)) != 0 ||
        (l.sectionAlignment & (l.sectionAlignment - 1)) != 0 || l.sizeOfHeaders > b.size()) {
        return std::nullopt;
    }
    l.sectionTable = l.optional + optionalSize;
    if (l.sectionTable + sectionCount * 40ull > b.size()) {
        return std::nullopt;
    }
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        Section s;
        s.header = l.sectionTable + i * 40ull;
        s.name.assign(reinterpret_cast<const char*>(&b[s.header]), 8);
        // A section name fills all 8 bytes without a terminator or is padded with zeros. Taking 8
        // and cutting at the first zero handles both.
        s.name.resize(std::strlen(s.name.c_str()));
        s.virtualSize = get32(b, s.header + 8);
        s.virtualAddress = get32(b, s.header + 12);
        s.rawSize = get32(b, s.header + 16);
        s.rawPointer = get32(b, s.header + 20);
        // A section without raw bytes may carry any file pointer, so only those with data are
        // checked.
        if (s.rawSize != 0 && (s.rawPointer > b.size() || b.size() - s.rawPointer < s.rawSize)) {
            return std::nullopt;
        }
        l.sections.push_back(s);
    }
    return l;
}

// The file offset of `size` bytes at an RVA, when a section's raw data holds them.
std::optional<std::uint32_t> fileOffset(const Layout& l, std::uint32_t rva, std::uint32_t size) {
    for (const auto& s : l.sections) {
        // Compares by subtraction so that an RVA near the 32-bit limit cannot wrap. With a section
        // at 0x1000 whose raw data starts at 0x400, RVA 0x1010 gives 0x410. Bytes that exist only
        // in memory, past rawSize, are not found.
        if (rva >= s.virtualAddress && rva - s.virtualAddress <= s.rawSize &&
            s.rawSize - (rva - s.virtualAddress) >= size) {
            return s.rawPointer + (rva - s.virtualAddress);
        }
    }
    return std::nullopt;
}

// Reads the resource tree; false for a damaged one.
bool parseTree(const std::vector<std::uint8_t>& b, const Layout& l, Tree& tree, bool& hasSection) {
    // A file without resources gives true with hasSection false. After a false result the tree may
    // be partly filled, and the callers drop it.
    hasSection = false;
    if (l.directoryCount <= kResourceDirectory) {
        return true;
    }
    const std::uint32_t rva = get32(b, l.dirAt(kResourceDirectory));
    const std::uint32_t size = get32(b, l.dirAt(kResourceDirectory) + 4);
    if (rva == 0 || size == 0) {
        return true;
    }
    const Section* sec = nullptr;
    for (const auto& s : l.sections) {
        if (rva >= s.virtualAddress && rva - s.virtualAddress < std::max(s.virtualSize, s.rawSize)) {
            sec = &s;
        }
    }
    // The directory must start within the raw bytes, since the zero-filled remainder of a section
    // has nothing to read in the file.
    if (sec == nullptr || rva - sec->virtualAddress >= sec->rawSize) {
        return false;
    }
    hasSection = true;
    // Offsets inside the tree count from the start of the resource directory, not from the start
    // of the section, though the two are often the same. Reading is bounded by the end of the
    // section's raw data.
    const std::size_t base = sec->rawPointer + (rva - sec->virtualAddress);
    const std::size_t end = static_cast<std::size_t>(sec->rawPointer) + sec->rawSize;
    std::set<std::size_t> seen;  // each directory once: no loops, bounded work

    auto readName = [&](std::uint32_t field, Key& key) {
        // A clear top bit means an identifier, which must fit 16 bits. A set one means the other
        // 31 bits are the offset of a string: a 16-bit length in code units, then the units with
        // no terminator.
        if ((field & 0x80000000u) == 0) {
            key = Key{false, {}, static_cast<WORD>(field)};
            return field <= 0xFFFF;
        }
        const std::size_t at = base + (field & 0x7FFFFFFFu);
        if (at + 2 > end) {
            return false;
        }
        const std::uint16_t n = get16(b, at);
        if (at + 2 + n * 2ull > end) {
            return false;
        }
        key = Key{true, {}, 0};
        for (std::uint16_t i = 0; i < n; ++i) {
            key.name += static_cast<char16_t>(get16(b, at + 2 + i * 2ull));
        }
        return true;
    };
    // Calls visit(key, field) for each entry of the directory at `offset`.
    auto entries = [&](std::uint32_t offset, auto&& visit) {
        const std::size_t at = base + offset;
        // A directory reached a second time fails the whole parse, even where two entries merely
        // share it without forming a loop.
        if (at + 16 > end || !seen.insert(at).second) {
            return false;
        }
        // The 16-byte header holds the number of named entries at 12 and of identifier entries at
        // 14; the 8-byte entries follow as one run. The kind of each key is taken from its own
        // field, not from these counts.
        const std::size_t count = get16(b, at + 12) + static_cast<std::size_t>(get16(b, at + 14));
        if (at + 16 + count * 8 > end) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            Key k;
            if (!readName(get32(b, at + 16 + i * 8), k) || !visit(k, get32(b, at + 16 + i * 8 + 4))) {
                return false;
            }
        }
        return true;
    };
    // Three nested visits follow the fixed depth of type, name and language. The first two levels
    // must point to a further directory (top bit set) and the last to a data entry (top bit
    // clear). A false from any depth stops the whole walk.
    const bool ok = entries(0, [&](const Key& type, std::uint32_t typeField) {
        if ((typeField & 0x80000000u) == 0) {
            return false;
        }
        return entries(typeField & 0x7FFFFFFFu, [&](const Key& name, std::uint32_t nameField) {
            if ((nameField & 0x80000000u) == 0) {
                return false;
            }
            return entries(nameField & 0x7FFFFFFFu, [&](const Key& lang, std::uint32_t dataField) {
                const std::size_t at = base + dataField;
                if (lang.named || (dataField & 0x80000000u) != 0 || at + 16 > end) {
                    return false;
                }
                Leaf leaf;
                leaf.size = get32(b, at + 4);
                leaf.codePage = get32(b, at + 8);
                // The data entry holds an RVA, unlike the directory offsets around it, so it goes
                // through the section table and may lie in another section.
                auto where = fileOffset(l, get32(b, at), leaf.size);
                if (!where) {
                    return false;
                }
                leaf.offset = *where;
                // Type and name nodes are made only here, so a directory without leaves adds
                // nothing to the tree. If a language occurs twice, the later entry wins.
                tree[type][name][lang.id] = std::move(leaf);
                return true;
            });
        });
    });
    return ok;
}

// The resource section's bytes for a tree placed at `rva`.
std::vector<std::uint8_t> serializeTree(const Tree& tree, std::uint32_t rva,
                                        const std::vector<std::uint8_t>& image) {
    // Sizes first: directories, data entries, strings, data.
    std::size_t dirBytes = 16 + tree.size() * 8;
    // This pass must count exactly what the writing pass below emits, as the buffer is sized once
    // and not checked again. One type, one name and one language, all identifiers, take 3 * 24 =
    // 72 bytes of directories and a 16-byte entry, so data starts at 88; a 5-byte resource gives
    // 93 in total.
    std::size_t leafCount = 0;
    std::size_t stringBytes = 0;
    auto countName = [&](const Key& k) {
        if (k.named) {
            stringBytes += 2 + k.name.size() * 2;
        }
    };
    for (const auto& [type, names] : tree) {
        countName(type);
        dirBytes += 16 + names.size() * 8;
        for (const auto& [name, langs] : names) {
            countName(name);
            dirBytes += 16 + langs.size() * 8;
            leafCount += langs.size();
        }
    }
    const std::size_t entryStart = dirBytes;
    const std::size_t stringStart = entryStart + leafCount * 16;
    std::size_t dataStart = (stringStart + stringBytes + 7) & ~std::size_t{7};
    std::size_t total = dataStart;
    for (const auto& [type, names] : tree) {
        for (const auto& [name, langs] : names) {
            for (const auto& [lang, leaf] : langs) {
                // Each resource starts on an 8-byte boundary, and the same rounding is applied to
                // nextData when writing. The last one gets no padding after it.
                total = ((total + 7) & ~std::size_t{7}) + leaf.size;
            }
        }
    }
    std::vector<std::uint8_t> out(total, 0);
    // Four cursors, one for each region, move forward independently: directories, data entries,
    // strings and data.
    std::size_t nextDir = 0;
    std::size_t nextEntry = entryStart;
    std::size_t nextString = stringStart;
    std::size_t nextData = dataStart;
    // For a named key this also writes the string and moves nextString, so it must be called
    // exactly once for each entry. The result is the identifier, or the string's offset with the
    // top bit set.
    auto nameField = [&](const Key& k) -> std::uint32_t {
        if (!k.named) {
            return k.id;
        }
        const std::size_t at = nextString;
        put16(out, at, static_cast<std::uint32_t>(k.name.size()));
        for (std::size_t i = 0; i < k.name.size(); ++i) {
            put16(out, at + 2 + i * 2, k.name[i]);
        }
        nextString += 2 + k.name.size() * 2;
        return 0x80000000u | static_cast<std::uint32_t>(at);
    };
    // Writes the header and reserves room for the entries, which the caller fills in later. The
    // offset returned counts from the start of the section.
    auto directory = [&](std::size_t named, std::size_t ids) {
        const std::size_t at = nextDir;
        put16(out, at + 12, static_cast<std::uint32_t>(named));
        put16(out, at + 14, static_cast<std::uint32_t>(ids));
        nextDir += 16 + (named + ids) * 8;
        return at;
    };
    auto split = [](const auto& map) {
        std::size_t named = 0;
        for (const auto& e : map) {
            named += e.first.named ? 1 : 0;
        }
        return std::pair<std::size_t, std::size_t>{named, map.size() - named};
    };
    const auto [rootNamed, rootIds] = split(tree);
    const std::size_t root = directory(rootNamed, rootIds);
    std::size_t typeIndex = 0;
    for (const auto& [type, names] : tree) {
        const auto [n, i] = split(names);
        const std::size_t typeDir = directory(n, i);
        put32(out, root + 16 + typeIndex * 8, nameField(type));
        put32(out, root + 16 + typeIndex * 8 + 4, 0x80000000u | static_cast<std::uint32_t>(typeDir));
        ++typeIndex;
        std::size_t nameIndex = 0;
        for (const auto& [name, langs] : names) {
            // Languages are identifiers only, so the named count is 0, and the map already has
            // them in the rising order a directory needs.
            const std::size_t langDir = directory(0, langs.size());
            put32(out, typeDir + 16 + nameIndex * 8, nameField(name));
            put32(out, typeDir + 16 + nameIndex * 8 + 4, 0x80000000u | static_cast<std::uint32_t>(langDir));
            ++nameIndex;
            std::size_t langIndex = 0;
            for (const auto& [lang, leaf] : langs) {
                nextData = (nextData + 7) & ~std::size_t{7};
                put32(out, langDir + 16 + langIndex * 8, lang);
                put32(out, langDir + 16 + langIndex * 8 + 4, static_cast<std::uint32_t>(nextEntry));
                ++langIndex;
                // The data entry needs an address in the loaded image, so the section's RVA is
                // added; this is why the section's place must be settled before the tree is
                // written.
                put32(out, nextEntry, rva + static_cast<std::uint32_t>(nextData));
                put32(out, nextEntry + 4, leaf.size);
                put32(out, nextEntry + 8, leaf.codePage);
                nextEntry += 16;
                const std::uint8_t* src = leaf.isOwned ? leaf.owned.data() : image.data() + leaf.offset;
                // An empty resource may have no buffer behind its pointer, so nothing is copied
                // for it.
                if (leaf.size != 0) {
                    std::memcpy(out.data() + nextData, src, leaf.size);
                }
                nextData += leaf.size;
            }
        }
    }
    return out;
}

// Adds the file as 16-bit little-endian words, folding each carry back in, then adds the file
// length. 0xFFFF + 0x0002 = 0x10001 folds to 0x0002. The checksum field itself is skipped, so its
// old content has no influence, and an odd last byte counts as the low half of a word.
std::uint32_t peChecksum(const std::vector<std::uint8_t>& b, std::size_t checksumAt) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < b.size(); i += 2) {
        if (i == checksumAt || i == checksumAt + 2) {
            continue;
        }
        sum += b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + b.size());
}

// The image with `tree` as its resource section; 0 or a Windows error.
DWORD rebuild(const std::vector<std::uint8_t>& b, const Layout& l, const Tree& tree,
              std::vector<std::uint8_t>& out) {
    if (l.directoryCount <= kResourceDirectory) {
        return ERROR_NOT_SUPPORTED;
    }
    const std::uint32_t rsrcRva = get32(b, l.dirAt(kResourceDirectory));
    const std::size_t n = l.sections.size();
    // The old resource section is the one holding the directory's address. When that address is 0,
    // a section named .rsrc is reused if there is one. An index of -1 means that a new section has
    // to be inserted.
    int index = -1;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& s = l.sections[i];
        if ((rsrcRva != 0 && rsrcRva >= s.virtualAddress &&
             rsrcRva - s.virtualAddress < std::max(s.virtualSize, s.rawSize)) ||
            (rsrcRva == 0 && s.name == ".rsrc")) {
            index = static_cast<int>(i);
        }
    }
    // Relocation sections at the end move behind the new resource section; anything else after
    // it would need its addresses changed, which cannot be done from outside.
    std::size_t tailStart = n;
    while (tailStart > 0 && l.sections[tailStart - 1].name == ".reloc" &&
           (index < 0 || tailStart - 1 > static_cast<std::size_t>(index))) {
        --tailStart;
    }
    if (index >= 0 && static_cast<std::size_t>(index) + 1 != tailStart) {
        return ERROR_NOT_SUPPORTED;
    }
    // Sections before this index keep their place and bytes. With .text, .rdata, .rsrc, .reloc the
    // index is 2, tailStart 3 and keptCount 2; without .rsrc, tailStart and keptCount are both 2
    // and the new section goes between .rdata and .reloc.
    const std::size_t keptCount = index >= 0 ? static_cast<std::size_t>(index) : tailStart;
    std::uint32_t rawEndKept = l.sizeOfHeaders;
    std::uint32_t vaEndKept = alignUp(l.sizeOfHeaders, l.sectionAlignment);
    for (std::size_t i = 0; i < keptCount; ++i) {
        const auto& s = l.sections[i];
        if (s.rawSize != 0) {
            rawEndKept = std::max(rawEndKept, s.rawPointer + s.rawSize);
        }
        vaEndKept = std::max(vaEndKept, alignUp(static_cast<std::uint64_t>(s.virtualAddress) +
                                                    std::max(s.virtualSize, s.rawSize),
                                                l.sectionAlignment));
    }
    // The end of the old file's section data, including the sections that get replaced or moved.
    // Whatever lies beyond it is carried over as trailing data.
    std::uint32_t rawEndAll = rawEndKept;
    for (const auto& s : l.sections) {
        if (s.rawSize != 0) {
            rawEndAll = std::max(rawEndAll, s.rawPointer + s.rawSize);
        }
    }
    const std::uint32_t rsrcRaw =
        index >= 0 && l.sections[static_cast<std::size_t>(index)].rawPointer >= rawEndKept
            ? l.sections[static_cast<std::size_t>(index)].rawPointer
            : alignUp(rawEndKept, l.fileAlignment);
    // An existing section keeps its address and a new one takes the first aligned address after
    // the kept sections, so no kept section has to move.
    const std::uint32_t rsrcVa =
        index >= 0 ? l.sections[static_cast<std::size_t>(index)].virtualAddress : vaEndKept;
    const bool insert = index < 0;
    const std::size_t headerCount = n + (insert ? 1 : 0);
    if (l.sectionTable + headerCount * 40 > l.sizeOfHeaders ||
        (insert && l.sectionTable + headerCount * 40 > rawEndKept && keptCount != 0)) {
        return ERROR_NOT_SUPPORTED;  // no room for another section header
    }
    const std::vector<std::uint8_t> rsrc = serializeTree(tree, rsrcVa, b);
    // The raw size is rounded up to the file alignment while the header's virtual size keeps the
    // exact length: 0x5A3 bytes with an alignment of 0x200 take 0x600 in the file.
    const std::uint32_t rsrcRawSize = alignUp(rsrc.size(), l.fileAlignment);

    // Copies the headers and kept sections as they are. Rounding can put rsrcRaw past the end of
    // the old file, hence the limit on the copy and the zero fill after it.
    out.assign(b.begin(), b.begin() + std::min<std::size_t>(rsrcRaw, b.size()));
    out.resize(rsrcRaw, 0);
    // Section headers from the insertion point on shift by one.
    const std::size_t rsrcHeader = l.sectionTable + keptCount * 40;
    if (insert) {
        // Reads from the old image rather than from out, so no header is overwritten before it has
        // been copied.
        for (std::size_t i = n; i > keptCount; --i) {
            std::memcpy(&out[l.sectionTable + i * 40], &b[l.sectionTable + (i - 1) * 40], 40);
        }
        std::memset(&out[rsrcHeader], 0, 40);
        std::memcpy(&out[rsrcHeader], ".rsrc", 5);
        put32(out, rsrcHeader + 36, 0x40000040u);  // initialised data, readable
        put16(out, l.coff + 2, static_cast<std::uint32_t>(headerCount));
    }
    const std::uint32_t oldRawSize = insert ? 0 : l.sections[static_cast<std::size_t>(index)].rawSize;
    put32(out, rsrcHeader + 8, static_cast<std::uint32_t>(rsrc.size()));
    put32(out, rsrcHeader + 12, rsrcVa);
    put32(out, rsrcHeader + 16, rsrcRawSize);
    put32(out, rsrcHeader + 20, rsrcRawSize == 0 ? 0 : rsrcRaw);
    out.insert(out.end(), rsrc.begin(), rsrc.end());
    out.resize(rsrcRaw + rsrcRawSize, 0);
    put32(out, l.dirAt(kResourceDirectory), rsrcVa);
    put32(out, l.dirAt(kResourceDirectory) + 4, static_cast<std::uint32_t>(rsrc.size()));

    // The tail sections are laid out again from here, each at the next aligned address after the
    // one before it.
    std::uint32_t va = alignUp(static_cast<std::uint64_t>(rsrcVa) + std::max<std::size_t>(rsrc.size(), 1),
                               l.sectionAlignment);
    std::uint32_t imageEnd = va;
    for (std::size_t i = tailStart; i < n; ++i) {
        const auto& s = l.sections[i];
        const std::size_t header = l.sectionTable + (i + (insert ? 1 : 0)) * 40;
        const std::uint32_t raw = s.rawSize == 0 ? 0 : static_cast<std::uint32_t>(out.size());
        out.insert(out.end(), b.begin() + s.rawPointer, b.begin() + s.rawPointer + s.rawSize);
        out.resize(alignUp(out.size(), l.fileAlignment), 0);
        put32(out, header + 12, va);
        put32(out, header + 20, raw);
        if (l.directoryCount > kRelocationDirectory) {
            const std::uint32_t relocRva = get32(b, l.dirAt(kRelocationDirectory));
            if (relocRva >= s.virtualAddress &&
                relocRva - s.virtualAddress < std::max(s.virtualSize, s.rawSize)) {
                // Keeps the table's distance from the start of its section. With the section moved
                // from 0x5000 to 0x7000, a table at 0x5010 is recorded at 0x7010.
                put32(out, l.dirAt(kRelocationDirectory), relocRva - s.virtualAddress + va);
            }
        }
        va = alignUp(static_cast<std::uint64_t>(va) + std::max(s.virtualSize, s.rawSize), l.sectionAlignment);
        imageEnd = va;
    }
    // Data after the last section (a signature) follows the new last section.
    const std::uint32_t overlayStart = static_cast<std::uint32_t>(out.size());
    if (rawEndAll < b.size()) {
        out.insert(out.end(), b.begin() + rawEndAll, b.end());
        if (l.directoryCount > kSecurityDirectory) {
            const std::uint32_t at = get32(b, l.dirAt(kSecurityDirectory));
            if (at >= rawEndAll && at != 0) {
                // Unlike the other directories, this one holds a file offset, not an RVA, so it
                // shifts by as much as the trailing data does: 0x3000 becomes 0x3400 when that
                // data moves from 0x3000 to 0x3400.
                put32(out, l.dirAt(kSecurityDirectory), at - rawEndAll + overlayStart);
            }
        }
    }
    put32(out, l.optional + 56, imageEnd);  // SizeOfImage
    const std::uint32_t initialised = get32(b, l.optional + 8);
    // SizeOfInitializedData changes by the difference in raw size only: 0x2000 with an old section
    // of 0x600 and a new one of 0x800 becomes 0x2200.
    put32(out, l.optional + 8, initialised - oldRawSize + rsrcRawSize);
    // An image that had no checksum stays without one. This has to be the last write, since the
    // sum covers all the other bytes of the result.
    if (get32(b, l.optional + 64) != 0) {
        put32(out, l.optional + 64, peChecksum(out, l.optional + 64));
    }
    return ERROR_SUCCESS;
}

// ---- files ----

DWORD readWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the check for a regular
    // file then turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return winErrorFromErrno(errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            // Saved before close, which may change errno. A read of 0 means that the file became
            // shorter after fstat, which is reported as a bad format and not as a system error.
            const int err = errno;
            ::close(fd);
            return r == 0 ? ERROR_BAD_FORMAT : winErrorFromErrno(err);
        }
        done += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return ERROR_SUCCESS;
}

// Writes a temporary file beside the target and renames it over it. Both are in one folder and so
// normally on one file system, where rename is atomic: a reader opens either the old file or the
// complete new one. On failure the target is left as it was and the temporary file is removed.
DWORD replaceFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return winErrorFromErrno(errno);
    }
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return winErrorFromErrno(errno);
    }
    std::size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0) {
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    // mkostemp creates the file for its owner only, so the target's permission bits are copied
    // over. The fsync before the rename keeps the new name from pointing to data that has not
    // reached the disk.
    if (err == 0 && (::fchmod(fd, st.st_mode & 07777) != 0 || ::fsync(fd) != 0)) {
        err = errno;
    }
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(temp.c_str());
        return winErrorFromErrno(err);
    }
    return ERROR_SUCCESS;
}

// The state of one update between begin and end. Leaves that were parsed refer to image by offset
// and layout describes that same image, so image must not change while the update is open.
class ResourceUpdate : public HandleObject {
  public:
    std::string path;
    std::vector<std::uint8_t> image;
    Layout layout;
    Tree tree;
};

// A module that is resources only: the program's own, or a file read as data.
struct DataModule {
    std::vector<std::uint8_t> image;
    Tree tree;
    bool hasSection = false;
};

std::mutex programLock;  // guards programModule's tree
DataModule& programModule() {
    // Has no image: its leaves own their bytes. hasSection starts true, so a lookup before
    // anything is registered reports a missing type and not a missing resource section.
    static DataModule m{{}, {}, true};
    return m;
}

std::mutex modulesLock;  // guards openModules
std::set<DataModule*>& openModules() {
    static std::set<DataModule*> s;
    return s;
}

// Set in the handle of a module opened as data. A DataModule's address is aligned to more than 2,
// so the bit is clear in the real pointer and can be masked off again.
constexpr std::uintptr_t kDataModuleTag = 2;

// Null stands for the program itself. Any other handle is looked up by address before it is
// dereferenced, so one already released gives null. The lock covers only the lookup: a caller must
// not release a module while another thread uses it.
DataModule* moduleOf(HMODULE module) {
    if (module == nullptr || module == static_cast<HMODULE>(&programModule())) {
        return &programModule();
    }
    auto* m = reinterpret_cast<DataModule*>(reinterpret_cast<std::uintptr_t>(module) & ~kDataModuleTag);
    std::lock_guard lock(modulesLock);
    return openModules().count(m) != 0 ? m : nullptr;
}

HRSRC find(HMODULE module, LPCWSTR type, LPCWSTR name, std::optional<WORD> language) {
    DataModule* m = moduleOf(module);
    const auto t = keyOf(type);
    const auto n = keyOf(name);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!t || !n) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Only the program's tree can grow after it is published. The tree of an opened module is
    // complete before its handle is given out, so it is read without this lock.
    std::unique_lock lock(programLock, std::defer_lock);
    if (m == &programModule()) {
        lock.lock();
    }
    if (!m->hasSection) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    auto ti = m->tree.find(*t);
    if (ti == m->tree.end()) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    auto ni = ti->second.find(*n);
    if (ni == ti->second.end() || ni->second.empty()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    auto& langs = ni->second;
    auto li = langs.end();
    if (language) {
        li = langs.find(*language);
    } else {
        // With no language asked for, 0 is tried first, then 1033, then the lowest there is:
        // {1031, 1033} gives 1033 and {1031, 1036} gives 1031. A language named by the caller has
        // no such fallback.
        for (WORD preferred : {WORD{0}, WORD{1033}}) {
            if (li == langs.end()) {
                li = langs.find(preferred);
            }
        }
        if (li == langs.end()) {
            li = langs.begin();
        }
    }
    if (li == langs.end()) {
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return nullptr;
    }
    // The handle is the address of the Leaf in the map. Map nodes do not move when others are
    // added, so it stays valid until the module is released.
    return &li->second;
}

}  // namespace

// Reads and parses the whole file up front, so a damaged one fails here and not at the end. The
// file is not changed before EndUpdateResourceW.
HANDLE BeginUpdateResourceW(LPCWSTR fileName, BOOL deleteExisting) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto update = std::make_shared<ResourceUpdate>();
    update->path = mapWindowsPath(wideToUtf8(fileName));
    struct stat st {};
    // Tests the mode bits as well as access, because access grants root write permission even on a
    // file without any write bit. If stat fails, the access call below supplies the error.
    if (::stat(update->path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);  // the read-only attribute
        return nullptr;
    }
    if (::access(update->path.c_str(), W_OK) != 0) {
        SetLastError(winErrorFromErrno(errno));
        return nullptr;
    }
    if (DWORD err = readWholeFile(update->path, update->image); err != ERROR_SUCCESS) {
        SetLastError(err);
        return nullptr;
    }
    auto layout = parseLayout(update->image);
    bool hasSection = false;
    if (!layout || !parseTree(update->image, *layout, update->tree, hasSection)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    update->layout = *layout;
    if (deleteExisting) {
        update->tree.clear();
    }
    return insertHandle(update);
}

BOOL UpdateResourceW(HANDLE handle, LPCWSTR type, LPCWSTR name, WORD language, LPVOID data, DWORD size) {
    auto update = lookupHandleAs<ResourceUpdate>(handle);
    if (!update) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const auto t = keyOf(type);
    const auto n = keyOf(name);
    // Null data with size 0 asks for a deletion; null data with any other size is an error.
    // Non-null data with size 0 stores an empty resource.
    if (!t || !n || (data == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (data == nullptr) {
        auto ti = update->tree.find(*t);
        if (ti != update->tree.end()) {
            auto ni = ti->second.find(*n);
            if (ni != ti->second.end()) {
                ni->second.erase(language);
                // Levels left empty are pruned, as serializeTree would otherwise write directories
                // without entries. Deleting something that is not there still succeeds.
                if (ni->second.empty()) {
                    ti->second.erase(ni);
                }
            }
            if (ti->second.empty()) {
                update->tree.erase(ti);
            }
        }
        return TRUE;
    }
    Leaf leaf;
    leaf.size = size;
    leaf.isOwned = true;
    const auto* p = static_cast<const std::uint8_t*>(data);
    // The bytes are copied, so the caller may free its buffer at once. An entry with the same
    // type, name and language is replaced.
    leaf.owned.assign(p, p + size);
    update->tree[*t][*n][language] = std::move(leaf);
    return TRUE;
}

BOOL EndUpdateResourceW(HANDLE handle, BOOL discard) {
    auto update = lookupHandleAs<ResourceUpdate>(handle);
    if (!update) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD err = ERROR_SUCCESS;
    if (!discard) {
        std::vector<std::uint8_t> out;
        err = rebuild(update->image, update->layout, update->tree, out);
        if (err == ERROR_SUCCESS) {
            err = replaceFile(update->path, out);
        }
    }
    // The handle is closed on failure too, so a failed update has to start again from
    // BeginUpdateResourceW. The error is set afterwards so that closing cannot overwrite it.
    CloseHandle(handle);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE, DWORD flags) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Only loading as data is supported; no code from the file is mapped or run.
    if ((flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto m = std::make_unique<DataModule>();
    if (DWORD err = readWholeFile(mapWindowsPath(wideToUtf8(fileName)), m->image); err != ERROR_SUCCESS) {
        SetLastError(err);
        return nullptr;
    }
    auto layout = parseLayout(m->image);
    if (!layout || !parseTree(m->image, *layout, m->tree, m->hasSection)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    std::lock_guard lock(modulesLock);
    // Each call makes its own module, even for the same file, and each handle needs its own
    // release. Until this point the unique_ptr frees the module on every failure.
    DataModule* raw = m.release();
    openModules().insert(raw);
    return reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(raw) | kDataModuleTag);
}

// Looks at the tag bit only and does not tell whether the module is still open.
bool isDataModule(HMODULE module) {
    return (reinterpret_cast<std::uintptr_t>(module) & kDataModuleTag) != 0;
}

bool releaseDataModule(HMODULE module) {
    if (!isDataModule(module)) {
        return false;
    }
    auto* m = reinterpret_cast<DataModule*>(reinterpret_cast<std::uintptr_t>(module) & ~kDataModuleTag);
    std::lock_guard lock(modulesLock);
    // Erasing and deleting under one lock means that a second release of the same handle finds
    // nothing and returns false. All resource handles and addresses obtained from the module end
    // with it.
    if (openModules().erase(m) == 0) {
        return false;
    }
    delete m;
    return true;
}

// Null gives the program's own module, and a name is sought among the built-in modules only. Files
// opened by LoadLibraryExW are not found by name.
HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (moduleName != nullptr) {
        if (HMODULE builtin = findBuiltinModule(moduleName)) return builtin;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return static_cast<HMODULE>(&programModule());
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    // Name comes before type in this function, the reverse of FindResourceExW and find.
    return find(module, type, name, std::nullopt);
}

HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
    return find(module, type, name, language);
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
    DataModule* m = moduleOf(module);
    if (m == nullptr || resource == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* leaf = static_cast<Leaf*>(resource);
    // A resource of no bytes still answers a valid address.
    static std::uint8_t empty = 0;
    if (leaf->size == 0) {
        return &empty;
    }
    // The address points into the module's own storage, so the caller has nothing to free. The
    // resource must come from the same module, since its offset is applied to that module's image.
    return leaf->isOwned ? leaf->owned.data() : m->image.data() + leaf->offset;
}

LPVOID LockResource(HGLOBAL loaded) {
    // LoadResource already returns the address of the bytes, so there is nothing left to lock.
    return loaded;
}

DWORD SizeofResource(HMODULE module, HRSRC resource) {
    if (moduleOf(module) == nullptr || resource == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // An empty resource gives 0 as well, so a result of 0 alone does not mean failure.
    return static_cast<Leaf*>(resource)->size;
}

void registerProgramResource(LPCWSTR type, LPCWSTR name, WORD language, std::vector<std::uint8_t> bytes) {
    const auto t = keyOf(type);
    const auto n = keyOf(name);
    // A type or name that cannot be a key is dropped without a report, as the function returns
    // nothing.
    if (!t || !n) {
        return;
    }
    Leaf leaf;
    leaf.size = static_cast<std::uint32_t>(bytes.size());
    leaf.isOwned = true;
    leaf.owned = std::move(bytes);
    std::lock_guard lock(programLock);
    // Registering the same key again reuses its Leaf: handles found earlier stay valid and show
    // the new bytes, but addresses obtained from LoadResource before that must no longer be used.
    programModule().tree[*t][*n][language] = std::move(leaf);
}

}  // namespace vorn::win
