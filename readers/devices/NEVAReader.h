#pragma once
// NEVAReader ("KORU"): the client of the local NEVA thermal service. One WebSocket connection to
// 127.0.0.1 carries the commands "about", "status" and "participants"; their XML replies become a
// JSON tree of participants and their values, which a polling thread refreshes with "status" and
// from which requests are answered. In the offline mode the replies are read from files instead.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "readers/devices/DeviceReader.h"
#include "readers/devices/NevaWire.h"

struct _xmlNode;

namespace vorn::api {

class NEVAReader : public DeviceReader {
  public:
    struct Options {
        std::filesystem::path executableFolder;          // empty: the folder of the running executable
        std::filesystem::path workingFolder = ".";       // "NEVAInfo.json" is found below it, dumps go in it
        std::chrono::milliseconds receiveTimeout{5000};  // the longest wait for one reply or upgrade answer
        std::function<std::chrono::system_clock::time_point()> clock;  // null: the system clock (dump names)
    };

    // The configuration of "NEVAInfo.json".
    struct Configuration {
        std::int32_t pollingPeriod = 5000;  // milliseconds between refreshes
        std::int32_t dumpNEVAXml = 0;       // nonzero: every reply is also written to a dump file
        std::int32_t pluginOptions = 0;     // 2 (bit 1): offline mode
        std::int32_t startSequence = 4444;
        std::int32_t nevaServicePort = 8888;
        bool offline() const { return (pluginOptions & kOffline) != 0; }
    };
    static constexpr std::int32_t kOffline = 2;

    NEVAReader();
    explicit NEVAReader(Options options);
    // Stops and joins the polling thread (at once, even in the middle of an exchange) and closes
    // the connection.
    ~NEVAReader() override;
    NEVAReader(const NEVAReader&) = delete;
    NEVAReader& operator=(const NEVAReader&) = delete;

    // Configuration, connection (a second attempt at once), "about", "status", "participants".
    // 0 when all of them succeeded; 1 otherwise, also for a "NEVAInfo.json" that does not parse
    // (its absence gives the defaults).
    std::int32_t Init() override;
    // Starts the polling thread on the first call. Writes the tree's text for request
    // "groupName" and "feature", or the message of the error met on the way; always 1.
    std::int32_t GetValue(nlohmann::json request, std::string& output) override;
    // The value tree as compact JSON.
    void GetSupportedFeatures(std::string& output) override;

    // Reads "NEVAInfo.json": false when it exists but does not parse or holds a value that is not
    // a 32-bit number (the configuration then keeps the defaults it was given).
    bool ReadNEVAInfo();
    // 0 connected and upgraded, 1 failed.
    std::int32_t InitNEVAConnection();
    // Sends "<sequence>:<command>" and appends the reply's XML to `reply`: 0 for a reply with the
    // right sequence number (offline: a reply file read), 1 otherwise.
    std::int32_t ExecuteNEVACommand(std::int32_t sequence, const std::string& command, std::size_t bufferSize,
                                    std::string& reply);
    // "about" into "Information".
    std::int32_t GetCommonData();
    // "status" into the participants; with participants also "participants".
    std::int32_t GetNEVATreeViewData(bool withParticipants);

    // The unit of a value element's bare name: "Degree C", "mW", "%" or "".
    const std::string& GetUnitForName(std::string_view name) const;
    // The name of the dump file of `command` at `when` (inside "NEVAXmlDump").
    static std::string dumpFileName(const std::string& command, std::chrono::system_clock::time_point when);

    const Configuration& configuration() const { return config_; }
    nlohmann::json valueTreeCopy() const;
    std::map<std::string, std::string> participantDescriptions() const;
    bool pollingStarted() const;

  private:
    using Node = _xmlNode*;

    void pollingLoop();
    void closeConnection();
    bool sendAll(const void* bytes, std::size_t count);
    // Waits for bytes until the deadline; the count received, 0 at the end of the stream or a
    // time-out, -1 on an error.
    long receiveSome(void* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline);
    // Drops bytes a late reply left on the connection, so that they are not read as the next one.
    void discardWaiting();
    bool readOffline(const std::string& command, std::string& reply) const;
    void dumpReply(const std::string& command, const std::string& reply) const;

    // Value tree writes (under treeMutex_).
    static void setValue(nlohmann::json& group, const std::string& participant, const std::string& key,
                         const std::string& unit, const char* value);
    void addTableRowValues(Node row, nlohmann::json& group, const std::string& participant,
                           const std::string& prefix);

    const Options options_;
    Configuration config_;

    const std::set<std::string, std::less<>> temperatureNames_;
    const std::set<std::string, std::less<>> powerNames_;
    const std::set<std::string, std::less<>> batteryNames_;
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, const std::string*, NameHash, std::equal_to<>> units_;

    // Only one command routine runs at a time (Init's, then the polling thread's); each reuses
    // the reply text's memory.
    std::mutex routineMutex_;  // guards replyText_, keyText_
    std::string replyText_;
    std::string keyText_;

    std::mutex connectionMutex_;          // guards serviceSocket_, assembler_, receiveBuffer_
    std::atomic<int> serviceSocket_{-1};  // -1: none; also read, unlocked, to wake a receive
    neva::ReplyAssembler assembler_;
    std::vector<std::uint8_t> receiveBuffer_;

    mutable std::mutex treeMutex_;  // guards valueTree_, participantDescriptions_
    nlohmann::json valueTree_ = nlohmann::json::object();
    std::map<std::string, std::string> participantDescriptions_;

    mutable std::mutex pollMutex_;  // guards pollingThread_, runFlag_, stopping_
    std::condition_variable wake_;
    bool runFlag_ = false;
    bool stopping_ = false;
    std::thread pollingThread_;
};

}  // namespace vorn::api
