// control_registers: prints one JSON line with every register the platform controls write, read
// through the hardware access library and the running driver service: MSRs 0x610, 0x65C and 0x601
// of the package (of processor 0, and under "processors" of every logical processor), 0x19A and
// 0x1A0 of every logical processor, MCHBAR + 0x59A0 (package limits)
// and + 0x5994 (graphics limit), PWRM + 0x30C (LTR ignore). Exit code 0 when every read
// succeeded.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "hardware/PlexaAccess.h"
#include "telemetry/common/TelemetryHardware.h"

namespace {

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

int main() {
    vorn::PlexaAccess access(telemetry::ProductionHardware());
    if (access.initialize() != 1) {
        std::cerr << "hardware access unavailable\n";
        return 1;
    }
    bool ok = true;
    nlohmann::json out;
    auto msr = [&](std::int32_t cpu, std::uint32_t number) {
        std::uint64_t value = 0;
        if (!access.readMsr(cpu, number, &value)) {
            std::cerr << "MSR " << hex(number) << " of " << cpu << " unreadable\n";
            ok = false;
        }
        return hex(value);
    };
    for (const std::uint32_t number : {0x610u, 0x65Cu, 0x601u}) out[hex(number)] = msr(0, number);
    // Every logical processor: up to the first the driver does not know.
    for (std::int32_t cpu = 0; cpu < 4096; ++cpu) {
        std::uint64_t clockModulation = 0;
        std::uint64_t misc = 0;
        if (!access.readMsr(cpu, 0x19A, &clockModulation) || !access.readMsr(cpu, 0x1A0, &misc)) {
            ok = ok && cpu > 0;
            break;
        }
        out["0x19A"].push_back(hex(clockModulation));
        out["0x1A0"].push_back(hex(misc));
        // The package and platform limits as each processor's package holds them.
        for (const std::uint32_t number : {0x610u, 0x65Cu, 0x601u})
            out["processors"][hex(number)].push_back(msr(cpu, number));
    }
    auto memory = [&](std::uint64_t base, std::uint32_t offset, std::int32_t size) {
        std::uint64_t value = 0;
        if (!access.readMem(base, size, &value, offset)) {
            std::cerr << hex(base) << "+" << hex(offset) << " unreadable\n";
            ok = false;
        }
        return hex(value);
    };
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    ok = access.readPci({0, 0, 0, 0x48}, &low) && access.readPci({0, 0, 0, 0x4C}, &high) && ok;
    const std::uint64_t mchbar = ((std::uint64_t{high} << 32) | low) & ~std::uint64_t{0xFFF};
    out["mchbar+0x59A0"] = memory(mchbar, 0x59A0, 8);
    out["mchbar+0x5994"] = memory(mchbar, 0x5994, 2);
    std::uint32_t pwrm = 0;
    if (!access.readPci({0, 31, 2, 0x48}, &pwrm) || pwrm == 0 || pwrm == 0xFFFFFFFFu) pwrm = 0xFE000000u;
    out["pwrm+0x30C"] = memory(pwrm, 0x30C, 4);
    access.terminate();
    std::cout << out.dump() << std::endl;
    return ok ? 0 : 1;
}
