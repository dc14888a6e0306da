// Request building for the driver's tests: records in, one shared buffer, completion out.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "driver/PlexaIoctl.h"

namespace plexa::drv::test {

struct Reply {
  NtStatus status = 0;
  std::uint32_t information = 0;
  std::vector<std::uint8_t> out;  // the first `information` bytes of the buffer
};

// Sends one request: code, input bytes, output length. Implemented in-process or over the device.
using SendFn = std::function<Reply(std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t outLength)>;

template <class T>
std::vector<std::uint8_t> bytesOf(const T& r, std::size_t extra = 0) {
  std::vector<std::uint8_t> v(sizeof(T) + extra);
  std::memcpy(v.data(), &r, sizeof(T));
  return v;
}

template <class T>
T recordOf(const Reply& r) {
  T t{};
  if (!r.out.empty()) std::memcpy(&t, r.out.data(), std::min(sizeof(T), r.out.size()));
  return t;
}

// A valid record of the right size for every code, for walks that check gates rather than values.
inline std::vector<std::uint8_t> plausibleInput(const CodeInfo& c) {
  switch (c.in) {
    case InRule::Any:
    case InRule::Zero: return {};
    case InRule::AtLeast: return std::vector<std::uint8_t>(c.inMin, 0);
    case InRule::HeaderPlusN: {
      std::vector<std::uint8_t> v(c.inMin + 4, 0);
      if (c.nWidth == 2) {
        v[c.nOffset] = 4;
      } else {
        const std::uint32_t n = 4;
        std::memcpy(v.data() + c.nOffset, &n, 4);
      }
      return v;
    }
  }
  return {};
}

inline std::uint32_t plausibleOutput(const CodeInfo& c, std::size_t inSize) {
  if (c.out == OutRule::Zero) return 0;
  return static_cast<std::uint32_t>(std::max<std::size_t>({inSize, c.outMin, c.replyBytes}));
}

}  // namespace plexa::drv::test
