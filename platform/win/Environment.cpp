/*
 * Sets an environment variable through setenv, replacing an existing value, and returns failures
 * as error numbers instead of -1.
 */
#include "platform/win/Environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vorn::win {

int _putenv_s(const char* name, const char* value) {
    if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr || value == nullptr)
        return EINVAL;
    return ::setenv(name, value, 1) == 0 ? 0 : errno;
}

}  // namespace vorn::win
