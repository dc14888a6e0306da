// One NEVA "status" exchange and value-tree update with a 60 KB reply, through the NEVA reader and
// the stand-in service on loopback, against the sum of a bare loopback transfer of the same reply
// (17 bytes out, the framed reply back) and a libxml2 parse of its XML, in the same run (goal: at
// most 1.5 x that sum); and the process's resident memory after 100 and after 10,000 polls (goal:
// within 1 MiB). Pin it with `taskset -c N` for stable figures.
#include <arpa/inet.h>
#include <libxml/parser.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ReaderBench.h"
#include "bench/StreamSocket.h"
#include "comm/WebSocketCodec.h"
#include "platform/vendor/neva/NevaService.h"
#include "readers/devices/NEVAReader.h"
#include "testing/TempFolder.h"

namespace {

using vorn::bench::median;
using vorn::bench::msSince;
using vorn_bench::recvAll;
using vorn_bench::sendAll;

constexpr std::size_t kReplyBytes = 60 * 1024;

// A status document of about kReplyBytes: sensors with a default domain (temperature, power,
// trip points) and a limits table each.
std::string statusXml() {
    std::string xml = "<?xml version=\"1.0\"?>\n<status>\n";
    for (int n = 1; xml.size() < kReplyBytes - 400; ++n) {
        const std::string t = std::to_string(40 + n % 30);
        xml += " <stat>\n  <name>SEN" + std::to_string(n) + "</name>\n  <domain>\n   <name>DFL</name>\n";
        xml += "   <temp>" + t + "</temp>\n   <power>" + std::to_string(1000 + n) + "</power>\n";
        xml += "   <crt>105</crt>\n   <psv>95</psv>\n";
        xml +=
            "   <result><tableRow><limits><powerLimit1>15000</powerLimit1><powerLimit2>25000</powerLimit2>"
            "</limits></tableRow></result>\n  </domain>\n </stat>\n";
    }
    xml += "</status>\n";
    return xml;
}

// The reply frame as the service sends it: "4444:" and the XML, unmasked, a 16-bit length.
std::string framedAs(const std::string& prefix, const std::string& xml) {
    const std::string payload = prefix + xml;
    std::string frame = {'\x81', '\x7E', static_cast<char>(payload.size() >> 8),
                         static_cast<char>(payload.size())};
    return frame + payload;
}

std::string framed(const std::string& xml) {
    return framedAs("4444:", xml);
}

int loopbackListener(std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t length = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return listener;
}

// The bare transfer: the 17-byte command out, the framed reply back, with plain send and recv.
double bareExchangeMs(const std::string& reply, int rounds) {
    std::uint16_t port = 0;
    const int listener = loopbackListener(port);
    std::thread server([&] {
        const int s = ::accept(listener, nullptr, nullptr);
        std::uint8_t command[17];
        while (recvAll(s, command, sizeof command) && sendAll(s, reply.data(), reply.size())) {
        }
        ::close(s);
    });
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<std::uint8_t> command(17, 0x55), buffer(reply.size());
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        sendAll(client, command.data(), command.size());
        recvAll(client, buffer.data(), buffer.size());
        times.push_back(msSince(start));
    }
    ::shutdown(client, SHUT_WR);
    server.join();
    ::close(client);
    ::close(listener);
    return median(times);
}

double xmlParseMs(const std::string& xml, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        xmlDocPtr document = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                           XML_PARSE_RECOVER | XML_PARSE_NONET);
        xmlFreeDoc(document);
        times.push_back(msSince(start));
    }
    return median(times);
}

// A canned service: the upgrade answered rightly, then for each command frame the prepared reply
// of its command, sent with one plain send, as the bare transfer sends it.
struct CannedService {
    std::uint16_t port = 0;
    int listener = -1;
    std::thread thread;

    explicit CannedService(const std::string& statusXml) {
        listener = loopbackListener(port);
        thread = std::thread([this, status = framed(statusXml)] {
            const int s = ::accept(listener, nullptr, nullptr);
            std::string head;
            char c = 0;
            while (head.find("\r\n\r\n") == std::string::npos && recvAll(s, &c, 1)) head += c;
            const auto at = head.find("Sec-WebSocket-Key: ") + 19;
            const std::string key = head.substr(at, head.find("\r\n", at) - at);
            const std::string answer =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                webSocketAccept(key) + "\r\n\r\n";
            sendAll(s, answer.data(), answer.size());
            const std::string about = framed("<about><a>1</a></about>");
            const std::string participants = framedAs("4445:", "<participants/>");
            std::uint8_t header[6];
            std::vector<std::uint8_t> payload;
            while (recvAll(s, header, sizeof header)) {
                payload.resize(header[1] & 0x7F);
                if (!recvAll(s, payload.data(), payload.size())) break;
                for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= header[2 + i % 4];
                const std::string command(payload.begin(), payload.end());
                const std::string& reply = command.ends_with(":status")  ? status
                                           : command.ends_with(":about") ? about
                                                                         : participants;
                if (!sendAll(s, reply.data(), reply.size())) break;
            }
            ::close(s);
        });
    }
    ~CannedService() {
        thread.join();
        ::close(listener);
    }
};

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Median milliseconds of one "status" exchange and tree update of a reader on `port`.
double readerExchangeMs(std::uint16_t port, int rounds, std::unique_ptr<vorn::api::NEVAReader>& reader) {
    static vorn::test::TempFolder work("neva-bench");
    work.write("NEVAInfo.json",
               "{\"NEVAServicePort\": " + std::to_string(port) + ", \"PollingPeriod\": 600000}");
    vorn::api::NEVAReader::Options options;
    options.workingFolder = work.path();
    reader = std::make_unique<vorn::api::NEVAReader>(options);
    if (reader->Init() != 0) {
        std::fprintf(stderr, "the reader did not start against the service on port %u\n", port);
        std::exit(1);
    }
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (reader->GetNEVATreeViewData(false) != 0) {
            std::fprintf(stderr, "a status exchange failed\n");
            std::exit(1);
        }
        times.push_back(msSince(start));
    }
    return median(times);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
    const std::string xml = statusXml();

    // Each figure is the least median of three passes, so that a burst of other work on a shared
    // machine does not decide it.
    vorn::neva::NevaService service({}, std::make_shared<vorn::neva::FixedNevaValues>(vorn::neva::NevaValues{
                                            .platformName = "bench", .packageTemperatureC = 50.0}));
    service.setReplyXml("status", xml);
    std::unique_ptr<vorn::api::NEVAReader> reader;
    double canned = 1e9, standIn = 1e9, bare = 1e9, parse = 1e9;
    for (int pass = 0; pass < 3; ++pass) {
        {
            CannedService cannedService(xml);
            canned = std::min(canned, readerExchangeMs(cannedService.port, rounds, reader));
            reader.reset();
        }
        standIn = std::min(standIn, readerExchangeMs(service.port(), rounds, reader));
        bare = std::min(bare, bareExchangeMs(framed(xml), rounds));
        parse = std::min(parse, xmlParseMs(xml, rounds));
    }

    std::printf("NEVA \"status\" reply of %zu bytes (%zu participants), median of %d:\n", xml.size(),
                reader->valueTreeCopy().size() - 1, rounds);
    std::printf("  %-52s %8.3f ms\n", "exchange + tree update, canned service (client cost)", canned);
    std::printf("  %-52s %8.3f ms\n", "exchange + tree update, NEVA stand-in service", standIn);
    std::printf("  %-52s %8.3f ms\n", "bare loopback transfer", bare);
    std::printf("  %-52s %8.3f ms\n", "libxml2 parse", parse);
    std::printf("  ratio (canned) %.2f x, ratio (stand-in) %.2f x (goal <= 1.5 x)\n", canned / (bare + parse),
                standIn / (bare + parse));

    for (int i = 0; i < 100; ++i) reader->GetNEVATreeViewData(false);
    const long after100 = residentKiB();
    for (int i = 100; i < 10'000; ++i) reader->GetNEVATreeViewData(false);
    const long after10000 = residentKiB();
    std::printf(
        "resident memory: %ld KiB after 100 polls, %ld KiB after 10,000 (%+ld KiB; goal within 1024)\n",
        after100, after10000, after10000 - after100);
    return 0;
}
