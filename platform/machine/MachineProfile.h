#pragma once
// The simulated machine's description: one JSON document per platform variant, read by the
// platform services (topology, groups, power, firmware tables, devices) and by the simulated
// hardware (register sections, kept raw and interpreted there).

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform {

// A profile that cannot be read or does not describe a sound machine.
class ProfileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One kind of core in a package ("big", "small"); hybrid parts list several.
struct CoreType {
    std::string name;                  // "big", "small", ...
    unsigned threads = 1;              // logical CPUs per core
    unsigned count = 0;                // cores of this type per package
    std::uint8_t cpuidCoreType = 0;    // CPUID 0x1A EAX 31:24 (0x40 big, 0x20 small by default)
    std::uint32_t nativeModelId = 0;   // CPUID 0x1A EAX 23:0
    std::uint8_t efficiencyClass = 0;  // logical-processor information: higher is faster
};

// One logical CPU in the order the operating system numbers them: package by package, cores in
// the order of the profile's core list, the threads of one core adjacent.
struct LogicalCpu {
    unsigned index = 0;  // system-wide logical CPU number
    unsigned package = 0;
    unsigned core = 0;         // core number within its package
    unsigned globalCore = 0;   // core number across the machine
    unsigned thread = 0;       // thread number within its core
    unsigned coreType = 0;     // index into MachineProfile::coreTypes()
    std::uint32_t apicId = 0;  // initial / x2APIC id
    unsigned group = 0;        // processor group
    unsigned groupBit = 0;     // bit within the group's 64-bit mask
    unsigned numaNode = 0;
};

struct ProcessorGroup {
    unsigned firstCpu = 0;  // logical CPU of bit 0
    unsigned count = 0;     // active (and maximum) processors in the group
    std::uint64_t mask() const { return count >= 64 ? ~0ull : ((1ull << count) - 1); }
};

struct GroupMask {
    unsigned group = 0;
    std::uint64_t mask = 0;
};

struct NumaNode {
    unsigned number = 0;
    unsigned group = 0;                 // the node's first group
    std::uint64_t groupMask = 0;        // processors of the node within its first group
    std::vector<GroupMask> groupMasks;  // every group the node reaches (a node over 64 CPUs spans several)
};

struct PStates {
    double busMhz = 100.0;
    unsigned minRatio = 8;
    unsigned baseRatio = 0;  // maximum non-turbo ratio
    unsigned maxTurboRatio = 0;
};

struct PowerConstants {
    double idleW = 0;
    double busyWPerCore = 0;
    double tdpW = 0;
    double thermalResistanceCPerW = 0;
    double timeConstantS = 0;
    double ambientC = 25.0;
    double tjMaxC = 100.0;
};

struct PciDevice {
    unsigned bus = 0, device = 0, function = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t deviceId = 0;
    std::string key;  // "bus:device.function" as written in the profile
};

class MachineProfile {
  public:
    // Parses and validates; `source` names the document in error messages.
    static MachineProfile fromJson(const nlohmann::json& document, std::string source = "profile");
    static MachineProfile fromFile(const std::filesystem::path& file);
    // A name ("pellor-s") resolved in the profiles folder, or a path to a JSON file.
    static MachineProfile load(std::string_view nameOrPath);

    // The profile of this process: QUORL_MACHINE_PROFILE, else the default client profile.
    // Loaded once; a broken profile throws ProfileError on every call.
    static const MachineProfile& current();
    static constexpr std::string_view kDefaultName = "pellor-s";
    // Makes `profile` the current one of this process (tests, tools). References returned
    // earlier by current() stay valid.
    static const MachineProfile& useForThisProcess(MachineProfile profile);

    // Where named profiles live: QUORL_PROFILE_DIR, else "profiles" beside the executables,
    // else the source folder the build knows.
    static std::filesystem::path profilesDirectory();

    const std::string& name() const { return name_; }
    const std::string& vendor() const { return vendor_; }
    const std::string& brand() const { return brand_; }
    std::uint32_t signature() const { return signature_; }  // CPUID 1 EAX
    std::uint32_t processorId() const { return ((signature_ & 0xF0FFFu) >> 4); }
    std::uint32_t stepping() const { return signature_ & 0xFu; }
    bool hypervisor() const { return hypervisor_; }                // CPUID 1 ECX bit 31
    bool legacyTopologyLeaves() const { return legacyTopology_; }  // no leaf 0xB; highest standard leaf 3
    // CPUID 7 EDX bit 15: "features" "hybrid" when given, else more than one core type.
    bool hybrid() const { return hybrid_.value_or(coreTypes_.size() > 1); }

    // Topology.
    unsigned packages() const { return packages_; }
    const std::vector<CoreType>& coreTypes() const { return coreTypes_; }
    unsigned coresPerPackage() const;
    unsigned threadsPerPackage() const;
    unsigned maxThreadsPerCore() const;
    unsigned logicalCpuCount() const { return static_cast<unsigned>(cpus_.size()); }
    const std::vector<LogicalCpu>& logicalCpus() const { return cpus_; }
    const LogicalCpu& cpu(unsigned index) const;  // throws std::out_of_range
    const std::vector<ProcessorGroup>& groups() const { return groups_; }
    const std::vector<NumaNode>& numaNodes() const { return numa_; }
    // The logical CPU at (group, bit), if present.
    std::optional<unsigned> cpuAt(unsigned group, unsigned bit) const;
    // APIC id layout: thread bits, then core bits, then the package.
    unsigned smtShift() const { return smtShift_; }
    unsigned packageShift() const { return packageShift_; }

    const PStates& pstates() const { return pstates_; }
    const PowerConstants& power() const { return power_; }

    const std::vector<PciDevice>& pciDevices() const { return pci_; }
    const PciDevice* pciDevice(unsigned bus, unsigned device, unsigned function) const;
    std::uint16_t hostBridgeId() const;                     // device id of 0:0.0
    std::optional<std::uint16_t> graphicsDeviceId() const;  // device id of 0:2.0, if integrated graphics

    // The scheduling-feedback table ("scheduling_feedback"): its physical address (page aligned)
    // and its class count; none when the processor has no such table.
    struct SchedulingFeedback {
        std::uint64_t table = 0;
        unsigned classes = 0;
        // The table's size: an 8-byte head, the class flags and one row per logical CPU.
        std::uint64_t size(unsigned cpus) const { return 8 + 2ull * classes * (cpus + 1); }
    };
    const std::optional<SchedulingFeedback>& schedulingFeedback() const { return feedback_; }

    // ACPI table signatures present ("FACP", "MCFG", ...), in profile order.
    const std::vector<std::string>& acpiTables() const { return acpiTables_; }
    bool hasAcpiTable(std::string_view signature) const;

    // The whole document, and its register sections as written ("cpuid", "msr", "pci", "mmio",
    // "ports", "acpi", "power", "load"); a missing section reads as null.
    const nlohmann::json& raw() const { return raw_; }
    const nlohmann::json& section(std::string_view name) const;

  private:
    void parse();
    void buildTopology(const nlohmann::json& topology);

    nlohmann::json raw_;
    std::string source_;
    std::string name_, vendor_, brand_;
    std::uint32_t signature_ = 0;
    bool hypervisor_ = false;
    bool legacyTopology_ = false;
    std::optional<bool> hybrid_;
    unsigned packages_ = 0;
    std::vector<CoreType> coreTypes_;
    std::vector<LogicalCpu> cpus_;
    std::vector<ProcessorGroup> groups_;
    std::vector<NumaNode> numa_;
    unsigned smtShift_ = 0, packageShift_ = 0;
    PStates pstates_;
    PowerConstants power_;
    std::vector<PciDevice> pci_;
    std::vector<std::string> acpiTables_;
    std::optional<SchedulingFeedback> feedback_;
};

// Parses "0x1A2B" or a JSON number; throws ProfileError naming `what` on anything else.
std::uint64_t parseProfileNumber(const nlohmann::json& value, std::string_view what);

}  // namespace vorn::platform
