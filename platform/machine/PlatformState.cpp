/*
 * Finds the platform's state folder, creating it if needed, and the running executable's folder;
 * neither result is cached, so a later call sees a changed environment.
 */
#include "platform/machine/PlatformState.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vorn::platform {

std::filesystem::path stateDirectory() {
    const char* env = std::getenv("QUORL_STATE_DIR");
    std::filesystem::path dir = (env != nullptr && *env != '\0') ? std::filesystem::path(env)
                                                                 : std::filesystem::path("/var/lib/quorl");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // This check alone decides: a folder that already exists passes, while a plain file at that
    // path throws.
    if (!std::filesystem::is_directory(dir, ec)) {
        throw std::runtime_error("platform state folder " + dir.string() + " cannot be created");
    }
    // A relative setting is resolved against the working directory at the time of the call.
    return std::filesystem::absolute(dir, ec);
}

std::filesystem::path executableDirectory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without a readable link, the working directory stands in.
    if (ec) {
        return std::filesystem::current_path(ec);
    }
    return exe.parent_path();
}

}  // namespace vorn::platform
