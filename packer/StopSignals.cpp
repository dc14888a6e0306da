#include "packer/StopSignals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace vorn::packer {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The path the handler removes; the text it points to lives in partialText until it is replaced,
// and is withdrawn from the handler before that.
std::atomic<const char*> partialPath{nullptr};
std::string partialText;
static_assert(std::atomic<const char*>::is_always_lock_free);

void onStopSignal(int number) {
    if (const char* path = partialPath.load()) ::unlink(path);
    // The run ends as the signal's own default would end it, so its caller sees the signal.
    ::signal(number, SIG_DFL);
    ::raise(number);
}

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : kStopSignals) sigaddset(&set, number);
    return set;
}

}  // namespace

void installStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int number : kStopSignals) {
        // A run started to outlive its terminal (nohup) keeps SIGHUP ignored.
        struct sigaction current {};
        if (number == SIGHUP && sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        sigaction(number, &action, nullptr);
    }
}

void setPartialFile(const std::string& path) {
    partialPath = nullptr;
    partialText = path;
    partialPath = partialText.c_str();
}

void clearPartialFile() {
    partialPath = nullptr;
}

StopSignalsHeld::StopSignalsHeld() {
    const sigset_t set = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

StopSignalsHeld::~StopSignalsHeld() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace vorn::packer
