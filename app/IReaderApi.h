#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace vorn::api {

// Every source of monitored values: an object that answers named features as text. The reader
// factory creates readers by key and keeps those whose Init answers 0; the monitoring engine
// polls each on a thread of its own and tells it which parameter ids (UIDs) are selected; the
// feature-tree builder hands each reader its UIDs and asks it for capabilities and single values.
class IReaderApi {
  public:
    IReaderApi() = default;
    virtual ~IReaderApi() = default;
    IReaderApi(const IReaderApi&) = delete;
    IReaderApi& operator=(const IReaderApi&) = delete;

    // 0: ready; any other value: the reader is unavailable and the factory drops it.
    virtual std::int32_t Init() = 0;
    // Answers one feature. 0: `output` holds the value; 1: failure, `output` holds a failure word
    // ("Invalid", "NA", ...) or is left as it was; 2025: the package index is out of range and
    // `output` is "-"; 4: no value exists for this package (memory reader).
    virtual std::int32_t GetValue(nlohmann::json request, std::string& output) = 0;
    // Writes the value of every selected UID into `values`, inserting or replacing; deselected
    // UIDs keep their last text. The result is not read by any caller.
    virtual std::int32_t GetFeatureValues(std::map<std::int32_t, std::string>& values) = 0;
    // {"UIDs": UID table, "Selection": [[uid, flag], ...]}: replaces the UID table and the
    // selection. The server trees pass their serialized tree of {"key": uid} leaves instead.
    virtual void SetUIDstoFeatures(nlohmann::json uidsAndSelection) = 0;
    // Compact JSON object: "$"-prefixed feature or group names mapped to integer flags.
    virtual void GetSupportedFeatures(std::string& output) = 0;
    // Sets the selection flag of `uid`, inserting it when absent.
    virtual void UpdateComponentFeatureSet(std::int32_t uid, bool selected) = 0;

    const std::string& getName() const { return name_; }

  protected:
    // Assigned by the concrete reader's constructor.
    std::string name_;
};

}  // namespace vorn::api
