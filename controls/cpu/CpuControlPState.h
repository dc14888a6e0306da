#pragma once
// P-state cycling (control ids cpu_pstate_change_interval, cpu_pstate_cycles,
// cpu_pstate_run_interval and cpu_pstate_start_cycling, one object): a thread of its own steps the
// processor through every P-state of the power scheme, for a number of passes (count mode) or for
// a chosen run time (time mode), holding each for the interval; the power scheme is saved before
// the first step and restored after the last.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controls/cpu/ICpuControl.h"

namespace vorn {

class CpuControlCfgReader;
class Clock;

class CpuControlPState : public ICpuControl {
  public:
    // Positions of CyclingModeNames.
    enum Mode : std::int32_t { CountMode = 0, TimeMode = 1, Abort = 2 };

    // The interval and cycle lists from the configuration; every hold goes through `clock`.
    CpuControlPState(const CpuControlCfgReader& config, std::shared_ptr<Clock> clock);
    // Stops a run (stop()), so the power scheme is restored.
    ~CpuControlPState() override;

    // The setting of one id. Refused: an interval outside its list (or not positive without one),
    // a run-interval index outside 0 to 9, a mode outside 0 to 2, another id, a start without a
    // positive interval (the mode is still shown). A start while a run
    // goes on changes the mode shown and starts nothing; a start after a run has ended begins a
    // new one; mode 2 stops a run after its current interval.
    bool setControl(double level, const std::string& id);

    bool isSupported() const override { return true; }
    // Nothing to put back: the control writes no register, and a run goes on ("Abort cycling"
    // ends it).
    bool reset() override { return true; }
    nlohmann::json getLeafView(const std::string& leaf) const override;
    nlohmann::json getView() const override;
    nlohmann::json getCurrentLevel() const override;
    bool updateMSR() override { return true; }

    const std::vector<float>& intervals() const { return intervals_; }
    const std::vector<float>& cycleCounts() const { return cycleCounts_; }
    bool running() const { return running_; }
    // Waits until a run that goes on has ended (for a caller that must see the scheme restored).
    void join();
    // Ends a run at once and waits for it (the power scheme is restored): the owner's shutdown.
    void stop();

  private:
    struct Parameters {
        float interval = 0;  // ms
        float cycles = 0;
        std::int32_t runIndex = 0;
        std::int32_t mode = CountMode;
    };
    Parameters parameters() const;
    void cycle(std::stop_token stop, std::int32_t mode, std::int32_t runIndex);
    bool hold(std::stop_token stop);

    std::shared_ptr<Clock> clock_;
    std::vector<float> intervals_;
    std::vector<float> cycleCounts_;
    mutable std::mutex mutex_;  // guards parameters_
    Parameters parameters_;
    std::atomic<bool> abort_{false};    // mode 2: the run ends after its current interval
    std::atomic<bool> running_{false};  // a run has begun and not yet ended
    std::jthread thread_;               // a stop request ends a hold at once
};

}  // namespace vorn
