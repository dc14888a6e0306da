/*
 * Answers CPUID for each simulated logical processor. The constructor parses the profile's
 * overrides once and derives the highest basic and extended leaf from them. A query then works in
 * layers: range check, generated defaults, overrides register by register, and finally the fields
 * that must agree with the topology. That order decides who wins, so a profile can replace most
 * registers but not a processor's APIC id.
 */
#include "platform/machine/CpuidModel.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vorn::platform {

namespace {

// Bytes past the end of the string read as zero, so a short vendor or brand text is padded and not
// overrun.
std::uint32_t pack4(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const unsigned char c = at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0;
        v |= static_cast<std::uint32_t>(c) << (8 * i);
    }
    return v;
}

}  // namespace

CpuidModel::CpuidModel(const MachineProfile& profile) : profile_(profile) {
    // With legacy topology the limit of 3 hides leaves 4, 0xB and 0x1F, unless an override of leaf
    // 0 raises it.
    maxLeaf_ = profile.legacyTopologyLeaves() ? 3 : 0x20;
    const auto& section = profile.section("cpuid");
    if (section.is_object()) {
        for (const auto& [key, regs] : section.items()) {
            // A key is a leaf, optionally followed by a slash and a subleaf: "4/2" is leaf 4,
            // subleaf 2, and plain "4" covers every subleaf.
            const auto slash = key.find('/');
            const std::uint32_t leaf = static_cast<std::uint32_t>(
                parseProfileNumber(nlohmann::json(key.substr(0, slash)), "cpuid leaf"));
            // Held in 64 signed bits so that -1, meaning any subleaf, cannot collide with a real
            // one such as 0xFFFFFFFF.
            std::int64_t sub = -1;
            if (slash != std::string::npos) {
                sub = static_cast<std::int64_t>(
                    parseProfileNumber(nlohmann::json(key.substr(slash + 1)), "cpuid subleaf"));
            }
            if (!regs.is_object()) {
                throw ProfileError("cpuid " + key + " must be an object of registers");
            }
            Override o;
            const char* names[4] = {"eax", "ebx", "ecx", "edx"};
            for (int r = 0; r < 4; ++r) {
                // Registers the profile leaves out are not marked, so they keep their generated
                // value.
                if (auto it = regs.find(names[r]); it != regs.end()) {
                    o.has[r] = true;
                    o.value[r] =
                        static_cast<std::uint32_t>(parseProfileNumber(*it, "cpuid " + key + " " + names[r]));
                }
            }
            overrides_[{leaf, sub}] = o;
        }
    }
    // Only a whole-leaf override of EAX moves the limit; one written for a particular subleaf is
    // not looked at here.
    if (auto it = overrides_.find({0u, -1}); it != overrides_.end() && it->second.has[0]) {
        maxLeaf_ = it->second.value[0];
    }
    if (auto it = overrides_.find({0x80000000u, -1}); it != overrides_.end() && it->second.has[0]) {
        maxExtLeaf_ = it->second.value[0];
    }
}

void CpuidModel::query(unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t out[4]) const {
    // Cleared first because both early returns and many generated leaves rely on unset registers
    // being zero.
    out[0] = out[1] = out[2] = out[3] = 0;
    if (cpu >= profile_.logicalCpuCount()) {
        return;
    }
    const bool extended = leaf >= 0x80000000u;
    // A leaf beyond its range answers all zeros. With the default limits that includes 0x40000000,
    // which counts as a basic leaf here.
    if ((!extended && leaf > maxLeaf_) || (extended && leaf > maxExtLeaf_)) {
        return;
    }
    generate(cpu, leaf, subleaf, out);
    // The whole-leaf override goes first so that the specific one wins: if "4" and "4/1" both set
    // EAX, subleaf 1 gets the value of "4/1" and the others that of "4".
    for (std::int64_t sub : {static_cast<std::int64_t>(-1), static_cast<std::int64_t>(subleaf)}) {
        if (auto it = overrides_.find({leaf, sub}); it != overrides_.end()) {
            for (int r = 0; r < 4; ++r) {
                if (it->second.has[r]) {
                    out[r] = it->second.value[r];
                }
            }
        }
    }
    // Per-CPU fields come from the topology whatever the profile wrote.
    const auto& lp = profile_.cpu(cpu);
    if (leaf == 1) {
        // The field holds only the low 8 bits of the APIC id, so 0x123 appears as 0x23; leaves 0xB
        // and 0x1F return it in full.
        out[1] = (out[1] & 0x00FFFFFFu) | ((lp.apicId & 0xFFu) << 24);
    } else if (leaf == 0xB || leaf == 0x1F) {
        out[3] = lp.apicId;
    } else if (leaf == 0x1A && profile_.hybrid()) {
        const auto& type = profile_.coreTypes().at(lp.coreType);
        out[0] = (static_cast<std::uint32_t>(type.cpuidCoreType) << 24) | (type.nativeModelId & 0xFFFFFFu);
    } else if (leaf == 6 && profile_.schedulingFeedback()) {
        // The feedback interface (EAX 19, 23), its class count (ECX 15:8) and, per CPU, both
        // capability reports (EDX 1:0) and the CPU's own row of the table (EDX 31:16).
        out[0] |= (1u << 19) | (1u << 23);
        out[2] = (out[2] & ~0xFF00u) | (profile_.schedulingFeedback()->classes << 8);
        // Replaces EDX entirely, with the CPU index as its row: CPU 5 gives 0x00050003.
        out[3] = 0x3u | (cpu << 16);
    } else if (leaf == 0) {
        // Keeps the reported maximum equal to the limit that queries are held to.
        out[0] = maxLeaf_;
    }
}

// Writes only the registers a leaf defines, so the caller must pass zeroed output and a valid CPU
// index.
void CpuidModel::generate(unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf,
                          std::uint32_t out[4]) const {
    const auto& lp = profile_.cpu(cpu);
    const auto& type = profile_.coreTypes().at(lp.coreType);
    const std::string& vendor = profile_.vendor();
    const unsigned smtShift = profile_.smtShift();
    const unsigned pkgShift = profile_.packageShift();
    const unsigned perPackage = profile_.threadsPerPackage();
    const bool smt = profile_.maxThreadsPerCore() > 1;
    const auto& ps = profile_.pstates();
    switch (leaf) {
        case 0:
            out[0] = maxLeaf_;
            // The vendor text runs through EBX, EDX, ECX, in that order.
            out[1] = pack4(vendor, 0);
            out[3] = pack4(vendor, 4);
            out[2] = pack4(vendor, 8);
            break;
        case 1:
            out[0] = profile_.signature();
            // The CLFLUSH size is in units of 8 bytes, so 8 means 64. Above it goes the room for
            // logical ids in a package: a shift of 4 gives 16, and a shift of 8 would give 256 and
            // is capped at 255 to fit the byte.
            out[1] = (8u << 8) | ((std::min(255u, 1u << pkgShift) & 0xFFu) << 16);
            // SSE3, PCLMUL, MONITOR, EIST, TM2, SSSE3, FMA, CX16, SSE4.1/4.2, x2APIC, POPCNT, AES, XSAVE,
            // OSXSAVE, AVX, F16C, RDRAND
            out[2] = 0x7FFAFBBFu & ~(1u << 31);
            if (profile_.hypervisor()) {
                out[2] |= 1u << 31;
            }
            // FPU..SSE2, ACPI (22), HTT (28), TM (29), PBE (31)
            out[3] = 0xBFEBFBFFu;
            // HTT is dropped only when a package holds a single logical CPU; several cores without
            // SMT still set it.
            if (!smt && perPackage <= 1) {
                out[3] &= ~(1u << 28);
            }
            break;
        case 2:
            out[0] = 0x00FEFF01;
            out[1] = 0x000000F0;
            break;
        case 4: {
            // L1d, L1i, L2 per core; L3 per package; then the end of the list.
            struct Cache {
                unsigned type, level, ways, line, parts, sets;
                bool perPackage;
            };
            static constexpr Cache caches[] = {{1, 1, 12, 64, 1, 64, false},
                                               {2, 1, 8, 64, 1, 64, false},
                                               {3, 2, 10, 64, 1, 2048, false},
                                               {3, 3, 12, 64, 1, 32768, true}};
            // Returns cache type 0, which tells software walking the list to stop.
            if (subleaf >= 4) {
                break;
            }
            const auto& c = caches[subleaf];
            // Sharing follows the id space, not the count of threads present. With an SMT shift of
            // 1, L1 and L2 report 2 ids, stored as 1.
            const unsigned sharing = c.perPackage ? (1u << pkgShift) : (1u << smtShift);
            // With a package shift of 4 and an SMT shift of 1 there are 8 core ids, stored as 7.
            // The min keeps the shift from going negative.
            const unsigned coresField = (1u << (pkgShift - std::min(pkgShift, smtShift)));
            out[0] = c.type | (c.level << 5) | (1u << 8) | (((sharing - 1) & 0xFFFu) << 14) |
                     (((coresField - 1) & 0x3Fu) << 26);
            // Each geometry field is stored minus one. The first row works out as 12 ways * 64
            // bytes * 64 sets = 48 KiB.
            out[1] = (c.line - 1) | ((c.parts - 1) << 12) | ((c.ways - 1) << 22);
            out[2] = c.sets - 1;
            out[3] = c.perPackage ? 0x4 : 0;
            break;
        }
        case 6:
            // Digital thermal sensor, turbo, ARAT, PLN, ECMD, PTM, HWP family, HDC.
            out[0] = 0x0001DFF7u;
            out[2] = 0x9;
            break;
        case 7:
            if (subleaf == 0) {
                out[0] = 2;
                out[1] = 0x029C6FBFu;  // FSGSBASE, BMI1, AVX2 (5), SMEP, BMI2, ERMS, INVPCID, RDSEED, ADX,
                                       // SMAP, CLFLUSHOPT, CLWB
                out[2] = 0x00400000u;
                out[3] = profile_.hybrid() ? (1u << 15) : 0;
            }
            break;
        case 0xA:
            // Version 5, 4 general counters 48 bits wide, 7 events; 3 fixed counters 48 bits wide.
            out[0] = 5u | (4u << 8) | (48u << 16) | (7u << 24);
            out[3] = 3u | (48u << 5);
            break;
        case 0xB:
        case 0x1F:
            // Subleaf 0 describes the SMT level (type 1) and subleaf 1 the cores (type 2). From
            // subleaf 2 on the type is 0, which ends the enumeration. The thread count comes from
            // this CPU's own core type, so it can differ between CPUs of a hybrid machine.
            if (subleaf == 0) {
                out[0] = smtShift;
                out[1] = type.threads;
                out[2] = subleaf | (1u << 8);
            } else if (subleaf == 1) {
                out[0] = pkgShift;
                out[1] = perPackage;
                out[2] = subleaf | (2u << 8);
            } else {
                out[2] = subleaf;
            }
            break;
        case 0x16:
            // Frequencies are in MHz: a ratio of 36 on a 100 MHz bus reports 3600.
            out[0] = ps.baseRatio * static_cast<unsigned>(ps.busMhz);
            out[1] = ps.maxTurboRatio * static_cast<unsigned>(ps.busMhz);
            out[2] = static_cast<unsigned>(ps.busMhz);
            break;
        case 0x1A:
            if (profile_.hybrid()) {
                out[0] =
                    (static_cast<std::uint32_t>(type.cpuidCoreType) << 24) | (type.nativeModelId & 0xFFFFFFu);
            }
            break;
        case 0x80000000:
            out[0] = maxExtLeaf_;
            break;
        case 0x80000001:
            out[2] = 0x121;
            out[3] = 0x2C100800;
            break;
        case 0x80000002:
        case 0x80000003:
        case 0x80000004: {
            std::string brand = profile_.brand();
            // Pads or cuts the text to exactly 48 bytes, 16 for each of the three leaves;
            // 0x80000003 starts at byte 16.
            brand.resize(48, '\0');
            const std::size_t base = (leaf - 0x80000002u) * 16;
            for (int r = 0; r < 4; ++r) {
                out[r] = pack4(brand, base + 4 * r);
            }
            break;
        }
        case 0x80000006:
            out[2] = 0x08007040;
            break;
        case 0x80000007:
            out[3] = 0x100;  // invariant TSC
            break;
        case 0x80000008:
            // Physical address bits go in the low byte and 48 linear address bits in the next.
            out[0] = physBits_ | (48u << 8);
            break;
        default:
            break;
    }
}

}  // namespace vorn::platform
