// Memory functions of the OS layer: bounded fill and copy that answer status codes instead of
// ending the process.

#include <cstdlib>
#include <cstring>

#include "sdk/os/OsLayer.h"

namespace {
// Sizes above this are taken for a negative length that was converted to unsigned.
constexpr std::uint64_t kLargestSignedSize = static_cast<std::uint64_t>(INT64_MAX);
}  // namespace

HaldenStatus osMemset(void* destination, std::uint64_t destinationSize, int /*value*/, std::uint64_t count) {
    if (destination == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    if (destinationSize > kLargestSignedSize) {
        return HALDEN_INVALID_ARGUMENT;
    }
    if (count <= destinationSize) {
        std::memset(destination, 0, static_cast<std::size_t>(count));
        return HALDEN_SUCCESS;
    }
    std::memset(destination, 0, static_cast<std::size_t>(destinationSize));
    return HALDEN_INVALID_ARGUMENT;
}

HaldenStatus osMemcpy(void* destination, std::uint64_t destinationSize, const void* source,
                      std::uint64_t count) {
    if (destinationSize > kLargestSignedSize) {
        return HALDEN_INVALID_ARGUMENT;
    }
    if (count == 0) {
        return HALDEN_SUCCESS;
    }
    if (destination == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    if (source == nullptr) {
        std::memset(destination, 0, static_cast<std::size_t>(destinationSize));
        return HALDEN_NULL_OR_EMPTY;
    }
    if (count > destinationSize) {
        std::memset(destination, 0, static_cast<std::size_t>(destinationSize));
        return HALDEN_INVALID_ARGUMENT;
    }
    std::memmove(destination, source, static_cast<std::size_t>(count));
    return HALDEN_SUCCESS;
}

void* os_malloc(std::size_t size) {
    return std::malloc(size);
}

void os_free(void* block) {
    std::free(block);
}

void* osRealloc(void* block, std::size_t newSize) {
    return std::realloc(block, newSize);
}
