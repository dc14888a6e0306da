/*
 * Drives another process through ptrace: a Worker forks and traces an executable or seizes a
 * running thread, and its other methods act on that tracee. Control alternates between resume(),
 * which sets the main or attached thread going, and waitpid(), whose status handleStop() sorts
 * into exits, system-call stops and signal stops. Registers, vector state and steps go through
 * tid_, which equals pid_ until stopKernelThread() moves it to another thread; those calls need
 * that thread to be stopped. Stepping feeds the bytes at each rip to classify(), which tallies
 * instructions by class. Symbol addresses come straight from the ELF file and are used
 * unrelocated.
 */
#include "workers/kview/KView.h"

#include <cpuid.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vorn::kinspect {

namespace {

using Clock = std::chrono::steady_clock;

// The message takes errno as it stands at this call, so call it directly after the system call
// that failed.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("kinspect: " + what + ": " + std::strerror(errno));
}

// Offsets of the XSAVE components in the standard form, from this processor.
std::uint32_t componentOffset(unsigned component) {
    // Leaf 0xD with the component as subleaf returns that component's byte offset in EBX. If the
    // processor lacks the leaf, the outputs stay zero, hence the initialisers.
    unsigned a = 0, b = 0, c = 0, d = 0;
    __get_cpuid_count(0xD, component, &a, &b, &c, &d);
    return b;
}

// The order is that of the kernel's system-call convention, not of C functions: the fourth
// argument is in r10 because the syscall instruction itself overwrites rcx.
std::uint64_t argumentOf(const user_regs_struct& r, int n) {
    switch (n) {
        case 0:
            return r.rdi;
        case 1:
            return r.rsi;
        case 2:
            return r.rdx;
        case 3:
            return r.r10;
        case 4:
            return r.r8;
        default:
            return r.r9;
    }
}

// The process of thread `tid`.
pid_t processOf(pid_t tid) {
    // When the status file cannot be opened the loop body never runs, and the thread id itself is
    // returned as the process id.
    std::ifstream in("/proc/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Tgid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(5)));
    }
    return tid;
}

}  // namespace

Worker::Worker(const Launch& launch)
    : kernelThread_(launch.kernelThread), executable_(launch.argv.at(0)), failures_(launch.failures) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        // The "=" is part of the comparison, so an override of PATH drops "PATH=/bin" but keeps
        // "PATHS=x".
        for (const auto& [k, v] : launch.env) replaced = replaced || entry.rfind(k + "=", 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [k, v] : launch.env) env.push_back(k + "=" + v);
    // These arrays only borrow the characters of launch.argv and env, which must stay unchanged
    // until the exec. They are built before the fork so that the child has nothing left to
    // allocate.
    std::vector<char*> argv, envp;
    for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int out[2];
    // Close-on-exec removes both pipe ends from the new program, while the copies that dup2 makes
    // on descriptors 1 and 2 do not inherit the flag and stay open.
    if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    // Parent and child both call setpgid, so the group exists whichever of them runs first, and
    // the destructor can signal it by negative pid.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl. A changed parent id
        // shows that it had already died, so the child leaves by itself.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    process_ = pid_;
    tid_ = pid_;
    ::close(out[1]);
    outFd_ = out[0];
    ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
    int status = 0;
    // A successful exec under PTRACE_TRACEME stops with SIGTRAP. A failed one reaches _exit(127),
    // which arrives here as an exit rather than a stop.
    if (::waitpid(pid_, &status, __WALL) != pid_ || !WIFSTOPPED(status)) {
        exited_ = true;
        throw std::runtime_error("kinspect: " + executable_ + " did not start");
    }
    ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_EXITKILL | PTRACE_O_TRACESYSGOOD);
    if (launch.stopAt) {
        const std::uint64_t at = symbol(*launch.stopAt);
        // PEEKTEXT returns the word itself, so -1 can be real data; only an errno cleared
        // beforehand tells it from a failure.
        errno = 0;
        // On little-endian x86 the low byte of this word is the byte at `at`. Replacing it with
        // the int3 opcode turns a word ending in E5894855 into one ending in E58948CC, and the
        // whole word is kept to be put back.
        const long original = ::ptrace(PTRACE_PEEKTEXT, pid_, at, nullptr);
        if (errno != 0) fail("peek " + *launch.stopAt);
        ::ptrace(PTRACE_POKETEXT, pid_, at, (original & ~0xFFL) | 0xCC);
        // Other stops on the way are passed over. The breakpoint is recognised by rip, which int3
        // leaves one byte on: a symbol at 0x401000 stops with rip 0x401001.
        for (;;) {
            resume(!failures_.empty());
            if (::waitpid(pid_, &status, __WALL) != pid_) fail("wait");
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                exited_ = true;
                throw std::runtime_error("kinspect: ended before " + *launch.stopAt + "\n" + output());
            }
            if (handleStop(status) && WSTOPSIG(status) == SIGTRAP && registers().rip == at + 1) break;
        }
        ::ptrace(PTRACE_POKETEXT, pid_, at, original);
        // With the original byte back in place, rip must return to the symbol, or execution would
        // go on in the middle of the overwritten instruction.
        auto r = registers();
        r.rip = at;
        ::ptrace(PTRACE_SETREGS, pid_, nullptr, &r);
    }
}

Worker::Worker(pid_t thread, const std::string& executable)
    : pid_(thread), process_(processOf(thread)), tid_(thread), executable_(executable), attached_(true) {
    // Seizing does not stop the thread, so the interrupt has to follow. PTRACE_O_EXITKILL is not
    // set here, unlike for a started worker.
    if (::ptrace(PTRACE_SEIZE, pid_, nullptr, nullptr) != 0) fail("seize " + std::to_string(thread));
    if (::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0) fail("interrupt");
    int status = 0;
    if (::waitpid(pid_, &status, __WALL) != pid_ || !WIFSTOPPED(status))
        fail("stop " + std::to_string(thread));
}

std::unique_ptr<Worker> Worker::attach(pid_t thread, const std::string& executable) {
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Worker>(new Worker(thread, executable));
}

void Worker::release() {
    resume(!failures_.empty());
}

std::vector<pid_t> Worker::threads() const {
    std::vector<pid_t> ids;
    const std::string folder = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    // The first test puts pid_ ahead of the rest and the second orders the others by id: with pid_
    // 50, the ids 70, 40, 50 become 50, 40, 70.
    std::sort(ids.begin(), ids.end(),
              [&](pid_t a, pid_t b) { return (a == pid_) != (b == pid_) ? a == pid_ : a < b; });
    return ids;
}

Worker::~Worker() {
    // An attached worker has no output pipe, so returning before the close below leaves nothing
    // open.
    if (attached_) {
        ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        return;
    }
    if (pid_ > 0 && !exited_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        // A seized thread is reaped first: the leader is not reaped while a traced thread remains.
        if (tid_ != pid_) {
            while (::waitpid(tid_, &status, __WALL) == tid_ && !WIFEXITED(status) && !WIFSIGNALED(status)) {
            }
        }
        // A stop may still be reported ahead of the death, so waiting goes on until an exit or a
        // fatal signal is seen, or waitpid fails.
        while (::waitpid(pid_, &status, __WALL) == pid_ && !WIFEXITED(status) && !WIFSIGNALED(status)) {
        }
    }
    if (outFd_ >= 0) ::close(outFd_);
}

void Worker::resume(bool syscalls) {
    // Taking the signal out before resuming makes sure it is delivered once. PTRACE_SYSCALL adds a
    // stop at both entry and exit of system calls, so callers ask for it only when there are
    // failures to inject.
    const int signal = pendingSignal_;
    pendingSignal_ = 0;
    ::ptrace(syscalls ? PTRACE_SYSCALL : PTRACE_CONT, pid_, nullptr, signal);
}

// True for a stop the caller should see; syscall stops are handled here and resumed.
bool Worker::handleStop(int status) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        exited_ = true;
        // The signed cast makes exit status 255 read as -1, while death by signal 9 gives 137, as
        // a shell reports it.
        exitCode_ =
            WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : 128 + WTERMSIG(status);
        return true;
    }
    const int signal = WSTOPSIG(status);
    // PTRACE_O_TRACESYSGOOD sets bit 0x80 on system-call stops, which keeps them apart from the
    // plain SIGTRAP of a breakpoint or a step.
    if (signal == (SIGTRAP | 0x80)) {
        auto r = registersOf(pid_);
        // An entry in failing_ means that this thread's call was cancelled at its entry, so this
        // stop is its exit. The kernel reports errors as negative numbers: error 12 puts -12 in
        // rax. Erasing the entry lets the next stop be examined as a new call.
        if (auto it = failing_.find(pid_); it != failing_.end()) {
            r.rax = static_cast<std::uint64_t>(-static_cast<long>(it->second));
            ::ptrace(PTRACE_SETREGS, pid_, nullptr, &r);
            failing_.erase(it);
        } else if (r.rax == static_cast<std::uint64_t>(-ENOSYS)) {  // a call's entry
            for (const auto& f : failures_) {
                // The first matching rule wins. With mask 0x20 and value 0x20, an argument of 0x22
                // matches and 0x02 does not; a negative argument index skips the test.
                if (static_cast<long>(r.orig_rax) == f.number &&
                    (f.argument < 0 || (argumentOf(r, f.argument) & f.mask) == f.value)) {
                    // No system call has number -1, so the kernel runs nothing, yet the exit stop
                    // still comes and the chosen error is written there.
                    r.orig_rax = static_cast<std::uint64_t>(-1);
                    ::ptrace(PTRACE_SETREGS, pid_, nullptr, &r);
                    failing_[pid_] = f.error;
                    ++failedCalls_;
                    break;
                }
            }
        }
        return false;
    }
    // SIGTRAP and SIGSTOP are taken as the tracer's own and dropped. Other signals belong to the
    // worker and would be lost if resume() did not pass them on.
    if (signal != SIGTRAP && signal != SIGSTOP) pendingSignal_ = signal;
    return true;
}

// Seizes the newest thread of the worker and stops it alone; false when the worker has no second
// thread.
bool Worker::stopKernelThread() {
    // The highest id counts as the newest: with pid_ 100 and threads 100, 101 and 104, thread 104
    // is chosen.
    pid_t newest = -1;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        if (tid != pid_ && tid > newest) newest = tid;
    }
    if (newest < 0) return false;
    // A thread seized by an earlier run is still traced and cannot be seized again; it only needs
    // another interrupt.
    if (newest != tid_ && ::ptrace(PTRACE_SEIZE, newest, nullptr, nullptr) != 0) fail("seize");
    tid_ = newest;
    if (::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0) fail("interrupt");
    int status = 0;
    if (::waitpid(tid_, &status, __WALL) != tid_) fail("wait for the kernel thread");
    return true;
}

bool Worker::runFor(std::chrono::milliseconds time) {
    if (exited_) return false;
    const auto deadline = Clock::now() + time;
    // resume() acts on pid_ alone, so a kernel thread stopped by the previous run has to be
    // continued separately.
    if (tid_ != pid_) ::ptrace(PTRACE_CONT, tid_, nullptr, 0);
    resume(!failures_.empty());
    bool stopping = false;
    for (;;) {
        int status = 0;
        // Until a stop has been requested this only polls, so that the deadline is noticed;
        // afterwards it blocks, because a stop or an exit must come.
        const pid_t got = ::waitpid(pid_, &status, __WALL | (stopping ? 0 : WNOHANG));
        // Emptying the pipe on every round keeps a talkative worker from blocking on a full one.
        drainOutput();
        if (got == pid_) {
            const bool visible = handleStop(status);
            if (exited_) return false;
            // Only a SIGSTOP seen after the request ends the run. Other stops are resumed, with
            // any held signal delivered.
            if (visible && stopping && WSTOPSIG(status) == SIGSTOP) return true;
            resume(!failures_.empty());
            continue;
        }
        if (got < 0 && errno != EINTR) fail("wait");
        if (!stopping && Clock::now() >= deadline) {
            // The kernel thread gets ten more seconds to appear. After that the main thread is
            // stopped instead, as for a worker without one.
            if (kernelThread_ && Clock::now() < deadline + std::chrono::seconds(10)) {
                // Until the worker has started its kernel thread, it runs on.
                if (stopKernelThread()) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // Sent to the traced thread alone: one sent to the process goes to another thread when
            // the traced one is in a system-call stop, and that thread's group stop would hold
            // every untraced thread for good (only the traced one is resumed).
            ::syscall(SYS_tgkill, process_, pid_, SIGSTOP);
            stopping = true;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::optional<int> Worker::waitExit(std::chrono::milliseconds limit) {
    if (!exited_) {
        runFor(limit);
    }
    drainOutput();
    // At the limit the worker is left as runFor() left it; for a started worker the kill comes
    // with the destructor.
    if (!exited_) return std::nullopt;
    return exitCode_;
}

void Worker::drainOutput() {
    char buffer[4096];
    // The descriptor is non-blocking, so the loop ends with an error once the pipe is empty, or
    // with 0 once no writer remains.
    for (ssize_t n; outFd_ >= 0 && (n = ::read(outFd_, buffer, sizeof buffer)) > 0;) {
        output_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string Worker::output() {
    drainOutput();
    return output_;
}

user_regs_struct Worker::registers() {
    return registersOf(tid_);
}

user_regs_struct Worker::registersOf(pid_t tid) {
    // The thread is a parameter because handleStop() needs the registers of pid_ even when tid_ is
    // the kernel thread.
    user_regs_struct r{};
    if (::ptrace(PTRACE_GETREGS, tid, nullptr, &r) != 0) fail("registers");
    return r;
}

std::array<std::uint8_t, 64> Worker::vector(int n) {
    std::vector<std::uint8_t> area(16384);
    iovec io{area.data(), area.size()};
    if (::ptrace(PTRACE_GETREGSET, tid_, reinterpret_cast<void*>(NT_X86_XSTATE), &io) != 0) fail("xstate");
    std::uint64_t present = 0;
    // The XSAVE header starts at byte 512, and its first eight bytes are a bitmap of the
    // components that hold state. Those with a clear bit are in their initial state, so their part
    // of the result stays zero.
    std::memcpy(&present, area.data() + 512, 8);
    std::array<std::uint8_t, 64> v{};
    auto copy = [&](unsigned component, std::size_t from, std::size_t to, std::size_t size) {
        if (component > 1 && (present & (std::uint64_t{1} << component)) == 0) return;  // initial: zero
        std::memcpy(v.data() + to, area.data() + from, size);
    };
    // The low sixteen registers are split over three components. For n = 3, bytes 0-15 come from
    // 160 + 48 = 208, bytes 16-31 from 48 into component 2, and bytes 32-63 from 96 into component
    // 6.
    if (n < 16) {
        copy(1, 160 + 16 * static_cast<std::size_t>(n), 0, 16);
        copy(2, componentOffset(2) + 16 * static_cast<std::size_t>(n), 16, 16);
        copy(6, componentOffset(6) + 32 * static_cast<std::size_t>(n), 32, 32);
    } else {
        // Registers 16 to 31 are stored whole in component 7, so n = 17 starts 64 bytes into it.
        copy(7, componentOffset(7) + 64 * static_cast<std::size_t>(n - 16), 0, 64);
    }
    return v;
}

std::vector<std::uint8_t> Worker::read(std::uint64_t address, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    const std::string path = "/proc/" + std::to_string(pid_) + "/mem";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + path);
    const ssize_t n = ::pread(fd, bytes.data(), size, static_cast<off_t>(address));
    ::close(fd);
    // A partial read, such as one running past the end of a mapping, counts as a failure, so
    // callers never get a half-filled buffer.
    if (n != static_cast<ssize_t>(size)) fail("read memory");
    return bytes;
}

std::string Worker::allowedCpus() {
    // Affinity belongs to a thread, so the status file of tid_ is read rather than that of the
    // process.
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid_) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Cpus_allowed_list:", 0) == 0) {
            const auto start = line.find_first_not_of(" \t", 18);
            return line.substr(start);
        }
    }
    return {};
}

std::uint64_t Worker::step() {
    if (::ptrace(PTRACE_SINGLESTEP, tid_, nullptr, 0) != 0) fail("step");
    int status = 0;
    if (::waitpid(tid_, &status, __WALL) != tid_) fail("wait");
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        handleStop(status);
        throw std::runtime_error("kinspect: the worker ended while stepping\n" + output());
    }
    // Signals are not held back here as in handleStop(): a stop for anything but SIGTRAP ends the
    // stepping with an exception.
    if (WSTOPSIG(status) != SIGTRAP) {
        throw std::runtime_error("kinspect: signal " + std::to_string(WSTOPSIG(status)) + " while stepping");
    }
    return registers().rip;
}

bool Worker::stepTo(std::uint64_t address, std::uint64_t limit, PassCounts* counts) {
    std::uint64_t rip = registers().rip;
    for (std::uint64_t i = 0; i < limit; ++i) {
        // When counting, a start at `address` itself must not end the pass before it begins, so a
        // match is accepted only after a step. A loop of five instructions is thus classified five
        // times.
        if (rip == address && (counts == nullptr || i > 0)) return true;
        if (counts != nullptr) {
            // An x86 instruction has at most 15 bytes, so 16 always cover it. They are read before
            // the step, while rip still points at the instruction about to run.
            const auto bytes = read(rip, 16);
            classify(bytes.data(), bytes.size(), *counts);
        }
        rip = step();
    }
    return rip == address;
}

std::optional<PassCounts> Worker::countPass(std::uint64_t loopStart, std::uint64_t limit) {
    // The limit applies to each call separately, so reaching the loop and counting its pass may
    // together take up to twice that many steps.
    if (!stepTo(loopStart, limit)) return std::nullopt;
    PassCounts counts;
    if (!stepTo(loopStart, limit, &counts)) return std::nullopt;
    return counts;
}

std::uint64_t Worker::symbol(const std::string& name) {
    if (symbols_.empty()) symbols_ = symbolTable(executable_);
    const auto it = symbols_.find(name);
    if (it == symbols_.end()) throw std::runtime_error("kinspect: no symbol " + name);
    return it->second;
}

namespace {

// The whole file in large reads: executables run to tens of megabytes in the sanitizer build,
// where a character-wise copy of one took seconds per test.
std::string readImage(const std::string& executable) {
    std::ifstream in(executable, std::ios::binary);
    if (!in) throw std::runtime_error("kinspect: cannot open " + executable);
    std::string image;
    std::vector<char> chunk(std::size_t{1} << 20);
    // The last chunk is usually short, which makes read() report failure; gcount() still tells how
    // many bytes of it to keep.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        image.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    return image;
}

// Calls `found(name, value)` for each entry of the image's symbol tables until it answers true.
template <typename Found>
void forEachSymbol(const std::string& image, Found found) {
    const auto fits = [&](std::uint64_t offset, std::uint64_t size) {
        // Subtracting instead of adding offset and size avoids wraparound: in an image of 100
        // bytes, offset 90 with size 20 fails because 20 exceeds 10.
        return offset <= image.size() && size <= image.size() - offset;
    };
    if (image.size() < sizeof(Elf64_Ehdr)) throw std::runtime_error("kinspect: not an executable");
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    const auto section = [&](unsigned i) {
        Elf64_Shdr sh;
        if (!fits(eh.e_shoff + std::uint64_t{i} * sizeof sh, sizeof sh)) {
            throw std::runtime_error("kinspect: section table out of the image");
        }
        std::memcpy(&sh, image.data() + eh.e_shoff + std::uint64_t{i} * sizeof sh, sizeof sh);
        return sh;
    };
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = section(i);
        // Only the full symbol table is used, not the dynamic one, so a stripped executable yields
        // no names.
        if (sh.sh_type != SHT_SYMTAB) continue;
        const Elf64_Shdr strings = section(sh.sh_link);
        if (!fits(sh.sh_offset, sh.sh_size) || !fits(strings.sh_offset, strings.sh_size)) {
            throw std::runtime_error("kinspect: symbol table out of the image");
        }
        const char* names = image.data() + strings.sh_offset;
        for (std::uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym s;
            std::memcpy(&s, image.data() + sh.sh_offset + off, sizeof s);
            if (s.st_name >= strings.sh_size) continue;
            // The view points into the image and its length is bounded by the string table, even
            // without a terminator; a callback that keeps the name must copy it.
            const std::string_view name(names + s.st_name,
                                        ::strnlen(names + s.st_name, strings.sh_size - s.st_name));
            if (found(name, s.st_value)) return;
        }
    }
}

}  // namespace

std::map<std::string, std::uint64_t> symbolTable(const std::string& executable) {
    std::map<std::string, std::uint64_t> table;
    forEachSymbol(readImage(executable), [&](std::string_view name, std::uint64_t value) {
        // emplace leaves an existing key alone, so of several symbols with one name the first
        // counts, as in symbolAddress().
        table.emplace(name, value);
        return false;
    });
    return table;
}

std::uint64_t symbolAddress(const std::string& executable, const std::string& name) {
    std::optional<std::uint64_t> address;
    forEachSymbol(readImage(executable), [&](std::string_view n, std::uint64_t value) {
        if (n == name) address = value;
        return address.has_value();
    });
    if (!address) throw std::runtime_error("kinspect: no symbol " + name);
    return *address;
}

// Every call raises total, and at most one class besides. The bytes must begin at an instruction
// boundary, since no length is worked out.
void classify(const std::uint8_t* b, std::size_t size, PassCounts& c) {
    ++c.total;
    std::size_t i = 0;
    bool repz = false;
    while (i < size &&
           (b[i] == 0x66 || b[i] == 0x67 || b[i] == 0xF2 || b[i] == 0xF3 || b[i] == 0x2E || b[i] == 0x3E ||
            b[i] == 0x26 || b[i] == 0x36 || b[i] == 0x64 || b[i] == 0x65 || b[i] == 0xF0)) {
        // F3 matters only before 90: F3 90 is counted as a pause, while 90 or 66 90 is a nop.
        repz = repz || b[i] == 0xF3;
        ++i;
    }
    std::uint8_t rex = 0;
    if (i < size && (b[i] & 0xF0) == 0x40) rex = b[i++];
    if (i + 4 > size) return;
    const std::uint8_t op = b[i];
    if (op == 0xC4 || op == 0xC5 || op == 0x62) {
        // The two-byte VEX prefix C5 implies opcode map 1, while C4 and 62 carry the map in their
        // second byte and push the opcode further on. C5 FC 29 07 has opcode 29 and a memory
        // operand, so it is a store.
        unsigned map = 1;
        std::size_t at = i + 2;
        if (op == 0xC4) {
            map = b[i + 1] & 0x1F;
            at = i + 3;
        } else if (op == 0x62) {
            map = b[i + 1] & 0x7;
            at = i + 4;
        }
        const std::uint8_t opcode = b[at];
        // The top two bits of ModRM are 3 for a register operand; any other value addresses
        // memory. Without this test, register copies would count as loads and stores.
        const bool memory = (b[at + 1] >> 6) != 3;
        // The FMA family fills these three ranges of map 2: C4 E2 75 B8 C2 has map 2 and opcode
        // B8, so it counts here.
        if (map == 2 && ((opcode >= 0x96 && opcode <= 0x9F) || (opcode >= 0xA6 && opcode <= 0xAF) ||
                         (opcode >= 0xB6 && opcode <= 0xBF))) {
            ++c.fma;
        } else if (map == 1 && memory &&
                   (opcode == 0x11 || opcode == 0x29 || opcode == 0x7F || opcode == 0x2B || opcode == 0xE7 ||
                    opcode == 0xD6)) {
            ++c.store;
        } else if (map == 1 && memory && (opcode == 0x10 || opcode == 0x28 || opcode == 0x6F)) {
            ++c.load;
        } else if (map == 1 && opcode == 0xC6) {
            ++c.shuffle;
        }
        return;
    }
    if (op == 0x90) {
        repz ? ++c.pause : ++c.nop;
    } else if (op == 0x0F) {
        const std::uint8_t second = b[i + 1];
        if (second == 0x1F)
            ++c.longNop;
        else if (second >= 0x80 && second <= 0x8F)
            ++c.jcc;
        else if ((second == 0x7F || second == 0xE7) && (b[i + 2] >> 6) != 3)
            ++c.store;  // MMX
        else if (second == 0xAF)
            ++c.imul;
    } else if (op >= 0x70 && op <= 0x7F) {
        ++c.jcc;
    } else if (op == 0xEB || op == 0xE9 || (op == 0xFF && ((b[i + 1] >> 3) & 7) == 4)) {
        ++c.jmp;
    } else if (op == 0x69 || op == 0x6B) {
        ++c.imul;
    } else if (op == 0x89 && (b[i + 1] >> 6) != 3) {
        ++c.intStore;
    } else if (op == 0x8D) {
        ++c.lea;
    } else if (op == 0xFF && ((b[i + 1] >> 3) & 7) == 1) {
        ++c.dec;
    } else if (op == 0x83 && ((b[i + 1] >> 3) & 7) == 5 && b[i + 2] == 1) {
        ++c.dec;
    }
    (void)rex;
}

}  // namespace vorn::kinspect
