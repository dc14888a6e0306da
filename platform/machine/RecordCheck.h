#pragma once
// The check of a fixed-size record that processes share through a state file: a hash of every byte
// before its `check` field, so a record torn by a write in progress, or overwritten, reads as
// damaged. An all-zero record (a file made afresh) checks as valid.

#include <cstddef>
#include <cstdint>

namespace vorn::platform::record_check {

template <class Record>
std::uint64_t checkOf(const Record& record) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    const std::size_t n = offsetof(Record, check);
    bool zero = true;
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (std::size_t i = 0; i < n; ++i) {
        zero = zero && bytes[i] == 0;
        h = (h ^ bytes[i]) * 0x100000001B3ull;
    }
    return zero ? 0 : h;
}
template <class Record>
bool valid(const Record& record) {
    return record.check == checkOf(record);
}
template <class Record>
Record sealed(Record record) {
    record.check = checkOf(record);
    return record;
}

}  // namespace vorn::platform::record_check
