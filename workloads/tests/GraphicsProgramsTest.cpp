// The graphics workloads with their real programs over the OpenCL stand-in. The Thermal Workload on
// an Orvane S (variant 0) with its graphics companion: the CPU workers (the test worker under every
// worker name) and VornOCLGfx. Every kind starts, the integrated device takes the GEMM launches, the
// program's window comes to the front, and the stop ends them all; a start whose graphics program
// cannot start leaves nothing running. The discrete-graphics workload runs VornOCLGLCM for a device
// of its family. A case runs a few seconds: each program builds its kernel on PoCL first.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hardware/tests/SimulatedPackage.h"
#include "platform/machine/GraphicsLoad.h"
#include "platform/machine/Machine.h"
#include "platform/machine/MachineClock.h"
#include "platform/machine/MachineProfile.h"
#include "platform/win/Toolhelp.h"
#include "platform/win/Window.h"
#include "testing/TempFolder.h"
#include "testing/TestSupport.h"
#include "workloads/CPUWorkload.h"
#include "workloads/GfxWorkload.h"
#include "workloads/WorkloadResults.h"
#include "workloads/WorkloadsController.h"
#include "workloads/tests/FakeDgReader.h"
#include "workloads/tests/UntilClock.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;
using test::ScopedEnv;

constexpr const char* kWorkerNames[] = {"peak_stress", "ovnP_stress", "ovn_smallcore_stress"};
constexpr const char* kLaunch = "clEnqueueNDRangeKernel dims=2 global=256,256 local=16,8 event=yes";

const json kThermal = {{"workload", "CPU"},
                       {"core-test", "Thermal Workload"},
                       {"pkg-range", {0}},
                       {"core-range", {0}},
                       {"workload-str", "3;Thermal Workload"}};

// The graphics workload's clock: each pause lasts until the program runs its load (its window is
// shown and it has made its device's context) or has ended (bounded), not a second of real time. The
// window alone is not enough: the program shows it before it looks for a device. "Ended" is a child of
// that name waiting to be reaped: a child that has not yet become the program neither runs nor has
// ended under its name.
class UntilWindowClock final : public Clock {
  public:
    explicit UntilWindowClock(std::filesystem::path trace) : trace_(std::move(trace)) {}
    time_point now() const override { return time_point{} + now_.load(); }
    bool waitUntil(time_point deadline, std::stop_token stop) override {
        const auto shown = [] { return win::FindWindowA(nullptr, "yapp-dx") != nullptr; };
        const auto loading = [&] { return shown() && traced("clCreateContext"); };
        windowShown_ =
            eventually([&] { return loading() || test::childEnded("VornOCLGfx"); }, 60000) && shown();
        if (deadline > now()) now_ = deadline - time_point{};
        return !stop.stop_requested();
    }
    bool windowShown() const { return windowShown_; }

  private:
    bool traced(const std::string& call) const {
        std::ifstream in(trace_);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(call, 0) == 0) return true;
        }
        return false;
    }

    const std::filesystem::path trace_;
    std::atomic<duration> now_{duration::zero()};
    std::atomic<bool> windowShown_{false};
};

class ThermalWorkloadTest : public ::testing::Test {
  protected:
    ThermalWorkloadTest() : package("orvane-s") {
        for (const char* name : kWorkerNames) fs::copy_file(VORN_TEST_WORKER, folder.path() / name);
        std::ofstream(folder.path() / "config.json") << json{
            {"platforms",
             {{{"name", "Quorl(R) OpenCL Integrated Graphics"},
               {"devices", {{{"name", "Quorl Integrated"}, {"integrated", true}}}}}}},
            {"trace", trace().string()}}.dump();
        AppSettings settings;
        settings.platformFamily = 0;
        settings.platformVariant = 0;
        cpu = std::make_shared<CPUWorkload>(
            settings, package.access, &package.topology,
            CPUWorkload::Options{folder.path(), std::make_shared<ManualClock>(true)});
        gfx = std::make_shared<api::GfxWorkload>(settings, package.access, &package.topology,
                                                 api::GfxWorkload::Options{folder.path(), gfxClock});
        WorkloadsController::Platform platform;
        platform.variant = 0;
        platform.getWorkload = [this](const std::string& kind, std::shared_ptr<api::IWorkloadApi>& out) {
            out = kind == "CPU"   ? std::shared_ptr<api::IWorkloadApi>(cpu)
                  : kind == "GFX" ? std::shared_ptr<api::IWorkloadApi>(gfx)
                                  : nullptr;
            return out ? 0 : 1;
        };
        platform.packageCount = [] { return 1; };
        platform.logicalProcessorCount = [this] { return package.topology.getLogicalProcessorCount(); };
        controller = std::make_unique<WorkloadsController>(platform, [this](CommMsg reply) {
            std::lock_guard lock(repliesMutex);
            replies.push_back(reply.getData());
            return true;
        });
    }
    ~ThermalWorkloadTest() override {
        controller.reset();
        gfx.reset();
        cpu.reset();
    }

    fs::path trace() const { return folder.path() / "trace.txt"; }
    bool launched() const {
        std::ifstream in(trace());
        for (std::string line; std::getline(in, line);) {
            if (line == kLaunch) return true;
        }
        return false;
    }
    std::vector<int> started() const {
        std::vector<int> pids;
        for (const auto& line : test::readLines(folder.path() / "workers.log")) {
            if (line.at("event") == "start") pids.push_back(line.at("pid").get<int>());
        }
        return pids;
    }
    bool noneAlive() const {
        return eventually([&] {
            for (int pid : started()) {
                if (::kill(pid, 0) == 0) return false;
            }
            return true;
        });
    }
    bool turboOff() {
        std::uint64_t misc = 0;
        EXPECT_TRUE(package.access->readMsr(0, 0x1A0, &misc));
        return (misc & (1ull << 38)) != 0;
    }
    std::vector<std::string> takeReplies() {
        std::lock_guard lock(repliesMutex);
        return std::exchange(replies, {});
    }
    static std::string running(const char* test, const char* kind, const char* str) {
        return std::string(
                   R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload Success","Status":"Success"},)") +
               R"("Data":{"params":{"core-test":")" + test + R"(","status":"Running","workload":")" + kind +
               R"(","workload-str":")" + str + R"("}}})";
    }

    test::StateFolder state;
    test::TempFolder folder{"vorn-thermal"};
    ScopedEnv log{"VORN_TEST_WORKER_LOG", (folder.path() / "workers.log").string()};
    ScopedEnv vendors{"OCL_ICD_VENDORS", VORN_BIN_DIR "/opencl-vendors"};
    ScopedEnv config{"QUORL_OPENCL_CONFIG", (folder.path() / "config.json").string()};
    ScopedEnv cache{"POCL_CACHE_DIR", (folder.path() / "pocl").string()};
    test::SimulatedPackage package;
    std::shared_ptr<UntilWindowClock> gfxClock =
        std::make_shared<UntilWindowClock>(folder.path() / "trace.txt");
    std::shared_ptr<CPUWorkload> cpu;
    std::shared_ptr<api::GfxWorkload> gfx;
    std::unique_ptr<WorkloadsController> controller;
    std::mutex repliesMutex;  // guards replies
    std::vector<std::string> replies;
};

TEST_F(ThermalWorkloadTest, EveryKindStartsAndTheStopEndsThemAll) {
    fs::copy_file(VORN_BIN_DIR "/VornOCLGfx", folder.path() / "VornOCLGfx");
    ASSERT_FALSE(turboOff());
    EXPECT_EQ(controller->StartWorkloads(json::array({kThermal}), CommMsg(R"({"Command":"StartWorkload"})")),
              0);
    EXPECT_TRUE(gfxClock->windowShown());
    EXPECT_EQ(takeReplies(),
              (std::vector<std::string>{running("Thermal Workload", "CPU", "3;Thermal Workload"),
                                        running("Gfx", "GFX", "20;Gfx")}));
    EXPECT_TRUE(eventually([&] { return started().size() == 20; })) << "a worker on every processor";
    EXPECT_TRUE(turboOff());
    win::HWND window = win::FindWindowA(nullptr, "yapp-dx");
    EXPECT_TRUE(win::IsWindowVisible(window));
    EXPECT_EQ(win::GetWindowLongA(window, win::GWL_EXSTYLE), static_cast<win::LONG>(win::WS_EX_TOPMOST));
    EXPECT_EQ(gfx->listedWorkers(), 1u);
    EXPECT_TRUE(eventually([&] { return launched(); }, 120000))
        << "the integrated device takes the GEMM load";

    EXPECT_EQ(controller->StopWorkloads(json::array({kThermal}), CommMsg(R"({"Command":"StopWorkload"})")),
              0);
    EXPECT_TRUE(noneAlive());
    EXPECT_TRUE(eventually([] { return win::FindWindowA(nullptr, "yapp-dx") == nullptr; }));
    EXPECT_FALSE(turboOff());
    EXPECT_EQ(gfx->listedWorkers(), 0u);
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
}

// Without VornOCLGfx the graphics start fails after the CPU workers started: the request answers
// that failure alone, with the system's reason and the file that is not there, and leaves nothing running,
// turbo as it was, and the next start runs.
TEST_F(ThermalWorkloadTest, AStartWhoseGraphicsProgramIsMissingLeavesNothingRunning) {
    const std::string launchError =
        R"({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : VornOCLGfx could not be started: The system cannot find the file specified (error 2): )" +
        (folder.path() / "VornOCLGfx").string() +
        R"( is not there; every worker it launched has ended","Status":"error"}})";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(controller->StartWorkloads(json::array({kThermal}), CommMsg(R"({"Command":"StartWorkload"})")),
              1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "CreateProcess failed (2).\n");
    EXPECT_EQ(takeReplies(), std::vector<std::string>{launchError});
    EXPECT_TRUE(noneAlive());
    EXPECT_FALSE(turboOff());
    EXPECT_EQ(cpu->listedWorkers(), 0u);
    EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
    json avx2 = {{"workload", "CPU"},    {"core-test", "AVX2"}, {"pkg-range", {0}},
                 {"core-range", {0, 1}}, {"pwr-level", 90},     {"workload-str", "0;AVX2"}};
    EXPECT_EQ(controller->StartWorkloads(json::array({avx2}), CommMsg(R"({"Command":"StartWorkload"})")), 0);
    EXPECT_EQ(controller->StopWorkloads(json::array({avx2}), CommMsg(R"({"Command":"StopWorkload"})")), 0);
    EXPECT_TRUE(noneAlive());
}

// Started however the caller was, the graphics program finds the OpenCL stand-in through the
// vendors folder beside it; a folder the caller names is kept, and a program that finds no device
// there ends at once: the start is refused with its exit code and takes back the CPU workers it
// started.
TEST_F(ThermalWorkloadTest, TheProgramFindsTheStandInBesideItAndOneThatEndsFailsTheStart) {
    fs::copy_file(VORN_BIN_DIR "/VornOCLGfx", folder.path() / "VornOCLGfx");
    fs::create_directory(folder.path() / "opencl-vendors");
    fs::copy_file(VORN_BIN_DIR "/opencl-vendors/quorl.icd", folder.path() / "opencl-vendors" / "quorl.icd");
    fs::create_directory(folder.path() / "no-vendors");
    const json start = json::array({kThermal});
    {
        SCOPED_TRACE("the caller names no vendors folder");
        ::unsetenv("OCL_ICD_VENDORS");
        EXPECT_EQ(controller->StartWorkloads(start, CommMsg(R"({"Command":"StartWorkload"})")), 0);
        EXPECT_TRUE(gfxClock->windowShown());
        EXPECT_EQ(takeReplies(),
                  (std::vector<std::string>{running("Thermal Workload", "CPU", "3;Thermal Workload"),
                                            running("Gfx", "GFX", "20;Gfx")}));
        EXPECT_EQ(gfx->listedWorkers(), 1u);
        EXPECT_TRUE(eventually([&] { return launched(); }, 120000)) << "the integrated device is loaded";
        EXPECT_EQ(controller->StopWorkloads(start, CommMsg(R"({"Command":"StopWorkload"})")), 0);
        EXPECT_TRUE(noneAlive());
        EXPECT_TRUE(eventually([] { return win::FindWindowA(nullptr, "yapp-dx") == nullptr; }));
        takeReplies();
    }
    {
        SCOPED_TRACE("the caller's folder holds no driver");
        ScopedEnv none{"OCL_ICD_VENDORS", (folder.path() / "no-vendors").string()};
        fs::remove(trace());
        EXPECT_EQ(controller->StartWorkloads(start, CommMsg(R"({"Command":"StartWorkload"})")),
                  kWorkersEnded);
        // The program says why on its standard error, which passes through Vorn and gives the reason.
        EXPECT_EQ(
            takeReplies(),
            std::vector<std::string>{
                R"x({"Command":"StartWorkload","CommandStatus":{"Message":"StartWorkload : every worker of Gfx ended at once (the last with exit code 1: VornOCLGfx: no integrated graphics device 0 (0 found))","Status":"error"}})x"});
        EXPECT_FALSE(test::childRuns("VornOCLGfx"));
        EXPECT_FALSE(launched());
        EXPECT_EQ(gfx->listedWorkers(), 0u);
        EXPECT_TRUE(gfx->GetStatus().is_null());
        EXPECT_TRUE(noneAlive());
        EXPECT_FALSE(turboOff());
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "CPU"}}), 0);
        EXPECT_EQ(controller->checkAlreadyRunning({{"workload", "GFX"}}), 0);
    }
}

// The graphics workload as a live run drives it: GfxWorkload starts the real VornOCLGfx, whose
// launches on the integrated device go through the OpenCL stand-in, and the simulated machine of
// the same state folder (on the machine's own clock) sees its graphics loaded: busy most of the
// time (the device idles only in the host's gaps between launches, longer on a busy machine), the
// clock up from its lowest by the same share of its range, the RC6 class down from 95 % to 50 % or
// 25 %, the graphics power up from nothing; after the stop (the program killed) all return to rest.
TEST(GraphicsLoadTest, TheGraphicsWorkloadMovesTheSimulatedGraphics) {
    test::StateFolder state;
    test::TempFolder folder{"vorn-gfx-load"};
    fs::copy_file(VORN_BIN_DIR "/VornOCLGfx", folder.path() / "VornOCLGfx");
    const fs::path trace = folder.path() / "trace.txt";
    std::ofstream(folder.path() / "config.json") << json{
        {"platforms",
         {{{"name", "Quorl(R) OpenCL Integrated Graphics"},
           {"devices", {{{"name", "Quorl Integrated"}, {"integrated", true}}}}}}},
        {"trace", trace.string()}}.dump();
    ScopedEnv vendors{"OCL_ICD_VENDORS", VORN_BIN_DIR "/opencl-vendors"};
    ScopedEnv config{"QUORL_OPENCL_CONFIG", (folder.path() / "config.json").string()};
    ScopedEnv cache{"POCL_CACHE_DIR", (folder.path() / "pocl").string()};

    auto profile = platform::MachineProfile::load("pellor-s").raw();
    profile["load"] = 0.0;  // the cores idle whatever the host does: only the graphics move
    platform::Machine machine(platform::MachineProfile::fromJson(profile, "pellor-s"),
                              platform::MachineClock::shared(state.path()));
    const std::uint64_t mchbar = 0xFED10000, gtt = 0x6000000000;
    constexpr int kLowestMhz = 550, kHighestMhz = 1750;
    constexpr double kFullW = 6.0;
    const auto mhz = [&] {
        return static_cast<int>(((machine.readPhysical(mchbar + 0x5948, 4) >> 20) & 0x1FF) * 100 / 6);
    };
    const auto rc6Class = [&] {
        machine.writePhysical(gtt + 0x138124, 4, 0x80000016u);
        eventually([&] { return (machine.readPhysical(gtt + 0x138124, 4) & 0x80000000u) == 0; }, 1000);
        return machine.readPhysical(gtt + 0x138128, 4);
    };
    const double joules = std::ldexp(1.0, -static_cast<int>((machine.readMsr(0, 0x606) >> 8) & 0x1F));
    // Over the next second of the machine's clock: the graphics power, and the clock as of the same
    // step of the model (the share over that second).
    struct Graphics {
        double watts;
        int mhz;
    };
    const auto graphics = [&] {
        const auto e0 = machine.readMsr(0, 0x641);
        const auto t0 = machine.nowNs();
        eventually([&] { return machine.nowNs() - t0 >= 1'000'000'000; }, 10000);
        machine.holdModel();
        const auto e1 = machine.readMsr(0, 0x641);
        const auto t1 = machine.nowNs();
        const int clock = mhz();
        machine.releaseModel();
        return Graphics{
            static_cast<double>((e1 - e0) & 0xFFFFFFFFu) * joules / (static_cast<double>(t1 - t0) / 1e9),
            clock};
    };
    EXPECT_EQ(mhz(), kLowestMhz);
    EXPECT_EQ(rc6Class(), 6u) << "95 %";
    EXPECT_LT(graphics().watts, 0.05);

    api::GfxWorkload gfx(AppSettings{}, nullptr, nullptr,
                         api::GfxWorkload::Options{folder.path(), std::make_shared<ManualClock>(true)});
    json entry = {{"workload", "GFX"}, {"core-test", "Gfx"}, {"pwr-level", 100}, {"workload-str", "20;Gfx"}};
    ASSERT_EQ(gfx.Run(entry), 0);
    // The first kernel build on PoCL takes seconds; then the launches follow one another.
    EXPECT_TRUE(eventually([&] { return mhz() >= (kLowestMhz + kHighestMhz) / 2; }, 120000))
        << mhz() << " MHz";
    const Graphics loaded = graphics();
    const double share = loaded.watts / kFullW;
    EXPECT_GT(share, 0.5) << "busy most of the time";
    EXPECT_LE(share, 1.01) << "never above full load (within the energy counter's unit)";
    EXPECT_NEAR(loaded.mhz, kLowestMhz + (kHighestMhz - kLowestMhz) * share, 34)
        << "the clock of the same share (" << share << ")";
    EXPECT_LE(loaded.mhz, kHighestMhz) << "within the graphics capability";
    const auto rc6 = rc6Class();
    EXPECT_TRUE(rc6 == 64u || rc6 == 96u) << rc6 << ": 50 % or 25 %";

    json stop = {{"workload", "GFX"}};
    EXPECT_EQ(gfx.Stop(stop), 0);
    EXPECT_TRUE(eventually([&] { return mhz() == kLowestMhz; }, 10000)) << mhz() << " MHz";
    EXPECT_EQ(rc6Class(), 6u);
    EXPECT_LT(graphics().watts, 0.05);
}

// The processes of this state folder that run the program.
std::vector<win::DWORD> running(const std::string& program) {
    std::vector<win::DWORD> out;
    win::HANDLE snapshot = win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0);
    win::PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (bool more = win::Process32First(snapshot, &entry); more;
         more = win::Process32Next(snapshot, &entry)) {
        if (program == entry.szExeFile) out.push_back(entry.th32ProcessID);
    }
    win::CloseHandle(snapshot);
    return out;
}

// A device of the 0x56C0 family runs VornOCLGLCM, which loads the discrete device of that number
// (the other discrete device and the integrated one fail every build) until the stop ends it.
TEST(DiscreteGraphicsProgramTest, VornOCLGLCMLoadsItsDeviceUntilTheStop) {
    test::StateFolder state;
    test::TempFolder folder{"vorn-glcm"};
    fs::copy_file(VORN_BIN_DIR "/VornOCLGLCM", folder.path() / "VornOCLGLCM");
    const fs::path trace = folder.path() / "trace.txt";
    auto gpu = [](const char* name, bool integrated, bool fails) {
        json d = {{"name", name}, {"build_failure", fails}};
        d[integrated ? "integrated" : "pci_bus"] = integrated ? json(true) : json(3);
        return d;
    };
    // Device ordering puts "Quorl Graphics 2" first: device 1 is "Quorl Graphics 1".
    std::ofstream(folder.path() / "config.json") << json{
        {"platforms",
         {{{"name", "Quorl(R) OpenCL Integrated Graphics"},
           {"devices", {gpu("Quorl Integrated", true, true)}}},
          {{"name", "Quorl(R) OpenCL Graphics"},
           {"devices", {gpu("Quorl Graphics 1", false, false), gpu("Quorl Graphics 2", false, true)}}}}},
        {"trace", trace.string()}}.dump();
    ScopedEnv vendors{"OCL_ICD_VENDORS", VORN_BIN_DIR "/opencl-vendors"};
    ScopedEnv sort{"OCL_ICD_PLATFORM_SORT", "none"};
    ScopedEnv config{"QUORL_OPENCL_CONFIG", (folder.path() / "config.json").string()};
    ScopedEnv cache{"POCL_CACHE_DIR", (folder.path() / "pocl").string()};
    auto reader = std::make_shared<test::FakeDgReader>(std::vector<unsigned>{0x56A0, 0x56C5});
    api::DGWorkload::Options options{folder.path(), std::make_shared<ManualClock>(true),
                                     [reader](std::shared_ptr<api::IReaderApi>& out) {
                                         out = reader;
                                         return 0;
                                     }};
    api::DGWorkload dg(AppSettings{}, nullptr, nullptr, options);
    json entry = {{"workload", "DG"}, {"core-test", "GEMM"}, {"pkg-range", {1}}, {"pwr-level", 60}};
    ASSERT_EQ(dg.Run(entry), 0) << entry.dump();
    EXPECT_EQ(running("VornOCLGLCM").size(), 1u);
    // Level 60 becomes 100 for this family: its kernel, launches queued back to back.
    EXPECT_TRUE(eventually(
        [&] {
            std::ifstream in(trace);
            for (std::string line; std::getline(in, line);) {
                if (line == "clEnqueueNDRangeKernel dims=2 global=2048,64 local=8,1 event=no") return true;
            }
            return false;
        },
        120000));
    json stop = {{"workload", "DG"}};
    EXPECT_EQ(dg.Stop(stop), 0);
    EXPECT_TRUE(running("VornOCLGLCM").empty());
}

// No variable of the process while it lives (the stand-in then presents the machine's own graphics).
class UnsetEnv {
  public:
    explicit UnsetEnv(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) previous_ = value;
        ::unsetenv(name);
    }
    ~UnsetEnv() {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
    }
    UnsetEnv(const UnsetEnv&) = delete;
    UnsetEnv& operator=(const UnsetEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> previous_;
};

// The busy time reported for an engine in this state folder, on the machine's clock.
std::int64_t busyOf(const fs::path& state, std::uint32_t engine) {
    platform::GraphicsLoad load(state,
                                [clock = platform::MachineClock::shared(state)] { return clock->nowNs(); });
    return load.busyNs(engine);
}

// Without a configuration the OpenCL stand-in presents the machine's own graphics: on the default
// machine (pellor-s) its discrete GPUs in the order the discrete-graphics reader lists them (0x56A0
// on bus 3, 0x4905 on bus 4; 0x4904 on bus 5, which the reader does not take, last). Each VornOCLDG
// loads the card its device number names, and no other.
TEST(DiscreteGraphicsProgramTest, EachProgramLoadsTheCardItsDeviceNumberNames) {
    test::StateFolder state;
    test::TempFolder folder{"vorn-dg-cards"};
    fs::copy_file(VORN_BIN_DIR "/VornOCLDG", folder.path() / "VornOCLDG");
    UnsetEnv config{"QUORL_OPENCL_CONFIG"};
    ScopedEnv profile{"QUORL_MACHINE_PROFILE", "pellor-s"};
    ScopedEnv vendors{"OCL_ICD_VENDORS", VORN_BIN_DIR "/opencl-vendors"};
    ScopedEnv cache{"POCL_CACHE_DIR", (folder.path() / "pocl").string()};
    auto reader = std::make_shared<test::FakeDgReader>(std::vector<unsigned>{0x56A0, 0x4905});
    api::DGWorkload dg(AppSettings{}, nullptr, nullptr,
                       api::DGWorkload::Options{folder.path(), std::make_shared<ManualClock>(true),
                                                [reader](std::shared_ptr<api::IReaderApi>& out) {
                                                    out = reader;
                                                    return 0;
                                                }});
    const auto card = [](unsigned bus) { return platform::graphics_engine::discrete(bus, 0, 0); };
    const auto busy = [&](unsigned bus) { return busyOf(state.path(), card(bus)); };

    json second = {{"workload", "DG"}, {"core-test", "GEMM"}, {"pkg-range", {1}}, {"pwr-level", 100}};
    ASSERT_EQ(dg.Run(second), 0) << second.dump();
    EXPECT_TRUE(eventually([&] { return busy(4) > 0; }, 120000)) << "device 1: the card on bus 4";
    EXPECT_EQ(busy(3), 0) << "device 0's card is not loaded";
    EXPECT_EQ(busy(5), 0);
    json stop = {{"workload", "DG"}};
    EXPECT_EQ(dg.Stop(stop), 0);

    const std::int64_t before = busy(4);
    json both = {{"workload", "DG"}, {"core-test", "GEMM"}, {"pkg-range", {0, 1}}, {"pwr-level", 100}};
    ASSERT_EQ(dg.Run(both), 0) << both.dump();
    EXPECT_EQ(running("VornOCLDG").size(), 2u);
    EXPECT_TRUE(eventually([&] { return busy(3) > 0 && busy(4) > before; }, 120000)) << "each its own card";
    EXPECT_EQ(busy(5), 0);
    EXPECT_EQ(dg.Stop(stop), 0);
    EXPECT_TRUE(running("VornOCLDG").empty());
}

// The integrated graphics' program over the machine's own graphics: on a machine with integrated
// graphics it loads them; on one without (pellor-s-nogfx) there is no device to load, the program
// ends, and the start is refused with nothing left running and no running status.
TEST(GraphicsWorkloadTest, TheStartLoadsTheIntegratedGraphicsOrFailsWhereThereAreNone) {
    const struct {
        const char* profile;
        std::int32_t result;
    } cases[] = {{"pellor-s", 0}, {"pellor-s-nogfx", kWorkersEnded}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        test::StateFolder state;
        test::TempFolder folder{"vorn-gfx-machine"};
        fs::copy_file(VORN_BIN_DIR "/VornOCLGfx", folder.path() / "VornOCLGfx");
        UnsetEnv config{"QUORL_OPENCL_CONFIG"};
        ScopedEnv profile{"QUORL_MACHINE_PROFILE", c.profile};
        ScopedEnv vendors{"OCL_ICD_VENDORS", VORN_BIN_DIR "/opencl-vendors"};
        ScopedEnv cache{"POCL_CACHE_DIR", (folder.path() / "pocl").string()};
        const auto loaded = [&] { return busyOf(state.path(), platform::graphics_engine::kIntegrated) > 0; };
        // Each launch pause lasts until the program loads its device or has ended.
        auto clock =
            std::make_shared<test::UntilClock>([&] { return loaded() || test::childEnded("VornOCLGfx"); });
        api::GfxWorkload gfx(AppSettings{}, nullptr, nullptr,
                             api::GfxWorkload::Options{folder.path(), clock});
        json entry = {
            {"workload", "GFX"}, {"core-test", "Gfx"}, {"pwr-level", 100}, {"workload-str", "20;Gfx"}};
        EXPECT_EQ(gfx.Run(entry), c.result);
        EXPECT_TRUE(clock->met());
        EXPECT_EQ(gfx.listedWorkers(), c.result == 0 ? 1u : 0u);
        EXPECT_EQ(gfx.GetStatus().is_null(), c.result != 0);
        EXPECT_EQ(loaded(), c.result == 0);
        json stop = {{"workload", "GFX"}};
        EXPECT_EQ(gfx.Stop(stop), 0);
        EXPECT_FALSE(test::childRuns("VornOCLGfx"));
    }
}

}  // namespace
}  // namespace vorn
