#pragma once
// The machine's RAM: one shared-memory object (memfd) per RAM range, mapped once into the
// process that owns the machine. Pages are allocated only when first written, so a machine with
// gigabytes of RAM costs what its software touches. Views of a range in other mappings of this
// process or in other processes map the same memory object, so every view and every physical
// access of the machine meet on the same bytes without copying.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vorn::platform {

// Where a RAM range lives: the host's view of its first byte, and the memory object with the
// offset of that byte, for mapping it elsewhere (mmap wants the offset rounded down to a page).
struct RamLocation {
    std::uint8_t* bytes = nullptr;
    int fd = -1;
    std::uint64_t offset = 0;
};

class SharedRam {
  public:
    // One memory object per (base, size) range. Throws std::runtime_error when the memory
    // cannot be reserved.
    explicit SharedRam(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);
    ~SharedRam();
    SharedRam(const SharedRam&) = delete;
    SharedRam& operator=(const SharedRam&) = delete;

    // The byte at a RAM address, or null when the address is not RAM.
    std::uint8_t* at(std::uint64_t address) const;
    // The location of [address, address + size) when it lies wholly inside one RAM range.
    std::optional<RamLocation> locate(std::uint64_t address, std::uint64_t size) const;
    // Fresh memory: the range reads zero again and its pages go back to the system.
    void discard(std::uint64_t address, std::uint64_t size);

  private:
    void release();
    struct Range {
        std::uint64_t base = 0;
        std::uint64_t size = 0;
        int fd = -1;
        std::uint8_t* bytes = nullptr;
    };
    std::vector<Range> ranges_;
};

}  // namespace vorn::platform
