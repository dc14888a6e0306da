#pragma once
// SIGINT, SIGTERM and SIGHUP end BrelPack as cleanly as a failed step does: the file it is writing
// (the intermediate cabinet, an extracted file) is removed, and a file that is being replaced as a
// whole (the target executable, its backup) is replaced first. The program runs on one thread.

#include <csignal>
#include <string>

namespace vorn::packer {

// Installs the handler of the three signals; once, before the first command.
void installStopSignals();

// The file a stop signal removes, as it is being written; clearPartialFile once it is whole.
void setPartialFile(const std::string& path);
void clearPartialFile();

// Holds the stop signals while it lives; one that came meanwhile ends the run when it goes.
class StopSignalsHeld {
  public:
    StopSignalsHeld();
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

  private:
    sigset_t previous_;
};

}  // namespace vorn::packer
