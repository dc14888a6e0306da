/*
 * Simulates the machine by routing driver accesses into a few maps. Configuration space can be
 * reached through ports 0xCF8/0xCFC, the HAL calls or the ECAM window, and all three end in the
 * same pci arrays, so a write by one route is seen by the others. Mappings split their accesses
 * into bytes and pass them to physRead and physWrite, which choose between ECAM and declared
 * memory. MSR lookups depend on the processor last bound, and the timers are computed from clockUs
 * when read.
 */
#include "driver/tests/FakePlatform.h"

#include <cstring>

namespace plexa::drv::test {

namespace {
class FakeMapping : public IoMapping {
  public:
    FakeMapping(FakePlatform& p, std::uint64_t base, std::size_t size) : p_(p), base_(base), size_(size) {}
    std::uint8_t read8(std::size_t o) override { return p_.physRead(at(o, 1)); }
    std::uint16_t read16(std::size_t o) override { return static_cast<std::uint16_t>(readN(o, 2)); }
    std::uint32_t read32(std::size_t o) override { return static_cast<std::uint32_t>(readN(o, 4)); }
    void write8(std::size_t o, std::uint8_t v) override { p_.physWrite(at(o, 1), v); }
    void write16(std::size_t o, std::uint16_t v) override { writeN(o, 2, v); }
    void write32(std::size_t o, std::uint32_t v) override { writeN(o, 4, v); }
    // Copies byte by byte, so a range that runs past the mapping or into undeclared memory faults
    // midway, with the bytes before it already copied.
    void copyOut(std::size_t o, void* dst, std::size_t n) override {
        auto* d = static_cast<std::uint8_t*>(dst);
        for (std::size_t i = 0; i < n; ++i) d[i] = p_.physRead(at(o + i, 1));
    }
    void copyIn(std::size_t o, const void* src, std::size_t n) override {
        const auto* s = static_cast<const std::uint8_t*>(src);
        for (std::size_t i = 0; i < n; ++i) p_.physWrite(at(o + i, 1), s[i]);
    }
    void unmap() override {}

  private:
    // Bounds check for the mapping: with size 0x1000, offset 0xFFF is the last byte that passes.
    // The multi-byte helpers call it per byte, so a straddling write stores its first bytes before
    // the fault.
    std::uint64_t at(std::size_t o, std::size_t w) const {
        if (o + w > size_) throw HardwareFault{kStatusAccessViolation};
        return base_ + o;
    }
    // Assembles the value little-endian, lowest address in the lowest bits: bytes 0x11 0x7A give
    // 0x7A11.
    std::uint64_t readN(std::size_t o, std::size_t w) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < w; ++i) v |= std::uint64_t{p_.physRead(at(o + i, 1))} << (8 * i);
        return v;
    }
    void writeN(std::size_t o, std::size_t w, std::uint64_t v) {
        for (std::size_t i = 0; i < w; ++i)
            p_.physWrite(at(o + i, 1), static_cast<std::uint8_t>(v >> (8 * i)));
    }
    FakePlatform& p_;
    std::uint64_t base_;
    std::size_t size_;
};
}  // namespace

FakePlatform::FakePlatform() {
    // Fills eight processors although cpus starts at 4, so a test can raise cpus to 8 and still
    // find these MSRs.
    for (std::uint32_t c = 0; c < 8; ++c) {
        msrs[{c, 0x10}] = 0x1000 + c;    // per-thread value
        msrs[{c, 0x611}] = 0xABCD0000u;  // package-wide
        msrs[{c, 0x186}] = 0;
    }
    addPciFunction(0, 0, 0, 0xA7007A11);
    // The value is the base of the memory declared below with bit 0 set, so the two addresses must
    // change together.
    setConfig32(0, 0, 0, 0x48, 0xFED10001);
    addPciFunction(0, 2, 0, 0x46807A11);
    declareMemory(0xFED10000, 0x8000);
}

// Adding a function that already exists clears its whole space, so setConfig32 calls must come
// after this one.
void FakePlatform::addPciFunction(std::uint32_t bus, std::uint32_t dev, std::uint32_t fn, std::uint32_t id) {
    auto& cfg = pci[pciKey(bus, dev, fn)];
    cfg.fill(0);
    std::memcpy(cfg.data(), &id, 4);
}

void FakePlatform::setConfig32(std::uint32_t bus, std::uint32_t dev, std::uint32_t fn, std::uint32_t off,
                               std::uint32_t v) {
    // at() throws std::out_of_range for a function not yet added; off must leave room for four
    // bytes within the 4096.
    std::memcpy(pci.at(pciKey(bus, dev, fn)).data() + off, &v, 4);
}

void FakePlatform::declareMemory(std::uint64_t base, std::size_t size, std::uint8_t fill) {
    for (std::size_t i = 0; i < size; ++i) memory[base + i] = fill;
}

// The token carries the processor that was current before, so nested binds unwind properly only
// when restored in reverse order. The index is not checked against cpus.
AffinityToken FakePlatform::bindThreadToProcessor(std::uint32_t index) {
    ++binds;
    AffinityToken t;
    t.previousCpu = current;
    current = index;
    return t;
}

void FakePlatform::restoreAffinity(const AffinityToken& previous) {
    ++restores;
    current = previous.previousCpu;
}

CpuidRegs FakePlatform::cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    CpuidRegs r{};
    if (leaf == 0) {
        r.eax = 0x20;
        // CPUID returns the vendor text in the order EBX, EDX, ECX, so vendor must hold at least
        // 12 characters.
        std::memcpy(&r.ebx, vendor.data(), 4);
        std::memcpy(&r.edx, vendor.data() + 4, 4);
        std::memcpy(&r.ecx, vendor.data() + 8, 4);
    } else if (leaf == 1) {
        r.eax = 0xB0671;
        r.ebx = current << 24;  // initial APIC id
    } else {
        // Other leaves echo their inputs, which lets a test see that leaf and subleaf arrived
        // unchanged.
        r.eax = leaf;
        r.ecx = subleaf;
    }
    return r;
}

std::uint64_t FakePlatform::readMsr(std::uint32_t index) {
    // Recorded before the lookup, so a read that faults is counted too.
    readsInBurst.push_back(burstsBegun - burstsEnded);
    // The counter is computed from the clock and is shared by all processors: at 2400 MHz, 10 us
    // after a write of 0 it reads 24000.
    if (index == counterMsr)
        return counterBase_ + static_cast<std::uint64_t>((clockUs - counterStartUs_) * counterMhz);
    auto it = msrs.find({current, index});
    if (it == msrs.end()) throw HardwareFault{kStatusPrivilegedInstruction};
    return it->second;
}

void FakePlatform::writeMsr(std::uint32_t index, std::uint64_t value) {
    // Writing the counter rebases it: later reads add the time elapsed since this moment to the
    // written value.
    if (index == counterMsr) {
        counterBase_ = value;
        counterStartUs_ = clockUs;
        return;
    }
    auto it = msrs.find({current, index});
    // A write cannot create an MSR; an index missing for the current processor faults just as a
    // read does.
    if (it == msrs.end()) throw HardwareFault{kStatusPrivilegedInstruction};
    it->second = value;
}

void FakePlatform::storeGdtr(std::uint8_t out[10]) {
    const std::uint16_t limit = 0x7F;
    // The base differs per processor, so a result shows which one the caller was bound to.
    const std::uint64_t base = 0xFFFFF80000001000ull + current;
    std::memcpy(out, &limit, 2);
    std::memcpy(out + 2, &base, 8);
}

std::uint32_t FakePlatform::portIn(std::uint16_t port, unsigned width) {
    // Width is in bytes. Four is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    if (port == 0xCFC && (cf8_ & 0x80000000u)) {
        // Rebuilds the pciKey layout from the latched address: 0x80001048 gives bus 0, device 2,
        // function 0, key 0x10, and offset 0x48.
        const std::uint32_t key = (cf8_ >> 16 & 0xFF) << 8 | (cf8_ >> 11 & 0x1F) << 3 | (cf8_ >> 8 & 7);
        auto it = pci.find(key);
        if (it == pci.end()) return mask;
        std::uint32_t v;
        std::memcpy(&v, it->second.data() + (cf8_ & 0xFC), 4);
        return v & mask;
    }
    if (port == 0xCF8) return cf8_ & mask;
    if (port == pmTimerPort) {
        // The timer runs at 3.579545 MHz, so the starting clock of 1000 us reads as 3579 ticks.
        // With 24 bits it wraps after about 4.7 s.
        const auto ticks = static_cast<std::uint64_t>(clockUs * 3.579545);
        return static_cast<std::uint32_t>(ticks) & (fadtTimer32 ? 0xFFFFFFFFu : 0xFFFFFFu) & mask;
    }
    return mask;  // nothing decodes: the bus floats high
}

void FakePlatform::portOut(std::uint16_t port, unsigned width, std::uint32_t value) {
    portWrites.emplace_back(port, value);
    // Only a 32-bit write latches the address; narrower ones are recorded above and change nothing
    // else.
    if (port == 0xCF8 && width == 4) {
        cf8_ = value;
        return;
    }
    if (port == 0xCFC && (cf8_ & 0x80000000u)) {
        const std::uint32_t key = (cf8_ >> 16 & 0xFF) << 8 | (cf8_ >> 11 & 0x1F) << 3 | (cf8_ >> 8 & 7);
        auto it = pci.find(key);
        if (it != pci.end()) std::memcpy(it->second.data() + (cf8_ & 0xFC), &value, width);
    }
}

DriverPlatform::SmiResult FakePlatform::generateSmi(std::uint16_t port, std::uint64_t rax,
                                                    std::uint64_t rbx) {
    ++smis;
    portWrites.emplace_back(port, static_cast<std::uint32_t>(rax));
    return {rax + rbx, 0x5151};
}

std::uint32_t FakePlatform::halGetBusData(std::uint32_t bus, std::uint32_t slot, void* buffer,
                                          std::uint32_t offset, std::uint32_t length) {
    // The slot holds the device in bits 0-4 and the function in bits 5-7, unlike pciKey: slot 0x22
    // is device 2, function 1.
    auto it = pci.find(pciKey(bus, slot & 0x1F, slot >> 5 & 7));
    if (offset >= 256) return 0;
    // The HAL route ends at 256 bytes: 8 bytes asked at offset 0xFC come back as 4.
    const std::uint32_t n = std::min<std::uint32_t>(length, 256 - offset);
    if (it == pci.end()) {
        std::memset(buffer, 0xFF, n);
        return n;
    }
    std::memcpy(buffer, it->second.data() + offset, n);
    return n;
}

std::uint32_t FakePlatform::halSetBusData(std::uint32_t bus, std::uint32_t slot, const void* buffer,
                                          std::uint32_t offset, std::uint32_t length) {
    auto it = pci.find(pciKey(bus, slot & 0x1F, slot >> 5 & 7));
    if (it == pci.end() || offset >= 256) return 0;
    const std::uint32_t n = std::min<std::uint32_t>(length, 256 - offset);
    std::memcpy(it->second.data() + offset, buffer, n);
    return n;
}

// Mapping undeclared memory succeeds; the fault comes at the first access to a missing byte.
std::unique_ptr<IoMapping> FakePlatform::mapIoSpace(std::uint64_t physical, std::size_t size, CacheType) {
    if (size == 0) return nullptr;
    return std::make_unique<FakeMapping>(*this, physical, size);
}

std::uint8_t FakePlatform::physRead(std::uint64_t a) {
    if (a >= ecamBase && a < ecamBase + (std::uint64_t{256} << 20)) {
        const std::uint64_t rel = a - ecamBase;
        // ECAM gives each function 4 KiB, so the page number equals pciKey: 0xE0010048 is key
        // 0x10, offset 0x48. Absent functions read 0xFF, whereas undeclared memory faults.
        auto it = pci.find(static_cast<std::uint32_t>(rel >> 12));
        return it == pci.end() ? 0xFF : it->second[rel & 0xFFF];
    }
    auto it = memory.find(a);
    if (it == memory.end()) throw HardwareFault{kStatusAccessViolation};
    return it->second;
}

void FakePlatform::physWrite(std::uint64_t a, std::uint8_t v) {
    if (a >= ecamBase && a < ecamBase + (std::uint64_t{256} << 20)) {
        const std::uint64_t rel = a - ecamBase;
        auto it = pci.find(static_cast<std::uint32_t>(rel >> 12));
        if (it != pci.end()) it->second[rel & 0xFFF] = v;
        return;
    }
    auto it = memory.find(a);
    if (it == memory.end()) throw HardwareFault{kStatusAccessViolation};
    it->second = v;
}

std::uint32_t FakePlatform::firmwareTable(std::uint32_t provider, std::uint32_t signature, void* buffer,
                                          std::uint32_t capacity) {
    if (provider != kProviderAcpi) return 0;
    if (signature == acpiSignature("SDEV")) return sdevTable ? 48 : 0;
    if (signature == acpiSignature("FACP")) {
        std::array<std::uint8_t, 244> fadt{};
        std::memcpy(fadt.data(), "FACP", 4);
        const std::uint32_t len = fadt.size();
        std::memcpy(fadt.data() + 4, &len, 4);
        const std::uint32_t port = pmTimerPort;
        std::memcpy(fadt.data() + 76, &port, 4);
        const std::uint32_t flags = fadtTimer32 ? 1u << 8 : 0;
        std::memcpy(fadt.data() + 112, &flags, 4);
        // The length is returned even when nothing was copied, so a caller can ask with a null
        // buffer first and allocate afterwards.
        if (buffer && capacity >= len) std::memcpy(buffer, fadt.data(), len);
        return len;
    }
    return 0;
}

}  // namespace plexa::drv::test
