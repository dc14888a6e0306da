/*
 * Runs a child process with its standard input and output on two pipes, writing commands to one
 * and reading answers from the other. If a pipe cannot be made, the descriptors and the process id
 * stay at -1.
 */
#include "testing/LineProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace vorn::test {

LineProgram::LineProgram(const std::string& program, const std::vector<std::string>& arguments) {
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile; the dup2 copies in
    // the child lose the flag and survive.
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return;
    }
    // Built before the fork, so the child need not allocate memory.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
}

LineProgram::~LineProgram() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    killHard();
}

std::string LineProgram::ask(const std::string& command) {
    if (!send(command)) return "";
    return reply();
}

bool LineProgram::send(const std::string& command) {
    const std::string line = command + "\n";
    return ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

std::string LineProgram::reply() {
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char c;
        // Reads byte by byte, so nothing after the newline is taken from the next reply. End of
        // output returns what has been gathered.
        if (::read(out_, &c, 1) != 1 || c == '\n') return reply;
        reply += c;
    }
    return reply;
}

void LineProgram::killHard() {
    // Essential guard: kill with -1 would signal every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second call, such as the destructor's, do nothing.
    pid_ = -1;
}

}  // namespace vorn::test
