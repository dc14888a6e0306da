#pragma once
// One hardware setting that the user interface or a script can change on the processor.
//
// Every control follows one lifecycle: its constructor reads what it controls and keeps the raw
// bits found there; `setControl` (declared by each class with its own level type) checks a level,
// writes it and keeps it as the current level only when the hardware took it; `reset` writes the
// raw bits found at construction back, so the register ends bit-exact as it was found; a control
// that read nothing writes nothing. Nothing happens in a destructor: the owner of the controls
// runs `closeCpuControls` as an explicit step of its shutdown, while the hardware access layer is
// still there.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>

namespace vorn {

class ICpuControl {
  public:
    ICpuControl() = default;
    virtual ~ICpuControl() = default;
    ICpuControl(const ICpuControl&) = delete;
    ICpuControl& operator=(const ICpuControl&) = delete;

    // True when construction reached the hardware as the control needs.
    virtual bool isSupported() const = 0;
    // Brings the hardware and the current level back to what construction found; false when the
    // hardware could not be put back (a control that read nothing has nothing to put back: true).
    virtual bool reset() = 0;
    // The description of one leaf of a multi-leaf control; JSON null for the others.
    virtual nlohmann::json getLeafView(const std::string& leaf) const;
    // The control description: "commandInfo", ["coreId"], "Action", "Min"/"Max"/"Stepsize" or
    // "DropDownValue", "currentLevel", "ButtonName".
    virtual nlohmann::json getView() const = 0;
    virtual nlohmann::json getCurrentLevel() const = 0;
    // Writes the current level to the hardware; true when the write succeeded.
    virtual bool updateMSR() = 0;
};

// The shutdown step of an owner of controls: with "resetControlsOnClose" true every control is
// reset, in the order given; with it false every change stays in the hardware.
void closeCpuControls(std::span<const std::shared_ptr<ICpuControl>> controls, bool resetControlsOnClose);

}  // namespace vorn
