#include "workloads/GfxWorkload.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "app/AppHelpers.h"
#include "app/PlatformContext.h"
#include "platform/win/Window.h"
#include "workloads/StatusWatch.h"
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

// A program that has ended by the end of its launch pause (no device it could load, a failed
// start of its own) runs no workload. A start that tests only record holds no process.
bool endedAtStart(const WorkerProcess& worker) {
    return worker.holdsProcess() && worker.ended();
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
    : programFolder_(folderOr(options.programFolder)),
      clock_(options.clock ? options.clock : Clock::steady()) {}

GfxWorkload::~GfxWorkload() {
    StopProcesses();
}

json GfxWorkload::GetStatus() {
    std::lock_guard lock(mutex_);
    // Only a run answered as running: a start still launching has set no status yet.
    if (!status_.is_null()) settleIfAllEnded(processes_, status_);
    return status_;
}

bool GfxWorkload::runEnded(std::uint32_t boundMs) {
    return runEndedWithin(mutex_, processes_, status_, boundMs);
}

std::size_t GfxWorkload::listedWorkers() {
    std::lock_guard lock(mutex_);
    return processes_.size();
}

void GfxWorkload::StopProcesses() {
    watch_.end();
    std::vector<WorkerProcess> listed;
    bool ran = false;
    {
        std::lock_guard lock(mutex_);
        listed.swap(processes_);
        ran = !status_.is_null();
        status_ = nullptr;
    }
    // The graphics level reads 0 from now on: its reader polls again while the program ends.
    if (ran) announceWorkloadStatus("GFX");
    endWorkers(listed);
}

std::int32_t GfxWorkload::Stop(json& /*entry*/) {
    StopProcesses();
    return 0;
}

std::int32_t GfxWorkload::Run(json& entry) {
    std::int32_t level = 0;
    if (auto it = entry.find("pwr-level"); it != entry.end()) level = it->get<std::int32_t>();
    watch_.end();
    {
        std::lock_guard lock(mutex_);
        level_ = level;
    }
    // A program that did not start, or ended at once, is no running workload: the reader then
    // reports no level.
    if (const std::int32_t r = launch(entry); r != 0) return r;
    clock_->pause(kLaunchPauseMs);
    {
        std::lock_guard lock(mutex_);
        status_ = entry;
    }
    announceWorkloadStatus("GFX");
    // A program ended from outside loads nothing: the graphics level then reads 0.
    watchUntilAllEnded(watch_, mutex_, processes_, status_);
    return 0;
}

std::int32_t GfxWorkload::launch(json& entry) {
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
        return kLaunchFailed;
    }
    worker->setLabel("VornOCLGfx");
    clock_->pause(kLaunchPauseMs);
    if (endedAtStart(*worker)) {
        entry["err"] = endedAtStartReason(testOf(entry, "GFX"), {&*worker});
        return kWorkersEnded;
    }
    if (win::HWND window = win::FindWindowA(nullptr, "yapp-dx"); window != nullptr) {
        win::ShowWindow(window, win::SW_SHOWNORMAL);
        win::SetWindowPos(window, win::HWND_TOPMOST, 0, 0, 0, 0,
                          win::SWP_NOMOVE | win::SWP_NOSIZE | win::SWP_SHOWWINDOW);
    }
    std::lock_guard lock(mutex_);
    processes_.push_back(std::move(*worker));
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
    : programFolder_(folderOr(options.programFolder)),
      clock_(options.clock ? options.clock : Clock::steady()),
      reader_(options.reader ? std::move(options.reader) : [](std::shared_ptr<IReaderApi>& out) {
          return PlatformContext::getInstance().getReader("DG", out);
      }) {}

DGWorkload::~DGWorkload() {
    StopAllProcesses();
}

json DGWorkload::GetStatus() {
    std::lock_guard lock(mutex_);
    // Only a run answered as running: a start still launching has set no status yet.
    if (!status_.is_null()) settleIfAllEnded(processes_, status_);
    return status_;
}

bool DGWorkload::runEnded(std::uint32_t boundMs) {
    return runEndedWithin(mutex_, processes_, status_, boundMs);
}

std::size_t DGWorkload::listedWorkers() {
    std::lock_guard lock(mutex_);
    return processes_.size();
}

void DGWorkload::StopAllProcesses() {
    watch_.end();
    std::vector<WorkerProcess> listed;
    {
        std::lock_guard lock(mutex_);
        listed.swap(processes_);
        status_ = nullptr;
    }
    endWorkers(listed);
}

std::int32_t DGWorkload::Stop(json& /*entry*/) {
    StopAllProcesses();
    return 0;
}

std::int32_t DGWorkload::Run(json& entry) {
    std::int64_t level = 0;
    if (auto it = entry.find("pwr-level"); it != entry.end()) level = it->get<std::int64_t>();
    std::int32_t result = 0;
    watch_.end();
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
                result = refuseIfEndedAtStart(entry, testOf(entry, "DG"), mutex_, processes_, earlier);
            }
            if (result != 0) break;
        }
        if (result == 0 && launchesEnded()) result = kStartStopped;
        if (result == kStartStopped) refuseStoppedStart(entry);
        if (result != 0) StopAllProcesses();
    }
    // A failed start leaves no running status behind.
    if (result == 0) {
        {
            std::lock_guard lock(mutex_);
            status_ = entry;
        }
        watchUntilAllEnded(watch_, mutex_, processes_, status_);
    }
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
        if (!worker) {
            entry["err"] = "Create process failed. GetLastError - " + std::to_string(error);
            return kCreateFailed;
        }
        worker->setLabel(program.substr(0, program.size() - 4) + " on card " + std::to_string(device));
        std::lock_guard lock(mutex_);
        processes_.push_back(std::move(*worker));
        return 0;
    } catch (const std::exception& e) {
        entry["err"] = std::string("DG workload start failed with exception - ") + e.what();
        return kFailed;
    }
}

}  // namespace vorn::api
