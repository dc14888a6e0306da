// The request ring of a device connection, both ends in this process (the client's end maps the
// host's memory a second time, as a client process does), and a client or host that dies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/deviceio/DeviceIoRing.h"

namespace {

namespace dio = vorn::platform::deviceio;
using Clock = std::chrono::steady_clock;

// Both ends of one ring.
struct RingPair {
    explicit RingPair(std::uint32_t first = 0)
        : host(first), client(dio::RingClientEnd::attach(::dup(host.memoryFd()), ::dup(host.doorbellFd()))) {}
    dio::RingHostEnd host;
    std::unique_ptr<dio::RingClientEnd> client;

    // What a hostile client writes: the host's own view of the memory.
    dio::RingControl& control() { return dio::ringControl(host.memory()); }
    dio::RingSlotHeader& slot(std::uint32_t sequence) { return dio::ringSlot(host.memory(), sequence); }
};

dio::RequestHeader header(std::uint32_t code, std::uint32_t in, std::uint32_t out) {
    dio::RequestHeader h;
    h.code = code;
    h.inputLength = in;
    h.outputLength = out;
    h.callerCpu = 5;
    h.access = dio::kAccessRead;
    return h;
}

const auto kNeverGone = [] { return false; };

// The host serves what it took: the input, upper-cased, as output.
void answer(dio::RingHostEnd& host, const dio::RingHostEnd::Request& r) {
    std::string out(r.input.begin(), r.input.end());
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    host.complete(r.sequence, 0, static_cast<std::uint32_t>(out.size()) + 100,
                  reinterpret_cast<const std::uint8_t*>(out.data()), static_cast<std::uint32_t>(out.size()));
}

// Requests go in, are taken in the order they were published with every field and byte as sent,
// and their replies come back to the request they answer.
TEST(DeviceIoRing, RequestsAndRepliesPassInOrder) {
    RingPair p;
    ASSERT_NE(p.client, nullptr);
    const std::string words[] = {"alpha", "bravo", "charlie"};
    std::uint32_t numbers[3];
    for (int i = 0; i < 3; ++i) {
        const auto n = p.client->submit(header(0x8024E000u + i, 5 + (i == 2 ? 2 : 0), 16), words[i].data());
        ASSERT_TRUE(n);
        numbers[i] = *n;
    }
    EXPECT_EQ(numbers[1], numbers[0] + 1);
    EXPECT_EQ(numbers[2], numbers[0] + 2);
    for (int i = 0; i < 3; ++i) {
        dio::RingHostEnd::Request r;
        ASSERT_EQ(p.host.take(r), dio::RingHostEnd::Taken::Request);
        EXPECT_EQ(r.sequence, numbers[i]);
        EXPECT_EQ(r.header.code, 0x8024E000u + i);
        EXPECT_EQ(r.header.outputLength, 16u);
        EXPECT_EQ(r.header.callerCpu, 5u);
        EXPECT_EQ(r.header.access, dio::kAccessRead);
        EXPECT_EQ(std::string(r.input.begin(), r.input.end()), words[i]);
        answer(p.host, r);
    }
    dio::RingHostEnd::Request none;
    EXPECT_EQ(p.host.take(none), dio::RingHostEnd::Taken::None);
    EXPECT_FALSE(p.host.published());
    // Collected out of order: each reply is its own request's.
    for (int i : {2, 0, 1}) {
        ASSERT_EQ(p.client->wait(numbers[i], kNeverGone), dio::RingClientEnd::Wait::Replied);
        char out[16] = {};
        const auto reply = p.client->collect(numbers[i], out, sizeof out);
        ASSERT_TRUE(reply.valid);
        EXPECT_FALSE(reply.onSocket);
        EXPECT_EQ(reply.header.status, 0);
        EXPECT_EQ(reply.header.information, words[i].size() + 100);
        ASSERT_EQ(reply.header.outputBytes, words[i].size());
        std::string expected = words[i];
        for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(std::string(out, reply.header.outputBytes), expected);
    }
}

// A client thread that sleeps on its reply is woken by the host's answer, and a host thread that
// answers as requests come serves every one of several client threads.
TEST(DeviceIoRing, ThreadsOnBothEndsMeet) {
    RingPair p;
    ASSERT_NE(p.client, nullptr);
    constexpr int kThreads = 4, kEach = 500;
    std::atomic<bool> stop{false};
    std::thread host([&] {
        dio::RingHostEnd::Request r;
        while (!stop) {
            if (p.host.take(r) == dio::RingHostEnd::Taken::Request) {
                answer(p.host, r);
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string word = "t" + std::to_string(t) + "i" + std::to_string(i);
                std::optional<std::uint32_t> n;
                while (!(n = p.client->submit(header(1, static_cast<std::uint32_t>(word.size()), 32),
                                              word.data()))) {
                    std::this_thread::yield();  // full: the other threads' requests are in every slot
                }
                if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (p.client->wait(*n, kNeverGone) != dio::RingClientEnd::Wait::Replied) ++wrong;
                char out[32] = {};
                const auto reply = p.client->collect(*n, out, sizeof out);
                std::string expected = word;
                expected[0] = 'T';
                expected[expected.find('i')] = 'I';
                if (!reply.valid || std::string(out, reply.header.outputBytes) != expected) ++wrong;
            }
        });
    }
    for (auto& c : clients) c.join();
    stop = true;
    host.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Numbers wrap at 2^32 and slots are used again and again: every reply still answers its request.
TEST(DeviceIoRing, NumbersAndSlotsWrapAround) {
    RingPair p(0xFFFFFFFFu - 5);
    ASSERT_NE(p.client, nullptr);
    std::uint32_t expected = 0xFFFFFFFFu - 5;
    for (int i = 0; i < 3 * static_cast<int>(dio::kRingSlots); ++i) {
        const std::string word = "word" + std::to_string(i);
        const auto n = p.client->submit(header(7, static_cast<std::uint32_t>(word.size()), 16), word.data());
        ASSERT_TRUE(n) << i;
        EXPECT_EQ(*n, expected++);
        dio::RingHostEnd::Request r;
        ASSERT_EQ(p.host.take(r), dio::RingHostEnd::Taken::Request) << i;
        answer(p.host, r);
        ASSERT_EQ(p.client->wait(*n, kNeverGone), dio::RingClientEnd::Wait::Replied);
        char out[16] = {};
        const auto reply = p.client->collect(*n, out, sizeof out);
        ASSERT_TRUE(reply.valid) << i;
        EXPECT_EQ(std::string(out, reply.header.outputBytes), "WORD" + std::to_string(i));
    }
    EXPECT_LT(expected, 100u) << "the numbers went past 2^32";
}

// Every slot holds a request whose reply is not collected: the next request finds the ring full
// until one is. A request larger than a slot never goes in.
TEST(DeviceIoRing, AFullRingTakesNoMoreUntilAReplyIsCollected) {
    RingPair p;
    ASSERT_NE(p.client, nullptr);
    const char in[4] = {'a', 'b', 'c', 'd'};
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t i = 0; i < dio::kRingSlots; ++i) {
        const auto n = p.client->submit(header(1, 4, 4), in);
        ASSERT_TRUE(n);
        numbers.push_back(*n);
    }
    EXPECT_FALSE(p.client->submit(header(1, 4, 4), in)) << "full";
    dio::RingHostEnd::Request r;
    ASSERT_EQ(p.host.take(r), dio::RingHostEnd::Taken::Request);
    answer(p.host, r);
    EXPECT_FALSE(p.client->submit(header(1, 4, 4), in)) << "replied, not yet collected";
    char out[4];
    ASSERT_EQ(p.client->wait(numbers[0], kNeverGone), dio::RingClientEnd::Wait::Replied);
    ASSERT_TRUE(p.client->collect(numbers[0], out, sizeof out).valid);
    EXPECT_TRUE(p.client->submit(header(1, 4, 4), in)) << "a slot is free again";

    EXPECT_TRUE(dio::RingClientEnd::fits(dio::kRingSlotBytes, dio::kRingSlotBytes));
    EXPECT_FALSE(dio::RingClientEnd::fits(dio::kRingSlotBytes + 1, 4));
    EXPECT_FALSE(dio::RingClientEnd::fits(4, dio::kRingSlotBytes + 1));
    RingPair q;
    std::vector<char> big(dio::kRingSlotBytes + 1);
    EXPECT_FALSE(q.client->submit(header(1, static_cast<std::uint32_t>(big.size()), 4), big.data()));
    EXPECT_FALSE(q.host.published());
}

// A host that sleeps is rung when a request is published, and only then.
TEST(DeviceIoRing, TheDoorbellRingsOnlyForASleepingHost) {
    RingPair p;
    ASSERT_NE(p.client, nullptr);
    const auto rung = [&] {
        pollfd f{p.host.doorbellFd(), POLLIN, 0};
        const bool r = ::poll(&f, 1, 0) == 1;
        std::uint64_t v;
        if (r) [[maybe_unused]]
            auto n = ::read(p.host.doorbellFd(), &v, sizeof v);
        return r;
    };
    const char in[4] = {};
    dio::RingHostEnd::Request r;
    p.host.setSleeping(false);
    ASSERT_TRUE(p.client->submit(header(1, 4, 4), in));
    EXPECT_FALSE(rung());
    ASSERT_EQ(p.host.take(r), dio::RingHostEnd::Taken::Request);
    p.host.setSleeping(true);
    ASSERT_TRUE(p.client->submit(header(1, 4, 4), in));
    EXPECT_TRUE(rung());
}

// Whatever a client writes into its ring, the host refuses what is not a request of its own (its
// reply says so) and gives up on a ring whose published count cannot be right; it never reads a
// length from the shared memory twice.
TEST(DeviceIoRing, AHostileClientCostsOnlyItsOwnRequests) {
    struct Case {
        const char* what;
        std::function<void(RingPair&, std::uint32_t)> spoil;  // after a request of number n is published
        dio::RingHostEnd::Taken taken;
    };
    const Case cases[] = {
        {"an input longer than a slot",
         [](RingPair& p, std::uint32_t n) { p.slot(n).request.inputLength = dio::kRingSlotBytes + 1; },
         dio::RingHostEnd::Taken::Refused},
        {"an output longer than a slot",
         [](RingPair& p, std::uint32_t n) { p.slot(n).request.outputLength = 0xFFFFFFF0u; },
         dio::RingHostEnd::Taken::Refused},
        {"a bad magic", [](RingPair& p, std::uint32_t n) { p.slot(n).request.magic = 0x12345678; },
         dio::RingHostEnd::Taken::Refused},
        {"another request's number", [](RingPair& p, std::uint32_t n) { p.slot(n).sequence = n + 1; },
         dio::RingHostEnd::Taken::Refused},
        {"a tail beyond the slots",
         [](RingPair& p, std::uint32_t n) { p.control().tail = n + dio::kRingSlots + 1; },
         dio::RingHostEnd::Taken::Broken},
        {"a tail moved back", [](RingPair& p, std::uint32_t n) { p.control().tail = n - 1; },
         dio::RingHostEnd::Taken::Broken},
    };
    for (const auto& c : cases) {
        RingPair p(100);
        ASSERT_NE(p.client, nullptr);
        const char in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        const auto n = p.client->submit(header(1, 8, 8), in);
        ASSERT_TRUE(n);
        c.spoil(p, *n);
        dio::RingHostEnd::Request r;
        EXPECT_EQ(p.host.take(r), c.taken) << c.what;
        if (c.taken == dio::RingHostEnd::Taken::Refused) {
            ASSERT_EQ(p.client->wait(*n, kNeverGone), dio::RingClientEnd::Wait::Replied) << c.what;
            char out[8];
            const auto reply = p.client->collect(*n, out, sizeof out);
            EXPECT_TRUE(reply.valid) << c.what;
            EXPECT_EQ(static_cast<std::uint32_t>(reply.header.status), 0xC000000Du) << c.what;
            EXPECT_EQ(reply.header.outputBytes, 0u) << c.what;
            // The next request is served as usual.
            const auto next = p.client->submit(header(2, 8, 8), in);
            ASSERT_TRUE(next);
            EXPECT_EQ(p.host.take(r), dio::RingHostEnd::Taken::Request) << c.what;
            EXPECT_EQ(r.header.code, 2u) << c.what;
        } else {
            EXPECT_EQ(p.host.take(r), dio::RingHostEnd::Taken::Broken) << c.what << ": stays broken";
        }
    }

    // A reply longer than the request asked for is no reply the client takes.
    RingPair p;
    const auto n = p.client->submit(header(1, 0, 4), nullptr);
    ASSERT_TRUE(n);
    dio::RingHostEnd::Request r;
    ASSERT_EQ(p.host.take(r), dio::RingHostEnd::Taken::Request);
    const std::uint8_t eight[8] = {};
    p.host.complete(*n, 0, 8, eight, 8);
    std::uint8_t out[4];
    EXPECT_FALSE(p.client->collect(*n, out, sizeof out).valid);
}

// A client that rewrites the lengths of its published requests while the host takes them: each
// request the host takes has exactly the input its header (as the host copied it) announces, within
// a slot, whatever the lengths were a moment before or after.
TEST(DeviceIoRing, LengthsChangedWhileTheHostReadsAreReadOnce) {
    RingPair p;
    ASSERT_NE(p.client, nullptr);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::uint32_t lengths[] = {16, dio::kRingSlotBytes + 4096, 0, 0xFFFFFFF0u, dio::kRingSlotBytes};
        for (std::uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            for (std::uint32_t s = 0; s < dio::kRingSlots; ++s) {
                std::atomic_ref<std::uint32_t>(p.slot(s).request.inputLength)
                    .store(lengths[i % 5], std::memory_order_relaxed);
                std::atomic_ref<std::uint32_t>(p.slot(s).request.outputLength)
                    .store(lengths[(i + 2) % 5], std::memory_order_relaxed);
            }
        }
    });
    // At least 100,000 requests, and on until the writer has spoiled a few (it may get no CPU for a
    // while on a busy machine).
    int requests = 0, refused = 0, wrong = 0, sent = 0;
    const std::vector<char> in(64, 'x');
    for (; sent < 100000 || (refused < 100 && sent < 2000000); ++sent) {
        const auto n = p.client->submit(header(1, 16, 16), in.data());
        ASSERT_TRUE(n);
        dio::RingHostEnd::Request r;
        const auto taken = p.host.take(r);
        if (taken == dio::RingHostEnd::Taken::Request) {
            ++requests;
            if (r.input.size() != r.header.inputLength || r.header.inputLength > dio::kRingSlotBytes ||
                r.header.outputLength > dio::kRingSlotBytes) {
                ++wrong;
            }
            p.host.complete(r.sequence, 0, 0, nullptr, 0);
        } else if (taken == dio::RingHostEnd::Taken::Refused) {
            ++refused;
        } else {
            ++wrong;
        }
        char out[16];
        p.client->collect(*n, out, sizeof out);
    }
    stop = true;
    writer.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(requests + refused, sent);
}

// The host dies (its end of the socket closes) while a client sleeps on its reply: the wait ends
// with PeerGone within a few of its checks, never hangs.
TEST(DeviceIoRing, AClientWaitingOnADeadHostIsToldSo) {
    RingPair p;
    ASSERT_NE(p.client, nullptr);
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const auto gone = [fd = sockets[0]] {
        pollfd f{fd, POLLRDHUP, 0};
        return ::poll(&f, 1, 0) > 0 && (f.revents & (POLLRDHUP | POLLHUP)) != 0;
    };
    const auto n = p.client->submit(header(1, 0, 0), nullptr);
    ASSERT_TRUE(n);
    std::thread host([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(sockets[1]);  // dies with the request taken, never answered
    });
    const auto start = Clock::now();
    EXPECT_EQ(p.client->wait(*n, gone), dio::RingClientEnd::Wait::PeerGone);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    host.join();
    ::close(sockets[0]);
}

// A client process killed while it sleeps on its reply: the host takes and answers its request as
// any other and goes on, waiting for nothing.
TEST(DeviceIoRing, AClientThatDiedCostsTheHostNothing) {
    dio::RingHostEnd host;
    const pid_t child = ::fork();
    if (child == 0) {
        auto client = dio::RingClientEnd::attach(::dup(host.memoryFd()), ::dup(host.doorbellFd()));
        const auto n = client ? client->submit(header(9, 0, 0), nullptr) : std::nullopt;
        if (n) client->wait(*n, [] { return false; });  // killed in here
        ::_exit(3);
    }
    ASSERT_GT(child, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!host.published() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(host.published());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // asleep on its reply, most likely
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    dio::RingHostEnd::Request r;
    ASSERT_EQ(host.take(r), dio::RingHostEnd::Taken::Request);
    EXPECT_EQ(r.header.code, 9u);
    host.complete(r.sequence, 0, 0, nullptr, 0);
    EXPECT_EQ(host.take(r), dio::RingHostEnd::Taken::None);
}

// Memory that is no ring of this layout is refused by the client, and its descriptors closed.
TEST(DeviceIoRing, TheClientRefusesMemoryThatIsNoRing) {
    dio::RingHostEnd host;
    static_cast<dio::RingControl*>(host.memory())->slots = 16;
    EXPECT_EQ(dio::RingClientEnd::attach(::dup(host.memoryFd()), ::dup(host.doorbellFd())), nullptr);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_EQ(dio::RingClientEnd::attach(pipeFds[0], pipeFds[1]), nullptr);
    EXPECT_EQ(::fcntl(pipeFds[0], F_GETFD), -1) << "closed";
    EXPECT_EQ(::fcntl(pipeFds[1], F_GETFD), -1) << "closed";
}

}  // namespace
