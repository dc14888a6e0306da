/*
 * Parses a cabinet through a caller's read function into a list of its files, and stamps a CRC
 * record into a finished cabinet image in memory. Reading goes through the fixed header, reserved
 * area, folder entries and file entries, then the record's checks, and last the data blocks; later
 * stages rely on bounds the earlier ones settled. Bad headers end the read with an error, while a
 * bad block marks the files whose data reaches past the good part of their folder. Both directions
 * must agree on which bytes a CRC covers and how blocks are grouped, so they share the same entry
 * count and CRC helpers.
 */
#include "platform/win/CabinetLayout.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/win/Cabinet.h"

namespace vorn::win {

namespace {

constexpr std::size_t kHeaderSize = 36;
constexpr std::uint16_t kFlagPrevious = 1;
constexpr std::uint16_t kFlagNext = 2;
constexpr std::uint16_t kFlagReserve = 4;
constexpr std::size_t kMaxHeaderReserve = 60000;
constexpr std::uint32_t kBlockBytes = 0x8000;
constexpr std::uint32_t kMaxBlockData = kBlockBytes + 6144;
// Equals 65535 * 0x8000: the largest count a 16-bit block field holds, with every block full.
constexpr std::uint64_t kMaxFolderData = 0x7FFF8000ull;
constexpr std::size_t kMaxName = 256;  // with its terminating zero
constexpr std::size_t kFolderEntry = 8;
constexpr std::size_t kFileEntry = 16;
constexpr std::size_t kBlockHeader = 8;
constexpr std::uint16_t kFirstContinuedFolder = 0xFFFD;

constexpr std::uint8_t kSealTag[4] = {'V', 'R', 'N', 'C'};
constexpr std::size_t kSealFixed = 16;  // tag, header CRC, blocks per entry, entries
// The largest record is 16 + 4 * 14996 = 60000 bytes, exactly the limit, so raising the entry
// maximum by even one breaks the build here.
static_assert(kSealFixed + 4 * kCabinetSealMaxEntries <= kMaxHeaderReserve);

std::uint16_t u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32(const std::uint8_t* p) {
    // Each byte is widened before its shift, because p[3] << 24 on a promoted int could reach the
    // sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Continues a CRC-32 from `seed`, 0 starting a new one, so ranges that are not adjacent can be
// chained as if they were one. Empty input returns the seed without calling zlib, whose crc32
// would return its initial value for a null pointer and lose the running sum.
std::uint32_t crc(std::uint32_t seed, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // zlib takes the length as a 32-bit uInt, so larger sizes go in pieces of at most 1 GiB.
        const auto n = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        seed = static_cast<std::uint32_t>(crc32(seed, data, n));
        data += n;
        size -= n;
    }
    return seed;
}

// The data block checksum of the format: 32-bit words XORed, the last 1 to 3 bytes as one word
// (first byte highest), seeded with the checksum of the data for the block's two size fields.
std::uint32_t blockChecksum(const std::uint8_t* data, std::size_t size, std::uint32_t seed) {
    std::uint32_t sum = seed;
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        sum ^= u32(data + i);
    }
    std::uint32_t tail = 0;
    for (; i < size; ++i) {
        tail = (tail << 8) | data[i];
    }
    return sum ^ tail;
}

// The data is summed first and its result seeds the sum over the four bytes at block + 4, the two
// size fields. The stored checksum itself and any per-block reserved bytes stay out of it.
std::uint32_t storedChecksum(const std::uint8_t* block, const std::uint8_t* data, std::size_t size) {
    return blockChecksum(block + 4, 4, blockChecksum(data, size, 0));
}

// A folder entry in host form. `dataOffset` counts from the start of the cabinet, and the low four
// bits of `type` choose the compression method.
struct Folder {
    std::uint32_t dataOffset;
    std::uint16_t blocks;
    std::uint16_t type;
};

// Groups never span folders, so each folder rounds up by itself: 10 and 3 blocks at 4 per entry
// need 3 + 1 = 4 entries, not the 4 of 13 / 4 by chance but by folder. A folder without blocks
// needs none. `perEntry` must not be 0.
std::size_t sealEntries(const std::vector<Folder>& folders, std::size_t perEntry) {
    std::size_t entries = 0;
    for (const auto& f : folders) {
        entries += (f.blocks + perEntry - 1) / perEntry;
    }
    return entries;
}

// Whether a record for these folders, with some group size, fills exactly `reserveSize` bytes.
bool hasSealSize(const std::vector<Folder>& folders, std::size_t reserveSize) {
    if (reserveSize < kSealFixed || (reserveSize - kSealFixed) % 4 != 0) {
        return false;
    }
    const std::size_t count = (reserveSize - kSealFixed) / 4;
    // The entry count falls as the group size grows: the smallest group size within `count`.
    std::size_t low = 1;
    std::size_t high = 0xFFFF;
    // At 0xFFFF blocks per entry each folder that has blocks needs one entry, the fewest possible.
    // If even that exceeds `count`, no group size fits.
    if (sealEntries(folders, high) > count) {
        return false;
    }
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (sealEntries(folders, mid) <= count) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    // The search finds the first group size that does not exceed `count`, which may still skip
    // past it. With one folder of 10 blocks, count 4 is met by size 3, but count 6 is not: size 1
    // gives 10 and size 2 gives 5.
    return sealEntries(folders, low) == count;
}

}  // namespace

CabinetLayout readCabinetLayout(const CabinetReader& read) {
    CabinetLayout layout;
    // Ends the read with an error and no files. The other flags keep what they had by then, so a
    // caller has to look at `error` first.
    const auto refuse = [&layout](int error) {
        layout.error = error;
        layout.files.clear();
        return layout;
    };
    // Four bytes longer than the fixed header, for the reserved-area sizes that follow it when the
    // reserve flag is set. Keeping them adjacent lets the header CRC take both in one run.
    std::uint8_t h[kHeaderSize + 4];
    if (!read(0, h, kHeaderSize) || std::memcmp(h, "MSCF", 4) != 0) {
        return refuse(FDIERROR_NOT_A_CABINET);
    }
    if (h[25] != 1) {
        return refuse(FDIERROR_UNKNOWN_CABINET_VERSION);
    }
    const std::uint32_t cabinetSize = u32(h + 8);
    const std::uint32_t filesOffset = u32(h + 16);
    const std::uint16_t folderCount = u16(h + 26);
    const std::uint16_t fileCount = u16(h + 28);
    const std::uint16_t flags = u16(h + 30);
    // Checked before anything after the fixed header is parsed: a cabinet in a set carries extra
    // name strings ahead of the folder entries, which the code below does not step over.
    if ((flags & (kFlagPrevious | kFlagNext)) != 0) {
        return refuse(FDIERROR_WRONG_CABINET);
    }
    if ((flags & ~(kFlagPrevious | kFlagNext | kFlagReserve)) != 0) {
        return refuse(FDIERROR_CORRUPT_CABINET);
    }
    // 64 bits wide, so adding entry sizes to a 32-bit offset cannot wrap and slip under the bounds
    // checks.
    std::uint64_t pos = kHeaderSize;
    std::vector<std::uint8_t> reserve;
    std::size_t folderReserve = 0;
    std::size_t dataReserve = 0;
    if ((flags & kFlagReserve) != 0) {
        if (!read(pos, h + kHeaderSize, 4)) {
            return refuse(FDIERROR_CORRUPT_CABINET);
        }
        reserve.resize(u16(h + kHeaderSize));
        folderReserve = h[kHeaderSize + 2];
        dataReserve = h[kHeaderSize + 3];
        pos += 4;
        if (reserve.size() > kMaxHeaderReserve ||
            (!reserve.empty() && !read(pos, reserve.data(), reserve.size()))) {
            return refuse(FDIERROR_CORRUPT_CABINET);
        }
        pos += reserve.size();
    }
    const std::uint64_t reserveEnd = pos;

    std::vector<Folder> folders(folderCount);
    for (auto& f : folders) {
        std::uint8_t e[kFolderEntry];
        // Two limits apply: the size the header declares, and what the reader can really deliver.
        // An entry has to satisfy both.
        if (pos + kFolderEntry + folderReserve > cabinetSize || !read(pos, e, kFolderEntry)) {
            return refuse(FDIERROR_CORRUPT_CABINET);
        }
        f = Folder{u32(e), u16(e + 4), u16(e + 6)};
        const int method = f.type & 0x0F;
        if (method != tcompTYPE_NONE && method != tcompTYPE_MSZIP && method != 3) {
            return refuse(FDIERROR_BAD_COMPR_TYPE);  // Quantum, or no method at all
        }
        pos += kFolderEntry + folderReserve;
    }
    // The file entries may start later than the folder entries end, but not inside them. Without
    // files the offset is not looked at.
    if (fileCount > 0 && (folderCount == 0 || filesOffset < pos || filesOffset >= cabinetSize)) {
        return refuse(FDIERROR_CORRUPT_CABINET);
    }

    pos = fileCount > 0 ? filesOffset : pos;
    for (std::uint16_t i = 0; i < fileCount; ++i) {
        std::uint8_t e[kFileEntry + kMaxName];
        const std::uint64_t room = cabinetSize > pos + kFileEntry ? cabinetSize - pos - kFileEntry : 0;
        // Counts the terminating zero, so fewer than 2 bytes cannot hold even a one-letter name.
        const std::size_t nameRoom = static_cast<std::size_t>(std::min<std::uint64_t>(room, kMaxName));
        if (nameRoom < 2 || !read(pos, e, kFileEntry)) {
            return refuse(FDIERROR_CORRUPT_CABINET);
        }
        // The name in small steps, so that a short cabinet is not read past its end.
        const auto* name = reinterpret_cast<const char*>(e + kFileEntry);
        std::size_t length = 0;
        // `length == got` means no zero has turned up yet. A 40-character name reads 32 bytes,
        // finds length 32, reads 32 more, finds length 40 and stops.
        for (std::size_t got = 0; length == got && got < nameRoom;) {
            const std::size_t step = std::min<std::size_t>(32, nameRoom - got);
            if (!read(pos + kFileEntry + got, e + kFileEntry + got, step)) {
                return refuse(FDIERROR_CORRUPT_CABINET);
            }
            got += step;
            length = strnlen(name, got);
        }
        const std::uint16_t folder = u16(e + 8);
        if (length == 0 || length == nameRoom) {
            return refuse(FDIERROR_CORRUPT_CABINET);  // no name, or one that does not end
        }
        // Has to come before the comparison with `folderCount`, which would report these reserved
        // indexes as corruption instead of as the wrong cabinet.
        if (folder >= kFirstContinuedFolder) {
            return refuse(FDIERROR_WRONG_CABINET);  // continued from or into another cabinet
        }
        CabinetFileEntry file{std::string(name, length), folder, u32(e + 4), u32(e), false};
        // Summed in 64 bits, since two 32-bit fields could wrap around to a small, acceptable end.
        if (folder >= folderCount || std::uint64_t{file.offset} + file.size > kMaxFolderData) {
            return refuse(FDIERROR_CORRUPT_CABINET);
        }
        layout.files.push_back(std::move(file));
        pos += kFileEntry + length + 1;
    }
    const std::uint64_t headerEnd = pos;
    for (const auto& f : folders) {
        // An offset equal to the cabinet size passes, which suits a folder without blocks; one
        // with blocks fails at its first block header.
        if (f.dataOffset < headerEnd || f.dataOffset > cabinetSize) {
            return refuse(FDIERROR_CORRUPT_CABINET);
        }
    }

    // The integrity record, when these are cabinets written here. A reserved area of the record's
    // size without its tag is a record that was damaged, not a cabinet without one.
    std::size_t perEntry = 0;
    const std::uint8_t* entries = nullptr;
    const bool tagged = reserve.size() >= 4 && std::memcmp(reserve.data(), kSealTag, 4) == 0;
    if (!tagged && hasSealSize(folders, reserve.size())) {
        return refuse(FDIERROR_CORRUPT_CABINET);
    }
    if (tagged) {
        if (reserve.size() < kSealFixed) {
            return refuse(FDIERROR_CORRUPT_CABINET);
        }
        perEntry = u32(reserve.data() + 8);
        const std::uint32_t count = u32(reserve.data() + 12);
        // The group size, entry count and reserved size must all agree before any entry is
        // indexed. With 10 and 3 blocks in groups of 4, the count must be 4 and the area 16 + 16 =
        // 32 bytes.
        if (perEntry == 0 || perEntry > 0xFFFF || sealEntries(folders, perEntry) != count ||
            reserve.size() != kSealFixed + 4ull * count) {
            return refuse(FDIERROR_CORRUPT_CABINET);
        }
        std::vector<std::uint8_t> headers(static_cast<std::size_t>(headerEnd - reserveEnd));
        if (!headers.empty() && !read(reserveEnd, headers.data(), headers.size())) {
            return refuse(FDIERROR_CORRUPT_CABINET);
        }
        // Covers the fixed header, the four size bytes and everything from the end of the reserved
        // area to the last file name. The record is left out because it holds this sum.
        std::uint32_t sum = crc(crc(0, h, kHeaderSize + 4), headers.data(), headers.size());
        if (sum != u32(reserve.data() + 4)) {
            return refuse(FDIERROR_CORRUPT_CABINET);
        }
        // Points into `reserve`, which must not be resized while the blocks are being checked.
        entries = reserve.data() + kSealFixed;
        layout.sealed = true;
    }

    // Every data block of every folder; a folder's data is trusted up to its first bad block.
    std::vector<std::uint8_t> block(kBlockHeader + dataReserve + kMaxBlockData);
    std::size_t entry = 0;
    for (std::size_t fi = 0; fi < folders.size(); ++fi) {
        const Folder& f = folders[fi];
        const int method = f.type & 0x0F;
        const std::size_t firstEntry = entry;
        entry += perEntry == 0 ? 0 : (f.blocks + perEntry - 1) / perEntry;
        std::uint64_t at = f.dataOffset;
        // Uncompressed bytes accepted so far. After the loop it is the boundary that decides which
        // files are intact.
        std::uint64_t total = 0;
        std::uint64_t groupStart = 0;  // the uncompressed offset where the checked group begins
        std::uint32_t groupSum = 0;
        bool bad = false;
        for (std::uint32_t b = 0; b < f.blocks && !bad; ++b) {
            if (perEntry != 0 && b % perEntry == 0) {
                groupStart = total;
                groupSum = 0;
            }
            const std::size_t head = kBlockHeader + dataReserve;
            // From here on `bad` short-circuits each test, so a failed read or size check keeps
            // the later ones from using bytes that were not read.
            bad = at + head > cabinetSize || !read(at, block.data(), head);
            const std::uint32_t data = bad ? 0 : u16(block.data() + 4);
            const std::uint32_t plain = bad ? 0 : u16(block.data() + 6);
            // Every block but the last must expand to exactly 0x8000 bytes, and a block stored
            // without compression must have equal sizes.
            bad = bad || data == 0 || data > kMaxBlockData || plain == 0 || plain > kBlockBytes ||
                  (b + 1 < f.blocks && plain != kBlockBytes) || (method == tcompTYPE_NONE && data != plain) ||
                  at + head + data > cabinetSize || !read(at + head, block.data() + head, data);
            bad = bad ||
                  (method == tcompTYPE_MSZIP && (data < 2 || block[head] != 'C' || block[head + 1] != 'K'));
            const std::uint32_t stored = bad ? 0 : u32(block.data());
            // A stored checksum of 0 means the block carries none, so it is not compared.
            bad = bad || (stored != 0 && stored != storedChecksum(block.data(), block.data() + head, data));
            if (!bad && perEntry != 0) {
                groupSum = crc(groupSum, block.data(), head + data);
                const bool groupEnd = (b + 1) % perEntry == 0 || b + 1 == f.blocks;
                if (groupEnd && groupSum != u32(entries + 4 * (firstEntry + b / perEntry))) {
                    bad = true;
                    // A group CRC cannot tell which of its blocks is wrong, so the whole group is
                    // given up. With 4 blocks per entry, a mismatch found at block 7 takes `total`
                    // back to 4 * 0x8000 = 131072.
                    total = groupStart;
                }
            }
            if (!bad) {
                total += plain;
                at += head + data;
                bad = total > kMaxFolderData;
            }
        }
        bool named = false;
        for (auto& file : layout.files) {
            // If the good data ends at 65536, a file at 0 with size 65536 is kept, while one at
            // 60000 with size 10000 ends at 70000 and falls through to be marked.
            if (file.folder != fi || std::uint64_t{file.offset} + file.size <= total) {
                continue;
            }
            if (!bad) {
                return refuse(FDIERROR_CORRUPT_CABINET);  // a file past its folder's data
            }
            // An empty file has no bytes to lose, so it is neither marked nor counted as holding
            // the damage.
            if (file.size != 0) {
                file.damaged = true;
                named = true;
            }
        }
        if (bad && !named) {
            return refuse(FDIERROR_CORRUPT_CABINET);  // damage that no file holds
        }
        layout.damaged = layout.damaged || bad;
    }
    return layout;
}

std::vector<std::uint8_t> sealCabinet(std::uint8_t* image, std::size_t size, std::size_t maxEntries) {
    // The flags must be 0, so there is no reserved area yet and the folder entries start right
    // after the fixed header. The declared size must match the buffer, since later bounds use
    // `size`.
    if (size < kHeaderSize || std::memcmp(image, "MSCF", 4) != 0 || u16(image + 30) != 0 ||
        u32(image + 8) != size) {
        return {};
    }
    const std::uint16_t folderCount = u16(image + 26);
    const std::uint16_t fileCount = u16(image + 28);
    std::vector<Folder> folders(folderCount);
    std::size_t pos = kHeaderSize;
    for (auto& f : folders) {
        if (pos + kFolderEntry > size) {
            return {};
        }
        f = Folder{u32(image + pos), u16(image + pos + 4), u16(image + pos + 6)};
        pos += kFolderEntry;
    }
    // Steps over the file entries just to find where the headers end, because the header CRC runs
    // up to there.
    pos = fileCount > 0 ? u32(image + 16) : pos;
    for (std::uint16_t i = 0; i < fileCount; ++i) {
        const std::size_t name = pos + kFileEntry;
        if (name >= size) {
            return {};
        }
        const std::size_t length = strnlen(reinterpret_cast<const char*>(image + name), size - name);
        if (name + length >= size) {
            return {};
        }
        pos = name + length + 1;
    }
    const std::size_t headerEnd = pos;

    std::size_t blockCount = 0;
    for (const auto& f : folders) {
        blockCount += f.blocks;
    }
    maxEntries = std::clamp<std::size_t>(maxEntries, 1, kCabinetSealMaxEntries);
    // Starts from the group size that would do if all blocks were in one folder, then grows it, as
    // rounding up per folder can need more. Three folders of 4 blocks with 4 entries allowed start
    // at 3, which needs 6 entries, and settle at 4, which needs 3.
    std::size_t perEntry = std::max<std::size_t>(1, (blockCount + maxEntries - 1) / maxEntries);
    while (sealEntries(folders, perEntry) > maxEntries) {
        if (++perEntry > 0xFFFF) {
            return {};  // more folders than the record has entries
        }
    }
    const std::size_t count = sealEntries(folders, perEntry);
    const std::size_t reserveSize = kSealFixed + 4 * count;
    const std::size_t shift = 4 + reserveSize;
    // Cabinet sizes and offsets are 32-bit fields, so the grown file must still fit in them.
    if (std::uint64_t{size} + shift > 0xFFFFFFFFull) {
        return {};
    }

    // Zero-filled, which leaves the per-folder and per-block reserve sizes in bytes 2 and 3 at 0:
    // entries and blocks keep their layout.
    std::vector<std::uint8_t> insert(shift, 0);
    put16(insert.data(), static_cast<std::uint16_t>(reserveSize));
    std::uint8_t* record = insert.data() + 4;
    std::memcpy(record, kSealTag, 4);
    put32(record + 8, static_cast<std::uint32_t>(perEntry));
    put32(record + 12, static_cast<std::uint32_t>(count));
    std::size_t entry = 0;
    for (const auto& f : folders) {
        std::size_t at = f.dataOffset;
        std::uint32_t sum = 0;
        for (std::uint32_t b = 0; b < f.blocks; ++b) {
            // The size field is read only once the block header is known to lie inside the image,
            // then the data is held to the same bound.
            if (at + kBlockHeader > size || at + kBlockHeader + u16(image + at + 4) > size) {
                return {};
            }
            const std::size_t length = kBlockHeader + u16(image + at + 4);
            // Runs over the block header and data as stored, the same bytes the reader sums.
            // Blocks do not change when they move, so this can be done before the offsets are
            // updated.
            sum = crc(sum, image + at, length);
            at += length;
            if ((b + 1) % perEntry == 0 || b + 1 == f.blocks) {
                put32(record + kSealFixed + 4 * entry++, sum);
                sum = 0;
            }
        }
    }

    // The fields that move with the inserted record, then the CRC of the headers as they now read.
    put32(image + 8, static_cast<std::uint32_t>(size + shift));
    if (fileCount > 0) {
        put32(image + 16, u32(image + 16) + static_cast<std::uint32_t>(shift));
    }
    put16(image + 30, kFlagReserve);
    for (std::size_t i = 0; i < folderCount; ++i) {
        std::uint8_t* offset = image + kHeaderSize + kFolderEntry * i;
        put32(offset, u32(offset) + static_cast<std::uint32_t>(shift));
    }
    // Must follow the updates above, as the reader sums the moved offsets and the new flags. The
    // order is the one in the finished file: fixed header, the four size bytes, then the folder
    // and file entries, with the record skipped.
    const std::uint32_t sum =
        crc(crc(crc(0, image, kHeaderSize), insert.data(), 4), image + kHeaderSize, headerEnd - kHeaderSize);
    put32(record + 4, sum);
    return insert;
}

}  // namespace vorn::win
