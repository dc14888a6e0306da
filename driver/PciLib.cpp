/*
 * Reads and writes PCI configuration space by two routes: the legacy address and data ports, and
 * the HAL's bus-data calls. Results travel through the caller's value pointer, and the returned
 * status tells whether the arguments were accepted. The presence probe and the base-address read
 * use the HAL route only, and the base-address read starts with the probe. PciLibInitialize opens
 * the log package that the transfers write to, and release closes it.
 */
#include "driver/PciLib.h"

#include <cstring>

namespace plexa::drv {

namespace {
constexpr const char* kPciLibFile = "PCILib";
constexpr const char* kSupportFile = "WinSupport";
bool validConfigWidth(std::uint32_t size) {
    return size == 1 || size == 2 || size == 4;
}
// Accepts the start of a dword inside the 256-byte configuration space: 252 is the last one, while
// 254 fails the alignment test and 256 the range test.
bool validOffset(std::uint32_t offset) {
    return offset <= 252 && offset % 4 == 0;
}

// Scope guard that turns interrupts off and, on leaving the scope by any path, hands back the
// state it found, so nested use does not switch them on too early. Copying is deleted because a
// second destructor would restore the state twice.
class InterruptsOff {
  public:
    explicit InterruptsOff(DriverPlatform& p) : p_(p), was_(p.disableInterrupts()) {}
    ~InterruptsOff() { p_.restoreInterrupts(was_); }
    InterruptsOff(const InterruptsOff&) = delete;
    InterruptsOff& operator=(const InterruptsOff&) = delete;

  private:
    DriverPlatform& p_;
    bool was_;
};
}  // namespace

// Returns success whatever the log answers: a package that failed to open shows up only as the
// Debugret value, and the library still records its version and core count.
NtStatus PciLib::PciLibInitialize(std::uint32_t activeCount) {
    const NtStatus reg = log_.openLibraryPackage("PCILib", &log_handle_);
    PLEXA_LOG(log_, log_handle_, kPciLibFile, kLogStart, "PciLibInitialize: MaxCores = %u", activeCount);
    version_ = kPlexaLibVersion;
    activeCount_ = activeCount;
    PLEXA_LOG(log_, log_handle_, kPciLibFile, kLogDone, "PciLibInitialize Debugret = %u", reg);
    return kStatusSuccess;
}

void PciLib::release() {
    log_.closeLibraryPackage(&log_handle_);
}

NtStatus PciLib::ReadPCIConfig(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                               std::uint32_t offset, std::uint32_t size, std::uint32_t* value) {
    PLEXA_LOG(log_, log_handle_, kPciLibFile, kLogStart,
              "ReadPCIConfig: Bus = %uDevice = %uOffset =%usize = %u", bus, device, offset, size);
    // The closing log line dereferences value, so a null pointer has to leave before it.
    if (!value) return kStatusNoMoreEntries;
    // A refused offset skips the hardware access and leaves *value as the caller set it; a refused
    // size, found further down, sets it to 0.
    NtStatus status = validOffset(offset) ? kStatusSuccess : kStatusInvalidParameter;
    if (status == kStatusSuccess) {
        std::uint32_t dword;
        {
            // The address port selects the register that the data port then exposes. An interrupt
            // handler using the same ports between the two accesses would redirect the read, so
            // both happen inside this block, which ends before the slower logging.
            InterruptsOff off(platform_);
            platform_.portOut(kConfigAddressPort, 4, configAddress(bus, device, function, offset));
            // The whole dword is read whatever the size, and the switch keeps its low bytes:
            // 0xAABBCCDD with size 2 gives 0xCCDD.
            dword = platform_.portIn(kConfigDataPort, 4);
        }
        switch (size) {
            case 1:
                *value = dword & 0xFF;
                break;
            case 2:
                *value = dword & 0xFFFF;
                break;
            case 4:
                *value = dword;
                break;
            default:
                *value = 0;
                status = kStatusInvalidParameter;
        }
    }
    PLEXA_LOG(log_, log_handle_, kPciLibFile, status ? kLogFailed : kLogDone,
              "ReadPCIConfig: Status =  %uBus = %uDevice = %uOffset =%usize = %uValue = %u", status, bus,
              device, offset, size, *value);
    return status;
}

NtStatus PciLib::WritePCIConfig(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                std::uint32_t offset, std::uint32_t size, const std::uint32_t* value) {
    PLEXA_LOG(log_, log_handle_, kPciLibFile, kLogStart,
              "WritePCIConfig: Bus = %uDevice = %uOffset =%usize = %u", bus, device, offset, size);
    if (!value) return kStatusNoMoreEntries;
    NtStatus status = validOffset(offset) ? kStatusSuccess : kStatusInvalidParameter;
    if (status == kStatusSuccess) {
        // Covers the address and data accesses as one unit, as in ReadPCIConfig.
        InterruptsOff off(platform_);
        platform_.portOut(kConfigAddressPort, 4, configAddress(bus, device, function, offset));
        // Unlike the read, a write must use the exact width, since a full dword would overwrite
        // the neighbouring bytes. With a bad width the register is selected but no data is sent.
        if (validConfigWidth(size))
            platform_.portOut(kConfigDataPort, size, *value);
        else
            status = kStatusInvalidParameter;
    }
    PLEXA_LOG(log_, log_handle_, kPciLibFile, status ? kLogFailed : kLogDone,
              "WritePCIConfig: Status = %u Bus = %u Device = %u Offset =%u size = %u Value = %u", status, bus,
              device, offset, size, *value);
    return status;
}

NtStatus PciLib::ReadPCIConfigHyperV(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                     std::uint32_t offset, std::uint32_t size, std::uint32_t* value) {
    PLEXA_LOG(log_, log_handle_, kSupportFile, kLogStart,
              "ReadPCIConfig: Bus = %uDevice = %uOffset =%usize = %u", bus, device, offset, size);
    if (!value) return kStatusNoMoreEntries;
    // The value field holds four bytes: a longer transfer would write past it.
    NtStatus status =
        validOffset(offset) && validConfigWidth(size) ? kStatusSuccess : kStatusInvalidParameter;
    // The HAL does the addressing itself, so no port pair has to be guarded here; it stores
    // straight into the caller's value.
    if (status == kStatusSuccess)
        platform_.halGetBusData(bus, halSlot(device, function), value, offset, size);
    PLEXA_LOG(log_, log_handle_, kSupportFile, status ? kLogFailed : kLogDone,
              "ReadPCIConfigHyperV: Status =  %uBus = %uDevice = %uOffset =%usize = %uValue = %u", status,
              bus, device, offset, size, *value);
    return status;
}

NtStatus PciLib::WritePCIConfigHyperV(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                      std::uint32_t offset, std::uint32_t size, const std::uint32_t* value) {
    if (!value) return kStatusNoMoreEntries;
    NtStatus status =
        validOffset(offset) && validConfigWidth(size) ? kStatusSuccess : kStatusInvalidParameter;
    if (status == kStatusSuccess)
        platform_.halSetBusData(bus, halSlot(device, function), value, offset, size);
    PLEXA_LOG(log_, log_handle_, kSupportFile, status ? kLogFailed : kLogDone,
              "WritePCIConfigHyperV: Status =  %uBus = %uDevice = %uOffset =%usize = %uValue = %u", status,
              bus, device, offset, size, *value);
    return status;
}

// Probes the dword at offset 0, whose low half is the vendor ID and high half the device ID. One
// plausible half is enough: 0xFFFFFFFF and 0 mean absent, while 0x1234FFFF counts as present.
NtStatus PciLib::IsPCIDevicePresent(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
    std::uint32_t id = 0;
    if (platform_.halGetBusData(bus, halSlot(device, function), &id, 0, 4) != 4)
        return kStatusInvalidParameter;
    const std::uint32_t vendor = id & 0xFFFF;
    const std::uint32_t dev = id >> 16;
    const bool present = (vendor != 0 && vendor != 0xFFFF) || (dev != 0 && dev != 0xFFFF);
    return present ? kStatusSuccess : kStatusInvalidParameter;
}

NtStatus PciLib::GetPCIBarAddress(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                  std::uint32_t registerOffset, std::uint32_t /*length: always 8*/,
                                  std::uint64_t* out) {
    // From here on, *out is written only after all eight bytes have been gathered, so a failure
    // leaves it untouched.
    if (!out) return kStatusNoMoreEntries;
    if (bus == 255 || device == 255 || function == 255) return kStatusInvalidParameter;
    // Dwords are read from an aligned start and the leading bytes dropped. For offset 0x12,
    // misalign is 2 and start is 0x10: two bytes come from 0x10, four from 0x14 and two from 0x18.
    std::uint32_t misalign = registerOffset < 256 ? registerOffset % 4 : 0;
    std::uint32_t start = registerOffset - misalign;
    if (IsPCIDevicePresent(bus, device, function) != kStatusSuccess) return kStatusInvalidParameter;
    std::uint8_t bytes[8];
    std::size_t gathered = 0;
    while (gathered < 8) {
        std::uint32_t dword = 0;
        if (platform_.halGetBusData(bus, halSlot(device, function), &dword, start, 4) != 4)
            return kStatusInvalidParameter;
        std::uint8_t d[4];
        std::memcpy(d, &dword, 4);
        for (std::uint32_t i = misalign; i < 4 && gathered < 8; ++i) bytes[gathered++] = d[i];
        // Only the first dword has bytes to skip; later ones are used from byte 0.
        misalign = 0;
        start += 4;
    }
    // The eight bytes are returned raw, flag bits included, and for a 32-bit register the upper
    // half is simply the register that follows.
    std::memcpy(out, bytes, 8);
    return kStatusSuccess;
}

}  // namespace plexa::drv
