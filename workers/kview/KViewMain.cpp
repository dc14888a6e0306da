// kinspect [-t MS] [-k] [-p] [-l SYMBOL] WORKER [ARGUMENTS...]: runs a worker for MS milliseconds
// (200 by default), stops it (with -k only its kernel thread) and prints rip, r15, its allowed CPUs
// and, with -p, the counts of one pass of the loop that starts at r15 (or at SYMBOL of the worker).
// The worker is killed at the end.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "sdk/numbers/Numbers.h"
#include "workers/kview/KView.h"

int main(int argc, char** argv) {
    using namespace vorn::kinspect;
    long ms = 200;
    bool pass = false;
    bool kernelThread = false;
    const char* loop = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
            const auto whole = vorn::numbers::whole(argv[++i], 0, 3600000);
            if (!whole) {
                std::fprintf(stderr, "kinspect: -t takes whole milliseconds from 0 to 3600000, not %s\n",
                             argv[i]);
                return 2;
            }
            ms = static_cast<long>(*whole);
        } else if (std::strcmp(argv[i], "-k") == 0) {
            kernelThread = true;
        } else if (std::strcmp(argv[i], "-p") == 0) {
            pass = true;
        } else if (std::strcmp(argv[i], "-l") == 0 && i + 1 < argc) {
            loop = argv[++i];
        } else {
            break;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: kinspect [-t MS] [-k] [-p] [-l SYMBOL] WORKER [ARGUMENTS...]\n");
        return 2;
    }
    try {
        Launch launch;
        launch.argv.assign(argv + i, argv + argc);
        launch.kernelThread = kernelThread;
        Worker worker(launch);
        if (!worker.runFor(std::chrono::milliseconds(ms))) {
            std::printf("ended: %s", worker.output().c_str());
            return 1;
        }
        const auto r = worker.registers();
        std::printf("rip 0x%llx\nr15 0x%llx\ncpus %s\n", r.rip, r.r15, worker.allowedCpus().c_str());
        std::fflush(stdout);
        if (pass) {
            if (auto c = worker.countPass(loop != nullptr ? worker.symbol(loop) : r.r15)) {
                std::printf(
                    "pass: %llu instructions, %llu fma, %llu store, %llu load, %llu pause, %llu nop, "
                    "%llu long nop, %llu jcc, %llu jmp\n",
                    static_cast<unsigned long long>(c->total), static_cast<unsigned long long>(c->fma),
                    static_cast<unsigned long long>(c->store), static_cast<unsigned long long>(c->load),
                    static_cast<unsigned long long>(c->pause), static_cast<unsigned long long>(c->nop),
                    static_cast<unsigned long long>(c->longNop), static_cast<unsigned long long>(c->jcc),
                    static_cast<unsigned long long>(c->jmp));
            }
        }
        std::printf("%s", worker.output().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
