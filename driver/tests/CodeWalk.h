// The walk over all 61 codes (and this build's own): length refusals, unknown and reserved codes, the
// vendor gate and the SDEV gate. Shared by the in-process tests and the tests through the host.
#pragma once

#include <gtest/gtest.h>

#include "driver/tests/RequestHelpers.h"

namespace plexa::drv::test {

// Every code with a record refuses a short one; codes without a record refuse a short output.
inline void expectShortBuffersRefused(const SendFn& send) {
    for (const CodeInfo& c : everyCode()) {
        SCOPED_TRACE(std::string(c.name));
        const NtStatus shortStatus =
            c.code == kPlexaFreePhysicalMemory ? kStatusInvalidParameter : kStatusNoMemory;
        bool checked = false;
        const auto out = plausibleOutput(c, plausibleInput(c).size());
        switch (c.in) {
            case InRule::AtLeast: {
                EXPECT_EQ(send(c.code, std::vector<std::uint8_t>(c.inMin - 1, 0), out).status, shortStatus);
                EXPECT_EQ(send(c.code, {}, out).status, shortStatus) << "no input at all";
                checked = true;
                break;
            }
            case InRule::HeaderPlusN: {
                if (c.code != kPlexaServerAllowlistInit) {
                    EXPECT_EQ(send(c.code, {}, out).status, shortStatus) << "no input at all";
                }
                EXPECT_EQ(send(c.code, std::vector<std::uint8_t>(c.inMin - 1, 0), out).status, shortStatus);
                auto whole = plausibleInput(c);
                whole.pop_back();  // header + n - 1
                EXPECT_EQ(send(c.code, whole, out + 4).status, shortStatus);
                checked = true;
                break;
            }
            case InRule::Zero:
                EXPECT_EQ(send(c.code, std::vector<std::uint8_t>(4, 0), 0).status, shortStatus);
                checked = true;
                break;
            case InRule::Any:
                break;
        }
        if (c.out == OutRule::AtLeast) {
            EXPECT_EQ(send(c.code, plausibleInput(c), c.outMin - 1).status, shortStatus) << "short output";
            checked = true;
        }
        if (c.out == OutRule::Zero) {
            EXPECT_EQ(send(c.code, plausibleInput(c), 4).status, kStatusNoMemory)
                << "output where none is allowed";
            checked = true;
        }
        if (!checked) {
            // Codes that take no record at all answer without one.
            const auto r = send(c.code, {}, 0);
            EXPECT_EQ(r.status, c.code == kPlexaReserved6 ? kStatusNotSupported : kStatusSuccess);
            EXPECT_EQ(r.information, 0u);
        }
    }
}

inline void expectUnknownAndReservedCodes(const SendFn& send) {
    const std::vector<std::uint8_t> in(64, 0);
    for (std::uint32_t code : {plexaCode(10), plexaCode(12), plexaCode(200), plexaCode(0xFFF),
                               plexaCode(16, 2), 0x80250040u, 0x00000000u, 0x80240041u}) {
        SCOPED_TRACE(code);
        const auto r = send(code, in, 64);
        EXPECT_EQ(r.status, kStatusInvalidParameter);
        EXPECT_EQ(r.information, 0u);
    }
    const auto r = send(kPlexaReserved6, in, 64);
    EXPECT_EQ(r.status, kStatusNotSupported);
    EXPECT_EQ(r.information, 0u);
}

// On a processor whose vendor is not "GenuineQuorl" every code is refused, the version query too.
inline void expectVendorGateRefusesAll(const SendFn& send) {
    for (const CodeInfo& c : everyCode()) {
        SCOPED_TRACE(std::string(c.name));
        const auto in = plausibleInput(c);
        const auto r = send(c.code, in, plausibleOutput(c, in.size()));
        EXPECT_EQ(r.status, kStatusAccessDisabledByPolicy);
        EXPECT_EQ(r.information, 0u);
    }
    EXPECT_EQ(send(plexaCode(200), {}, 0).status, kStatusAccessDisabledByPolicy);
}

// With an SDEV table the two ECAM codes are refused; configuration space stays reachable otherwise.
inline void expectSdevGate(const SendFn& send, std::uint64_t ecamBase) {
    for (std::uint32_t code : {kPlexaPCIExAccess, kPlexaDGPCIDeviceAccess}) {
        PciExRequest req{};
        req.ecamBase = ecamBase;
        req.n = 4;
        const auto r = send(code, bytesOf(req, 4), sizeof(req) + 4);
        EXPECT_EQ(r.status, kStatusInvalidParameter) << code;
        EXPECT_EQ(r.information, 0u);
    }
    for (std::uint32_t code : {kPlexaPCIRead, kPlexaPCIReadHyperV, kPlexaDGPCIDeviceWrite}) {
        PciConfigRequest req{};
        req.size = 4;
        if (code == kPlexaDGPCIDeviceWrite) {
            req.offset = 0x40;  // a scratch dword of the host bridge
            req.value = 0;
        }
        const auto r = send(code, bytesOf(req), sizeof(req));
        EXPECT_EQ(r.status, kStatusSuccess) << code;
        EXPECT_EQ(r.information, 20u);
    }
}

}  // namespace plexa::drv::test
