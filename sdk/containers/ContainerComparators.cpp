// The built-in comparators of key types 0 to 3.

#include <cstring>

#include "sdk/containers/ContainerBackEnds.h"
#include "sdk/os/OsLayer.h"

namespace {

// Each comparator takes the key at the start of both items and reduces the comparison to 1, 0 or
// -1 for the caller's item against the stored one. InitContainer puts the comparator that fits the
// key type into the handle, and the lists and trees branch on its sign.
template <typename T>
std::int32_t sign(T a, T b) {
    return a > b ? 1 : (a == b ? 0 : -1);
}

}  // namespace

std::int32_t CompareInt32Keys(const void* callerItem, const void* storedItem) {
    std::int32_t a = 0;
    std::int32_t b = 0;
    std::memcpy(&a, callerItem, sizeof(a));
    std::memcpy(&b, storedItem, sizeof(b));
    return sign(a, b);
}

std::int32_t CompareCharKeys(const void* callerItem, const void* storedItem) {
    // The bytes count as signed, so 0xFF is -1 and sorts before 0x01.
    return sign(*static_cast<const std::int8_t*>(callerItem), *static_cast<const std::int8_t*>(storedItem));
}

std::int32_t CompareFloatKeys(const void* callerItem, const void* storedItem) {
    float a = 0;
    float b = 0;
    std::memcpy(&a, callerItem, sizeof(a));
    std::memcpy(&b, storedItem, sizeof(b));
    if (a > b) {
        return 1;
    }
    return a == b ? 0 : -1;  // an unordered pair sorts before
}

std::int32_t CompareStringKeys(const void* callerItem, const void* storedItem) {
    const int order = osStrcmp(static_cast<const char*>(callerItem), static_cast<const char*>(storedItem));
    return order > 0 ? 1 : (order == 0 ? 0 : -1);
}
