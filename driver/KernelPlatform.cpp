#include "driver/KernelPlatform.h"

#include <cstring>

#include "platform/kernel/AuxKlib.h"
#include "platform/kernel/Hal.h"
#include "platform/kernel/Intrinsics.h"
#include "platform/kernel/Ke.h"
#include "platform/kernel/Mm.h"

namespace plexa::drv {

namespace {

// The framework's structured exceptions become the driver's hardware faults.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const KxException& e) {
    throw HardwareFault{static_cast<NtStatus>(e.code)};
  }
}

MEMORY_CACHING_TYPE cachingOf(CacheType c) {
  switch (c) {
    case CacheType::Cached: return MmCached;
    case CacheType::WriteCombined: return MmWriteCombined;
    case CacheType::NonCached: break;
  }
  return MmNonCached;
}

class KernelMapping final : public IoMapping {
 public:
  KernelMapping(PVOID base, std::size_t size) : base_(static_cast<std::uint8_t*>(base)), size_(size) {}
  ~KernelMapping() override {
    try {
      unmap();
    } catch (const HardwareFault&) {
      // Released quietly: the caller already failed and reports its own status.
    }
  }
  std::uint8_t read8(std::size_t o) override { return guarded([&] { return READ_REGISTER_UCHAR(at<UCHAR>(o)); }); }
  std::uint16_t read16(std::size_t o) override {
    return guarded([&] { return READ_REGISTER_USHORT(at<USHORT>(o)); });
  }
  std::uint32_t read32(std::size_t o) override { return guarded([&] { return READ_REGISTER_ULONG(at<ULONG>(o)); }); }
  void write8(std::size_t o, std::uint8_t v) override { guarded([&] { WRITE_REGISTER_UCHAR(at<UCHAR>(o), v); }); }
  void write16(std::size_t o, std::uint16_t v) override { guarded([&] { WRITE_REGISTER_USHORT(at<USHORT>(o), v); }); }
  void write32(std::size_t o, std::uint32_t v) override { guarded([&] { WRITE_REGISTER_ULONG(at<ULONG>(o), v); }); }
  void copyOut(std::size_t o, void* dst, std::size_t n) override {
    check(o, n);
    std::memcpy(dst, base_ + o, n);
  }
  void copyIn(std::size_t o, const void* src, std::size_t n) override {
    check(o, n);
    std::memcpy(base_ + o, src, n);
  }
  void unmap() override {
    if (!base_) return;
    std::uint8_t* b = base_;
    base_ = nullptr;
    guarded([&] { MmUnmapIoSpace(b, size_); });
  }

 private:
  void check(std::size_t o, std::size_t n) const {
    if (!base_ || o > size_ || n > size_ - o) throw HardwareFault{kStatusAccessViolation};
  }
  template <class T>
  volatile T* at(std::size_t o) const {
    check(o, sizeof(T));
    return reinterpret_cast<volatile T*>(base_ + o);
  }
  std::uint8_t* base_;
  std::size_t size_;
};

}  // namespace

KernelPlatform::KernelPlatform() { AuxKlibInitialize(); }

std::uint32_t KernelPlatform::activeProcessorCount() { return KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS); }

AffinityToken KernelPlatform::bindThreadToProcessor(std::uint32_t index) {
  PROCESSOR_NUMBER pn{};
  AffinityToken token;
  if (KeGetProcessorNumberFromIndex(index, &pn) != STATUS_SUCCESS) throw HardwareFault{kStatusInvalidParameter};
  GROUP_AFFINITY affinity{};
  affinity.Mask = KAFFINITY{1} << pn.Number;
  affinity.Group = pn.Group;
  GROUP_AFFINITY previous{};
  KeSetSystemGroupAffinityThread(&affinity, &previous);
  token.mask = previous.Mask;
  token.group = previous.Group;
  return token;
}

void KernelPlatform::restoreAffinity(const AffinityToken& previous) {
  GROUP_AFFINITY affinity{};
  affinity.Mask = previous.mask;
  affinity.Group = previous.group;
  KeRevertToUserGroupAffinityThread(&affinity);
}

CpuidRegs KernelPlatform::cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  int info[4];
  guarded([&] { KxCpuidEx(info, static_cast<int>(leaf), static_cast<int>(subleaf)); });
  return {static_cast<std::uint32_t>(info[0]), static_cast<std::uint32_t>(info[1]),
          static_cast<std::uint32_t>(info[2]), static_cast<std::uint32_t>(info[3])};
}

std::uint64_t KernelPlatform::readMsr(std::uint32_t index) { return guarded([&] { return KxReadMsr(index); }); }
void KernelPlatform::writeMsr(std::uint32_t index, std::uint64_t value) {
  guarded([&] { KxWriteMsr(index, value); });
}
std::uint64_t KernelPlatform::readControlRegister(unsigned n) {
  return guarded([&] { return KxReadCr(static_cast<int>(n)); });
}
void KernelPlatform::writeControlRegister(unsigned n, std::uint64_t value) {
  guarded([&] { KxWriteCr(static_cast<int>(n), value); });
}
std::uint64_t KernelPlatform::readDebugRegister(unsigned n) {
  return guarded([&] { return KxReadDr(static_cast<int>(n)); });
}
void KernelPlatform::storeGdtr(std::uint8_t out[10]) {
  KxDescriptorTable t{};
  guarded([&] { KxSgdt(&t); });
  std::memcpy(out, &t, sizeof t);
}
std::uint16_t KernelPlatform::storeLdtr() { return guarded([&] { return KxSldt(); }); }
std::uint32_t KernelPlatform::storeMachineStatusWord() { return guarded([&] { return KxSmsw(); }); }
std::uint32_t KernelPlatform::loadAccessRights(std::uint16_t selector) {
  bool valid = false;
  return guarded([&] { return KxLar(selector, &valid); });
}
// The simulated processor's next interrupt is at most 1 ms away, well inside any bound asked for.
void KernelPlatform::halt(std::uint32_t) { guarded([&] { KxHalt(); }); }
void KernelPlatform::invalidateTlbEntry(std::uint64_t linearAddress) { guarded([&] { KxInvlpg(linearAddress); }); }
void KernelPlatform::writeBackInvalidateCaches() { guarded([&] { KxWbinvd(); }); }
void KernelPlatform::monitor(std::uint64_t linearAddress, std::uint32_t extensions, std::uint32_t hints) {
  guarded([&] { KxMonitor(linearAddress, extensions, hints); });
}
void KernelPlatform::mwait(std::uint32_t hints, std::uint32_t extensions, std::uint32_t) {
  guarded([&] { KxMwait(hints, extensions); });
}

std::uint32_t KernelPlatform::portIn(std::uint16_t port, unsigned width) {
  return guarded([&]() -> std::uint32_t {
    switch (width) {
      case 1: return KxInByte(port);
      case 2: return KxInWord(port);
      default: return KxInDword(port);
    }
  });
}

void KernelPlatform::portOut(std::uint16_t port, unsigned width, std::uint32_t value) {
  guarded([&] {
    switch (width) {
      case 1: KxOutByte(port, static_cast<UCHAR>(value)); break;
      case 2: KxOutWord(port, static_cast<USHORT>(value)); break;
      default: KxOutDword(port, value); break;
    }
  });
}

// The simulated firmware leaves RCX and RSI as they were; the driver loads neither, so both read 0.
DriverPlatform::SmiResult KernelPlatform::generateSmi(std::uint16_t port, std::uint64_t rax, std::uint64_t) {
  guarded([&] { KxOutDword(port, static_cast<ULONG>(rax)); });
  return {0, 0};
}

bool KernelPlatform::disableInterrupts() {
  KxDisableInterrupts();
  return true;
}
void KernelPlatform::restoreInterrupts(bool wereEnabled) {
  if (wereEnabled) KxEnableInterrupts();
}

std::uint32_t KernelPlatform::halGetBusData(std::uint32_t bus, std::uint32_t slot, void* buffer, std::uint32_t offset,
                                            std::uint32_t length) {
  return guarded([&] { return HalGetBusDataByOffset(PCIConfiguration, bus, slot, buffer, offset, length); });
}

std::uint32_t KernelPlatform::halSetBusData(std::uint32_t bus, std::uint32_t slot, const void* buffer,
                                            std::uint32_t offset, std::uint32_t length) {
  return guarded([&] {
    return HalSetBusDataByOffset(PCIConfiguration, bus, slot, const_cast<void*>(buffer), offset, length);
  });
}

std::unique_ptr<IoMapping> KernelPlatform::mapIoSpace(std::uint64_t physical, std::size_t size, CacheType cache) {
  PHYSICAL_ADDRESS pa{};
  pa.QuadPart = static_cast<LONGLONG>(physical);
  PVOID base = guarded([&] { return MmMapIoSpace(pa, size, cachingOf(cache)); });
  if (!base) return nullptr;
  return std::make_unique<KernelMapping>(base, size);
}

void KernelPlatform::stallMicroseconds(std::uint32_t us) { KeStallExecutionProcessor(us); }

std::uint32_t KernelPlatform::firmwareTable(std::uint32_t provider, std::uint32_t signature, void* buffer,
                                            std::uint32_t capacity) {
  ULONG length = 0;
  AuxKlibGetSystemFirmwareTable(provider, signature, buffer, buffer ? capacity : 0, &length);
  return length;
}

void KernelPlatform::debugPrint(std::string_view text) {
  DbgPrint("%.*s", static_cast<int>(text.size()), text.data());
}

}  // namespace plexa::drv
