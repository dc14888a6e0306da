#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "app/AppSettings.h"
#include "app/IReaderApi.h"
#include "app/IWorkloadApi.h"
#include "app/ReaderApiFactory.h"
#include "app/WorkloadApiFactory.h"

namespace vorn {

class PlexaAccess;
class Topology;

// How the context reaches the machine. Production binds the hardware access facade, the topology
// wrapper, the CPU utility and CPU thermal libraries; tests bind their own.
struct PlatformProbes {
    std::function<Topology*()> topology;
    std::function<PlexaAccess*()> access;
    // Starts the hardware access library; 1 on success.
    std::function<std::uint32_t()> initializeAccess;
    std::function<std::uint32_t(std::uint32_t*)> processorId;
    std::function<std::uint32_t(std::uint32_t*)> steppingId;
    std::function<std::uint32_t(std::uint32_t*)> hostDeviceId;
    std::function<std::uint32_t(std::uint32_t*)> graphicsDeviceId;
    // Takes the first reading of the bus-clock measurements (the CPU utility library's); none: none.
    std::function<std::uint32_t()> beginBusClockMeasurement;

    static PlatformProbes production();
};

// The process-wide context: topology, hardware access, SKU, platform family and variant, the
// identifiers of the processor and devices, the settings and the reader and workload factories.
// Initialize runs once on the main thread before any other thread exists; afterwards the context
// is only read (the settings go through their own lock).
class PlatformContext {
  public:
    static constexpr const char* kSkuFileName = "platform_sku.json";

    static PlatformContext& getInstance();

    // A context over the given probes; bare file names are found below `searchRoot`.
    explicit PlatformContext(PlatformProbes probes, std::filesystem::path searchRoot = ".");
    ~PlatformContext();
    PlatformContext(const PlatformContext&) = delete;
    PlatformContext& operator=(const PlatformContext&) = delete;

    // Returns 0; throws std::runtime_error on failure. The factories make the readers and workloads
    // of these tables (the program's), which outlive the context.
    std::int32_t Initialize(std::span<const ReaderRow> readers = {},
                            std::span<const WorkloadRow> workloads = {});
    // 0 when the SKU was read, 1 on failure.
    std::int32_t IdentifyPlatformSku();
    // Returns 0; throws std::runtime_error on failure.
    std::int32_t PlatformDetection();

    std::int32_t isClientSku() const { return clientSku_; }
    std::int32_t getPlatformFamily() const { return platformFamily_; }
    std::int32_t getPlatformId() const { return platformVariant_; }
    Topology* getTopology() const { return topology_; }
    PlexaAccess* getAccess() const { return access_; }

    std::uint32_t processorId() const { return processorId_; }
    std::uint32_t steppingId() const { return steppingId_; }
    std::uint32_t processorSignature() const { return processorSignature_; }
    std::uint32_t hostDeviceId() const { return hostDeviceId_; }
    std::uint32_t graphicsDeviceId() const { return graphicsDeviceId_; }
    // The display name found for a variant number; empty when none was.
    std::string displayName(std::int32_t variant) const;

    AppSettings getSettings() const;
    void setSettings(const AppSettings& settings);

    std::int32_t getReader(const std::string& name, std::shared_ptr<api::IReaderApi>& out);
    std::int32_t getWorkload(const std::string& name, std::shared_ptr<api::IWorkloadApi>& out);

  private:
    PlatformProbes probes_;
    std::filesystem::path searchRoot_;

    Topology* topology_ = nullptr;
    PlexaAccess* access_ = nullptr;
    std::shared_ptr<ReaderApiFactory> readerFactory_;
    std::shared_ptr<WorkloadApiFactory> workloadFactory_;

    std::uint32_t processorId_ = 0;
    std::uint32_t steppingId_ = 0;
    std::uint32_t processorSignature_ = 0;
    std::uint32_t hostDeviceId_ = 0;
    std::uint32_t graphicsDeviceId_ = 0;
    std::map<std::int32_t, std::string> displayNames_;

    std::int32_t clientSku_ = 0;
    std::int32_t platformFamily_ = 0;
    std::int32_t platformVariant_ = 0;
};

}  // namespace vorn
