#pragma once
// The platform variants and the rules that find the family and the variant of a processor from
// its identifier, its signature and the device identifier of its host bridge.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace vorn {

// A platform variant: its number, display name and family number (number 13 is not used).
struct PlatformVariant {
    std::int32_t number;
    std::string_view displayName;
    std::int32_t family;
};

inline constexpr std::array<PlatformVariant, 15> PlatformVariants = {{
    {0, "Orvane S Quorl Core Processor", 0},
    {1, "Orvane P Quorl Core Processor", 0},
    {2, "Orvane M Quorl Core Processor", 0},
    {3, "Orvane N Quorl Core Processor", 0},
    {4, "Orvane SBGA Quorl Core Processor", 0},
    {5, "Orvane PS Quorl Core Processor", 0},
    {6, "Wendro Quorl Processor", 1},
    {7, "Pellor S Quorl Processor", 2},
    {8, "Pellor HX Quorl Processor", 2},
    {9, "Pellor P Quorl Processor", 2},
    {10, "Pellor PX Quorl Processor", 2},
    {11, "Quillet S Quorl Processor", 3},
    {12, "Quillet P Quorl Processor", 3},
    {14, "Quillet M Quorl Processor", 3},
    {15, "Rennic M Quorl Processor", 5},
}};

// The display name of a variant number; empty for a number that names no variant.
constexpr std::string_view platformVariantDisplayName(std::int32_t number) {
    for (const auto& v : PlatformVariants) {
        if (v.number == number) return v.displayName;
    }
    return {};
}

// One variant test: the signatures and host-bridge device identifiers that select it. An empty
// host list matches every host bridge.
struct VariantRule {
    std::int32_t variant;
    std::vector<std::uint32_t> signatures;
    std::vector<std::uint32_t> hostDevices;
};

// One family test: the processor identifiers that select it (empty: every processor, tested
// last), and its variant tests. With `firstVariantWins` the first matching variant stands;
// otherwise every variant test runs in turn and a later match replaces an earlier one. With
// `familyNeedsVariant` the family counts as matched only when one of its variants does.
struct FamilyRule {
    std::int32_t family;
    std::vector<std::uint32_t> processorIds;
    bool firstVariantWins;
    bool familyNeedsVariant;
    std::vector<VariantRule> variants;
};

// Every value from `first` to `last`.
inline std::vector<std::uint32_t> signatureRange(std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t s = first; s <= last; ++s) v.push_back(s);
    return v;
}

// The family tests in order; the first family that matches wins.
inline const std::vector<FamilyRule>& PlatformFamilyRules() {
    static const std::vector<FamilyRule> rules = {
        {1, {0x806F}, false, false, {{6, {}, {}}}},
        {2,
         {0xB067, 0xB06A, 0xB06F},
         false,
         false,
         {
             {7,
              {0xB0670, 0xB0671, 0xB0675},
              {0xA700, 0xA701, 0xA703, 0xA704, 0xA705, 0xA710, 0xA711, 0xA712, 0xA713, 0xA72B}},
             {8,
              {0xB0670, 0xB0671, 0xB06F2, 0xB06F5},
              {0xA702, 0xA717, 0xA718, 0xA719, 0xA71A, 0xA720, 0xA728, 0xA729, 0xA72A, 0x4637, 0x4647, 0x4623,
               0x462B, 0x4633, 0x463B, 0x4653, 0x4663, 0x466B}},
             {9, {0xB06A2, 0xB06A3}, {0x51CA, 0xA706, 0xA707, 0xA708, 0xA715, 0xA716, 0xA71B, 0xA71C}},
             {10, {0xB06A2}, {0xA709, 0xA70A, 0xA70B}},
         }},
        {3,
         {0xA06A, 0xA06C},
         false,
         false,
         {
             {12, signatureRange(0xA06A0, 0xA06A4), {0x7D01, 0x7D02, 0x7D14, 0x7D15, 0x7D16, 0x7D1E, 0x7D20}},
             {14, signatureRange(0xA06A0, 0xA06A4), {0x7D00, 0x7D10}},
             {11, {0xA06C0, 0xA06C1}, {0x7D05, 0x7D17, 0x7D18}},
         }},
        {5, {0xB06D}, false, false, {{15, {0xB06D0, 0xB06D1}, {0x6400}}}},
        {0,
         {},
         true,
         true,
         {
             {0,
              signatureRange(0x90670, 0x90675),
              {0x4610, 0x4630, 0x4640, 0x4644, 0x4648, 0x464C, 0x4650, 0x4660, 0x4664, 0x4668, 0x466C,
               0x4670}},
             {1,
              signatureRange(0x906A0, 0x906A4),
              {0x4601, 0x4609, 0x4619, 0x4621, 0x4629, 0x4641, 0x4645, 0x4649, 0x4659}},
             {2, {0x906A1, 0x906A4, 0x906A5, 0x906A7}, {0x4602, 0x460A, 0x461A, 0x4622}},
             {3, {0xB06E0}, {0x461C, 0x461B, 0x4614, 0x4617, 0x4618, 0x4678, 0x467C, 0x4679}},
             {4,
              signatureRange(0x90670, 0x90675),
              {0x4623, 0x462B, 0x4633, 0x4637, 0x463B, 0x4647, 0x4653, 0x4663, 0x466B}},
             {5, {0x906A3, 0x906A4}, {0x4643, 0x4627, 0x464B, 0x4603, 0x460B, 0x467B}},
         }},
    };
    return rules;
}

// What detection found.
struct PlatformMatch {
    bool familyMatched = false;
    std::int32_t family = 0;
    bool variantMatched = false;
    std::int32_t variant = 0;
};

inline bool listHas(const std::vector<std::uint32_t>& list, std::uint32_t value) {
    for (auto v : list) {
        if (v == value) return true;
    }
    return false;
}

// The family and variant of a processor: the first family test that matches wins.
inline PlatformMatch matchPlatform(std::uint32_t processorId, std::uint32_t signature,
                                   std::uint32_t hostDevice) {
    PlatformMatch match;
    for (const auto& rule : PlatformFamilyRules()) {
        if (!rule.processorIds.empty() && !listHas(rule.processorIds, processorId)) continue;
        for (const auto& v : rule.variants) {
            const bool signatureOk = v.signatures.empty() || listHas(v.signatures, signature);
            const bool hostOk = v.hostDevices.empty() || listHas(v.hostDevices, hostDevice);
            if (signatureOk && hostOk) {
                match.variantMatched = true;
                match.variant = v.variant;
                if (rule.firstVariantWins) break;
            }
        }
        if (!rule.familyNeedsVariant || match.variantMatched) {
            match.familyMatched = true;
            match.family = rule.family;
        }
        return match;
    }
    return match;
}

}  // namespace vorn
