// A service binary for the service manager's tests. QUORL_TEST_SERVICE_MODE chooses how it
// behaves: "ready" (default) reports ready and waits to be stopped; "ignoreterm" also ignores the
// request to end; "exit" ends with code 3 before it is ready.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win/ServiceManager.h"

int main() {
    const char* env = std::getenv("QUORL_TEST_SERVICE_MODE");
    const std::string mode = env != nullptr ? env : "ready";
    if (mode == "exit") {
        return 3;
    }
    if (mode == "ignoreterm") {
        std::signal(SIGTERM, SIG_IGN);
    }
    vorn::win::serviceReady();
    // QUORL_TEST_SERVICE_READY_FILE: created once serviceReady() has returned.
    if (const char* file = std::getenv("QUORL_TEST_SERVICE_READY_FILE"); file != nullptr) {
        std::FILE* f = std::fopen(file, "w");
        if (f != nullptr) {
            std::fclose(f);
        }
    }
    for (;;) {
        ::pause();
    }
}
