// The machine profiles shipped in the profile folder, listed for tests that run once per profile.
#pragma once

#include <string>
#include <vector>

namespace vorn::test {

// The names of the shipped profiles of a GenuineQuorl processor, sorted. Tests list their cases
// with it when each test program starts, so it reads only each profile's top-level "vendor".
std::vector<std::string> quorlProfileNames();

}  // namespace vorn::test
