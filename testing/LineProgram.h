#pragma once
// A program of the build in a process of its own, driven line by line: commands go to its standard
// input, each answer is a line of its standard output. The end of the object kills the process
// (SIGKILL) if it still runs: a test can leave a user of the driver holding what it took.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vorn::test {

class LineProgram {
  public:
    // `program`: a path; `arguments` follow it.
    explicit LineProgram(const std::string& program, const std::vector<std::string>& arguments = {});
    ~LineProgram();
    LineProgram(const LineProgram&) = delete;
    LineProgram& operator=(const LineProgram&) = delete;

    // Sends one command and answers the reply line ("" when none came within a minute).
    std::string ask(const std::string& command);
    bool send(const std::string& command);
    // The next line the program prints, without its end ("" when none came within a minute).
    std::string reply();
    // SIGKILL, and waits until the process is gone.
    void killHard();

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

}  // namespace vorn::test
