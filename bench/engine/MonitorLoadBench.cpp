// Monitoring every leaf of the monitor tree through a real `Vorn -ui` and its driver host, as a
// user interface does it: GetMonitorData, every leaf of the tree added to the monitor list,
// MonitorView and StartMonitor, the values pushed once a second (the shipped settings). For each of
// pellor-s (16 CPUs), wendro-80 (80 CPUs) and wendro-384 (384 CPUs) it prints how long after
// StartMonitor a push first carried every leaf, and over a window of pushes from then on: the
// values per push, `Vorn`'s CPU time and the driver host's (user and system, from /proc, as a share
// of one CPU), `Vorn`'s resident memory at the end of the window and its peak, and the time
// StopMonitor takes to answer while every leaf is monitored.
//
// With the server SKU (`-server` first: an installation of its own whose "platform_sku.json" names
// a server, wendro-384 by default) the trees are the server's packages, cores and threads and its
// memory; each push's size is printed too.
//
// Usage (as root, the driver host needs it):
//   monitor_load_bench [-server] [seconds] [runs] [profile...]
// 20 seconds, one run and the three profiles (wendro-384 with -server) by default; with several
// runs each figure is also given as the median of the runs. Pin it with `taskset -c N,M`: `Vorn` and its host
// inherit the affinity.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ServiceClient.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace vorn_bench;

// User plus system time of a whole process, in seconds.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double statusMiB(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0 && line.size() > std::strlen(key) && line[std::strlen(key)] == ':')
            return std::strtod(line.c_str() + std::strlen(key) + 1, nullptr) / 1024.0;
    }
    return 0;
}

// The driver host the service manager started for `parent`: its child named Plexadrv.
pid_t driverHostOf(pid_t parent) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -1;
    pid_t found = -1;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (text.substr(open + 1, close - open - 1) != "Plexadrv") continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// Every leaf of a rendered monitor tree: the nodes that carry a parameter.
void collectLeaves(const json& node, std::vector<std::string>& uids) {
    if (node.is_object()) {
        const auto param = node.find("Param");
        if (param != node.end() && param->is_object() && node.contains("Index")) {
            const json& index = node.at("Index");
            uids.push_back(index.is_string() ? index.get<std::string>() : index.dump());
        }
        for (const auto& [key, child] : node.items()) collectLeaves(child, uids);
    } else if (node.is_array()) {
        for (const auto& child : node) collectLeaves(child, uids);
    }
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

bool isPush(const std::string& frame) {
    return frame.rfind(R"({"Command":"StartMonitor","CommandStatus":{"Message":"")", 0) == 0;
}

struct Figures {
    std::size_t leaves = 0, values = 0, pushes = 0;
    double seconds = 0, vornCpu = 0, hostCpu = 0, rss = 0, peak = 0, stopMs = 0;
    double pushMB = 0, maxPushMB = 0, period = 0;  // mean and largest push, mean seconds between
    double firstFull = 0;  // seconds from StartMonitor to the first push of every leaf
};

class Session {
  public:
    explicit Session(int fd) : fd_(fd) {}

    void send(const json& request) {
        const auto frame = clientFrame(0x1, request.dump());
        if (!sendAll(fd_, frame.data(), frame.size())) throw std::runtime_error("send failed");
    }
    std::string next() {
        std::string frame;
        if (!readFrame(fd_, frame)) throw std::runtime_error("Vorn closed the connection");
        return frame;
    }
    // The reply to `command`; pushes that arrive before it are skipped.
    json reply(const std::string& command) {
        for (;;) {
            std::string frame = next();
            if (isPush(frame)) continue;
            json parsed = json::parse(frame);
            if (parsed.value("Command", "") == command) return parsed;
        }
    }

  private:
    int fd_;
};

// An installation of its own beside the build's: the programs and the shipped files, with a SKU
// file that names a server.
fs::path serverInstallation(const fs::path& bin, const fs::path& folder) {
    const fs::path install = folder / "install";
    fs::create_directories(install);
    for (const auto& entry : fs::directory_iterator(bin)) {
        const std::string name = entry.path().filename().string();
        const fs::path extension = entry.path().extension();
        if (name == "Vorn" || name == "Plexadrv" ||
            (entry.is_regular_file() && (extension == ".json" || extension == ".txt")))
            fs::copy_file(entry.path(), install / name);
    }
    std::ofstream(install / "platform_sku.json") << R"({"platform_sku":"server"})";
    return install;
}

Figures measure(const fs::path& bin, const std::string& profile, double windowSeconds, bool server) {
    char folder[] = "/tmp/vorn-monitor-load-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("no temporary folder");
    ::setenv("QUORL_STATE_DIR", folder, 1);
    ::setenv("QUORL_MACHINE_PROFILE", profile.c_str(), 1);
    ::setenv("QUORL_PROFILE_DIR", (bin / "profiles").c_str(), 1);
    const fs::path install = server ? serverInstallation(bin, folder) : bin;
    fs::current_path(install);

    Figures figures;
    Vorn vorn((install / "Vorn").string());
    if (!vorn.waitForReady()) throw std::runtime_error("Vorn did not serve");
    const int fd = openWebSocket();
    Session session(fd);

    session.send({{"Command", "GetMonitorData"}});
    const json tree = session.reply("GetMonitorData");
    std::vector<std::string> leaves;
    collectLeaves(tree.at("Data"), leaves);
    figures.leaves = leaves.size();
    session.send({{"Command", "AddToMonitorList"}, {"params", {{"Args", leaves}}}});
    session.reply("AddToMonitorList");
    session.send({{"Command", "MonitorView"}});
    session.send({{"Command", "StartMonitor"}});
    session.reply("StartMonitor");

    const auto started = Clock::now();
    const pid_t host = driverHostOf(vorn.pid);
    if (host <= 0) throw std::runtime_error("no driver host");
    // The window opens at the first push that carries every leaf: every reader has polled once by
    // then. A reader's first poll over hundreds of processors can take many seconds; after two
    // minutes the window opens anyway.
    // On a server the leaves of rows a generation does not have (a thread's IPC, a core's voltage)
    // get no value: there the window opens at the second push of an unchanged count.
    std::size_t previous = 0;
    for (;;) {
        const std::string frame = session.next();
        const double waited = std::chrono::duration<double>(Clock::now() - started).count();
        if (!isPush(frame)) continue;
        const std::size_t values = occurrences(frame, R"({"Key":)");
        if (values >= leaves.size() || (server && values > 0 && values == previous) || waited > 120) {
            figures.firstFull = waited;
            break;
        }
        previous = values;
    }
    const auto start = Clock::now();
    const double vorn0 = processCpuSeconds(vorn.pid), host0 = processCpuSeconds(host);
    double bytes = 0;
    Clock::time_point firstPush{}, lastPush{};
    while (std::chrono::duration<double>(Clock::now() - start).count() < windowSeconds) {
        const std::string frame = session.next();
        if (!isPush(frame)) continue;
        lastPush = Clock::now();
        if (figures.pushes == 0) firstPush = lastPush;
        ++figures.pushes;
        figures.values = occurrences(frame, R"({"Key":)");
        bytes += static_cast<double>(frame.size());
        figures.maxPushMB = std::max(figures.maxPushMB, static_cast<double>(frame.size()) / 1e6);
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (figures.pushes > 0) figures.pushMB = bytes / 1e6 / static_cast<double>(figures.pushes);
    if (figures.pushes > 1)
        figures.period = std::chrono::duration<double>(lastPush - firstPush).count() /
                         static_cast<double>(figures.pushes - 1);
    figures.vornCpu = 100.0 * (processCpuSeconds(vorn.pid) - vorn0) / figures.seconds;
    figures.hostCpu = 100.0 * (processCpuSeconds(host) - host0) / figures.seconds;
    figures.rss = statusMiB(vorn.pid, "VmRSS");
    figures.peak = statusMiB(vorn.pid, "VmHWM");

    const auto stop0 = Clock::now();
    session.send({{"Command", "StopMonitor"}});
    session.reply("StopMonitor");
    figures.stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stop0).count();

    closeWebSocket(fd);
    vorn.finish();
    fs::remove_all(folder);
    return figures;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void print(const char* label, const std::string& profile, const Figures& f) {
    std::printf(
        "%-6s %-10s %4zu leaves, all pushed %5.1f s after StartMonitor; %4zu values/push, %2zu pushes "
        "in %4.1f s (one each %.2f s, %.3f MB, largest %.3f MB): Vorn %5.1f %% of a CPU, RSS %5.1f MB "
        "(peak %5.1f), host %5.1f %%; StopMonitor %7.1f ms\n",
        label, profile.c_str(), f.leaves, f.firstFull, f.values, f.pushes, f.seconds, f.period, f.pushMB,
        f.maxPushMB, f.vornCpu, f.rss, f.peak, f.hostCpu, f.stopMs);
}

}  // namespace

int main(int argc, char** argv) {
    const bool server = argc > 1 && std::strcmp(argv[1], "-server") == 0;
    if (server) {
        --argc;
        ++argv;
    }
    const double seconds = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 20.0;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    std::vector<std::string> profiles;
    for (int i = 3; i < argc; ++i) profiles.emplace_back(argv[i]);
    if (profiles.empty() && server) profiles = {"wendro-384"};
    if (profiles.empty()) profiles = {"pellor-s", "wendro-80", "wendro-384"};
    if (::geteuid() != 0) {
        std::fprintf(stderr, "monitor_load_bench: run as root (the driver host needs it)\n");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    std::printf(
        "%s SKU: every leaf monitored, pushed once a second, %.0f s after the first push; goals: Vorn <= "
        "10 %% of a CPU and <= 64 MB, host <= 10 %%, StopMonitor <= 500 ms%s\n",
        server ? "server" : "client", seconds, server ? ", pushes each second of at most 2 MB" : "");
    int status = 0;
    for (const auto& profile : profiles) {
        std::vector<Figures> all;
        for (int run = 0; run < runs; ++run) {
            try {
                all.push_back(measure(bin, profile, seconds, server));
                print("run", profile, all.back());
            } catch (const std::exception& e) {
                std::printf("%s failed: %s\n", profile.c_str(), e.what());
                status = 1;
            }
            std::fflush(stdout);
        }
        if (all.size() < 2) continue;
        const auto pick = [&](double Figures::*field) {
            std::vector<double> values;
            for (const auto& f : all) values.push_back(f.*field);
            return median(values);
        };
        Figures m = all.front();
        m.vornCpu = pick(&Figures::vornCpu);
        m.hostCpu = pick(&Figures::hostCpu);
        m.rss = pick(&Figures::rss);
        m.peak = pick(&Figures::peak);
        m.stopMs = pick(&Figures::stopMs);
        m.seconds = pick(&Figures::seconds);
        m.firstFull = pick(&Figures::firstFull);
        m.pushMB = pick(&Figures::pushMB);
        m.maxPushMB = pick(&Figures::maxPushMB);
        m.period = pick(&Figures::period);
        print("median", profile, m);
    }
    return status;
}
