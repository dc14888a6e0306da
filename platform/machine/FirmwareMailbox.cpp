/*
 * Answers mailbox commands from a JSON table. The constructor normalises the table's keys and
 * seeds the stored words; run then looks up the command, most specific key first, and takes its
 * data from a stored word, a constant or the caller's resolver. Lookup works only because both
 * sides spell keys with hex. run computes just the outcome: it applies neither the latency nor the
 * stuck flag.
 */
#include "platform/machine/FirmwareMailbox.h"

#include <cstdio>

#include "platform/machine/MachineProfile.h"

namespace vorn::platform {

namespace {

std::string hex(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// Keys are normalised ("0x3/0x1E") so that "0x03" and "3" name the same command.
std::string normalise(const std::string& key) {
    std::string out;
    std::size_t start = 0;
    // The comparison includes the end so that an empty key, or the empty part after a trailing
    // slash, still reaches the number parser instead of being skipped.
    while (start <= key.size()) {
        const auto slash = key.find('/', start);
        const auto part = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!out.empty()) {
            out += '/';
        }
        out += hex(static_cast<unsigned>(parseProfileNumber(nlohmann::json(part), "mailbox command")));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return out;
}

}  // namespace

FirmwareMailbox::FirmwareMailbox(const nlohmann::json& declaration, std::string name)
    : name_(std::move(name)) {
    // Without an object the defaults stand: 50,000 ns latency and an empty table, so commands
    // complete with code 1.
    if (!declaration.is_object()) {
        return;
    }
    if (auto it = declaration.find("latency_us"); it != declaration.end() && it->is_number()) {
        // Microseconds may be fractional: 12.5 becomes 12,500 ns.
        latencyNs_ = static_cast<std::int64_t>(it->get<double>() * 1000.0);
    }
    stuck = declaration.value("stuck", false);
    if (auto it = declaration.find("completion"); it != declaration.end()) {
        forcedCompletion = static_cast<std::uint8_t>(parseProfileNumber(*it, name_ + " completion"));
    }
    if (auto it = declaration.find("commands"); it != declaration.end() && it->is_object()) {
        for (const auto& [key, entry] : it->items()) {
            const std::string k = normalise(key);
            // Two spellings of one command share a key here, and the one visited later replaces
            // the earlier.
            commands_[k] = entry;
            if (entry.is_object() && entry.contains("store")) {
                stored_[k] =
                    static_cast<std::uint32_t>(parseProfileNumber(entry["store"], name_ + " " + key));
            }
        }
    }
}

// The returned pointer refers into commands_, so it must not be kept across a change to the table.
const nlohmann::json* FirmwareMailbox::find(unsigned command, unsigned p1, unsigned p2) const {
    for (const std::string& key :
         {hex(command) + "/" + hex(p1) + "/" + hex(p2), hex(command) + "/" + hex(p1), hex(command)}) {
        if (auto it = commands_.find(key); it != commands_.end()) {
            return &*it;
        }
    }
    return nullptr;
}

FirmwareMailbox::Outcome FirmwareMailbox::run(unsigned command, unsigned p1, unsigned p2, std::uint32_t in,
                                              const Resolver& resolve) {
    Outcome o;
    o.data = in;
    // A forced code comes before the lookup, so no stored word changes and the caller's data word
    // comes back as it was.
    if (forcedCompletion) {
        o.completion = *forcedCompletion;
        return o;
    }
    const nlohmann::json* entry = find(command, p1, p2);
    // An entry that is not an object counts as illegal, with no fallback to a less specific key.
    if (entry == nullptr || !entry->is_object()) {
        o.completion = 1;
        return o;
    }
    if (entry->contains("store")) {
        // The key the entry was found under holds the stored word.
        for (const std::string& key :
             {hex(command) + "/" + hex(p1) + "/" + hex(p2), hex(command) + "/" + hex(p1), hex(command)}) {
            if (commands_.contains(key)) {
                // Writing before the read below makes a write command return the word it was just
                // given.
                if (entry->value("write", false)) {
                    stored_[key] = in;
                }
                o.data = stored_[key];
                break;
            }
        }
        return o;
    }
    if (entry->contains("reply")) {
        o.data = static_cast<std::uint32_t>(parseProfileNumber((*entry)["reply"], name_ + " reply"));
        return o;
    }
    // Reached only by entries with neither "store" nor "reply"; resolve must hold a callable then,
    // as an empty std::function throws.
    o.data = resolve(*entry);
    return o;
}

}  // namespace vorn::platform
