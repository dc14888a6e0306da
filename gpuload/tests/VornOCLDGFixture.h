/*
 * Launches the program as a child process in a controlled environment and gathers what it did. A
 * test first calls configure, which writes a JSON description of platforms and devices into the
 * test's own temporary folder, then run, which starts the child through start and returns its
 * output and exit code. The child finds that description through environment variables, so
 * configure has to come first. The call trace lands in the same folder, where trace reads it back
 * once the child has ended.
 */
#pragma once
// Runs VornOCLDG against configurations of the OpenCL stand-in: console, exit code and call trace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vorn::gpuload {
using nlohmann::json;

struct Outcome {
    std::string out;
    std::string err;
    // The exit status, or 128 plus the signal number if a signal ended the program: 137 for
    // SIGKILL.
    int code = -1;
};

// The bus is json rather than an integer so that a case can also pass null.
inline json gpu(const std::string& name, json bus = 3) {
    return json{{"name", name}, {"type", "GPU"}, {"pci_bus", bus}};
}

inline json platform(const std::string& name, json devices) {
    return json{{"name", name}, {"devices", devices}};
}

// Returns bytes, or 0 when the entry cannot be read, which makes a test that needs memory skip
// itself.
inline std::size_t availableMemory() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::size_t kib = 0;
    while (in >> key >> kib) {
        if (key == "MemAvailable:") return kib * 1024;
        // Drops the unit and the rest of the line so that the next read starts at a key.
        in.ignore(256, '\n');
    }
    return 0;
}

class VornOCLDGTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorn-oclgd-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // Left empty: an OpenCL loader pointed here finds no vendor and so no platform.
        std::filesystem::create_directory(folder_ / "no-vendors");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Writes the stand-in's configuration; launches past the limit end the program with 0.
    void configure(json platforms, json extra = json::object()) {
        json doc{{"platforms", platforms}, {"trace", (folder_ / "trace.txt").string()}, {"execute", false}};
        // Keys in extra replace the defaults above, so a test can pass an empty trace path, for
        // example.
        doc.update(extra);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a child can read it.
        std::ofstream(folder_ / "config.json") << doc.dump(2);
    }

    // Starts VornOCLDG with the arguments and the given standard input, output and error.
    pid_t start(std::vector<std::string> args, int in, int out, int err, bool noVendors = false,
                rlim_t addressSpace = 0) {
        const std::string program = VORN_BIN_DIR "/VornOCLDG";
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            // Inherited values of the variables set below are dropped, since with two entries of
            // one name the child might see the wrong one. Including the "=" matches whole names
            // only.
            if (entry.rfind("OCL_ICD_VENDORS=", 0) != 0 && entry.rfind("QUORL_OPENCL_CONFIG=", 0) != 0 &&
                entry.rfind("POCL_CACHE_DIR=", 0) != 0 && entry.rfind("OCL_ICD_PLATFORM_SORT=", 0) != 0 &&
                entry.rfind("QUORL_STATE_DIR=", 0) != 0) {
                env.push_back(entry);
            }
        }
        env.push_back("OCL_ICD_VENDORS=" + (noVendors ? (folder_ / "no-vendors").string()
                                                      : std::string(VORN_BIN_DIR "/opencl-vendors")));
        env.push_back("QUORL_OPENCL_CONFIG=" + (folder_ / "config.json").string());
        env.push_back("OCL_ICD_PLATFORM_SORT=none");  // the stand-in's order, as configured
        env.push_back("POCL_CACHE_DIR=" + (folder_ / "pocl").string());
        env.push_back("QUORL_STATE_DIR=" + (folder_ / "state").string());  // where its launches are reported
        // The argument and environment arrays are built before the fork, so the child allocates
        // nothing before execve. They point into args and env, which must not change from here on.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t pid = ::fork();
        // dup2 clears close-on-exec on the copies, so descriptors opened with that flag reach the
        // program only as its standard streams. Exit code 127 means that execve failed.
        if (pid == 0) {
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // Set in the child, the limit spares the test process and carries over execve; 0 means
            // no limit.
            if (addressSpace != 0) {
                const rlimit r{addressSpace, addressSpace};
                ::setrlimit(RLIMIT_AS, &r);
            }
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        // The caller has to wait for this process.
        return pid;
    }

    // Runs VornOCLDG with the arguments and no console input; a bounded wait, the program killed
    // past it.
    Outcome run(std::vector<std::string> args, bool noVendors = false, rlim_t addressSpace = 0,
                std::chrono::seconds limit = std::chrono::seconds(240)) {
        int out[2], err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The parent closes its copies of the write ends right after this, or the reads below
        // would never see the end of the output.
        const pid_t pid = start(std::move(args), none, out[1], err[1], noVendors, addressSpace);
        ::close(none);
        ::close(out[1]);
        ::close(err[1]);
        Outcome result;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Both pipes are watched together, because a child blocked on a full error pipe would
        // never finish its standard output.
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int open = 2;
        bool killed = false;
        while (open > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::kill(pid, SIGKILL);
                killed = true;
                break;
            }
            // A timeout or an interrupted call goes back to the deadline check.
            if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // A hang-up without data also leads to a read, which returns 0 and closes that
                // end. poll ignores entries whose descriptor is -1.
                if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
                char buffer[4096];
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                } else {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
                }
            }
        }
        // Only a run cut off at the deadline still has descriptors open here.
        for (auto& f : fds) {
            if (f.fd >= 0) ::close(f.fd);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_FALSE(killed) << "VornOCLDG did not end in time";
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

    // A missing file gives an empty list, which tests take as no OpenCL call made.
    std::vector<std::string> trace() {
        std::ifstream in(folder_ / "trace.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::filesystem::path folder_;
};

inline const char* const kBanner =
    "\n\n*****************************************************************************\n"
    "*\t\t\t\tKesh Discrete Graphics Workload\t\t\t\t\t\t\t \t *\n"
    "*****************************************************************************\n\n";
inline const char* const kTestError = "\nError occurred while trying to run test. Exiting...\n";

// Whether the parts appear in the text in this order.
inline ::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const auto& p : parts) {
        const std::size_t found = text.find(p, at);
        if (found == std::string::npos) {
            return ::testing::AssertionFailure() << "missing (in order) \"" << p << "\" in:\n" << text;
        }
        // The search resumes after the match, so parts cannot overlap, though other text may lie
        // between them: "ab" twice is found in "abab" but not in "ab".
        at = found + p.size();
    }
    return ::testing::AssertionSuccess();
}

// json::array is spelled out so that a single element stays a list of one.
inline const json kOneGpu =
    json::array({platform("Quorl(R) OpenCL Graphics", json::array({gpu("Quorl Graphics")}))});

}  // namespace vorn::gpuload
