#pragma once
// The CPU controls agent: one set of control objects per logical processor, made once (clock
// modulation and turbo on every processor; the package, platform, P-state, power-delivery and
// graphics controls on processor 0 alone). It routes the CPU entries of a set request to them,
// answers refusals, resets them all and hands single controls to the control tree.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "controls/ControlPlan.h"
#include "controls/cpu/ControlRegisters.h"
#include "controls/cpu/ICpuControl.h"

namespace vorn {

class PlexaAccess;
class Topology;
class CpuControlCfgReader;
class Clock;

// What the controls are built over.
struct CpuControlSources {
    PlexaAccess* access = nullptr;                // required
    const CpuControlCfgReader* config = nullptr;  // required
    Topology* topology = nullptr;                 // none: processor 0 alone
    std::int32_t platformFamily = 0;
    std::shared_ptr<Clock> clock;  // the P-state holds; none: real time
};

// The controls of one logical processor, by control id in byte order.
class CpuControlsPerCore {
  public:
    // `processorOf` finds the operating-system processor of a logical processor index; `packages`
    // names a processor of each package, which the package and platform limits reach.
    CpuControlsPerCore(std::uint16_t index, const CpuControlSources& sources,
                       const ProcessorOfCore& processorOf, const PackageProcessors& packages);

    bool hasControl(const std::string& id) const { return controls_.count(id) != 0; }
    std::shared_ptr<ICpuControl> getControlItem(const std::string& id) const;
    // `reset` of every control in id order (the P-state object once per id), each tried whatever
    // another answers: the ids of those that could not be put back.
    std::vector<std::string> resetAll();

    std::uint16_t index() const { return index_; }
    const std::map<std::string, std::shared_ptr<ICpuControl>>& controls() const { return controls_; }

  private:
    std::uint16_t index_;
    std::map<std::string, std::shared_ptr<ICpuControl>> controls_;
};

class CpuControlsAgent {
  public:
    // The program's agent, which its owner (program/Program.cpp) builds over the platform context
    // and installs. Throws std::invalid_argument when there is none: a process without the
    // hardware has no CPU controls.
    static CpuControlsAgent& getInstance();
    // The program's agent when one is installed, else null.
    static CpuControlsAgent* existingInstance();
    // The program's owner installs its agent at start-up and takes it back (null) before its end.
    static void install(CpuControlsAgent* agent);

    // Builds the control set of every logical processor (of processor 0 alone without a topology
    // or logical processors). Throws std::invalid_argument without an access facade or a
    // configuration.
    explicit CpuControlsAgent(CpuControlSources sources);
    ~CpuControlsAgent();
    CpuControlsAgent(const CpuControlsAgent&) = delete;
    CpuControlsAgent& operator=(const CpuControlsAgent&) = delete;

    // Start-up hook: a trace line.
    void init();

    // Checks every CPU entry of a set request ({"control", "set_level": [{"test", "level"}]}...)
    // and every element of each, in order, into the writes they ask for; the plan is refused with
    // the reason of the first entry or element refused (and, in a request of several elements, its
    // place), and then holds no write. A level is taken only as the control's own description
    // offers it (takeLevel). Every element of a per-core entry is read: a clock-modulation element
    // sets the core it names, a turbo element every processor. Never throws for any JSON given.
    ControlPlan planCpuControls(const nlohmann::json& params);
    // planCpuControls, then its writes: the accepted status, or the refusal, with nothing written
    // (a write the hardware refuses puts back those made before it).
    nlohmann::json setCpuControls(const nlohmann::json& params);
    // Resets every control: processors in ascending order, ids in byte order, each tried whatever
    // another answers. Empty when every one was put back, else the reason naming those that
    // could not be.
    std::string resetAll();
    // The shutdown step: stops a P-state run (the power scheme is restored) and, with
    // `resetControlsOnClose`, resets every control once (the power-delivery settings excepted).
    void close(bool resetControlsOnClose);

    // The control of a processor, or null when there is none.
    std::shared_ptr<ICpuControl> getControlPtr(std::uint16_t processor, const std::string& id) const;
    // Creates the set of a processor unless it has one.
    void addCoreControls(std::uint16_t processor);
    // The number after the first `separator` of `text` (leading space and a sign allowed, ending at
    // the first non-digit), or -1 when there is none or it does not fit an int.
    static int parseCoreIndex(const std::string& text, char separator);
    // The logical processors of the core that holds `processor` (past the cores the topology
    // knows: the processor alone).
    std::vector<std::uint16_t> getCoreThreads(std::uint16_t processor) const;
    // True for the sub-component ids a set request may name (every owner's).
    static bool isSubComponent(const std::string& id);
    static nlohmann::json makeErrorResponse(const std::string& reason, const nlohmann::json& params);

    std::uint16_t logicalProcessorCount() const { return count_; }

  private:
    struct LeafSetter;
    // Adds the writes of entry `index` of `params` to `plan`, or refuses it.
    void planEntry(const nlohmann::json& params, std::size_t index, ControlPlan& plan);
    void planPerCore(const nlohmann::json& params, std::size_t index, const std::string& control,
                     ControlPlan& plan);
    void planLeaves(const nlohmann::json& params, std::size_t index, const std::string& control,
                    ControlPlan& plan);
    // Sets `id` of each of `processors` (false, with nothing changed, when one cannot take it),
    // leaving in `undo` how to put back what they held.
    template <class Control, class Level>
    bool applyToProcessors(Level level, const std::vector<std::uint16_t>& processors, const std::string& id,
                           std::vector<ControlPlan::Undo>& undo);
    // How a leaf of a "cpu_package", "cpu_pstate", "cpu_pmax" or "cpu_gfx" entry is set; null for
    // a leaf the entry does not have.
    static const LeafSetter* setterOf(const std::string& control, const std::string& leaf);
    // `level`, taken from the control's description, as the class's level type, set on the
    // control of processor 0.
    template <class Control, class Level>
    bool applyLevel(double level, const std::string& leaf);

    CpuControlSources sources_;
    ProcessorOfCore processorOf_;  // shared by every processor's controls
    PackageProcessors packages_;   // a processor of each package
    std::uint16_t count_ = 1;
    std::map<std::uint16_t, std::shared_ptr<CpuControlsPerCore>> sets_;
    // One set request or reset at a time (dispatcher and script thread); a plan's writes take it
    // again while the request that made them holds it.
    std::recursive_mutex commandMutex_;
};

}  // namespace vorn
