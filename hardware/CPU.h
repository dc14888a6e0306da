#pragma once
// CPU: the register model of one processor package. At construction it identifies the processor
// (signature, SMT, TjMax, its bus numbers) and caches the RAPL units; afterwards each operation
// reads, and three of them write, one model-specific register of the package or of one of its
// cores. Register reads report failure (an empty optional) instead of a plausible zero, and no
// register is accessed on a processor that the topology cannot name.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vorn {

class PlexaAccess;
class Topology;

class CPU {
  public:
    // `access` and `topology` are not owned and outlive the object.
    CPU(std::int32_t package, PlexaAccess* access, Topology* topology);
    virtual ~CPU() = default;
    CPU(const CPU&) = delete;
    CPU& operator=(const CPU&) = delete;

    // Registers. A logical core n is the package's n-th logical processor; a physical core n its
    // n-th core (the access runs on the core's first thread).
    virtual std::optional<double> getPkgEnergyStatus();  // raw package energy counter (32 bits)
    virtual std::optional<double> getPp0EnergyStatus();  // raw core-domain energy counter
    virtual std::optional<double> getPackageVoltage();   // volts
    virtual std::optional<double> getDramSpecPower();    // watts
    virtual std::optional<double> getDramMinPower();
    virtual std::optional<double> getDramMaxPower();
    virtual std::optional<double> getDramMaxTimeWindow();  // seconds
    // Also stored (packageDtsReadout); degrees below TjMax.
    virtual std::optional<std::uint32_t> getPackageDtsReadout();
    // TjMax minus a fresh package DTS readout, degrees Celsius.
    virtual std::optional<std::int32_t> getPackageTemperature();
    // Also stored for the package-status accessors.
    virtual std::optional<std::uint32_t> getPackageThermStatus();
    virtual std::optional<double> getCoreVoltage(std::int32_t physicalCore);
    virtual std::optional<std::uint32_t> getCoreDtsReadout(std::int32_t physicalCore);
    virtual std::optional<std::uint32_t> getCoreThermStatus(std::int32_t physicalCore);
    virtual std::optional<std::uint32_t> getBusNumber(std::uint32_t index);
    virtual std::optional<std::uint32_t> getUncoreRatio();
    virtual std::optional<std::uint64_t> getAperf(std::int32_t logicalCore);
    virtual std::optional<std::uint64_t> getMperf(std::int32_t logicalCore);
    virtual std::optional<std::uint64_t> getTsc(std::int32_t logicalCore);
    // Fixed counters 0 to 3; any other counter reads nothing.
    virtual std::optional<std::uint64_t> getFixedCounter(std::int32_t logicalCore, std::uint32_t counter);
    // On the given OS processor, without translation.
    virtual bool writeMsr(std::int32_t osProcessor, std::uint32_t msr, std::uint64_t value);
    // The package's energy counters (32 bits; the PP0 counter where the package has one) and the
    // time stamp of its first logical processor, read in one request: both powers, and the time
    // they cover, show one moment. A value that could not be read is empty.
    struct EnergyReading {
        std::optional<std::uint32_t> package;
        std::optional<std::uint32_t> pp0;
        std::optional<std::uint64_t> stamp;
    };
    virtual EnergyReading readEnergyTogether();
    // Time-stamp ticks per second: the base ratio (platform information, bits 15:8) times the bus
    // clock, read once; 0 while the ratio cannot be read.
    double getTimeStampHz();

    std::uint32_t getSignature() const { return signature_; }
    std::int32_t getPackageIndex() const { return package_; }
    double getBusClock() const { return busClock_; }
    std::int32_t getModelIndex() const { return modelIndex_; }
    bool hasPkgEnergy() const { return pkgEnergy_; }
    bool hasPp0Energy() const { return pp0Energy_; }
    bool isSmtEnabled() const { return smt_; }
    // All logical processors of the system.
    std::uint32_t getLogicalProcessorCount() const { return logicalCount_; }
    // The package's own logical processors and cores.
    std::uint32_t getPackageLogicalProcessorCount() const {
        return static_cast<std::uint32_t>(osOfLogical_.size());
    }
    std::uint32_t getCoreCount() const { return coreCount_; }
    double getPkgEnergyUnits() const { return pkgEnergyUnits_; }
    double getDramEnergyUnits() const { return dramEnergyUnits_; }
    double getPowerUnits() const { return powerUnits_; }
    double getTimeUnits() const { return timeUnits_; }
    std::uint32_t getCachedTjMax() const { return tjMax_; }
    std::uint32_t getCachedBusNumber(std::uint32_t index) const { return index < 8 ? busNumbers_[index] : 0; }
    std::int32_t getFirstLogicalProcessor() const { return firstLogical_; }

    // The OS processor of the package's logical core n (-1 when there is none).
    std::int32_t getOsThreadForCore(std::int32_t logicalCore) const;
    // The package's physical core that runs logical core n, and the thread number within it
    // (-1 when unknown). Cores may run different numbers of threads (hybrid parts).
    std::int32_t getCoreOfLogical(std::int32_t logicalCore) const;
    std::int32_t getThreadOfLogical(std::int32_t logicalCore) const;
    std::int32_t getThreadsOfCore(std::int32_t physicalCore) const;

    // Pins the calling thread to the package's first logical processor.
    bool pinToPackage() const;

    // While snapshot reads are open (PackageSampler::SnapshotScope), the first read of a per-core
    // or per-logical-processor register fetches that register of every core (or every logical
    // processor) of the package in one driver request. Each fetched value answers one read; a
    // further read of it, or one after a write of it through the model, goes to the driver.
    void beginSnapshotReads();
    void endSnapshotReads();
    // While snapshot reads are open: reads the registers `logicalMsrs` of the package's logical
    // processors first to end - 1, and `coreMsrs` of the cores whose first thread is among them, in
    // one driver request, so that all of a processor's values show one moment; their reads are then
    // answered from it. Without driver access nothing is read here, and the answer is false.
    bool fetchTogether(std::span<const std::uint32_t> logicalMsrs, std::span<const std::uint32_t> coreMsrs,
                       std::int32_t first, std::int32_t end);

    std::optional<std::uint32_t> getTjMax();
    std::optional<std::uint32_t> getPlatformId();
    std::optional<std::uint32_t> getThermalMargin();  // raw: signed 8.8 fixed point
    std::optional<std::uint32_t> getMicrocodeRevision();
    // The turbo ratio limit of one active core (MSR 0x1AD bits 7:0): the highest ratio any core runs.
    std::optional<std::uint32_t> getMaxTurboRatio();
    // Code 1: core C1 (MSR 0x660), code 3: core C6 (MSR 0x3FD); any other code reads nothing.
    std::optional<std::uint64_t> getCoreCstateResidency(std::int32_t physicalCore, std::uint32_t code);
    // Code 5: package C2 (MSR 0x60D), code 8: package C6 (MSR 0x3F9); any other code reads nothing.
    std::optional<std::uint64_t> getPkgCstateResidency(std::uint32_t code);
    // Clear bits 31:0 of the thermal status, keeping bits 63:32; false, writing nothing, when the
    // status cannot be read.
    bool clearCoreThermLog(std::int32_t physicalCore);
    bool clearPkgThermLog();

    // The stored package thermal status, as refreshed by getPackageThermStatus.
    bool isPkgThermalStatus() const { return bit(0); }
    bool isPkgThermalLog() const { return bit(1); }
    bool isPkgProchotStatus() const { return bit(2); }
    bool isPkgProchotLog() const { return bit(3); }
    bool isPkgCriticalStatus() const { return bit(4); }
    bool isPkgCriticalLog() const { return bit(5); }
    bool isPkgStatusBit12() const { return bit(12); }
    bool isPkgLogBit13() const { return bit(13); }
    std::uint32_t getStoredPackageDtsReadout() const { return packageDtsReadout_; }

    // CPUID leaf 1 signature (without the processor type and reserved bits) of the package, read
    // on its first logical processor.
    static std::uint32_t probeSignature(std::int32_t package, Topology* topology);

  protected:
    // What a generation class sets: the package-energy flag, its PP0-energy flag, the 100 MHz
    // bus clock and its model index.
    void setGeneration(bool pp0Energy, std::int32_t modelIndex) {
        pkgEnergy_ = true;
        pp0Energy_ = pp0Energy;
        busClock_ = 100'000'000.0;
        modelIndex_ = modelIndex;
    }

  private:
    double timeStampHz_ = 0;
    bool pkgEnergy_ = false;
    bool pp0Energy_ = false;
    double busClock_ = 133'330'000.0;
    std::int32_t modelIndex_ = 1;

    // The processors of the package a per-processor register is read on.
    enum class Scope : std::uint8_t { Logical, Core };
    std::optional<std::uint64_t> read(std::int32_t osProcessor, std::uint32_t msr) const;
    // A register of the package's logical processor or core `index` (see beginSnapshotReads).
    std::optional<std::uint64_t> readOf(Scope scope, std::int32_t index, std::uint32_t msr, bool shared);
    // A status, voltage, limit or identity register: the calling thread's poll reads it once.
    std::optional<std::uint64_t> readShared(std::int32_t osProcessor, std::uint32_t msr) const;
    std::int32_t physicalCoreProcessor(std::int32_t physicalCore) const;
    bool bit(unsigned n) const { return ((packageThermStatus_ >> n) & 1u) != 0; }
    bool clearThermLog(std::int32_t osProcessor, std::uint32_t msr);

    PlexaAccess* const access_;
    Topology* const topology_;
    std::uint32_t signature_ = 0;
    std::uint32_t packageDtsReadout_ = 0;
    std::uint32_t tjMax_ = 0;
    std::uint32_t packageThermStatus_ = 0;
    const std::int32_t package_;
    std::int32_t firstLogical_ = -1;
    double pkgEnergyUnits_ = 1;
    double dramEnergyUnits_ = 1;
    double powerUnits_ = 1;
    double timeUnits_ = 1;
    std::uint32_t logicalCount_ = 0;
    std::uint32_t coreCount_ = 0;
    bool smt_ = false;
    std::array<std::uint32_t, 8> busNumbers_{};
    // The package's layout from the topology: OS processor of each logical core and of each
    // physical core's first thread; the core and thread of each logical core.
    std::vector<std::int32_t> osOfLogical_;
    std::vector<std::int32_t> osOfCore_;
    std::vector<std::int32_t> coreOfLogical_;
    std::vector<std::int32_t> threadOfLogical_;
    std::vector<std::int32_t> threadsOfCore_;
    // Snapshot reads: per scope and register, the value fetched for each processor of the scope
    // and whether a read has taken it.
    struct Fetched {
        std::optional<std::uint64_t> value;
        bool present = false;  // read in this snapshot
        bool taken = false;
    };
    bool snapshotReads_ = false;
    std::map<std::pair<Scope, std::uint32_t>, std::vector<Fetched>> fetched_;
};

// Generation classes (CpuGenerations.h) derive from CPU alone and differ only in what their
// constructors set after the common construction.
// The model of `package` as an instance of the generation class its signature selects; never
// null (a signature outside every generation gives GenericQuorlCPU).
std::unique_ptr<CPU> createCpuModel(std::int32_t package, PlexaAccess* access, Topology* topology);

}  // namespace vorn
