// The device transport: a host serving its socket in a thread of the test, clients in the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/kernel/tests/HostTestSupport.h"
#include "platform/win/Handles.h"
#include "platform/win/Processors.h"
#include "testing/RawDeviceConnection.h"

using namespace vorn;
using namespace vorn::kernel;
using namespace vorn::kernel::testdriver;
using namespace vorn::kernel::testsupport;
namespace dio = vorn::platform::deviceio;

namespace {

int rawConnect(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool readExactly(int fd, void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = ::recv(fd, c, n, 0);
        if (r <= 0) {
            return false;
        }
        c += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

TEST(DeviceTransport, RoundTripThroughTheSocket) {
    ServedHost served(profileWithLoad(0.25));
    struct stat st {};
    ASSERT_EQ(::stat(served.socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    auto f = served.open();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->hasRing());
    EXPECT_EQ(f->cpuCount(), 16u);
    EXPECT_EQ(readMsr(*f, 0, 0x606), 0x000A0E03u);
    std::uint32_t error = 0;
    EXPECT_EQ(dio::openDevice("\\\\.\\NoSuchDevice", dio::kGenericRead, error), nullptr);
    EXPECT_EQ(error, dio::kErrorFileNotFound);
    EXPECT_EQ(dio::openDevice("\\\\.\\..\\x", dio::kGenericRead, error), nullptr);
    // A failing request reports the Windows error of its status, and the handle stays usable.
    MsrRecord r{0, 0, 0x12345, 0, 0};
    std::uint32_t returned = 7;
    EXPECT_FALSE(f->control(kReadMsr, &r, sizeof r, &r, sizeof r, &returned, error));
    EXPECT_EQ(error, 87u);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(f->lastStatus(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(readMsr(*f, 0, 0x606), 0x000A0E03u);
}

TEST(DeviceTransport, CallersCurrentCpuTravelsWithTheRequest) {
    ServedHost served(profileWithLoad(0.25));
    auto f = served.open();
    ASSERT_NE(f, nullptr);
    const auto& p = served.machine().profile();
    for (int k : {0, 5, 9, 15}) {
        // Bind the thread to CPU k (virtual affinity); CPU_ANY then means CPU k.
        win::GROUP_AFFINITY a{};
        a.Group = 0;
        a.Mask = win::KAFFINITY{1} << k;
        ASSERT_TRUE(win::SetThreadGroupAffinity(win::GetCurrentThread(), &a, nullptr));
        CpuidRecord c{};
        c.cpu = kCpuAny;
        c.leaf = 1;
        std::uint32_t returned = 0, error = 0;
        ASSERT_TRUE(f->control(kCpuid, &c, sizeof c, &c, sizeof c, &returned, error));
        EXPECT_EQ(c.ebx >> 24, p.cpu(static_cast<unsigned>(k)).apicId & 0xFF) << k;
    }
}

TEST(DeviceTransport, WindowsNamesOverTheHandleTable) {
    ServedHost served(profileWithLoad(0.25));
    using namespace vorn::win;
    HANDLE h = CreateFileA("\\\\.\\PlexaTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    MsrRecord r{0, 0, 0x606, 0, 0};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, kReadMsr, &r, sizeof r, &r, sizeof r, &returned, nullptr));
    EXPECT_EQ(returned, sizeof r);
    EXPECT_EQ(r.low, 0x000A0E03u);
    // A driver reporting more than the output buffer holds: the caller receives its size only.
    unsigned char small[16] = {};
    unsigned char guard[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(DeviceIoControl(h, kOverReport, small, sizeof small, small, 8, &returned, nullptr));
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(guard[0], 1);
    r.index = 0x12345;
    EXPECT_FALSE(DeviceIoControl(h, kReadMsr, &r, sizeof r, &r, sizeof r, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(DeviceIoControl(h, kReadMsr, &r, sizeof r, &r, sizeof r, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(CreateFileW(L"\\\\.\\Missing", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(DeviceTransport, StatusesBecomeWindowsErrors) {
    struct Case {
        std::uint32_t status;
        std::uint32_t error;
    };
    for (const Case c :
         {Case{0, 0}, Case{0xC0000363, 1260}, Case{0xC000000D, 87}, Case{0xC0000017, 8},
          Case{0x8000001A, 259}, Case{0xC00000BB, 50}, Case{0xC0000022, 5}, Case{0xC0000001, 31}}) {
        EXPECT_EQ(dio::win32ErrorFromStatus(static_cast<std::int32_t>(c.status)), c.error)
            << std::hex << c.status;
    }
}

TEST(DeviceTransport, WriteCodesNeedReadAccess) {
    ServedHost served(profileWithLoad(0.25));
    auto writeOnly = served.open(dio::kGenericWrite);
    ASSERT_NE(writeOnly, nullptr);
    std::uint32_t error = 0;
    EXPECT_FALSE(writeMsr(*writeOnly, 2, 0x774, 0x4242, error));
    EXPECT_EQ(error, dio::kErrorAccessDenied);
    auto readWrite = served.open();
    EXPECT_TRUE(writeMsr(*readWrite, 2, 0x774, 0x4242, error));
    EXPECT_EQ(readMsr(*writeOnly, 2, 0x774), 0x4242u);
}

TEST(DeviceTransport, BadClientsCostOnlyTheirOwnRequest) {
    ServedHost served(profileWithLoad(0.25));
    auto good = served.open();
    ASSERT_NE(good, nullptr);
    dio::Hello hello;

    // Truncated: a header that promises 20 input bytes, 5 of them, then the end of the stream.
    int fd = rawConnect(served.socket());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(readExactly(fd, &hello, sizeof hello));
    dio::RequestHeader h;
    h.code = kReadMsr;
    h.inputLength = 20;
    h.outputLength = 20;
    ASSERT_EQ(::send(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    ASSERT_EQ(::send(fd, "12345", 5, 0), 5);
    ::shutdown(fd, SHUT_WR);
    dio::ReplyHeader reply;
    ASSERT_TRUE(readExactly(fd, &reply, sizeof reply));
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(reply.outputBytes, 0u);
    ::close(fd);
    EXPECT_EQ(readMsr(*good, 0, 0x606), 0x000A0E03u);

    // Garbage: an error reply, then the host closes that connection only.
    fd = rawConnect(served.socket());
    ASSERT_TRUE(readExactly(fd, &hello, sizeof hello));
    const char junk[32] = "this is not a request at all!!";
    ASSERT_EQ(::send(fd, junk, sizeof junk, 0), static_cast<ssize_t>(sizeof junk));
    ASSERT_TRUE(readExactly(fd, &reply, sizeof reply));
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER);
    char more;
    EXPECT_EQ(::recv(fd, &more, 1, 0), 0);  // closed
    ::close(fd);

    // Oversized lengths are refused before anything is allocated.
    fd = rawConnect(served.socket());
    ASSERT_TRUE(readExactly(fd, &hello, sizeof hello));
    h.inputLength = 0xFFFFFFF0u;
    ASSERT_EQ(::send(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    ASSERT_TRUE(readExactly(fd, &reply, sizeof reply));
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER);
    ::close(fd);

    // A client that sends a request and leaves before the reply, and one that stalls halfway.
    fd = rawConnect(served.socket());
    ASSERT_TRUE(readExactly(fd, &hello, sizeof hello));
    MsrRecord rec{0, 0, 0x606, 0, 0};
    h.inputLength = sizeof rec;
    std::vector<char> frame(sizeof h + sizeof rec);
    std::memcpy(frame.data(), &h, sizeof h);
    std::memcpy(frame.data() + sizeof h, &rec, sizeof rec);
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    ::close(fd);
    const int stalled = rawConnect(served.socket());
    ASSERT_TRUE(readExactly(stalled, &hello, sizeof hello));
    ASSERT_EQ(::send(stalled, frame.data(), 10, 0), 10);

    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(readMsr(*good, 0, 0x606), 0x000A0E03u);
    }
    auto another = served.open();
    ASSERT_NE(another, nullptr);
    EXPECT_EQ(readMsr(*another, 3, 0x606), 0x000A0E03u);
    ::close(stalled);
}

// A client that sends request after request with 4 KiB answers and reads none: the host answers
// what its socket takes, then reads no more of its requests until the client takes the replies
// (the client's sends stop), and meanwhile serves everyone else, a new connection too. Once it
// closes, its connection ends.
TEST(DeviceTransport, AClientThatReadsNoRepliesHoldsUpOnlyItself) {
    ServedHost served(profileWithLoad(0.25));
    auto good = served.open();
    ASSERT_NE(good, nullptr);
    const int stalled = rawConnect(served.socket());
    ASSERT_GE(stalled, 0);
    dio::Hello hello;
    ASSERT_TRUE(readExactly(stalled, &hello, sizeof hello));
    dio::RequestHeader h;
    h.code = kOverReport;
    h.outputLength = 4096;
    std::vector<dio::RequestHeader> block(1000, h);
    std::size_t blocks = 0;
    bool full = false;
    while (!full && blocks < 1000) {
        const ssize_t n = ::send(stalled, block.data(), block.size() * sizeof h, MSG_DONTWAIT | MSG_NOSIGNAL);
        full = n < static_cast<ssize_t>(block.size() * sizeof h);
        if (!full) ++blocks;
        // The host has its turn: it takes what it reads when it can.
        if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(full) << blocks << " blocks of 1000 requests went: the host read on without answering";
    for (int i = 0; i < 20; ++i) EXPECT_EQ(readMsr(*good, 0, 0x606), 0x000A0E03u);
    // A request larger than a slot goes through the socket.
    std::vector<std::uint8_t> large(dio::kRingSlotBytes + 1, 0);
    MsrRecord r{0, 0, 0x606, 0, 0};
    std::memcpy(large.data(), &r, sizeof r);
    std::uint32_t returned = 0, error = 0;
    EXPECT_TRUE(good->control(kReadMsr, large.data(), static_cast<std::uint32_t>(large.size()), large.data(),
                              sizeof r, &returned, error));
    auto another = served.open();
    ASSERT_NE(another, nullptr);
    EXPECT_EQ(readMsr(*another, 1, 0x606), 0x000A0E03u);
    // What the socket took first is there, reply after reply.
    dio::ReplyHeader reply;
    ASSERT_TRUE(readExactly(stalled, &reply, sizeof reply));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.outputBytes, 4096u);
    ::close(stalled);
    EXPECT_EQ(readMsr(*another, 2, 0x606), 0x000A0E03u);
}

TEST(DeviceTransport, NonRootPeerIsRefused) {
    ServedHost served(profileWithLoad(0.25));
    // A child that drops to "nobody" and tries the device: first as the folder and socket modes
    // leave it (refused by the file system), then with them opened up (refused by the credential
    // check, which answers with STATUS_ACCESS_DENIED).
    auto attempt = [&](bool openModes) {
        if (openModes) {
            ::chmod(served.socket().parent_path().c_str(), 0755);
            ::chmod(served.state().c_str(), 0755);
            ::chmod(served.socket().c_str(), 0666);
        }
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(10);
            }
            std::uint32_t error = 0;
            auto f = dio::openDevice("\\\\.\\PlexaTest", dio::kGenericRead, error);
            ::_exit(f == nullptr && error == dio::kErrorAccessDenied ? 0 : 20);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(attempt(false), 0);
    EXPECT_EQ(attempt(true), 0);
    // Root still gets in.
    EXPECT_NE(served.open(), nullptr);
}

TEST(DeviceTransport, ManyClientsShareOneSequentialQueue) {
    ServedHost served(profileWithLoad(0.25));
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            auto f = served.open();
            if (!f) {
                ++failures;
                return;
            }
            for (int i = 0; i < 200; ++i) {
                std::uint32_t error = 0;
                const std::uint64_t v = 0x1000u * static_cast<unsigned>(t) + static_cast<unsigned>(i);
                if (!writeMsr(*f, static_cast<std::uint32_t>(t), 0x774, v, error) ||
                    readMsr(*f, static_cast<std::uint32_t>(t), 0x774) != v) {
                    ++failures;
                }
            }
        });
    }
    for (auto& c : clients) {
        c.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// A request that fits a slot goes through the connection's ring; a larger one, in either
// direction, through the socket: the answers are the same.
TEST(DeviceTransport, RequestsLargerThanASlotGoThroughTheSocket) {
    ServedHost served(profileWithLoad(0.25));
    auto f = served.open();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->hasRing());
    struct Case {
        std::uint32_t in, out;
    };
    for (const Case c :
         {Case{20, 20}, Case{dio::kRingSlotBytes, dio::kRingSlotBytes}, Case{dio::kRingSlotBytes + 1, 20},
          Case{20, dio::kRingSlotBytes + 1}, Case{64 * 1024, 64 * 1024}}) {
        std::vector<std::uint8_t> buffer(std::max(c.in, c.out) + 1, 0xEE);
        MsrRecord r{0, 0, 0x606, 0, 0};
        std::memcpy(buffer.data(), &r, sizeof r);
        std::uint32_t returned = 0, error = 0;
        ASSERT_TRUE(f->control(kReadMsr, buffer.data(), c.in, buffer.data(), c.out, &returned, error))
            << c.in << " in, " << c.out << " out: error " << error;
        EXPECT_EQ(returned, sizeof r) << c.in << " in, " << c.out << " out";
        std::memcpy(&r, buffer.data(), sizeof r);
        EXPECT_EQ(r.low, 0x000A0E03u) << c.in << " in, " << c.out << " out";
        EXPECT_EQ(buffer[sizeof r], 0xEE) << "nothing written past what the driver returned";
    }
}

// The host's ring thread sleeps once no request has come for a moment; each request wakes it.
TEST(DeviceTransport, ASleepingHostWakesForEachRequest) {
    ServedHost served(profileWithLoad(0.25));
    auto f = served.open();
    ASSERT_NE(f, nullptr);
    for (std::uint32_t cpu = 0; cpu < 4; ++cpu) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(readMsr(*f, cpu, 0x606), 0x000A0E03u);
    }
}

// A host that dies with a request of the ring taken and unanswered: the request fails with the
// error a broken socket gave (ERROR_GEN_FAILURE) within the client's checks, and the handle is of
// no more use.
TEST(DeviceTransport, AHostThatDiesMidRequestFailsItAndTheHandle) {
    StateFolder state;
    const auto path = dio::deviceSocketPath("RingFake");
    std::filesystem::create_directories(path.parent_path());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::atomic<bool> taken{false};
    std::thread fake([&] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        dio::RingHostEnd ring;
        dio::Hello hello;
        hello.cpuCount = 16;
        dio::sendAll(fd, &hello, sizeof hello);
        dio::RequestHeader ask;
        readExactly(fd, &ask, sizeof ask);
        dio::ReplyHeader given;
        const int fds[2] = {ring.memoryFd(), ring.doorbellFd()};
        dio::sendWithFds(fd, &given, sizeof given, fds, 2);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        dio::RingHostEnd::Request r;
        while (ring.take(r) != dio::RingHostEnd::Taken::Request &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        taken = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the client sleeps on its reply
        ::close(fd);                                                 // and the host is gone
    });
    std::uint32_t error = 0;
    auto f = dio::openDevice("\\\\.\\RingFake", dio::kGenericRead | dio::kGenericWrite, error);
    ASSERT_NE(f, nullptr) << error;
    ASSERT_TRUE(f->hasRing());
    MsrRecord r{0, 0, 0x606, 0, 0};
    std::uint32_t returned = 7;
    EXPECT_FALSE(f->control(kReadMsr, &r, sizeof r, &r, sizeof r, &returned, error));
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(error, dio::kErrorGenFailure);
    EXPECT_EQ(returned, 0u);
    EXPECT_FALSE(f->control(kReadMsr, &r, sizeof r, &r, sizeof r, &returned, error));
    EXPECT_EQ(error, dio::kErrorInvalidHandle);
    fake.join();
    ::close(listener);
}

// Ring clients that break its rules cost only themselves: a request whose lengths lie or whose
// slot holds no request is refused and the ring serves on; a ring left full of replies nobody
// collects holds nobody; a client that publishes more requests than there are slots has its
// connection ended by the host. Another client is served throughout.
TEST(DeviceTransport, RingClientsThatBreakTheRulesCostOnlyThemselves) {
    ServedHost served(profileWithLoad(0.25));
    auto good = served.open();
    ASSERT_NE(good, nullptr);
    vorn::test::RawDeviceConnection liar(served.socket());
    ASSERT_TRUE(liar.ok());
    {
        // One ring a connection: a second ask is refused, with no descriptors.
        dio::RequestHeader ask;
        ask.magic = dio::kRingAskMagic;
        ASSERT_TRUE(dio::sendAll(liar.fd(), &ask, sizeof ask));
        dio::ReplyHeader refused;
        char control[CMSG_SPACE(2 * sizeof(int))];
        iovec iov{&refused, sizeof refused};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ASSERT_EQ(::recvmsg(liar.fd(), &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC),
                  static_cast<ssize_t>(sizeof refused));
        EXPECT_EQ(refused.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(msg.msg_controllen, 0u) << "descriptors came with the refusal";
    }
    std::uint32_t n = liar.control().tail;
    const auto put = [&](const dio::RequestHeader& h, std::uint32_t sequence) {
        dio::RingSlotHeader& s = liar.slot(n);
        std::memcpy(&s.request, &h, sizeof h);
        s.sequence = sequence;
        s.done = n;
        const MsrRecord rec{0, 0, 0x606, 0, 0};
        std::memcpy(dio::ringSlotData(&liar.control(), n), &rec, sizeof rec);
        liar.publish(++n);
        return n - 1;
    };
    dio::RequestHeader h;
    h.code = kReadMsr;
    h.inputLength = sizeof(MsrRecord);
    h.outputLength = sizeof(MsrRecord);
    h.access = dio::kAccessRead | dio::kAccessWrite;
    struct Case {
        const char* what;
        std::uint32_t inputLength, outputLength, magic, sequenceOffset;
        std::int32_t status;
    };
    const Case cases[] = {
        {"an input longer than a slot", dio::kRingSlotBytes + 1, 20, dio::kRequestMagic, 0,
         STATUS_INVALID_PARAMETER},
        {"an output longer than a slot", 20, 0xFFFFFFFFu, dio::kRequestMagic, 0, STATUS_INVALID_PARAMETER},
        {"a bad magic", 20, 20, 0x41414141, 0, STATUS_INVALID_PARAMETER},
        {"another request's number", 20, 20, dio::kRequestMagic, 3, STATUS_INVALID_PARAMETER},
        {"a request as it should be", 20, 20, dio::kRequestMagic, 0, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        h.inputLength = c.inputLength;
        h.outputLength = c.outputLength;
        h.magic = c.magic;
        const std::uint32_t sequence = put(h, n + c.sequenceOffset);
        ASSERT_TRUE(liar.replied(sequence, 20000)) << c.what;
        dio::ReplyHeader reply;
        std::memcpy(&reply, &liar.slot(sequence).reply, sizeof reply);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.outputBytes, c.status == STATUS_SUCCESS ? sizeof(MsrRecord) : 0u) << c.what;
        EXPECT_EQ(readMsr(*good, 1, 0x606), 0x000A0E03u) << c.what;
    }
    // Every slot holds a reply nobody collects: the host has answered them all and waits for none.
    h.magic = dio::kRequestMagic;
    h.inputLength = h.outputLength = sizeof(MsrRecord);
    std::uint32_t last = 0;
    for (std::uint32_t i = 0; i < dio::kRingSlots; ++i) last = put(h, n);
    EXPECT_TRUE(liar.replied(last, 20000));
    EXPECT_EQ(readMsr(*good, 2, 0x606), 0x000A0E03u);
    // More requests published than there are slots.
    liar.publish(n + dio::kRingSlots + 5);
    EXPECT_TRUE(liar.endedByHost(20000)) << "the host ends the connection of a ring it cannot serve";
    EXPECT_EQ(readMsr(*good, 3, 0x606), 0x000A0E03u);
    auto another = served.open();
    ASSERT_NE(another, nullptr);
    EXPECT_EQ(readMsr(*another, 4, 0x606), 0x000A0E03u);
}

// The CPU time this process has spent, user and system.
std::chrono::microseconds cpuTimeOfThisProcess() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// With every descriptor of the process taken, a peer is still answered (refused with
// STATUS_INSUFFICIENT_RESOURCES, by the descriptor the host keeps in reserve) and the host does not
// spin on a listener it can take nothing from; once descriptors are free again it serves.
TEST(DeviceTransport, APeerComingWhenNoDescriptorIsLeftIsRefusedWithoutSpinning) {
#if defined(VORN_ADDRESS_SANITIZER)
    // The sanitizers' runtime checks memory through descriptors of its own (a pipe), which a process
    // with none left cannot give it: it then reports objects as broken that are not.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    ServedHost served(profileWithLoad(0.25));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int refusedPeer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int laterPeer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(laterPeer, 0);
    std::vector<int> taken;
    {
        // A low soft limit (this process's own), every descriptor under it taken.
        rlimit low = saved;
        low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, served.socket().c_str(), sizeof addr.sun_path - 1);
    timeval bound{10, 0};
    ::setsockopt(refusedPeer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ASSERT_EQ(::connect(refusedPeer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    dio::Hello hello;
    ASSERT_TRUE(readExactly(refusedPeer, &hello, sizeof hello));
    EXPECT_EQ(hello.magic, dio::kHelloMagic);
    EXPECT_EQ(static_cast<std::uint32_t>(hello.status), 0xC000009Au);
    // A second peer waits while none is free: the host sleeps meanwhile.
    ASSERT_EQ(::connect(laterPeer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(taken.back());  // the reserve, which the refusal took, is made anew here
    taken.pop_back();
    const auto before = cpuTimeOfThisProcess();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto spent = cpuTimeOfThisProcess() - before;
    EXPECT_LT(spent, std::chrono::milliseconds(125))
        << "CPU spent in half a second while no descriptor was free";
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(readExactly(laterPeer, &hello, sizeof hello));
    EXPECT_TRUE(hello.status == 0 || static_cast<std::uint32_t>(hello.status) == 0xC000009Au);
    ::close(refusedPeer);
    ::close(laterPeer);
    auto f = served.open();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(readMsr(*f, 0, 0x606), 0x000A0E03u);
}
