#pragma once
// The layout of a cabinet file, read field by field and checked before any of it is trusted, and
// the integrity record the creation calls add to the cabinets they write.
//
// A data block's own checksum (CFDATA csum) is an XOR of 32-bit words: it misses any damage that
// changes each byte lane an even number of times (64 inverted bytes in a row, for one). Cabinets
// written here therefore carry a record in the cabinet header's reserved area ("VRNC"): a CRC-32
// of the headers and a CRC-32 of every data block. Readers that do not know the record skip it, as
// the format asks, and still find the block checksums they expect.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorn::win {

// Reads exactly `count` bytes at `offset` of the cabinet; false when they are not all there.
using CabinetReader = std::function<bool(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)>;

struct CabinetFileEntry {
    std::string name;  // as stored
    std::uint16_t folder = 0;
    std::uint32_t offset = 0;  // in its folder's uncompressed data
    std::uint32_t size = 0;
    bool damaged = false;  // some of its data lies in or after a damaged block of its folder
};

struct CabinetLayout {
    int error = 0;  // an FDIERROR_ number when the headers cannot be trusted, else 0
    std::vector<CabinetFileEntry> files;
    bool damaged = false;  // a data block failed its checks: the files marked damaged hold it
    bool sealed = false;   // the integrity record was there and checked
};

// Reads the headers and walks every data block of every folder: sizes, bounds, checksums and the
// integrity record when there is one.
CabinetLayout readCabinetLayout(const CabinetReader& read);

// Adds the integrity record to a cabinet image without reserved areas (as libgcab writes it):
// the header fields and folder offsets that move are updated in `image`, and the bytes to insert
// at kCabinetSealOffset are returned. Empty when the image is not such a cabinet.
// Past `maxEntries` blocks a CRC covers a group of consecutive blocks of one folder.
inline constexpr std::size_t kCabinetSealMaxEntries = 14996;  // what the reserved area holds
std::vector<std::uint8_t> sealCabinet(std::uint8_t* image, std::size_t size,
                                      std::size_t maxEntries = kCabinetSealMaxEntries);
inline constexpr std::size_t kCabinetSealOffset = 36;

}  // namespace vorn::win
