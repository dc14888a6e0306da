/*
 * Reports per-processor performance and efficiency capabilities, which the hardware keeps in a
 * memory table, along with checks of whether the feature is present and switched on. Init asks the
 * CPU reader whether the feature is disabled, then works out for each logical processor the table
 * address and the offset of its row from CPUID leaf 6 and a model-specific register. Later
 * requests use those stored values: getCapability adds class and capability to the row offset and
 * reads one byte of physical memory. The presence check and the counts need no further hardware
 * access.
 */
#include "readers/devices/VNTReader.h"

#include <nlohmann/json.hpp>

#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"

namespace vorn::api {
namespace {

// getCapability uses just the lengths of these prefixes, to find the number behind them:
// "VNT-CPU12" gives processor 12.
constexpr const char* kGroupPrefix = "VNT-CPU";
constexpr const char* kPerformancePrefix = "Performance capability-C";
constexpr const char* kEfficiencyPrefix = "Energy Efficiency capability-C";

}  // namespace

VNTReader::VNTReader(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology,
                     CpuReaderLookup cpuReader)
    : DeviceReader(std::move(name), std::move(settings), access, topology),
      cpuReader_(std::move(cpuReader)) {}

std::int32_t VNTReader::Init() {
    // Registered before the checks below, so the handlers can run after a failed Init and must
    // cope with an empty processors_.
    registerFeature("HFICheck", [this](nlohmann::json, std::string& out) { return getHfiCheck(out); });
    registerFeature("VNTMSRCHECK", [this](nlohmann::json, std::string& out) { return getMsrCheck(out); });
    registerFeature("VNTENABLECHECK",
                    [this](nlohmann::json, std::string& out) { return getEnableCheck(out); });
    registerFeature("PERF_CPBLTY", [this](nlohmann::json request, std::string& out) {
        return getCapability(request, 0, out);
    });
    registerFeature("ENER_EFF_CPBLTY", [this](nlohmann::json request, std::string& out) {
        return getCapability(request, 1, out);
    });
    registerFeature("CLASSES", [this](nlohmann::json, std::string& out) {
        out = countsText(&Processor::classCount);
        return kSuccess;
    });
    registerFeature("CAPABILITIES", [this](nlohmann::json, std::string& out) {
        out = countsText(&Processor::capabilityCount);
        return kSuccess;
    });

    // An unset lookup counts as no reader. The shared pointer keeps the CPU reader alive during
    // the call.
    const std::shared_ptr<IReaderApi> cpu = cpuReader_ ? cpuReader_() : nullptr;
    if (!cpu) return kFailure;
    std::string enabled;
    cpu->GetValue(nlohmann::json{{"feature", "VNT_ENABLE"}}, enabled);
    // Only the exact text "Disabled" stops Init; an empty or different answer lets it go on.
    if (enabled == "Disabled") return kFailure;
    if (access_ == nullptr || topology_ == nullptr) return kFailure;

    const std::int32_t count = topology_->getLogicalProcessorCount();
    if (count <= 0) return kFailure;  // no processor to serve
    processors_.assign(static_cast<std::size_t>(count), Processor{});
    for (std::int32_t i = 0; i < count; ++i) {
        Processor& p = processors_[static_cast<std::size_t>(i)];
        std::uint32_t regs[4] = {};
        // With all registers zero both counts become 0, so getCapability refuses every class for
        // this processor.
        if (access_->hardware().ReadCPUID(static_cast<std::uint32_t>(i), 6, 0, regs) != 1)
            std::fill(std::begin(regs), std::end(regs), 0u);
        std::copy(std::begin(regs), std::end(regs), std::begin(p.leaf6));
        const std::uint32_t edx = regs[3];
        const auto row = static_cast<std::int32_t>(edx >> 16);
        // Bits 8 to 15 of ECX: 0x400 gives 4 classes.
        p.classCount = static_cast<std::int32_t>((regs[2] >> 8) & 0xFF);
        // Two capabilities when bit 0 of EDX and at least one other bit are set: 0x00030003 gives
        // 2, while 1 alone gives 0.
        p.capabilityCount = (edx & 1) == 1 && edx > 1 ? 2 : 0;
        // With 4 classes, 2 capabilities and row 3 this is 4 * 2 * (3 + 1) + 8 = 40.
        p.rowOffset = p.classCount * p.capabilityCount * (row + 1) + 8;
        std::uint64_t address = 0;
        if (!access_->readMsr(i, kTableAddressMsr, &address)) address = 0;
        // Clears the low 12 bits, leaving a 4 KB page address: 0x12345801 becomes 0x12345000. A
        // failed read stays 0, which getCapability takes as no table.
        p.tableAddress = address & ~std::uint64_t{0xFFF};
    }
    return kSuccess;
}

std::int32_t VNTReader::getHfiCheck(std::string& output) const {
    // Processor 0 stands for all of them; with no processors the answer is "No".
    const std::uint32_t eax = processors_.empty() ? 0 : processors_[0].leaf6[0];
    output = ((eax >> 19) & 1) == 1 && ((eax >> 23) & 1) == 1 ? "Yes" : "No";
    return kSuccess;
}

std::int32_t VNTReader::getMsrCheck(std::string& output) {
    std::uint64_t value = 0;
    if (access_ == nullptr || !access_->readMsr(static_cast<std::int32_t>(CPU_ANY), kConfigMsr, &value)) {
        // Still returned with kSuccess; getEnableCheck counts this text as "No".
        output = kInvalid;
    } else {
        output = (value & 3) != 0 ? "Yes" : "No";
    }
    return kSuccess;
}

std::int32_t VNTReader::getEnableCheck(std::string& output) {
    std::string hfi, msr;
    // Runs the two checks by their feature names. A text left empty by a failure also leads to
    // "No".
    GetValue(nlohmann::json{{"feature", "HFICheck"}}, hfi);
    GetValue(nlohmann::json{{"feature", "VNTMSRCHECK"}}, msr);
    output = hfi == "Yes" && msr == "Yes" ? "Yes" : "No";
    return kSuccess;
}

std::int32_t VNTReader::getCapability(const nlohmann::json& request, std::uint32_t k, std::string& output) {
    // The request picks the physical address read, so it is held to the processor's own row.
    std::int32_t cls = 0;
    // A request without "name" means class 0, and one without "groupName" means processor 0.
    std::int32_t cpu = 0;
    bool valid = true;
    if (const auto name = request.find("name"); name != request.end()) {
        const std::size_t prefix = std::string_view(k == 0 ? kPerformancePrefix : kEfficiencyPrefix).size();
        valid = name->is_string() && intAfter(name->get<std::string>(), prefix, cls);
    }
    if (const auto group = request.find("groupName"); valid && group != request.end()) {
        valid = group->is_string() &&
                intAfter(group->get<std::string>(), std::string_view(kGroupPrefix).size(), cpu);
    }
    // The sign is tested before the cast, which would turn a negative number into a huge index.
    valid = valid && cpu >= 0 && static_cast<std::size_t>(cpu) < processors_.size();
    const Processor* p = valid ? &processors_[static_cast<std::size_t>(cpu)] : nullptr;
    if (p == nullptr || cls < 0 || cls >= p->classCount || p->tableAddress == 0) {
        output = kInvalid;
        return kFailure;
    }
    // Each class holds its capabilities side by side, performance (k = 0) before efficiency (k =
    // 1). With row offset 40 and 2 capabilities, the efficiency of class 2 is at 40 + 2 * 2 + 1 =
    // 45.
    const auto offset = static_cast<std::uint32_t>(p->rowOffset + p->capabilityCount * cls) + k;
    std::uint32_t byte = 0;
    // The byte's own address as the base: the driver maps only the byte it reads, not the table
    // up to it. A failed read answers 0.
    access_->readMem(p->tableAddress + offset, 1, &byte, 0);
    output = std::to_string(byte);
    return kSuccess;
}

std::string VNTReader::countsText(std::int32_t Processor::*member) const {
    nlohmann::json counts = nlohmann::json::object();  // keys sort as text: "0", "1", "10", "2"
    // The member pointer lets CLASSES and CAPABILITIES share this loop: two processors with 4
    // classes each give {"0":4,"1":4}, and no processors give {}.
    for (std::size_t i = 0; i < processors_.size(); ++i) counts[std::to_string(i)] = processors_[i].*member;
    return counts.dump();
}

}  // namespace vorn::api
