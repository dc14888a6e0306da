#pragma once
// The control tree: what the user interface shows as its control view and what the script engine
// offers for its "Set Control" rows. Every build starts from scratch from the features file of the
// platform family ("control_features_OVN.json", "…_WDO.json", "…_PLR.json") and asks the
// machine what it has now (logical processors, P-states, discrete graphics devices, a discrete
// VPU) and every control its current description.
//
// The answer is a whole "GetControlData" reply:
//   {"Command":"GetControlData","CommandStatus":{"Status":"Success","Message":"successmessages"},
//    "Index":"0","Data":[component...]}
// component {"Name","Index",...,"DropDownList":[group...]}, group {...,"controlInfo":<sub-component
// id>,"TableData":[leaf...]}, leaf {"Name","Index",["Tooltip"],"param":<control description>}.
// A leaf's description carries "commandInfo" (the id a request names in "test"), "Action"
// ("Slider" with "Min", "Max", "Stepsize"; or "DropDown" with "DropDownValue"), "currentLevel"
// and, for discrete graphics, "deviceId".

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vorn {

class CtrlComposite;

// The one lock of the controls: set requests, resets and tree builds of the dispatcher's thread
// and of the script thread run one at a time. Recursive, so a set request can build its reply
// tree while it holds it.
std::recursive_mutex& controlsMutex();

// What a build asks of the machine and of the owners of controls. The default is the process's
// (platform context, readers, CPU controls agent, S0ix, discrete-graphics and discrete-VPU
// controls); tests give their own.
class ControlTreeSources {
  public:
    virtual ~ControlTreeSources() = default;
    // The features file of the platform family; throws std::runtime_error when it cannot be read.
    virtual nlohmann::json features() = 0;
    virtual bool vpuPresent() = 0;
    // Throws std::runtime_error when the reader's answer is not a decimal number.
    virtual std::uint32_t dgDeviceCount() = 0;
    virtual std::int32_t logicalProcessorCount() = 0;
    virtual std::uint32_t pstateCount() = 0;
    // The description of the CPU control `id` of a processor (`leaf` empty), or of one leaf of
    // it; JSON null when the agent has no such control.
    virtual nlohmann::json cpuView(std::uint16_t processor, const std::string& id,
                                   const std::string& leaf) = 0;
    virtual nlohmann::json soixView(const std::string& leaf) = 0;
    virtual nlohmann::json dgView(const std::string& leaf, std::uint32_t device) = 0;
    virtual nlohmann::json dvpuView(const std::string& leaf) = 0;
};

class ControlTreeView {
  public:
    // Over the process's sources.
    ControlTreeView();
    explicit ControlTreeView(ControlTreeSources& sources);
    ~ControlTreeView();
    ControlTreeView(const ControlTreeView&) = delete;
    ControlTreeView& operator=(const ControlTreeView&) = delete;

    // Builds the tree (under controlsMutex()) and answers its "GetControlData" rendering; the
    // tree stays with the view. Throws std::runtime_error (or the JSON library's errors) when the
    // features file cannot be read or lacks a name it must have.
    nlohmann::json createTreeView();
    // The P-state count of the machine (0 when the P-state table cannot be read).
    std::uint32_t getPStateCount();

    // The file name of a platform family's features file.
    static std::string featuresFileName(std::int32_t platformFamily);

  private:
    std::unique_ptr<ControlTreeSources> own_;
    ControlTreeSources* sources_;
    std::unique_ptr<CtrlComposite> root_;
};

}  // namespace vorn
