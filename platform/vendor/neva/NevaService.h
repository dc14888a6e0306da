#pragma once
// A stand-in for the NEVA platform thermal service: a WebSocket server on 127.0.0.1 that answers
// the text commands "<seq>:about", "<seq>:status" and "<seq>:participants" with "<seq>:" and an
// XML document built from the machine's values (README.md gives the replies). Switches make it
// misbehave the ways a client must survive: a wrong sequence number, fragmented, long, oversize,
// masked or split replies, a closed connection, a silent hang, a bad upgrade answer.
//
// The service runs one thread that serves every connection; destruction wakes and joins it at
// once, whatever a client does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::neva {

// The machine's values the "status" reply carries; an absent value leaves its element out.
struct NevaValues {
    std::string platformName;                   // the "about" reply's platform
    std::optional<double> packageTemperatureC;  // the processor package
    std::optional<double> packagePowerW;
    std::optional<double> coresPowerW;
    std::optional<double> graphicsPowerW;
    std::optional<double> tjMaxC;        // the package's critical temperature
    std::optional<double> powerLimit1W;  // the package's power limits
    std::optional<double> powerLimit2W;
    std::optional<double> chipsetTemperatureC;  // the chipset's thermal sensor
    std::vector<double> batteryChargePercent;   // one per present battery
};

// Where the service takes the values from, asked on the service's thread for every reply that
// carries them. A source that throws makes that reply an error document.
class NevaValueSource {
  public:
    virtual ~NevaValueSource() = default;
    virtual NevaValues values() = 0;
};

// Values a test sets (from any thread).
class FixedNevaValues final : public NevaValueSource {
  public:
    FixedNevaValues() = default;
    explicit FixedNevaValues(NevaValues values) : values_(std::move(values)) {}
    void set(NevaValues values);
    NevaValues values() override;

  private:
    std::mutex mutex_;  // guards values_
    NevaValues values_;
};

struct NevaServiceOptions {
    std::uint16_t port = 0;        // 0: an ephemeral port on 127.0.0.1
    bool wrongSequence = false;    // the reply prefix carries the sequence number + 1
    bool fragmentReplies = false;  // a reply goes out as a text frame without FIN, continuation
                                   // frames, the last one with FIN
    bool longReplies = false;      // "status" replies are padded to kLongReplyPayload bytes of
                                   // payload (a 16-bit extended length)
    bool oversizeReplies = false;  // every reply frame carries kOversizeReplyPayload bytes of
                                   // payload (a 64-bit extended length)
    bool maskReplies = false;      // reply frames are masked with a random key
    bool splitFrames = false;      // each reply frame is written in pieces a few ms apart
    int closeAfterReplies = -1;    // >= 0: a connection closes after that many replies
    int hangAfterReplies = -1;     // >= 0: after that many replies a connection reads requests
                                   // but never answers and never closes
    bool badUpgrade = false;       // the upgrade answer is a 101 with a wrong Sec-WebSocket-Accept
    bool refuseUpgrade = false;    // the upgrade answer is "HTTP/1.1 400 Bad Request", then a close
    // Replaces "<seq>:" in front of every reply.
    std::optional<std::string> replyPrefix;
};

inline constexpr std::size_t kLongReplyPayload = 61'440;
inline constexpr std::size_t kOversizeReplyPayload = 70'000;
inline constexpr std::uint16_t kDefaultNevaPort = 8888;

class NevaService {
  public:
    // Listens on 127.0.0.1 at options.port and serves until destroyed. Throws std::system_error
    // when the port cannot be bound.
    NevaService(NevaServiceOptions options, std::shared_ptr<NevaValueSource> values);
    ~NevaService();
    NevaService(const NevaService&) = delete;
    NevaService& operator=(const NevaService&) = delete;

    std::uint16_t port() const;
    // Switches take effect from the next request (the port stays).
    void setOptions(const NevaServiceOptions& options);
    NevaServiceOptions options() const;
    // Replaces the XML of a command's reply (nullopt: built from the values again).
    void setReplyXml(const std::string& command, std::optional<std::string> xml);

    // Replies sent so far, over every connection.
    std::size_t requestsServed() const;
    // Requests read so far, answered or not.
    std::size_t requestsReceived() const;
    std::size_t connectionsAccepted() const;
    // Waits until at least `count` requests were read; false after the timeout.
    bool waitForRequestsReceived(std::size_t count, std::chrono::milliseconds timeout) const;

    struct State;

  private:
    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace vorn::neva
