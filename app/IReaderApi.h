#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <utility>

namespace vorn::api {

namespace detail {
inline thread_local std::stop_token pollStop;
}  // namespace detail

// The stop of the poll running on the calling thread. The engine's polling thread hands its own
// stop to the polls of its reader through a PollStopScope; GetFeatureValues, and any long walk
// below it over processors, packages or devices, ends early between two values once the stop is
// requested, leaving the values it has not reached as they were, and a wait inside a poll waits on
// it. A stop of the readers then waits for one value, not for the rest of a poll over hundreds of
// processors. Outside a scope it is a stop that is never requested.
inline const std::stop_token& pollStop() {
    return detail::pollStop;
}
inline bool pollStopRequested() {
    return detail::pollStop.stop_requested();
}

// Makes `stop` the stop of the polls on this thread while it lives.
class PollStopScope {
  public:
    explicit PollStopScope(std::stop_token stop)
        : previous_(std::exchange(detail::pollStop, std::move(stop))) {}
    ~PollStopScope() { detail::pollStop = std::move(previous_); }
    PollStopScope(const PollStopScope&) = delete;
    PollStopScope& operator=(const PollStopScope&) = delete;

  private:
    std::stop_token previous_;
};

// A reader's way to ask its poller for a poll out of turn, when it learns that values it wrote are
// stale (a workload it reports has stopped). Whoever the reader hands it to may keep it past the
// reader: it holds no reader, and asks nothing once no poller takes requests.
class PollRequest {
  public:
    // The poller's answer to a request; empty: none is taken.
    void take(std::function<void()> poll) {
        std::lock_guard lock(mutex_);
        poll_ = std::move(poll);
    }
    void operator()() {
        std::lock_guard lock(mutex_);
        if (poll_) poll_();
    }

  private:
    std::mutex mutex_;  // held by a request under way, so that a poller's end waits for it
    std::function<void()> poll_;
};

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
    // UIDs keep their last text. Ends between two values once pollStopRequested(). The result is
    // not read by any caller.
    virtual std::int32_t GetFeatureValues(std::map<std::int32_t, std::string>& values) = 0;
    // {"UIDs": UID table, "Selection": [[uid, flag], ...]}: replaces the UID table and the
    // selection. The server trees pass their serialized tree of {"key": uid} leaves instead.
    virtual void SetUIDstoFeatures(nlohmann::json uidsAndSelection) = 0;
    // Compact JSON object: "$"-prefixed feature or group names mapped to integer flags.
    virtual void GetSupportedFeatures(std::string& output) = 0;
    // Sets the selection flag of `uid`, inserting it when absent.
    virtual void UpdateComponentFeatureSet(std::int32_t uid, bool selected) = 0;

    const std::string& getName() const { return name_; }
    // The requests of this reader for a poll out of turn: its poller takes them while it runs.
    PollRequest& pollRequests() { return *pollRequest_; }
    // Asks for a poll out of turn, for whoever learns first that values the reader wrote went
    // stale; while no poller runs nothing happens.
    std::function<void()> pollRequester() const {
        return [request = pollRequest_] { (*request)(); };
    }

  protected:
    // Assigned by the concrete reader's constructor.
    std::string name_;

  private:
    const std::shared_ptr<PollRequest> pollRequest_ = std::make_shared<PollRequest>();
};

}  // namespace vorn::api
