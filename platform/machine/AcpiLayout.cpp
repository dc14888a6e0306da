/*
 * Turns the ACPI section of a profile into a memory map: each table gets its bytes, its id and a
 * physical address, in profile order. FACP and MCFG are also read for the PM timer and the ECAM
 * windows. Building a table's bytes comes first because that step validates the contents.
 */
#include "platform/machine/AcpiLayout.h"

#include "platform/machine/AcpiTables.h"

namespace vorn::platform {

namespace {

std::uint64_t number(const nlohmann::json& table, const char* key, std::uint64_t fallback,
                     const std::string& where) {
    auto it = table.find(key);
    return it == table.end() ? fallback : parseProfileNumber(*it, where + " " + key);
}

}  // namespace

AcpiLayout buildAcpiLayout(const MachineProfile& profile, std::uint64_t firmwareArea) {
    AcpiLayout layout;
    const auto& acpi = profile.section("acpi");
    std::uint64_t next = firmwareArea;
    for (const auto& sig : profile.acpiTables()) {
        const auto& t = acpi.at(sig);
        const std::string where = "acpi " + sig;
        PlacedAcpiTable table;
        table.signature = sig;
        table.id = acpiTableId(sig);
        // Throws for a timer port above 0xFFFF or a bus above 255, so the narrowing casts further
        // down lose nothing.
        table.bytes = acpiTableBytes(profile, sig);
        table.firmwareTableEntry = sig != "FACS";
        if (t.contains("address")) {
            table.address = number(t, "address", 0, where);
        } else {
            table.address = next;
            // Rounds the size up to 256 bytes: a 276-byte table advances by 512. Tables with their
            // own address do not move this cursor.
            next += (table.bytes.size() + 0xFF) & ~std::uint64_t{0xFF};
        }
        if (sig == "FACP") {
            layout.pmTimerPort = static_cast<std::uint16_t>(number(t, "pm_timer_port", 0, where));
            layout.pmTimer32 = number(t, "pm_timer_width", 32, where) == 32;
        } else if (sig == "MCFG") {
            if (auto e = t.find("entries"); e != t.end() && e->is_array()) {
                for (const auto& entry : *e) {
                    EcamWindow w;
                    w.base = number(entry, "base", 0, where);
                    w.segment = static_cast<unsigned>(number(entry, "segment", 0, where));
                    w.startBus = static_cast<unsigned>(number(entry, "start_bus", 0, where));
                    w.endBus = static_cast<unsigned>(number(entry, "end_bus", 255, where));
                    layout.ecam.push_back(w);
                }
            }
        }
        layout.tables.push_back(std::move(table));
    }
    return layout;
}

}  // namespace vorn::platform
