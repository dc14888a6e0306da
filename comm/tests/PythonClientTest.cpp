// An independent client (the websockets module of Debian's Python) against an echo server
// built on the library, on loopback with a port of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommunicationLib.h"

namespace {

struct EchoOutcome {
    int sessions = 0;
    int refusedHandshakes = 0;
    int echoed = 0;
    bool closed = false;
};

// Serves two clients one after the other, as the service mode does: echoes text frames until
// the client closes.
void serveEcho(CommHandle service, EchoOutcome* outcome) {
    std::vector<char> buffer(4U << 20);
    for (int n = 0; n < 2; ++n) {
        CommHandle client = nullptr;
        if (AddClientToService(service, 0, &client, nullptr) != 1) {
            return;
        }
        ++outcome->sessions;
        for (;;) {
            std::uint32_t type = 0;
            std::uint64_t length = 0;
            if (RecieveData(client, buffer.size(), &type, buffer.data(), &length, nullptr) != 1) {
                outcome->refusedHandshakes += type == COMM_FRAME_OPENING ? 1 : 0;
                break;
            }
            if (type == COMM_FRAME_CLOSING) {
                outcome->closed = true;
                break;
            }
            if (type == COMM_FRAME_TEXT) {
                if (length == 0 || SendData(client, COMM_FRAME_TEXT, length, buffer.data(), nullptr) == 1) {
                    ++outcome->echoed;
                }
                if (length == 0) {
                    // An empty message is sent as an empty frame, which SendData leaves out.
                    const unsigned char empty[2] = {0x81, 0x00};
                    std::lock_guard<std::mutex> hold(client->sendLock);
                    ::send(client->socket, empty, sizeof empty, MSG_NOSIGNAL);
                }
            }
        }
        DestroyConnection(client, nullptr);
    }
}

}  // namespace

TEST(PythonWebSocketsClient, EchoSessionWithEveryFrameSize) {
    ASSERT_EQ(initCommunicationLib(0), 1);
    CommServiceParams p{};
    std::snprintf(p.serviceName, sizeof p.serviceName, "EchoTest");
    std::snprintf(p.ipAddress, sizeof p.ipAddress, "127.0.0.1");
    p.maxConnections = 5;
    CommHandle service = nullptr;
    ASSERT_EQ(CreateCommunicationService(p, &service, nullptr), 1);
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(service->socket, reinterpret_cast<sockaddr*>(&a), &n);
    const int port = ntohs(a.sin_port);

    EchoOutcome outcome;
    std::thread server(serveEcho, service, &outcome);
    const std::string command =
        "/usr/bin/python3 " VORN_SOURCE_DIR "/comm/tests/ws_echo_client.py " + std::to_string(port) + " 2>&1";
    std::string output;
    FILE* client = ::popen(command.c_str(), "r");
    ASSERT_NE(client, nullptr);
    char line[512];
    while (std::fgets(line, sizeof line, client) != nullptr) {
        output += line;
    }
    const int status = ::pclose(client);
    // A client that failed early leaves the server waiting for a connection: end that wait.
    ::shutdown(service->socket, SHUT_RDWR);
    server.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "OK\n");
    EXPECT_EQ(outcome.sessions, 2);
    EXPECT_EQ(outcome.refusedHandshakes, 1);
    EXPECT_EQ(outcome.echoed, 7);
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(DestroyConnection(service, nullptr), 1);
    terminateCommunicationLib();
}
