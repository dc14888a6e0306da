// The program Vorn as a process: service mode with a WebSocket client, the version banner and the
// usage texts, each run with its own platform state folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/Win.h"
#include "sdk/plexa/PlexaOs.h"
#include "testing/TempFolder.h"

extern char** environ;

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const fs::path kBin = VORN_BIN_DIR;
const std::string kClient = VORN_SOURCE_DIR "/program/tests/service_client.py";
const std::string kMonitorClient = VORN_SOURCE_DIR "/program/tests/monitor_client.py";
const std::string kServerTreeClient = VORN_SOURCE_DIR "/program/tests/server_tree_client.py";

// A child process whose standard output the test reads.
class Child {
  public:
    // The child starts in the working folder when one is given, else in the test's own.
    explicit Child(const std::vector<std::string>& argv, const std::string& workingFolder = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + argv[0]);
        }
        fd_ = out[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // Reads output until it holds `text` or the time is up; true when it does.
    bool readUntil(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = Clock::now() + limit;
        while (output_.find(text) == std::string::npos) {
            if (!readSome(end)) return false;
        }
        return true;
    }

    // Waits for the exit and reads the rest of the output; the exit code, or -1 on time-out or a
    // signal.
    int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = Clock::now() + limit;
        while (readSome(end)) {
        }
        while (Clock::now() < end) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    void signal(int number) const { ::kill(pid_, number); }
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

  private:
    // False at the end of the output or when the time is up.
    bool readSome(Clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ServiceModeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("QUORL_STATE_DIR", state_.path().c_str(), 1);
        ::unsetenv("QUORL_MACHINE_PROFILE");
        ::setenv("QUORL_PROFILE_DIR", (kBin / "profiles").c_str(), 1);
    }

    // True when the driver service is neither registered nor running.
    bool driverServiceGone() const {
        win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
        if (manager == nullptr) return true;
        win::SC_HANDLE service =
            win::OpenServiceA(manager, plexa::kDriverServiceName, win::SERVICE_QUERY_STATUS);
        const bool gone = service == nullptr;
        if (service != nullptr) win::CloseServiceHandle(service);
        win::CloseServiceHandle(manager);
        return gone;
    }

    // Vorn in an installation of this test's own: runs side by side never share the folder's run
    // database ("Vorn.db").
    std::string vornProgram() {
        const fs::path program = install_.path() / "Vorn";
        if (!fs::exists(program)) {
            for (const auto& entry : fs::directory_iterator(kBin)) {
                const std::string name = entry.path().filename().string();
                const fs::path extension = entry.path().extension();
                if (name == "Vorn" || name == "Plexadrv" ||
                    (entry.is_regular_file() && (extension == ".json" || extension == ".txt")))
                    fs::copy_file(entry.path(), install_.path() / name);
            }
        }
        return program.string();
    }

    test::TempFolder state_;
    test::TempFolder install_{"vorn-install"};
};

// The monitor tree of the shipped feature description, polled and pushed on the default machine:
// the package power reaches the client as a number until the monitor stops, and nothing is pushed
// after. The first core's frequency is selected too; the simulated machine answers it "Invalid".
TEST_F(ServiceModeTest, MonitorsThePackagePowerFromItsOwnInstallation) {
    const std::string program = vornProgram();
    Child vorn({program, "-ui"}, install_.path().string());
    ASSERT_TRUE(vorn.readUntil("waiting for client\n")) << vorn.output();

    Child client({"/usr/bin/python3", kMonitorClient, "--features",
                  (install_.path() / "monitor_features.json").string()});
    ASSERT_EQ(client.wait(), 0) << client.output();
    const auto replies = lines(client.output());
    ASSERT_EQ(replies.size(), 1u) << client.output();
    const json summary = json::parse(replies[0]);
    EXPECT_EQ(summary["GetMonitorData"], "Success") << replies[0];
    EXPECT_EQ(summary["root"],
              (json{{"Header", "Component,Type, Value, Unit"}, {"Name", "Monitor All"}, {"Index", "0"}}))
        << replies[0];
    // One node per reader of this build, in key order. pellor-s has no scheduling-feedback table
    // (the CPU reader answers "VNT_ENABLE" with "Disabled"), no VPU and no battery; the installation
    // copy holds no Level Zero driver, so no discrete GPU is found. Its RAID volume's members are
    // the maker's NVMe drives; one temperature-probe board is plugged in.
    EXPECT_EQ(summary["readers"], (json{"CPU", "CState", "Memory", "NVMe", "PCH", "PHIDGET", "Topology"}))
        << replies[0];
    EXPECT_EQ(summary["GetCommonData"], "Success") << replies[0];
    EXPECT_EQ(summary["withoutFile"],
              (json{{"Message", "GetMonitorData GetMonitorDataRequest Failed"}, {"Status", "error"}}))
        << replies[0];
    EXPECT_EQ(summary["fileBack"], "Success") << replies[0];
    ASSERT_EQ(summary["uids"].size(), 2u) << "package power and a core frequency: " << replies[0];
    EXPECT_EQ(summary["AddToMonitorList"], (json{"Success", "Success"})) << replies[0];
    EXPECT_TRUE(summary["pushes"].get<int>() >= 2) << replies[0];
    EXPECT_EQ(summary["StartMonitor"], "Success") << replies[0];
    EXPECT_EQ(summary["numberedPushes"], 2) << replies[0];
    EXPECT_EQ(summary["StopMonitor"], "Success") << replies[0];
    EXPECT_EQ(summary["messagesAfterStop"], 0) << replies[0];

    EXPECT_EQ(vorn.wait(), 0) << vorn.output();
    EXPECT_FALSE(fs::exists(install_.path() / "Vorn.db")) << "the run database lasts one run";
}

// On a server SKU the monitor tree holds the packages, cores and threads of the simulated server
// and the memory channels and populated slots its memory reader reports, with the table header,
// the static rows and a common-information group per package of both readers.
TEST_F(ServiceModeTest, ServerSkuTreesOfTheSimulatedServer) {
    const std::string program = vornProgram();
    install_.write("platform_sku.json", R"({"platform_sku":"server"})");
    ::setenv("QUORL_MACHINE_PROFILE", "wendro", 1);
    Child vorn({program, "-ui"}, install_.path().string());
    ASSERT_TRUE(vorn.readUntil("waiting for client\n")) << vorn.output();

    Child client({"/usr/bin/python3", kServerTreeClient});
    ASSERT_EQ(client.wait(), 0) << client.output();
    const auto replies = lines(client.output());
    ASSERT_EQ(replies.size(), 1u) << client.output();
    const json summary = json::parse(replies[0]);
    EXPECT_EQ(summary["GetMonitorData"], "Success") << replies[0];
    EXPECT_EQ(summary["top"], (json{"CPU", "MEM"}));

    // wendro: two packages of 16 cores with two threads each; the generation measures no voltage per
    // core and no IPC per thread, which the tree does not offer.
    json threads = {{"leaves", 12}, {"Thread 0", {{"leaves", 2}}}, {"Thread 1", {{"leaves", 2}}}};
    json package = {{"leaves", 18}};
    for (int c = 0; c < 16; ++c) package["Core " + std::to_string(c)] = threads;
    EXPECT_EQ(summary["CPU"], (json{{"CPU 0", package}, {"CPU 1", package}}));

    // Each package's own DIMMs, two channels per controller: controller/channel/slot 0/0/0, 0/1/0,
    // 1/0/0, 1/1/0, 2/0/0, 2/1/1, 3/0/0 and 3/1/0 on the first; 0/0/0, 0/1/0, 1/0/0, 1/1/0, 2/0/0
    // and 3/0/0 on the second. Only 1/1/0 of each package is an NVDIMM: the other channels and
    // slots have no NVDIMM values to offer.
    json memory = {{"leaves", 13}}, second = {{"leaves", 13}};
    const char* slots[] = {"0", "0", "0", "0", "0", "1", "0", "0"};
    for (int n = 0; n < 8; ++n) {
        const std::string channel = "MC" + std::to_string(n / 2) + " - Channel " + std::to_string(n);
        const int nvdimm = n == 3 ? 5 : 0;
        memory[channel] = {{"leaves", 6 + nvdimm},
                           {std::string("Slot ") + slots[n], {{"leaves", 5 + nvdimm}}}};
        if (n != 5 && n != 7)
            second[channel] = {{"leaves", 6 + nvdimm}, {"Slot 0", {{"leaves", 5 + nvdimm}}}};
    }
    EXPECT_EQ(summary["MEM"], (json{{"MEM 0", memory}, {"MEM 1", second}}));
    EXPECT_EQ(summary["TableHeader"], (json{"CPU", "MEM"}));
    EXPECT_EQ(summary["SystemData"], 7) << "three CPU and four memory static rows";

    EXPECT_EQ(summary["GetCommonData"], "Success");
    const json& common = summary["common"];
    EXPECT_EQ(common["CPU Component"].size(), 2u);
    EXPECT_EQ(common["CPU Component"]["Processor: [CPU_1]"].size(), 34u);
    ASSERT_TRUE(common["MEM Component"].contains("Memory: [MEM_0]")) << replies[0];
    // The thermal groups exist only on another generation: their row is left out.
    const json& memoryRows = common["MEM Component"]["Memory: [MEM_0]"];
    EXPECT_EQ(memoryRows[0], "DIMMs") << memoryRows;
    EXPECT_EQ(memoryRows[1], "Active Channels") << memoryRows;
    EXPECT_EQ(std::find(memoryRows.begin(), memoryRows.end(), "MXBS Groups"), memoryRows.end()) << memoryRows;

    EXPECT_EQ(vorn.wait(), 0) << vorn.output();
}

TEST_F(ServiceModeTest, ServesOneClientAndExitsWhenItCloses) {
    Child vorn({vornProgram(), "-ui"});
    ASSERT_TRUE(vorn.readUntil("waiting for client\n")) << vorn.output();
    EXPECT_FALSE(driverServiceGone()) << "the first user started the driver";

    // Nested 80,000 and a million deep, an alert expression and a request are refused with the
    // bound, and the service goes on.
    Child client({"/usr/bin/python3", kClient, R"({"Command":"GetSettings"})", R"({"Command":"GetToolInfo"})",
                  R"({"Command":"GetTargetInfo"})", R"({"Command":"NoSuchCommand"})", "not json",
                  R"({"Command":5})", R"({"Command":"GetSettings"})",
                  R"({"Command":"AddToAlertList","params":{"Args":"(n),1,{{80000*(}}$5$>0{{80000*)}}"}})",
                  R"({"Command":"AddToAlertList","params":{"Args":"(n),1,{{1000000*(}}$5$>0{{1000000*)}}"}})",
                  R"({"Command":"GetSettings","params":{{1000000*[}}{{1000000*]}}})",
                  R"({"Command":"GetToolInfo"})", R"(~{"Command":"StartSolver"})"});
    ASSERT_EQ(client.wait(), 0) << client.output().substr(0, 2000);
    const auto replies = lines(client.output());
    ASSERT_EQ(replies.size(), 12u) << client.output().substr(0, 2000);

    const json settings = json::parse(replies[0]);
    EXPECT_EQ(settings["Command"], "GetSettings");
    EXPECT_EQ(settings["CommandStatus"], (json{{"Message", "GetSettings Success"}, {"Status", "Success"}}));
    EXPECT_TRUE(settings["Data"].is_array());
    EXPECT_EQ(replies[0].rfind(R"({"Command":"GetSettings","CommandStatus":{"Message":)", 0), 0u)
        << "members in ascending order, compact";
    // The platform the context detected on the default machine.

    EXPECT_EQ(json::parse(replies[1])["CommandStatus"]["Status"], "Success");
    const json target = json::parse(replies[2]);
    EXPECT_EQ(target["CommandStatus"]["Status"], "Success");
    EXPECT_NE(replies[2].find("Pellor S Quorl Processor"), std::string::npos) << replies[2];

    EXPECT_EQ(
        replies[3],
        R"({"Command":"NoSuchCommand","CommandStatus":{"Message":"NoSuchCommand unknwon command","Status":"error"}})");
    const json wrongFormat = json::parse(replies[4]);
    EXPECT_EQ(wrongFormat["CommandStatus"]["Status"], "error");
    EXPECT_NE(replies[4].find("received message in wrong format"), std::string::npos);
    EXPECT_EQ(json::parse(replies[5])["CommandStatus"]["Status"], "error");
    EXPECT_EQ(json::parse(replies[6])["Command"], "GetSettings") << "still served";
    for (const std::size_t depth : {80000u, 1000000u}) {
        const std::string expression = std::string(depth, '(') + "$5$>0" + std::string(depth, ')');
        EXPECT_EQ(json::parse(replies[depth == 80000u ? 7 : 8]),
                  (json{{"Command", "AddToAlertList"},
                        {"CommandStatus",
                         // Shown once, by its first 64 bytes and its length.
                         {{"Message", "AddToAlertList Invalid expression \"" + std::string(64, '(') +
                                          "…\" (a text of " + std::to_string(expression.size()) +
                                          " bytes): its parentheses nest deeper than 1000 levels"},
                          {"Status", "error"}}}}))
            << depth;
    }
    EXPECT_EQ(
        replies[9],
        R"({"Command":"","CommandStatus":{"Message":" : received message in wrong format: arrays and objects )"
        R"(nest deeper than 1000 levels","Status":"error"}})");
    EXPECT_EQ(json::parse(replies[10])["CommandStatus"]["Status"], "Success") << "still served";
    EXPECT_EQ(replies[11], "NOREPLY");

    EXPECT_EQ(vorn.wait(), 0) << vorn.output();
    EXPECT_TRUE(driverServiceGone()) << "the last user stopped and removed the driver";
    EXPECT_FALSE(fs::exists(install_.path() / "Vorn.db")) << "the run database lasts one run";
}

TEST_F(ServiceModeTest, ASecondRunOnTheSameInstallationFailsBeforeWaitingForAClient) {
    Child first({vornProgram(), "-ui"});
    ASSERT_TRUE(first.readUntil("waiting for client\n")) << first.output();
    EXPECT_TRUE(fs::exists(install_.path() / "Vorn.db"));
    Child second({vornProgram(), "-ui"});
    EXPECT_EQ(second.wait(), 1);
    // It never waited for a client; its reason reaches standard output too (the launcher's pipe).
    EXPECT_EQ(second.output(),
              "Initialization failed. Details - Can't open Database error: Vorn.db is in use by another Vorn "
              "process\n");
    // The first run's database is untouched and the first run still serves.
    EXPECT_TRUE(fs::exists(install_.path() / "Vorn.db"));
    Child client({"/usr/bin/python3", kClient, R"({"Command":"GetSettings"})"});
    ASSERT_EQ(client.wait(), 0) << client.output();
    EXPECT_NE(client.output().find("GetSettings Success"), std::string::npos) << client.output();
    EXPECT_EQ(first.wait(), 0) << first.output();
    EXPECT_FALSE(fs::exists(install_.path() / "Vorn.db"));
}

TEST_F(ServiceModeTest, APeerWithoutAHandshakeDoesNotEndTheService) {
    Child vorn({vornProgram(), "-ui"});
    ASSERT_TRUE(vorn.readUntil("waiting for client\n")) << vorn.output();
    // A plain-TCP probe and a malformed handshake, each closed again.
    for (const char* text : {"Is Service Listening", "GET /echo HTTP/1.1\\r\\n\\r\\n"}) {
        Child probe(
            {"/usr/bin/python3", "-c",
             std::string("import socket; s = socket.create_connection(('127.0.0.1', 64900)); s.sendall(b'") +
                 text + "'); s.recv(1024) if b'GET' in b'" + text + "' else None; s.close()"});
        EXPECT_EQ(probe.wait(), 0) << probe.output();
    }
    Child client({"/usr/bin/python3", kClient, R"({"Command":"GetSettings"})"});
    ASSERT_EQ(client.wait(), 0) << client.output();
    EXPECT_NE(client.output().find("GetSettings Success"), std::string::npos) << client.output();
    EXPECT_EQ(vorn.wait(), 0) << vorn.output();
    EXPECT_TRUE(driverServiceGone());
}

// A stop signal (Ctrl-C, or SIGTERM, which ends the run the same way) ends an idle connection: a
// client that completed the handshake is told with a close frame, 1001 with the reason "going
// away", not a connection that just broke (1006), whether or not it has sent a request; a peer
// whose handshake is not done gets nothing and does not hold the end.
TEST_F(ServiceModeTest, CapitalUiEntersServiceModeAndAStopSignalEndsAnIdleConnection) {
    const std::string told = "HOLDING\nCLOSED 1001 \"going away\"\n";
    const std::string halfHandshake =
        "import socket\n"
        "s = socket.create_connection(('127.0.0.1', 64900))\n"
        "s.sendall(b'GET /echo HTTP/1.1\\r\\n')\n"
        "print('HOLDING', flush=True)\n"
        "s.settimeout(120)\n"
        "try:\n"
        "    data = s.recv(1024)\n"
        "except ConnectionResetError:\n"
        "    data = b''\n"
        "print('ENDED', data, flush=True)\n";
    const struct {
        const char* name;
        int signal;
        std::vector<std::string> client;
        std::string output;
    } cases[] = {
        {"after a request",
         SIGINT,
         {"/usr/bin/python3", kClient, "--hold", "120", R"({"Command":"GetSettings"})"},
         told},
        {"before any request", SIGINT, {"/usr/bin/python3", kClient, "--hold", "120"}, told},
        {"before any request, SIGTERM", SIGTERM, {"/usr/bin/python3", kClient, "--hold", "120"}, told},
        {"handshake not done", SIGINT, {"/usr/bin/python3", "-c", halfHandshake}, "HOLDING\nENDED b''\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child vorn({vornProgram(), "-UI"});
        ASSERT_TRUE(vorn.readUntil("waiting for client\n")) << vorn.output();
        Child client(c.client);
        ASSERT_TRUE(client.readUntil("HOLDING")) << client.output();
        // The receive loop sees the signal without a frame: its wait for data and a receive waiting
        // for a first frame or a handshake are both woken by it.
        vorn.signal(c.signal);
        EXPECT_EQ(vorn.wait(std::chrono::seconds(30)), 0) << vorn.output();
        EXPECT_TRUE(driverServiceGone());
        EXPECT_EQ(client.wait(), 0);
        EXPECT_TRUE(client.output().ends_with(c.output)) << client.output();
    }
}

// Another program on the service's address: the start fails and says which address is taken, on
// standard error and, for the launcher that reads it, on standard output.
TEST_F(ServiceModeTest, AnAddressInUseIsNamed) {
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    // Past connections of the earlier cases may linger on the port; a listener still refuses Vorn.
    const int on = 1;
    ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(64900);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    const fs::path error = state_.path() / "error.txt";
    Child vorn({"/bin/sh", "-c", "exec \"$0\" -ui 2>\"$1\"", vornProgram(), error.string()});
    const int status = vorn.wait();
    ::close(held);
    const std::string line =
        "Initialization failed. Details - CreateCommunicationService failed: 127.0.0.1:64900 is already in "
        "use (another Vorn serving?); end that program first\n";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(fileText(error), line);
    EXPECT_EQ(vorn.output(), line) << "the launcher's pipe";
    EXPECT_TRUE(driverServiceGone());
}

TEST_F(ServiceModeTest, SigintWhileWaitingForAClientEndsTheService) {
    Child vorn({vornProgram(), "-ui"});
    ASSERT_TRUE(vorn.readUntil("waiting for client\n")) << vorn.output();
    vorn.signal(SIGINT);
    EXPECT_EQ(vorn.wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(vorn.output(), "waiting for client\n");
    EXPECT_TRUE(driverServiceGone());
}

// The context switches of each thread of process `pid` so far, by thread id and name.
std::map<std::string, long long> switchesByThread(pid_t pid) {
    std::map<std::string, long long> out;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::ifstream status(task.path() / "status");
        std::string name;
        long long switches = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.find("ctxt_switches:") != std::string::npos)
                switches += std::stoll(line.substr(line.find(':') + 1));
        }
        out[task.path().filename().string() + " " + name] = switches;
    }
    return out;
}

// The threads of process `pid` that woke more than `most` times in `window`, with their count.
std::string threadsThatWoke(pid_t pid, std::chrono::seconds window, long long most) {
    const auto before = switchesByThread(pid);
    std::this_thread::sleep_for(window);
    std::string woke;
    for (const auto& [thread, switches] : switchesByThread(pid)) {
        const auto earlier = before.find(thread);
        const long long count = switches - (earlier == before.end() ? 0 : earlier->second);
        if (count > most) woke += thread + ": " + std::to_string(count) + "\n";
    }
    return woke;
}

// The thread sanitizer's runtime has a thread of its own in Vorn, which wakes ten times a second.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_SERVICE_TEST_OWN_RUNTIME_THREAD 1
#endif
#endif
#if defined(VORN_SERVICE_TEST_OWN_RUNTIME_THREAD)
constexpr long long kMostWakes = 1000;
#else
constexpr long long kMostWakes = 1;
#endif

// A power tool costs no power at rest: a service waiting for its client, or serving one that sends
// nothing, sleeps in every thread until the client or the stop signal comes, and the signal still
// ends it at once.
TEST_F(ServiceModeTest, AnIdleServiceSleepsUntilAClientOrTheStopSignalComes) {
    Child vorn({vornProgram(), "-ui"});
    ASSERT_TRUE(vorn.readUntil("waiting for client\n")) << vorn.output();
    // The threads that ready the service settle first; a thread that looked once a second would
    // wake 4 times in the window.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(threadsThatWoke(vorn.pid(), std::chrono::seconds(4), kMostWakes), "") << "waiting for a client";
    Child client({"/usr/bin/python3", kClient, "--hold", "120"});
    ASSERT_TRUE(client.readUntil("HOLDING")) << client.output();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(threadsThatWoke(vorn.pid(), std::chrono::seconds(4), kMostWakes), "")
        << "serving an idle client";
    vorn.signal(SIGINT);
    EXPECT_EQ(vorn.wait(std::chrono::seconds(30)), 0) << vorn.output();
    EXPECT_EQ(client.wait(), 0);
    EXPECT_TRUE(client.output().ends_with("HOLDING\nCLOSED 1001 \"going away\"\n")) << client.output();
    EXPECT_TRUE(driverServiceGone());
}

// A peer of the test's own on the service port, speaking raw bytes.
class Peer {
  public:
    Peer() {
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(64900);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
            ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        timeval bound{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    }
    ~Peer() { close(); }
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The server's answer up to its empty line ("" when none came).
    std::string readAnswer() {
        std::string out;
        char c;
        while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out.push_back(c);
        return out;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    static std::string handshake() {
        return "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:64900\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    }
    // A masked client frame (payloads up to 125 bytes).
    static std::string frame(std::uint8_t opcode, const std::string& payload) {
        std::string f{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
        const char key[4] = {0x11, 0x22, 0x33, 0x44};
        f.append(key, 4);
        for (std::size_t i = 0; i < payload.size(); ++i)
            f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
        return f;
    }

  private:
    int fd_ = -1;
};

// A peer that connects first and holds its handshake back (sending nothing, or half of it) is
// dropped after the handshake bound, and the user interface that connects behind it is served.
TEST_F(ServiceModeTest, AStalledPeerDoesNotLockOutTheUserInterface) {
    for (const std::string& held : {std::string(), Peer::handshake().substr(0, 40)}) {
        SCOPED_TRACE(held.empty() ? "silent" : "half a handshake");
        Child vorn({vornProgram(), "-ui"});
        ASSERT_TRUE(vorn.readUntil("waiting for client\n")) << vorn.output();
        Peer stalled;
        ASSERT_TRUE(stalled.connected());
        if (!held.empty()) {
            ASSERT_TRUE(stalled.send(held));
        }
        Child client({"/usr/bin/python3", kClient, R"({"Command":"GetSettings"})"});
        EXPECT_EQ(client.wait(std::chrono::seconds(40)), 0) << client.output();
        EXPECT_NE(client.output().find("GetSettings Success"), std::string::npos) << client.output();
        EXPECT_EQ(vorn.wait(std::chrono::seconds(30)), 0) << vorn.output();
    }
}

// After the 101 the peer is the user interface: leaving before its first frame, or inside it,
// ends the run as closing it does.
TEST_F(ServiceModeTest, AClientLeavingBeforeItsFirstFrameEndsTheRun) {
    for (const std::string& after :
         {std::string(), Peer::frame(0x1, R"({"Command":"GetSettings"})").substr(0, 9)}) {
        SCOPED_TRACE(after.empty() ? "no frame" : "half a frame");
        Child vorn({vornProgram(), "-ui"});
        ASSERT_TRUE(vorn.readUntil("waiting for client\n")) << vorn.output();
        Peer client;
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(Peer::handshake()));
        EXPECT_NE(client.readAnswer().find("101 Switching Protocols"), std::string::npos);
        if (!after.empty()) {
            ASSERT_TRUE(client.send(after));
        }
        client.close();
        EXPECT_EQ(vorn.wait(std::chrono::seconds(30)), 0) << vorn.output();
        EXPECT_TRUE(driverServiceGone());
    }
}

// SIGINT ends the run in every state a peer can leave it in: stalled inside its handshake, inside
// a frame, or sending pings without reading the pongs. 10 s leaves room for a loaded machine (a
// stalled peer used to hold the run until it closed).
TEST_F(ServiceModeTest, SigintEndsTheRunWhileAPeerStalls) {
    enum class Stall { Handshake, Frame, NotReading };
    for (const Stall stall : {Stall::Handshake, Stall::Frame, Stall::NotReading}) {
        SCOPED_TRACE(static_cast<int>(stall));
        Child vorn({vornProgram(), "-ui"});
        ASSERT_TRUE(vorn.readUntil("waiting for client\n")) << vorn.output();
        Peer peer;
        ASSERT_TRUE(peer.connected());
        if (stall == Stall::Handshake) {
            ASSERT_TRUE(peer.send(Peer::handshake().substr(0, 40)));
        } else {
            ASSERT_TRUE(peer.send(Peer::handshake()));
            ASSERT_NE(peer.readAnswer().find("101"), std::string::npos);
        }
        if (stall == Stall::Frame) {
            ASSERT_TRUE(peer.send(Peer::frame(0x1, R"({"Command":"GetSettings"})").substr(0, 9)));
        }
        if (stall == Stall::NotReading) {
            // Pings until the pongs fill both socket buffers and the peer's own sends stop going out.
            const std::string ping = Peer::frame(0x9, std::string(125, 'p'));
            std::string burst;
            for (int i = 0; i < 512; ++i) burst += ping;
            timeval shortBound{0, 200000};
            ::setsockopt(peer.fd(), SOL_SOCKET, SO_SNDTIMEO, &shortBound, sizeof shortBound);
            for (std::size_t sent = 0; sent < (8u << 20) && peer.send(burst); sent += burst.size()) {
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the service is in its wait
        const auto start = Clock::now();
        vorn.signal(SIGINT);
        EXPECT_EQ(vorn.wait(std::chrono::seconds(10)), 0) << vorn.output();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    }
}

TEST_F(ServiceModeTest, VersionBannerAndUsageText) {
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
        int status = 0;
    };
    const std::string clientUsage = fileText(kBin / "vorn_client_cli_usage.txt");
    const std::vector<Case> cases = {
        {{"-v"}, "****   Version Information   ****\n**** End of Version Information ****\n"},
        {{"-V", "-nonsense"}, "****   Version Information   ****\n**** End of Version Information ****\n"},
        {{"-h"}, clientUsage},
        {{"-p=100", "-h"}, clientUsage},
        // An option is matched whole: "-helpme" is no "-h", nor "-stop=1" a "-stop".
        {{"-p=100", "-helpme"}, "Invalid argument -helpme\n" + clientUsage, 1},
        {{"-stop=1"}, "Invalid argument -stop=1\n" + clientUsage, 1},
        // A refused argument: its message, the usage text and a failure.
        {{"-p=0"},
         "Number provided for -p argument is not valid. Out of range: Zero provided for -p "
         "argument.\n" +
             clientUsage,
         1},
        {{"-x"}, "Invalid argument -x\n" + clientUsage, 1},
        {{"-p=12x"},
         "Bad input for -p argument. \"12x\" is not a whole number. Please pass the numerical value\n" +
             clientUsage,
         1},
        // The shipped settings offer two log options: a third is refused before the run.
        {{"-l=c"}, "Invalid option for -l argument.\n" + clientUsage, 1},
    };
    ASSERT_FALSE(clientUsage.empty());
    for (const auto& c : cases) {
        std::vector<std::string> argv = {(kBin / "Vorn").string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        Child vorn(argv);
        EXPECT_EQ(vorn.wait(), c.status);
        EXPECT_EQ(vorn.output(), c.output);
        EXPECT_TRUE(driverServiceGone());
    }
}

TEST_F(ServiceModeTest, ServerSkuWithoutArgumentsPrintsTheServerUsage) {
    // An installation of its own whose SKU file names a server.
    test::TempFolder install;
    for (const char* file : {"Vorn", "Plexadrv", "app_settings.json", "vorn_client_cli_usage.txt",
                             "vorn_server_cli_usage.txt", "vorn_version.txt"}) {
        fs::copy_file(kBin / file, install.path() / file);
    }
    install.write("platform_sku.json", R"({"platform_sku":"server"})");
    const std::string serverUsage = fileText(kBin / "vorn_server_cli_usage.txt");
    ASSERT_FALSE(serverUsage.empty());

    Child bare({(install.path() / "Vorn").string()});
    EXPECT_EQ(bare.wait(), 1);
    EXPECT_EQ(bare.output(), serverUsage);
    EXPECT_TRUE(driverServiceGone());

    Child withArgument({(install.path() / "Vorn").string(), "-pkg", "0", "-h"});
    EXPECT_EQ(withArgument.wait(), 0);
    EXPECT_EQ(withArgument.output(), serverUsage);

    install.write("platform_sku.json", R"({"platform_sku":7})");
    Child badSku({(install.path() / "Vorn").string(), "-v"});
    EXPECT_EQ(badSku.wait(), 1) << "start-up fails without a readable SKU";
    EXPECT_EQ(badSku.output(), "");
    EXPECT_TRUE(driverServiceGone());
}

}  // namespace
}  // namespace vorn
