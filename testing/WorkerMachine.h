#pragma once
// A simulated machine for tests that start the CPU workers: a temporary state folder and a copy of
// a machine profile, both named in the environment the workers inherit, and the host CPUs the
// platform pins a simulated processor to.

#include <string>

#include "testing/TempFolder.h"

namespace vorn::test {

class WorkerMachine {
  public:
    // Uses `profile` (a name or a path) for this process and every worker it starts.
    explicit WorkerMachine(const std::string& profile = "pellor-s");
    ~WorkerMachine();
    WorkerMachine(const WorkerMachine&) = delete;
    WorkerMachine& operator=(const WorkerMachine&) = delete;

    const TempFolder& folder() const { return folder_; }

  private:
    TempFolder folder_;
};

// The host CPUs (a Cpus_allowed_list) that a thread pinned to processor `bit` of simulated `group`
// runs on, in this process: they depend on the host CPUs the test may use.
std::string hostCpusOf(unsigned short group, unsigned bit);

}  // namespace vorn::test
