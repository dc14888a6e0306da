#pragma once
// The fault an access to the simulated machine raises.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vorn::platform {

class MachineFault : public std::runtime_error {
  public:
    enum class Kind {
        GeneralProtection,  // RDMSR/WRMSR of an undeclared MSR, a write to read-only bits
        AccessViolation,    // a physical address the machine does not declare
    };
    MachineFault(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

}  // namespace vorn::platform
