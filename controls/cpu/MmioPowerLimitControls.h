#pragma once
// The package power limits in the memory controller hub's copy of the power-limit register,
// MCHBAR + 0x59A0 (the layout of MSR 0x610; lock bit 63): PL1 and PL2 power (cpu_mmio_pl1_pow,
// cpu_mmio_pl2_pow), the PL1 time window (cpu_mmio_pl1_tau) and the PL1 and PL2 enable bits
// (cpu_mmio_pl1_sta, cpu_mmio_pl2_sta). PL1 and the time window are reached as the 8 bytes (or the
// low dword) at 0x59A0, PL2 as the dword at 0x59A4; every write reads those bytes, changes the
// control's own bits and writes the same bytes back. The lock bit stops power and enable writes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controls/cpu/ICpuControl.h"
#include "controls/cpu/LimitStatusControl.h"
#include "controls/cpu/TimeWindowControl.h"
#include "controls/cpu/TimeWindowLevels.h"
#include "telemetry/cputhermal/CPUThermal.h"

namespace vorn {

class PlexaAccess;
class CpuControlCfgReader;

// Where one limit lives in the register: the bytes accessed and, within them, the limit's 16 bits
// (power 14:0, enable 15) and the lock bit.
struct MmioLimitField {
    std::uint32_t offset;  // from MCHBAR
    std::uint32_t size;    // bytes accessed
    unsigned lockBit;      // bit 63 of the register, as a bit of the accessed bytes
};

inline constexpr std::uint32_t kMmioPowerLimit = 0x59A0;
inline constexpr MmioLimitField kMmioPl1Field{0x59A0, 8, 63};
inline constexpr MmioLimitField kMmioPl2Field{0x59A4, 4, 31};

class MmioPowerLimit : public ICpuControl {
  public:
    static constexpr std::uint32_t kRawLimit = 0x8000;  // a raw power must fit bits 14:0

    // A level of the list (first to last entry) whose raw value fits 15 bits; it also enables a
    // limit found disabled. False when refused, locked or not written (the level stays).
    bool setControl(std::int32_t watts, const std::string& leaf = {});

    bool isSupported() const override { return supported_; }
    // Writes bits 15:0 of the limit back as construction found them (the enable bit too); a later
    // level enables it again. Nothing when construction read nothing.
    bool reset() override;
    nlohmann::json getView() const override;
    nlohmann::json getCurrentLevel() const override;
    bool updateMSR() override;

    const std::vector<double>& levels() const { return levels_; }
    std::int32_t currentWatts() const { return currentLevel_; }

  protected:
    struct Names {
        const char* id;
        const char* failureText;
        const char* readFailure;  // construction
        const char* lockedText;
    };
    MmioPowerLimit(PlexaAccess& access, int tauCalcAlgo, MmioLimitField field, Names names);
    bool readyForLevels() const { return base_ != 0 && unitsValid_; }

    std::vector<double> levels_;

  private:
    // Power 14:0 and enable 15 of the limit set to `bits`, the rest as read; false when locked or
    // not written.
    bool writeLimitBits(std::uint64_t bits);

    PlexaAccess& access_;
    MmioLimitField field_;
    Names names_;
    std::uint64_t base_ = 0;
    PowerSkuUnits units_{};
    bool unitsValid_ = false;
    bool registerRead_ = false;
    bool supported_ = false;
    std::uint64_t initialRaw_ = 0;  // bits 15:0 of the limit as found
    std::int32_t initialLevel_ = 0;
    std::int32_t currentLevel_ = 0;
};

// PL1 power: a Slider in whole watts from PL1Min in steps of PL1Step / PL1StepDivisor, stopping
// before PL1Max; no levels with a divisor of 0.
class CpuControlMmioPl1Pow : public MmioPowerLimit {
  public:
    CpuControlMmioPl1Pow(PlexaAccess& access, const CpuControlCfgReader& config);
};

// PL2 power: a Slider in whole watts from PL2Min in steps of PL2Step up to PL2Max.
class CpuControlMmioPl2Pow : public MmioPowerLimit {
  public:
    CpuControlMmioPl2Pow(PlexaAccess& access, const CpuControlCfgReader& config);
};

// The PL1 time window in bits 23:17 of the dword at 0x59A0 (a DropDown of the time-window list;
// the lock bit does not stop it).
class CpuControlMmioPl1Tau : public TimeWindowControl {
  public:
    CpuControlMmioPl1Tau(PlexaAccess& access, const CpuControlCfgReader& config);

  private:
    bool writeField(std::uint64_t bits) override;

    std::uint64_t base_ = 0;
};

// The enable bit of PL1 or PL2 in its MMIO dword; the lock bit stops a change.
class MmioLimitStatus : public LimitStatusControl {
  protected:
    MmioLimitStatus(PlexaAccess& access, MmioLimitField field, const char* id);

  private:
    bool writeEnable(bool enabled) override;
    bool restoreEnable() override;
    std::optional<bool> registerEnabled() const override;

    PlexaAccess& access_;
    MmioLimitField field_;
    std::uint64_t base_ = 0;
};

class CpuControlMmioPL1Status : public MmioLimitStatus {
  public:
    explicit CpuControlMmioPL1Status(PlexaAccess& access);
};

class CpuControlMmioPL2Status : public MmioLimitStatus {
  public:
    explicit CpuControlMmioPL2Status(PlexaAccess& access);
};

}  // namespace vorn
