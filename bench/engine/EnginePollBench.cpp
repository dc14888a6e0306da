// One poll of the client's default monitor selection on pellor-s: every reader the program makes
// (the keys of the "Client" block of "monitor_features.json", through the platform context's
// reader factory), every leaf of the monitor tree built over them selected for Monitor, then each
// reader's GetFeatureValues once, as the engine's polling threads do each turn. Figures per poll:
// CPU time of the polling thread (the driver host's own time is not Vorn's), wall time and driver
// requests, per reader and for the whole poll; the machine runs at a fixed 50 % load. Then, from
// one more poll, what the requests of each reader read (register by register, with the number of
// processors each was read on), and the requests of each feature's leaves polled alone.
//
// Then the monitor push of a CommonController over the same readers and tree, every leaf selected
// and the view shown, pushing every 20 ms while the readers poll at the same period: the time from
// the start of the push turn to a WebSocket client's receipt of the whole frame, through the
// dispatcher and the command transport as `Vorn -ui` sends it (the communication library on a
// loopback port), against a raw loopback TCP echo of as many bytes, after the controller ended.
//
// Usage: engine_bench [polls]. Run as root (the driver host needs it), from any folder: the
// program's files are read beside the executable, as the program does.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/AppHelpers.h"
#include "app/ICommandFactory.h"
#include "app/PlatformContext.h"
#include "app/ServiceManager.h"
#include "bench/ServiceClient.h"
#include "comm/CommunicationLib.h"
#include "engine/CommonController.h"
#include "engine/FixedRate.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "hardware/tests/SimulatedPackage.h"
#include "program/ComWebSock.h"
#include "program/MonitorTreeAdapter.h"
#include "program/Subsystems.h"
#include "sdk/plexa/PlexaDevice.h"
#include "testing/DriverHost.h"
#include "testing/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

double threadCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

struct Series {
    std::vector<double> cpu, wall;
    std::uint64_t requests = 0;
    std::size_t selected = 0;
};

// ---- What a poll reads ----

// The requests that reach the driver while it is in place, by what they address: an MSR by
// number, a CPUID leaf, a memory-mapped register by address; the processors each was read on.
class RequestKinds final : public plexa::DeviceIo {
  public:
    RequestKinds() : next_(plexa::exchangeDevice(this)) {}
    ~RequestKinds() override { plexa::exchangeDevice(next_); }
    RequestKinds(const RequestKinds&) = delete;
    RequestKinds& operator=(const RequestKinds&) = delete;

    bool control(std::uint32_t code, const void* in, std::uint32_t inLength, void* out,
                 std::uint32_t outLength, std::uint32_t* bytesReturned) override {
        note(code, in, inLength);
        return next_ != nullptr
                   ? next_->control(code, in, inLength, out, outLength, bytesReturned)
                   : plexa::openedDevice().control(code, in, inLength, out, outLength, bytesReturned);
    }

    struct Kind {
        std::uint64_t requests = 0;
        std::set<std::uint32_t> processors;
    };
    std::map<std::string, Kind> kinds;
    std::uint64_t requests = 0;

  private:
    template <class Record>
    static bool load(Record& record, const void* in, std::uint32_t inLength) {
        if (in == nullptr || inLength < sizeof(Record)) return false;
        std::memcpy(&record, in, sizeof(Record));
        return true;
    }

    void note(std::uint32_t code, const void* in, std::uint32_t inLength) {
        ++requests;
        char key[96];
        std::uint32_t processor = plexa::CPU_ANY;
        const plexa::CodeInfo* info = plexa::findCode(code);
        std::snprintf(key, sizeof key, "%s",
                      info != nullptr ? std::string(info->name.substr(6)).c_str() : "unknown");
        if (plexa::MSRRecord msr{};
            (code == plexa::kPlexaReadMSR || code == plexa::kPlexaWriteMSR) && load(msr, in, inLength)) {
            std::snprintf(key, sizeof key, "%s 0x%X", code == plexa::kPlexaReadMSR ? "MSR" : "MSR write",
                          msr.msr);
            processor = msr.cpu;
        } else if (plexa::CpuidRequest cpuid{}; code == plexa::kPlexaReadCPUID && load(cpuid, in, inLength)) {
            std::snprintf(key, sizeof key, "CPUID 0x%X", cpuid.regs.eax);
            processor = cpuid.cpu;
        } else if (plexa::MmioRequest mmio{};
                   (code == plexa::kPlexaPCIMMIOReadStored || code == plexa::kPlexaPCIMMIOWriteStored) &&
                   load(mmio, in, inLength)) {
            std::snprintf(key, sizeof key, "%s 0x%llX",
                          code == plexa::kPlexaPCIMMIOReadStored ? "MMIO" : "MMIO write",
                          static_cast<unsigned long long>(mmio.base + mmio.offset));
        }
        Kind& kind = kinds[key];
        ++kind.requests;
        kind.processors.insert(processor);
    }

    plexa::DeviceIo* next_;
};

// One poll of `reader` after the readers' 2 ms rate guards, its requests counted by `kinds`.
void pollOnce(vorn::api::IReaderApi& reader) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::map<std::int32_t, std::string> values;
    reader.GetFeatureValues(values);
}

void printRegisters(const std::string& key, vorn::api::IReaderApi& reader) {
    RequestKinds counted;
    pollOnce(reader);
    std::printf("  %s: %llu requests in one poll\n", key.c_str(),
                static_cast<unsigned long long>(counted.requests));
    for (const auto& [what, kind] : counted.kinds) {
        std::set<std::uint32_t> named = kind.processors;
        const bool current = named.erase(plexa::CPU_ANY) > 0;
        std::string where = named.empty() ? "" : std::to_string(named.size()) + " processor(s)";
        if (current) where += named.empty() ? "the current processor" : " and the current one";
        std::printf("    %-24s %4llu  on %s\n", what.c_str(), static_cast<unsigned long long>(kind.requests),
                    where.c_str());
    }
}

// A feature name without the index some names end in ("CPU_WORKLOAD_3": "CPU_WORKLOAD_n").
std::string featureFamily(const std::string& feature) {
    const std::size_t digits = feature.find_last_not_of("0123456789");
    if (digits == std::string::npos || digits + 1 == feature.size() || feature[digits] != '_') return feature;
    return feature.substr(0, digits + 1) + "n";
}

// Each feature family's leaves polled alone: its requests, and per leaf.
void printFeatures(const std::string& key, vorn::api::IReaderApi& reader,
                   const std::map<std::string, std::vector<std::int32_t>>& leaves) {
    std::printf("  %s, each feature's leaves polled alone:\n", key.c_str());
    for (const auto& [feature, uids] : leaves) {
        for (const auto& [other, otherUids] : leaves)
            for (const std::int32_t uid : otherUids) reader.UpdateComponentFeatureSet(uid, other == feature);
        pollOnce(reader);  // a first poll of its own: values with a rate need a previous reading
        RequestKinds counted;
        pollOnce(reader);
        std::printf("    %-28s %3zu leaves  %6llu requests  %6.1f per leaf\n", feature.c_str(), uids.size(),
                    static_cast<unsigned long long>(counted.requests),
                    static_cast<double>(counted.requests) / static_cast<double>(uids.size()));
    }
    for (const auto& [feature, uids] : leaves)
        for (const std::int32_t uid : uids) reader.UpdateComponentFeatureSet(uid, true);
}

// ---- Push latency ----

using Clock = std::chrono::steady_clock;

// When the calling thread's last wait on the engine clock ended: for the push thread, which waits
// before its work, the start of the push turn.
thread_local Clock::time_point turnStart{};

class TurnMarkingClock final : public vorn::Clock {
  public:
    time_point now() const override { return steady_->now(); }
    bool waitUntil(time_point deadline, std::stop_token stop) override {
        const bool reached = steady_->waitUntil(deadline, stop);
        turnStart = std::chrono::steady_clock::now();
        return reached;
    }

  private:
    std::shared_ptr<vorn::Clock> steady_ = vorn::Clock::steady();
};

// A connected pair of loopback TCP sockets, Nagle off on both.
struct TcpPair {
    int a = -1, b = -1;
    TcpPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("loopback listener failed");
        a = ::socket(AF_INET, SOCK_STREAM, 0);
        if (a < 0 || ::connect(a, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("loopback connect failed");
        b = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        if (b < 0) throw std::runtime_error("loopback accept failed");
        const int one = 1;
        ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    ~TcpPair() {
        ::close(a);
        ::close(b);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
};

// Round trips of `bytes` bytes through a raw loopback TCP echo, in microseconds: back to back, or
// paced like the pushes, each one after a wait on the engine's clock for the next period.
std::vector<double> echoRoundTrips(std::size_t bytes, int rounds, Clock::duration pace = {}) {
    TcpPair pair;
    std::thread echo([&] {
        std::string buffer(bytes, '\0');
        while (vorn_bench::recvAll(pair.b, buffer.data(), bytes) &&
               vorn_bench::sendAll(pair.b, buffer.data(), bytes)) {
        }
    });
    const auto clock = vorn::Clock::steady();
    auto deadline = clock->now() + pace;
    std::string message(bytes, 'x'), reply(bytes, '\0');
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        if (pace != Clock::duration{}) {
            clock->waitUntil(deadline, {});
            deadline += pace;
        }
        const auto t0 = Clock::now();
        if (!vorn_bench::sendAll(pair.a, message.data(), bytes) ||
            !vorn_bench::recvAll(pair.a, reply.data(), bytes))
            break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::shutdown(pair.a, SHUT_RDWR);
    echo.join();
    return us;
}

// One-way transfers of `bytes` bytes on loopback TCP paced like the pushes: microseconds from the
// end of the sender's wait on the engine's clock to the receiver holding every byte. No push can
// reach its client sooner on this machine.
std::vector<double> pacedTransfers(std::size_t bytes, int rounds, Clock::duration pace) {
    TcpPair pair;
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(rounds)), arrived;
    arrived.reserve(sent.size());
    std::thread receiver([&] {
        std::string buffer(bytes, '\0');
        while (vorn_bench::recvAll(pair.b, buffer.data(), bytes)) arrived.push_back(Clock::now());
    });
    const auto clock = vorn::Clock::steady();
    auto deadline = clock->now() + pace;
    const std::string message(bytes, 'x');
    for (auto& start : sent) {
        clock->waitUntil(deadline, {});
        deadline += pace;
        start = Clock::now();
        if (!vorn_bench::sendAll(pair.a, message.data(), bytes)) break;
    }
    ::shutdown(pair.a, SHUT_RDWR);
    receiver.join();
    std::vector<double> us;
    for (std::size_t i = 0; i < std::min(sent.size(), arrived.size()); ++i)
        us.push_back(std::chrono::duration<double, std::micro>(arrived[i] - sent[i]).count());
    return us;
}

// No command but the engine's own: the dispatcher only delivers the engine's messages.
class NoCommands final : public vorn::ICommandFactory {
  public:
    void init() override {}
    void setClient(vorn::CommConnectionHandle) override {}
    std::shared_ptr<vorn::ICommandHandler> getCommandHandler(const std::string&) override { return nullptr; }
};

// The command transport as `Vorn -ui` serves it: a WebSocket service of the communication library
// on a loopback port, one client that has completed its opening handshake, and a dispatcher in
// server mode whose sender is the transport's. The client reads every frame on a thread of its own
// and notes when each one arrived whole.
class Transport {
  public:
    Transport() : dispatcher_(std::make_unique<NoCommands>()) {
        if (initCommunicationLib(0) != COMM_STATUS_SUCCESS)
            throw std::runtime_error("initCommunicationLib failed");
        CommServiceParams params{};
        std::snprintf(params.serviceName, sizeof params.serviceName, "engine_bench");
        params.InterfaceType = COMM_INTERFACE_WEBSOCKET;
        params.maxConnections = 1;
        params.retryCount = 10;
        params.eIpAddrType = COMM_IP_V4;
        std::snprintf(params.ipAddress, sizeof params.ipAddress, "127.0.0.1");
        params.port = 0;  // any free port
        if (CreateCommunicationService(params, &service_, nullptr) != COMM_STATUS_SUCCESS)
            throw std::runtime_error("CreateCommunicationService failed");
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        ::getsockname(service_->socket, reinterpret_cast<sockaddr*>(&address), &length);
        const std::uint16_t port = ntohs(address.sin_port);

        reader_ = std::thread([this, port] {
            const int fd = vorn_bench::openWebSocket(port);
            const auto hello = vorn_bench::clientFrame(0x1, "{}");
            vorn_bench::sendAll(fd, hello.data(), hello.size());
            clientFd_ = fd;
            std::string payload;
            while (vorn_bench::readFrame(fd, payload)) {
                const auto now = Clock::now();
                std::lock_guard lock(mutex_);
                arrivals_.push_back(now);
                // The frame's own bytes: its header (2 or 4 bytes at these sizes) and payload.
                frameBytes_.push_back(payload.size() + (payload.size() < 126 ? 2 : 4));
                pushes_ +=
                    payload.rfind(R"({"Command":"StartMonitor","CommandStatus":{"Message":"")", 0) == 0;
                arrived_.notify_all();
            }
        });
        if (AddClientToService(service_, 0, &client_, nullptr) != COMM_STATUS_SUCCESS)
            throw std::runtime_error("AddClientToService failed");
        // The first receive answers the handshake and returns the client's first frame.
        std::vector<char> buffer(4096);
        std::uint64_t received = 0;
        std::uint32_t frameType = COMM_FRAME_ERROR;
        if (RecieveData(client_, buffer.size(), &frameType, buffer.data(), &received, nullptr) !=
                COMM_STATUS_SUCCESS ||
            frameType != COMM_FRAME_TEXT)
            throw std::runtime_error("no opening handshake");
        dispatcher_.setMode(vorn::ServiceManager::kServerMode);
        dispatcher_.setClientSender(vorn::webSocketClientSender());
    }

    ~Transport() {
        dispatcher_.setClientSender(nullptr);
        if (client_ != nullptr) DestroyConnection(client_, nullptr);
        if (reader_.joinable()) reader_.join();
        if (clientFd_ >= 0) ::close(clientFd_);
        DestroyConnection(service_, nullptr);
        terminateCommunicationLib();
    }

    vorn::CommConnectionHandle client() const { return client_; }

    // The engine's sender: every message through the dispatcher, in order; the start of the push
    // turn is noted for each push (none for the replies of the command thread).
    vorn::ResponseSender sender() {
        return [this](vorn::CommMsg response) {
            std::lock_guard order(sendOrder_);
            {
                std::lock_guard lock(mutex_);
                starts_.push_back(turnStart);
            }
            return dispatcher_.sendOneResponse(std::move(response));
        };
    }

    bool waitForPushes(std::size_t count) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return pushes_ >= count; });
    }

    // Microseconds from the start of each push turn to the whole frame at the client, and the
    // bytes of the last pushed frame.
    std::vector<double> latencies(std::size_t& bytes) {
        std::lock_guard lock(mutex_);
        std::vector<double> us;
        for (std::size_t i = 0; i < std::min(starts_.size(), arrivals_.size()); ++i) {
            if (starts_[i] == Clock::time_point{}) continue;
            us.push_back(std::chrono::duration<double, std::micro>(arrivals_[i] - starts_[i]).count());
            bytes = frameBytes_[i];
        }
        return us;
    }

  private:
    vorn::ServiceManager dispatcher_;
    CommHandle service_ = nullptr;
    CommHandle client_ = nullptr;
    std::thread reader_;
    std::atomic<int> clientFd_{-1};
    std::mutex sendOrder_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Clock::time_point> starts_, arrivals_;
    std::vector<std::size_t> frameBytes_;
    std::size_t pushes_ = 0;
};

// The monitor push of a running controller over every leaf, through the command transport to a
// WebSocket client on loopback: microseconds from the start of the push turn to the client's
// receipt of the whole frame. The size of the last pushed frame goes to `bytes`.
std::vector<double> pushLatencies(const json& features, int pushes, std::size_t& bytes) {
    vorn::PlatformContext& context = vorn::PlatformContext::getInstance();
    Transport transport;

    vorn::test::TempFolder folder("engine-bench");
    vorn::EngineDependencies deps;
    deps.isClientSku = [] { return true; };
    deps.getSettings = [&context] {
        vorn::AppSettings settings = context.getSettings();
        settings.pollingTime = 20;
        settings.displayRefreshTime = 20;
        return settings;
    };
    deps.getReader = [&context](const std::string& key, std::shared_ptr<vorn::api::IReaderApi>& out) {
        return context.getReader(key, out);
    };
    deps.loadFeatures = [&features] { return features; };
    deps.makeTree = vorn::makeMonitorTree;
    deps.clock = std::make_shared<TurnMarkingClock>();
    deps.send = transport.sender();
    deps.databaseFolder = folder.path();

    {
        vorn::CommonController controller(std::move(deps));
        controller.createMonitorTreeView();
        for (const auto& [uid, node] : controller.getDataSet()) {
            if (node.leaf) controller.selectParam(uid, vorn::FeatureConsumer::Monitor, true);
        }
        json params = json::object();
        const auto request = [&transport](const char* command) {
            const std::string text = json{{"Command", command}}.dump();
            return vorn::CommMsg(transport.client(), static_cast<std::int64_t>(text.size()), text.data());
        };
        vorn::CommMsg view = request("MonitorView"), start = request("StartMonitor"),
                      stop = request("StopMonitor");
        controller.MonitorViewRequest(params, view);
        controller.StartMonitorRequest(params, start, vorn::FeatureConsumer::Monitor);
        transport.waitForPushes(static_cast<std::size_t>(pushes));
        controller.StopMonitorRequest(params, stop, vorn::FeatureConsumer::Monitor);
        controller.shutdown();
    }
    return transport.latencies(bytes);
}

int measure(int polls) {
    vorn::test::DriverHost host(vorn::test::profileDocument("pellor-s", {{"load", 0.5}}));
    vorn::PlatformContext& context = vorn::PlatformContext::getInstance();
    context.Initialize(vorn::readers(), vorn::workloads());
    if (context.isClientSku() == 0) {
        std::printf("pellor-s was not detected as a client\n");
        return 1;
    }

    // The readers, as the controller makes them.
    json features;
    vorn::readJsonFile("monitor_features.json", features);
    vorn::ReaderMap readers;
    for (const auto& [key, ignored] : features.at("Client").items()) {
        std::shared_ptr<vorn::api::IReaderApi> reader;
        if (context.getReader(key, reader) == 0 && reader) readers.emplace(key, std::move(reader));
    }

    // The tree over them, its index, and every leaf selected for Monitor.
    const auto tree = vorn::makeMonitorTree(readers);
    if (tree->CreateTreeView(json(), {}) != 0) {
        std::printf("the monitor tree could not be built\n");
        return 1;
    }
    vorn::MonitorIndex index;
    if (tree->buildIndex(index) != 0) {
        std::printf("the monitor tree could not be indexed\n");
        return 1;
    }
    std::map<std::string, Series> series;
    std::map<std::string, std::map<std::string, std::vector<std::int32_t>>> featureLeaves;
    std::size_t leaves = 0;
    for (const auto& [uid, node] : index) {
        if (!node.leaf) continue;
        const std::string key = node.param.is_object() ? node.param.value("reader", "") : "";
        const auto reader = readers.find(key);
        if (reader == readers.end()) continue;
        reader->second->UpdateComponentFeatureSet(uid, true);
        featureLeaves[key][featureFamily(node.param.value("feature", "(snapshot)"))].push_back(uid);
        ++series[key].selected;
        ++leaves;
    }

    vorn::test::CountingDevice device;
    std::map<std::int32_t, std::string> values;
    for (auto& [key, reader] : readers) reader->GetFeatureValues(values);  // warm-up

    Series total;
    std::size_t valuesPerPoll = 0;
    for (int i = 0; i < polls; ++i) {
        // Beyond the readers' 2 ms rate guards, so that every poll reads the hardware.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        double pollCpu = 0, pollWall = 0;
        valuesPerPoll = 0;
        for (auto& [key, reader] : readers) {
            values.clear();
            const std::uint64_t r0 = device.requests;
            const auto w0 = std::chrono::steady_clock::now();
            const double c0 = threadCpuMs();
            reader->GetFeatureValues(values);
            const double cpu = threadCpuMs() - c0;
            const double wall =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
            Series& s = series[key];
            s.cpu.push_back(cpu);
            s.wall.push_back(wall);
            s.requests += device.requests - r0;
            pollCpu += cpu;
            pollWall += wall;
            valuesPerPoll += values.size();
        }
        total.cpu.push_back(pollCpu);
        total.wall.push_back(pollWall);
    }
    for (const auto& [key, s] : series) total.requests += s.requests;

    std::printf(
        "pellor-s, load 0.5: %zu readers, %zu tree nodes, %zu leaves selected, %zu values per poll, "
        "%d polls\n",
        readers.size(), index.size(), leaves, valuesPerPoll, polls);
    for (const auto& [key, s] : series) {
        std::printf("  %-9s %4zu leaves  %7.1f req/poll  CPU p50 %7.3f ms  p99 %7.3f ms  wall p50 %7.3f ms\n",
                    key.c_str(), s.selected, static_cast<double>(s.requests) / polls, percentile(s.cpu, 0.5),
                    percentile(s.cpu, 0.99), percentile(s.wall, 0.5));
    }
    const double cpu50 = percentile(total.cpu, 0.5);
    std::printf(
        "  one poll  %7.1f req/poll  CPU p50 %.3f ms  p99 %.3f ms  wall p50 %.3f ms  (goal: CPU <= 2 ms, "
        "%s)\n",
        static_cast<double>(total.requests) / polls, cpu50, percentile(total.cpu, 0.99),
        percentile(total.wall, 0.5), cpu50 <= 2.0 ? "met" : "not met");

    std::printf("what one poll reads, per reader:\n");
    for (auto& [key, reader] : readers) printRegisters(key, *reader);
    std::printf("requests per feature:\n");
    for (auto& [key, reader] : readers) {
        if (series[key].requests > 0) printFeatures(key, *reader, featureLeaves[key]);
    }

    readers.clear();

    // Push latency against a raw loopback TCP echo of as many bytes, in the same run: back to back
    // as the figure of the transport, and paced like the pushes, since a thread that has waited a
    // period meets cold caches and a sleeping peer, which a back-to-back loop never does.
    std::size_t pushBytes = 0;
    std::vector<double> push = pushLatencies(features, 300, pushBytes);
    // The first pushes may find values not yet sampled; the steady state is measured.
    if (push.size() > 20) push.erase(push.begin(), push.begin() + 20);
    const std::size_t bytes = std::max<std::size_t>(pushBytes, 1);
    const auto pace = std::chrono::milliseconds(20);
    const std::vector<double> echo = echoRoundTrips(bytes, 2000);
    const std::vector<double> pacedEcho = echoRoundTrips(bytes, 300, pace);
    const std::vector<double> paced = pacedTransfers(bytes, 300, pace);
    const double push50 = percentile(push, 0.5), push99 = percentile(push, 0.99);
    std::printf(
        "push turn -> client receipt (%zu pushes of %zu bytes, every 20 ms): p50 %.1f us  p99 %.1f us\n",
        push.size(), pushBytes, push50, push99);
    const auto compare = [&](const char* what, const std::vector<double>& base) {
        const double base50 = percentile(base, 0.5), base99 = percentile(base, 0.99);
        std::printf(
            "%s of %zu bytes: p50 %.1f us  p99 %.1f us;  push / it: p50 %.2fx  p99 %.2fx  (goal <= 3x at "
            "p50: %s)\n",
            what, pushBytes, base50, base99, push50 / base50, push99 / base99,
            push50 <= 3 * base50 ? "met" : "not met");
    };
    compare("raw loopback TCP echo round trip, back to back", echo);
    compare("the same echo, one round trip every 20 ms after a wait", pacedEcho);
    compare("one-way loopback TCP transfer every 20 ms after a wait", paced);

    vorn::Topology::releaseLibrary();
    vorn::PlexaAccess::getInstance()->terminate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    try {
        fs::current_path(fs::canonical("/proc/self/exe").parent_path());
        return measure(polls);
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
}
