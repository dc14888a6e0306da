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
using SendFn =
    std::function<Reply(std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t outLength)>;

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
        case InRule::Zero:
            return {};
        case InRule::AtLeast:
            return std::vector<std::uint8_t>(c.inMin, 0);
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

// The driver's codes and this build's own, for the walks over every code.
inline std::vector<CodeInfo> everyCode() {
    std::vector<CodeInfo> codes(kPlexaCodes.begin(), kPlexaCodes.end());
    codes.insert(codes.end(), kPlexaOwnCodes.begin(), kPlexaOwnCodes.end());
    return codes;
}

// A kPlexaReadMSRList request of these entries, and the entries of its reply.
inline std::vector<std::uint8_t> msrList(const std::vector<MSRRecord>& entries) {
    const auto n = static_cast<std::uint32_t>(entries.size() * sizeof(MSRRecord));
    std::vector<std::uint8_t> v = bytesOf(MSRListRequest{0, n}, n);
    if (n != 0) std::memcpy(v.data() + sizeof(MSRListRequest), entries.data(), n);
    return v;
}
inline std::vector<MSRRecord> listEntries(const Reply& r) {
    std::vector<MSRRecord> entries;
    for (std::size_t at = sizeof(MSRListRequest); at + sizeof(MSRRecord) <= r.out.size();
         at += sizeof(MSRRecord)) {
        MSRRecord e{};
        std::memcpy(&e, r.out.data() + at, sizeof e);
        entries.push_back(e);
    }
    return entries;
}

inline std::uint32_t plausibleOutput(const CodeInfo& c, std::size_t inSize) {
    if (c.out == OutRule::Zero) return 0;
    return static_cast<std::uint32_t>(std::max<std::size_t>({inSize, c.outMin, c.replyBytes}));
}

}  // namespace plexa::drv::test
