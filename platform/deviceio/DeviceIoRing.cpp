/*
 * Carries device requests between two processes through shared memory, with an eventfd as doorbell
 * towards the host and a futex in each slot towards the client. The host end makes both
 * descriptors and the client end attaches to them. A client calls submit, wait and collect in that
 * order for each request; the host takes requests in sequence order and answers each with
 * complete. A sequence number picks the slot, and the slot's done word turning to sequence + 1
 * marks the reply. Each side makes a system call to wake the other only when the other has
 * announced that it may sleep.
 */
#include "platform/deviceio/DeviceIoRing.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

namespace vorn::platform::deviceio {

namespace {

using RingClock = std::chrono::steady_clock;

// A client that finds no reply yet spins this long (pausing, then yielding to whatever else this
// CPU has to run) before it sleeps: a host that is awake on another CPU answers a register request
// well inside it, and a host that is not running costs the client little CPU before it sleeps.
constexpr auto kReplySpin = std::chrono::microseconds(10);
constexpr auto kReplyPauseOnly = std::chrono::microseconds(5);

// The shared structures hold plain words, so a word that the other process may access at the same
// moment goes through this atomic view.
std::atomic_ref<std::uint32_t> shared(std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(word);
}

// A record in memory the client may rewrite at any moment, read word by word, each word once.
template <class T>
T loadShared(T& record) {
    static_assert(sizeof(T) % sizeof(std::uint32_t) == 0 && alignof(T) >= alignof(std::uint32_t));
    std::array<std::uint32_t, sizeof(T) / sizeof(std::uint32_t)> words{};
    auto* source = reinterpret_cast<std::uint32_t*>(&record);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Relaxed is enough here: the acquire load of the tail in take() already orders these
        // reads after the client's writes.
        words[i] = shared(source[i]).load(std::memory_order_relaxed);
    }
    return std::bit_cast<T>(words);
}

// The words are in memory that two processes map: the futex must not be process-private.
long futexWaitFor(std::uint32_t* word, std::uint32_t expected, std::chrono::milliseconds step) {
    // Splits the relative timeout: 1500 ms becomes 1 s and 500000000 ns. The kernel sleeps only
    // while the word still equals expected; wait() ignores the result, since after a timeout, a
    // signal or a wake it reads done again anyway.
    timespec t{};
    t.tv_sec = static_cast<time_t>(step.count() / 1000);
    t.tv_nsec = static_cast<long>(step.count() % 1000) * 1000000L;
    return ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &t, nullptr, 0);
}

void futexWakeOne(std::uint32_t* word) {
    ::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

}  // namespace

// Starts the ring empty, with the host's head and the shared tail both at firstSequence. A
// throwing constructor runs no destructor, so fail releases by hand what exists so far, after
// saving errno, which the clean-up calls may overwrite.
RingHostEnd::RingHostEnd(std::uint32_t firstSequence) : head_(firstSequence) {
    const auto fail = [this](const char* what) {
        const int e = errno;
        if (base_ != nullptr) {
            ::munmap(base_, kRingBytes);
        }
        if (memoryFd_ >= 0) {
            ::close(memoryFd_);
        }
        if (doorbellFd_ >= 0) {
            ::close(doorbellFd_);
        }
        throw std::system_error(e, std::generic_category(), what);
    };
    memoryFd_ = ::memfd_create("plexadrv-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memoryFd_ < 0) {
        fail("cannot make a request ring");
    }
    // Sealed at its size: a client cannot shrink the memory under the host's view.
    if (::ftruncate(memoryFd_, static_cast<off_t>(kRingBytes)) != 0 ||
        ::fcntl(memoryFd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        fail("cannot size a request ring");
    }
    void* base = ::mmap(nullptr, kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memoryFd_, 0);
    // The failure value stays out of base_, because fail would take any non-null base_ for a
    // mapping to undo.
    if (base == MAP_FAILED) {
        fail("cannot map a request ring");
    }
    base_ = base;
    // Non-blocking for good: the descriptor is shared with the client, and the host never reads it.
    doorbellFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (doorbellFd_ < 0) {
        fail("cannot make a ring's doorbell");
    }
    RingControl* c = &ringControl(base_);
    // Plain stores will do, as no client has the memory yet. attach() compares these four values
    // with its own constants.
    c->magic = kRingMagic;
    c->slots = kRingSlots;
    c->slotStride = kRingSlotStride;
    c->slotBytes = kRingSlotBytes;
    c->tail = firstSequence;
    // The host is not yet watching the ring when the client gets it: the first request rings.
    c->hostSleeping = 1;
}

RingHostEnd::~RingHostEnd() {
    ::munmap(base_, kRingBytes);
    closeMemoryFd();
    ::close(doorbellFd_);
}

// The mapping outlives the descriptor, so this can be called while the ring is in use. The -1
// makes a second call, or the destructor's, do nothing.
void RingHostEnd::closeMemoryFd() {
    if (memoryFd_ >= 0) {
        ::close(memoryFd_);
        memoryFd_ = -1;
    }
}

// Says only that the tail differs from the head; a tail that makes no sense also counts, and
// take() then reports it as Broken.
bool RingHostEnd::published() const {
    return shared(ringControl(base_).tail).load(std::memory_order_acquire) != head_;
}

// Before it blocks on the doorbell, the host has to set this and then look at published() once
// more; a request published just before the store rings no bell.
void RingHostEnd::setSleeping(bool sleeping) {
    shared(ringControl(base_).hostSleeping).store(sleeping ? 1 : 0, std::memory_order_seq_cst);
}

RingHostEnd::Taken RingHostEnd::take(Request& out) {
    const std::uint32_t tail = shared(ringControl(base_).tail).load(std::memory_order_acquire);
    if (tail == head_) {
        return Taken::None;
    }
    // Unsigned subtraction stays right across the wrap: head 0xFFFFFFFE and tail 1 give 3 waiting
    // requests. The head does not move on Broken, so the same tail gives Broken again.
    if (tail - head_ > kRingSlots) {
        return Taken::Broken;
    }
    // Advancing before the checks uses up a refused request too, so it cannot hold up those behind
    // it.
    const std::uint32_t sequence = head_++;
    RingSlotHeader* slot = &ringSlot(base_, sequence);
    // The copies are what count from here: the slot is never read again in their place.
    const RequestHeader h = loadShared(slot->request);
    const std::uint32_t written = shared(slot->sequence).load(std::memory_order_relaxed);
    if (h.magic != kRequestMagic || written != sequence || h.inputLength > kRingSlotBytes ||
        h.outputLength > kRingSlotBytes) {
        // A refusal is still a reply, under the host's own number rather than the one in the slot,
        // so a client waiting for that number wakes.
        complete(sequence, kRingRefusedStatus, 0, nullptr, 0);
        return Taken::Refused;
    }
    out.sequence = sequence;
    out.header = h;
    const std::uint8_t* data = ringSlotData(base_, sequence);
    // The length comes from the checked copy, so rewriting the slot's header now cannot make the
    // host read past the slot's data.
    out.input.assign(data, data + h.inputLength);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return Taken::Request;
}

// The slot follows from the sequence, so replies may be given in any order. Output too long for a
// slot is dropped whole, not cut, while status and information still go out. With onSocket there
// must be no output bytes, or collect() finds the reply invalid.
void RingHostEnd::complete(std::uint32_t sequence, std::int32_t status, std::uint32_t information,
                           const std::uint8_t* output, std::uint32_t n, bool onSocket) {
    RingSlotHeader* slot = &ringSlot(base_, sequence);
    if (n > kRingSlotBytes || output == nullptr) {
        n = 0;
    }
    if (n != 0) {
        std::memcpy(ringSlotData(base_, sequence), output, n);
    }
    ReplyHeader r;
    r.magic = onSocket ? kReplyMappedMagic : kReplyMagic;
    r.status = status;
    r.information = information;
    r.outputBytes = n;
    std::memcpy(&slot->reply, &r, sizeof r);
    // Stored last, with release, so that a client seeing the new value also sees the reply and its
    // output. For request 7, submit() set done to 7 and this makes it 8.
    shared(slot->done).store(sequence + 1, std::memory_order_release);
    // Against the client's "waiting, then look at done": one of the two sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (shared(slot->waiting).load(std::memory_order_relaxed) != 0) {
        futexWakeOne(&slot->done);
    }
}

// Takes over both descriptors, whatever the outcome: the memory's is closed once mapped, the
// doorbell's on failure or by the destructor. The size is checked first because touching pages
// past the end of a shorter file would raise SIGBUS.
std::unique_ptr<RingClientEnd> RingClientEnd::attach(int memoryFd, int doorbellFd) {
    struct stat st {};
    void* base = MAP_FAILED;
    if (::fstat(memoryFd, &st) == 0 && static_cast<std::size_t>(st.st_size) == kRingBytes) {
        base = ::mmap(nullptr, kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memoryFd, 0);
    }
    ::close(memoryFd);
    if (base == MAP_FAILED) {
        ::close(doorbellFd);
        return nullptr;
    }
    const RingControl* c = &ringControl(base);
    // Both ends compute slot addresses from their own constants, so a different layout has to be
    // turned down here.
    if (c->magic != kRingMagic || c->slots != kRingSlots || c->slotStride != kRingSlotStride ||
        c->slotBytes != kRingSlotBytes) {
        ::munmap(base, kRingBytes);
        ::close(doorbellFd);
        return nullptr;
    }
    // Spinning for a reply pays only where the host can run on another CPU meanwhile.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Counts the CPUs this thread may run on, not those of the machine. If the call fails, spin is
    // false and wait() goes straight to sleeping.
    const bool spin = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2;
    std::unique_ptr<RingClientEnd> end(new RingClientEnd(base, doorbellFd, spin));
    // Numbering goes on from the host's starting tail, which need not be 0.
    end->tail_ = shared(ringControl(base).tail).load(std::memory_order_acquire);
    return end;
}

RingClientEnd::RingClientEnd(void* base, int doorbellFd, bool spin)
    : base_(base), doorbellFd_(doorbellFd), spin_(spin) {}

RingClientEnd::~RingClientEnd() {
    ::munmap(base_, kRingBytes);
    ::close(doorbellFd_);
}

bool RingClientEnd::fits(std::uint32_t inputLength, std::uint32_t outputLength) {
    return inputLength <= kRingSlotBytes && outputLength <= kRingSlotBytes;
}

// Without a value nothing was published, and the caller has to send the request another way.
// Otherwise the slot belongs to the caller until collect(), even after the host has replied.
std::optional<std::uint32_t> RingClientEnd::submit(const RequestHeader& header, const void* input) {
    if (!fits(header.inputLength, header.outputLength) || (header.inputLength != 0 && input == nullptr)) {
        return std::nullopt;
    }
    std::uint32_t sequence = 0;
    bool ring = false;
    {
        // Held from choosing the number to storing the tail, so concurrent callers publish in
        // sequence order and the tail never covers a half-written slot.
        std::lock_guard lock(mutex_);
        sequence = tail_;
        bool& taken = taken_[sequence % kRingSlots];
        // Only the next slot in turn is tried: one uncollected request from kRingSlots numbers ago
        // makes the ring full, even if others are free.
        if (taken) {
            return std::nullopt;
        }
        RingSlotHeader* slot = &ringSlot(base_, sequence);
        std::memcpy(&slot->request, &header, sizeof header);
        std::memcpy(&slot->sequence, &sequence, sizeof sequence);
        shared(slot->waiting).store(0, std::memory_order_relaxed);
        // Clears what the slot held before. Request 0xFFFFFFFF, for one, waits for done to become
        // 0, which is what untouched memory already holds.
        shared(slot->done).store(sequence, std::memory_order_relaxed);
        if (header.inputLength != 0) {
            std::memcpy(ringSlotData(base_, sequence), input, header.inputLength);
        }
        taken = true;
        tail_ = sequence + 1;
        shared(ringControl(base_).tail).store(tail_, std::memory_order_release);
        // Against the host's "sleeping, then look at the tail": one of the two sees the other.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        ring = shared(ringControl(base_).hostSleeping).load(std::memory_order_relaxed) != 0;
    }
    if (ring) {
        const std::uint64_t one = 1;
        // The result can be ignored: a non-blocking eventfd refuses a write only when its counter
        // is nearly full, and then it is readable already.
        [[maybe_unused]] auto w = ::write(doorbellFd_, &one, sizeof one);
    }
    return sequence;
}

// Looks once, then spins if that can pay, then sleeps in steps. After PeerGone the slot stays
// taken, as only collect() frees it.
RingClientEnd::Wait RingClientEnd::wait(std::uint32_t sequence, const std::function<bool()>& peerGone) {
    RingSlotHeader* slot = &ringSlot(base_, sequence);
    auto done = shared(slot->done);
    const std::uint32_t replied = sequence + 1;
    if (done.load(std::memory_order_acquire) == replied) {
        return Wait::Replied;
    }
    if (spin_) {
        const auto start = RingClock::now();
        for (unsigned i = 1;; ++i) {
            if (done.load(std::memory_order_acquire) == replied) {
                return Wait::Replied;
            }
            // The clock is read every 32nd round only. At 3 µs the loop just pauses, at 7 µs that
            // round yields the CPU instead, and at 11 µs it gives up and goes on to sleep.
            if (i % 32 == 0) {
                const auto spent = RingClock::now() - start;
                if (spent > kReplySpin) {
                    break;
                }
                if (spent > kReplyPauseOnly) {
                    std::this_thread::yield();
                    continue;
                }
            }
            __builtin_ia32_pause();
        }
    }
    auto waiting = shared(slot->waiting);
    const auto step = std::chrono::milliseconds(kPeerCheckMs);
    auto lastCheck = RingClock::now();
    for (;;) {
        // Announced before done is read, so that complete() either sees the flag and wakes this
        // thread or has already stored the value read next. If done changes between that read and
        // the futex call, the kernel sees a value other than seen and returns at once.
        waiting.store(1, std::memory_order_seq_cst);
        const std::uint32_t seen = done.load(std::memory_order_seq_cst);
        if (seen == replied) {
            break;
        }
        futexWaitFor(&slot->done, seen, step);
        if (done.load(std::memory_order_acquire) == replied) {
            break;
        }
        // The futex may return early, so the time since the last check decides when peerGone is
        // asked, not the number of wake-ups.
        if (RingClock::now() - lastCheck >= step) {
            if (peerGone()) {
                waiting.store(0, std::memory_order_relaxed);
                return Wait::PeerGone;
            }
            lastCheck = RingClock::now();
        }
    }
    waiting.store(0, std::memory_order_relaxed);
    return Wait::Replied;
}

// Call once for each submitted request, after wait() returned Replied. It frees the slot even when
// the reply is invalid, and output is then left untouched.
RingClientEnd::Reply RingClientEnd::collect(std::uint32_t sequence, void* output,
                                            std::uint32_t outputLength) {
    RingSlotHeader* slot = &ringSlot(base_, sequence);
    Reply r;
    std::memcpy(&r.header, &slot->reply, sizeof r.header);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    r.onSocket = r.header.magic == kReplyMappedMagic;
    // Checked on the local copy of the header, which also sets the length copied below. With
    // outputLength 16, a reply claiming 20 bytes is invalid and nothing is copied.
    r.valid = (r.header.magic == kReplyMagic || (r.onSocket && r.header.outputBytes == 0)) &&
              r.header.outputBytes <= outputLength && r.header.outputBytes <= kRingSlotBytes;
    if (r.valid && r.header.outputBytes != 0) {
        std::memcpy(output, ringSlotData(base_, sequence), r.header.outputBytes);
    }
    std::lock_guard lock(mutex_);
    // Comes after the copy, because submit() may reuse the slot as soon as the lock is released.
    taken_[sequence % kRingSlots] = false;
    return r;
}

}  // namespace vorn::platform::deviceio
