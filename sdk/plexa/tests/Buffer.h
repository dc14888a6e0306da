// A caller-owned sized buffer whose data bytes count up from `first`.
#pragma once

#include <cstdint>
#include <vector>

#include "sdk/plexa/Plexa.h"

namespace plexa::test {

class Buffer {
  public:
    explicit Buffer(uint32_t size, uint8_t first = 0) : bytes_(sizeof(SizedBuffer) + size) {
        get()->size = size;
        for (uint32_t i = 0; i < size; ++i) data()[i] = static_cast<uint8_t>(first + i);
    }
    SizedBuffer* get() { return reinterpret_cast<SizedBuffer*>(bytes_.data()); }
    uint8_t* data() { return SizedBufferData(get()); }
    std::vector<uint8_t> bytes() { return {data(), data() + get()->size}; }

  private:
    std::vector<uint8_t> bytes_;
};

}  // namespace plexa::test
