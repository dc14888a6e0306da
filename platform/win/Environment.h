#pragma once
// The C runtime's process environment: "_putenv_s" sets a variable for this process and the
// libraries it loads later.

namespace vorn::win {

// 0 on success; EINVAL (22) for a null or empty name, a name with "=", or a null value.
int _putenv_s(const char* name, const char* value);

}  // namespace vorn::win
