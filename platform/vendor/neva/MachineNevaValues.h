#pragma once
// The NEVA stand-in's values read from a simulated machine: the package's temperature, power,
// critical temperature and power limits from its power model and registers, the chipset's
// temperature from its thermal sensor, and the charge of every present simulated battery. They
// move as the machine's clock and load move.

#include <memory>

#include "platform/vendor/neva/NevaService.h"

namespace vorn::platform {
class Machine;
}

namespace vorn::neva {

class MachineNevaValues final : public NevaValueSource {
  public:
    explicit MachineNevaValues(std::shared_ptr<platform::Machine> machine);
    // The machine of this process's profile on the machine clock shared by every process, so its
    // counters and model agree with the driver host's. Throws ProfileError for a broken profile.
    static std::shared_ptr<MachineNevaValues> ofCurrentMachine();

    NevaValues values() override;

  private:
    std::shared_ptr<platform::Machine> machine_;
};

}  // namespace vorn::neva
