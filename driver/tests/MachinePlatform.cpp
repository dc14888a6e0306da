/*
 * Carries the driver's hardware accesses over to a simulated machine. Processor-bound operations
 * such as CPUID and MSR accesses run on the processor stored in current, which
 * bindThreadToProcessor changes and restoreAffinity puts back, so a caller binds first and
 * restores afterwards. Ports, configuration space and physical memory do not depend on it. Faults
 * that the machine raises inside guarded are turned into the HardwareFault type that the driver
 * side uses.
 */
#include "driver/tests/MachinePlatform.h"

#include <cstring>

namespace plexa::drv::test {

using vorn::platform::MachineFault;

namespace {

// Runs one machine access and translates its fault. The return type follows the callable, so the
// same wrapper serves reads and writes that return nothing.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const MachineFault& e) {
    // Access violations keep their own status; the other fault kinds become a privileged
    // instruction fault.
    throw HardwareFault{e.kind() == MachineFault::Kind::AccessViolation ? kStatusAccessViolation
                                                                         : kStatusPrivilegedInstruction};
  }
}

// A window onto physical memory that copies nothing: each access goes to the machine at base plus
// offset, so device registers react as they would to a direct access. It keeps a reference to the
// machine and must not outlive it.
class MachineMapping final : public IoMapping {
 public:
  MachineMapping(vorn::platform::Machine& m, std::uint64_t base, std::size_t size) : m_(m), base_(base), size_(size) {}
  std::uint8_t read8(std::size_t o) override { return static_cast<std::uint8_t>(read(o, 1)); }
  std::uint16_t read16(std::size_t o) override { return static_cast<std::uint16_t>(read(o, 2)); }
  std::uint32_t read32(std::size_t o) override { return static_cast<std::uint32_t>(read(o, 4)); }
  void write8(std::size_t o, std::uint8_t v) override { write(o, 1, v); }
  void write16(std::size_t o, std::uint16_t v) override { write(o, 2, v); }
  void write32(std::size_t o, std::uint32_t v) override { write(o, 4, v); }
  void copyOut(std::size_t o, void* dst, std::size_t n) override {
    check(o, n);
    guarded([&] { m_.readPhysicalBlock(base_ + o, dst, n); });
  }
  void copyIn(std::size_t o, const void* src, std::size_t n) override {
    check(o, n);
    guarded([&] { m_.writePhysicalBlock(base_ + o, src, n); });
  }
  // There is nothing to release, because the mapping holds only an address range.
  void unmap() override {}

 private:
  void check(std::size_t o, std::size_t n) const {
    // Written as a subtraction because o + n could wrap around. With size 4096 and offset 4094, 2
    // bytes pass and 4 do not. The first test keeps the subtraction from going below zero.
    if (o > size_ || n > size_ - o) throw HardwareFault{kStatusAccessViolation};
  }
  std::uint64_t read(std::size_t o, unsigned w) {
    check(o, w);
    return guarded([&] { return m_.readPhysical(base_ + o, w); });
  }
  void write(std::size_t o, unsigned w, std::uint64_t v) {
    check(o, w);
    guarded([&] { m_.writePhysical(base_ + o, w, v); });
  }
  vorn::platform::Machine& m_;
  std::uint64_t base_;
  std::size_t size_;
};

}  // namespace

// The clock starts at one second and is shared with the machine, so advancing it moves the
// machine's time as well.
MachinePlatform::MachinePlatform(const std::string& profile, const nlohmann::json& changes)
    : clock_(std::make_shared<vorn::platform::ManualClock>(1'000'000'000)) {
  auto doc = vorn::platform::MachineProfile::load(profile).raw();
  // The patch is applied to the raw JSON before parsing, so the changed values are read the same
  // way as the profile's own.
  doc.merge_patch(changes);
  machine_ = std::make_unique<vorn::platform::Machine>(vorn::platform::MachineProfile::fromJson(doc, profile), clock_);
}

AffinityToken MachinePlatform::bindThreadToProcessor(std::uint32_t index) {
  AffinityToken t;
  // The token remembers the processor that was current before, so nested bindings unwind correctly
  // when they are restored in reverse order.
  t.previousCpu = current;
  current = index;
  return t;
}

CpuidRegs MachinePlatform::cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  const auto r = guarded([&] { return machine_->cpuid(current, leaf, subleaf); });
  return {r.eax, r.ebx, r.ecx, r.edx};
}

std::uint64_t MachinePlatform::readMsr(std::uint32_t index) {
  return guarded([&] { return machine_->readMsr(current, index); });
}

void MachinePlatform::writeMsr(std::uint32_t index, std::uint64_t value) {
  guarded([&] { machine_->writeMsr(current, index, value); });
}

std::uint32_t MachinePlatform::portIn(std::uint16_t port, unsigned width) {
  return guarded([&] { return machine_->readPort(port, width); });
}

void MachinePlatform::portOut(std::uint16_t port, unsigned width, std::uint32_t value) {
  guarded([&] { machine_->writePort(port, width, value); });
}

DriverPlatform::SmiResult MachinePlatform::generateSmi(std::uint16_t port, std::uint64_t rax, std::uint64_t) {
  // Only the low 32 bits of rax reach the port.
  portOut(port, 4, static_cast<std::uint32_t>(rax));
  return {0, 0};
}

std::uint32_t MachinePlatform::halGetBusData(std::uint32_t bus, std::uint32_t slot, void* buffer,
                                             std::uint32_t offset, std::uint32_t length) {
  // The slot number packs the device into bits 0 to 4 and the function into bits 5 to 7, so 0x23
  // is device 3, function 1.
  const unsigned dev = slot & 0x1F, fn = (slot >> 5) & 7;
  if (!machine_->pciPresent(bus, dev, fn)) {
    // For an absent function the caller gets the invalid vendor ID 0xFFFF and a count of at most
    // 2, so a 4-byte request returns 2.
    const std::uint16_t none = 0xFFFF;
    std::memcpy(buffer, &none, std::min<std::uint32_t>(length, 2));
    return std::min<std::uint32_t>(length, 2);
  }
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint32_t done = 0;
  // Stops at the end of the 4096-byte configuration space, so the returned count can be smaller
  // than the requested length.
  while (done < length && offset + done < 4096) {
    // Moves 4 bytes at a time and then the remainder: a length of 6 becomes a 4-byte and a 2-byte
    // read.
    const unsigned w = std::min<std::uint32_t>(4, length - done);
    const std::uint32_t v = machine_->readPciConfig(bus, dev, fn, offset + done, w);
    std::memcpy(out + done, &v, w);
    done += w;
  }
  return done;
}

std::uint32_t MachinePlatform::halSetBusData(std::uint32_t bus, std::uint32_t slot, const void* buffer,
                                             std::uint32_t offset, std::uint32_t length) {
  const unsigned dev = slot & 0x1F, fn = (slot >> 5) & 7;
  // Writing to an absent function transfers nothing, which the caller sees as a count of 0.
  if (!machine_->pciPresent(bus, dev, fn)) return 0;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::uint32_t done = 0;
  while (done < length && offset + done < 4096) {
    const unsigned w = std::min<std::uint32_t>(4, length - done);
    // Cleared first, because a final piece shorter than 4 bytes fills only the low part.
    std::uint32_t v = 0;
    std::memcpy(&v, in + done, w);
    guarded([&] { machine_->writePciConfig(bus, dev, fn, offset + done, w, v); });
    done += w;
  }
  return done;
}

std::unique_ptr<IoMapping> MachinePlatform::mapIoSpace(std::uint64_t physical, std::size_t size, CacheType) {
  // A mapping needs a size and a start address within the machine's physical address width;
  // otherwise the caller gets null.
  if (size == 0 || physical >= (std::uint64_t{1} << machine_->physicalAddressBits())) return nullptr;
  return std::make_unique<MachineMapping>(*machine_, physical, size);
}

std::uint32_t MachinePlatform::firmwareTable(std::uint32_t provider, std::uint32_t signature, void* buffer,
                                             std::uint32_t capacity) {
  const auto table = machine_->firmwareTable(provider, signature);
  if (!table) return 0;
  // A missing or too small buffer is left untouched, but the full size is still returned. A caller
  // can therefore ask for the size first and fetch the table with a second call.
  if (buffer && capacity >= table->size()) std::memcpy(buffer, table->data(), table->size());
  return static_cast<std::uint32_t>(table->size());
}

}  // namespace plexa::drv::test
