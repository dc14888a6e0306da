#pragma once
// The platform (Psys) power limits in MSR_SYSTEM_POWER_LIMIT (0x65C: PL1 power 14:0 and enable 15,
// PL2 power 46:32 and enable 47, lock 63): cpu_psys_pl1_sta, cpu_psys_pl2_sta, cpu_psys_pl1_pow,
// cpu_psys_pl2_pow; the platform PL1 time window in bits 23:17 (cpu_psys_pl1_tau); and PL4 in bits 15:0 of
// MSR 0x601 (cpu_psys_pl4_pow), which platform family 1 never writes. Every write is a read-modify-write of
// the whole register. Each is every package's register: a level is written to each package (or to none), a
// reset puts back each package's own bits, and the first package's are the ones shown.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "controls/cpu/ControlRegisters.h"
#include "controls/cpu/ICpuControl.h"
#include "controls/cpu/LimitStatusControl.h"
#include "controls/cpu/TimeWindowControl.h"
#include "controls/cpu/TimeWindowLevels.h"
#include "telemetry/cputhermal/CPUThermal.h"

namespace vorn {

class PlexaAccess;
class CpuControlCfgReader;

inline constexpr std::uint32_t kSystemPowerLimitMsr = 0x65C;
inline constexpr std::uint32_t kPl4Msr = 0x601;

// The enable bit of the platform PL1 or PL2; the register's lock bit stops a change.
class PsysLimitStatus : public LimitStatusControl {
  protected:
    PsysLimitStatus(PlexaAccess& access, unsigned shift, const char* id, const PackageProcessors& packages);

  private:
    // Every package's enable bit, or none when one of them is locked.
    bool writeEnable(bool enabled) override;
    bool restoreEnable() override;
    // The first package's, as the other package leaves show it.
    std::optional<bool> registerEnabled() const override;

    PlexaAccess& access_;
    PackageProcessors packages_;
    unsigned shift_;                    // 0 for PL1, 32 for PL2
    std::vector<std::uint64_t> found_;  // each package's enable bit as found, in place
};

class CpuControlPsysPL1Status : public PsysLimitStatus {
  public:
    explicit CpuControlPsysPL1Status(PlexaAccess& access, const PackageProcessors& packages = anyPackage());
};

class CpuControlPsysPL2Status : public PsysLimitStatus {
  public:
    explicit CpuControlPsysPL2Status(PlexaAccess& access, const PackageProcessors& packages = anyPackage());
};

// The platform PL1 or PL2 power: a Slider in watts. A level of the list (first to last entry)
// whose raw value fits 15 bits is written with the enable bit set, also for a limit found
// disabled and after a reset put it back disabled.
class PsysPowerLimit : public ICpuControl {
  public:
    static constexpr std::uint32_t kRawLimit = 0x8000;

    bool isSupported() const override { return supported_; }
    // Writes bits 15:0 of the half of each package back as construction found them (the enable bit
    // too); nothing when that read failed.
    bool reset() override;
    nlohmann::json getView() const override;
    nlohmann::json getCurrentLevel() const override;
    bool updateMSR() override;

    const std::vector<double>& levels() const { return levels_; }
    double currentWatts() const { return currentLevel_; }

  protected:
    struct Names {
        const char* id;
        const char* failureText;
        const char* readFailure;
        const char* lockedText;
        const char* writeFailure;
        bool wholeWatts;
    };
    PsysPowerLimit(PlexaAccess& access, int tauCalcAlgo, unsigned shift, Names names,
                   const PackageProcessors& packages);
    bool setWatts(double watts);
    bool unitsValid() const { return unitsValid_; }
    bool registerRead() const { return registerRead_; }

    std::vector<double> levels_;

  private:
    // `bitsOf` a package's index: its half's bits 15:0; into every package or into none.
    bool writeHalf(const std::function<std::uint64_t(std::size_t)>& bitsOf);

    PlexaAccess& access_;
    PackageProcessors packages_;
    unsigned shift_;
    Names names_;
    PowerSkuUnits units_{};
    bool unitsValid_ = false;
    bool registerRead_ = false;
    bool supported_ = false;
    std::vector<std::uint64_t> initialRaw_;  // bits 15:0 of the half of each package as found, in place
    double initialLevel_ = 0;
    double currentLevel_ = 0;
};

// Platform PL1: watts from PL1Min in steps of PL1Step / PL1StepDivisor, stopping before PL1Max.
class CpuControlPsysPl1Pow : public PsysPowerLimit {
  public:
    CpuControlPsysPl1Pow(PlexaAccess& access, const CpuControlCfgReader& config,
                         const PackageProcessors& packages = anyPackage());
    bool setControl(double watts, const std::string& /*leaf*/ = {}) { return setWatts(watts); }
};

// Platform PL2: whole watts from PL2Min in steps of PL2Step up to PL2Max.
class CpuControlPsysPl2Pow : public PsysPowerLimit {
  public:
    CpuControlPsysPl2Pow(PlexaAccess& access, const CpuControlCfgReader& config,
                         const PackageProcessors& packages = anyPackage());
    bool setControl(std::int32_t watts, const std::string& /*leaf*/ = {}) { return setWatts(watts); }
};

// The platform PL1 time window: a DropDown of the time-window list in bits 23:17 of
// MSR_SYSTEM_POWER_LIMIT, the platform's own window (the package's is cpu_msr_pl1_tau's); the
// register's lock bit stops a change. TauCalcAlgo 2 gives the direct list; 3 the computed list
// with (1 + Z).
class CpuControlPsysPl1Tau : public TimeWindowControl {
  public:
    static constexpr std::uint32_t kMsr = kSystemPowerLimitMsr;

    CpuControlPsysPl1Tau(PlexaAccess& access, const CpuControlCfgReader& config,
                         const PackageProcessors& packages = anyPackage());

  private:
    bool writeField(std::uint64_t bits) override { return writePackageLimitField(bits); }
    bool restoreField() override { return restorePackageLimitField(); }
};

// PL4: a Slider in whole watts from PL4Min in steps of PL4Step, stopping before PL4Max; a level
// of the list whose raw value fits 16 bits. Platform family 1 keeps the level and writes nothing.
class CpuControlPsysPl4Pow : public ICpuControl {
  public:
    static constexpr std::uint32_t kRawLimit = 0x10000;

    CpuControlPsysPl4Pow(PlexaAccess& access, const CpuControlCfgReader& config, std::int32_t platformFamily,
                         const PackageProcessors& packages = anyPackage());

    bool setControl(std::int32_t watts, const std::string& leaf = {});

    bool isSupported() const override { return supported_; }
    // Writes bits 15:0 of each package back as construction found them; nothing on platform family 1.
    bool reset() override;
    nlohmann::json getView() const override;
    nlohmann::json getCurrentLevel() const override;
    bool updateMSR() override;

    const std::vector<double>& levels() const { return levels_; }
    std::int32_t currentWatts() const { return currentLevel_; }

  private:
    // Bits 15:0 into every package, or into none.
    bool writeField(std::uint64_t bits);

    PlexaAccess& access_;
    PackageProcessors packages_;
    std::int32_t platformFamily_;
    PowerSkuUnits units_{};
    bool supported_ = false;
    std::vector<std::uint64_t> initialRaw_;
    std::int32_t initialLevel_ = 0;
    std::int32_t currentLevel_ = 0;
    std::vector<double> levels_;
};

}  // namespace vorn
