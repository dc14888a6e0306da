#include "platform/machine/AcpiTables.h"

#include <cstring>
#include <string>

namespace vorn::platform {

namespace {

void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, unsigned n)
{
    if (b.size() < at + n) {
        b.resize(at + n, 0);
    }
    for (unsigned i = 0; i < n; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

std::uint64_t number(const nlohmann::json& table, const char* key, std::uint64_t fallback, const std::string& where)
{
    auto it = table.find(key);
    return it == table.end() ? fallback : parseProfileNumber(*it, where + " " + key);
}

// Standard 36-byte header; the checksum is filled in by finish().
std::vector<std::uint8_t> header(const std::string& sig, std::uint8_t revision)
{
    std::vector<std::uint8_t> b(36, 0);
    std::memcpy(b.data(), sig.data(), 4);
    b[8] = revision;
    std::memcpy(b.data() + 10, "QUORL ", 6);
    std::memcpy(b.data() + 16, "PLEXASIM", 8);
    put(b, 24, 1, 4);
    std::memcpy(b.data() + 28, "VORN", 4);
    put(b, 32, 1, 4);
    return b;
}

void finish(std::vector<std::uint8_t>& b)
{
    put(b, 4, b.size(), 4);
    b[9] = 0;
    std::uint8_t sum = 0;
    for (auto x : b) {
        sum = static_cast<std::uint8_t>(sum + x);
    }
    b[9] = static_cast<std::uint8_t>(0x100 - sum);
}

}  // namespace

std::uint32_t acpiSignature(const char* four)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(four[i])) << (8 * i);
    }
    return v;
}

AcpiLayout buildAcpiTables(const MachineProfile& profile, std::uint64_t firmwareArea)
{
    AcpiLayout layout;
    const auto& acpi = profile.section("acpi");
    if (!acpi.is_object()) {
        return layout;
    }
    std::uint64_t next = firmwareArea;
    for (const auto& sig : profile.acpiTables()) {
        const auto& t = acpi.at(sig);
        const std::string where = "acpi " + sig;
        AcpiTable table;
        table.id = acpiSignature(sig.c_str());
        if (sig == "FACS") {
            table.bytes.assign(64, 0);
            std::memcpy(table.bytes.data(), "FACS", 4);
            put(table.bytes, 4, 64, 4);
            put(table.bytes, 8, 0x51554F52, 4);  // hardware signature
            table.bytes[32] = 2;                  // version
        } else if (sig == "FACP") {
            auto b = header("FACP", 6);
            b.resize(276, 0);
            const std::uint64_t facs = number(t, "firmware_ctrl", 0, where);
            const std::uint64_t port = number(t, "pm_timer_port", 0, where);
            const std::uint64_t xport = number(t, "x_pm_timer_port", port, where);
            const bool ext = t.value("pm_timer_32bit", true);
            put(b, 36, facs, 4);
            put(b, 76, port, 4);
            b[91] = 4;  // PM_TMR_LEN
            put(b, 112, ext ? (1u << 8) : 0u, 4);
            put(b, 132, facs, 8);
            // X_PM_TMR_BLK: system I/O space, 32 bits, dword access.
            b[208] = 1;
            b[209] = 32;
            b[210] = 0;
            b[211] = 3;
            put(b, 212, xport, 8);
            finish(b);
            table.bytes = std::move(b);
            layout.pmTimerPort = static_cast<std::uint16_t>(xport);
            layout.pmTimer32 = ext;
        } else if (sig == "MCFG") {
            auto b = header("MCFG", 1);
            b.resize(44, 0);
            if (auto e = t.find("entries"); e != t.end() && e->is_array()) {
                for (const auto& entry : *e) {
                    EcamWindow w;
                    w.base = number(entry, "base", 0, where);
                    w.segment = static_cast<unsigned>(number(entry, "segment", 0, where));
                    w.startBus = static_cast<unsigned>(number(entry, "start_bus", 0, where));
                    w.endBus = static_cast<unsigned>(number(entry, "end_bus", 255, where));
                    const std::size_t at = b.size();
                    put(b, at, w.base, 8);
                    put(b, at + 8, w.segment, 2);
                    put(b, at + 10, w.startBus, 1);
                    put(b, at + 11, w.endBus, 1);
                    put(b, at + 12, 0, 4);
                    layout.ecam.push_back(w);
                }
            }
            finish(b);
            table.bytes = std::move(b);
        } else if (sig == "SDEV") {
            auto b = header("SDEV", 1);
            if (auto e = t.find("entries"); e != t.end() && e->is_array()) {
                for (const auto& entry : *e) {
                    unsigned bus = 0, dev = 0, fn = 0;
                    const std::string d = entry.value("device", std::string("0:0.0"));
                    std::sscanf(d.c_str(), "%u:%u.%u", &bus, &dev, &fn);
                    // PCIe endpoint entry: header, segment, start bus, path (device, function).
                    const std::size_t at = b.size();
                    put(b, at, 1, 1);
                    put(b, at + 1, number(entry, "flags", 0, where), 1);
                    put(b, at + 2, 18, 2);
                    put(b, at + 4, 0, 2);
                    put(b, at + 6, bus, 2);
                    put(b, at + 8, 16, 2);
                    put(b, at + 10, 2, 2);
                    put(b, at + 12, 0, 2);
                    put(b, at + 14, 0, 2);
                    put(b, at + 16, dev, 1);
                    put(b, at + 17, fn, 1);
                }
            }
            finish(b);
            table.bytes = std::move(b);
        } else {
            auto b = header(sig, 1);
            finish(b);
            table.bytes = std::move(b);
        }
        if (t.contains("address")) {
            table.address = number(t, "address", 0, where);
        } else {
            table.address = next;
            next += (table.bytes.size() + 0xFF) & ~std::uint64_t{0xFF};
        }
        layout.tables.push_back(std::move(table));
    }
    return layout;
}

}  // namespace vorn::platform
