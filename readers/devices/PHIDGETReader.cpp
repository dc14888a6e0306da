/*
 * Reads temperatures from probe boards that come and go while the program runs. Init registers the
 * features and opens the library's manager, whose attach callback adds a channel handle to boards_
 * on a library thread. Requests arrive on other paths: ChannelOf turns the board name and input
 * number into one of those handles under mutex_, and the reader then opens it and waits for the
 * attachment outside the lock. Boards and handles are only added until the destructor runs, so
 * board numbers and handles already given out stay valid. The identifier has its own handle, mutex
 * and cached value.
 */
#include "readers/devices/PHIDGETReader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/AppHelpers.h"

namespace vorn::api {
namespace {

constexpr const char* kBoardPrefix = "Phidget-";
// Must stay the length of kBoardPrefix: ChannelOf reads the board number from this position.
constexpr std::size_t kBoardPrefixLength = 8;
constexpr const char* kProbeTemperatureClass = "PhidgetTemperatureSensor";
// Bounds the wait in Init and also in the temperature, version and identifier readings, so each of
// those can block its caller for up to a second.
constexpr std::uint32_t kProbeAttachTimeoutMs = 1000;
// Follows the four thermocouple inputs, which are numbered 0 to 3.
constexpr int kAmbientInput = 4;
constexpr double kLowestProbeCelsius = 0.0;
constexpr double kHighestProbeCelsius = 120.0;

PhidgetHandle asChannel(PhidgetTemperatureSensorHandle channel) {
    return reinterpret_cast<PhidgetHandle>(channel);
}

}  // namespace

PHIDGETReader::~PHIDGETReader() {
    // The manager first: once it is closed no attach handler runs, so the list below is final.
    if (manager_ != nullptr) {
        PhidgetManager_close(manager_);
        PhidgetManager_delete(&manager_);
    }
    for (Board& board : boards_) {
        for (PhidgetTemperatureSensorHandle& channel : board.channels) {
            if (channel == nullptr) continue;
            // A failed close does not stop the clean-up: the error details go into locals and the
            // handle is still deleted.
            if (Phidget_close(asChannel(channel)) != EPHIDGET_OK) {
                PhidgetReturnCode code = EPHIDGET_OK;
                const char* description = nullptr;
                std::array<char, 100> detail{};
                std::size_t length = detail.size();
                Phidget_getLastError(&code, &description, detail.data(), &length);
            }
            PhidgetTemperatureSensor_delete(&channel);
        }
    }
}

std::int32_t PHIDGETReader::Init() {
    // Registered before the manager opens, so the features exist even when Init returns kFailure.
    RegisterFeatures();
    return OpenManager();
}

void PHIDGETReader::RegisterFeatures() {
    registerFeature("PHIDGETID", [this](nlohmann::json, std::string& out) { return ReadIdentifier(out); });
    // Counts the boards that have attached so far, not those present now, since a detach removes
    // nothing from boards_.
    registerFeature("PHIDGET_COUNT", [this](nlohmann::json, std::string& out) {
        std::lock_guard lock(mutex_);
        return answer(out, std::to_string(boards_.size()), kSuccess);
    });
    registerFeature("AMBIENT_TEMP", [this](nlohmann::json request, std::string& out) {
        return ReadTemperature(request, kAmbientInput, out);
    });
    // Feature names count from 1 and inputs from 0: THERMAL_COUPLE_3 reads input 2. The lambda
    // copies input, as the loop variable is gone when it runs.
    for (int input = 0; input < 4; ++input) {
        registerFeature("THERMAL_COUPLE_" + std::to_string(input + 1),
                        [this, input](nlohmann::json request, std::string& out) {
                            return ReadTemperature(request, input, out);
                        });
    }
    registerFeature("VERSION",
                    [this](nlohmann::json request, std::string& out) { return ReadVersion(request, out); });
}

std::int32_t PHIDGETReader::OpenManager() {
    if (PhidgetManager_create(&manager_) != EPHIDGET_OK) return kFailure;
    // Both handlers are set before the open, so no attachment is announced without one. The attach
    // handler gets this object as its context, which is why the destructor must close the manager
    // before boards_ goes away.
    if (PhidgetManager_setOnAttachHandler(manager_, &PHIDGETReader::OnAttach, this) != EPHIDGET_OK ||
        PhidgetManager_setOnDetachHandler(manager_, &PHIDGETReader::OnDetach, nullptr) != EPHIDGET_OK ||
        PhidgetManager_open(manager_) != EPHIDGET_OK)
        return kFailure;
    // Some temperature channel must attach within the time-out.
    PhidgetTemperatureSensorHandle probe = nullptr;
    // The probe is bound to no board or channel number, so any temperature channel will do. It is
    // closed and deleted whatever the outcome and does not enter boards_, which the attach handler
    // fills by itself.
    if (PhidgetTemperatureSensor_create(&probe) != EPHIDGET_OK) return kFailure;
    const bool attached =
        Phidget_openWaitForAttachment(asChannel(probe), kProbeAttachTimeoutMs) == EPHIDGET_OK;
    Phidget_close(asChannel(probe));
    PhidgetTemperatureSensor_delete(&probe);
    return attached ? kSuccess : kFailure;
}

void PHIDGETReader::OnAttach(PhidgetManagerHandle, void* context, PhidgetHandle channel) {
    static_cast<PHIDGETReader*>(context)->Attach(channel);
}

void PHIDGETReader::OnDetach(PhidgetManagerHandle, void*, PhidgetHandle) {
    // Handles of a detached channel stay: they read again once it is back.
}

void PHIDGETReader::Attach(PhidgetHandle channel) {
    const char* deviceName = nullptr;
    const char* className = nullptr;
    std::int32_t serial = 0;
    // Channels of other classes are dropped here, before the lock is taken; className is tested
    // for null ahead of strcmp.
    if (Phidget_getDeviceName(channel, &deviceName) != EPHIDGET_OK ||
        Phidget_getChannelClassName(channel, &className) != EPHIDGET_OK || className == nullptr ||
        std::strcmp(className, kProbeTemperatureClass) != 0 ||
        Phidget_getDeviceSerialNumber(channel, &serial) != EPHIDGET_OK)
        return;
    // Held to the end of the method, so that two attachments cannot take the same channel number
    // and the board iterator stays valid.
    std::lock_guard lock(mutex_);
    auto board =
        std::find_if(boards_.begin(), boards_.end(), [serial](const Board& b) { return b.serial == serial; });
    // A board attaching again already has its handles.
    const std::size_t number = board != boards_.end() ? board->channels.size() : 0;
    // The next free number is the count of handles so far: a board with two handles gets number 2
    // for its third, and a sixth attachment adds nothing.
    if (number >= kChannelsPerBoard) return;
    PhidgetTemperatureSensorHandle handle = nullptr;
    if (PhidgetTemperatureSensor_create(&handle) != EPHIDGET_OK) return;
    // Bound to the board as well as to the channel number, so that it never opens another board's channel.
    if (Phidget_setChannel(asChannel(handle), static_cast<int>(number)) != EPHIDGET_OK ||
        Phidget_setDeviceSerialNumber(asChannel(handle), serial) != EPHIDGET_OK) {
        PhidgetTemperatureSensor_delete(&handle);
        return;
    }
    // This runs on the library's thread: nothing may leave it.
    try {
        // New boards go at the end, which keeps the numbers of earlier ones: what was "Phidget-1"
        // stays "Phidget-1".
        if (board == boards_.end()) board = boards_.insert(boards_.end(), Board{serial, {}});
        board->channels.push_back(handle);
    } catch (...) {
        PhidgetTemperatureSensor_delete(&handle);
    }
}

PhidgetTemperatureSensorHandle PHIDGETReader::ChannelOf(const nlohmann::json& request, int input) {
    const auto group = request.find("groupName");
    if (group == request.end() || !group->is_string()) return nullptr;
    const std::string& text = group->get_ref<const std::string&>();
    std::int32_t number = 0;
    // Turning the number back into text and comparing rejects other spellings: "Phidget-2" passes,
    // while "Phidget-02" and "Phidget-2x" do not.
    if (text.rfind(kBoardPrefix, 0) != 0 || !intAfter(text, kBoardPrefixLength, number) ||
        std::to_string(number) != text.substr(kBoardPrefixLength))
        return nullptr;
    std::lock_guard lock(mutex_);
    // The lower bound comes first, so the cast does not see a negative number. "Phidget-2" needs
    // at least two boards and uses index 1.
    if (number < 1 || static_cast<std::size_t>(number) > boards_.size()) return nullptr;
    const Board& board = boards_[static_cast<std::size_t>(number) - 1];
    // Fails while fewer channels have attached than the input needs: with three handles, input 4
    // (ambient) answers null.
    if (static_cast<std::size_t>(input) >= board.channels.size()) return nullptr;
    currentChannel_ = (number - 1) * kChannelsPerBoard + input;
    return board.channels[static_cast<std::size_t>(input)];
}

std::int32_t PHIDGETReader::ReadTemperature(const nlohmann::json& request, int input, std::string& out) {
    PhidgetTemperatureSensorHandle channel = ChannelOf(request, input);
    if (channel == nullptr) return answer(out, kInvalid, kFailure);
    // A failure here returns without writing to out, unlike an unknown board or channel, which
    // answers kInvalid.
    if (Phidget_setChannel(asChannel(channel), input) != EPHIDGET_OK ||
        Phidget_openWaitForAttachment(asChannel(channel), kProbeAttachTimeoutMs) != EPHIDGET_OK)
        return kFailure;
    double celsius = 0;
    const PhidgetReturnCode read = PhidgetTemperatureSensor_getTemperature(channel, &celsius);
    // The channel works but has no value yet, so this counts as an answer and not as a failure.
    if (read == EPHIDGET_UNKNOWNVAL) return answer(out, "No Temperature", kSuccess);
    if (read != EPHIDGET_OK) return kFailure;
    // A value the library cannot mean (NaN included) is no temperature either.
    if (!(celsius >= kLowestProbeCelsius && celsius <= kHighestProbeCelsius))
        return answer(out, "Invalid Temperature", kSuccess);
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%f", celsius);
    return answer(out, text.data(), kSuccess);
}

std::int32_t PHIDGETReader::ReadVersion(const nlohmann::json& request, std::string& out) {
    // The version belongs to the device, so the handle of input 0 serves; it exists as soon as one
    // channel of the board has attached.
    PhidgetTemperatureSensorHandle channel = ChannelOf(request, 0);
    if (channel == nullptr) return answer(out, kInvalid, kFailure);
    int version = 0;
    if (Phidget_openWaitForAttachment(asChannel(channel), kProbeAttachTimeoutMs) != EPHIDGET_OK ||
        Phidget_getDeviceVersion(asChannel(channel), &version) != EPHIDGET_OK)
        return kFailure;
    return answer(out, std::to_string(version), kSuccess);
}

std::int32_t PHIDGETReader::ReadIdentifier(std::string& out) {
    // Held during the attachment wait, so a second caller waits for the first attempt instead of
    // starting its own. As it is not mutex_, attach handling can go on meanwhile.
    std::lock_guard lock(identifierMutex_);
    if (!identifierRead_) {
        // One attempt only: a failed one leaves the initial identifier for every later reading.
        identifierRead_ = true;
        PhidgetTemperatureSensorHandle channel = nullptr;
        if (PhidgetTemperatureSensor_create(&channel) != EPHIDGET_OK) return kFailure;
        // No serial number is set, so the identifier may come from any attached board that has
        // this channel.
        Phidget_setChannel(asChannel(channel), kAmbientInput);
        Phidget_DeviceID id = 0;
        const bool read =
            Phidget_openWaitForAttachment(asChannel(channel), kProbeAttachTimeoutMs) == EPHIDGET_OK &&
            Phidget_getDeviceID(asChannel(channel), &id) == EPHIDGET_OK;
        PhidgetTemperatureSensor_delete(&channel);
        if (!read) return kFailure;
        deviceId_ = id;
    }
    return answer(out, toHexString(deviceId_), kSuccess);
}

void PHIDGETReader::GetSupportedFeatures(std::string& output) {
    // Ambient temperature, version, count and identifier are registered too but are not listed
    // here.
    nlohmann::json object = nlohmann::json::object();
    for (const char* feature :
         {"THERMAL_COUPLE_1", "THERMAL_COUPLE_2", "THERMAL_COUPLE_3", "THERMAL_COUPLE_4"})
        object[feature] = 1;
    output = object.dump();
}

}  // namespace vorn::api
