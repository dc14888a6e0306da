/*
 * Launches a worker through the platform layer's Windows-style process calls and then manages it
 * through the one handle that start() hands to the returned object. A null handle stands for "no
 * process" throughout: waits then report the worker as ended, the number queries give 0, and
 * stopping or closing does nothing. Destruction and move assignment both go through close(), which
 * runs stop() first unless release() was called, so either can block for the grace period and the
 * kill after it.
 */
#include "workloads/WorkerProcess.h"

#include <unistd.h>

#include <utility>

#include "platform/win/Console.h"
#include "platform/win/Files.h"
#include "platform/win/Handles.h"
#include "platform/win/Processes.h"
#include "platform/win/Window.h"

namespace vorn {

std::optional<WorkerProcess> WorkerProcess::start(const std::string& application,
                                                  const std::string& commandLine, const Startup& startup,
                                                  std::uint32_t& error) {
    // CreateProcessA takes a writable command line, so it gets a copy rather than the caller's
    // const string.
    std::string buffer = commandLine;
    win::STARTUPINFOA info{};
    info.cb = sizeof info;
    if (startup.hidden) {
        info.dwFlags |= win::STARTF_USESHOWWINDOW;
        info.wShowWindow = static_cast<win::WORD>(win::SW_HIDE);
    }
    // Explicit standard handles, none given: the worker's console output is discarded.
    if (startup.noStandardIo) info.dwFlags |= win::STARTF_USESTDHANDLES;
    std::shared_ptr<WorkerOutput> output;
    std::shared_ptr<WorkerOutput> errors;
    win::HANDLE outputEnd = nullptr;
    win::HANDLE errorEnd = nullptr;
    // noStandardIo wins when both options are set: no pipes are made and lastOutputLine() stays
    // empty.
    if (startup.keepOutput && !startup.noStandardIo) {
        // One pipe per stream, each passed on to this program's own: a worker says why it ends on
        // either.
        const auto pipeTo = [](int passOnTo, std::shared_ptr<WorkerOutput>& kept) -> win::HANDLE {
            int writeEnd = -1;
            kept = WorkerOutput::open(writeEnd, passOnTo);
            if (!kept) return nullptr;
            return win::insertHandle(
                std::make_shared<win::FileDescriptorObject>(writeEnd, win::FileDescriptorObject::Kind::Pipe));
        };
        outputEnd = pipeTo(STDOUT_FILENO, output);
        errorEnd = pipeTo(STDERR_FILENO, errors);
        // The flag covers all three standard handles at once, so one working pipe means the other
        // two must be filled in as well. If only the error pipe was made, for example, input and
        // output get this program's own handles.
        if (outputEnd != nullptr || errorEnd != nullptr) {
            info.dwFlags |= win::STARTF_USESTDHANDLES;
            info.hStdInput = win::GetStdHandle(win::STD_INPUT_HANDLE);
            info.hStdOutput = outputEnd != nullptr ? outputEnd : win::GetStdHandle(win::STD_OUTPUT_HANDLE);
            info.hStdError = errorEnd != nullptr ? errorEnd : win::GetStdHandle(win::STD_ERROR_HANDLE);
        }
    }
    win::DWORD flags = 0;
    if (startup.tied) flags |= win::CREATE_TIED_TO_CALLER;
    if (startup.normalPriority) flags |= win::NORMAL_PRIORITY_CLASS;
    win::PROCESS_INFORMATION created{};
    const bool started = win::CreateProcessA(application.c_str(), buffer.data(), nullptr, nullptr, win::FALSE,
                                             flags, nullptr, nullptr, &info, &created) != win::FALSE;
    // Read before the CloseHandle calls below, which could replace the last error.
    if (!started) error = win::GetLastError();
    // Only the worker holds the write ends: the pipes end when the worker does.
    if (outputEnd != nullptr) win::CloseHandle(outputEnd);
    if (errorEnd != nullptr) win::CloseHandle(errorEnd);
    if (!started) return std::nullopt;
    if (created.hThread != nullptr) win::CloseHandle(created.hThread);
    error = 0;
    // A start that succeeds without a process passes a null handle here, giving an object that
    // counts as ended.
    return WorkerProcess(created.hProcess, startup.stopGraceMs, std::move(output), std::move(errors));
}

WorkerProcess::~WorkerProcess() {
    close();
}

// Nulling the source's handle makes its later close() return at once, so the worker is neither
// stopped nor closed twice.
WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)),
      released_(other.released_.load()),
      stopGraceMs_(other.stopGraceMs_),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)),
      label_(std::move(other.label_)) {}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
    // Without this check a self-move would stop the worker and lose its handle.
    if (this != &other) {
        // The worker held so far is dealt with first, under its own released_ and stopGraceMs_,
        // before both are overwritten.
        close();
        process_ = std::exchange(other.process_, nullptr);
        released_ = other.released_.load();
        stopGraceMs_ = other.stopGraceMs_;
        output_ = std::move(other.output_);
        errors_ = std::move(other.errors_);
        label_ = std::move(other.label_);
    }
    return *this;
}

std::uint32_t WorkerProcess::processId() const {
    return process_ != nullptr ? win::GetProcessId(process_) : 0;
}

bool WorkerProcess::ended() const {
    return waitFor(0);
}

bool WorkerProcess::ending() const {
    return process_ == nullptr || win::ProcessEndUnderWay(process_);
}

bool WorkerProcess::waitFor(std::uint32_t ms) const {
    // A timeout and a failed wait both give false, so false does not prove that the worker still
    // runs.
    return process_ == nullptr || win::WaitForSingleObject(process_, ms) == win::WAIT_OBJECT_0;
}

std::uint32_t WorkerProcess::exitCode() const {
    win::DWORD code = 0;
    // 0 also comes back without a process or when the query fails, and it is the code terminate()
    // sets, so 0 alone does not show a normal exit.
    if (process_ == nullptr || !win::GetExitCodeProcess(process_, &code)) return 0;
    return code;
}

std::string WorkerProcess::lastOutputLine() const {
    // What it said on its standard error is its reason for ending, where it said anything there.
    if (errors_) {
        if (std::string said = errors_->lastLine(); !said.empty()) return said;
    }
    return output_ ? output_->lastLine() : std::string();
}

void WorkerProcess::terminate() {
    if (process_ != nullptr) win::TerminateProcess(process_, 0);
}

void WorkerProcess::terminateAll(const std::vector<std::shared_ptr<WorkerProcess>>& workers,
                                 std::uint32_t boundMs) {
    std::vector<win::HANDLE> processes;
    processes.reserve(workers.size());
    for (const auto& worker : workers) {
        // The handles are only borrowed; the shared pointers in `workers` keep them open during
        // the call.
        if (worker != nullptr && worker->process_ != nullptr) processes.push_back(worker->process_);
    }
    if (processes.empty()) return;
    win::TerminateProcesses(static_cast<win::DWORD>(processes.size()), processes.data(), 0, boundMs);
}

bool WorkerProcess::stop() {
    // With a grace of 500 ms, a worker that ends after 120 ms gives true; one still running at 500
    // ms is killed and gives false. One that had already ended gives true without being asked.
    if (process_ == nullptr || ended()) return true;
    win::RequestProcessEnd(process_);
    if (waitFor(stopGraceMs_)) return true;
    terminate();
    return false;
}

void WorkerProcess::close() {
    if (process_ == nullptr) return;
    // A worker let go is left running: the platform reaps it once it ends.
    if (!released_) stop();
    // The member is null afterwards, so a repeated close(), such as the destructor's after an
    // explicit one, does nothing.
    win::CloseHandle(std::exchange(process_, nullptr));
}

}  // namespace vorn
