/*
 * Steps the processor through its P-states on a worker thread, driven by four settings that arrive
 * through setControl. Settings are kept in parameters_ under mutex_; the worker rereads the
 * interval and the cycle count as it goes, so changing them affects a run in progress, while mode
 * and run time are fixed at the start. A run ends by itself, through abort_ after the current
 * hold, or through the thread's stop token, which also cuts the hold short.
 */
#include "controls/cpu/CpuControlPState.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/Clock.h"
#include "app/constants/ControlTables.h"
#include "controls/CpuControlCfgReader.h"
#include "telemetry/pstate/PStateLib.h"

namespace vorn {

CpuControlPState::CpuControlPState(const CpuControlCfgReader& config, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)) {
    const std::int64_t intervalStep = config.getPStateIntervalStep();
    const std::int64_t intervalMin = config.getPstateIntervalMin();
    const std::int64_t cycleStep = config.getPStateCycleStep();
    const std::int64_t cyclesMin = config.getPstateCyclesMin();
    // The count is of steps, not entries: 100 to 1000 by 100 gives 9 and, with the inclusive loop
    // below, ten entries. A step of 0 or less leaves the minimum alone.
    const std::int64_t ni =
        intervalStep > 0 ? (config.getPstateIntervalMax() - intervalMin) / intervalStep : 0;
    // Returning here leaves both lists empty and the interval at 0, so a start is refused until
    // setControl has set an interval.
    if (cycleStep <= 0) {
        return;
    }
    const std::int64_t nc = (config.getPstateCyclesMax() - cyclesMin) / cycleStep;
    // A list never holds more entries than a slider can show.
    constexpr std::int64_t kMostEntries = 100000;
    for (std::int64_t i = 0; i <= ni && i < kMostEntries; ++i)
        intervals_.push_back(
            static_cast<float>(static_cast<double>(intervalMin) + static_cast<double>(i * intervalStep)));
    for (std::int64_t i = 0; i <= nc && i < kMostEntries; ++i)
        cycleCounts_.push_back(
            static_cast<float>(static_cast<double>(cyclesMin) + static_cast<double>(i * cycleStep)));
    if (!intervals_.empty()) parameters_.interval = intervals_.front();
    if (!cycleCounts_.empty()) parameters_.cycles = cycleCounts_.front();
}

CpuControlPState::~CpuControlPState() {
    // The worker uses this object's members, so it must have ended before they are destroyed.
    stop();
}

CpuControlPState::Parameters CpuControlPState::parameters() const {
    std::lock_guard lock(mutex_);
    return parameters_;
}

bool CpuControlPState::setControl(double level, const std::string& id) {
    if (id == "cpu_pstate_change_interval") {
        // Beyond the list's range a hold could last for ever; a non-positive one would spin.
        const bool inRange = intervals_.empty() ? level > 0 && level <= 86400000.0
                                                : level >= intervals_.front() && level <= intervals_.back();
        if (!inRange) {
            return false;
        }
        std::lock_guard lock(mutex_);
        parameters_.interval = static_cast<float>(level);
        return true;
    }
    if (id == "cpu_pstate_cycles") {
        // An infinite count would keep count mode running until it is stopped. Zero or a negative
        // number is accepted and makes no pass.
        if (!std::isfinite(level)) return false;
        std::lock_guard lock(mutex_);
        parameters_.cycles = static_cast<float>(level);
        return true;
    }
    if (id == "cpu_pstate_run_interval") {
        // Written as a negated range so that NaN is refused as well. A fraction is cut off below:
        // 3.7 selects index 3.
        if (!(level >= 0 && level < static_cast<double>(CyclingDurationMs.size()))) {
            return false;
        }
        std::lock_guard lock(mutex_);
        parameters_.runIndex = static_cast<std::int32_t>(level);
        return true;
    }
    if (id == "cpu_pstate_start_cycling") {
        if (!(level >= 0 && level < static_cast<double>(CyclingModeNames.size()))) {
            return false;
        }
        const auto mode = static_cast<std::int32_t>(level);
        Parameters now;
        {
            std::lock_guard lock(mutex_);
            parameters_.mode = mode;
            // The copy lets the checks and the thread start below work without the lock, on one
            // consistent set of values.
            now = parameters_;
        }
        if (level == 2.0) {
            abort_ = true;
            return true;
        }
        if (running_) return true;  // the run that goes on keeps its mode
        if (!(now.interval > 0)) {
            // Without an interval a run would step without pause.
            return false;
        }
        // A finished run leaves its thread joinable, so it is joined before thread_ is assigned
        // again.
        if (thread_.joinable()) thread_.join();
        abort_ = false;
        // Set before the thread exists: a worker that ends at once clears it, and setting it
        // afterwards could leave it true with no run.
        running_ = true;
        thread_ = std::jthread(
            [this, mode, runIndex = now.runIndex](std::stop_token stop) { cycle(stop, mode, runIndex); });
        return true;
    }
    return false;
}

bool CpuControlPState::hold(std::stop_token stop) {
    // parameters() releases the lock before the pause, so settings can still be changed during a
    // long hold.
    const float interval = parameters().interval;
    const auto ms = static_cast<std::int64_t>(interval);
    return clock_->pause(ms, stop);
}

void CpuControlPState::cycle(std::stop_token stop, std::int32_t mode, std::int32_t runIndex) {
    PStateEntry table[PSTATE_CONTROL_TABLE_ROWS] = {};
    std::uint32_t count = 0;
    // An empty table must end the run here, as time mode computes k % count. The power scheme has
    // not been touched yet, so nothing needs restoring.
    if (GetPStateInfo(table, &count, PSTATE_CONTROL_TABLE_ROWS) != 1 || count == 0) {
        running_ = false;
        return;
    }
    InitializePowerScheme();
    const auto ended = [&] { return abort_ || stop.stop_requested(); };
    if (mode == CountMode) {
        // A fractional count rounds up: 2.5 allows passes 0, 1 and 2. An abort or stop also ends a
        // pass midway.
        for (std::uint64_t pass = 0; !ended() && static_cast<float>(pass) < parameters().cycles; ++pass) {
            for (std::uint32_t p = 0; p < count && !ended(); ++p) {
                SetPState(table, p);
                hold(stop);
            }
        }
    } else if (mode == TimeMode) {
        const std::uint64_t limit = CyclingDurationMs[static_cast<std::size_t>(runIndex)];
        const std::int64_t start = clock_->nowMs();
        std::uint64_t elapsed = 0;
        for (std::uint64_t k = 0; !ended() && elapsed < limit; ++k) {
            // With three P-states, k = 0 to 4 selects 0, 1, 2, 0, 1.
            SetPState(table, static_cast<std::uint32_t>(k % count));
            hold(stop);
            // Time is checked between holds, so a run can overshoot: a 60000 ms limit with 25000
            // ms holds ends at about 75000 ms.
            elapsed = static_cast<std::uint64_t>(clock_->nowMs() - start);
        }
    }
    RestorePowerScheme();
    // Cleared after the restore, so whoever sees a started run turn to not running finds the
    // scheme already put back.
    running_ = false;
}

void CpuControlPState::stop() {
    // Makes a repeated call harmless: after the join the thread is no longer joinable.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void CpuControlPState::join() {
    if (thread_.joinable()) thread_.join();
}

nlohmann::json CpuControlPState::getLeafView(const std::string& leaf) const {
    const Parameters now = parameters();
    const auto slider = [&](const std::vector<float>& list, float current) {
        // A list with fewer than two entries spans no range, so both ends are shown as -1; the
        // current value is still reported.
        const bool shown = list.size() >= 2;
        return nlohmann::json{{"commandInfo", leaf},
                              {"Action", "Slider"},
                              {"Min", shown ? list.front() : -1.0f},
                              {"Max", shown ? list.back() : -1.0f},
                              {"Stepsize", 1},
                              {"currentLevel", current},
                              {"ButtonName", "Set"}};
    };
    if (leaf == "cpu_pstate_change_interval") return slider(intervals_, now.interval);
    if (leaf == "cpu_pstate_cycles") return slider(cycleCounts_, now.cycles);
    if (leaf == "cpu_pstate_run_interval") {
        return {{"commandInfo", leaf},
                {"Action", "DropDown"},
                {"DropDownValue", CyclingDurationNames},
                {"currentLevel", CyclingDurationNames[static_cast<std::size_t>(now.runIndex)]},
                {"ButtonName", "Set"}};
    }
    if (leaf == "cpu_pstate_start_cycling") {
        return {{"commandInfo", leaf},
                {"Action", "DropDown"},
                {"DropDownValue", CyclingModeNames},
                {"currentLevel", CyclingModeNames[static_cast<std::size_t>(now.mode)]},
                {"ButtonName", "Set"}};
    }
    return nullptr;
}

nlohmann::json CpuControlPState::getView() const {
    return nullptr;
}

nlohmann::json CpuControlPState::getCurrentLevel() const {
    return {{"currentLevel", 0}};
}

}  // namespace vorn
