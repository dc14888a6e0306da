#pragma once
// The limits and steps that the power-limit and P-state controls offer, and the time-window level
// algorithm: 21 integers from the platform family's "CpuControlsCfg_*.json", read once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vorn {

class CpuControlCfgReader {
  public:
    // The process's reader, built on the first call from the file of the platform context's
    // family (found below the working folder). A construction that throws leaves none behind;
    // the next call tries again.
    static CpuControlCfgReader& getInstance();

    // The file of a platform family: 0 OVN, 1 WDO, every other family PLR.
    static std::string fileNameForFamily(std::int32_t family);

    // Reads the family's file below `searchRoot`. Throws std::runtime_error with the loader's or
    // the JSON library's text when the file cannot be read or parsed, when a key is missing, or
    // when a value is not a number or boolean (or lies outside the int range).
    explicit CpuControlCfgReader(std::int32_t family, const std::filesystem::path& searchRoot = ".");
    // Takes the values from a document already parsed; the same failures.
    explicit CpuControlCfgReader(const nlohmann::json& document);
    ~CpuControlCfgReader();
    CpuControlCfgReader(const CpuControlCfgReader&) = delete;
    CpuControlCfgReader& operator=(const CpuControlCfgReader&) = delete;

    // Start-up hook, run after the reading: a trace line.
    void init();

    const nlohmann::json& document() const { return *document_; }

    std::int32_t getTauCalcAlgo() const { return tauCalcAlgo_; }
    std::int32_t getPL1Min() const { return pl1Min_; }
    std::int32_t getPL1Max() const { return pl1Max_; }
    std::int32_t getPL1Step() const { return pl1Step_; }
    std::int32_t getPL1StepDivisor() const { return pl1StepDivisor_; }
    std::int32_t getPL1TauMin() const { return pl1TauMin_; }
    std::int32_t getPL1TauMax() const { return pl1TauMax_; }
    std::int32_t getPL1TauStep() const { return pl1TauStep_; }
    std::int32_t getPL1TauLevels() const { return pl1TauLevels_; }
    std::int32_t getPL2Min() const { return pl2Min_; }
    std::int32_t getPL2Max() const { return pl2Max_; }
    std::int32_t getPL2Step() const { return pl2Step_; }
    std::int32_t getPL4Min() const { return pl4Min_; }
    std::int32_t getPL4Max() const { return pl4Max_; }
    std::int32_t getPL4Step() const { return pl4Step_; }
    std::int32_t getPStateCycleStep() const { return pStateCycleStep_; }
    std::int32_t getPStateIntervalStep() const { return pStateIntervalStep_; }
    std::int32_t getPstateIntervalMin() const { return pstateIntervalMin_; }
    std::int32_t getPstateIntervalMax() const { return pstateIntervalMax_; }
    std::int32_t getPstateCyclesMin() const { return pstateCyclesMin_; }
    std::int32_t getPstateCyclesMax() const { return pstateCyclesMax_; }

  private:
    void getControlCfgValues();

    std::unique_ptr<nlohmann::json> document_;
    std::int32_t tauCalcAlgo_ = 0;
    std::int32_t pl1Min_ = 0;
    std::int32_t pl1Max_ = 0;
    std::int32_t pl1Step_ = 0;
    std::int32_t pl1StepDivisor_ = 0;
    std::int32_t pl1TauMin_ = 0;
    std::int32_t pl1TauMax_ = 0;
    std::int32_t pl1TauStep_ = 0;
    std::int32_t pl1TauLevels_ = 0;
    std::int32_t pl2Min_ = 0;
    std::int32_t pl2Max_ = 0;
    std::int32_t pl2Step_ = 0;
    std::int32_t pl4Min_ = 0;
    std::int32_t pl4Max_ = 0;
    std::int32_t pl4Step_ = 0;
    std::int32_t pStateCycleStep_ = 0;
    std::int32_t pStateIntervalStep_ = 0;
    std::int32_t pstateIntervalMin_ = 0;
    std::int32_t pstateIntervalMax_ = 0;
    std::int32_t pstateCyclesMin_ = 0;
    std::int32_t pstateCyclesMax_ = 0;
};

}  // namespace vorn
