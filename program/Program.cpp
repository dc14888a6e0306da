#include "program/Program.h"

#include <csignal>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "app/AppHelpers.h"
#include "app/CommandFactoryImpl.h"
#include "app/PlatformContext.h"
#include "app/ServiceManager.h"
#include "controls/ControlTreeView.h"
#include "controls/CpuControlCfgReader.h"
#include "controls/CpuControlsAgent.h"
#include "controls/devices/SoixControls.h"
#include "engine/CommonController.h"
#include "program/MonitorTreeAdapter.h"
#include "program/ProgramEntry.h"
#include "program/Subsystems.h"
#include "script/ScriptCmdHandler.h"
#include "workloads/CPUWorkload.h"
#include "workloads/GfxWorkload.h"
#include "workloads/MEMWorkload.h"
#include "workloads/WorkerProcesses.h"

namespace vorn {
namespace {

std::mutex dispatcherBuildMutex;  // guards the build of a program's dispatcher and controls

// The engine over the platform context, the reader factory, the shipped feature file, the
// dispatcher (looked up at send time) and real time.
EngineDependencies engineDependencies() {
    EngineDependencies deps;
    deps.isClientSku = [] { return PlatformContext::getInstance().isClientSku() != 0; };
    deps.getSettings = [] { return PlatformContext::getInstance().getSettings(); };
    deps.getReader = [](const std::string& key, std::shared_ptr<api::IReaderApi>& out) {
        return PlatformContext::getInstance().getReader(key, out);
    };
    deps.loadFeatures = [] {
        nlohmann::json features;
        readJsonFile(EngineDependencies::kFeaturesFile, features);
        return features;
    };
    deps.makeTree = &makeMonitorTree;
    deps.clock = Clock::steady();
    deps.send = dispatcherSender();
    deps.databaseFolder = ".";
    deps.publishSettings = [](const AppSettings& settings) {
        PlatformContext::getInstance().setSettings(settings);
    };
    deps.stopRequested = [] { return stopSignal == SIGINT; };
    deps.serviceMode = [] {
        const ServiceManager* dispatcher = ServiceManager::processInstance();
        return dispatcher == nullptr || dispatcher->getMode() == ServiceManager::kServerMode;
    };
    return deps;
}

}  // namespace

std::atomic<Program*> Program::running_{nullptr};

Program::Program(Hardware hardware) : context_(PlatformContext::getInstance()) {
    if (hardware == Hardware::Open) {
        // Made before the context starts the hardware, so whatever the start took is given back
        // however it ends.
        hardware_.emplace();
        context_.Initialize(readers(), workloads());
        running_.store(this, std::memory_order_release);
    }
}

Program::~Program() {
    if (hardware_) {
        // What the run started ends while the hardware access is still open: a running script
        // first (it takes back the workloads and controls it started), then the workloads, the
        // controls and the engine. A step that fails leaves the next ones to run, so the end still
        // gives the hardware back.
        const auto step = [](const auto& end) {
            try {
                end();
            } catch (const std::exception&) {
            }
        };
        step([this] {
            if (script_) script_->shutdown();
        });
        step([this] { endWorkloads(); });
        step([this] { endControls(); });
        if (engine_) engine_->shutdown();
        step([this] {
            if (dispatcher_) dispatcher_->uninitialize();
        });
    }
    if (cpuControls_) CpuControlsAgent::install(nullptr);
    if (dispatcher_ && ServiceManager::processInstance() == dispatcher_.get())
        ServiceManager::setProcessInstance(nullptr);
    Program* self = this;
    running_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

Program& Program::current() {
    if (Program* program = running_.load(std::memory_order_acquire)) return *program;
    static Program withoutHardware(Hardware::Closed);
    return withoutHardware;
}

ServiceManager& Program::dispatcher() {
    std::lock_guard lock(dispatcherBuildMutex);
    if (!dispatcher_) {
        auto table = std::make_unique<CommandFactoryImpl>(commandHandlers());
        table->init();
        dispatcher_ = std::make_unique<ServiceManager>(std::move(table));
        ServiceManager::setProcessInstance(dispatcher_.get());
    }
    if (!controlsStarted_) {
        startControls();
        controlsStarted_ = true;
    }
    return *dispatcher_;
}

std::shared_ptr<CommonController> Program::engine() {
    if (!engine_) engine_ = std::make_shared<CommonController>(engineDependencies());
    return engine_;
}

std::shared_ptr<ScriptCmdHandler> Program::scriptRunner() {
    if (!script_) script_ = std::make_shared<ScriptCmdHandler>(engine());
    return script_;
}

// The control configuration is read first, so a missing or broken file ends the start-up before
// any control is built. Controls need the hardware: a program without it has none.
void Program::startControls() {
    CpuControlCfgReader& config = CpuControlCfgReader::getInstance();
    config.init();
    if (context_.getAccess() == nullptr) return;
    if (!cpuControls_) {
        CpuControlSources sources;
        sources.access = context_.getAccess();
        sources.config = &config;
        sources.topology = context_.getTopology();
        sources.platformFamily = context_.getPlatformFamily();
        cpuControls_ = std::make_unique<CpuControlsAgent>(std::move(sources));
        CpuControlsAgent::install(cpuControls_.get());
    }
    cpuControls_->init();
    SoixControls::getInstance().init();
}

void Program::endControls() {
    std::lock_guard lock(controlsMutex());  // a script row's control request ends first
    // Only the CPU controls go back at program end; the S0ix blocks and the discrete-graphics
    // limits keep what was set (a reset command puts them back).
    if (cpuControls_) cpuControls_->close(context_.getSettings().resetControlsOnClose);
}

void Program::endWorkloads() {
    const auto cpu = CPUWorkload::existingInstance();
    const auto mem = api::MEMWorkload::existingInstance();
    const auto gfx = api::GfxWorkload::existingInstance();
    const auto dg = api::DGWorkload::existingInstance();
    // Every kind's workers end together, within one bound: a worker the kernel holds in each kind
    // held the exit for one bound per kind. The CPU run then puts back the power limits and turbo.
    std::vector<WorkerRun*> runs;
    if (cpu) runs.push_back(cpu.get());
    if (mem) runs.push_back(mem.get());
    if (gfx) runs.push_back(gfx.get());
    if (dg) runs.push_back(dg.get());
    endRunsTogether(runs);
}

void Program::stopWorkloadLaunches() {
    if (auto cpu = CPUWorkload::existingInstance()) cpu->stopLaunches();
    if (auto mem = api::MEMWorkload::existingInstance()) mem->stopLaunches();
    if (auto dg = api::DGWorkload::existingInstance()) dg->stopLaunches();
}

ServiceManager& ServiceManager::getInstance() {
    return Program::current().dispatcher();
}

}  // namespace vorn
