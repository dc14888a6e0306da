/*
 * Joins five property listings of the memory-chip query into one DIMM list per package, purely by
 * position. The locator listing comes first: it alone creates the DIMM entries, by the processor
 * number that each line names, and fixes their order. The other four listings then fill one field
 * each, line by line, in that same order, so the locator pass must stay first and entries must not
 * be reordered between passes. A listing that is missing or short leaves the default values in the
 * DIMMs it does not reach.
 */
#include "readers/memory/DimmInventory.h"

#include <cctype>
#include <charconv>

#include "app/AppHelpers.h"
#include "platform/devices/SimulatedMemory.h"

namespace vorn {
namespace {

std::string cleaned(std::string line) {
    replaceAll(line, "\r\n", "");
    replaceAll(line, "\n", "");
    replaceAll(line, " ", "");
    return line;
}

// Whether `line` names `target` with no digit after it ("CPU1" is not "CPU10").
bool names(const std::string& line, const std::string& target) {
    // The search goes on after a rejected match, one character further: in "CPU10 CPU1" the target
    // "CPU1" fails at the first mention and is found at the second.
    for (std::size_t at = line.find(target); at != std::string::npos; at = line.find(target, at + 1)) {
        const std::size_t after = at + target.size();
        if (after >= line.size() || !std::isdigit(static_cast<unsigned char>(line[after]))) return true;
    }
    return false;
}

// Replaces every whole-number mention of `from` by `to`.
void renumber(std::string& line, const std::string& from, const std::string& to) {
    std::size_t at = line.find(from);
    while (at != std::string::npos) {
        const std::size_t after = at + from.size();
        if (after >= line.size() || !std::isdigit(static_cast<unsigned char>(line[after]))) {
            line.replace(at, from.size(), to);
            // The search resumes behind the inserted text. On zero-based machines `from` equals
            // `to`, and starting at `at` again would find the same mention for ever.
            at = line.find(from, at + to.size());
        } else {
            at = line.find(from, after);
        }
    }
}

// The leading decimal number after blanks; 0 when there is none or it does not fit.
template <class T>
T leadingNumber(const std::string& line) {
    // from_chars does not skip blanks itself and would report an error on them.
    std::size_t start = 0;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
    T value = 0;
    const auto [end, error] = std::from_chars(line.data() + start, line.data() + line.size(), value);
    (void)end;
    return error == std::errc() ? value : T{0};
}

// The data lines of one property (header dropped); empty when the tool failed.
std::vector<std::string> dataLines(const MemoryChipQuery& query, std::string_view property) {
    const auto raw = query ? query(property) : std::nullopt;
    if (!raw) return {};
    std::vector<std::string> lines = textModeLines(*raw);
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
}

template <class Apply>
void fillPass(std::vector<PackageDimmList>& inventory, const std::vector<std::string>& lines, Apply apply) {
    std::size_t cursor = 0;
    for (auto& package : inventory) {
        for (auto& dimm : package.dimms) {
            if (cursor >= lines.size()) return;
            apply(dimm, lines[cursor++]);
        }
    }
}

}  // namespace

MemoryChipQuery platformMemoryChipQuery() {
    return [](std::string_view property) { return platform::devices::queryMemoryChips(property); };
}

// The pieces are joined before splitting, so a line or a CR LF pair that is spread over two pieces
// is still read whole.
std::vector<std::string> textModeLines(const std::vector<std::string>& raw) {
    std::string text;
    for (const auto& piece : raw) text += piece;
    replaceAll(text, "\r\n", "\n");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));  // the line with its end, as read
        start = end + 1;
    }
    return lines;
}

std::vector<PackageDimmList> ReadDimmInventory(std::int32_t packageCount, const MemoryChipQuery& query) {
    std::vector<PackageDimmList> inventory;
    for (std::int32_t p = 0; p < packageCount; ++p) inventory.push_back(PackageDimmList{p, {}});

    const std::vector<std::string> locators = dataLines(query, "devicelocator");
    bool zeroBased = false;
    // One mention of CPU0 anywhere switches all packages to zero-based names; otherwise package 0
    // looks for CPU1, and its "CPU1_DIMM_A1" is stored as "CPU0_DIMM_A1".
    for (const auto& line : locators) zeroBased = zeroBased || names(line, "CPU0");
    for (auto& package : inventory) {
        const std::string target = "CPU" + std::to_string(zeroBased ? package.package : package.package + 1);
        const std::string canonical = "CPU" + std::to_string(package.package);
        for (const auto& line : locators) {
            if (!names(line, target)) continue;
            DimmInfo dimm;
            dimm.index = static_cast<std::int32_t>(package.dimms.size());
            dimm.locator = line;
            renumber(dimm.locator, target, canonical);
            // Blanks go only after renumbering: "CPU1 2" would first become "CPU12", which no
            // longer names CPU1.
            dimm.locator = cleaned(dimm.locator);
            package.dimms.push_back(std::move(dimm));
        }
    }
    // The capacity is read in bytes, and the division drops fractions: 17179869184 gives 16, and
    // anything under 1 GiB gives 0.
    fillPass(inventory, dataLines(query, "capacity"), [](DimmInfo& dimm, const std::string& line) {
        dimm.capacityGiB = leadingNumber<std::uint64_t>(line) / 1024 / 1024 / 1024;
    });
    fillPass(inventory, dataLines(query, "speed"),
             [](DimmInfo& dimm, const std::string& line) { dimm.speed = leadingNumber<std::int32_t>(line); });
    fillPass(inventory, dataLines(query, "manufacturer"),
             [](DimmInfo& dimm, const std::string& line) { dimm.manufacturer = cleaned(line); });
    fillPass(inventory, dataLines(query, "partnumber"),
             [](DimmInfo& dimm, const std::string& line) { dimm.partNumber = cleaned(line); });
    return inventory;
}

}  // namespace vorn
