#pragma once
// The graphics workloads. "GFX" runs the integrated-graphics program VornOCLGfx and brings its
// window "yapp-dx" to the front; "DG" runs one VornOCLDG (or, for one device family, VornOCLGLCM)
// per requested discrete graphics device. They run only from the program folder, and only when root
// or the user the main program runs as owns them and nobody else may write them. The status of
// "GFX" is what the CPU reader reports as its workload level.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/AppSettings.h"
#include "app/Clock.h"
#include "app/IReaderApi.h"
#include "app/IWorkloadApi.h"
#include "workloads/WorkerProcess.h"
#include "workloads/WorkerProcesses.h"
#include "workloads/WorkloadResults.h"

namespace vorn {

class PlexaAccess;
class Topology;

namespace api {

class GfxWorkload : public ListedWorkload {
  public:
    static constexpr std::int32_t kLaunchFailed = 1;

    struct Options {
        std::filesystem::path programFolder;  // empty: the executable's folder
        std::shared_ptr<Clock> clock;         // null: real time
        std::uint32_t endBoundMs;             // how long a stop waits for the program's end; 0: ten seconds
    };

    // The process's graphics workload; the first call constructs it, later calls ignore their
    // arguments.
    static std::shared_ptr<GfxWorkload> getInstance(const AppSettings& settings, PlexaAccess* access,
                                                    Topology* topology);
    static std::shared_ptr<GfxWorkload> existingInstance();

    GfxWorkload(const AppSettings& settings, PlexaAccess* access, Topology* topology, Options options = {});

    // 0 once the program runs; 1 when it cannot be started (its reason in "err"), kWorkersEnded
    // (its reason in "err") when it has ended by the end of its launch pause.
    std::int32_t Run(nlohmann::json& entry) override;

  private:
    const std::filesystem::path programFolder_;
    const std::shared_ptr<Clock> clock_;
};

class DGWorkload : public ListedWorkload {
  public:
    static constexpr std::int32_t kFailed = 1;
    static constexpr std::int32_t kCreateFailed = kDgProcessCreateFailed;

    // The discrete graphics reader: 0 and the reader, or a non-zero code.
    using ReaderSource = std::function<std::int32_t(std::shared_ptr<IReaderApi>& out)>;

    struct Options {
        std::filesystem::path programFolder;  // empty: the executable's folder
        std::shared_ptr<Clock> clock;         // null: real time
        ReaderSource reader;                  // null: the platform context's "DG" reader
        std::uint32_t endBoundMs;             // how long a stop waits for the programs' ends; 0: ten seconds
    };

    static std::shared_ptr<DGWorkload> getInstance(const AppSettings& settings, PlexaAccess* access,
                                                   Topology* topology);
    static std::shared_ptr<DGWorkload> existingInstance();

    DGWorkload(const AppSettings& settings, PlexaAccess* access, Topology* topology, Options options = {});

    // 0 once a program runs for every device of "pkg-range"; else the first device's failure,
    // with its reason in the entry's "err", and every listed worker ended. A program that has
    // ended by the end of its device's pause fails the start with kWorkersEnded; later devices are
    // not tried.
    std::int32_t Run(nlohmann::json& entry) override;

  private:
    std::int32_t LaunchDGWorkload(std::int64_t device, std::int64_t level, nlohmann::json& entry);

    const std::filesystem::path programFolder_;
    const std::shared_ptr<Clock> clock_;
    const ReaderSource reader_;
};

}  // namespace api
}  // namespace vorn
