#include "app/CpuUtilityBinding.h"

#include "sdk/plexa/Plexa.h"

namespace vorn {
namespace {

std::uint32_t readSignature(std::uint32_t* eax) {
    CPUIDRecord record{};
    record.eax = 1;
    const std::uint32_t status = ReadCPUID(CPU_ANY, &record);
    if (status != 1) return status;
    *eax = record.eax;
    return 1;
}

}  // namespace

std::uint32_t cpuUtilityProcessorId(std::uint32_t* processorId) {
    if (processorId == nullptr) return 4;
    std::uint32_t eax = 0;
    const std::uint32_t status = readSignature(&eax);
    if (status != 1) return status;
    *processorId = (eax & 0xF0FFFu) >> 4;
    return 1;
}

std::uint32_t cpuUtilitySteppingId(std::uint32_t* steppingId) {
    if (steppingId == nullptr) return 4;
    std::uint32_t eax = 0;
    const std::uint32_t status = readSignature(&eax);
    if (status != 1) return status;
    *steppingId = eax & 0xFu;
    return 1;
}

std::uint32_t cpuUtilityRelease() {
    // Nothing in this build takes a use of the library, so there is none to give back; the
    // count never wraps below zero.
    return 2;
}

}  // namespace vorn
