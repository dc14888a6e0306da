/*
 * Turns bus-data calls and port accessors into accesses on the host's machine. Configuration reads
 * and writes first pass decode, which refuses bad requests and splits the slot number; they then
 * check that the function is present and move the data in pieces of up to four bytes. The port
 * accessors hand their port number to the matching Kx routine, which reaches the machine.
 */
#include "platform/kernel/Hal.h"

#include <cstring>

#include "platform/kernel/Intrinsics.h"
#include "platform/kernel/KernelRuntime.h"

using namespace vorn::kernel;

namespace {

bool decode(BUS_DATA_TYPE type, ULONG bus, ULONG slot, PVOID buffer, ULONG offset, unsigned& dev,
            unsigned& fn) {
    // Offsets from 4096 up must stop here: both callers compute 4096 - offset unsigned, which
    // would wrap and defeat their length clamp.
    if (type != PCIConfiguration || bus > 255 || buffer == nullptr || offset >= 4096) {
        return false;
    }
    PCI_SLOT_NUMBER s;
    s.AsULONG = slot;
    // Slot 0x23 gives device 3, function 1; bits above 7 are ignored.
    dev = s.bits.DeviceNumber;
    fn = s.bits.FunctionNumber;
    return true;
}

}  // namespace

ULONG HalGetBusDataByOffset(BUS_DATA_TYPE busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                            ULONG offset, ULONG length) {
    unsigned dev = 0, fn = 0;
    if (!decode(busDataType, busNumber, slotNumber, buffer, offset, dev, fn)) {
        return 0;
    }
    auto& m = *runtime().machine;
    auto* out = static_cast<std::uint8_t*>(buffer);
    // A request that runs past the end is shortened: offset 4090 with length 10 becomes 6 bytes,
    // read as 4 and then 2.
    length = std::min<ULONG>(length, 4096 - offset);
    if (!m.pciPresent(busNumber, dev, fn)) {
        std::memset(out, 0xFF, length);
        return 2;  // an empty slot: the vendor id reads 0xFFFF
    }
    for (ULONG i = 0; i < length;) {
        const unsigned n = std::min<ULONG>(4, length - i);
        const std::uint32_t v = m.readPciConfig(busNumber, dev, fn, offset + i, n);
        std::memcpy(out + i, &v, n);
        i += n;
    }
    return length;
}

ULONG HalSetBusDataByOffset(BUS_DATA_TYPE busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                            ULONG offset, ULONG length) {
    unsigned dev = 0, fn = 0;
    if (!decode(busDataType, busNumber, slotNumber, buffer, offset, dev, fn)) {
        return 0;
    }
    auto& m = *runtime().machine;
    // Unlike a read, a write to an absent function reports 0 and touches nothing.
    if (!m.pciPresent(busNumber, dev, fn)) {
        return 0;
    }
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    length = std::min<ULONG>(length, 4096 - offset);
    for (ULONG i = 0; i < length;) {
        const unsigned n = std::min<ULONG>(4, length - i);
        // Zeroed first because a final piece shorter than four bytes fills only part of v.
        std::uint32_t v = 0;
        std::memcpy(&v, in + i, n);
        m.writePciConfig(busNumber, dev, fn, offset + i, n, v);
        i += n;
    }
    return length;
}

UCHAR READ_PORT_UCHAR(PUCHAR port) {
    // The pointer is never dereferenced; its low 16 bits are the port.
    return KxInByte(static_cast<USHORT>(reinterpret_cast<std::uintptr_t>(port)));
}
USHORT READ_PORT_USHORT(PUSHORT port) {
    return KxInWord(static_cast<USHORT>(reinterpret_cast<std::uintptr_t>(port)));
}
ULONG READ_PORT_ULONG(PULONG port) {
    return KxInDword(static_cast<USHORT>(reinterpret_cast<std::uintptr_t>(port)));
}
void WRITE_PORT_UCHAR(PUCHAR port, UCHAR v) {
    KxOutByte(static_cast<USHORT>(reinterpret_cast<std::uintptr_t>(port)), v);
}
void WRITE_PORT_USHORT(PUSHORT port, USHORT v) {
    KxOutWord(static_cast<USHORT>(reinterpret_cast<std::uintptr_t>(port)), v);
}
void WRITE_PORT_ULONG(PULONG port, ULONG v) {
    KxOutDword(static_cast<USHORT>(reinterpret_cast<std::uintptr_t>(port)), v);
}
