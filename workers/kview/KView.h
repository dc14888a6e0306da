#pragma once
// kinspect: a ptrace inspector for the CPU workers (a test tool, never shipped). It starts a worker
// as it would run (its own process group, killed when the inspector goes), lets it run, stops it
// and reads its registers, vector state, memory and allowed CPUs; it can single-step one pass of
// a kernel loop and count what the pass executes, stop at a symbol of the worker's executable, and
// make chosen system calls fail. Workers carry no code for it.

#include <sys/types.h>
#include <sys/user.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::kinspect {

// A system call to refuse: number, and optionally one argument that must match under a mask.
struct SyscallFailure {
    long number = -1;
    int argument = -1;  // 0..5, or -1 for any call of that number
    std::uint64_t mask = 0;
    std::uint64_t value = 0;
    int error = 0;  // errno given back
};

struct Launch {
    std::vector<std::string> argv;                         // argv[0] is the executable
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) ours
    std::vector<SyscallFailure> failures;
    std::optional<std::string> stopAt;  // symbol of the executable
    // The worker runs its kernel on a thread of its own: runFor stops only that thread (its newest),
    // and registers, vector state, steps and allowed CPUs are that thread's.
    bool kernelThread = false;
};

// Executed instructions of one pass, by class.
struct PassCounts {
    std::uint64_t total = 0;
    std::uint64_t fma = 0;       // vector fused multiply-adds of every kind and form
    std::uint64_t store = 0;     // vector and MMX stores
    std::uint64_t intStore = 0;  // general-register moves to memory
    std::uint64_t load = 0;      // vector moves from memory (the operands of FMAs not counted)
    std::uint64_t shuffle = 0;   // vshufps and vshufpd
    std::uint64_t pause = 0;
    std::uint64_t nop = 0;      // one-byte nop
    std::uint64_t longNop = 0;  // 0F 1F multi-byte nops
    std::uint64_t jcc = 0;
    std::uint64_t jmp = 0;  // unconditional, direct or indirect
    std::uint64_t imul = 0;
    std::uint64_t lea = 0;
    std::uint64_t dec = 0;  // dec and sub of an immediate 1
};

class Worker {
  public:
    // Starts the worker stopped at its first instruction (or at `stopAt`, after running to it).
    explicit Worker(const Launch& launch);
    // Attaches to thread `thread` of a worker started from `executable` and stops it there; the
    // thread is let go again (not killed) at the end.
    static std::unique_ptr<Worker> attach(pid_t thread, const std::string& executable);
    ~Worker();  // kills the process group and reaps it (an attached thread: detaches)
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    pid_t pid() const { return pid_; }

    // Lets the worker run for `time` (less if it ends), then stops its traced thread; the threads
    // it started run on untraced. False when it has ended.
    bool runFor(std::chrono::milliseconds time);
    // Lets the traced thread go on without waiting (threads it started run untraced).
    void release();
    // The ids of the worker's threads, the main thread first.
    std::vector<pid_t> threads() const;
    // Lets the worker run until it ends (killed after `limit`); its exit code, or nullopt.
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    bool exited() const { return exited_; }
    // Everything the worker wrote to standard output and standard error so far.
    std::string output();

    user_regs_struct registers();
    // Register `n` (0-31) as 64 bytes: xmm in bytes 0-15, the ymm half in 16-31, zmm in 32-63.
    std::array<std::uint8_t, 64> vector(int n);
    std::vector<std::uint8_t> read(std::uint64_t address, std::size_t size);
    std::string allowedCpus();  // Cpus_allowed_list of /proc/<pid>/status

    // One instruction; the new rip.
    std::uint64_t step();
    // Steps until rip is `address` (at most `limit` steps); false if never reached.
    bool stepTo(std::uint64_t address, std::uint64_t limit, PassCounts* counts = nullptr);
    // Steps to `loopStart`, then counts one pass back to it.
    std::optional<PassCounts> countPass(std::uint64_t loopStart, std::uint64_t limit = 1000000);

    // How many system calls were made to fail so far.
    std::uint64_t failedCalls() const { return failedCalls_; }

    // The address of a symbol of the worker's executable (linked without PIE).
    std::uint64_t symbol(const std::string& name);

  private:
    Worker(pid_t thread, const std::string& executable);
    void resume(bool syscalls);
    bool handleStop(int status);
    void drainOutput();

    user_regs_struct registersOf(pid_t tid);
    bool stopKernelThread();

    pid_t pid_ = -1;
    pid_t process_ = -1;  // pid_'s process (an attached thread's may be another)
    pid_t tid_ = -1;      // the thread inspected: the main thread, or the seized kernel thread
    bool kernelThread_ = false;
    int outFd_ = -1;
    std::string output_;
    std::string executable_;
    std::map<std::string, std::uint64_t> symbols_;  // of executable_, read on the first symbol()
    std::vector<SyscallFailure> failures_;
    std::map<pid_t, int> failing_;  // thread -> errno of the call it is in
    std::uint64_t failedCalls_ = 0;
    bool attached_ = false;
    bool exited_ = false;
    int pendingSignal_ = 0;  // a signal of the worker's own, delivered on the next resume
    int exitCode_ = 0;
};

// The symbols of `executable` and their addresses; the address of one of them.
std::map<std::string, std::uint64_t> symbolTable(const std::string& executable);
std::uint64_t symbolAddress(const std::string& executable, const std::string& name);

// Classifies the instruction at the start of `bytes` into `counts`.
void classify(const std::uint8_t* bytes, std::size_t size, PassCounts& counts);

}  // namespace vorn::kinspect
