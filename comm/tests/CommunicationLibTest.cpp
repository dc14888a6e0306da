// The service API on loopback: creation, clients, the address filter, receive retries, plain
// TCP, the traffic dump and the library's use count.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "comm/SocketServer.h"
#include "comm/WebSocketCodec.h"
#include "comm/tests/CommTestSupport.h"

using namespace commtest;

namespace {

// Drives the service API with real TCP connections on the loopback. The CommService fixture holds
// what a test opens: start creates the service and records its port, addClient connects a peer and
// has the service take it, and TearDown releases what is left. Library use is counted, so SetUp
// and TearDown put one init and one terminate around a test; the creation test does the same by
// hand. A second thread appears where a call has to block while the peer acts. The CommLibrary
// tests need no service and work on the use count and hand-made records.
CommServiceParams serviceParams(std::uint32_t interfaceType = COMM_INTERFACE_WEBSOCKET,
                                const char* address = "127.0.0.1", std::uint32_t port = 0,
                                std::uint32_t maxConnections = 5) {
    // Value initialization zeroes the fields not set below, such as options and eIpAddrType, so a
    // test changes just the ones it is about.
    CommServiceParams p{};
    std::snprintf(p.serviceName, sizeof p.serviceName, "%s", "Svc");
    p.InterfaceType = interfaceType;
    p.maxConnections = maxConnections;
    p.retryCount = 0;
    p.recvTimeoutSec = 20;  // a fault fails the test instead of hanging it
    std::snprintf(p.ipAddress, sizeof p.ipAddress, "%s", address);
    p.port = port;
    return p;
}

// Asks the listening socket for its port: parameters with port 0 let the kernel pick a free one,
// which keeps test runs from colliding. The number arrives in network byte order.
std::uint16_t portOf(CommHandle service) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(service->socket, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// A TCP client of 127.0.0.1:port, from the given loopback source address when one is named.
int connectTo(std::uint16_t port, const char* source = nullptr) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
        sockaddr_in from{};
        // sin_port stays 0, so bind fixes the source address and leaves the source port to the
        // kernel.
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // connect returns once the kernel has queued the connection in the listen backlog; no accept
    // has to be running. That lets addClient do both ends on one thread.
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return s;
}

class CommService : public ::testing::Test {
  protected:
    void SetUp() override { initCommunicationLib(0); }
    void TearDown() override {
        // Clients go before the service, and the use count is given back last, when no handle is
        // left.
        for (CommHandle c : clients) {
            DestroyConnection(c, nullptr);
        }
        // Null when start was never reached or failed, or when the test destroyed the service
        // itself and cleared the pointer.
        if (service != nullptr) {
            EXPECT_EQ(DestroyConnection(service, nullptr), 1);
        }
        for (int s : peers) {
            ::close(s);
        }
        terminateCommunicationLib();
    }
    // Returns void because ASSERT_EQ needs it; a failed assertion leaves start, not the calling
    // test.
    void start(const CommServiceParams& p) {
        char status[COMM_STATUS_TEXT_SIZE] = {};
        ASSERT_EQ(CreateCommunicationService(p, &service, status), 1) << status;
        EXPECT_STREQ(status, "Web socket service was successfully created");
        port = portOf(service);
    }
    // Connects first, so that AddClientToService finds a peer waiting and does not block.
    // Afterwards peers.back() is the other end of the returned handle.
    CommHandle addClient() {
        peers.push_back(connectTo(port));
        CommHandle c = nullptr;
        char status[COMM_STATUS_TEXT_SIZE] = {};
        EXPECT_EQ(AddClientToService(service, 0, &c, status), 1) << status;
        EXPECT_STREQ(status, "client successfully added");
        clients.push_back(c);
        return c;
    }
    void destroyClient(CommHandle c) {
        // Taken off the list first, or TearDown would destroy the same record a second time.
        std::erase(clients, c);
        EXPECT_EQ(DestroyConnection(c, nullptr), 1);
    }

    CommHandle service = nullptr;
    std::uint16_t port = 0;
    // Handles still to be destroyed by TearDown; a handle a test obtains without addClient must be
    // pushed here by hand.
    std::vector<CommHandle> clients;
    // Client-side descriptors, owned by the fixture. They stay open after destroyClient and are
    // closed in TearDown.
    std::vector<int> peers;
};

}  // namespace

TEST(CommServiceCreation, RefusedParameters) {
    struct Case {
        const char* name;
        CommServiceParams params;
        std::int32_t result;
        const char* text;
    };
    CommServiceParams interface1 = serviceParams(1);
    CommServiceParams ipV6 = serviceParams();
    ipV6.eIpAddrType = 1;
    CommServiceParams unterminated = serviceParams();
    // Fills the whole array, leaving no terminating zero, so the address has no end inside its
    // field.
    std::memset(unterminated.ipAddress, '1', sizeof unterminated.ipAddress);
    const Case cases[] = {
        {"interface type 1", interface1, 6, "Interface type not supported"},
        {"IPv6 address type", ipV6, 6, "IP address type not implemented"},
        {"host name", serviceParams(0, "localhost"), 5, "bind() command failed"},
        {"three parts", serviceParams(0, "127.0.1"), 5, "bind() command failed"},
        {"text", serviceParams(0, "not an address"), 5, "bind() command failed"},
        {"no terminator", unterminated, 5, "bind() command failed"},
    };
    initCommunicationLib(0);
    for (const Case& c : cases) {
        CommHandle service = nullptr;
        char status[COMM_STATUS_TEXT_SIZE] = {};
        EXPECT_EQ(CreateCommunicationService(c.params, &service, status), c.result) << c.name;
        EXPECT_STREQ(status, c.text) << c.name;
        // The handle was null before the call and must still be null, so a caller can't mistake a
        // refusal for a service.
        EXPECT_EQ(service, nullptr) << c.name;
    }
    char status[COMM_STATUS_TEXT_SIZE] = {};
    EXPECT_EQ(CreateCommunicationService(serviceParams(), nullptr, status), 4);
    EXPECT_STREQ(status, "Bad arguments passed");
    terminateCommunicationLib();
}

TEST_F(CommService, BindingAPortInUseFails) {
    start(serviceParams());
    CommHandle second = nullptr;
    char status[COMM_STATUS_TEXT_SIZE] = {};
    // Asks for the very address and port on which the fixture's service is still listening.
    EXPECT_EQ(CreateCommunicationService(serviceParams(0, "127.0.0.1", port), &second, status), 5);
    EXPECT_STREQ(status, "bind() command failed");
    EXPECT_EQ(second, nullptr);
}

TEST_F(CommService, EmptyAddressListensOnEveryLocalAddress) {
    start(serviceParams(0, ""));
    addClient();
    EXPECT_EQ(service->connectionCount.load(), 1U);
}

TEST_F(CommService, MaxConnectionsHoldsUntilAClientIsDestroyed) {
    start(serviceParams());
    for (int i = 0; i < 5; ++i) {
        addClient();
    }
    peers.push_back(connectTo(port));  // waits in the backlog
    CommHandle sixth = nullptr;
    char status[COMM_STATUS_TEXT_SIZE] = {};
    // The limit of 5 is reached, so the call must report it even though a peer is waiting.
    EXPECT_EQ(AddClientToService(service, 0, &sixth, status), 5);
    EXPECT_STREQ(status, "Failed. Max connections reached");
    EXPECT_EQ(sixth, nullptr);
    destroyClient(clients.front());
    EXPECT_EQ(service->connectionCount.load(), 4U);
    // No new connection is made here: the sixth peer is still queued, so this succeeds only if the
    // refused call left it there. The count goes from 5 to 4 and back to 5.
    EXPECT_EQ(AddClientToService(service, 0, &sixth, status), 1);
    clients.push_back(sixth);
    EXPECT_EQ(service->connectionCount.load(), 5U);
}

TEST_F(CommService, MaxConnectionsZeroSetsNoLimit) {
    start(serviceParams(0, "127.0.0.1", 0, 0));
    // Zero is stored as the largest 32-bit value, and client records show the same number. Eight
    // clients go past the default limit of 5 that serviceParams would set.
    EXPECT_EQ(service->parameters.maxConnections, 0xFFFFFFFFU);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(addClient()->parameters.maxConnections, 0xFFFFFFFFU);
    }
}

TEST_F(CommService, AddClientArgumentsAreChecked) {
    start(serviceParams());
    CommHandle c = nullptr;
    char status[COMM_STATUS_TEXT_SIZE] = {};
    EXPECT_EQ(AddClientToService(nullptr, 0, &c, status), 4);
    EXPECT_STREQ(status, "invalid arg. NULL pointer passed");
    EXPECT_EQ(AddClientToService(service, 0, nullptr, status), 4);
    CommHandle client = addClient();
    // A valid handle of the wrong kind gives 2, where a null pointer gives 4.
    EXPECT_EQ(AddClientToService(client, 0, &c, status), 2);
    EXPECT_STREQ(status, "Bad arguments passed");
}

// A peer from outside the local ranges is closed, and the same call goes on to accept the next.
// Only 127.0.0.2 stands in for the refused peer: no traffic leaves the loopback.
TEST_F(CommService, RefusedPeerIsClosedAndTheServiceGoesOnAccepting) {
    start(serviceParams());
    std::atomic<bool> returned{false};
    CommHandle client = nullptr;
    char status[COMM_STATUS_TEXT_SIZE] = {};
    // Runs on its own thread because the call keeps waiting after it has turned a peer away. The
    // flag is set just before the return, so the test can tell whether the call has ended.
    auto added = std::async(std::launch::async, [&] {
        const std::int32_t r = AddClientToService(service, 0, &client, status);
        returned = true;
        return r;
    });
    const int refused = connectTo(port, "127.0.0.2");
    EXPECT_TRUE(readExactly(refused, 1).empty());  // closed by the service
    ::close(refused);
    // Still false after the refusal: the call must neither fail nor return a client for that peer.
    EXPECT_FALSE(returned);
    peers.push_back(connectTo(port, "127.0.0.1"));
    // get waits for the thread, which makes client and status safe to read from here on.
    EXPECT_EQ(added.get(), 1);
    clients.push_back(client);
    EXPECT_STREQ(status, "client successfully added");
    // The refused peer must not have been counted.
    EXPECT_EQ(service->connectionCount.load(), 1U);
}

TEST_F(CommService, ReceiveTimeOutsAreRetriedThenReported) {
    CommServiceParams p = serviceParams();
    // The peer stays silent, so the receive can end only by using up its time limit and its one
    // retry; one second keeps the test short.
    p.recvTimeoutSec = 1;
    p.retryCount = 1;
    start(p);
    CommHandle client = addClient();
    const Received r = receive(client);
    EXPECT_EQ(r.result, 5);
    // No handshake arrived, so the connection is still in its opening state.
    EXPECT_EQ(r.frameType, COMM_FRAME_OPENING);
    EXPECT_EQ(r.status, "Connection Timeout");
}

TEST_F(CommService, WebSocketSessionOnLoopback) {
    start(serviceParams());
    CommHandle client = addClient();
    const int peer = peers.back();
    // Request and first frame are both sent before anything is received. One receive call must
    // answer the handshake and go on to deliver the text frame.
    writeAll(peer, request("/echo"));
    writeAll(peer, textFrame("{\"Command\":\"GetToolInfo\"}"));
    const Received first = receive(client, 4U << 20);
    EXPECT_EQ(first.result, 1);
    EXPECT_EQ(first.frameType, COMM_FRAME_TEXT);
    EXPECT_EQ(first.data, "{\"Command\":\"GetToolInfo\"}");
    EXPECT_EQ(readHttpAnswer(peer), rfcAnswer());

    const std::string reply = "{\"Command\":\"GetToolInfo\"}";
    EXPECT_EQ(SendData(client, COMM_FRAME_TEXT, reply.size(), reply.data(), nullptr), 1);
    // Server frames carry no mask, and up to 125 bytes the header takes two bytes: the 25-byte
    // reply arrives as 27 bytes, starting with 0x81 0x19.
    EXPECT_EQ(readExactly(peer, reply.size() + 2), clientFrame(0x81, bytesOf(reply), false));

    writeAll(peer, clientFrame(0x88, {}));
    const Received closed = receive(client);
    EXPECT_EQ(closed.result, 1);
    EXPECT_EQ(closed.frameType, COMM_FRAME_CLOSING);
    // The client's close had no status code, so the answer has none either: opcode byte 0x88 and
    // length 0.
    EXPECT_EQ(readExactly(peer, 2), (Bytes{0x88, 0x00}));
}

TEST_F(CommService, PlainTcpSessionOnLoopback) {
    start(serviceParams(COMM_INTERFACE_PURE_SOCKET));
    CommHandle client = addClient();
    // Plain TCP has no handshake, so the record starts out ready for data.
    EXPECT_EQ(client->currentState, COMM_FRAME_BINARY);
    const int peer = peers.back();
    // The receive must echo the probe and then keep waiting for data; on this thread it would
    // block before "hello" could be sent.
    auto received = std::async(std::launch::async, [&] { return receive(client); });
    writeAll(peer, std::string_view(kPureSockProbe, sizeof kPureSockProbe));
    EXPECT_EQ(readExactly(peer, 21), Bytes(kPureSockProbe, kPureSockProbe + 21));
    // Sent only after the echo has been read, so probe and data can't arrive in one read. The
    // result must hold the data without the probe.
    writeAll(peer, "hello");
    const Received r = received.get();
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.frameType, COMM_FRAME_BINARY);
    EXPECT_EQ(r.data, "hello");
    EXPECT_EQ(SendData(client, COMM_FRAME_BINARY, 5, "world", nullptr), 1);
    EXPECT_EQ(readExactly(peer, 5), bytesOf("world"));
}

// A message is never held back for the acknowledgement of the one before: a push right after a
// reply would wait for the client's delayed acknowledgement.
TEST_F(CommService, ClientSocketsSendEachMessageAtOnce) {
    for (const std::uint32_t interfaceType : {COMM_INTERFACE_WEBSOCKET, COMM_INTERFACE_PURE_SOCKET}) {
        start(serviceParams(interfaceType));
        CommHandle client = addClient();
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        ASSERT_EQ(::getsockopt(client->socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
        EXPECT_EQ(noDelay, 1) << "interface " << interfaceType;
        destroyClient(client);
        EXPECT_EQ(DestroyConnection(service, nullptr), 1);
        // Cleared so that TearDown does not destroy the service again; start then stores the next
        // one here.
        service = nullptr;
    }
}

TEST_F(CommService, TrafficDumpWritesOneLinePerMessage) {
    // The process id keeps test programs running at the same time out of each other's folders.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("comm-dump-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto previous = std::filesystem::current_path();
    // The dump folder is created relative to the current directory, so the switch comes before the
    // client is added.
    std::filesystem::current_path(folder);
    CommServiceParams p = serviceParams(COMM_INTERFACE_PURE_SOCKET);
    p.options = COMM_OPTION_DUMP_TRAFFIC;
    start(p);
    CommHandle client = addClient();
    ASSERT_NE(client->dumpFile, nullptr);
    writeAll(peers.back(), "hello");
    EXPECT_EQ(receive(client).data, "hello");
    EXPECT_EQ(SendData(client, COMM_FRAME_BINARY, 5, "world", nullptr), 1);
    // The dump lines carry the socket number, which has to be saved before the record is
    // destroyed.
    const int socketId = client->socket;
    destroyClient(client);
    std::filesystem::current_path(previous);

    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder / "CommLibDataDump")) {
        files.push_back(e.path());
    }
    ASSERT_EQ(files.size(), 1U);
    const std::string name = files[0].filename().string();
    // P0 is the port from the parameters, not the one the kernel picked. Day, month and time
    // fields may have one digit, as they are not padded with zeros.
    EXPECT_TRUE(std::regex_match(
        name,
        std::regex("Svc_IP127\\.0\\.0\\.1_P0_\\d{1,2}-\\d{1,2}-\\d{4}_\\d{1,2}H-\\d{1,2}M-\\d{1,2}S\\.txt")))
        << name;
    // The mask leaves out bits such as set-user-ID; what remains must be exactly 0600, since the
    // file holds message contents.
    EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Lines follow the order of the calls: the receive came first, then the send.
    std::ifstream in(files[0]);
    std::string recvLine, sendLine;
    std::getline(in, recvLine);
    std::getline(in, sendLine);
    const std::string id = std::to_string(socketId);
    EXPECT_TRUE(std::regex_match(recvLine, std::regex("--->RECV \\[Socket Id:" + id +
                                                      " Time:\\d{1,2}H-\\d{1,2}M-\\d{1,2}S\\] :hello")))
        << recvLine;
    EXPECT_TRUE(std::regex_match(sendLine, std::regex("--->SEND \\[Socket Id:" + id +
                                                      " Time:\\d{1,2}H-\\d{1,2}M-\\d{1,2}S\\] :world")))
        << sendLine;
    std::filesystem::remove_all(folder);
}

TEST(CommLibrary, UseCountIsBalanced) {
    // Measured against the starting value, so the test also holds when something else in the
    // process already uses the library.
    const std::int32_t before = commLibInitCount();
    EXPECT_EQ(initCommunicationLib(0), 1);
    EXPECT_EQ(initCommunicationLib(1), 1);
    EXPECT_EQ(commLibInitCount(), before + 2);
    EXPECT_EQ(terminateCommunicationLib(), 1);
    EXPECT_EQ(commLibInitCount(), before + 1);
    EXPECT_EQ(terminateCommunicationLib(), 1);
    EXPECT_EQ(commLibInitCount(), before);
    // Terminating below zero can be tried only when nobody else holds a use; otherwise this would
    // take theirs away.
    if (before == 0) {
        EXPECT_EQ(terminateCommunicationLib(), 1);  // unbalanced: stays at 0
        EXPECT_EQ(commLibInitCount(), 0);
    }
}

TEST(CommLibrary, HandlesAreChecked) {
    char status[COMM_STATUS_TEXT_SIZE] = {};
    EXPECT_EQ(DestroyConnection(nullptr, status), 5);
    EXPECT_STREQ(status, "Bad arguments passed");

    auto* odd = new CommConnection();
    // A kind that is neither service nor client. The record stays the caller's, which is why it
    // can still be read and is deleted here.
    odd->kind = 7;
    EXPECT_EQ(DestroyConnection(odd, status), 5);  // kept, not freed
    EXPECT_EQ(odd->kind, 7);
    delete odd;

    char buffer[16];
    std::uint64_t length = 0;
    std::uint32_t type = 99;
    EXPECT_EQ(RecieveData(nullptr, sizeof buffer, &type, buffer, &length, status), 5);
    EXPECT_STREQ(status, "Bad arguments passed");
    PairConnection conn;
    EXPECT_EQ(RecieveData(conn.record, 0, &type, buffer, &length, status), 5);
    conn.record->kind = COMM_KIND_SERVICE;
    // Filled beforehand to show that a refused receive still leaves an empty string in the
    // caller's buffer.
    buffer[0] = 'x';
    EXPECT_EQ(RecieveData(conn.record, sizeof buffer, &type, buffer, &length, status), 5);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(SendData(conn.record, COMM_FRAME_TEXT, 1, "a", status), 5);
    // With a client record again, the unsupported interface type is what gets reported: 2 instead
    // of 5.
    conn.record->kind = COMM_KIND_CLIENT;
    conn.record->parameters.InterfaceType = 1;
    EXPECT_EQ(RecieveData(conn.record, sizeof buffer, &type, buffer, &length, status), 2);
    EXPECT_STREQ(status, "Interface type not supported");
    EXPECT_EQ(SendData(conn.record, COMM_FRAME_TEXT, 1, "a", status), 2);
    // Put back to a supported type before PairConnection's destructor hands the record to
    // DestroyConnection.
    conn.record->parameters.InterfaceType = 0;
}
