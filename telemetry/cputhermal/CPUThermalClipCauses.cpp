// Raw thermal status and clip-cause words, by MSR and by memory-mapped register. The callers name
// the bits.
#include "telemetry/cputhermal/CPUThermalInternal.h"

namespace cputhermal {
namespace {

constexpr std::uint32_t kGraphicsThermalStatusMmio = 0x59C0;
// All ones, the second value besides 0 that GetGtClippingCauseMMIO_Xdl takes to mean there is no
// graphics bar.
constexpr std::uint64_t kNoBase = ~std::uint64_t{0};

// The high half is read and dropped. Callers pass a local for `low` and copy it to their output
// only on success, so a failed read leaves the caller's value alone.
HaldenStatus ReadLowDword(std::uint32_t msr, std::uint32_t* low) {
    std::uint32_t high = 0;
    const HaldenStatus status = ReadSharedMsr(msr, &high, low);
    if (status != kSuccess) CT_TRACE(telemetry::kTraceError, "\n Read MSR failed");
    return status;
}

HaldenStatus GetIA32ThermStatus(std::uint32_t* status) {
    std::uint32_t low = 0;
    const HaldenStatus result = ReadLowDword(Registers().MSR_PACKAGE_TEMP, &low);
    if (result == kSuccess) *status = low;
    return result;
}

// The register is read as 16 bits and widened, so bits 31:16 of the result are zero. While MCHBAR
// is disabled the base passed here is 0.
HaldenStatus GetGT32ThermStatus(std::uint32_t* status) {
    std::uint16_t value = 0;
    const HaldenStatus result = ReadMmio16(State().mchBar, kGraphicsThermalStatusMmio, &value);
    if (result != kSuccess) {
        CT_TRACE(telemetry::kTraceError, "\n ReadMMIOStored failed");
        return result;
    }
    *status = value;
    return kSuccess;
}

// Only the low 32 bits of `clipCauses` can be set, since a 32-bit word is widened into the 64-bit
// field.
HaldenStatus GetCpuClippingCauseMsrAlgo1(ClipCauseRecord* record) {
    std::uint32_t low = 0;
    const HaldenStatus status = ReadLowDword(Registers().MSR_IA_PERF_LIMIT_REASONS, &low);
    if (status == kSuccess) record->clipCauses = low;
    return status;
}

// This generation folds the cross-domain limit (thermal status bit 14) and the current limit
// (bit 12) below the limit reasons; the word stays 32 bits wide.
HaldenStatus GetCpuClippingCauseMsr_HLN(ClipCauseRecord* record) {
    std::uint32_t reasons = 0;
    HaldenStatus status = ReadLowDword(Registers().MSR_IA_PERF_LIMIT_REASONS, &reasons);
    if (status != kSuccess) return status;
    // Both registers must be read before the record is touched; if this second read fails, the
    // limit reasons already read are discarded rather than returned without the two status bits.
    std::uint32_t thermal = 0;
    status = ReadLowDword(Registers().MSR_THERM_STS, &thermal);
    if (status != kSuccess) return status;
    // For example, reasons 0x5 shift to 0x14, and a thermal status of 0x5000 has bits 14 and 12
    // set, which adds 0x3 and gives 0x17. The top two reason bits are shifted out: 0x80000001
    // becomes 0x4.
    const std::uint32_t word = (reasons << 2) | Bits(thermal, 14, 14) << 1 | Bits(thermal, 12, 12);
    record->clipCauses = word;
    return kSuccess;
}

HaldenStatus GetGtClippingCauseMsrAlgo1(ClipCauseRecord* record) {
    std::uint32_t low = 0;
    const HaldenStatus status = ReadLowDword(Registers().MSR_GT_PERF_LIMIT_REASONS, &low);
    if (status == kSuccess) record->clipCauses = low;
    return status;
}

// A failed read is reported as such: a cleared word would read as "not clipped".
HaldenStatus GetCpuClippingCauseMMIO_Xdl(ClipCauseRecord* record) {
    CT_TRACE(telemetry::kTraceEntry, "Data 0x%x", Registers().MMIO_IA_CLIP_CAUSE);
    std::uint32_t word = 0;
    // With MCHBAR disabled the base is 0 and ReadMmio32 answers kFailure without reading.
    const HaldenStatus status = ReadMmio32(State().mchBar, Registers().MMIO_IA_CLIP_CAUSE, &word);
    if (status == kSuccess) record->clipCauses = word;
    CT_TRACE(telemetry::kTraceExit, "\n return status : 0x%x", status);
    return status;
}

HaldenStatus GetGtClippingCauseMMIO_Xdl(ClipCauseRecord* record) {
    const std::uint64_t gttmBar = State().gttmBar;
    // Checked before the offset is added, because the sum would no longer equal either marker and
    // would pass for a real address.
    if (gttmBar == 0 || gttmBar == kNoBase) return kNotSupported;
    // The SDK takes offsets below 0xFFFF: the register's page goes into the base.
    const std::uint64_t address = gttmBar + Registers().MMIO_GT_CLIP_CAUSE;
    std::uint32_t word = 0;
    // An address of 0x6000138124 is read as base 0x6000130000 and offset 0x8124. Splitting the
    // sum, not the register offset, carries any overflow of the low 16 bits into the base.
    const HaldenStatus status =
        ReadMmio32(address & ~std::uint64_t{0xFFFF}, static_cast<std::uint32_t>(address & 0xFFFF), &word);
    if (status == kSuccess) record->clipCauses = word;
    return status;
}

}  // namespace
}  // namespace cputhermal

using namespace cputhermal;

// Only Algo 0 is served; 1 answers kFailure here, as any other value does. Inside the lambda the
// null check comes first, so a null pointer is reported ahead of an unlisted Algo.
HaldenStatus GetIAThermalStatus(std::int32_t Algo, std::uint32_t* status) {
    return RunFacade(__func__, Algo, status, true, [&]() -> HaldenStatus {
        if (status == nullptr) return kNullPointer;
        return Algo == 0 ? GetIA32ThermStatus(status) : kFailure;
    });
}

HaldenStatus GetGTThermalStatus(std::int32_t Algo, std::uint32_t* status) {
    return RunFacade(__func__, Algo, status, true, [&]() -> HaldenStatus {
        if (status == nullptr) return kNullPointer;
        return Algo == 0 ? GetGT32ThermStatus(status) : kFailure;
    });
}

// The word's layout depends on Algo: a limit reason at bit n for the base algorithm sits at bit n
// + 2 for Algo 2, so a caller must decode it with the Algo it asked for.
HaldenStatus GetCpuClippingCauseMsr(std::int32_t Algo, ClipCauseRecord* record) {
    return RunFacade(__func__, Algo, record, true, [&]() -> HaldenStatus {
        if (record == nullptr) return kNullPointer;
        if (IsBaseAlgo(Algo)) return GetCpuClippingCauseMsrAlgo1(record);
        return Algo == 2 ? GetCpuClippingCauseMsr_HLN(record) : kFailure;
    });
}

// There is only the base algorithm, so the worker is passed directly instead of through a lambda
// that dispatches.
HaldenStatus GetGtClippingCauseMsr(std::int32_t Algo, ClipCauseRecord* record) {
    return RunBaseFacade(
        __func__, Algo, record, GetGtClippingCauseMsrAlgo1,
        {"\n CPUTHermalLib not initialised", telemetry::FacadeTexts::Retunr::notInitialised});
}

HaldenStatus GetCpuClippingCauseMMIO(std::int32_t Algo, ClipCauseRecord* record) {
    return RunFacade(__func__, Algo, record, true, [&]() -> HaldenStatus {
        if (record == nullptr) return kNullPointer;
        return Algo == 5 ? GetCpuClippingCauseMMIO_Xdl(record) : kFailure;
    });
}

// Besides kFailure for an unlisted Algo, this can answer kNotSupported when there is no graphics
// bar, which lets a caller tell the two apart.
HaldenStatus GetGtClippingCauseMMIO(std::int32_t Algo, ClipCauseRecord* record) {
    return RunFacade(__func__, Algo, record, true, [&]() -> HaldenStatus {
        if (record == nullptr) return kNullPointer;
        return Algo == 5 ? GetGtClippingCauseMMIO_Xdl(record) : kFailure;
    });
}
