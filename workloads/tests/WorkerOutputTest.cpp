// Passing a worker's output on: a reader that keeps up gets every line whole from every worker; what
// a stream cannot take at once is held and written as it takes it; a stream that nobody reads lets
// the hold fill and then loses whole lines only, while neither the other outputs nor this process's
// exit wait for it; the last line is kept all the same. A regular file gets everything, at its own
// offset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/TempFolder.h"
#include "testing/TestSupport.h"
#include "workloads/WorkerOutput.h"
#include "workloads/WorkerProcess.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::ScopedEnv;

// A descriptor closed with the object.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct PipeEnds {
    OwnedFd read;
    OwnedFd write;
};

PipeEnds makePipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// Starts `path` with `args` (the program name first), its standard output and error the given
// descriptors where they are not -1. Its pid, or -1.
pid_t spawnWith(const std::string& path, const std::vector<std::string>& args, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A shell running `script`, its standard output or error (`stream`) the descriptor `to`.
pid_t spawnShell(const std::string& script, int stream, int to) {
    return spawnWith("/bin/sh", {"sh", "-c", script}, stream == STDOUT_FILENO ? to : -1,
                     stream == STDERR_FILENO ? to : -1);
}

// The wait status of the child `pid` once it has ended (0: it exited with 0), waiting up to `ms`;
// empty when it has not ended by then (it is then killed and reaped).
std::optional<int> endWithin(pid_t pid, int ms) {
    const OwnedFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    pollfd look{ended.get(), POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int left = ms;
    while (ended.get() >= 0 && ::poll(&look, 1, left) < 0 && errno == EINTR) {
        left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count());
        if (left < 0) left = 0;
    }
    int status = 0;
    if (look.revents == 0 || ::waitpid(pid, &status, WNOHANG) != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::nullopt;
    }
    return status;
}

// What arrives on `fd` until it holds `size` bytes or `ms` have passed, read `eachRead` bytes at
// most at a time with `pause` after each read (a reader that keeps up, slowly).
std::string readFor(int fd, std::size_t size, int ms, std::size_t eachRead = 4096,
                    std::chrono::microseconds pause = {}) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (text.size() < size) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        pollfd look{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&look, 1, static_cast<int>(left)) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, std::min({sizeof buffer, eachRead, size - text.size()}));
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return text;
}

std::string textOf(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether `actual` is `expected`, told by their sizes and where they first differ: a diff of texts
// this long would take more memory than the machine has.
::testing::AssertionResult sameText(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto at = static_cast<std::size_t>(
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first - actual.begin());
    return ::testing::AssertionFailure()
           << actual.size() << " bytes, not " << expected.size() << "; from byte " << at << " \""
           << actual.substr(at, 40) << "\" where \"" << expected.substr(at, 40) << "\" was expected";
}

// The lines of `text` by writer (what comes before " line "), each writer's joined in the order they
// came, each with its line end; a piece at the end without one counts as a line of its own (a torn
// line shows as a writer of its own).
std::map<std::string, std::string> linesByWriter(const std::string& text) {
    std::map<std::string, std::string> byWriter;
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = text.find('\n', begin);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(begin, end - begin);
        byWriter[line.substr(0, line.find(" line "))] += line;
        begin = end;
    }
    return byWriter;
}

std::vector<std::string> writersOf(const std::map<std::string, std::string>& byWriter) {
    std::vector<std::string> names;
    for (const auto& [name, lines] : byWriter) names.push_back(name);
    return names;
}

// A worker's line as the writers of these tests write it.
std::string numberedLine(int writer, int number) {
    char line[64];
    std::snprintf(line, sizeof line, "w%d line %06d", writer, number);
    return line;
}

// A worker whose output stream is a pipe passed on by the relay.
struct PassedOn {
    pid_t pid = -1;  // -1: not started
    std::shared_ptr<WorkerOutput> output;
};

// Starts `path` with `args` (the program name first), its `stream` (standard output or error) a
// pipe passed on to `passOnTo`.
PassedOn startPassedOn(const std::string& path, const std::vector<std::string>& args, int stream,
                       int passOnTo) {
    PassedOn worker;
    int writeEnd = -1;
    worker.output = WorkerOutput::open(writeEnd, passOnTo);
    if (worker.output == nullptr) return worker;
    worker.pid = spawnWith(path, args, stream == STDOUT_FILENO ? writeEnd : -1,
                           stream == STDERR_FILENO ? writeEnd : -1);
    ::close(writeEnd);
    return worker;
}

PassedOn shellPassedOn(const std::string& script, int stream, int passOnTo) {
    return startPassedOn("/bin/sh", {"sh", "-c", script}, stream, passOnTo);
}

PassedOn awkPassedOn(const std::string& program, int passOnTo) {
    return startPassedOn("/usr/bin/awk", {"awk", program}, STDOUT_FILENO, passOnTo);
}

// A worker's output passed on to a pipe of its own arrives at once, whatever other destinations
// hold.
void expectAnotherDestinationServed() {
    PipeEnds read = makePipe();
    const PassedOn saying = shellPassedOn("echo 'second output'", STDOUT_FILENO, read.write.get());
    ASSERT_NE(saying.output, nullptr);
    ASSERT_GT(saying.pid, 0);
    EXPECT_EQ(endWithin(saying.pid, 10000), 0);
    EXPECT_EQ(readFor(read.read.get(), 14, 10000), "second output\n");
    EXPECT_EQ(saying.output->lastLine(), "second output");
}

// How awk writes its lines: as its buffer fills (lines cut anywhere), a line a write, or a line's
// text and its end in two writes.
enum class Writes { Buffered, EachLine, Apart };

// awk writing the lines numbered 1 to `lines` of `writer`.
std::string writingLines(int writer, int lines, Writes writes) {
    const std::string text = "printf \"w" + std::to_string(writer) + " line %06d\", i; ";
    const std::string end = "printf \"\\n\"; ";
    const std::string body = writes == Writes::Buffered   ? text + end
                             : writes == Writes::EachLine ? text + end + "fflush(); "
                                                          : text + "fflush(); " + end + "fflush(); ";
    return "BEGIN { for (i = 1; i <= " + std::to_string(lines) + "; i++) { " + body + "} }";
}

// A worker that floods its standard error, then says why it ends.
constexpr const char* kFlood = "yes | head -c 10000000 >&2; echo 'last words' >&2";

class WorkerOutputTest : public ::testing::Test {
  private:
    test::StateFolder state_;
};

// A stream of this process that nobody reads, as each kind of destination.
struct UnreadStream {
    OwnedFd passOnTo;  // what the output is passed on to
    OwnedFd other;     // the end nobody reads (none when the reader has gone)
};

UnreadStream unreadPipe() {
    PipeEnds ends = makePipe();
    return {std::move(ends.write), std::move(ends.read)};
}

UnreadStream pipeWithoutReader() {
    PipeEnds ends = makePipe();
    return {std::move(ends.write), OwnedFd()};
}

UnreadStream unreadTerminal() {
    OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128] = {};
    if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::ptsname_r(master.get(), name, sizeof name) != 0) {
        ADD_FAILURE() << "no terminal: " << std::strerror(errno);
        return {};
    }
    return {OwnedFd(::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC)), std::move(master)};
}

UnreadStream unreadSocket() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// A worker flooding a stream that nobody reads ends on its own, its last line is kept, and another
// worker's output passed on after it still arrives at once: passing on never waits for a reader.
// A pipe is filled to half its size at most, a local socket to half its send buffer, so this
// program's own messages on it still fit.
TEST_F(WorkerOutputTest, AFloodToAStreamNobodyReadsHoldsUpNoOtherOutputAndKeepsItsLastLine) {
    const struct {
        const char* name;
        std::function<UnreadStream()> make;
        bool halfFull;  // the unread end then holds the flood's first half-pipe
        bool sendsOwn;  // a socket that still takes this program's own line at once
    } cases[] = {
        {"a pipe nobody reads", unreadPipe, true, false},
        {"a pipe whose reader has gone", pipeWithoutReader, false, false},
        {"a terminal nobody reads", unreadTerminal, false, false},
        {"a socket nobody reads", unreadSocket, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnreadStream stream = c.make();
        ASSERT_GE(stream.passOnTo.get(), 0);
        const PassedOn flood = shellPassedOn(kFlood, STDERR_FILENO, stream.passOnTo.get());
        ASSERT_NE(flood.output, nullptr);
        ASSERT_GT(flood.pid, 0);
        EXPECT_EQ(endWithin(flood.pid, 30000), 0);
        EXPECT_EQ(flood.output->lastLine(), "last words");
        expectAnotherDestinationServed();

        if (c.sendsOwn) {
            EXPECT_EQ(::send(stream.passOnTo.get(), "this program's own\n", 19, MSG_DONTWAIT | MSG_NOSIGNAL),
                      19)
                << std::strerror(errno);
        }
        if (c.halfFull) {
            const int size = ::fcntl(stream.other.get(), F_GETPIPE_SZ);
            int queued = 0;
            ASSERT_EQ(::ioctl(stream.other.get(), FIONREAD, &queued), 0);
            ASSERT_GT(size, 0);
            EXPECT_EQ(queued, size / 2);
            std::string firstHalf;
            for (int i = 0; i < size / 4; ++i) firstHalf += "y\n";
            EXPECT_TRUE(
                sameText(readFor(stream.other.get(), static_cast<std::size_t>(queued), 10000), firstHalf));
        }
    }
}

// Several workers, and this program's own lines written straight to the same pipe, while its reader
// keeps up, slowly: every line arrives whole and in order, none is lost. A worker writes each line's
// text and its end apart, so the relay reads unfinished lines; the pipe's reader lags behind the
// workers, so what it cannot take at once is held.
TEST_F(WorkerOutputTest, AReaderThatKeepsUpGetsEveryLineWholeFromEveryWriter) {
    constexpr int kWorkers = 8;
    constexpr int kLines = 2000;
    PipeEnds destination = makePipe();
    std::map<std::string, std::string> expected;
    std::size_t total = 0;
    for (int w = 0; w <= kWorkers; ++w) {
        std::string& lines = expected["w" + std::to_string(w)];
        for (int i = 1; i <= kLines; ++i) lines += numberedLine(w, i) + "\n";
        total += lines.size();
    }
    std::vector<PassedOn> workers;
    for (int w = 1; w <= kWorkers; ++w) {
        workers.push_back(awkPassedOn(writingLines(w, kLines, Writes::Apart), destination.write.get()));
        ASSERT_NE(workers.back().output, nullptr);
        ASSERT_GT(workers.back().pid, 0);
    }
    // This program's own messages: a blocking write of one line each.
    const pid_t own = spawnWith("/usr/bin/awk", {"awk", writingLines(0, kLines, Writes::EachLine)},
                                destination.write.get(), -1);
    ASSERT_GT(own, 0);
    const std::string text =
        readFor(destination.read.get(), total, 30000, 1024, std::chrono::microseconds(1000));
    for (const PassedOn& worker : workers) EXPECT_EQ(endWithin(worker.pid, 10000), 0);
    EXPECT_EQ(endWithin(own, 10000), 0);
    const auto got = linesByWriter(text);
    ASSERT_EQ(writersOf(got), writersOf(expected));
    for (const auto& [name, lines] : expected) EXPECT_TRUE(sameText(got.at(name), lines)) << name;
    for (int w = 1; w <= kWorkers; ++w) {
        EXPECT_EQ(workers[static_cast<std::size_t>(w - 1)].output->lastLine(), numberedLine(w, kLines));
    }
}

// Workers flooding a pipe whose reader has stopped: they end all the same, another destination is
// served at once, and once the reader reads again it finds what fitted in the hold, in whole lines
// and each worker's in order; the newest lines, those that found the hold full, are dropped.
TEST_F(WorkerOutputTest, AReaderThatStopsLetsTheHoldFillAndLosesWholeLinesOnly) {
    constexpr int kWorkers = 4;
    constexpr int kLines = 30000;  // 15 bytes each: together more than the pipe and the hold take
    PipeEnds destination = makePipe();
    std::vector<PassedOn> workers;
    for (int w = 1; w <= kWorkers; ++w) {
        // Written as awk's buffer fills: the relay reads lines cut anywhere.
        workers.push_back(awkPassedOn(writingLines(w, kLines, Writes::Buffered), destination.write.get()));
        ASSERT_NE(workers.back().output, nullptr);
        ASSERT_GT(workers.back().pid, 0);
    }
    for (int w = 1; w <= kWorkers; ++w) {
        const PassedOn& worker = workers[static_cast<std::size_t>(w - 1)];
        EXPECT_EQ(endWithin(worker.pid, 30000), 0);
        // Read to its end: what is dropped is dropped here, not later.
        EXPECT_TRUE(eventually([&] { return worker.output->lastLine() == numberedLine(w, kLines); }));
    }

    expectAnotherDestinationServed();

    // The pipe is half full at most: this program's own messages still fit.
    const int size = ::fcntl(destination.read.get(), F_GETPIPE_SZ);
    int queued = 0;
    ASSERT_EQ(::ioctl(destination.read.get(), FIONREAD, &queued), 0);
    ASSERT_GT(size, 0);
    EXPECT_GT(queued, 0);
    EXPECT_LE(queued, size / 2);

    // The reader reads again. A marker line through a worker's pipe of its own comes after
    // everything held before it; one that finds the hold still full is dropped, so it is said
    // again until one arrives.
    int markerEnd = -1;
    const auto markers = WorkerOutput::open(markerEnd, destination.write.get());
    ASSERT_NE(markers, nullptr);
    const OwnedFd markerWrites(markerEnd);
    std::string text;
    for (int tries = 0; tries < 100 && !text.ends_with("marker\n"); ++tries) {
        ASSERT_EQ(::write(markerWrites.get(), "marker\n", 7), 7);
        text += readFor(destination.read.get(), SIZE_MAX, 200);
    }
    ASSERT_TRUE(text.ends_with("marker\n"))
        << text.size() << " bytes, ending \""
        << text.substr(text.size() - std::min<std::size_t>(text.size(), 40)) << "\"";
    std::vector<int> lastOf(kWorkers + 1, 0);
    std::size_t workerBytes = 0;
    std::size_t workerLines = 0;
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t end = text.find('\n', begin);
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        if (line == "marker") continue;
        int w = 0;
        int number = 0;
        const bool known = std::sscanf(line.c_str(), "w%d line %d", &w, &number) == 2 && w >= 1 &&
                           w <= kWorkers && line == numberedLine(w, number);
        ASSERT_TRUE(known) << "not a whole line: \"" << line << "\"";
        EXPECT_GT(number, lastOf[static_cast<std::size_t>(w)]) << line << " out of order";
        lastOf[static_cast<std::size_t>(w)] = number;
        workerBytes += line.size() + 1;
        ++workerLines;
    }
    EXPECT_LT(workerLines, static_cast<std::size_t>(kWorkers * kLines)) << "the newest lines are dropped";
    // More than the pipe took: the rest was held for the reader. No more than the hold (1 MiB),
    // the half pipe and what the workers' pipes and unfinished lines held besides.
    EXPECT_GT(workerBytes, 1024 * 1024);
    EXPECT_LE(workerBytes, 1024 * 1024 + static_cast<std::size_t>(size) / 2 + kWorkers * 2 * 64 * 1024);
}

// A line a worker leaves unfinished waits for its end while other workers' lines pass it, and gets a
// line end of its own when the worker ends without one: what follows on the destination, a direct
// write of this program too, is never joined to it.
TEST_F(WorkerOutputTest, AnUnfinishedLineIsJoinedByNothingElse) {
    test::TempFolder folder("vorn-worker-output");
    const fs::path go = folder.path() / "go";
    PipeEnds destination = makePipe();
    const int to = destination.write.get();
    const PassedOn halting = shellPassedOn(
        "printf 'first half'; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; echo ' second half'",
        STDOUT_FILENO, to);
    ASSERT_NE(halting.output, nullptr);
    ASSERT_GT(halting.pid, 0);
    // The unfinished line has been read.
    EXPECT_TRUE(eventually([&] { return halting.output->lastLine() == "first half"; }));
    const PassedOn whole = shellPassedOn("echo 'a whole line'", STDOUT_FILENO, to);
    ASSERT_GT(whole.pid, 0);
    EXPECT_EQ(endWithin(whole.pid, 10000), 0);
    EXPECT_EQ(readFor(destination.read.get(), 13, 10000), "a whole line\n");
    std::ofstream(go).put('\n');
    EXPECT_EQ(endWithin(halting.pid, 10000), 0);
    EXPECT_EQ(readFor(destination.read.get(), 23, 10000), "first half second half\n");

    const PassedOn unfinished = shellPassedOn("printf 'no line end'", STDOUT_FILENO, to);
    ASSERT_GT(unfinished.pid, 0);
    EXPECT_EQ(endWithin(unfinished.pid, 10000), 0);
    EXPECT_EQ(readFor(destination.read.get(), 12, 10000), "no line end\n");
    EXPECT_EQ(unfinished.output->lastLine(), "no line end");
    ASSERT_EQ(::write(to, "this program's own\n", 19), 19);
    EXPECT_EQ(readFor(destination.read.get(), 19, 10000), "this program's own\n");
}

// A look at the last line that reads a pipe to its end before the relay has looked at it (a start
// asking why a worker ended at once) leaves its lines to the relay, which passes them on at once,
// also when the wake that look sent was taken before the relay's next pass began. Many times over,
// so that some look comes in each place of the relay's pass.
TEST_F(WorkerOutputTest, WhatALookAtTheLastLineReadIsPassedOnAtOnce) {
    PipeEnds destination = makePipe();
    for (int i = 0; i < 300; ++i) {
        int writeEnd = -1;
        const std::shared_ptr<WorkerOutput> output = WorkerOutput::open(writeEnd, destination.write.get());
        ASSERT_NE(output, nullptr);
        const std::string line = numberedLine(1, i) + "\n";
        ASSERT_EQ(::write(writeEnd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(writeEnd);
        EXPECT_EQ(output->lastLine() + "\n", line);
        ASSERT_EQ(readFor(destination.read.get(), line.size(), 10000), line) << "look " << i;
    }
}

// A regular file is written at its own offset, shared with this program's writes, and takes all of
// a worker's output in order: nothing of what was there before is overwritten, nothing is dropped.
TEST_F(WorkerOutputTest, ARegularFileTakesEverythingAtItsOwnOffset) {
    test::TempFolder folder("vorn-worker-output");
    const fs::path file = folder.path() / "passed";
    const OwnedFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::write(fd.get(), "before\n", 7), 7);
    int writeEnd = -1;
    const auto output = WorkerOutput::open(writeEnd, fd.get());
    ASSERT_NE(output, nullptr);
    // Several pipes' worth: none of it may be dropped.
    const pid_t worker = spawnShell("seq 1 30000", STDOUT_FILENO, writeEnd);
    ::close(writeEnd);
    ASSERT_GT(worker, 0);
    EXPECT_EQ(endWithin(worker, 30000), 0);
    std::string expected = "before\n";
    for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\n";
    // The relay passes it on by itself, soon after.
    EXPECT_TRUE(eventually([&] { return textOf(file) == expected; }))
        << sameText(textOf(file), expected).message();
    EXPECT_EQ(output->lastLine(), "30000");
    ASSERT_EQ(::write(fd.get(), "after\n", 6), 6);
    EXPECT_TRUE(sameText(textOf(file), expected + "after\n"));
}

// What this process's standard error holds that its reader has not taken: a pipe's content, a
// socket's queue.
int queuedOnStandardError() {
    struct stat target {};
    int queued = 0;
    if (::fstat(STDERR_FILENO, &target) != 0 ||
        ::ioctl(STDERR_FILENO, S_ISSOCK(target.st_mode) ? TIOCOUTQ : FIONREAD, &queued) != 0)
        return 0;
    return queued;
}

// This process's exit passes the workers' output on a last time and ends the relay: with its
// standard error a pipe or a socket that nobody reads, a worker flooding it and output held for it,
// the exit is not held up. Seen in a process of its own (this test, run again there).
TEST_F(WorkerOutputTest, AProcessWhoseStandardErrorNobodyReadsExitsWhileAWorkerFloodsIt) {
    if (std::getenv("VORN_TEST_UNREAD_STANDARD_ERROR") != nullptr) {
        std::uint32_t error = 1;
        auto worker =
            WorkerProcess::start("/bin/sh", "sh -c \"exec yes 'a worker flooding its standard error' >&2\"",
                                 {.keepOutput = true}, error);
        ASSERT_TRUE(worker.has_value()) << error;
        // The flood has reached this process's standard error: the relay passes it on, and holds
        // what the stream does not take.
        EXPECT_TRUE(eventually([] { return queuedOnStandardError() >= 16 * 1024; }, 10000));
        // The worker is stopped here, as a program's end stops its workers; the exit follows.
        return;
    }
    const struct {
        const char* name;
        std::function<UnreadStream()> make;
    } cases[] = {
        {"a pipe nobody reads", unreadPipe},
        {"a socket nobody reads", unreadSocket},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder("vorn-worker-output");
        const fs::path out = folder.path() / "stdout";
        const OwnedFd outFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_GE(outFd.get(), 0);
        UnreadStream unread = c.make();
        ASSERT_GE(unread.passOnTo.get(), 0);
        const auto* self = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string filter =
            std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name();
        pid_t child = -1;
        {
            const ScopedEnv unreadError("VORN_TEST_UNREAD_STANDARD_ERROR", "1");
            child = spawnWith(fs::read_symlink("/proc/self/exe").string(), {"vorn_workloads_tests", filter},
                              outFd.get(), unread.passOnTo.get());
        }
        unread.passOnTo.reset();
        ASSERT_GT(child, 0);
        const auto status = endWithin(child, 20000);
        EXPECT_EQ(status, 0) << (status ? "" : "still running after 20 s, killed");
        const std::string said = textOf(out);
        EXPECT_NE(said.find("[  PASSED  ] 1 test."), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace vorn
