#include "workloads/GfxWorkload.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "app/AppHelpers.h"
#include "app/PlatformContext.h"
#include "platform/win/Window.h"
#include "workloads/WorkerProcesses.h"

namespace vorn::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t kLaunchPauseMs = 1000;
constexpr std::int64_t kDevicePauseMs = 1000;
constexpr std::uint32_t kAccessDenied = 5;
constexpr const char* kGfxProgram = "VornOCLGfx.exe";
constexpr const char* kDgProgram = "VornOCLDG.exe";
constexpr const char* kGlcmProgram = "VornOCLGLCM.exe";
constexpr std::int64_t kLowestDgLevel = 70;
constexpr std::int64_t kHighestGlcmLevel = 100;

std::mutex graphicsInstanceMutex;  // guards both instances
std::shared_ptr<GfxWorkload> gfxInstance;
std::shared_ptr<DGWorkload> dgInstance;

fs::path folderOr(const fs::path& folder) {
    return folder.empty() ? fs::path(getExecutablePath()) : folder;
}

// The device identifier as the reader gives it: an unsigned decimal number after optional blanks.
unsigned long deviceIdOf(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size() || text[i] < '0' || text[i] > '9')
        throw std::invalid_argument("invalid stoul argument");
    unsigned long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value > (~0ul - 9) / 10) throw std::out_of_range("stoul argument out of range");
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    return value;
}

// Starts one graphics program from the program folder, if its owner may be trusted.
std::optional<WorkerProcess> startGraphicsProgram(const fs::path& folder, const std::string& program,
                                                  const std::string& commandLine,
                                                  const WorkerProcess::Startup& startup,
                                                  std::uint32_t& error) {
    if (!trustedWorkerProgram(installedProgram(folder, program))) {
        error = kAccessDenied;
        return std::nullopt;
    }
    return WorkerProcess::start((folder / program).string(), commandLine, startup, error);
}

// The test a refusal names: the entry's "core-test", else its kind.
std::string testOf(const json& entry, const char* kind) {
    auto it = entry.find("core-test");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string(kind);
}

}  // namespace

// ---- GFX ----

std::shared_ptr<GfxWorkload> GfxWorkload::getInstance(const AppSettings& settings, PlexaAccess* access,
                                                      Topology* topology) {
    std::lock_guard lock(graphicsInstanceMutex);
    if (!gfxInstance) gfxInstance = std::make_shared<GfxWorkload>(settings, access, topology);
    return gfxInstance;
}

std::shared_ptr<GfxWorkload> GfxWorkload::existingInstance() {
    std::lock_guard lock(graphicsInstanceMutex);
    return gfxInstance;
}

GfxWorkload::GfxWorkload(const AppSettings& /*settings*/, PlexaAccess* /*access*/, Topology* /*topology*/,
                         Options options)
    : ListedWorkload("GFX", options.endBoundMs),
      programFolder_(folderOr(options.programFolder)),
      clock_(options.clock ? options.clock : Clock::steady()) {}

std::int32_t GfxWorkload::Run(json& entry) {
    endWatch();
    // The program's own level is fixed; the request's level is what the status reports. The command
    // line has no program name in front: the program is named by the application name alone.
    char commandLine[256];
    std::snprintf(commandLine, sizeof commandLine, "-tGEMM -pQuorl -P%d", 90);
    std::uint32_t error = 0;
    // What the program writes passes through, so that one that ends at once is reported with its own
    // reason.
    auto worker = startGraphicsProgram(programFolder_, kGfxProgram, commandLine,
                                       {.hidden = true, .keepOutput = true}, error);
    if (!worker) {
        std::printf("CreateProcess failed (%d).\n", static_cast<int>(error));
        std::fflush(stdout);
        entry["err"] = startFailureReason("VornOCLGfx", error, installedProgram(programFolder_, kGfxProgram));
        return kLaunchFailed;
    }
    worker->setLabel("VornOCLGfx");
    const std::size_t before = listedWorkers();
    addWorker(std::move(*worker));
    clock_->pause(kLaunchPauseMs);
    // A program that did not start, or ended at once, is no running workload: the reader then
    // reports no level.
    if (const std::int32_t r = refuseIfEndedAtStart(entry, testOf(entry, "GFX"), before); r != 0) {
        StopProcesses();
        return r;
    }
    if (win::HWND window = win::FindWindowA(nullptr, "yapp-dx"); window != nullptr) {
        win::ShowWindow(window, win::SW_SHOWNORMAL);
        win::SetWindowPos(window, win::HWND_TOPMOST, 0, 0, 0, 0,
                          win::SWP_NOMOVE | win::SWP_NOSIZE | win::SWP_SHOWWINDOW);
    }
    clock_->pause(kLaunchPauseMs);
    answerRunning(entry);
    return 0;
}

// ---- DG ----

std::shared_ptr<DGWorkload> DGWorkload::getInstance(const AppSettings& settings, PlexaAccess* access,
                                                    Topology* topology) {
    std::lock_guard lock(graphicsInstanceMutex);
    if (!dgInstance) dgInstance = std::make_shared<DGWorkload>(settings, access, topology);
    return dgInstance;
}

std::shared_ptr<DGWorkload> DGWorkload::existingInstance() {
    std::lock_guard lock(graphicsInstanceMutex);
    return dgInstance;
}

DGWorkload::DGWorkload(const AppSettings& /*settings*/, PlexaAccess* /*access*/, Topology* /*topology*/,
                       Options options)
    : ListedWorkload("DG", options.endBoundMs),
      programFolder_(folderOr(options.programFolder)),
      clock_(options.clock ? options.clock : Clock::steady()),
      reader_(options.reader ? std::move(options.reader) : [](std::shared_ptr<IReaderApi>& out) {
          return PlatformContext::getInstance().getReader("DG", out);
      }) {}

std::int32_t DGWorkload::Run(json& entry) {
    std::int64_t level = 0;
    if (auto it = entry.find("pwr-level"); it != entry.end()) level = it->get<std::int64_t>();
    std::int32_t result = 0;
    endWatch();
    if (auto range = entry.find("pkg-range"); range != entry.end() && !range->is_null()) {
        std::vector<std::int64_t> devices;
        for (const auto& d : *range) devices.push_back(d.get<std::int64_t>());
        const std::size_t earlier = listedWorkers();
        for (const std::int64_t device : devices) {
            // The program's end or a script's stop launches no further program; those launched end
            // with the start.
            result = launchesEnded() ? kStartStopped : LaunchDGWorkload(device, level, entry);
            if (result == 0) {
                clock_->pause(kDevicePauseMs);
                // No status is set yet, so nothing else changes the list meanwhile.
                result = refuseIfEndedAtStart(entry, testOf(entry, "DG"), earlier);
            }
            if (result != 0) break;
        }
        if (result == 0 && launchesEnded()) result = kStartStopped;
        if (result == kStartStopped) refuseStoppedStart(entry);
        if (result != 0) StopProcesses();
    }
    // A failed start leaves no running status behind.
    if (result == 0) answerRunning(entry);
    return result;
}

std::int32_t DGWorkload::LaunchDGWorkload(std::int64_t device, std::int64_t level, json& entry) {
    try {
        std::shared_ptr<IReaderApi> reader;
        if (reader_(reader) != 0 || !reader) {
            entry["err"] = "Reader initialize failed";
            return kFailed;
        }
        std::string text;
        reader->GetValue({{"feature", "DG_DEVID"}, {"devNum", device}}, text);
        const unsigned long id = deviceIdOf(text);
        std::string program;
        if (id >= 0x56C0 && id <= 0x56CF) {
            // This family runs its own program, at the highest level unless a valid one is asked.
            if (level < kLowestDgLevel || level > kHighestGlcmLevel) level = kHighestGlcmLevel;
            program = kGlcmProgram;
        } else {
            if (level < kLowestDgLevel) {
                entry["err"] = "Workload binary not matching";
                return kFailed;
            }
            program = kDgProgram;
        }
        const std::string commandLine =
            program + " -tGEMM -P" + std::to_string(level) + " -C" + std::to_string(device);
        std::uint32_t error = 0;
        auto worker =
            startGraphicsProgram(programFolder_, program, commandLine, {.noStandardIo = true}, error);
        std::string label = program.substr(0, program.size() - 4) + " on card " + std::to_string(device);
        if (!worker) {
            entry["err"] = startFailureReason(label, error, installedProgram(programFolder_, program));
            return kCreateFailed;
        }
        worker->setLabel(std::move(label));
        addWorker(std::move(*worker));
        return 0;
    } catch (const std::exception& e) {
        entry["err"] = std::string("DG workload start failed with exception - ") + e.what();
        return kFailed;
    }
}

}  // namespace vorn::api
