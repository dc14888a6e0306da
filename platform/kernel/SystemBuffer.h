#pragma once
// The system buffer of a request: max(input, output) bytes, zeroed. A large one is its own
// anonymous mapping, so pages the driver never touches cost nothing (a declared output length is
// not memory until written) and all of it goes back to the system when the request ends, whatever
// the allocator of the serving thread would keep.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace vorn::kernel {

class SystemBuffer {
  public:
    static constexpr std::size_t kMappedFrom = 64 * 1024;

    SystemBuffer() = default;
    explicit SystemBuffer(std::size_t size) { resize(size); }
    ~SystemBuffer() { release(); }
    SystemBuffer(SystemBuffer&& other) noexcept { *this = std::move(other); }
    SystemBuffer& operator=(SystemBuffer&& other) noexcept {
        if (this != &other) {
            release();
            small_ = std::move(other.small_);
            mapped_ = std::exchange(other.mapped_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    SystemBuffer(const SystemBuffer&) = delete;
    SystemBuffer& operator=(const SystemBuffer&) = delete;

    // Zeroed bytes; throws std::bad_alloc when the memory cannot be had.
    void resize(std::size_t size) {
        release();
        if (size >= kMappedFrom) {
            void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED) {
                throw std::bad_alloc();
            }
            mapped_ = static_cast<std::uint8_t*>(p);
        } else {
            small_.assign(size, 0);
        }
        size_ = size;
    }
    std::uint8_t* data() { return mapped_ != nullptr ? mapped_ : small_.data(); }
    const std::uint8_t* data() const { return mapped_ != nullptr ? mapped_ : small_.data(); }
    std::size_t size() const { return size_; }
    std::uint8_t* begin() { return data(); }
    std::uint8_t* end() { return data() + size_; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size_; }

  private:
    void release() {
        if (mapped_ != nullptr) {
            ::munmap(mapped_, size_);
            mapped_ = nullptr;
        }
        small_.clear();
        size_ = 0;
    }
    std::vector<std::uint8_t> small_;
    std::uint8_t* mapped_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vorn::kernel
