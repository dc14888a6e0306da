/*
 * Keeps driver replies per thread so that one register can serve several values in a poll.
 * PollShared calls pollLookup first and passes a fresh reply to pollKeep, while pollSeeRequest has
 * to run for each outgoing request so that a write can drop replies it may have made stale. The
 * nesting depth and the replies are thread-local, so no lock is taken.
 */
#include "sdk/plexa/PlexaPoll.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "driver/PlexaIoctl.h"

namespace plexa {

namespace {

struct Reply {
    std::uint32_t status = 0;
    std::vector<std::uint8_t> bytes;  // empty for a failed read
};

// The calling thread's poll: how many scopes are open, and the replies it shares.
struct Poll {
    int depth = 0;
    std::map<PollKey, Reply> replies;
};

thread_local Poll threadPoll;

constexpr std::uint32_t kSuccess = 1;

// The requests that only read: everything else may change what a shared reply holds.
constexpr std::uint32_t kReadRequests[] = {
    kPlexaReadMSR,
    kPlexaReadMSRList,
    kPlexaReadCPUID,
    kPlexaPCIRead,
    kPlexaPCIReadHyperV,
    kPlexaPCIMMIORead,
    kPlexaPCIMMIOReadStored,
    kPlexaPCIMMIOReadDynamic,
    kPlexaMMIOReadGPIO,
    kPlexaPCIMMIOReadPvtPCHConfigSpace,
    kPlexaPhysicalMemRead,
    kPlexaGetSystemTables,
    kPlexaCalcFreqNonTurbo,
    kPlexaGetDriverVersion,
    kPlexaGetCPULibVersion,
    kPlexaGetIOLibVersion,
    kPlexaGetPCILibVersion,
    kPlexaGetNumberOfPools,
    kPlexaGetTargetPoolBounds,
};

template <class Drop>
void forget(Drop drop) {
    std::erase_if(threadPoll.replies, [&](const auto& entry) { return drop(entry.first); });
}

}  // namespace

PollScope::PollScope() {
    ++threadPoll.depth;
}

PollScope::~PollScope() {
    // With two nested scopes the depth goes 2, 1, 0, and the replies are dropped at 0, so an inner
    // scope's end leaves them to the outer one.
    if (--threadPoll.depth == 0) threadPoll.replies.clear();
}

bool PollOpen() {
    return threadPoll.depth > 0;
}

namespace detail {

bool pollLookup(const PollKey& key, std::uint32_t* status, void* out) {
    if (threadPoll.depth == 0) return false;
    const auto found = threadPoll.replies.find(key);
    if (found == threadPoll.replies.end()) return false;
    *status = found->second.status;
    // The stored bytes are exactly key.size long, because pollKeep cut them by the same key and
    // the size is part of the key.
    if (found->second.status == kSuccess) std::memcpy(out, found->second.bytes.data(), key.size);
    return true;
}

void pollKeep(const PollKey& key, std::uint32_t status, const void* bytes) {
    if (threadPoll.depth == 0) return;
    Reply& reply = threadPoll.replies[key];
    reply.status = status;
    if (status == kSuccess) {
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        reply.bytes.assign(first, first + key.size);
    } else {
        reply.bytes.clear();
    }
}

void pollSeeRequest(std::uint32_t code, const void* in, std::uint32_t inLength) {
    if (threadPoll.depth == 0 || threadPoll.replies.empty()) return;
    // A code missing from the list counts as a write, so a new read request has to be listed, or
    // sending it drops the shared memory-mapped replies.
    if (std::find(std::begin(kReadRequests), std::end(kReadRequests), code) != std::end(kReadRequests))
        return;
    if (code == kPlexaWriteMSR) {
        MSRRecord record{};
        if (in == nullptr || inLength < sizeof(record)) return;
        std::memcpy(&record, in, sizeof(record));
        forget([&](const PollKey& key) { return key.space == PollSpace::Msr && key.address == record.msr; });
        return;
    }
    forget([](const PollKey& key) { return key.space == PollSpace::Mmio; });
}

}  // namespace detail

}  // namespace plexa
