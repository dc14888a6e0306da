/*
 * Serializes profile entries into raw ACPI tables. A lookup finds the entry in the profile and
 * passes it to the builder, which picks a layout by signature: FACS, FACP, MCFG and SDEV have
 * their own, anything else is a header plus hex body. Numbers are range-checked on the way in and
 * errors name the table. Except in FACS, the checksum is computed last, over the finished bytes.
 */
#include "platform/machine/AcpiTables.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace vorn::platform {

namespace {

// Writes little-endian: 0x1808 over 4 bytes becomes 08 18 00 00. There is no bounds check, so the
// caller must have sized the vector for at + bytes.
void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The limit is inclusive and applies only to values present in the profile; the fallback is
// returned unchecked.
std::uint64_t number(const nlohmann::json& object, const char* key, std::uint64_t fallback, std::uint64_t max,
                     const std::string& where) {
    auto it = object.find(key);
    if (it == object.end()) {
        return fallback;
    }
    std::uint64_t v = parseProfileNumber(*it, where + " " + key);
    if (v > max) {
        throw ProfileError(where + ": \"" + key + "\" is too large");
    }
    return v;
}

// The length is that of the whole table, body included, and must be at least 36. Byte 9 stays zero
// until the checksum is computed.
std::vector<std::uint8_t> header(std::string_view signature, std::size_t length, std::uint8_t revision) {
    std::vector<std::uint8_t> b(length, 0);
    std::memcpy(b.data(), signature.data(), 4);
    put(b, 4, length, 4);
    b[8] = revision;
    std::memcpy(&b[10], "QUORL ", 6);
    std::memcpy(&b[16], "VORNSIM ", 8);
    put(b, 24, 1, 4);
    std::memcpy(&b[28], "QSIM", 4);
    put(b, 32, 1, 4);
    return b;
}

// Makes all bytes add up to 0 modulo 256: a sum of 0x34 stores 0xCC, and a sum of 0 stores 0x100
// cut to 0. Any byte written afterwards breaks the total.
void checksum(std::vector<std::uint8_t>& b) {
    std::uint8_t sum = 0;
    b[9] = 0;
    for (auto v : b) {
        sum = static_cast<std::uint8_t>(sum + v);
    }
    b[9] = static_cast<std::uint8_t>(0x100 - sum);
}

const nlohmann::json& entries(const nlohmann::json& contents, const std::string& where) {
    // Static because the function returns a reference, which has to outlive the call when the
    // profile has no list.
    static const nlohmann::json none = nlohmann::json::array();
    auto it = contents.find("entries");
    if (it == contents.end()) {
        return none;
    }
    if (!it->is_array()) {
        throw ProfileError(where + ": \"entries\" must be a list");
    }
    return *it;
}

}  // namespace

// "FACP" gives 0x50434146. The cast to unsigned char keeps characters above 0x7F from spreading
// sign bits into the higher bytes, and a short signature leaves its missing bytes zero.
std::uint32_t acpiTableId(std::string_view s) {
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < 4 && i < s.size(); ++i) {
        id |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    }
    return id;
}

std::vector<std::uint8_t> buildAcpiTable(std::string_view signature, const nlohmann::json& contents) {
    const std::string where = "acpi " + std::string(signature);
    if (signature.size() != 4 || !contents.is_object()) {
        throw ProfileError(where + ": not a table");
    }
    // FACS has neither the common header nor a checksum, so it is laid out by hand.
    if (signature == "FACS") {
        std::vector<std::uint8_t> b(64, 0);
        std::memcpy(b.data(), "FACS", 4);
        put(b, 4, 64, 4);
        b[32] = 2;  // version
        // The result is dropped on purpose: the call is there to reject an address that does not
        // fit in 32 bits.
        number(contents, "address", 0, 0xFFFFFFFF, where);
        return b;
    }
    if (signature == "FACP") {
        auto b = header(signature, 276, 6);
        const auto facs = number(contents, "firmware_ctrl", 0, 0xFFFFFFFF, where);
        const auto timer = number(contents, "pm_timer_port", 0, 0xFFFF, where);
        const auto width = number(contents, "pm_timer_width", 32, 32, where);
        // The range check above lets through anything up to 32, so the two legal widths are tested
        // here.
        if (width != 24 && width != 32) {
            throw ProfileError(where + ": \"pm_timer_width\" is 24 or 32");
        }
        put(b, 36, facs, 4);
        put(b, 76, timer, 4);
        // Without a port the timer's length, width and access size are all zero, which marks the
        // block as absent.
        b[91] = timer != 0 ? 4 : 0;
        put(b, 112, width == 32 ? 0x100 : 0, 4);  // TMR_VAL_EXT
        put(b, 132, facs, 8);
        b[208] = 1;  // system I/O space
        b[209] = static_cast<std::uint8_t>(timer != 0 ? 32 : 0);
        b[211] = timer != 0 ? 3 : 0;
        put(b, 212, timer, 8);
        checksum(b);
        return b;
    }
    if (signature == "MCFG") {
        const auto& list = entries(contents, where);
        // 44 is the 36-byte header plus 8 reserved bytes, so two entries make a 76-byte table.
        auto b = header(signature, 44 + 16 * list.size(), 1);
        std::size_t at = 44;
        for (const auto& e : list) {
            if (!e.is_object()) {
                throw ProfileError(where + ": each entry is an object");
            }
            const auto start = number(e, "start_bus", 0, 255, where);
            const auto end = number(e, "end_bus", 255, 255, where);
            // Equal numbers are fine and describe a window of a single bus.
            if (end < start) {
                throw ProfileError(where + ": \"end_bus\" below \"start_bus\"");
            }
            put(b, at, number(e, "base", 0, ~0ull, where), 8);
            put(b, at + 8, number(e, "segment", 0, 0xFFFF, where), 2);
            b[at + 10] = static_cast<std::uint8_t>(start);
            b[at + 11] = static_cast<std::uint8_t>(end);
            at += 16;
        }
        checksum(b);
        return b;
    }
    if (signature == "SDEV") {
        const auto& list = entries(contents, where);
        auto b = header(signature, 36 + 20 * list.size(), 1);
        std::size_t at = 36;
        for (const auto& e : list) {
            if (!e.is_object()) {
                throw ProfileError(where + ": each entry is an object");
            }
            unsigned bus = 0, dev = 0, fn = 0;
            if (auto d = e.find("device"); d != e.end()) {
                char c1 = 0, c2 = 0;
                // The parts are decimal and all five conversions must succeed: "0:31.3" is
                // accepted, while "0:1f.3" stops at the letter and is refused. An entry with no
                // device means 0:0.0.
                if (!d->is_string() ||
                    std::sscanf(d->get_ref<const std::string&>().c_str(), "%u%c%u%c%u", &bus, &c1, &dev, &c2,
                                &fn) != 5 ||
                    c1 != ':' || c2 != '.' || bus > 255 || dev > 31 || fn > 7) {
                    throw ProfileError(where + ": \"device\" is bus:device.function");
                }
            }
            b[at] = static_cast<std::uint8_t>(number(e, "type", 1, 1, where));
            b[at + 1] = static_cast<std::uint8_t>(number(e, "flags", 0, 255, where));
            // The entry's own length: 16 fixed bytes, then the path's device and function bytes,
            // then 2 bytes left zero. The path offset of 16 below points at that pair.
            put(b, at + 2, 20, 2);
            put(b, at + 4, 0, 2);    // segment
            put(b, at + 6, bus, 2);  // start bus
            put(b, at + 8, 16, 2);   // path offset within the entry
            put(b, at + 10, 2, 2);   // path length
            put(b, at + 12, 0, 2);   // vendor data offset
            put(b, at + 14, 0, 2);   // vendor data length
            b[at + 16] = static_cast<std::uint8_t>(dev);
            b[at + 17] = static_cast<std::uint8_t>(fn);
            at += 20;
        }
        checksum(b);
        return b;
    }
    std::vector<std::uint8_t> body;
    if (auto it = contents.find("bytes"); it != contents.end()) {
        if (!it->is_string() || it->get_ref<const std::string&>().size() % 2 != 0) {
            throw ProfileError(where + ": \"bytes\" is hex text of whole bytes");
        }
        const auto& hex = it->get_ref<const std::string&>();
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            // Each pair of digits gets a 0x prefix so that it is parsed as hex: "1aff" yields 0x1A
            // and 0xFF. The even length checked above guarantees two digits per step.
            body.push_back(static_cast<std::uint8_t>(
                parseProfileNumber(nlohmann::json("0x" + hex.substr(i, 2)), where)));
        }
    }
    // With no "bytes" member the table is just its 36-byte header.
    auto b = header(signature, 36 + body.size(),
                    static_cast<std::uint8_t>(number(contents, "revision", 1, 255, where)));
    std::memcpy(b.data() + 36, body.data(), body.size());
    checksum(b);
    return b;
}

// A profile without the section or the signature yields an empty vector, while malformed contents
// throw.
std::vector<std::uint8_t> acpiTableBytes(const MachineProfile& profile, std::string_view signature) {
    const auto& acpi = profile.section("acpi");
    if (!acpi.is_object()) {
        return {};
    }
    auto it = acpi.find(std::string(signature));
    if (it == acpi.end()) {
        return {};
    }
    return buildAcpiTable(signature, *it);
}

}  // namespace vorn::platform
