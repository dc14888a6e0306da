#pragma once
// A firmware mailbox: a command word with a busy bit and a data word, answered by the
// "firmware" from a table of the machine profile.
//
// Table ("mailboxes" -> name -> {"latency_us", "commands"}): command keys "cmd", "cmd/p1" or
// "cmd/p1/p2" (the most specific wins) map to {"reply": value} (a constant), {"msr": index}
// (the low dword of a package MSR), {"energy": domain} (an energy counter in the package's
// energy units), {"rc6": true} (the graphics' RC6 residency class of their load), {"store": value} (a word
// kept by the firmware, returned by the command; with "write": true the command first stores the data word it
// was given). A command not in the table completes with code 1 (illegal command).
//
// Not thread-safe: the Machine calls it under its lock.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vorn::platform {

class FirmwareMailbox {
  public:
    // What a table entry resolves to at run time ("msr" and "energy" entries).
    using Resolver = std::function<std::uint32_t(const nlohmann::json& entry)>;

    FirmwareMailbox() = default;
    FirmwareMailbox(const nlohmann::json& declaration, std::string name);

    const std::string& name() const { return name_; }
    std::int64_t latencyNs() const { return latencyNs_; }

    struct Outcome {
        std::uint8_t completion = 0;  // 0 success, 1 illegal command, or an injected code
        std::uint32_t data = 0;       // the data word after the command
    };
    // Runs a command: for a store entry data is saved, for others the reply is computed.
    Outcome run(unsigned command, unsigned p1, unsigned p2, std::uint32_t data, const Resolver& resolve);

    // Error injection (tests): the busy bit never clears / the next commands complete with code.
    bool stuck = false;
    std::optional<std::uint8_t> forcedCompletion;

    // The state of the command in flight (the Machine's register behaviours use it).
    struct Pending {
        bool busy = false;
        std::int64_t startNs = 0;
        std::uint32_t word = 0;
        Outcome outcome;
    } pending;
    std::uint32_t data = 0;  // the data register
    std::uint32_t word = 0;  // the interface register when idle

  private:
    const nlohmann::json* find(unsigned command, unsigned p1, unsigned p2) const;

    std::string name_;
    std::int64_t latencyNs_ = 50'000;
    nlohmann::json commands_ = nlohmann::json::object();
    std::map<std::string, std::uint32_t> stored_;
};

}  // namespace vorn::platform
