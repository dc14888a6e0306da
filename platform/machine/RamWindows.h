#pragma once
// Ranges of the simulated RAM lent to shared memory: while lent, a range's bytes live in the
// memory given (a view another process maps as well), not in the machine's own pages.
// Not thread-safe: the machine holds its lock around every call.

#include <cstdint>
#include <map>

namespace vorn::platform {

class RamWindows {
  public:
    // false when the range overlaps one lent already (or is empty).
    bool add(std::uint64_t address, std::uint64_t size, std::uint8_t* memory) {
        if (size == 0 || address + size < address) {
            return false;
        }
        auto next = windows_.lower_bound(address);
        if (next != windows_.end() && next->first < address + size) {
            return false;
        }
        if (next != windows_.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second.size > address) {
                return false;
            }
        }
        windows_[address] = {size, memory};
        return true;
    }
    // The byte of the window holding the address, or null.
    std::uint8_t* at(std::uint64_t address) const {
        if (windows_.empty()) {
            return nullptr;
        }
        auto it = windows_.upper_bound(address);
        if (it == windows_.begin()) {
            return nullptr;
        }
        --it;
        return address - it->first < it->second.size ? it->second.memory + (address - it->first) : nullptr;
    }
    struct Window {
        std::uint64_t size = 0;
        std::uint8_t* memory = nullptr;
    };
    // Removes the window that starts at the address; its size (0 when there is none).
    std::uint64_t remove(std::uint64_t address, std::uint8_t** memory) {
        auto it = windows_.find(address);
        if (it == windows_.end()) {
            return 0;
        }
        const Window w = it->second;
        windows_.erase(it);
        *memory = w.memory;
        return w.size;
    }

  private:
    std::map<std::uint64_t, Window> windows_;  // by start address
};

}  // namespace vorn::platform
