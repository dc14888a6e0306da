// The probe library over simulated boards: the C calls of phidget22.h and the settings of
// SimulatedProbes.h share one library state under one lock.
#include "platform/vendor/probes/SimulatedProbes.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/machine/MachineProfile.h"
#include "platform/vendor/probes/phidget22.h"

namespace vorn::platform::probes {
namespace {

// Phidget_getChannelClassName hands this pointer to the caller for a handle without an attachment,
// so the text must have static lifetime.
constexpr const char* kTemperatureClass = "PhidgetTemperatureSensor";
constexpr const char* kVoltageClass = "PhidgetVoltageInput";
// Temperature inputs of a board whose entry has no "temperatures" list.
constexpr int kDefaultInputs = 5;

// What a channel knows of the board it is attached to, copied when it attaches.
struct Attachment {
    // The key back to the live board: temperatures are looked up through it on every read and are
    // not copied here.
    std::int32_t serial = 0;
    // Phidget_getDeviceName returns a pointer into this string, so that pointer is good only while
    // the channel keeps this attachment.
    std::string deviceName;
    std::int32_t deviceId = 0;
    std::int32_t version = 0;
    std::string className;
    int index = 0;  // channel number within its class
};

// Every channel handle the library gives out is the address of one of these.
struct Channel {
    bool announced = false;    // a manager handler's channel (attached for the call's duration)
    int number = -1;           // channel to match; -1: any
    std::int32_t serial = -1;  // board to match; -1: any
    // Set as soon as an opening starts, before a board is found; a time-out or a close clears it
    // again.
    bool open = false;
    // May be out of date after the board went away, so read it through attachedLocked where the
    // present state matters.
    std::optional<Attachment> attachment;
};

// One channel coming or going. It carries its own copy of the attachment, so a detach can still be
// delivered after the board has been replaced.
struct Announcement {
    bool attach = true;
    Attachment channel;
};

// Owned by Library::managers, with its own address as the handle. The fields are guarded by the
// library lock, and the thread runs deliver from open to close.
struct Manager {
    PhidgetManager_OnAttachCallback onAttach = nullptr;
    void* attachContext = nullptr;
    PhidgetManager_OnDetachCallback onDetach = nullptr;
    void* detachContext = nullptr;
    bool open = false;
    // Set by the thread that closes the manager and cleared after the join; meanwhile the manager
    // takes no new announcements.
    bool stopping = false;
    // True from taking an announcement until its handler has returned, so an empty queue alone
    // does not mean that everything was heard.
    bool delivering = false;
    std::deque<Announcement> queue;
    std::thread thread;
};

struct Library {
    std::mutex mutex;  // guards everything below
    // Boards attached, channels closed, announcements queued or delivered.
    std::condition_variable changed;
    bool loaded = false;
    // When not empty, calls made through libraryCall answer EPHIDGET_INVALIDARG with this text
    // until the boards are replaced.
    std::string loadError;
    std::vector<ProbeBoard> boards;
    bool interleaved = false;
    // Return codes to inject, by call name. The transparent comparator lets libraryCall search
    // with a string_view without building a string.
    std::map<std::string, int, std::less<>> failures;
    // Keyed by the object's own address, so a handle is looked up before it is ever dereferenced
    // and an unknown one is simply not found.
    std::unordered_map<const void*, std::unique_ptr<Channel>> channels;
    std::unordered_map<const void*, std::unique_ptr<Manager>> managers;
    std::uint64_t calls = 0;
    std::uint64_t attachCalls = 0;
};

Library& library() {
    static Library* l = new Library;  // lives as long as the process: handlers may run during exit
    return *l;
}

// Trivially destructible, so that a call during the exit of a thread (a reader closing its
// handles at program end) still finds it.
struct LastError {
    PhidgetReturnCode code = EPHIDGET_OK;
    std::array<char, 256> detail{};
    std::size_t length = 0;  // of the whole detail text, which `detail` may hold cut
};
// Each thread sees only its own failures. A successful call does not reset it, so the last failure
// stays readable.
thread_local LastError lastError;

// Records the failure for Phidget_getLastError and returns the code, so that callers can fail in
// one statement. At most 255 characters are kept, while the length remembers the full text.
PhidgetReturnCode fail(PhidgetReturnCode code, std::string_view detail) {
    lastError.code = code;
    lastError.length = detail.size();
    const std::size_t kept = std::min(detail.size(), lastError.detail.size() - 1);
    std::copy_n(detail.data(), kept, lastError.detail.data());
    lastError.detail[kept] = '\0';
    return code;
}

const char* describe(PhidgetReturnCode code) {
    switch (code) {
        case EPHIDGET_OK:
            return "Success";
        case EPHIDGET_TIMEOUT:
            return "Timed out";
        case EPHIDGET_BUSY:
            return "Busy";
        case EPHIDGET_INVALIDARG:
            return "Invalid argument";
        case EPHIDGET_UNKNOWNVAL:
            return "Unknown or invalid value";
        case EPHIDGET_NOTATTACHED:
            return "Not attached";
        case EPHIDGET_CLOSED:
            return "Closed";
    }
    // Reached by codes not listed above, such as one injected through failProbeCall.
    return "Error";
}

// A missing key gives the fallback. A value that is present is parsed as unsigned and must not
// exceed 0x7FFFFFFF, so a negative number cannot come out of the profile.
std::int32_t int32Of(const nlohmann::json& board, const char* key, std::int64_t fallback) {
    const auto it = board.find(key);
    if (it == board.end()) return static_cast<std::int32_t>(fallback);
    std::uint64_t value = 0;
    try {
        value = parseProfileNumber(*it, key);
    } catch (const ProfileError& e) {
        // Turned into a ProbesError with the list's name in front, so the message says which part
        // of the profile is at fault.
        throw ProbesError(std::string("temperature_probes: ") + e.what());
    }
    if (value > 0x7FFFFFFF)
        throw ProbesError(std::string("temperature_probes: \"") + key + "\" is out of range");
    return static_cast<std::int32_t>(value);
}

// The profile's boards; a list that cannot be read leaves none and its error.
std::vector<ProbeBoard> profileBoards(std::string& error) {
    try {
        const auto& raw = MachineProfile::current().raw();
        const auto it = raw.find("temperature_probes");
        // A profile without the key passes null, which parses to an empty list and is not an
        // error.
        return parseProbeBoards(it != raw.end() ? *it : nlohmann::json());
    } catch (const std::exception& e) {
        error = e.what();
        return {};
    }
}

void loadLocked(Library& l) {
    if (l.loaded) return;
    // Set before the reading, so a profile that fails is not read again on each call; its error
    // stays in loadError instead.
    l.loaded = true;
    l.boards = profileBoards(l.loadError);
}

// A board's channels in the order a manager announces them: the first temperature input, the
// channels of another class, the other temperature inputs.
std::vector<Attachment> channelsOf(const ProbeBoard& board) {
    const auto channel = [&board](const char* className, int index) {
        return Attachment{board.serial, board.name, board.deviceId, board.version, className, index};
    };
    // A board with three temperature and two voltage inputs gives temperature 0, voltage 0,
    // voltage 1, temperature 1, temperature 2.
    std::vector<Attachment> list;
    const int inputs = static_cast<int>(board.temperatures.size());
    if (inputs > 0) list.push_back(channel(kTemperatureClass, 0));
    for (int i = 0; i < board.voltageInputs; ++i) list.push_back(channel(kVoltageClass, i));
    for (int i = 1; i < inputs; ++i) list.push_back(channel(kTemperatureClass, i));
    return list;
}

// Announcements of the attached boards of `boards`, in the order managers deliver them.
std::vector<Announcement> announcementsLocked(const Library& l, const std::vector<ProbeBoard>& boards,
                                              bool attach) {
    // The boards are a parameter because replaceBoards also needs the list for boards that are not
    // installed yet; only the interleaving setting comes from the library.
    std::vector<std::vector<Attachment>> perBoard;
    for (const auto& board : boards) {
        if (board.attached) perBoard.push_back(channelsOf(board));
    }
    std::vector<Announcement> list;
    if (l.interleaved) {
        // Round i takes the i-th channel of every board that has one, and a round that adds
        // nothing ends the loop. With three channels on board A and one on B the order is A0, B0,
        // A1, A2; without interleaving it is A0, A1, A2, B0.
        for (std::size_t i = 0;; ++i) {
            bool any = false;
            for (const auto& channels : perBoard) {
                if (i < channels.size()) {
                    list.push_back({attach, channels[i]});
                    any = true;
                }
            }
            if (!any) break;
        }
    } else {
        for (const auto& channels : perBoard) {
            for (const auto& channel : channels) list.push_back({attach, channel});
        }
    }
    return list;
}

void announceLocked(Library& l, const std::vector<Announcement>& list) {
    for (auto& [handle, manager] : l.managers) {
        // A closed manager is skipped because its next open queues the boards present at that
        // time, and a stopping one because the close clears its queue.
        if (!manager->open || manager->stopping) continue;
        manager->queue.insert(manager->queue.end(), list.begin(), list.end());
    }
    // Openings waiting for a board sleep on the same condition, so they must be woken even when no
    // manager took an announcement.
    l.changed.notify_all();
}

// The pointer goes into l.boards, so it must not be kept past the lock or past a replacement of
// the boards.
const ProbeBoard* boardLocked(const Library& l, std::int32_t serial) {
    for (const auto& board : l.boards) {
        if (board.serial == serial) return &board;
    }
    return nullptr;
}

// The first temperature input that a handle's channel number and serial select, on an attached
// board (or on any board when `attachedOnly` is false).
std::optional<Attachment> matchLocked(const Library& l, const Channel& c, bool attachedOnly) {
    // Boards are tried in list order, and one with too few inputs is passed over: channel 4 on any
    // board skips a board with one input and selects the next with five. A handle without a
    // channel number gets input 0.
    for (const auto& board : l.boards) {
        if ((attachedOnly && !board.attached) || (c.serial >= 0 && board.serial != c.serial)) continue;
        const int inputs = static_cast<int>(board.temperatures.size());
        if (inputs == 0 || c.number >= inputs) continue;
        return Attachment{board.serial,  board.name,        board.deviceId,
                          board.version, kTemperatureClass, c.number < 0 ? 0 : c.number};
    }
    return std::nullopt;
}

// Runs one call under the library lock: counts it, answers an injected failure or a profile that
// cannot be read, and keeps exceptions inside the library.
template <typename Call>
PhidgetReturnCode libraryCall(std::string_view name, Call&& call) {
    Library& l = library();
    try {
        // A unique_lock and not a lock_guard, because some calls wait on the condition or release
        // the lock while they join a thread.
        std::unique_lock lock(l.mutex);
        ++l.calls;
        // Checked before the profile is loaded, so an injected failure wins over a load error. The
        // call has already been counted.
        if (const auto it = l.failures.find(name); it != l.failures.end())
            return fail(static_cast<PhidgetReturnCode>(it->second), std::string(name) + " failed");
        loadLocked(l);
        if (!l.loadError.empty()) return fail(EPHIDGET_INVALIDARG, l.loadError);
        return call(l, lock);
    } catch (const std::exception& e) {
        // The callers are extern "C" functions, so an exception becomes a return code here and
        // does not cross that boundary.
        return fail(EPHIDGET_INVALIDARG, std::string(name) + ": " + e.what());
    }
}

// Null for a handle the library did not give out or has already erased. The pointer may be used
// only until the lock is released; after a wait the handle has to be looked up again.
Channel* channelLocked(Library& l, const void* handle) {
    const auto it = l.channels.find(handle);
    return it == l.channels.end() ? nullptr : it->second.get();
}

Manager* managerLocked(Library& l, const void* handle) {
    const auto it = l.managers.find(handle);
    return it == l.managers.end() ? nullptr : it->second.get();
}

// The manager's thread: delivers its announcements one by one, without the lock, until closed.
void deliver(PhidgetManagerHandle handle, Manager* m) {
    // The manager outlives this thread, because PhidgetManager_delete closes it, and thereby joins
    // the thread, before erasing it.
    Library& l = library();
    std::unique_lock lock(l.mutex);
    for (;;) {
        l.changed.wait(lock, [m] { return m->stopping || !m->queue.empty(); });
        // Stopping wins over a filled queue: what has not been delivered by then is dropped.
        if (m->stopping) break;
        const Announcement announcement = std::move(m->queue.front());
        m->queue.pop_front();
        // A temporary channel gives the handler a real handle for the identity getters. Its
        // attachment is filled in beforehand, so these also work in a detach handler, when the
        // board is already gone.
        auto channel = std::make_unique<Channel>();
        channel->announced = true;
        channel->open = true;
        channel->number = announcement.channel.index;
        channel->serial = announcement.channel.serial;
        channel->attachment = announcement.channel;
        Channel* raw = channel.get();
        l.channels.emplace(raw, std::move(channel));
        m->delivering = true;
        if (announcement.attach && m->onAttach != nullptr) {
            ++l.attachCalls;
            // Handler and context are copied under the lock, since the setters may replace them
            // while the handler runs.
            const auto handler = m->onAttach;
            void* context = m->attachContext;
            // The handler may call back into the library, which takes this same non-recursive
            // mutex, so it must run unlocked.
            lock.unlock();
            handler(handle, context, reinterpret_cast<PhidgetHandle>(raw));
            lock.lock();
        } else if (!announcement.attach && m->onDetach != nullptr) {
            const auto handler = m->onDetach;
            void* context = m->detachContext;
            lock.unlock();
            handler(handle, context, reinterpret_cast<PhidgetHandle>(raw));
            lock.lock();
        }
        // Close and delete refuse announced channels, so the entry is still there. From here on
        // the handle is no longer valid, and a handler must not keep it.
        l.channels.erase(raw);
        m->delivering = false;
        // Wakes those waiting for the announcements to be heard, in awaitAnnouncementsLocked and
        // waitForProbeAnnouncements.
        l.changed.notify_all();
    }
}

PhidgetReturnCode closeManagerLocked(Library& l, std::unique_lock<std::mutex>& lock, Manager& m) {
    // The handler runs on the manager's thread, and a thread cannot join itself.
    if (m.thread.joinable() && m.thread.get_id() == std::this_thread::get_id())
        return fail(EPHIDGET_BUSY, "a manager cannot be closed from its own handler");
    // Another thread is closing it: wait for that close to end.
    l.changed.wait(lock, [&m] { return !m.stopping; });
    // Never opened, or closed by the other thread in the meantime: nothing is left to do.
    if (!m.open) return EPHIDGET_OK;
    m.stopping = true;
    l.changed.notify_all();
    std::thread thread = std::move(m.thread);
    // The thread needs the lock to see the stop flag and leave its loop, so joining while holding
    // it would never end.
    lock.unlock();
    thread.join();
    lock.lock();
    // Reset only after the join, so that the manager can be opened again with a fresh thread and
    // queue.
    m.open = false;
    m.stopping = false;
    m.delivering = false;
    m.queue.clear();
    l.changed.notify_all();
    return EPHIDGET_OK;
}

// The notification wakes an opening that waits on this handle in another thread; it then finds the
// handle closed or gone and answers EPHIDGET_CLOSED.
void closeChannelLocked(Library& l, Channel& c) {
    c.open = false;
    c.attachment.reset();
    l.changed.notify_all();
}

// What an open channel is attached to: its board while that is attached; else an open handle
// attaches by itself to a matching channel that is there. Null when it is not attached.
const Attachment* attachedLocked(const Library& l, Channel& c) {
    if (!c.open) return nullptr;
    // Keeps its attachment for the whole handler call, whether or not the board is still present.
    if (c.announced) return &*c.attachment;
    if (c.attachment) {
        // Looked up by serial in the current list, so a replacement board with the same serial
        // number keeps the channel attached.
        const ProbeBoard* board = boardLocked(l, c.attachment->serial);
        if (board != nullptr && board->attached) return &*c.attachment;
    }
    // Overwrites the old attachment, so this is more than a query: a handle open for any board
    // moves to the next board with that input when its own detaches, and loses its attachment when
    // there is none.
    c.attachment = matchLocked(l, c, true);
    return c.attachment ? &*c.attachment : nullptr;
}

// Every open manager has delivered what it announced.
bool announcedLocked(const Library& l) {
    return std::all_of(l.managers.begin(), l.managers.end(), [](const auto& entry) {
        const Manager& m = *entry.second;
        // Both conditions are needed, because the queue is already empty while the last handler is
        // still running. Closed managers do not hold anyone up.
        return !m.open || (m.queue.empty() && !m.delivering);
    });
}

// The library tells managers of a device before it attaches handles to it: an opening waits,
// within its time-out, until the managers' handlers have heard of the boards attached so far.
// A manager's own handler does not wait for itself.
void awaitAnnouncementsLocked(Library& l, std::unique_lock<std::mutex>& lock,
                              std::chrono::steady_clock::time_point deadline) {
    for (const auto& [handle, manager] : l.managers) {
        // Waiting here would block the very thread that has to finish the delivery. A manager that
        // is not running has an empty thread id, which equals no running thread's.
        if (manager->thread.get_id() == std::this_thread::get_id()) return;
    }
    // The outcome is ignored: the caller has its channel already, and a slow handler only delays
    // the opening up to the deadline.
    l.changed.wait_until(lock, deadline, [&l] { return announcedLocked(l); });
}

// Identity getters: the attachment of an attached channel.
template <typename Get>
PhidgetReturnCode attachedCall(std::string_view name, PhidgetHandle handle, Get&& get) {
    return libraryCall(name, [&](Library& l, std::unique_lock<std::mutex>&) {
        Channel* c = channelLocked(l, handle);
        if (c == nullptr) return fail(EPHIDGET_INVALIDARG, std::string(name) + ": not a channel");
        // This may attach the handle on the spot, so an identity getter can succeed without a new
        // opening after a board has come back.
        const Attachment* a = attachedLocked(l, *c);
        if (a == nullptr) return fail(EPHIDGET_NOTATTACHED, std::string(name) + ": not attached");
        return get(*a);
    });
}

// A matching property of an open handle cannot change; setting the value it has is fine.
template <typename Value>
PhidgetReturnCode setMatching(Channel& c, Value Channel::*member, Value value, Value attached) {
    // An attached handle is compared with what it really has: one opened for any serial and
    // attached to 370001 accepts 370001 while open and is from then on bound to that board, while
    // another number is refused as busy.
    const Value current = c.attachment ? attached : c.*member;
    if (c.open && value != current) return fail(EPHIDGET_BUSY, "the channel is open");
    c.*member = value;
    return EPHIDGET_OK;
}

}  // namespace

// Either returns the complete list or throws, so that callers never install part of a
// configuration.
std::vector<ProbeBoard> parseProbeBoards(const nlohmann::json& list) {
    std::vector<ProbeBoard> boards;
    if (list.is_null()) return boards;
    if (!list.is_array()) throw ProbesError("temperature_probes: not a list");
    for (const auto& j : list) {
        if (!j.is_object()) throw ProbesError("temperature_probes: an entry is not an object");
        ProbeBoard b;
        // The default follows the position in the list: the first entry gets 370001, the third
        // 370003.
        b.serial = int32Of(j, "serial", 370000 + static_cast<std::int64_t>(boards.size()) + 1);
        const auto name = j.find("name");
        if (name != j.end() && !name->is_string())
            throw ProbesError("temperature_probes: \"name\" is not text");
        b.name = name != j.end() ? name->get<std::string>() : "4x Thermocouple Phidget";
        b.deviceId = int32Of(j, "device_id", 0x5B);
        b.version = int32Of(j, "version", 200);
        b.voltageInputs = int32Of(j, "voltage_inputs", 0);
        if (b.voltageInputs > 64) throw ProbesError("temperature_probes: \"voltage_inputs\" is above 64");
        const auto temperatures = j.find("temperatures");
        // A missing list gives five inputs at 25.0, whereas an empty list gives a board without
        // temperature inputs.
        if (temperatures == j.end()) {
            b.temperatures.assign(kDefaultInputs, 25.0);
        } else {
            if (!temperatures->is_array() || temperatures->size() > 64)
                throw ProbesError("temperature_probes: \"temperatures\" is not a list of at most 64 entries");
            for (const auto& t : *temperatures) {
                if (t.is_null()) {
                    // The input exists but has no reading, so a read of it answers
                    // EPHIDGET_UNKNOWNVAL.
                    b.temperatures.emplace_back(std::nullopt);
                } else if (t.is_number()) {
                    b.temperatures.emplace_back(t.get<double>());
                } else {
                    throw ProbesError("temperature_probes: a temperature is neither a number nor null");
                }
            }
        }
        // A board listed as detached is not announced, but it still counts as one that may come,
        // so an opening waits for it until the time-out.
        b.attached = j.value("attached", true);
        for (const auto& other : boards) {
            // The serial number is the key by which attachments find their board, so it must be
            // unique. Default numbers count too: after a first entry with serial 370002, a second
            // one without a serial gets 370002 and is refused.
            if (other.serial == b.serial)
                throw ProbesError("temperature_probes: serial " + std::to_string(b.serial) +
                                  " is listed twice");
        }
        boards.push_back(std::move(b));
    }
    return boards;
}

namespace {

// Open managers see the old boards detach and the new ones attach.
void replaceBoards(std::vector<ProbeBoard> boards, std::string loadError) {
    Library& l = library();
    std::lock_guard lock(l.mutex);
    // Loading first makes the profile's boards the ones that detach, and keeps a later call from
    // putting them back over the new list.
    loadLocked(l);
    // Built while the old boards are still installed. Detachments come before attachments, so a
    // board present in both lists is seen to leave and return.
    auto list = announcementsLocked(l, l.boards, false);
    const auto attached = announcementsLocked(l, boards, true);
    list.insert(list.end(), attached.begin(), attached.end());
    l.boards = std::move(boards);
    l.loadError = std::move(loadError);
    announceLocked(l, list);
}

}  // namespace

void setSimulatedProbes(const nlohmann::json& list) {
    // The list is parsed before the lock is taken, so a faulty one throws and leaves the present
    // boards alone. The empty error text also clears an earlier load failure.
    replaceBoards(parseProbeBoards(list), {});
}

void useProfileProbes() {
    std::string error;
    // A profile that cannot be read does not throw here; its error is installed with an empty list
    // and answers later calls.
    auto boards = profileBoards(error);
    replaceBoards(std::move(boards), std::move(error));
}

void setProbeAttached(std::int32_t serial, bool attached) {
    Library& l = library();
    std::lock_guard lock(l.mutex);
    loadLocked(l);
    for (auto& board : l.boards) {
        // Setting the state a board already has announces nothing.
        if (board.serial != serial || board.attached == attached) continue;
        board.attached = attached;
        std::vector<Announcement> list;
        // Built from channelsOf directly, because announcementsLocked leaves out detached boards
        // and would give nothing for the one that has just gone.
        for (const auto& channel : channelsOf(board)) list.push_back({attached, channel});
        announceLocked(l, list);
    }
}

void setProbeTemperature(std::int32_t serial, int channel, std::optional<double> celsius) {
    Library& l = library();
    std::lock_guard lock(l.mutex);
    loadLocked(l);
    for (auto& board : l.boards) {
        // An unknown serial or channel is ignored. No notification is needed, because nothing
        // waits on a temperature.
        if (board.serial == serial && channel >= 0 && channel < static_cast<int>(board.temperatures.size()))
            board.temperatures[static_cast<std::size_t>(channel)] = celsius;
    }
}

void setInterleavedAttach(bool interleaved) {
    Library& l = library();
    std::lock_guard lock(l.mutex);
    // Applies to lists built from now on; announcements already queued keep their order.
    l.interleaved = interleaved;
}

// The name must equal the one the function passes to libraryCall, and code 0 removes the
// injection. Phidget_getLastError does not pass through there, so it cannot be made to fail this
// way.
void failProbeCall(const std::string& call, int code) {
    Library& l = library();
    std::lock_guard lock(l.mutex);
    if (code == 0) {
        l.failures.erase(call);
    } else {
        l.failures[call] = code;
    }
}

void clearProbeFailures() {
    Library& l = library();
    std::lock_guard lock(l.mutex);
    l.failures.clear();
}

std::uint64_t probeCallCount() {
    Library& l = library();
    std::lock_guard lock(l.mutex);
    // Includes calls that were answered with a failure, and Phidget_getLastError.
    return l.calls;
}

std::uint64_t probeAttachCallCount() {
    Library& l = library();
    std::lock_guard lock(l.mutex);
    // Counts attach handlers actually started; an announcement to a manager without such a handler
    // does not count.
    return l.attachCalls;
}

bool waitForProbeAnnouncements(std::chrono::milliseconds bound) {
    Library& l = library();
    std::unique_lock lock(l.mutex);
    // False when the bound passes first; with no manager open it is true at once.
    return l.changed.wait_for(lock, bound, [&l] { return announcedLocked(l); });
}

}  // namespace vorn::platform::probes

using namespace vorn::platform::probes;
using Lock = std::unique_lock<std::mutex>;

extern "C" {

PhidgetReturnCode PhidgetManager_create(PhidgetManagerHandle* manager) {
    return libraryCall("PhidgetManager_create", [&](Library& l, Lock&) {
        if (manager == nullptr) return fail(EPHIDGET_INVALIDARG, "PhidgetManager_create: no handle pointer");
        auto m = std::make_unique<Manager>();
        *manager = reinterpret_cast<PhidgetManagerHandle>(m.get());
        // emplace takes both arguments by reference and moves the pointer only inside, so m.get()
        // still yields the address for the key.
        l.managers.emplace(m.get(), std::move(m));
        return EPHIDGET_OK;
    });
}

PhidgetReturnCode PhidgetManager_delete(PhidgetManagerHandle* manager) {
    return libraryCall("PhidgetManager_delete", [&](Library& l, Lock& lock) {
        Manager* m = manager != nullptr ? managerLocked(l, *manager) : nullptr;
        if (m == nullptr) return fail(EPHIDGET_INVALIDARG, "PhidgetManager_delete: not a manager");
        // The close comes first because it joins the thread that uses this object, and its refusal
        // inside the manager's own handler leaves the manager in place.
        if (const auto closed = closeManagerLocked(l, lock, *m); closed != EPHIDGET_OK) return closed;
        l.managers.erase(m);
        *manager = nullptr;
        return EPHIDGET_OK;
    });
}

PhidgetReturnCode PhidgetManager_setOnAttachHandler(PhidgetManagerHandle manager,
                                                    PhidgetManager_OnAttachCallback handler, void* context) {
    return libraryCall("PhidgetManager_setOnAttachHandler", [&](Library& l, Lock&) {
        Manager* m = managerLocked(l, manager);
        if (m == nullptr)
            return fail(EPHIDGET_INVALIDARG, "PhidgetManager_setOnAttachHandler: not a manager");
        // May be changed while the manager is open and then holds from the next announcement on.
        // With a null handler, attachments are taken from the queue without a call.
        m->onAttach = handler;
        m->attachContext = context;
        return EPHIDGET_OK;
    });
}

PhidgetReturnCode PhidgetManager_setOnDetachHandler(PhidgetManagerHandle manager,
                                                    PhidgetManager_OnDetachCallback handler, void* context) {
    return libraryCall("PhidgetManager_setOnDetachHandler", [&](Library& l, Lock&) {
        Manager* m = managerLocked(l, manager);
        if (m == nullptr)
            return fail(EPHIDGET_INVALIDARG, "PhidgetManager_setOnDetachHandler: not a manager");
        m->onDetach = handler;
        m->detachContext = context;
        return EPHIDGET_OK;
    });
}

PhidgetReturnCode PhidgetManager_open(PhidgetManagerHandle manager) {
    return libraryCall("PhidgetManager_open", [&](Library& l, Lock&) {
        Manager* m = managerLocked(l, manager);
        if (m == nullptr) return fail(EPHIDGET_INVALIDARG, "PhidgetManager_open: not a manager");
        if (m->open) return EPHIDGET_OK;
        const auto list = announcementsLocked(l, l.boards, true);
        // Boards already attached are announced as if they had just come; later changes reach the
        // queue through announceLocked.
        m->queue.assign(list.begin(), list.end());
        // The new thread first waits for the lock held here, so it delivers nothing before this
        // call has finished. The open flag follows the thread's creation, so a failed start leaves
        // the manager closed.
        m->thread = std::thread(deliver, manager, m);
        m->open = true;
        return EPHIDGET_OK;
    });
}

PhidgetReturnCode PhidgetManager_close(PhidgetManagerHandle manager) {
    return libraryCall("PhidgetManager_close", [&](Library& l, Lock& lock) {
        Manager* m = managerLocked(l, manager);
        if (m == nullptr) return fail(EPHIDGET_INVALIDARG, "PhidgetManager_close: not a manager");
        return closeManagerLocked(l, lock, *m);
    });
}

PhidgetReturnCode PhidgetTemperatureSensor_create(PhidgetTemperatureSensorHandle* channel) {
    return libraryCall("PhidgetTemperatureSensor_create", [&](Library& l, Lock&) {
        if (channel == nullptr)
            return fail(EPHIDGET_INVALIDARG, "PhidgetTemperatureSensor_create: no handle pointer");
        // A new channel matches any board and any input until the setters narrow it.
        auto c = std::make_unique<Channel>();
        *channel = reinterpret_cast<PhidgetTemperatureSensorHandle>(c.get());
        l.channels.emplace(c.get(), std::move(c));
        return EPHIDGET_OK;
    });
}

PhidgetReturnCode PhidgetTemperatureSensor_delete(PhidgetTemperatureSensorHandle* channel) {
    return libraryCall("PhidgetTemperatureSensor_delete", [&](Library& l, Lock&) {
        Channel* c = channel != nullptr ? channelLocked(l, *channel) : nullptr;
        // Channels made for a manager's handler belong to the deliver thread, which erases them
        // itself.
        if (c == nullptr || c->announced)
            return fail(EPHIDGET_INVALIDARG,
                        "PhidgetTemperatureSensor_delete: not a channel of this program");
        closeChannelLocked(l, *c);
        l.channels.erase(c);
        *channel = nullptr;
        return EPHIDGET_OK;
    });
}

PhidgetReturnCode PhidgetTemperatureSensor_getTemperature(PhidgetTemperatureSensorHandle channel,
                                                          double* temperature) {
    return libraryCall("PhidgetTemperatureSensor_getTemperature", [&](Library& l, Lock&) {
        Channel* c = channelLocked(l, channel);
        if (c == nullptr || temperature == nullptr)
            return fail(EPHIDGET_INVALIDARG, "PhidgetTemperatureSensor_getTemperature: not a channel");
        const Attachment* a = attachedLocked(l, *c);
        if (a == nullptr) return fail(EPHIDGET_NOTATTACHED, "the channel is not attached");
        // A manager's handler can receive voltage channels, whose index must not be used on the
        // temperature list.
        if (a->className != kTemperatureClass)
            return fail(EPHIDGET_INVALIDARG, "the channel is not a temperature sensor");
        const ProbeBoard* board = boardLocked(l, a->serial);
        const auto index = static_cast<std::size_t>(a->index);
        // An announced channel keeps its attachment even when its board has left the list or was
        // replaced by one with fewer inputs, so both are checked again.
        if (board == nullptr || index >= board->temperatures.size())
            return fail(EPHIDGET_NOTATTACHED, "the board is not attached");
        if (!board->temperatures[index])
            return fail(EPHIDGET_UNKNOWNVAL, "the input has no valid temperature");
        *temperature = *board->temperatures[index];
        return EPHIDGET_OK;
    });
}

PhidgetReturnCode Phidget_setChannel(PhidgetHandle channel, int number) {
    return libraryCall("Phidget_setChannel", [&](Library& l, Lock&) {
        Channel* c = channelLocked(l, channel);
        // Unlike the serial number, the channel number does not accept -1, so a handle given a
        // number cannot go back to matching any input.
        if (c == nullptr || number < 0)
            return fail(EPHIDGET_INVALIDARG, "Phidget_setChannel: invalid argument");
        // The 0 is only a filler: setMatching uses this argument just when there is an attachment.
        return setMatching(*c, &Channel::number, number, c->attachment ? c->attachment->index : 0);
    });
}

PhidgetReturnCode Phidget_setDeviceSerialNumber(PhidgetHandle channel, std::int32_t serialNumber) {
    return libraryCall("Phidget_setDeviceSerialNumber", [&](Library& l, Lock&) {
        Channel* c = channelLocked(l, channel);
        // Here -1 is allowed and restores matching any board.
        if (c == nullptr || serialNumber < -1)
            return fail(EPHIDGET_INVALIDARG, "Phidget_setDeviceSerialNumber: invalid argument");
        return setMatching(*c, &Channel::serial, serialNumber, c->attachment ? c->attachment->serial : 0);
    });
}

PhidgetReturnCode Phidget_openWaitForAttachment(PhidgetHandle channel, std::uint32_t timeoutMs) {
    return libraryCall("Phidget_openWaitForAttachment", [&](Library& l, Lock& lock) {
        Channel* c = channelLocked(l, channel);
        if (c == nullptr) return fail(EPHIDGET_INVALIDARG, "Phidget_openWaitForAttachment: not a channel");
        // An open handle attaches by itself whenever its channel is there.
        if (c->announced || c->open) return EPHIDGET_OK;
        // Must come before the first check, since attachedLocked answers null for a handle that is
        // not open.
        c->open = true;
        // Fixed once, so repeated wake-ups do not lengthen the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The condition is shared by the whole library, so a wake-up may have nothing to do with
        // this handle, and each round checks everything anew.
        for (;;) {
            if (attachedLocked(l, *c) != nullptr) {
                awaitAnnouncementsLocked(l, lock, deadline);
                return EPHIDGET_OK;
            }
            // No board of the machine has such a channel: none can attach in time.
            const bool timedOut =
                !matchLocked(l, *c, false) || l.changed.wait_until(lock, deadline) == std::cv_status::timeout;
            // Closed or deleted by another thread while waiting.
            if ((c = channelLocked(l, channel)) == nullptr || !c->open)
                return fail(EPHIDGET_CLOSED, "the channel was closed");
            if (timedOut) {
                // A last look, because a board may have attached just as the time ran out.
                if (attachedLocked(l, *c) != nullptr) {
                    awaitAnnouncementsLocked(l, lock, deadline);
                    return EPHIDGET_OK;
                }
                // A failed opening leaves the handle closed, so it does not attach by itself later
                // and can be opened again.
                closeChannelLocked(l, *c);
                return fail(EPHIDGET_TIMEOUT, "no matching channel attached in time");
            }
        }
    });
}

PhidgetReturnCode Phidget_close(PhidgetHandle channel) {
    return libraryCall("Phidget_close", [&](Library& l, Lock&) {
        Channel* c = channelLocked(l, channel);
        if (c == nullptr || c->announced)
            return fail(EPHIDGET_INVALIDARG, "Phidget_close: not a channel of this program");
        // Closing a handle that is not open also succeeds. The channel number and serial stay set
        // for the next opening.
        closeChannelLocked(l, *c);
        return EPHIDGET_OK;
    });
}

PhidgetReturnCode Phidget_getDeviceID(PhidgetHandle channel, Phidget_DeviceID* deviceId) {
    // The output pointer is checked only once the channel is known to be attached, so a detached
    // handle answers EPHIDGET_NOTATTACHED even with a null output.
    return attachedCall("Phidget_getDeviceID", channel, [&](const Attachment& a) {
        if (deviceId == nullptr) return fail(EPHIDGET_INVALIDARG, "Phidget_getDeviceID: no output");
        *deviceId = a.deviceId;
        return EPHIDGET_OK;
    });
}

PhidgetReturnCode Phidget_getDeviceVersion(PhidgetHandle channel, int* version) {
    return attachedCall("Phidget_getDeviceVersion", channel, [&](const Attachment& a) {
        if (version == nullptr) return fail(EPHIDGET_INVALIDARG, "Phidget_getDeviceVersion: no output");
        *version = a.version;
        return EPHIDGET_OK;
    });
}

PhidgetReturnCode Phidget_getDeviceName(PhidgetHandle channel, const char** name) {
    return attachedCall("Phidget_getDeviceName", channel, [&](const Attachment& a) {
        if (name == nullptr) return fail(EPHIDGET_INVALIDARG, "Phidget_getDeviceName: no output");
        *name = a.deviceName.c_str();
        return EPHIDGET_OK;
    });
}

PhidgetReturnCode Phidget_getChannelClassName(PhidgetHandle channel, const char** className) {
    return libraryCall("Phidget_getChannelClassName", [&](Library& l, Lock&) {
        // Needs no attachment and does not look for one. An unattached handle can only come from
        // PhidgetTemperatureSensor_create, so its class is known.
        const Channel* c = channelLocked(l, channel);
        if (c == nullptr || className == nullptr)
            return fail(EPHIDGET_INVALIDARG, "Phidget_getChannelClassName: invalid argument");
        *className = c->attachment ? c->attachment->className.c_str() : kTemperatureClass;
        return EPHIDGET_OK;
    });
}

PhidgetReturnCode Phidget_getDeviceSerialNumber(PhidgetHandle channel, std::int32_t* serialNumber) {
    return attachedCall("Phidget_getDeviceSerialNumber", channel, [&](const Attachment& a) {
        if (serialNumber == nullptr)
            return fail(EPHIDGET_INVALIDARG, "Phidget_getDeviceSerialNumber: no output");
        *serialNumber = a.serial;
        return EPHIDGET_OK;
    });
}

PhidgetReturnCode Phidget_getLastError(PhidgetReturnCode* code, const char** description, char* detail,
                                       size_t* detailLength) {
    {
        // The lock serves the call counter alone; the error below belongs to the calling thread
        // and needs none.
        Library& l = library();
        std::lock_guard lock(l.mutex);
        ++l.calls;
    }
    if (code != nullptr) *code = lastError.code;
    if (description != nullptr) *description = describe(lastError.code);
    if (detailLength != nullptr) {
        if (detail != nullptr && *detailLength > 0) {
            // One byte is kept for the terminator: a buffer of 10 receives 9 characters of a
            // 20-character text, and the length then reports 21, the size needed for all of it. A
            // null buffer only asks for that size.
            const std::size_t copied = std::min(std::strlen(lastError.detail.data()), *detailLength - 1);
            std::copy_n(lastError.detail.data(), copied, detail);
            detail[copied] = '\0';
        }
        *detailLength = lastError.length + 1;
    }
    return EPHIDGET_OK;
}

}  // extern "C"
