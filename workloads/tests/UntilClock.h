#pragma once
// For the workloads' launch pauses: a clock whose waits last until a condition holds (bounded, real
// time) instead of the time asked for; one whose command-thread pauses do and whose threads' pauses
// wait for the test; one that acts in its first pause; and what such a condition asks of the
// started programs, read from /proc without reaping them.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "app/Clock.h"
#include "testing/TestSupport.h"

namespace vorn::test {

class UntilClock final : public Clock {
  public:
    explicit UntilClock(std::function<bool()> done) : done_(std::move(done)) {}
    time_point now() const override { return time_point{} + now_.load(); }
    bool waitUntil(time_point deadline, std::stop_token stop) override {
        ++waits_;
        met_ = eventually(done_, 60000);
        if (deadline > now()) now_ = deadline - time_point{};
        return !stop.stop_requested();
    }
    int waits() const { return waits_; }
    // Whether the condition held at the end of the last wait.
    bool met() const { return met_; }

  private:
    const std::function<bool()> done_;
    std::atomic<duration> now_{duration::zero()};
    std::atomic<int> waits_{0};
    std::atomic<bool> met_{false};
};

// A clock the test moves (ManualClock), whose pauses that no stop can cut short (the command
// thread's launch pauses) first last until `settled` holds (bounded, real time): a start then
// answers once its workers have come up, or ended.
class SettleClock final : public Clock {
  public:
    explicit SettleClock(std::function<bool()> settled) : settled_(std::move(settled)) {}
    time_point now() const override { return manual.now(); }
    bool waitUntil(time_point deadline, std::stop_token stop) override {
        if (!stop.stop_possible()) eventually(settled_, 60000);
        return manual.waitUntil(deadline, std::move(stop));
    }
    ManualClock manual;

  private:
    const std::function<bool()> settled_;
};

// A clock the test moves (ManualClock), whose first pause first lasts until `ready` holds (bounded,
// real time) and then runs `then`: what comes in the pause after a start's first package or device,
// once its workers are seen to run.
class FirstPauseClock final : public Clock {
  public:
    FirstPauseClock(std::function<bool()> ready, std::function<void()> then)
        : ready_(std::move(ready)), then_(std::move(then)) {}
    time_point now() const override { return manual.now(); }
    bool waitUntil(time_point deadline, std::stop_token stop) override {
        if (!paused_.exchange(true)) {
            eventually(ready_, 60000);
            then_();
        }
        return manual.waitUntil(deadline, std::move(stop));
    }
    ManualClock manual;

  private:
    const std::function<bool()> ready_;
    const std::function<void()> then_;
    std::atomic<bool> paused_{false};
};

// Whether the process has ended: gone, or a zombie its parent has not reaped yet.
inline bool processEnded(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const auto name = text.rfind(')');
    if (name == std::string::npos || name + 2 >= text.size()) return true;
    const char state = text[name + 2];
    return state == 'Z' || state == 'X';
}

// Whether a child of this process named `program` (as the kernel keeps it, at most 15 characters)
// is in a state `wanted` accepts. A child that has not yet become the program still carries its
// parent's name, so it counts as neither running nor ended.
template <typename StatePredicate>
bool childInState(const std::string& program, StatePredicate wanted) {
    const std::string pid = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string text;
        if (!std::getline(in, text)) continue;
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size()) continue;
        if (text.compare(open + 1, close - open - 1, program.substr(0, 15)) != 0) continue;
        const char state = text[close + 2];
        const auto parent = text.substr(close + 4, text.find(' ', close + 4) - (close + 4));
        if (parent == pid && wanted(state)) return true;
    }
    return false;
}

// Whether a child of this process named `program` still runs.
inline bool childRuns(const std::string& program) {
    return childInState(program, [](char state) { return state != 'Z' && state != 'X'; });
}

// Whether a child of this process named `program` has ended and waits to be reaped.
inline bool childEnded(const std::string& program) {
    return childInState(program, [](char state) { return state == 'Z'; });
}

}  // namespace vorn::test
