#pragma once
// The common reader pattern: a table from feature name to value function, the UID table the
// feature tree assigned to the reader, and a selection flag per UID, all under one lock per
// reader; plus the value-formatting functions every reader shares.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/AppSettings.h"
#include "app/IReaderApi.h"

namespace vorn {
class PlexaAccess;
class Topology;
}  // namespace vorn

namespace vorn::api {

// A value function: the request by value, the output text by reference; the reader's status.
using ValueFunction = std::function<std::int32_t(nlohmann::json request, std::string& output)>;

class ReaderBase : public IReaderApi {
  public:
    static constexpr std::int32_t kSuccess = 0;
    static constexpr std::int32_t kFailure = 1;
    static constexpr std::int32_t kPackageOutOfRange = 2025;
    // No value exists at the place a request names (a feature the hardware or its generation
    // lacks there): the trees offer no leaf for it.
    static constexpr std::int32_t kNotOffered = 4;
    static constexpr const char* kInvalid = "Invalid";

    // `access` and `topology` are not owned; both outlive every reader.
    ReaderBase(std::string name, AppSettings settings, PlexaAccess* access, Topology* topology);

    // Routes "feature" (after baseFeatureName) to its value function. An unknown feature, a
    // request that is not an object or has no text "feature", and a value function that throws
    // answer "Invalid" with status 1: no exception leaves, and the metric map never grows.
    std::int32_t GetValue(nlohmann::json request, std::string& output) override;
    // Copies the selected UIDs' table entries under the lock, then asks GetValue for each
    // without it, so a slow value function never holds up a selection change. The whole pass is
    // one poll (sdk/plexa/PlexaPoll.h): a register several values come from is read once in it;
    // a GetValue outside it is a poll of its own.
    std::int32_t GetFeatureValues(std::map<std::int32_t, std::string>& values) override;
    // Never throws: a missing or malformed "UIDs" or "Selection" counts as empty. An argument
    // without "UIDs" (the server trees' nested uid map) is kept whole as the key table.
    void SetUIDstoFeatures(nlohmann::json uidsAndSelection) override;
    void UpdateComponentFeatureSet(std::int32_t uid, bool selected) override;
    // Readers without capabilities leave the text as it was.
    void GetSupportedFeatures(std::string& output) override;

    // Value formatting.
    static std::string toHexString(std::int32_t value);
    static std::string toHexStringUnsigned(std::uint32_t value);
    static std::string formatIntWithUnit(std::int64_t value, const std::string& unit, std::int32_t precision);
    static std::string formatDoubleWithUnit(double value, const std::string& unit, std::int32_t precision);
    static std::string formatFixed(double value, std::int32_t precision, const std::string& unit);
    // From `start` to the end when `length` is negative; an out-of-range start gives "".
    static std::string subString(const std::string& text, std::size_t start, std::int64_t length);

  protected:
    // Binds `feature` to `function`, replacing an earlier binding (called from Init).
    void registerFeature(const std::string& feature, ValueFunction function);
    // The name under which a requested feature is bound (readers that serve indexed names map
    // them to their base name here).
    virtual std::string baseFeatureName(const std::string& feature) const { return feature; }
    // Whether `feature` (after baseFeatureName) has a value function.
    bool hasFeature(const std::string& feature) const;
    // The selected UIDs with a copy of their UID table entry (an empty object when the table
    // has none), in UID order.
    std::vector<std::pair<std::int32_t, nlohmann::json>> selectedRequests() const;
    // A server record (a JSON array of rows {"Key": uid, "Value": text}) goes once per poll, under
    // `carrier`, the first of `uids` that it answers: each of `uids` that no row names gets "-"
    // (no value), so every leaf of the record has one value per poll, whichever rows this machine
    // has. `carrier` is named by the engine when the record has no row for it.
    static void markUnansweredRows(std::int32_t carrier, const std::vector<std::int32_t>& uids,
                                   std::map<std::int32_t, std::string>& values);
    // The UID table, or the whole server-tree argument when it had no "UIDs".
    nlohmann::json uidTable() const;
    nlohmann::json keyTable() const;

    const AppSettings settings_;
    PlexaAccess* const access_;
    Topology* const topology_;

  private:
    mutable std::mutex mutex_;  // guards metrics_, uids_, keys_, selection_
    std::unordered_map<std::string, ValueFunction> metrics_;
    nlohmann::json uids_ = nlohmann::json::object();
    nlohmann::json keys_ = nlohmann::json::object();
    std::unordered_map<std::int32_t, bool> selection_;
};

// A register value of a shipped register file: hexadecimal digits after optional blanks and a
// "0x" that a digit follows; what follows the digits is ignored. Throws std::invalid_argument
// ("invalid stoul argument") without digits and std::out_of_range ("stoul argument out of range")
// beyond 32 bits, as the library's std::stoul did.
std::uint32_t parseRegisterValue(const std::string& text);

}  // namespace vorn::api
