#pragma once
// Settings of the platform layer itself, read from the environment (QUORL_ prefix only).

#include <filesystem>

namespace vorn::platform {

// The folder that holds the platform's state (registry, services, named objects, the driver
// socket): QUORL_STATE_DIR, else /var/lib/quorl. Created (mode 0755) on first use.
// Throws std::runtime_error when it cannot be created.
std::filesystem::path stateDirectory();

// The folder of the running executable (where the deliverables are installed).
std::filesystem::path executableDirectory();

}  // namespace vorn::platform
