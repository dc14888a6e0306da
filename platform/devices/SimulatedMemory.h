#pragma once
// The machine's memory modules as the operating system shows them: the management tool's memory-chip
// query (one property of every DIMM, printed as the tool prints it) and the persistent-memory DIMMs
// ("\\.\PhysicalNvdimm<slot id in hex>") that answer the storage-class-memory pass-through
// (I/O control 0x59D80C) with their health log and power data.
//
// Both come from the machine profile: "memory_chips" lists the DIMMs in the order the tool prints
// them, "nvdimms" the slots that hold a persistent-memory DIMM (format in README.md). Tests inject
// firmware errors and short answers per slot. The devices are reachable through CreateFile as soon
// as this file's code is linked (the memory-chip query is what links it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::devices {

inline constexpr std::uint32_t kScmPassThroughIoctl = 0x59D80C;

// The lines the tool prints for "memorychip get <property>" (property names as the tool takes
// them, case-insensitive: devicelocator, capacity, speed, manufacturer, partnumber): a header,
// one line per DIMM, each padded to the column width and ended with CR CR LF, then blank lines.
// Nothing for an unknown property (the tool's failure).
std::optional<std::vector<std::string>> queryMemoryChips(std::string_view property);

// What the next commands to one NVDIMM answer instead of its data.
struct NvdimmFault {
    std::uint16_t generalStatus = 0;           // non-zero: the firmware refused the command
    std::optional<std::uint32_t> answerBytes;  // answer only this many bytes
};
void setNvdimmFault(std::uint32_t slotId, const NvdimmFault& fault);
void clearNvdimmFaults();
// Commands the NVDIMMs received (since the last clear), for tests.
std::uint64_t nvdimmCommandCount();

// Makes CreateFile and DeviceIoControl reach the NVDIMMs (idempotent).
void installSimulatedNvdimms();

}  // namespace vorn::platform::devices
